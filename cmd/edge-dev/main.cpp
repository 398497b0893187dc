// edge-dev: the development edge. A WireGuard peer of the agent with its own
// TCP/IP stack, run as a long-lived process ("serve") that serves port 9113
// of its tunnel address for mail and takes requests on a local control
// address; the other subcommands are clients of that control address:
//
//   edge-dev -key K -addr 10.90.0.1 -peer AGENT_PUB -peer-ip 10.90.0.2 -control 127.0.0.1:7000 serve
//   edge-dev -control 127.0.0.1:7000 stream HOST PORT      (stdin/stdout, like nc)
//   edge-dev -control 127.0.0.1:7000 udp HOST PORT         (a line of stdin per datagram)
//   edge-dev -control 127.0.0.1:7000 bulk HOST PORT BYTES  (prints throughput)
//   edge-dev -control 127.0.0.1:7000 pull HOST PORT        (reads each stream to its end,
//                                     prints the throughput the agent sent at)
//   edge-dev -control 127.0.0.1:7000 hold HOST PORT N [BYTES]
//                                     (N streams, each sends BYTES then idles until stdin ends)
//   edge-dev genkey | edge-dev pubkey
//
// The daemon needs no endpoint for the agent: the agent initiates (with a
// persistent keepalive) and the engine learns its address from the handshake.
//
// Its parts: serve.cpp (the daemon), mail.cpp (its mail exchange),
// control.cpp (its control protocol), clients.cpp (the other subcommands).
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/edge-dev/edge.hpp"
#include "copse/base/flags.hpp"
#include "copse/base/text.hpp"
#include "copse/wg/keys.hpp"

namespace {

using edge_dev::Settings;

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The daemon waits for these in sigwait; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);

  copse::flags::FlagSet fs("edge-dev");
  auto* key = fs.String("key", "", "the edge's WireGuard private key (text form)");
  auto* key_file = fs.String("key-file", "", "file holding the edge's private key");
  auto* listen = fs.String("listen", "0", "UDP port (or HOST:PORT, port taken) of the edge's WireGuard socket; 0 picks one");
  auto* addr = fs.String("addr", "", "the edge's tunnel address");
  auto* peer = fs.String("peer", "", "the agent's WireGuard public key");
  auto* peer_ip = fs.String("peer-ip", "", "the agent's tunnel address(es), comma-separated; streams and flows go to the first");
  auto* control = fs.String("control", "", "local control address of the daemon (HOST:PORT)");
  auto* proto = fs.String("proto", "", "protocol named in the header (default tcp for stream, udp for udp)");
  auto* streams = fs.Int64("streams", 1, "bulk: number of parallel streams");
  auto* wait = fs.Float64("wait", 2, "udp: seconds to wait for replies after stdin ends");
  auto* no_header = fs.Bool("no-header", false, "udp: send every line as a data datagram, with no header first");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto r = fs.Parse(args); !r) {
    if (copse::flags::FlagSet::IsHelp(r.error())) {
      std::cout << fs.Usage();
      return 0;
    }
    std::cerr << r.error().message() << "\n" << fs.Usage();
    return 2;
  }
  Settings s;
  s.key = *key;
  if (s.key.empty() && !key_file->empty()) {
    std::ifstream in(*key_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s.key = copse::TrimSpace(text);
  }
  std::string lp = *listen;
  if (auto c = lp.rfind(':'); c != std::string::npos) lp = lp.substr(c + 1);
  s.listen_port = std::atoi(lp.c_str());
  s.addr = *addr;
  s.peer = *peer;
  for (size_t i = 0; i < peer_ip->size();) {
    size_t j = peer_ip->find(',', i);
    if (j == std::string::npos) j = peer_ip->size();
    if (j > i) s.peer_ips.emplace_back(copse::TrimSpace(peer_ip->substr(i, j - i)));
    i = j + 1;
  }
  s.control = *control;
  s.proto = *proto;
  s.streams = *streams;
  s.wait = *wait;
  s.no_header = *no_header;

  const auto& rest = fs.Args();
  const std::string cmd = rest.empty() ? "serve" : rest[0];
  if (cmd == "genkey") {
    auto k = copse::wg::GenerateKey();
    if (!k) return 1;
    std::cout << *k << "\n";
    return 0;
  }
  if (cmd == "pubkey") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto p = copse::wg::PublicKey(copse::TrimSpace(text));
    if (!p) {
      std::cerr << "edge-dev: " << p.error().message() << "\n";
      return 1;
    }
    std::cout << *p << "\n";
    return 0;
  }
  if (cmd == "serve" || cmd == "serve-mail") {
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return edge_dev::Serve(s);
  }
  if (cmd == "stream") return edge_dev::ClientStream(s, rest);
  if (cmd == "udp") return edge_dev::ClientUdp(s, rest);
  if (cmd == "bulk" && rest.size() == 4) {
    return edge_dev::ClientCommand(s, fmt::format("bulk {} {} {} {}", rest[1], rest[2], rest[3], s.streams), false);
  }
  if (cmd == "pull" && rest.size() == 3) {
    return edge_dev::ClientCommand(s, fmt::format("pull {} {} 0 {}", rest[1], rest[2], s.streams), false);
  }
  if (cmd == "hold" && (rest.size() == 4 || rest.size() == 5)) {
    return edge_dev::ClientCommand(s, fmt::format("hold {} {} {} {}", rest[1], rest[2], rest[3], rest.size() == 5 ? rest[4] : "0"),
                         true);
  }
  std::cerr << "edge-dev: unknown or incomplete subcommand " << cmd << "\n" << fs.Usage();
  return 2;
}
