// Discovery settings: the operator's subnet and port lists, the private
// ranges that alone may be scanned, and the built-in port tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "copse/base/context.hpp"
#include "copse/base/loop_clock.hpp"
#include "copse/base/result.hpp"
#include "copse/net/stream.hpp"

namespace discover {

// A network prefix: an address and a prefix length.
struct Prefix {
  asio::ip::address addr;
  int bits = 0;
  // "192.168.1.0/24"
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Parses "address/length" (IPv4 dotted decimal or IPv6 text, no zone).
copse::Result<Prefix> ParsePrefix(std::string_view text);
// The prefix with every host bit of its address cleared.
Prefix Masked(const Prefix& p);

using DialFunc = std::function<asio::awaitable<copse::Result<std::shared_ptr<copse::ByteStream>>>(
    copse::Context ctx, std::string address)>;
// One listening TCP socket of this machine: its address and port.
using Listener = std::pair<asio::ip::address, uint16_t>;
using ListeningFunc = std::function<copse::Result<std::vector<Listener>>()>;

struct Config {
  bool Local = false;            // probe this machine's listening TCP sockets
  std::vector<Prefix> Subnets;   // private subnets to scan, in order
  std::vector<int> Ports;        // ports tried on scanned addresses; empty: defaultPorts
  double Rate = 0;               // connection attempts per second; <= 0: 50
  std::chrono::milliseconds Interval{0};  // pause between sweeps; <= 0: 15 minutes
  std::vector<int> Exclude;      // local ports skipped
  // Internal: left empty by start-up; the sweep fills its defaults.
  DialFunc dial;
  ListeningFunc listening;
  std::chrono::milliseconds timeout{0};
  // The clock of the pacing and of the wait between sweeps; empty: the real one.
  copse::LoopClock clock;
};

// Discovery runs when it probes this machine or has subnets to scan.
inline bool Enabled(const Config& c) { return c.Local || !c.Subnets.empty(); }

// Splits at ",", " " and ";"; each piece a private prefix of at most 1024 addresses.
copse::Result<std::vector<Prefix>> ParseSubnets(std::string_view text);
// Splits at "," and " "; each piece a port or a "low-high" range of at most
// 1001 ports. Sorted, without duplicates.
copse::Result<std::vector<int>> ParsePorts(std::string_view text);

// The settings from start-up's flags: Local when -discover is on or any
// subnet is named, Rate as given (0 stays 0 here), then the subnets and the
// ports. Errors: "-discover-subnets: %v", "-discover-ports: %v".
copse::Result<Config> FromFlags(bool discover, std::string_view subnets, std::string_view ports, double rate);
// Only private ranges (IPv4-mapped addresses judged by their IPv4 value),
// and at most 10 host bits.
copse::Result<void> checkSubnet(const Prefix& p);
// checkSubnet of every subnet of a hand-built Config, in order.
copse::Result<void> CheckSubnets(const Config& c);

// Ports tried on every scanned address when none are given.
extern const std::vector<int> defaultPorts;
// Names of well-known ports, for identifying a service that names itself in no other way.
extern const std::map<int, std::string> portServices;

}  // namespace discover
