// Black-box self-update: a copy of the agent, started with -auto-update
// against kestrel-dev and asked for an update from the dashboard, downloads
// a newer build of itself from a release server on loopback, replaces its
// program file and re-executes into it in the same process; the new version
// then takes up the same request again and finds nothing newer.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "copse/testing/eventually.hpp"
#include "copse/testing/proc.hpp"
#include "copse/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using copse::testing::Eventually;
namespace fs = std::filesystem;

const std::string kCurrent = CURRENT_VERSION;
const std::string kNext = NEXT_VERSION;
const std::string kServer = RELEASE_SERVER;  // http://HOST:PORT, fixed in both builds

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TestBin(const std::string& name) { return (fs::path(tests::BinPath("")).parent_path().parent_path() / "tests" / name).string(); }

class SelfUpdateRestart : public copse::testing::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "stage" / Folder());
  }
  void TearDown() override {
    release_.stop();
    if (serving_.joinable()) serving_.join();
  }

  std::string Asset() const { return "tamarin_" + kNext + "_linux_amd64.tar.gz"; }
  std::string Folder() const { return "tamarin_" + kNext + "_linux_amd64"; }

  // The release archive and its checksum list, made with tar and sha256sum.
  void BuildRelease(const std::string& program = "tamarin_selfupdate_next") {
    fs::copy_file(TestBin(program), dir_ / "stage" / Folder() / "tamarin", fs::copy_options::overwrite_existing);
    const std::string stage = (dir_ / "stage").string();
    const std::string cmd = "cd '" + stage + "' && tar -czf '" + Asset() + "' '" + Folder() + "' && sha256sum '" +
                            Asset() + "' > SHA256SUMS";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    files_[Asset()] = ReadFile(dir_ / "stage" / Asset());
    files_["SHA256SUMS"] = ReadFile(dir_ / "stage" / "SHA256SUMS");
  }

  // A Gitea-compatible release server at the address the test builds carry.
  void ServeRelease() {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(kServer, m, std::regex("http://([0-9.]+):([0-9]+)"))) << kServer;
    nlohmann::json latest = {{"tag_name", kNext}, {"prerelease", false}, {"draft", false}, {"assets", nlohmann::json::array()}};
    for (const auto& name : {Asset(), std::string("SHA256SUMS")}) {
      latest["assets"].push_back({{"name", name}, {"browser_download_url", kServer + "/dl/" + name}});
    }
    const std::string latest_text = latest.dump();
    release_.Get("/api/v1/repos/Quorvane/tamarin/releases/latest",
                 [latest_text](const httplib::Request&, httplib::Response& res) {
                   res.set_content(latest_text, "application/json");
                 });
    release_.Get("/dl/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    ASSERT_TRUE(release_.bind_to_port(m[1].str(), std::stoi(m[2].str())))
        << "the release server's fixed address " << kServer << " is taken";
    serving_ = std::thread([this] { release_.listen_after_bind(); });
  }

  // kestrel-dev serving a site configuration that asks for an update, with
  // every report appended to reports; url is empty when it did not start.
  std::unique_ptr<tests::Proc> StartKestrel(const fs::path& reports, std::string& url) {
    std::ofstream(dir_ / "site.json") << R"({"version":1,"siteId":"s1","tunnelIp":"","edges":[],"updateId":"dash-1"})";
    auto p = std::make_unique<tests::Proc>(tests::BinPath("kestrel-dev"),
                                           std::vector<std::string>{"-listen", "127.0.0.1:0", "-token", "tok", "-config",
                                                                    (dir_ / "site.json").string(), "-reports",
                                                                    reports.string(), "-hold", "2"},
                                           std::map<std::string, std::string>{}, dir_.string());
    const bool up = Eventually(
        [&] {
          const std::string out = p->Out();
          std::smatch m;
          if (!std::regex_search(out, m, std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)"))) return false;
          url = m[1].str();
          return true;
        },
        20s);
    EXPECT_TRUE(up) << p->Err();
    return p;
  }

  std::map<std::string, std::string> files_;
  httplib::Server release_;
  std::thread serving_;
};

TEST_F(SelfUpdateRestart, ReplacesItsProgramAndReexecutesInPlace) {
  BuildRelease();
  ServeRelease();
  const fs::path program = dir_ / "bin" / "tamarin";
  fs::copy_file(TestBin("tamarin_selfupdate_current"), program);

  const fs::path reports = dir_ / "reports.jsonl";
  std::string kestrel_url;
  auto kestrel_proc = StartKestrel(reports, kestrel_url);
  ASSERT_FALSE(kestrel_url.empty());
  tests::Proc& kestrel = *kestrel_proc;

  const std::vector<std::string> args = {"-kestrel", kestrel_url, "-token", "tok", "-data", (dir_ / "data").string(),
                                         "-auto-update"};
  tests::Proc agent(program.string(), args, {{"PATH", "/usr/bin:/bin"}}, dir_.string());
  const std::string pid = std::to_string(agent.Pid());

  ASSERT_TRUE(agent.WaitErr("tamarin " + kNext + " starting", 120s)) << agent.Err();
  const std::string err = agent.Err();
  EXPECT_NE(err.find("tamarin " + kCurrent + " starting"), std::string::npos) << err;
  EXPECT_NE(err.find("auto-update: " + kNext + " is available (running " + kCurrent + "); downloading " + Asset()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("auto-update: installed " + kNext + ", restarting"), std::string::npos) << err;

  // The same process, now running the new program file with the same arguments.
  EXPECT_EQ(agent.Wait(0s), -1) << "the process ended: " << err;
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), program);
  std::string cmdline = ReadFile("/proc/" + pid + "/cmdline");
  std::string want = program.string() + '\0';
  for (const auto& a : args) want += a + '\0';
  EXPECT_EQ(cmdline, want);
  EXPECT_EQ(ReadFile(program), ReadFile(TestBin("tamarin_selfupdate_next")));
  EXPECT_FALSE(fs::exists(dir_ / "bin" / ".tamarin.new"));

  // The new version polls from version 0 again, takes up the same ID and
  // finds nothing newer.
  std::vector<nlohmann::json> seen;
  auto final_report = [&] {
    seen.clear();
    std::ifstream in(reports);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) seen.push_back(j);
    }
    for (const auto& r : seen) {
      if (r.value("version", "") == kNext && r.value("updateMsg", "") == "already on the newest release") return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(final_report, 60s)) << kestrel.Out();
  std::set<std::string> stages_before;
  bool done_after = false;
  for (const auto& r : seen) {
    if (r.value("version", "") == kCurrent) stages_before.insert(r.value("updateStage", ""));
    if (r.value("version", "") != kNext || r.value("updateMsg", "") != "already on the newest release") continue;
    done_after = true;
    EXPECT_EQ(r.value("updateId", ""), "dash-1");
    EXPECT_EQ(r.value("updateStage", ""), "done");
    EXPECT_EQ(r.value("updatePct", 0), 100);
    const auto log = r.value("updateLog", std::vector<std::string>{});
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Already on the newest release (" + kNext + ")"), std::string::npos) << log.back();
  }
  EXPECT_TRUE(done_after);
  for (const char* stage : {"checking", "downloading", "verifying", "installing", "restarting"}) {
    EXPECT_TRUE(stages_before.count(stage)) << "no report of stage " << stage;
  }
  const std::string polls = kestrel.Out();
  int from_zero = 0;
  for (auto at = polls.find("poll: v=0 "); at != std::string::npos; at = polls.find("poll: v=0 ", at + 1)) from_zero++;
  EXPECT_GE(from_zero, 2) << "one poll from version 0 per program run";

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(30s), 0);
  kestrel.Signal(SIGINT);
  kestrel.Wait(30s);
}

// Restarted while its polls and reports are under way, in every one of many
// runs the new program holds descriptors 0-2 and nothing else, and the
// control server has the reports of the last steps before the restart.
TEST_F(SelfUpdateRestart, HandsOnlyTheStandardDescriptorsToTheNewProgram) {
  BuildRelease("selfupdate_fd_probe");
  ServeRelease();
  const fs::path reports = dir_ / "reports.jsonl";
  std::string kestrel_url;
  auto kestrel_proc = StartKestrel(reports, kestrel_url);
  ASSERT_FALSE(kestrel_url.empty());
  const fs::path program = dir_ / "bin" / "tamarin";
  constexpr int kRuns = 40;
  for (int run = 0; run < kRuns; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::copy_file(TestBin("tamarin_selfupdate_current"), program, fs::copy_options::overwrite_existing);
    const fs::path listing = dir_ / ("fds." + std::to_string(run));
    tests::Proc agent(program.string(),
                      {"-kestrel", kestrel_url, "-token", "tok", "-data", (dir_ / "data").string(), "-auto-update"},
                      {{"PATH", "/usr/bin:/bin"}, {"SELFUPDATE_FD_PROBE", listing.string()}}, dir_.string());
    ASSERT_EQ(agent.Wait(120s), 0) << agent.Err();
    std::istringstream listed(ReadFile(listing));
    std::string fds;
    for (std::string line; std::getline(listed, line);) fds += line.substr(0, line.find(' ')) + ",";
    EXPECT_EQ(fds, "0,1,2,") << ReadFile(listing) << agent.Err();
    // The report of the restart, with the line before it, came before it.
    bool restarting = false;
    std::ifstream in(reports);
    for (std::string line; std::getline(in, line) ;) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("updateStage", "") != "restarting") continue;
      const auto log = j.value("updateLog", std::vector<std::string>{});
      std::string all;
      for (const auto& l : log) all += l + "\n";
      restarting = all.find("Replacing " + program.string()) != std::string::npos &&
                   all.find("Installed " + kNext + "; restarting into it") != std::string::npos;
    }
    EXPECT_TRUE(restarting) << "no report of the restart";
    std::ofstream(reports, std::ios::trunc).flush();  // the next run's reports alone
  }
  kestrel_proc->Signal(SIGINT);
  kestrel_proc->Wait(30s);
}

// The default build has no release server: it says so once and refuses a
// dashboard request with that reason.
TEST_F(SelfUpdateRestart, BuildWithoutReleaseServerNeverUpdates) {
  if (!std::string(DEFAULT_RELEASE_SERVER).empty()) GTEST_SKIP() << "this build has a release server set";
  const fs::path reports = dir_ / "reports.jsonl";
  std::string kestrel_url;
  auto kestrel_proc = StartKestrel(reports, kestrel_url);
  ASSERT_FALSE(kestrel_url.empty());
  tests::Proc& kestrel = *kestrel_proc;
  tests::Proc agent(tests::BinPath("tamarin"),
                    {"-kestrel", kestrel_url, "-token", "tok", "-data", (dir_ / "data").string(), "-auto-update"}, {},
                    dir_.string());
  EXPECT_TRUE(agent.WaitErr(
      "auto-update: this build has no release server set (TAMARIN_RELEASE_SERVER), so it will not update itself"))
      << agent.Err();
  ASSERT_TRUE(Eventually(
      [&] {
        return ReadFile(reports).find(R"("updateMsg":"update failed: this build has no release server set")") !=
               std::string::npos;
      },
      30s))
      << ReadFile(reports);
  EXPECT_NE(ReadFile(reports).find(R"("updateStage":"failed")"), std::string::npos);
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(30s), 0);
  kestrel.Signal(SIGINT);
  kestrel.Wait(30s);
}

}  // namespace
