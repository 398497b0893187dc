// The local Docker Engine's containers, for the status report.
//
//   List(ctx)
//     dialer(DOCKER_HOST)       -> where the engine is: a TCP address, or the
//                                  platform's own endpoint (a Unix socket on Linux)
//     a fresh HttpClient        -> GET /containers/json, one connection, closed after it,
//                                  5 s for the whole exchange, ended sooner by ctx
//     DecodeContainers(body)    -> Container records, sorted by name
//
// List keeps no state between calls and may run on any task, several at once.
// Each call owns its HTTP client; the client's own thread runs the transfer,
// so the awaiting coroutine never blocks an event-loop thread, and the client
// is torn down on the blocking pool (its destructor joins that thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"
#include "copse/model/model.hpp"

namespace copse::docker {

// The endpoint when DOCKER_HOST is unset or empty: where the engine and its
// command-line client meet on this platform (endpoint_linux.cpp).
extern const std::string_view kDefaultHost;

// Connecting, sending and reading the whole answer, together.
inline constexpr std::chrono::seconds kListLimit{5};
// A larger answer fails the call like a malformed one: DOCKER_HOST may name
// a remote engine, and the answer is held in memory whole.
inline constexpr std::size_t kMaxListBody = std::size_t{64} << 20;

// One request to the engine that DOCKER_HOST names. Errors: the endpoint's
// (see dialer), the HTTP client's connection and time-out errors,
// "docker returned %d" for a status other than 200, or the JSON decoder's.
asio::awaitable<Result<std::vector<model::Container>>> List(Context ctx);

}  // namespace copse::docker
