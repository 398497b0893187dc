#include "sshd/child_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace sshd {

using copse::Fail;
using copse::Result;

namespace {

std::string Errno(const std::string& op, int err) { return op + ": " + std::strerror(err); }

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

winsize ToWinsize(const WindowSize& s) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(s.cols);
  ws.ws_row = static_cast<unsigned short>(s.rows);
  ws.ws_xpixel = static_cast<unsigned short>(s.px);
  ws.ws_ypixel = static_cast<unsigned short>(s.py);
  return ws;
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<Pty> Pty::Open(const WindowSize& size) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return Fail(Errno("open pty", errno));
  char name[128];
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
    int err = errno;
    ::close(m);
    return Fail(Errno("open pty", err));
  }
  winsize ws = ToWinsize(size);
  ::ioctl(m, TIOCSWINSZ, &ws);
  SetNonBlocking(m);
  return Pty(m, name);
}

Pty::Pty(Pty&& o) noexcept : master_(std::exchange(o.master_, -1)), slave_(std::move(o.slave_)) {}

Pty::~Pty() { CloseFd(master_); }

bool Pty::Resize(const WindowSize& size) const {
  winsize ws = ToWinsize(size);
  return ::ioctl(master_, TIOCSWINSZ, &ws) == 0;
}

Result<Child> Child::Start(const Account& account, const std::optional<std::string>& command,
                           const std::vector<std::string>& env, const Pty* pty) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto close_pipes = [&pipes] {
    for (auto& p : pipes) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (pty != nullptr) {
    // After setsid the first terminal the child opens becomes its
    // controlling terminal.
    posix_spawn_file_actions_addopen(&fa, 0, pty->Slave().c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    for (auto& p : pipes) {
      if (::pipe2(p, O_CLOEXEC) != 0) {
        int err = errno;
        close_pipes();
        posix_spawn_file_actions_destroy(&fa);
        return Fail(Errno("pipe", err));
      }
    }
    posix_spawn_file_actions_adddup2(&fa, pipes[0][0], 0);
    posix_spawn_file_actions_adddup2(&fa, pipes[1][1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipes[2][1], 2);
  }
  // None of the agent's descriptors reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, IsFolder(account.home) ? account.home.c_str() : "/");

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // A login shell is named "-sh"; a command runs as "sh -c command".
  std::vector<std::string> args;
  if (command) {
    args = {BaseName(account.shell), "-c", *command};
  } else {
    args = {"-" + BaseName(account.shell)};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child c;
  int rc = ::posix_spawn(&c.pid_, account.shell.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_pipes();
    c.pid_ = -1;
    return Fail(Errno("start " + account.shell, rc));
  }
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, c.pid_, 0));
  if (pty != nullptr) {
    c.in_ = ::fcntl(pty->Master(), F_DUPFD_CLOEXEC, 3);
    c.out_ = c.in_;
  } else {
    CloseFd(pipes[0][0]);
    CloseFd(pipes[1][1]);
    CloseFd(pipes[2][1]);
    c.in_ = std::exchange(pipes[0][1], -1);
    c.out_ = std::exchange(pipes[1][0], -1);
    c.err_ = std::exchange(pipes[2][0], -1);
    SetNonBlocking(c.in_);
    SetNonBlocking(c.out_);
    SetNonBlocking(c.err_);
  }
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      reaped_(o.reaped_) {}

Child::~Child() {
  // Never leave a zombie or a stray process behind.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ == in_) out_ = -1;  // one pty descriptor
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
  CloseFd(pidfd_);
}

void Child::CloseIn() {
  if (in_ != out_) CloseFd(in_);
}

std::optional<int> Child::Reap() {
  if (reaped_) return std::nullopt;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  return st;
}

void Child::Signal(int sig) const {
  if (pid_ <= 0 || reaped_) return;
  // The whole group (its jobs too); the child itself if it left it.
  ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

}  // namespace sshd
