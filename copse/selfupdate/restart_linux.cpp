// This process's program on Linux: the platform's name in release assets,
// the running program's file, and the restart in place.
//
// Restarting in place: execve of the installed program with this process's
// arguments and environment. The PID stays; every descriptor above 2 is
// closed by the exec, so the new process can listen on our ports again.
// Our own descriptors are close-on-exec from their creation; those that
// libraries make without it are marked here, after the HTTP client has
// stopped starting exchanges (its resolver makes socket pairs of its own).
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "copse/base/http.hpp"
#include "copse/base/log.hpp"
#include "copse/selfupdate/selfupdate.hpp"

extern char** environ;

namespace copse::selfupdate {

namespace {

Result<std::vector<std::string>> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return Fail(fmt::format("open /proc/self/cmdline: {}", std::strerror(errno)));
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) return Fail("no arguments of our own to restart with");
  return args;
}

// Marks every descriptor above 2 close-on-exec, also those that libraries
// opened without the flag.
void CloseOnExecAbove2() {
  // close_range needs Linux 5.11; older kernels get the pass below.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl {};
  const int max = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20))
                      : 65536;
  for (int fd = 3; fd < max; fd++) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::string HostOS() { return "linux"; }

Result<std::string> RunningExecutable() {
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr) {
    return Fail(fmt::format("lstat /proc/self/exe: {}", std::strerror(errno)));
  }
  return std::string(resolved);
}

Result<void> Restart(const std::string& path) {
  auto args = OwnArguments();
  if (!args) return Fail(args.error());
  std::vector<char*> argv;
  for (auto& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  FlushLog();
  // Nothing may open a descriptor between the pass below and the exec.
  StopNewHttpExchanges();
  CloseOnExecAbove2();
  // The new program starts as a fresh one would: no signal blocked (this
  // may be a pool thread with its own mask).
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(path.c_str(), argv.data(), environ);
  const int err = errno;
  ResumeHttpExchanges();
  return Fail(fmt::format("execve {}: {}", path, std::strerror(err)));
}

}  // namespace copse::selfupdate
