// The TLS probe on Linux: OpenSSL's client, fed through memory BIOs so the
// stream's own reads and writes (and their deadlines) carry the handshake.
#include "discover/tls_probe.hpp"

#include <array>
#include <span>

#include <asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace discover {

namespace {

// Any version and cipher the library knows: only whether a handshake
// completes matters, and nothing secret crosses it.
SSL_CTX* ProbeContext() {
  static SSL_CTX* const kContext = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_security_level(c, 0);
    SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return kContext;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Sends what the engine has queued for the peer.
asio::awaitable<bool> Flush(SSL* ssl, copse::ByteStream& conn, std::span<uint8_t> buf) {
  BIO* out = SSL_get_wbio(ssl);
  while (BIO_ctrl_pending(out) > 0) {
    const int n = BIO_read(out, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) co_return false;
    auto w = co_await conn.WriteAll(buf.first(static_cast<size_t>(n)));
    if (!w) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> TlsHandshake(copse::Context ctx, std::shared_ptr<copse::ByteStream> conn,
                                   std::string server_name) {
  SSL_CTX* sctx = ProbeContext();
  if (sctx == nullptr) co_return false;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(sctx));
  if (!ssl) co_return false;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    co_return false;
  }
  SSL_set_bio(ssl.get(), in, out);  // ssl owns both now
  SSL_set_connect_state(ssl.get());
  asio::error_code ec;
  (void)asio::ip::make_address(server_name, ec);
  if (ec) SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());

  std::array<uint8_t, 16384> buf;
  for (;;) {
    // OpenSSL's error queue is per thread and this coroutine may move
    // between threads at every co_await: read it right after each call.
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl.get());
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
    ERR_clear_error();
    const bool sent = co_await Flush(ssl.get(), *conn, buf);
    if (err == SSL_ERROR_NONE) {
      ERR_clear_error();
      SSL_shutdown(ssl.get());
      ERR_clear_error();
      (void)co_await Flush(ssl.get(), *conn, buf);
      co_return true;
    }
    if (err != SSL_ERROR_WANT_READ || !sent || ctx.Done()) co_return false;
    auto n = co_await conn->ReadSome(buf);
    if (!n) co_return false;
    if (BIO_write(in, buf.data(), static_cast<int>(*n)) != static_cast<int>(*n)) co_return false;
  }
}

}  // namespace discover
