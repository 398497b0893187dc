// This machine's listening TCP sockets, for the "local" source of a sweep.
// On Linux they come from /proc/net/tcp and /proc/net/tcp6, which show the
// sockets of the reader's own network namespace.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "copse/base/result.hpp"
#include "discover/config.hpp"

namespace discover {

// The LISTEN rows of one /proc/net/tcp (v6 false) or tcp6 (v6 true) text,
// in file order. IPv4-mapped addresses come back as IPv4; rows that do not
// parse are skipped.
std::vector<Listener> ParseProcNetTcp(std::string_view text, bool v6);

// Both tables, IPv4 first, each (address, port) once. Fails only when
// neither table can be read.
copse::Result<std::vector<Listener>> listeningSockets();

}  // namespace discover
