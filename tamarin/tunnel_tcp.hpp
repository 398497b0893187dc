// The TCP server inside the tunnel (port 9111): each stream starts with a
// Header naming a TCP target, which is dialled with the machine's own
// sockets and spliced to the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/stream.hpp"

namespace tamarin::tunnelsrv {

inline constexpr auto kHeaderTimeout = std::chrono::seconds(10);
inline constexpr auto kDialTimeout = std::chrono::seconds(8);

// The time limits of one stream; only tests change them.
struct StreamLimits {
  copse::Duration header = kHeaderTimeout;
  copse::Duration dial = kDialTimeout;
};

// Accepts until accepting fails; each stream on a task of its own.
asio::awaitable<void> serveTCP(std::shared_ptr<copse::StreamListener> listener);
// Serves one tunnelled stream to its end. Anything wrong (no header within
// 10 s, not "tcp", a port outside 1..65535, a target that cannot be reached
// within 8 s) closes the stream without a byte written to it.
asio::awaitable<void> handleStream(std::shared_ptr<copse::ByteStream> conn, StreamLimits limits = {});

}  // namespace tamarin::tunnelsrv
