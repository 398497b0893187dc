// A scripted TCP server for the module's tests: listens on an IPv4 address
// (port 0: a free one) and runs a script on each accepted connection, each
// on a thread of its own, until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace discover::testing {

class Responder {
 public:
  using Script = std::function<void(int fd)>;

  Responder(const std::string& ip, uint16_t port, Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("responder: cannot listen on " + ip + ":" + std::to_string(port));
    }
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Responder() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::unique_lock lk(mu_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    idle_.wait(lk, [this] { return running_ == 0; });
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

  // Scripts.
  static void WriteAll(int fd, const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads until the peer closes (or the responder shuts down).
  static void Drain(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  // Says text at once, then waits for the peer to go.
  static Script Banner(std::string text) {
    return [text](int fd) {
      WriteAll(fd, text);
      Drain(fd);
    };
  }
  // Accepts and says nothing, as a database waiting for its client does.
  static Script Silent() { return [](int fd) { Drain(fd); }; }
  // Answers with text once a request head ("\r\n\r\n") has come.
  static Script Answer(std::string text) {
    return [text](int fd) {
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      WriteAll(fd, text);
    };
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      accepted_++;
      {
        std::lock_guard lk(mu_);
        open_.push_back(c);
        running_++;
      }
      // Detached: a finished connection's thread is gone at once; the
      // destructor waits for the ones still running.
      std::thread([this, c] {
        script_(c);
        {
          std::lock_guard lk(mu_);
          std::erase(open_, c);  // no shutdown from now on: the number may be reused
        }
        ::close(c);
        std::lock_guard lk(mu_);
        running_--;
        idle_.notify_all();
      }).detach();
    }
  }

  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<int> open_;  // connections whose script runs
  int running_ = 0;        // connection threads not yet ended
};

}  // namespace discover::testing
