// Black-box tests of kestrel-dev, the development control server that the
// demo and the benchmarks rely on.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "copse/testing/proc.hpp"

namespace {

using namespace std::chrono_literals;

TEST(KestrelDev, ServesLongPollsAndPrintsReports) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrel_dev_test." + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "site.json") << R"({"version": 3, "tunnelIp": "100.96.0.2"})";
  tests::Proc p(tests::BinPath("kestrel-dev"),
                {"-listen", "127.0.0.1:0", "-token", "T", "-config", (dir / "site.json").string(), "-reports",
                 (dir / "reports.jsonl").string(), "-hold", "0.3"},
                {}, dir.string());
  std::smatch m;
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!std::regex_search(out = p.Out(), m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(m.empty()) << out << p.Err();
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  c.set_read_timeout(30, 0);
  const httplib::Headers auth = {{"Authorization", "Bearer T"}};

  EXPECT_EQ(c.Get("/site/config?v=0")->status, 401);
  EXPECT_EQ(c.Get("/site/config?v=0", {{"Authorization", "Bearer X"}})->status, 401);
  auto fresh = c.Get("/site/config?v=0", auth);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->body, R"({"version": 3, "tunnelIp": "100.96.0.2"})");
  EXPECT_EQ(c.Get("/site/config?v=3", auth)->status, 204);  // held, then nothing newer

  // A change to the file answers a held poll.
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    std::ofstream(dir / "site.json") << R"({"version": 4})";
  });
  httplib::Client slow("127.0.0.1", std::stoi(m[1]));
  slow.set_read_timeout(30, 0);
  std::this_thread::sleep_for(10ms);
  auto changed = slow.Get("/site/config?v=3", auth);
  writer.join();
  // The hold may end before the write lands; then the next poll sees it.
  if (changed && changed->status == 204) changed = slow.Get("/site/config?v=3", auth);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, R"({"version": 4})");

  auto rep = c.Post("/site/report", auth, R"({"publicKey": "k=",  "connected": []})", "application/json");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 200);
  EXPECT_EQ(c.Post("/site/report", R"({})", "application/json")->status, 401);
  const auto until2 = std::chrono::steady_clock::now() + 20s;
  while (p.Out().find("report: ") == std::string::npos && std::chrono::steady_clock::now() < until2) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(p.Out().find("report: {\"publicKey\":\"k=\",\"connected\":[]}\n"), std::string::npos) << p.Out();
  std::ifstream in(dir / "reports.jsonl");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, R"({"publicKey":"k=","connected":[]})");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
