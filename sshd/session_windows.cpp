// Sessions on Windows: terminal and environment requests are answered, but
// no shell and no command runs; "shell" and "exec" are refused and end the
// session. A client can sign in and open sessions, nothing more.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "sshd/session.hpp"

namespace sshd {

struct Session::Impl {
  Impl(ssh_session, ssh_channel c, ssh_event, Account) : ch(c) {
    cb.userdata = this;
    cb.channel_env_request_function = OnEnv;
    cb.channel_pty_request_function = OnPty;
    cb.channel_shell_request_function = OnShell;
    cb.channel_exec_request_function = OnExec;
    cb.channel_close_function = OnClose;
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(ch, &cb);
  }
  ~Impl() {
    ssh_remove_channel_callbacks(ch, &cb);
    if (!closed) ssh_channel_close(ch);
    ssh_channel_free(ch);
  }

  static int OnEnv(ssh_session, ssh_channel, const char*, const char*, void*) { return 0; }
  static int OnPty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) { return 1; }
  static int OnShell(ssh_session, ssh_channel, void* u) {
    static_cast<Impl*>(u)->ending = true;
    return 1;
  }
  static int OnExec(ssh_session, ssh_channel, const char*, void* u) {
    static_cast<Impl*>(u)->ending = true;
    return 1;
  }
  static void OnClose(ssh_session, ssh_channel, void* u) { static_cast<Impl*>(u)->ending = true; }

  ssh_channel ch;
  ssh_channel_callbacks_struct cb{};
  bool ending = false;
  bool closed = false;
};

Session::Session(ssh_session s, ssh_channel c, ssh_event e, Account a)
    : impl_(std::make_unique<Impl>(s, c, e, std::move(a))) {}
Session::~Session() = default;

void Session::Pump() {
  if (impl_->ending && !impl_->closed) {
    ssh_channel_close(impl_->ch);
    impl_->closed = true;
  }
}
bool Session::Over() const { return impl_->closed; }
void Session::Hangup() { impl_->ending = true; }
bool Session::Owns(const ssh_channel_struct* channel) const { return impl_->ch == channel; }
void Session::WindowChange(int, int, int, int) {}  // no terminal here
std::optional<std::chrono::milliseconds> Session::PollTimeout() const { return std::nullopt; }

}  // namespace sshd
