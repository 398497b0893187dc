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

Counters& SharedCounters() {
  static Counters c;
  return c;
}

namespace {

using copse::json::F;
using copse::json::OmitEmpty;
using SysClock = std::chrono::system_clock;

// A label value with \, " and line feeds escaped as the text format wants.
std::string LabelValue(std::string_view v) {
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
  void Sample(V value) {
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name_, value);
  }
  template <class V>
  void Sample(std::string_view label, std::string_view value, V v) {
    fmt::format_to(std::back_inserter(out_), "{}{{{}=\"{}\"}} {}\n", name_, label, LabelValue(value), v);
  }

 private:
  std::string& out_;
  std::string_view name_;
};

uint64_t Load(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }
int64_t Load(const std::atomic<int64_t>& c) { return c.load(std::memory_order_relaxed); }

double SecondsSince(SysClock::time_point t, SysClock::time_point now) {
  return std::chrono::duration<double>(now - t).count();
}

std::string Rfc3339(SysClock::time_point t) {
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

void Tamarin::NotePoll(const std::optional<copse::Error>& err) {
  auto& c = SharedCounters();
  const auto now = SysClock::now();
  Bump(c.polls);
  if (err) {
    Bump(c.poll_failures);
  } else {
    c.last_poll_ok.store(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
                         std::memory_order_relaxed);
  }
  std::lock_guard lk(snap_mu_);
  last_poll_ = now;
  last_poll_error_ = err ? err->message() : "";
}

std::string Tamarin::MetricsText() {
  std::vector<EdgeFigures> edges;
  std::vector<std::pair<std::string, uint64_t>> drops;
  {
    std::lock_guard lk(snap_mu_);
    edges = edge_figures_;
    drops = drops_;
  }
  const auto now = SysClock::now();
  const auto& c = SharedCounters();
  std::string out;
  Family(out, "tamarin_build_info", "gauge", "The agent's version.").Sample("version", cfg_.Version, 1);
  {
    Family f(out, "tamarin_last_poll_success_age_seconds", "gauge",
             "Seconds since the last successful configuration poll (absent before the first).");
    if (const int64_t ok = Load(c.last_poll_ok); ok > 0) {
      f.Sample(SecondsSince(SysClock::time_point(std::chrono::seconds(ok)), now));
    }
  }
  Family(out, "tamarin_polls_total", "counter", "Configuration polls made.").Sample(Load(c.polls));
  Family(out, "tamarin_poll_failures_total", "counter", "Configuration polls that failed.")
      .Sample(Load(c.poll_failures));
  Family(out, "tamarin_reports_total", "counter", "Status reports the control server accepted.")
      .Sample(Load(c.reports));
  {
    Family f(out, "tamarin_edge_connected", "gauge", "1 while the edge has a recent handshake.");
    for (const auto& e : edges) f.Sample("edge", e.id, e.connected ? 1 : 0);
  }
  {
    Family f(out, "tamarin_edge_last_handshake_age_seconds", "gauge", "Seconds since the edge's last handshake.");
    for (const auto& e : edges) {
      if (e.handshake != SysClock::time_point{}) f.Sample("edge", e.id, SecondsSince(e.handshake, now));
    }
  }
  {
    Family f(out, "tamarin_edge_received_bytes_total", "counter", "WireGuard bytes received from the edge.");
    for (const auto& e : edges) f.Sample("edge", e.id, e.rx_bytes);
  }
  {
    Family f(out, "tamarin_edge_sent_bytes_total", "counter", "WireGuard bytes sent to the edge.");
    for (const auto& e : edges) f.Sample("edge", e.id, e.tx_bytes);
  }
  Family(out, "tamarin_tunnel_streams_open", "gauge", "Tunnel TCP streams being spliced.")
      .Sample(Load(c.streams_open));
  Family(out, "tamarin_tunnel_streams_total", "counter", "Tunnel TCP streams spliced to a target.")
      .Sample(Load(c.streams));
  Family(out, "tamarin_udp_flows_open", "gauge", "Tunnel UDP flows open.").Sample(Load(c.udp_flows_open));
  Family(out, "tamarin_udp_flows_total", "counter", "Tunnel UDP flows opened.").Sample(Load(c.udp_flows));
  {
    Family f(out, "tamarin_spliced_bytes_total", "counter", "Bytes carried by ended tunnel streams.");
    f.Sample("direction", "to_target", Load(c.spliced_to_target));
    f.Sample("direction", "from_target", Load(c.spliced_from_target));
  }
  {
    Family f(out, "tamarin_packets_dropped_total", "counter", "Tunnel packets dropped, by reason.");
    for (const auto& [reason, n] : drops) f.Sample("reason", reason, n);
  }
  {
    const auto& m = mailegress::MessageCounts();
    Family f(out, "tamarin_mail_messages_total", "counter", "Mail messages handed to the relays, by outcome.");
    f.Sample("outcome", "delivered", Load(m.delivered));
    f.Sample("outcome", "refused", Load(m.refused));
    f.Sample("outcome", "too_large", Load(m.too_large));
    f.Sample("outcome", "failed", Load(m.failed));
    f.Sample("outcome", "no_storage", Load(m.no_storage));
  }
  {
    Family f(out, "tamarin_mail_auth_failures_total", "counter", "Failed logins at the mail relays, by relay.");
    for (const auto& [id, n] : mailegress::AuthFailureCounts()) f.Sample("relay", id, n);
  }
  Family(out, "tamarin_discovered_services", "gauge", "Services the last discovery sweep found.")
      .Sample(disc_ ? disc_->Results().size() : 0);
  Family(out, "tamarin_auto_update_enabled", "gauge", "1 when the agent updates itself.")
      .Sample(cfg_.AutoUpdate ? 1 : 0);
  Family(out, "tamarin_update_running", "gauge", "1 while a requested update runs.")
      .Sample(updating_.load() ? 1 : 0);
  return out;
}

std::string Tamarin::StatusJson() {
  StatusPage page;
  page.Version = cfg_.Version;
  {
    std::lock_guard lk(mu_);
    page.TunnelIP = tun_ip_;
  }
  for (const auto& [id, err] : mailStatus()) page.Relays.push_back({id, err.empty() ? "listening" : "failed", err});
  std::lock_guard lk(snap_mu_);
  for (const auto& e : edge_figures_) {
    if (e.connected) page.Connected.push_back(e.id);
    page.Edges.push_back(
        {e.id, e.connected, e.handshake == SysClock::time_point{} ? std::string() : Rfc3339(e.handshake)});
  }
  std::sort(page.Connected.begin(), page.Connected.end());
  if (last_poll_ != SysClock::time_point{}) page.LastPoll = Rfc3339(last_poll_);
  page.LastPollError = last_poll_error_;
  return copse::json::Encode(page) + "\n";
}

}  // namespace tamarin
