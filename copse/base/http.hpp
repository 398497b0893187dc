// The HTTP client: the control server's poll and report, the Docker Engine,
// the release server. Its rules are platform-neutral (http.cpp); its
// transfers are the platform's (http_platform.hpp): libcurl on Linux
// (http_linux.cpp).
//
// Each client drives its transfers on one thread of its own through curl's
// multi interface, so a transfer never blocks an event-loop thread, any
// number of exchanges proceed in parallel (a long poll does not hold up a
// report), and connections are kept and reused between exchanges unless
// keep-alive is switched off. Ending the context of an exchange (or
// cancelling the awaiting operation) completes it at once with the
// context's error. Redirects are followed (at most 10) unless the request
// says otherwise, over http and https, but never from https down to http
// (whoever answers plain HTTP could then answer for the secure host); curl
// never sends the Authorization header to another host or port. Proxy
// settings come from the usual environment variables: http_proxy (then
// HTTP_PROXY, unless REQUEST_METHOD is set, as under CGI, where that name is
// a request header) for http:// URLs, https_proxy / HTTPS_PROXY for
// https://, all_proxy / ALL_PROXY for both, and no_proxy / NO_PROXY for the
// hosts to reach directly.
// Certificates are checked against the system's roots, and against those
// that SSL_CERT_FILE (a PEM file, in place of the system's bundle file; the
// system's certificate folder stays trusted) and
// SSL_CERT_DIR (a folder of hashed names, as `openssl rehash` makes them)
// name, as OpenSSL's own tools read them.
//
// Do is called from a coroutine; the client must outlive its exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"

namespace copse {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // 0: no bound. Over it, the exchange fails with "response body larger than
  // N bytes" (or, with truncate_body, the body is cut there and the exchange
  // ends successfully).
  std::size_t max_body_bytes = 0;
  bool truncate_body = false;
  // For an answer whose status is not 2xx: the exchange ends, successfully,
  // as soon as this many bytes of its body are in (or the body ends), so an
  // error answer that trickles in is still seen at once. One whose body
  // stalls (the client's limit) or breaks off before that ends successfully
  // too, with the bytes that came. 0: no such bound.
  std::size_t max_error_body_bytes = 0;
  // The exchange ends once the final answer's status line and headers are
  // in; its body is not read (resp.body stays empty).
  bool headers_only = false;
  // false: a 3xx answer is the answer, its Location unvisited.
  bool follow_redirects = true;
  // Called for each chunk of the body of a 2xx answer as it arrives, with the
  // bytes received so far and the announced length (-1 when none); never for
  // the body of an error answer. Runs on the client's
  // transfer thread: it must be quick and must not block.
  std::function<void(int64_t received, int64_t total)> on_chunk;
};

struct HttpResponse {
  int status = 0;
  std::string reason;   // of the final status line ("Not Found"); empty over HTTP/2
  HttpHeaders headers;  // of the final response, in order
  std::string body;
  std::string url;      // the final URL, after redirects
  bool truncated = false;

  // The first header of that name (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpClientOptions {
  // The overall limit per exchange: connecting, sending, waiting and reading
  // the body together (including redirects). Zero: none.
  Duration timeout = std::chrono::seconds(40);
  bool keep_alive = true;
  // Connect only through this Unix-domain socket, whatever the URL's host.
  std::string unix_socket;
  // Connect only to this "host:port" over TCP, whatever the URL's host.
  // With either of the two, proxy settings play no part.
  std::string connect_to;
  // A PEM file of certificates to trust instead of the system's bundle;
  // empty: SSL_CERT_FILE, when set.
  std::string ca_file;
  // A folder of certificates under hashed names to trust as well; empty:
  // SSL_CERT_DIR, when set.
  std::string ca_dir;
};

// Process-wide, for a restart in place: once stopped, no exchange starts
// (Do fails at once, kind Closed) until resumed; those under way go on.
void StopNewHttpExchanges();
void ResumeHttpExchanges();

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // Fails the exchanges still running (kind Closed) and stops the thread.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Errors read "Get \"URL\": <why>"; kinds: Invalid for a malformed URL or
  // request, Timeout for the overall limit, Cancelled (or the context's own
  // kind) when ctx ends, Refused for a refused connection, NotFound for an
  // unknown host name, Other for the rest.
  asio::awaitable<Result<HttpResponse>> Do(Context ctx, HttpRequest req);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace copse
