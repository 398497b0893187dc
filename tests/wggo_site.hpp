// An independent edge: Debian's wireguard-go with the kernel's TCP/IP behind
// its TUN device, and the agent (with kestrel-dev) as the other side, in a
// network namespace the test binary moves into (unshare), so it reaches
// nothing but that namespace's loopback and the tunnel, and everything it
// made ends with it.
#pragma once

#include <sched.h>

#include "copse/testing/temp_dir.hpp"
#include "tests/edge_harness.hpp"

namespace edge_e2e {

inline std::pair<bool, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {false, "popen failed"};
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  return {pclose(f) == 0, out};
}

class WgGoSite {
 public:
  // Moves the test binary into a namespace of its own, once; empty when it
  // could, else why it cannot (not root, no wireguard-go).
  static std::string Enter() {
    static const std::string kWhyNot = [] {
      if (geteuid() != 0) return std::string("needs root (a network namespace and a TUN device)");
      if (access("/usr/bin/wireguard-go", X_OK) != 0 || access("/usr/bin/wg", X_OK) != 0) {
        return std::string("needs wireguard-go and wg (apt-get install wireguard-go wireguard-tools)");
      }
      if (unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + strerror(errno);
      Sh("ip link set lo up");
      return std::string();
    }();
    return kWhyNot;
  }

  // The edge at edge_ip, the agent at agent_ip; route maps wireguard-go's
  // UDP port to the endpoint the agent is given (a relay in between).
  WgGoSite(std::string edge_ip, std::string agent_ip) : edge_ip(std::move(edge_ip)), agent_ip(std::move(agent_ip)) {}
  ~WgGoSite() {
    agent.reset();
    if (kestrel) kestrel->Stop(0ms);
    kestrel.reset();
    wggo.reset();
  }

  // Up to the first handshake, which the agent starts (wireguard-go knows
  // no endpoint for it). Fails the test and returns false otherwise.
  bool Start(const std::function<int(int)>& route = {}) {
    tmp.emplace("tamarin-wggo");
    dir = tmp->Path().string();
    mkdir((dir + "/data").c_str(), 0700);
    const std::string agent_key = *copse::wg::GenerateKey(), edge_key = *copse::wg::GenerateKey();
    WriteFile(dir + "/data/wg.key", agent_key + "\n");
    chmod((dir + "/data/wg.key").c_str(), 0600);
    WriteFile(dir + "/edge.key", edge_key + "\n");
    int probe = BindSocket("127.0.0.1", SOCK_DGRAM);
    const int edge_port = BoundPort(probe);
    close(probe);

    // wireguard-go's control sockets share one folder across namespaces: a unique name.
    ifname = "wgtm" + std::to_string(getpid() % 100000);
    setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
    wggo = std::make_unique<Proc>(std::vector<std::string>{"/usr/bin/wireguard-go", "-f", ifname}, dir, "wggo");
    if (!Eventually([&] { return access(("/var/run/wireguard/" + ifname + ".sock").c_str(), F_OK) == 0; }, 30s)) {
      ADD_FAILURE() << "wireguard-go did not start: " << wggo->Err();
      return false;
    }
    for (const std::string& cmd : {
             "wg set " + ifname + " private-key " + dir + "/edge.key listen-port " + std::to_string(edge_port) +
                 " peer " + *copse::wg::PublicKey(agent_key) + " allowed-ips " + agent_ip + "/32",
             "ip addr add " + edge_ip + "/24 dev " + ifname,
             "ip link set " + ifname + " mtu 1280 up",
         }) {
      auto [ok, out] = Sh(cmd);
      if (!ok) {
        ADD_FAILURE() << cmd << ": " << out;
        return false;
      }
    }
    WriteFile(dir + "/config.json",
              R"({"version":1,"tunnelIp":")" + agent_ip + R"(","edges":[{"id":"wg","publicKey":")" +
                  *copse::wg::PublicKey(edge_key) + R"(","ip":")" + edge_ip + R"(","endpoint":"127.0.0.1:)" +
                  std::to_string(route ? route(edge_port) : edge_port) + R"("}]})");
    const auto url = StartKestrel(kestrel, dir, "t");
    if (!url) return false;
    agent = std::make_unique<Proc>(
        std::vector<std::string>{BinDir() + "/tamarin", "-kestrel", *url, "-token", "t", "-data", dir + "/data"}, dir,
        "agent");
    if (!Eventually([&] {
          auto [ok, out] = Sh("wg show " + ifname + " latest-handshakes");
          auto tab = out.find('\t');
          return ok && tab != std::string::npos && std::atoll(out.c_str() + tab + 1) > 0;
        }, 60s)) {
      ADD_FAILURE() << "no handshake with wireguard-go\n" << agent->Err();
      return false;
    }
    return true;
  }

  const std::string edge_ip, agent_ip;
  std::optional<copse::testing::TempDir> tmp;  // removed after the programs in it stop
  std::string dir, ifname;
  std::unique_ptr<Proc> wggo, kestrel, agent;
};

}  // namespace edge_e2e
