#include "copse/testing/fake_http.hpp"

#include <stdexcept>

namespace copse::testing {

FakeHttpServer::FakeHttpServer() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake http server: cannot bind 127.0.0.1");
  // Long polls in tests hold a connection open; allow plenty of them.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // so Stop is never lost
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

void FakeHttpServer::Stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpServer::localhost_url() const { return "http://localhost:" + std::to_string(port_); }

}  // namespace copse::testing
