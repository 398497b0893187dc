// A program started for an SSH session, on Linux: the account's shell in a
// session of its own, on a pseudo-terminal or on three pipes, with only
// those descriptors open and every signal at its default.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "copse/base/result.hpp"
#include "sshd/child_env.hpp"

namespace sshd {

struct WindowSize {
  int cols = 0, rows = 0, px = 0, py = 0;
};

// A pseudo-terminal's master side; the child opens the slave by name.
class Pty {
 public:
  static copse::Result<Pty> Open(const WindowSize& size);
  Pty(Pty&& o) noexcept;
  Pty& operator=(Pty&&) = delete;
  ~Pty();
  int Master() const { return master_; }
  const std::string& Slave() const { return slave_; }
  bool Resize(const WindowSize& size) const;

 private:
  Pty(int master, std::string slave) : master_(master), slave_(std::move(slave)) {}
  int master_;
  std::string slave_;
};

class Child {
 public:
  // Runs the account's shell: a login shell for an empty command, else
  // "shell -c command". With a pty its slave becomes the controlling
  // terminal and fds 0-2; otherwise in(), out() and err() are the parent's
  // ends of three pipes. The parent's ends are non-blocking.
  static copse::Result<Child> Start(const Account& account, const std::optional<std::string>& command,
                                    const std::vector<std::string>& env, const Pty* pty);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // Readable once the child has ended; -1 where the kernel has no pidfd.
  int Pidfd() const { return pidfd_; }
  int In() const { return in_; }
  int Out() const { return out_; }
  int Err() const { return err_; }
  void CloseIn();

  // The wait status once the child has ended (reaped), else nullopt.
  std::optional<int> Reap();
  // A signal to the child's process group.
  void Signal(int sig) const;

 private:
  Child() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1, in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
};

}  // namespace sshd
