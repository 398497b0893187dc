// Service discovery: finds the TCP services of this machine and of the
// private subnets the operator names, and asks each what it is.
//
// Design:
// - Discoverer (built by New, held by shared_ptr by the agent). cfg_ is fixed
//   once New returns. lim_ (the pacing) is used by the sweep task alone.
//   results_ is the one shared state: Run replaces it whole under mu_ after
//   every completed sweep, Results copies it under mu_ for the report tasks.
// - Run is one task, started by the agent with the run context: Sweep, store,
//   log the count, sleep Interval, again, until the context ends.
// - A sweep makes one connection attempt at a time; every attempt (the probe
//   and each identification try) first waits for a token of lim_, then dials
//   under a child context of `timeout`. Identification (identify.cpp) opens
//   its own connections: a banner wait, a bare TLS client handshake
//   (tls_probe.hpp), a HEAD request; each connection is closed on every path,
//   and at once when the run context ends, so nothing outlives the run.
// - Pure parts apart from I/O: text.hpp (banner and header words),
//   listening_linux.hpp (the rows of /proc/net/tcp), token_bucket.hpp (the pacing arithmetic).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "copse/base/context.hpp"
#include "copse/base/log.hpp"
#include "copse/base/result.hpp"
#include "copse/model/model.hpp"
#include "copse/net/stream.hpp"
#include "discover/config.hpp"
#include "discover/token_bucket.hpp"

namespace discover {

using copse::model::DiscoveredService;

inline constexpr double kDefaultRate = 50;
inline constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::minutes(15);
inline constexpr std::chrono::milliseconds kDefaultTimeout{1500};
inline constexpr std::chrono::milliseconds kBannerWait{400};
inline constexpr size_t kMaxRecords = 500;  // per sweep; later finds are dropped

class Discoverer {
 public:
  // The sweep loop; logf (may be empty) gets the count after every sweep.
  // Returns when ctx ends; an interrupted sweep leaves Results as it was.
  asio::awaitable<void> Run(copse::Context ctx, copse::LogFunc logf);
  // A copy of the last completed sweep's list; empty before the first.
  std::vector<DiscoveredService> Results();
  // One sweep: this machine's listeners (when Local), then every address of
  // every subnet crossed with every port; sorted by host text, then port.
  asio::awaitable<std::vector<DiscoveredService>> Sweep(copse::Context ctx);

  const Config& Settings() const { return cfg_; }

  // --- the sweep's steps, public for the module's tests ---
  bool excluded(int port) const;
  // A token, then a plain connect; closed at once, then identified.
  asio::awaitable<std::optional<DiscoveredService>> probe(copse::Context ctx, asio::ip::address address,
                                                         uint16_t port, std::string source);
  // A token, then dial bounded by timeout; null when either fails.
  asio::awaitable<std::shared_ptr<copse::ByteStream>> connect(copse::Context ctx, asio::ip::address address,
                                                              uint16_t port);
  // (service, detail): the banner, else a TLS handshake, else HEAD /, else
  // the port's name in the table.
  asio::awaitable<std::pair<std::string, std::string>> identify(copse::Context ctx, asio::ip::address address,
                                                                uint16_t port);

 private:
  friend copse::Result<std::shared_ptr<Discoverer>> New(Config cfg);
  explicit Discoverer(Config cfg);
  // False when ctx ended first.
  asio::awaitable<bool> WaitToken(copse::Context ctx);
  // The three ways of identify, each on a connection of its own.
  asio::awaitable<std::optional<std::pair<std::string, std::string>>> TryBanner(copse::Context ctx,
                                                                                asio::ip::address address,
                                                                                uint16_t port, std::string table);
  asio::awaitable<std::optional<std::pair<std::string, std::string>>> TryTls(copse::Context ctx,
                                                                             asio::ip::address address,
                                                                             uint16_t port);
  asio::awaitable<std::optional<std::pair<std::string, std::string>>> TryHttp(copse::Context ctx,
                                                                              asio::ip::address address,
                                                                              uint16_t port);

  Config cfg_;
  TokenBucket lim_;
  std::mutex mu_;
  std::vector<DiscoveredService> results_;  // mu_
};

// Checks the subnets, fills the defaults (ports, rate, interval, timeout,
// dial, listening) and makes a full bucket.
copse::Result<std::shared_ptr<Discoverer>> New(Config cfg);

// An IPv4 prefix's first address with every host bit set.
asio::ip::address_v4 lastAddr(const Prefix& p);

// Sweep's order: host text byte by byte (10.0.0.10 before 10.0.0.9), then port.
void SortResults(std::vector<DiscoveredService>& list);

}  // namespace discover
