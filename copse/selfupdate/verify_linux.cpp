// The new program's run on Linux: posix_spawn in a process group of its own,
// its output read through a pipe until it ends or its limit passes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "copse/selfupdate/install.hpp"
#include "copse/selfupdate/verify.hpp"

namespace copse::selfupdate {

// Standard input and error are /dev/null; the process group is killed at the
// limit, and in any case once it has ended, with whatever it left behind.
Result<Ran> RunWithLimit(const std::string& path, const std::string& arg, Duration limit) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string argv0 = path, argv1 = arg;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Fail(fmt::format("fork/exec {}: {}", path, std::strerror(rc)));
  }
  // A stop of the process during an install ends the group at once.
  if (!CheckChildStarted(pid)) ::kill(-pid, SIGKILL);

  Ran ran;
  const auto until = Clock::now() + limit;
  char buf[4096];
  bool eof = false;
  for (;;) {
    // Has it ended? (Not reaped yet, so its process group stays ours to kill.)
    siginfo_t si{};
    const bool exited = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (!exited && left <= 0) {
      ran.timed_out = true;
      break;
    }
    if (eof) {
      if (exited) break;
      ::usleep(5000);  // every writer closed its end; wait for the exit itself
      continue;
    }
    // Once it has ended only what is already in the pipe counts: something it
    // left running may hold the pipe open.
    pollfd p{pipefd[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, exited ? 0 : static_cast<int>(std::clamp<int64_t>(left, 1, 50)));
    if (pr < 0 && errno != EINTR) break;
    if (pr == 0 && exited) break;
    if (pr <= 0) continue;
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      continue;
    }
    if (ran.out.size() < kMaxVersionOutput) {
      ran.out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxVersionOutput - ran.out.size()));
    }
  }
  ::close(pipefd[0]);
  CheckChildEnded();  // before it is reaped: its group's number is then free again
  // The program when over its limit, and whatever it left behind.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("wait: {}", std::strerror(errno)));
  }
  if (WIFSIGNALED(status)) ran.signal = strsignal(WTERMSIG(status));
  if (WIFEXITED(status)) ran.exit_status = WEXITSTATUS(status);
  return ran;
}

}  // namespace copse::selfupdate
