// The site agent: polls the control server for the site configuration,
// applies each new one (tunnel, peers, mail relays), and reports status.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/loop_clock.hpp"
#include "copse/base/result.hpp"
#include "copse/model/model.hpp"
#include "copse/net/stream.hpp"
#include "discover/discover.hpp"
#include "mailegress/mailegress.hpp"
#include "tamarin/activity.hpp"

namespace copse {
class HttpClient;
namespace wg {
class Device;
}
}  // namespace copse

namespace tamarin {

class UdpServer;
namespace tunnelsrv {
class LiveStreams;
}

// One progress step of a requested update: stage text, percentage, log line.
using ProgressFunc = std::function<void(std::string stage, int pct, std::string line)>;
// What an update run gives back: a result text, and an error when it failed.
struct UpdateOutcome {
  std::string text;
  std::optional<copse::Error> error;
};
// Runs one release check-and-install now.
using UpdateNowFunc = std::function<asio::awaitable<UpdateOutcome>(copse::Context, ProgressFunc)>;

// The agent's settings, fixed for its life.
struct Config {
  std::string Kestrel;  // control-server base URL, without trailing "/"
  std::string Token;    // site token, sent as the bearer credential
  std::string DataDir;  // folder of the key file; "./tamarin-data" when empty
  bool Docker = false;
  discover::Config Discover;
  std::string Version;
  bool AutoUpdate = false;
  UpdateNowFunc UpdateNow;
  // Called once, as the first configuration poll begins (start-up is done).
  std::function<void()> Started;
  // The status endpoint's listener, served while the agent runs; may be null.
  std::shared_ptr<copse::StreamListener> StatusListener;
};

// Timers of the agent. The defaults are the system's; only tests shorten
// them, or run the loops (poll retry, reports, peer refresh) on fake time.
struct Timers {
  std::chrono::milliseconds retry{3000};       // after a failed poll
  std::chrono::milliseconds poll_gap{1000};    // least time from one poll's start to the next
  std::chrono::milliseconds refresh{60000};    // between peer refreshes
  std::chrono::milliseconds report{20000};     // between routine reports
  std::chrono::milliseconds check{3000};       // between connected-edge checks
  std::chrono::seconds handshake_age{180};     // an edge with an older handshake is not connected
  copse::LoopClock clock = copse::LoopClock::Real();
};

inline constexpr size_t kMaxConfigBody = 4 << 20;  // a larger configuration fails the poll
inline constexpr size_t kMaxErrorBody = 512;       // bytes of an error answer quoted in the log
inline constexpr std::chrono::seconds kHttpLimit{40};
inline constexpr size_t kMaxUpdateLog = 200;                        // entries of the update log
inline constexpr std::chrono::seconds kUpdateTickReports{1};       // least gap between lineless-tick reports

// Shared by its tasks through shared_ptr; fields marked "mu" are guarded by mu_.
// Mail sessions see it only as a mailegress::Host.
class Tamarin : public std::enable_shared_from_this<Tamarin>, public mailegress::Host {
 public:
  static copse::Result<std::shared_ptr<Tamarin>> New(Config cfg, asio::any_io_executor ex);
  ~Tamarin();

  // Runs until ctx ends, then closes the relays and the tunnel and returns.
  asio::awaitable<copse::Result<void>> Run(copse::Context ctx);

  const std::string& PublicKey() const { return wg_pub_; }

  // --- internal operations, public for the agent's own tests ---

  // One configuration poll: a newer configuration, none (204), or the error.
  asio::awaitable<copse::Result<std::optional<copse::model::SiteConfig>>> fetchConfig(copse::Context ctx);
  // Reads the key file, or creates it with a new key (written beside, then renamed).
  static copse::Result<std::string> loadOrCreateKey(const std::string& path);
  asio::awaitable<void> apply(copse::model::SiteConfig cfg);
  // The IDs of the edges with a recent handshake, sorted; [] without a tunnel.
  std::vector<std::string> connected();
  copse::model::SiteReport BuildReport();
  // Builds and sends one status report; the outcome is ignored.
  asio::awaitable<void> report();
  asio::awaitable<void> reportLoop(copse::Context ctx);

  // The device (tamarin/device.cpp). startTunnel is called with mu_ held.
  copse::Result<void> startTunnel(const std::string& ip);
  asio::awaitable<void> syncPeers();
  asio::awaitable<void> refreshLoop(copse::Context ctx);
  asio::awaitable<void> serveTCP(std::shared_ptr<copse::StreamListener> ln);
  // Ends at once the streams and flows of edges that left with the last
  // configuration (gone, or their key or address changed); the streams'
  // targets are reset.
  asio::awaitable<void> EndDeparted(std::vector<copse::model::EdgeRef> before);

  // Dashboard-requested updates (tamarin/update.cpp). requestUpdate is
  // called with mu_ held and never takes it or waits; an ID equal to the
  // last one taken (update_id_) is ignored, any other starts anew, even one
  // taken before an ID in between. At most one update task runs (updating_).
  void requestUpdate(const std::string& update_id);
  // The progress function handed to UpdateNow; takes mu_ itself. Lineless
  // ticks start a report at most once a second (on the agent's clock).
  void updProgress(std::string stage, int pct, std::string line);
  // Appends "HH:MM:SS line" (local time) to the update log, the last
  // kMaxUpdateLog kept; the caller holds mu_.
  void updNote(const std::string& line);
  // Brings the mail relays in line with the configuration: their listen
  // names looked up, then the relays reconciled under mu_.
  asio::awaitable<void> syncMail(std::vector<copse::model::MailSpec> specs);
  // The state of each mail relay, for the report: "" while it listens, else
  // its listen error; an empty map while no relay is configured.
  std::map<std::string, std::string> mailStatus();
  // mailegress::Host: the tunnel and the edge's tunnel address, under mu_.
  mailegress::EdgeRoute EdgeRoute(const std::string& edge_id) override;
  copse::Context RunContext() override { return ctx_; }
  // A session counts as live work, as streams and flows do (activity.hpp).
  std::shared_ptr<void> HoldSession() override { return std::make_shared<Activity>(); }
  // The local Docker containers for the report; no list when the listing
  // fails (the failure is not logged: the next report tries again).
  asio::awaitable<std::optional<std::vector<copse::model::Container>>> ListContainers(copse::Context ctx);
  // The status endpoint's pages (tamarin/status.cpp): counters, the last
  // figures connected() read from the tunnel, and the agent's own state.
  std::string MetricsText();
  std::string StatusJson();

  // The loops' intervals and clock (Timers.clock also paces the progress
  // reports); for tests.
  void SetTimers(Timers t) { timers_ = t; }
  // Puts a device in place as if startTunnel had made it at ip; for tests.
  void SetTunnelForTest(std::shared_ptr<copse::wg::Device> d, std::string ip) {
    std::lock_guard lk(mu_);
    tun_ = std::move(d);
    tun_ip_ = std::move(ip);
  }
  bool UpdateRunning() const { return updating_.load(); }
  int64_t Version() {
    std::lock_guard lk(mu_);
    return version_;
  }
  std::shared_ptr<copse::wg::Device> Tunnel() {
    std::lock_guard lk(mu_);
    return tun_;
  }

 private:
  Tamarin() = default;
  // Keeps the agent alive while one of its member coroutines runs as a task.
  static asio::awaitable<void> Hold(std::shared_ptr<Tamarin> self, asio::awaitable<void> task);
  void Spawn(asio::awaitable<void> task, std::string_view name);
  void Shutdown();
  asio::awaitable<void> UpdateTask();

  Config cfg_;
  asio::any_io_executor ex_;
  std::unique_ptr<copse::HttpClient> http_;
  copse::Context ctx_ = copse::Context::Background();  // the run context once Run has begun
  std::string wg_key_;
  std::string wg_pub_;
  Timers timers_;

  std::mutex mu_;
  int64_t version_ = 0;                          // mu
  std::string tun_ip_;                            // mu
  std::shared_ptr<copse::wg::Device> tun_;       // mu
  std::shared_ptr<UdpServer> udp_;               // mu: the tunnel's UDP server, with tun_
  std::shared_ptr<tunnelsrv::LiveStreams> streams_;  // the tunnel's spliced streams (the pointer is fixed)
  std::vector<copse::model::EdgeRef> edges_;     // mu
  std::string last_rep_;                          // mu: connected list last seen by the change check
  std::atomic<bool> updating_{false};
  std::string update_msg_, update_id_, upd_stage_;  // mu
  int64_t upd_pct_ = 0;                           // mu
  std::vector<std::string> upd_log_;              // mu: oldest first, at most kMaxUpdateLog
  copse::Time upd_sent_{};                        // mu: last progress-triggered report
  std::unique_ptr<mailegress::Relays> relays_;   // mu (the pointer itself is fixed)
  std::shared_ptr<discover::Discoverer> disc_;  // present only when discovery is enabled

  // What the status pages show of the tunnel and the polls, guarded by
  // snap_mu_ (taken alone, never with mu_ or a tunnel lock): the tunnel is
  // read only when connected() runs (the connected-edge check, a report).
  struct EdgeFigures {
    std::string id;
    bool connected = false;
    std::chrono::system_clock::time_point handshake{};  // epoch: none yet
    uint64_t rx_bytes = 0, tx_bytes = 0;
  };
  void NotePoll(const std::optional<copse::Error>& err);
  std::mutex snap_mu_;
  std::vector<EdgeFigures> edge_figures_;                     // snap_mu_
  std::vector<std::pair<std::string, uint64_t>> drops_;      // snap_mu_
  std::chrono::system_clock::time_point last_poll_{};         // snap_mu_: last poll's end
  std::string last_poll_error_;                                // snap_mu_: "" when it succeeded
};

}  // namespace tamarin
