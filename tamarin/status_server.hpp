// The local status endpoint: a small HTTP/1.x server on the agent's event
// loop. Each connection is served on a task of its own: one request head
// read (at most kMaxHead bytes within kHeadTimeout), one answer, then the
// connection is closed. At most kMaxConns are served at once: a new one
// takes the place of the one that has waited longest without sending a
// whole request head, or is closed at once when all of them are answering. The pages are rendered by the
// caller's functions (the agent's, in tamarin/status.cpp), which read only
// atomics and snapshots, never the tunnel's locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "copse/net/stream.hpp"

namespace tamarin::status {

inline constexpr auto kHeadTimeout = std::chrono::seconds(5);
inline constexpr auto kWriteTimeout = std::chrono::seconds(10);
inline constexpr int kMaxConns = 16;

struct Pages {
  std::function<std::string()> metrics;  // Prometheus text, version 0.0.4
  std::function<std::string()> status;   // JSON
};

// The whole answer (head and body) to one request head.
std::string Answer(std::string_view head, const Pages& pages);

// Accepts until the listener is closed.
asio::awaitable<void> Serve(std::shared_ptr<copse::StreamListener> listener, Pages pages);

}  // namespace tamarin::status
