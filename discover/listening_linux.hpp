// The kernel's listener tables as Linux prints them (listening_linux.cpp),
// exposed for tests and fuzzing.
#pragma once

#include <string_view>
#include <vector>

#include "discover/config.hpp"

namespace discover {

// The LISTEN rows of one /proc/net/tcp (v6 false) or tcp6 (v6 true) text,
// in file order. IPv4-mapped addresses come back as IPv4; rows that do not
// parse are skipped.
std::vector<Listener> ParseProcNetTcp(std::string_view text, bool v6);

}  // namespace discover
