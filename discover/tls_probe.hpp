// A bare TLS client handshake over an open stream, with no check of the
// server's certificate: it only tells whether the peer speaks TLS. Nothing is
// sent after the handshake but a close_notify. The handshake is the
// platform's TLS library's, in a file the build picks: OpenSSL on Linux
// (tls_probe_linux.cpp).
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/net/stream.hpp"

namespace discover {

// True when the handshake completed. server_name goes out as SNI unless it
// is an IP literal (SNI carries host names only). Bounded by the stream's
// deadlines; the caller closes the stream when ctx ends.
asio::awaitable<bool> TlsHandshake(copse::Context ctx, std::shared_ptr<copse::ByteStream> conn,
                                   std::string server_name);

}  // namespace discover
