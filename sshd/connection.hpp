// One accepted TCP connection of the SSH server, from the handshake to its
// close.
//
// Serve runs the whole connection on the calling thread (a blocking-pool
// thread: libssh's calls block): key exchange, public-key sign-in, then
// libssh's event loop over the connection's socket, its sessions' program
// descriptors and a wake-up descriptor. Only two calls come from other
// threads: HandshakeExpired (the 20-second sign-in deadline, or the run
// context's end, while the handshake runs: it shuts the socket down, which
// fails any libssh call waiting on it) and Stop (the run context ended: the
// loop disconnects and ends its sessions' programs).
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <libssh/callbacks.h>

#include "copse/base/log.hpp"
#include "sshd/child_env.hpp"
#include "sshd/session.hpp"

struct ssh_bind_struct;
struct ssh_session_struct;
struct ssh_event_struct;
struct ssh_key_struct;
struct ssh_message_struct;

namespace sshd {

inline constexpr int kMaxAuthTries = 3;

// What every connection of one server shares; the libssh server settings
// (host key, methods) live in bind.
struct ServerShared {
  ~ServerShared();
  ssh_bind_struct* bind = nullptr;
  std::mutex bind_mu;  // ssh_bind_accept_fd reads and updates the bind
  std::string authorized_keys;
  copse::LogFunc log;
  Account account;
};

class Connection {
 public:
  // Takes fd (an accepted TCP socket); remote is its peer for the log.
  Connection(std::shared_ptr<ServerShared> shared, int fd, std::string remote,
             std::chrono::steady_clock::duration handshake_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Serve();
  // stopping: the run context ended, rather than the deadline passing.
  void HandshakeExpired(bool stopping);
  void Stop();

 private:
  enum class Phase { Handshake, SignedIn, Over };

  bool SignIn();
  void RunSessions();
  std::string SignInFailure(const std::string& libssh_error) const;
  // The key check, at every offered key: the fingerprint when it is allowed.
  std::optional<std::string> CheckKey(ssh_key_struct* key);
  bool Connected() const;
  void Log(const std::string& line) const;

  static int OnPubkey(ssh_session_struct*, const char* user, ssh_key_struct* key, char state, void* u);
  static ssh_channel_struct* OnSessionOpen(ssh_session_struct*, void* u);
  static int OnMessage(ssh_session_struct*, ssh_message_struct* msg, void* u);
  static int OnWake(int fd, int revents, void* u);
  // libssh's log lines on this thread while the client signs in.
  static void OnLibsshLog(int priority, const char* function, const char* line, void* u);
  void SetLibsshLog(int level);
  // A sign-in request libssh dropped without showing it to the callbacks
  // (a bad signature, a user name with a NUL byte, ...): the reason, if any.
  std::optional<std::string> DroppedRequest() const;

  std::shared_ptr<ServerShared> shared_;
  int fd_;  // libssh's once accepted; shut down only during the handshake
  std::string remote_;
  std::chrono::steady_clock::time_point deadline_;
  int wake_fd_ = -1;
  ssh_server_callbacks_struct server_cb_{};  // libssh keeps a pointer to it

  std::mutex mu_;  // guards phase_, expired_ and the socket against HandshakeExpired
  Phase phase_ = Phase::Handshake;
  bool expired_ = false;
  bool expired_stopping_ = false;
  std::atomic<bool> stop_{false};

  // Touched only on the connection's thread (libssh's callbacks run there).
  ssh_session_struct* ssh_ = nullptr;
  ssh_event_struct* event_ = nullptr;
  bool authenticated_ = false;
  bool none_tried_ = false;
  bool security_key_logged_ = false;
  // From libssh's log: a sign-in request read and not yet seen by a
  // callback, one that never was, and whether libssh found a bad signature.
  bool auth_pending_ = false;
  bool auth_dropped_ = false;
  bool bad_signature_ = false;
  std::string refused_algorithm_;  // of a signature libssh would not verify
  int failures_ = 0;
  std::string last_refusal_;
  std::string user_, fp_;
  std::list<std::unique_ptr<Session>> sessions_;  // a list: callbacks append while the loop walks it
  bool ending_ = false;
};

}  // namespace sshd
