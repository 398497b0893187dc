#include "sshd/connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "sshd/keys.hpp"

namespace sshd {

namespace {

using Clock = std::chrono::steady_clock;

// Writing to a pipe whose program has gone must give EPIPE, not end the
// process: SIGPIPE stays blocked on this thread while it serves, and one
// that came meanwhile is taken before the mask is restored.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~BlockSigpipe() {
    timespec zero{};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

// SSH_MSG_USERAUTH_REQUEST as libssh's packet log shows its type.
constexpr int kUserauthRequest = 50;

int MillisUntil(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms) + 1;
}

}  // namespace

ServerShared::~ServerShared() {
  if (bind != nullptr) ssh_bind_free(bind);
}

Connection::Connection(std::shared_ptr<ServerShared> shared, int fd, std::string remote,
                       std::chrono::steady_clock::duration handshake_timeout)
    : shared_(std::move(shared)),
      fd_(fd),
      remote_(std::move(remote)),
      deadline_(Clock::now() + handshake_timeout),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  server_cb_.userdata = this;
  server_cb_.auth_pubkey_function = OnPubkey;
  server_cb_.channel_open_request_session_function = OnSessionOpen;
  ssh_callbacks_init(&server_cb_);
}

Connection::~Connection() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::Log(const std::string& line) const {
  if (shared_->log) shared_->log(line);
}

void Connection::HandshakeExpired(bool stopping) {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::Handshake) return;
  expired_ = true;
  expired_stopping_ = stopping;
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::Stop() {
  stop_ = true;
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)::write(wake_fd_, &one, sizeof one);
}

int Connection::OnWake(int fd, int, void*) {
  uint64_t n;
  (void)::read(fd, &n, sizeof n);
  return 0;
}

bool Connection::Connected() const {
  return ssh_is_connected(ssh_) != 0 && (ssh_get_status(ssh_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

std::optional<std::string> Connection::CheckKey(ssh_key_struct* key) {
  switch (KeyRefused(key)) {
    case KeyRefusal::None:
      break;
    case KeyRefusal::SecurityKey:
      if (!security_key_logged_) Log("ssh: security keys are not accepted: their touch cannot be checked");
      security_key_logged_ = true;
      last_refusal_ = "security key";
      return std::nullopt;
    case KeyRefusal::Type:
      last_refusal_ = std::string("key type ") + ssh_key_type_to_char(ssh_key_type(key)) + " not accepted";
      return std::nullopt;
    case KeyRefusal::RsaSize:
      last_refusal_ = fmt::format("RSA key under {} bits", kMinRsaBits);
      return std::nullopt;
  }
  auto offered = KeyBlob(key);
  if (!offered) {
    last_refusal_ = "key not authorized";
    return std::nullopt;
  }
  bool found = false;
  auto checked = CheckAuthorizedKeysModes(shared_->authorized_keys);
  if (checked) {
    checked = ScanAuthorizedKeys(shared_->authorized_keys, [&](const PublicKey& k) {
      found = k.blob == *offered;
      return !found;
    });
  }
  if (!checked) {
    Log("ssh: " + checked.error().message());
    last_refusal_ = "no access";
    return std::nullopt;
  }
  if (!found) {
    last_refusal_ = "key not authorized";
    return std::nullopt;
  }
  return Fingerprint(*offered);
}

int Connection::OnPubkey(ssh_session_struct*, const char* user, ssh_key_struct* key, char state, void* u) {
  auto* c = static_cast<Connection*>(u);
  c->auth_pending_ = false;
  // A request read together with a dropped one: nothing more signs in.
  if (c->DroppedRequest()) return SSH_AUTH_DENIED;
  if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) {
    c->failures_++;
    c->last_refusal_ = "bad signature";
    return SSH_AUTH_DENIED;
  }
  auto fp = c->CheckKey(key);
  if (!fp) {
    c->failures_++;
    return SSH_AUTH_DENIED;
  }
  // Without a signature the client only asks whether this key would do.
  if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
  c->user_ = user != nullptr ? user : "";
  c->fp_ = std::move(*fp);
  c->authenticated_ = true;
  return SSH_AUTH_SUCCESS;
}

// libssh 0.10 drops some sign-in requests itself, unanswered and unseen by
// the callbacks: a signature that does not verify (a user name with a NUL
// byte, which it cuts short, makes one of any) or is of an algorithm it does
// not verify (SHA-1 "ssh-rsa", DSA), an unreadable request. The client
// would wait for an answer until the deadline, and could go on trying
// without the try being counted. Its packet log shows each request read,
// and the callbacks clear that mark: a request still marked when the next
// packet is read, or when the poll returns, was dropped.
void Connection::OnLibsshLog(int, const char*, const char* line, void* u) {
  auto* c = static_cast<Connection*>(u);
  if (c == nullptr || line == nullptr) return;
  std::string_view l(line);
  constexpr std::string_view kRead = "packet: read type ";
  constexpr std::string_view kPreference = "Public key from client (";  // "... doesn't match server preference"
  if (auto at = l.find(kRead); at != std::string_view::npos) {
    if (c->auth_pending_) c->auth_dropped_ = true;
    c->auth_pending_ = std::atoi(line + at + kRead.size()) == kUserauthRequest;
  } else if (auto pref = l.find(kPreference); pref != std::string_view::npos) {
    std::string_view alg = l.substr(pref + kPreference.size());
    c->refused_algorithm_ = alg.substr(0, std::min<std::size_t>(alg.find(')'), 64));
  } else if (l.find("Received an invalid signature from peer") != std::string_view::npos ||
             l.find("Invalid signature packet from peer") != std::string_view::npos) {
    c->bad_signature_ = true;
  }
}

void Connection::SetLibsshLog(int level) {
  // libssh keeps the log callback, its userdata and the level per thread (a
  // connection has its thread to itself); a session's own level sets the
  // thread's.
  ssh_options_set(ssh_, SSH_OPTIONS_LOG_VERBOSITY, &level);
}

std::optional<std::string> Connection::DroppedRequest() const {
  if (bad_signature_ && !refused_algorithm_.empty()) {
    return "bad signature: " + refused_algorithm_ + " signatures are not accepted";
  }
  if (bad_signature_) return "bad signature";
  if (auth_dropped_) return "malformed sign-in request";
  return std::nullopt;
}

ssh_channel_struct* Connection::OnSessionOpen(ssh_session_struct* s, void* u) {
  auto* c = static_cast<Connection*>(u);
  if (!c->authenticated_ || c->ending_) return nullptr;
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return nullptr;
  c->sessions_.push_back(std::make_unique<Session>(s, ch, c->event_, c->shared_->account));
  return ch;
}

// Whatever the callbacks above do not take: other sign-in methods, other
// channel types (port forwarding), connection-wide requests (keep-alives,
// forwarding) and channel requests nobody serves. libssh's default reply
// refuses each; a reply goes out only where the client wants one.
int Connection::OnMessage(ssh_session_struct*, ssh_message_struct* msg, void* u) {
  auto* c = static_cast<Connection*>(u);
  if (ssh_message_type(msg) == SSH_REQUEST_AUTH) {
    c->auth_pending_ = false;
    // The customary first "none" that asks which methods there are is free.
    if (ssh_message_subtype(msg) == SSH_AUTH_METHOD_NONE && !c->none_tried_) {
      c->none_tried_ = true;
    } else {
      c->failures_++;
      c->last_refusal_ = "public keys only";
    }
    ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
  }
  // A window change is answered here: libssh's channel callback for it
  // cannot reply. Like OpenSSH, success whether or not there is a terminal.
  if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL &&
      ssh_message_subtype(msg) == SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
    ssh_channel ch = ssh_message_channel_request_channel(msg);
    for (auto& s : c->sessions_) {
      if (!s->Owns(ch)) continue;
      // libssh 0.10 marks its message getters deprecated, yet has no other
      // way to the request's sizes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      s->WindowChange(ssh_message_channel_request_pty_width(msg), ssh_message_channel_request_pty_height(msg),
                      ssh_message_channel_request_pty_pxwidth(msg), ssh_message_channel_request_pty_pxheight(msg));
#pragma GCC diagnostic pop
      ssh_message_channel_request_reply_success(msg);
      return 0;
    }
  }
  return 1;
}

std::string Connection::SignInFailure(const std::string& libssh_error) const {
  if (auto dropped = DroppedRequest()) return *dropped;
  if (expired_) return expired_stopping_ ? "the server is stopping" : "sign-in not finished within 20s";
  if (failures_ >= kMaxAuthTries) return "too many authentication failures (" + last_refusal_ + ")";
  if (!last_refusal_.empty()) return "no sign-in before the connection closed (" + last_refusal_ + ")";
  return libssh_error.empty() ? "connection closed before sign-in" : libssh_error;
}

bool Connection::SignIn() {
  auto fail = [this](std::string libssh_error) {
    std::lock_guard lock(mu_);
    phase_ = Phase::Over;
    Log(fmt::format("ssh: sign-in from {} failed: {}", remote_, SignInFailure(libssh_error)));
    return false;
  };

  {
    std::lock_guard lock(shared_->bind_mu);
    if (ssh_bind_accept_fd(shared_->bind, ssh_, fd_) != SSH_OK) {
      if (ssh_get_fd(ssh_) != fd_) ::close(fd_);  // not libssh's yet
      return fail(ssh_get_error(shared_->bind));
    }
  }
  // libssh's own limit only backs up the deadline, which shuts the socket.
  long timeout_s = MillisUntil(deadline_) / 1000 + 10;
  ssh_options_set(ssh_, SSH_OPTIONS_TIMEOUT, &timeout_s);
  ssh_set_auth_methods(ssh_, SSH_AUTH_METHOD_PUBLICKEY);
  ssh_set_server_callbacks(ssh_, &server_cb_);
  ssh_set_message_callback(ssh_, OnMessage, this);
  SetLibsshLog(SSH_LOG_PACKET);

  // Every poll is followed by the check for a request libssh dropped: the
  // connection ends at once, and the client neither waits nor tries again.
  auto dropped = [this] {
    if (auth_pending_) auth_dropped_ = true;
    return DroppedRequest().has_value();
  };
  if (ssh_handle_key_exchange(ssh_) != SSH_OK || dropped()) return fail(ssh_get_error(ssh_));
  ssh_event_add_session(event_, ssh_);
  while (!authenticated_) {
    {
      std::lock_guard lock(mu_);
      if (expired_) return fail("");
    }
    if (Clock::now() >= deadline_) HandshakeExpired(false);
    if (failures_ >= kMaxAuthTries || !Connected()) return fail(ssh_get_error(ssh_));
    if (ssh_event_dopoll(event_, MillisUntil(deadline_)) == SSH_ERROR && !Connected()) return fail(ssh_get_error(ssh_));
    if (dropped()) return fail("");
  }
  {
    std::lock_guard lock(mu_);
    if (expired_) return fail("");
    phase_ = Phase::SignedIn;  // no deadline from here on
  }
  SetLibsshLog(SSH_LOG_NOLOG);
  Log(fmt::format("ssh: {} signed in as {} ({})", remote_, user_, fp_));
  return true;
}

void Connection::RunSessions() {
  // Channel data, requests and program output all go through one loop: the
  // session is non-blocking from here on so no call waits on the client.
  ssh_set_blocking(ssh_, 0);
  bool polling_socket = true;
  for (;;) {
    for (auto& s : sessions_) s->Pump();
    sessions_.remove_if([](const std::unique_ptr<Session>& s) { return s->Over(); });
    // A closed socket would wake every poll: only the programs are left.
    if (polling_socket && !Connected()) {
      ssh_event_remove_session(event_, ssh_);
      polling_socket = false;
    }
    if (!ending_ && (stop_ || !polling_socket)) {
      // The programs end first: disconnecting frees the channels.
      ending_ = true;
      for (auto& s : sessions_) s->Hangup();
      continue;
    }
    if (ending_ && sessions_.empty()) return;
    int timeout = -1;
    for (const auto& s : sessions_) {
      if (auto t = s->PollTimeout()) timeout = timeout < 0 ? static_cast<int>(t->count()) : std::min(timeout, static_cast<int>(t->count()));
    }
    ssh_event_dopoll(event_, timeout);
  }
}

void Connection::Serve() {
  BlockSigpipe no_sigpipe;
  ssh_ = ssh_new();
  event_ = ssh_event_new();
  if (ssh_ == nullptr || event_ == nullptr || wake_fd_ < 0) {
    std::lock_guard lock(mu_);
    phase_ = Phase::Over;
    ::close(fd_);
    Log(fmt::format("ssh: sign-in from {} failed: out of resources", remote_));
  } else {
    ssh_set_log_callback(OnLibsshLog);
    ssh_set_log_userdata(this);
    ssh_event_add_fd(event_, wake_fd_, POLLIN, OnWake, this);
    if (SignIn()) RunSessions();
    sessions_.clear();
    ssh_event_remove_fd(event_, wake_fd_);
    ssh_event_remove_session(event_, ssh_);
  }
  {
    std::lock_guard lock(mu_);
    phase_ = Phase::Over;  // the socket is closed below: no shutdown may reach its number
  }
  if (event_ != nullptr) ssh_event_free(event_);
  if (ssh_ != nullptr) {
    if (ssh_is_connected(ssh_) != 0) {
      ssh_set_blocking(ssh_, 1);
      ssh_disconnect(ssh_);
    }
    ssh_free(ssh_);
  }
  event_ = nullptr;
  ssh_ = nullptr;
  // The thread goes back to the pool: libssh logs nothing more on it (its
  // callback stays: libssh takes no empty one, and it ignores no userdata).
  ssh_set_log_level(SSH_LOG_NOLOG);
  ssh_set_log_userdata(nullptr);
}

}  // namespace sshd
