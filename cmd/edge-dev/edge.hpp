// The development edge's parts: the daemon ("serve": its mail server and its
// control server) and the clients of its control address. main.cpp reads the
// flags and picks one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "copse/net/os_stream.hpp"
#include "copse/wg/device.hpp"

namespace edge_dev {

struct Settings {
  std::string key, addr, peer, control, proto;
  std::vector<std::string> peer_ips;
  int listen_port = 0;
  int64_t streams = 1;
  double wait = 2;
  bool no_header = false;
};

struct Edge {
  std::shared_ptr<copse::wg::Device> dev;
  asio::ip::address agent_ip;  // where streams and flows go by default
  std::string agent_pub;
  std::atomic<uint64_t> mails{0};
};

// The daemon: runs until SIGINT or SIGTERM (blocked by the caller).
int Serve(const Settings& s);

// The mail exchange on the tunnel's port 9113.
asio::awaitable<void> serveMail(std::shared_ptr<Edge> e, std::shared_ptr<copse::StreamListener> l);

// The local control address: one line, then raw bytes.
asio::awaitable<void> ServeControl(std::shared_ptr<Edge> e, std::shared_ptr<copse::StreamListener> l);

// The clients of the control address (plain blocking sockets).
int ClientStream(const Settings& s, const std::vector<std::string>& a);
int ClientUdp(const Settings& s, const std::vector<std::string>& a);
int ClientCommand(const Settings& s, const std::string& cmd, bool until_stdin_ends);

}  // namespace edge_dev
