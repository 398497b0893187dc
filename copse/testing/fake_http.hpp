// An HTTP server inside the test process, for what does not run here (the
// control server, the Docker Engine, the release server).
//
// Listens on 127.0.0.1 at a free port and serves on its own threads from
// construction until destruction. Handlers are cpp-httplib's; set them before
// requests arrive, or under your own lock.
#pragma once

#include <string>
#include <thread>

#include <httplib.h>

namespace copse::testing {

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  httplib::Server& server() { return server_; }
  void Get(const std::string& pattern, httplib::Server::Handler h) { server_.Get(pattern, std::move(h)); }
  void Post(const std::string& pattern, httplib::Server::Handler h) { server_.Post(pattern, std::move(h)); }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string url() const;
  // The same server under the name "localhost" (another host to a client).
  std::string localhost_url() const;

  // Stops accepting and ends open connections; the destructor does it too.
  void Stop();

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace copse::testing
