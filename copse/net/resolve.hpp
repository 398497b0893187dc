// Name lookups off the event loop: the system resolver runs on a thread
// pool of its own, so lookups never wait behind other blocking calls, and
// the caller stops waiting as soon as its context ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"

namespace copse {

enum class IpFamily { Any, V4, V6 };

// The addresses of host (a name or an IP literal) in the system's order,
// each with the given port. Errors: "lookup %s: no such host" (NotFound),
// other resolver failures, or ctx.Err() when ctx ends first.
asio::awaitable<Result<std::vector<AddrPort>>> ResolveHost(Context ctx, std::string host, uint16_t port,
                                                           IpFamily family = IpFamily::Any);

}  // namespace copse
