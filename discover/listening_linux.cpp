#include "discover/listening_linux.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "copse/net/addr.hpp"
#include "discover/listening.hpp"

namespace discover {

namespace {

constexpr std::string_view kListenState = "0A";  // TCP_LISTEN
// A table larger than this is read no further (about 150 bytes a row).
constexpr size_t kMaxTableBytes = 64 << 20;

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool Hex32(std::string_view s, uint32_t& out) {
  if (s.size() != 8) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:0016": the address as the kernel prints it (each 32-bit word in
// the machine's own byte order, as hex), then the port in hex.
bool ParseEndpoint(std::string_view s, bool v6, Listener& out) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = s.substr(0, colon), port = s.substr(colon + 1);
  uint32_t p = 0;
  if (port.empty() || port.size() > 4) return false;
  auto [pe, pec] = std::from_chars(port.data(), port.data() + port.size(), p, 16);
  if (pec != std::errc() || pe != port.data() + port.size()) return false;
  const size_t words = v6 ? 4 : 1;
  if (addr.size() != words * 8) return false;
  std::array<uint8_t, 16> bytes{};
  for (size_t w = 0; w < words; w++) {
    uint32_t word = 0;
    if (!Hex32(addr.substr(w * 8, 8), word)) return false;
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  if (!v6) {
    out = {asio::ip::address_v4(std::array<uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}),
           static_cast<uint16_t>(p)};
    return true;
  }
  out = {copse::Unmapped(asio::ip::address_v6(bytes)), static_cast<uint16_t>(p)};
  return true;
}

copse::Result<std::string> ReadTable(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return copse::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text;
  std::array<char, 65536> buf;
  while (in && text.size() < kMaxTableBytes) {
    in.read(buf.data(), buf.size());
    text.append(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return copse::Fail(fmt::format("read {}: i/o error", path));
  return text;
}

}  // namespace

std::vector<Listener> ParseProcNetTcp(std::string_view text, bool v6) {
  std::vector<Listener> out;
  bool header = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (header) {  // "  sl  local_address rem_address   st ..."
      header = false;
      continue;
    }
    const auto f = Fields(line);
    // sl, local_address, rem_address, st, ...
    if (f.size() < 4 || f[3] != kListenState) continue;
    Listener l;
    if (ParseEndpoint(f[1], v6, l)) out.push_back(l);
  }
  return out;
}

copse::Result<std::vector<Listener>> listeningSockets() {
  std::vector<Listener> out;
  std::set<Listener> seen;
  std::optional<copse::Error> failed;
  int read = 0;
  for (const auto& [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    auto text = ReadTable(path);
    if (!text) {
      failed = text.error();
      continue;
    }
    read++;
    for (const auto& l : ParseProcNetTcp(*text, v6)) {
      if (seen.insert(l).second) out.push_back(l);
    }
  }
  if (read == 0) return copse::Fail(*failed);
  return out;
}

}  // namespace discover
