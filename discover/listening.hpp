// This machine's listening TCP sockets, for the "local" source of a sweep,
// as the platform's file finds them: on Linux (listening_linux.cpp) from
// /proc/net/tcp and /proc/net/tcp6, which show the sockets of the reader's
// own network namespace.
#pragma once

#include <vector>

#include "copse/base/result.hpp"
#include "discover/config.hpp"

namespace discover {

// Each (address, port) once, IPv4 first. On Linux it fails only when neither
// table can be read.
copse::Result<std::vector<Listener>> listeningSockets();

}  // namespace discover
