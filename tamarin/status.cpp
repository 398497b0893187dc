// The agent's status pages: /metrics in the Prometheus text format and
// /status as JSON. Counters come from atomics; the tunnel's figures from the
// snapshot connected() last took; nothing here takes a tunnel lock.
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "copse/base/json.hpp"
#include "mailegress/stats.hpp"
#include "tamarin/agent.hpp"
#include "tamarin/metrics.hpp"

namespace tamarin {

Counters& counters() {
  static Counters c;
  return c;
}

namespace {

using copse::json::F;
using copse::json::OmitEmpty;
using SysClock = std::chrono::system_clock;

// A label value with \, " and line feeds escaped as the text format wants.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Writes one family: its help and type lines, then its samples.
class Family {
 public:
  Family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
      : out_(out), name_(name) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  template <class V>
  void sample(V value) {
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name_, value);
  }
  template <class V>
  void sample(std::string_view label, std::string_view value, V v) {
    fmt::format_to(std::back_inserter(out_), "{}{{{}=\"{}\"}} {}\n", name_, label, labelValue(value), v);
  }

 private:
  std::string& out_;
  std::string_view name_;
};

uint64_t load(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }
int64_t load(const std::atomic<int64_t>& c) { return c.load(std::memory_order_relaxed); }

double secondsSince(SysClock::time_point t, SysClock::time_point now) {
  return std::chrono::duration<double>(now - t).count();
}

std::string rfc3339(SysClock::time_point t) {
  const std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct EdgeStatus {
  std::string ID;
  bool Connected = false;
  std::string LastHandshake;  // RFC 3339, UTC; "" before the first
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &EdgeStatus::ID), F("connected", &EdgeStatus::Connected),
                      F("lastHandshake", &EdgeStatus::LastHandshake, OmitEmpty)};
  }
};

struct RelayStatus {
  std::string ID;
  std::string State;  // "listening" or "failed"
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &RelayStatus::ID), F("state", &RelayStatus::State),
                      F("error", &RelayStatus::Error, OmitEmpty)};
  }
};

struct StatusPage {
  std::string Version;
  std::string TunnelIP;
  std::vector<std::string> Connected;
  std::vector<EdgeStatus> Edges;
  std::string LastPoll;       // RFC 3339, UTC; "" before the first poll ended
  std::string LastPollError;  // "" when the last poll succeeded
  std::vector<RelayStatus> Relays;
  static constexpr auto JsonFields() {
    return std::tuple{F("version", &StatusPage::Version),
                      F("tunnelIP", &StatusPage::TunnelIP),
                      F("connected", &StatusPage::Connected),
                      F("edges", &StatusPage::Edges),
                      F("lastPoll", &StatusPage::LastPoll),
                      F("lastPollError", &StatusPage::LastPollError),
                      F("relays", &StatusPage::Relays)};
  }
};

}  // namespace

void Tamarin::notePoll(const std::optional<copse::Error>& err) {
  auto& c = counters();
  const auto now = SysClock::now();
  Bump(c.polls);
  if (err) {
    Bump(c.poll_failures);
  } else {
    c.last_poll_ok.store(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
                         std::memory_order_relaxed);
  }
  std::lock_guard lk(snapMu_);
  lastPoll_ = now;
  lastPollError_ = err ? err->message() : "";
}

std::string Tamarin::metricsText() {
  std::vector<EdgeFigures> edges;
  std::vector<std::pair<std::string, uint64_t>> drops;
  {
    std::lock_guard lk(snapMu_);
    edges = edgeFigures_;
    drops = drops_;
  }
  const auto now = SysClock::now();
  const auto& c = counters();
  std::string out;
  Family(out, "tamarin_build_info", "gauge", "The agent's version.").sample("version", cfg_.Version, 1);
  {
    Family f(out, "tamarin_last_poll_success_age_seconds", "gauge",
             "Seconds since the last successful configuration poll (absent before the first).");
    if (const int64_t ok = load(c.last_poll_ok); ok > 0) {
      f.sample(secondsSince(SysClock::time_point(std::chrono::seconds(ok)), now));
    }
  }
  Family(out, "tamarin_polls_total", "counter", "Configuration polls made.").sample(load(c.polls));
  Family(out, "tamarin_poll_failures_total", "counter", "Configuration polls that failed.")
      .sample(load(c.poll_failures));
  Family(out, "tamarin_reports_total", "counter", "Status reports the control server accepted.")
      .sample(load(c.reports));
  {
    Family f(out, "tamarin_edge_connected", "gauge", "1 while the edge has a recent handshake.");
    for (const auto& e : edges) f.sample("edge", e.id, e.connected ? 1 : 0);
  }
  {
    Family f(out, "tamarin_edge_last_handshake_age_seconds", "gauge", "Seconds since the edge's last handshake.");
    for (const auto& e : edges) {
      if (e.handshake != SysClock::time_point{}) f.sample("edge", e.id, secondsSince(e.handshake, now));
    }
  }
  {
    Family f(out, "tamarin_edge_received_bytes_total", "counter", "WireGuard bytes received from the edge.");
    for (const auto& e : edges) f.sample("edge", e.id, e.rx_bytes);
  }
  {
    Family f(out, "tamarin_edge_sent_bytes_total", "counter", "WireGuard bytes sent to the edge.");
    for (const auto& e : edges) f.sample("edge", e.id, e.tx_bytes);
  }
  Family(out, "tamarin_tunnel_streams_open", "gauge", "Tunnel TCP streams being spliced.")
      .sample(load(c.streams_open));
  Family(out, "tamarin_tunnel_streams_total", "counter", "Tunnel TCP streams spliced to a target.")
      .sample(load(c.streams));
  Family(out, "tamarin_udp_flows_open", "gauge", "Tunnel UDP flows open.").sample(load(c.udp_flows_open));
  Family(out, "tamarin_udp_flows_total", "counter", "Tunnel UDP flows opened.").sample(load(c.udp_flows));
  {
    Family f(out, "tamarin_spliced_bytes_total", "counter", "Bytes carried by ended tunnel streams.");
    f.sample("direction", "to_target", load(c.spliced_to_target));
    f.sample("direction", "from_target", load(c.spliced_from_target));
  }
  {
    Family f(out, "tamarin_packets_dropped_total", "counter", "Tunnel packets dropped, by reason.");
    for (const auto& [reason, n] : drops) f.sample("reason", reason, n);
  }
  {
    const auto& m = mailegress::messageCounts();
    Family f(out, "tamarin_mail_messages_total", "counter", "Mail messages handed to the relays, by outcome.");
    f.sample("outcome", "delivered", load(m.delivered));
    f.sample("outcome", "refused", load(m.refused));
    f.sample("outcome", "too_large", load(m.too_large));
    f.sample("outcome", "failed", load(m.failed));
    f.sample("outcome", "no_storage", load(m.no_storage));
  }
  {
    Family f(out, "tamarin_mail_auth_failures_total", "counter", "Failed logins at the mail relays, by relay.");
    for (const auto& [id, n] : mailegress::authFailureCounts()) f.sample("relay", id, n);
  }
  Family(out, "tamarin_discovered_services", "gauge", "Services the last discovery sweep found.")
      .sample(disc_ ? disc_->Results().size() : 0);
  Family(out, "tamarin_auto_update_enabled", "gauge", "1 when the agent updates itself.")
      .sample(cfg_.AutoUpdate ? 1 : 0);
  Family(out, "tamarin_update_running", "gauge", "1 while a requested update runs.")
      .sample(updating_.load() ? 1 : 0);
  return out;
}

std::string Tamarin::statusJson() {
  StatusPage page;
  page.Version = cfg_.Version;
  {
    std::lock_guard lk(mu_);
    page.TunnelIP = tunIP_;
  }
  for (const auto& [id, err] : mailStatus()) page.Relays.push_back({id, err.empty() ? "listening" : "failed", err});
  std::lock_guard lk(snapMu_);
  for (const auto& e : edgeFigures_) {
    if (e.connected) page.Connected.push_back(e.id);
    page.Edges.push_back(
        {e.id, e.connected, e.handshake == SysClock::time_point{} ? std::string() : rfc3339(e.handshake)});
  }
  std::sort(page.Connected.begin(), page.Connected.end());
  if (lastPoll_ != SysClock::time_point{}) page.LastPoll = rfc3339(lastPoll_);
  page.LastPollError = lastPollError_;
  return copse::json::Encode(page) + "\n";
}

}  // namespace tamarin
