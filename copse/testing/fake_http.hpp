// An HTTP server inside the test process, for what does not run here (the
// control server, the Docker Engine, the release server).
//
// Listens on 127.0.0.1 at a free port and serves on its own threads from
// construction until destruction. Handlers are cpp-httplib's; set them before
// the first request. With Tls::On it serves HTTPS with a fresh self-signed
// certificate for 127.0.0.1 and localhost; CaFile() names a PEM file with
// that certificate, for the client to trust.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace copse::testing {

class FakeHttpServer {
 public:
  enum class Tls { Off, On };
  explicit FakeHttpServer(Tls tls = Tls::Off);
  // Plain HTTP on a Unix-domain socket at path (as the Docker Engine
  // serves); the socket file is removed again with the server.
  struct UnixSocket {
    std::string path;
  };
  explicit FakeHttpServer(UnixSocket where);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  httplib::Server& Server() { return *server_; }
  void Get(const std::string& pattern, httplib::Server::Handler h) { server_->Get(pattern, std::move(h)); }
  void Post(const std::string& pattern, httplib::Server::Handler h) { server_->Post(pattern, std::move(h)); }

  int Port() const { return port_; }  // 0 on a Unix socket
  // "http://127.0.0.1:PORT" or "https://..." (no trailing slash).
  std::string Url() const;
  // The same server under the name "localhost" (another host to a client).
  std::string LocalhostUrl() const;
  // The certificate to trust (Tls::On only; empty otherwise).
  const std::string& CaFile() const { return ca_file_; }

  // Stops accepting and ends open connections; the destructor does it too.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  std::string ca_file_;
  std::string unix_path_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace copse::testing
