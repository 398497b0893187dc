// Mail egress: local SMTP relays whose mail is handed, recipient by recipient
// and then message by message, through the tunnel to an edge.
//
// Design:
//   Relays         the running relays of one agent (the maps `mail_` and
//                  `mail_err_`). It has no lock of its own: every call is made
//                  with the agent's mutex held, so reconciliation, the status
//                  copy and the final close are serialised with the agent's
//                  other state, as the opening of edge streams is.
//   serveMail      one task per relay: accepts connections and starts one
//                  handleSMTP task for each. Ends at the first accept error
//                  (the listener was closed). Holds the relay's AuthFailures
//                  (auth_failures.hpp), which paces its failed logins.
//   smtpSession    one task per client connection (session.hpp): owns the
//                  client connection and at most one edge stream; runs to its
//                  own end with the relay settings it was accepted with, or until the
//                  agent's run context ends.
//   Host           the narrow view of the agent a session needs: where its
//                  edge is (tunnel + edge address, read under the agent's
//                  lock) and the run context. The agent implements it;
//                  sessions hold it by shared_ptr, the relays by weak_ptr.
//   TunnelDialer   TCP dialling into the tunnel (the agent's wg device in
//                  production, a loopback listener in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/loop_clock.hpp"
#include "copse/base/result.hpp"
#include "copse/model/model.hpp"
#include "copse/net/stream.hpp"

namespace copse::wg {
class Device;
}

namespace mailegress {

using copse::model::MailSpec;
using namespace std::chrono_literals;

// Largest message: advertised SIZE, largest SIZE= accepted, largest body.
inline constexpr int64_t kMaxMessage = 52428800;
inline constexpr int kMaxRecipients = 100;
inline constexpr int kMaxAuthFailures = 3;
// Longest command line (and AUTH continuation line), its line end not counted.
inline constexpr std::size_t kMaxCommandLine = 64 * 1024;
// Longest reply line taken from the edge.
inline constexpr std::size_t kMaxEdgeReply = 64 * 1024;

// Time limits of a session, and the clock that paces failed logins. The
// defaults are the system's; tests shorten them or put the clock on fake time.
struct Timers {
  copse::Duration command = 300s;   // each command line
  copse::Duration message = 600s;   // the whole message after 354
  copse::Duration exchange = 240s;  // one request and its reply with the edge
  copse::Duration dial = 12s;       // opening the edge stream
  copse::LoopClock clock = copse::LoopClock::Real();
};

// A relay's listen address with a host name is looked up this long at most.
inline constexpr copse::Duration kListenLookup = 10s;

class TunnelDialer {
 public:
  virtual ~TunnelDialer() = default;
  // A TCP stream through the tunnel to address ("ip:port", "[v6]:port").
  virtual asio::awaitable<copse::Result<std::shared_ptr<copse::ByteStream>>> DialTCP(copse::Context ctx,
                                                                                    std::string address) = 0;
};

// Dials through the agent's tunnel device.
std::shared_ptr<TunnelDialer> DeviceTunnel(std::shared_ptr<copse::wg::Device> dev);

// Where a relay's edge is reached, as the agent knows it at one moment.
struct EdgeRoute {
  std::shared_ptr<TunnelDialer> tunnel;  // null while the tunnel is down
  std::string ip;                        // the edge's tunnel address; empty when no edge has the id
};

class Host {
 public:
  virtual ~Host() = default;
  // The tunnel and the tunnel address of the last edge with this id, read
  // under the agent's lock (so it waits while the relays are reconciled).
  virtual mailegress::EdgeRoute EdgeRoute(const std::string& edge_id) = 0;
  // Ends when the agent stops: edge dials and open sessions end with it.
  virtual copse::Context RunContext() = 0;
  // Held by a session from its start to its end (the agent counts its live
  // work by it); none by default.
  virtual std::shared_ptr<void> HoldSession() { return nullptr; }
};

class AuthFailures;

// Runs one SMTP session on conn to its end, then closes conn. auth_failures
// is the relay's, shared by its sessions.
asio::awaitable<void> handleSMTP(std::shared_ptr<copse::ByteStream> conn, MailSpec spec, std::shared_ptr<Host> host,
                                 Timers timers, std::shared_ptr<AuthFailures> auth_failures);

// Where relays listen: for each listen address whose host is a name (not an
// IP literal, "localhost" or empty), the address of its first IPv4 address,
// else of its first address, or the lookup's error. Made with no lock held,
// on the name-lookup pool, before the relays are reconciled.
struct ListenAddrs {
  std::map<std::string, std::string> addr;   // listen text -> "ip:port"
  std::map<std::string, std::string> error;  // listen text -> why it has none
};
asio::awaitable<ListenAddrs> LookupListen(copse::Context ctx, const std::vector<MailSpec>& specs);

// The running relays. Not safe on its own: the owner calls every method with
// the agent's mutex held.
class Relays {
 public:
  Relays(asio::any_io_executor ex, std::weak_ptr<Host> host, Timers timers = {});
  ~Relays();
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  // Brings the running relays in line with specs: stops removed and changed
  // relays, starts new ones (and retries those that failed to listen). A
  // listen address with a host name listens where addrs says (LookupListen).
  void syncMail(const std::vector<MailSpec>& specs, const ListenAddrs& addrs);
  // Each configured relay's state: "" while it listens, else its listen error.
  std::map<std::string, std::string> mailStatus() const;
  // Closes every relay's listener; sessions already accepted run on.
  void CloseAll();

 private:
  struct mailRun {
    MailSpec spec;  // as started; later configurations do not change it
    std::shared_ptr<copse::StreamListener> ln;
  };

  asio::any_io_executor ex_;
  std::weak_ptr<Host> host_;
  Timers timers_;
  std::map<std::string, mailRun> mail_;
  std::map<std::string, std::string> mail_err_;
};

// The accept loop of one relay.
asio::awaitable<void> serveMail(std::shared_ptr<copse::StreamListener> ln, MailSpec spec, std::weak_ptr<Host> host,
                                Timers timers);

}  // namespace mailegress
