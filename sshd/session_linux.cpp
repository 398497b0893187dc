// Sessions on Linux: "shell" runs the account's login shell, "exec" runs the
// command through that shell, on a pseudo-terminal when "pty-req" came
// first and on pipes otherwise (standard error then goes out as extended
// data). "env" takes only LANG, LC_* and TERM. When the program ends its
// remaining output is sent, then EOF, "exit-status" (or "exit-signal") and
// the channel's close. A channel closed by the client ends the program:
// SIGHUP to its process group, SIGKILL after kKillGrace.
//
// Flow control both ways: output is read only while the client's window
// has room, and input the program does not take stays in libssh's buffer,
// whose unread bytes keep the window we grant from growing.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "sshd/child_linux.hpp"
#include "sshd/session.hpp"

namespace sshd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kKillGrace = std::chrono::seconds(2);
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxToChild = 64 * 1024;  // input held here; more stays in libssh
constexpr std::size_t kMaxEnv = 64;             // distinct variables a client may set
constexpr int kReadsPerPump = 16;               // then the connection's other work gets a turn

int OnFd(socket_t, int, void*) { return 0; }  // the poll's wake-up is all that is needed

}  // namespace

struct Session::Impl {
  Impl(ssh_session s, ssh_channel c, ssh_event e, Account a)
      : ssh(s), ch(c), ev(e), account(std::move(a)) {
    cb.userdata = this;
    cb.channel_pty_request_function = OnPty;
    cb.channel_env_request_function = OnEnv;
    cb.channel_shell_request_function = OnShell;
    cb.channel_exec_request_function = OnExec;
    cb.channel_data_function = OnData;
    cb.channel_eof_function = OnEof;
    cb.channel_close_function = OnClose;
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(ch, &cb);
  }

  ~Impl() {
    for (const auto& [fd, events] : watched) ssh_event_remove_fd(ev, fd);
    ssh_remove_channel_callbacks(ch, &cb);
    if (!channel_closed) ssh_channel_close(ch);
    ssh_channel_free(ch);  // libssh keeps it until the client's close arrives
    child.reset();         // kills and reaps a program still running
  }

  static Impl* Self(void* u) { return static_cast<Impl*>(u); }

  static int OnPty(ssh_session, ssh_channel, const char* term, int cols, int rows, int px, int py, void* u) {
    Impl* s = Self(u);
    if (s->started || s->pty) return 1;
    auto p = Pty::Open(WindowSize{cols, rows, px, py});
    if (!p) return 1;
    s->pty.emplace(std::move(*p));
    s->term = term != nullptr ? term : "";
    return 0;
  }

  static int OnEnv(ssh_session, ssh_channel, const char* name, const char* value, void* u) {
    Impl* s = Self(u);
    if (s->started || name == nullptr || value == nullptr || !AcceptedEnv(name, value)) return 1;
    if (s->env.size() >= kMaxEnv && s->env.count(name) == 0) return 1;
    s->env[name] = value;
    return 0;
  }

  static int OnShell(ssh_session, ssh_channel, void* u) { return Self(u)->Start(std::nullopt) ? 0 : 1; }

  static int OnExec(ssh_session, ssh_channel, const char* command, void* u) {
    return command != nullptr && Self(u)->Start(std::string(command)) ? 0 : 1;
  }

  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* u) {
    Impl* s = Self(u);
    if (is_stderr || s->stdin_closed) return static_cast<int>(len);  // nothing to hand it to
    const char* p = static_cast<const char*>(data);
    std::size_t used = 0;
    if (s->child && s->to_child.empty()) {
      ssize_t n = ::write(s->child->In(), p, len);
      if (n > 0) used = static_cast<std::size_t>(n);
    }
    std::size_t room = kMaxToChild - std::min(s->to_child.size(), kMaxToChild);
    std::size_t take = std::min<std::size_t>(len - used, room);
    s->to_child.append(p + used, take);
    used += take;
    if (used < len) s->ssh_holds_input = true;
    return static_cast<int>(used);
  }

  static void OnEof(ssh_session, ssh_channel, void* u) { Self(u)->client_eof = true; }
  static void OnClose(ssh_session, ssh_channel, void* u) { Self(u)->client_closed = true; }

  bool Start(const std::optional<std::string>& command) {
    if (started) return false;
    started = true;
    std::map<std::string, std::string> vars = env;
    if (pty && !term.empty()) vars["TERM"] = term;
    auto c = Child::Start(account, command, ChildEnvironment(account, vars), pty ? &*pty : nullptr);
    if (!c) return false;
    child.emplace(std::move(*c));
    out_open = true;
    err_open = child->Err() >= 0;
    return true;
  }

  // The program's output to the client while its window has room.
  void ReadOutput(int fd, bool is_err, bool& open) {
    char buf[kChunk];
    for (int i = 0; open && i < kReadsPerPump; i++) {
      uint32_t window = ssh_channel_window_size(ch);
      if (window == 0) return;
      ssize_t n = ::read(fd, buf, std::min<std::size_t>(window, sizeof buf));
      if (n > 0) {
        int w = is_err ? ssh_channel_write_stderr(ch, buf, static_cast<uint32_t>(n))
                       : ssh_channel_write(ch, buf, static_cast<uint32_t>(n));
        if (w < 0) client_closed = true;  // the channel or the connection is gone
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A pty stays open while anything holds its slave: once the shell
        // has ended, what is there now is the rest of its output.
        if (pty && wait_status) open = false;
        return;
      }
      open = false;  // EOF, or EIO from a pty whose slave is closed
    }
  }

  // Client input to the program, first what waits here, then what libssh holds.
  void WriteInput() {
    char buf[kChunk];
    while (!stdin_closed) {
      if (to_child.empty() && ssh_holds_input) {
        int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
        if (n > 0) {
          to_child.append(buf, static_cast<std::size_t>(n));
        } else {
          ssh_holds_input = false;
        }
      }
      if (to_child.empty()) return;
      ssize_t n = ::write(child->In(), to_child.data(), to_child.size());
      if (n > 0) {
        to_child.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The program closed its input: what is left has no reader.
      to_child.clear();
      ssh_holds_input = false;
      stdin_closed = true;
    }
  }

  void Finish() {
    if (!client_closed) {
      ssh_channel_send_eof(ch);
      int st = *wait_status;
      if (WIFEXITED(st)) {
        ssh_channel_request_send_exit_status(ch, WEXITSTATUS(st));
      } else if (WIFSIGNALED(st)) {
        const char* name = ::sigabbrev_np(WTERMSIG(st));
        ssh_channel_request_send_exit_signal(ch, name != nullptr ? name : "KILL", WCOREDUMP(st) ? 1 : 0, "", "");
      }
    }
    ssh_channel_close(ch);
    channel_closed = true;
  }

  void Pump() {
    if (child && !wait_status) wait_status = child->Reap();
    if (child) {
      ReadOutput(child->Out(), false, out_open);
      if (child->Err() >= 0) ReadOutput(child->Err(), true, err_open);
      WriteInput();
      if (client_eof && !pty && !stdin_closed && to_child.empty() && !ssh_holds_input) {
        child->CloseIn();
        stdin_closed = true;
      }
    }
    if (client_closed && child && !wait_status) {
      if (!kill_at) {
        child->Signal(SIGHUP);
        kill_at = Clock::now() + kKillGrace;
      } else if (Clock::now() >= *kill_at) {
        child->Signal(SIGKILL);
      }
    }
    if (!channel_closed) {
      bool output_done = !out_open && !err_open;
      if (child && wait_status && (output_done || client_closed)) {
        Finish();
      } else if (client_closed && !child) {
        ssh_channel_close(ch);
        channel_closed = true;
      }
    }
    Watch();
  }

  // Registers in the event exactly the descriptors this session can serve now.
  void Watch() {
    std::map<int, short> want;
    if (child && !channel_closed) {
      bool room = ssh_channel_window_size(ch) > 0;
      if (out_open && room) want[child->Out()] |= POLLIN;
      if (err_open && room) want[child->Err()] |= POLLIN;
      if (!stdin_closed && (!to_child.empty() || ssh_holds_input)) want[child->In()] |= POLLOUT;
    }
    if (child && !wait_status && child->Pidfd() >= 0) want[child->Pidfd()] |= POLLIN;
    for (auto it = watched.begin(); it != watched.end();) {
      auto w = want.find(it->first);
      if (w == want.end() || w->second != it->second) {
        ssh_event_remove_fd(ev, it->first);
        it = watched.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [fd, events] : want) {
      if (watched.count(fd) != 0) continue;
      if (ssh_event_add_fd(ev, fd, events, OnFd, this) == SSH_OK) watched[fd] = events;
    }
  }

  std::optional<std::chrono::milliseconds> PollTimeout() const {
    using std::chrono::milliseconds;
    if (kill_at && child && !wait_status) {
      auto left = std::chrono::duration_cast<milliseconds>(*kill_at - Clock::now());
      return std::max(left, milliseconds(0)) + milliseconds(1);
    }
    if (child && !wait_status && child->Pidfd() < 0) return milliseconds(100);  // no pidfd: poll for the exit
    return std::nullopt;
  }

  ssh_session ssh;
  ssh_channel ch;
  ssh_event ev;
  Account account;
  ssh_channel_callbacks_struct cb{};

  std::optional<Pty> pty;
  std::string term;
  std::map<std::string, std::string> env;
  bool started = false;  // "shell" or "exec" was asked for
  std::optional<Child> child;
  std::optional<int> wait_status;

  std::string to_child;          // input the program has not taken yet
  bool ssh_holds_input = false;  // libssh holds more unread input
  bool client_eof = false;
  bool stdin_closed = false;
  bool out_open = false, err_open = false;  // the program's output not yet at its end

  bool client_closed = false;   // the client closed the channel, or the connection ended
  bool channel_closed = false;  // our close is sent
  std::optional<Clock::time_point> kill_at;
  std::map<int, short> watched;  // descriptors in the event, with their events
};

Session::Session(ssh_session s, ssh_channel c, ssh_event e, Account a)
    : impl_(std::make_unique<Impl>(s, c, e, std::move(a))) {}
Session::~Session() = default;
void Session::Pump() { impl_->Pump(); }
bool Session::Over() const { return impl_->channel_closed && (!impl_->child || impl_->wait_status); }
void Session::Hangup() { impl_->client_closed = true; }
bool Session::Owns(const ssh_channel_struct* channel) const { return impl_->ch == channel; }
void Session::WindowChange(int cols, int rows, int px, int py) {
  if (impl_->pty) impl_->pty->Resize(WindowSize{cols, rows, px, py});
}
std::optional<std::chrono::milliseconds> Session::PollTimeout() const { return impl_->PollTimeout(); }

}  // namespace sshd
