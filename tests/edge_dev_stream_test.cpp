// `edge-dev stream`, the command-line client of edge-dev: its standard input
// and output are one tunnelled stream. Each direction ends on its own: a
// target that ends its side first still gets all of stdin.
#include <sys/wait.h>

#include "tests/stream_check.hpp"

namespace edge_e2e {
namespace {

TEST(EdgeDevStreamClient, EachDirectionEndsOnItsOwn) {
  Site site(kV4);
  ASSERT_TRUE(site.Start());
  const std::string control = "127.0.0.1:" + std::to_string(site.control_port);
  auto dial = [&](int port) {
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) return -1;
    const std::string bin = BinDir() + "/edge-dev", target = std::to_string(port);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(sp[1], 0);
      dup2(sp[1], 1);
      close(sp[0]);
      close(sp[1]);
      execl(bin.c_str(), bin.c_str(), "-control", control.c_str(), "stream", "127.0.0.1", target.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(sp[1]);
    // Reaped by a thread of its own, so the client's end is seen as its output's end.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return sp[0];
  };
  for (const Case& c : {Case{HalfClose::TargetFirst, 32 << 20, 0, 1, 3}, Case{HalfClose::Both, 8 << 20, 8 << 20, 1, 3}}) {
    Check(dial, c);
  }
  if (HasFailure()) std::cerr << "--- agent log\n" << site.agent->Err() << "--- edge-dev log\n" << site.edge->Err();
}

}  // namespace
}  // namespace edge_e2e
