// sshd: a small SSH server that accepts public keys only, so an operator can
// reach this machine through a tunnelled port.
//
// Design:
// - Server (New) owns the settings, the host key's public half and the
//   libssh server settings (ServerShared: the bind with the host key, the
//   authorized keys path, the log, the account sessions run as), which every
//   connection shares by shared_ptr, so a connection may outlive its Server.
// - Serve is a coroutine on the event loop: it accepts, tries one of
//   kConnectionSlots slots without waiting (no slot: the socket is closed at
//   once, before any greeting), and starts handle for the connection.
// - handle hands the socket to a Connection and runs Connection::Serve on
//   the blocking pool, which grows by a thread per call, so 16 connections
//   never hold up other blocking calls. Two context callbacks reach into the
//   connection from outside: the 20-second sign-in deadline (a child of the
//   run context) shuts the socket down while the handshake runs, and the run
//   context's end stops a signed-in connection.
// - Within a connection libssh's event loop serves the channels; each
//   "session" channel is a Session (session.hpp) with its program
//   (child_linux.hpp) and a clean environment (child_env.hpp).
// - Serve returns when the run context ends (no error) or accept fails for
//   good (the error), in both cases after every connection task has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "copse/base/context.hpp"
#include "copse/base/log.hpp"
#include "copse/base/result.hpp"

namespace sshd {

struct ServerShared;

inline constexpr int kConnectionSlots = 16;
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(20);

struct Config {
  std::string Listen;          // host:port; empty: 127.0.0.1:2222
  std::string AuthorizedKeys;  // path of the authorized_keys file
  std::string HostKey;         // path of the host key file
  copse::LogFunc Logf;         // the module's log lines; empty: discarded
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Checks the settings, loads the keys and creates the host key when needed.
  static copse::Result<std::shared_ptr<Server>> New(Config cfg);

  // The host key's "SHA256:..." fingerprint.
  std::string Fingerprint() const { return fingerprint_; }
  const Config& Settings() const { return cfg_; }

  // Listens on Listen and serves until ctx ends.
  asio::awaitable<copse::Result<void>> Run(copse::Context ctx);
  // The accept loop on a listener the caller opened; closes it when ctx ends.
  asio::awaitable<copse::Result<void>> Serve(copse::Context ctx, std::shared_ptr<asio::ip::tcp::acceptor> listener);

 private:
  struct Tasks;
  Server() = default;
  static asio::awaitable<void> handle(std::shared_ptr<Server> self, copse::Context ctx, asio::ip::tcp::socket conn,
                                      std::shared_ptr<Tasks> tasks);

  Config cfg_;
  std::string fingerprint_;
  std::shared_ptr<ServerShared> shared_;
  std::atomic<int> slots_used_{0};  // the 16 slots: tried, never waited on
};

}  // namespace sshd
