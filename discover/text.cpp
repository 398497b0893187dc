#include "discover/text.hpp"

#include <algorithm>

#include "copse/base/text.hpp"

namespace discover {

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Upper(x) == Upper(y);
         });
}

}  // namespace

std::string trim(std::string_view text) {
  const std::string_view s = copse::TrimSpace(text);
  return std::string(s.substr(0, std::min(s.size(), kMaxText)));
}

std::string bannerService(std::string_view banner) {
  std::string up(banner);
  std::transform(up.begin(), up.end(), up.begin(), Upper);
  const std::string_view b = up;
  const bool greeting = b.starts_with("220");
  if (b.starts_with("SSH-")) return "ssh";
  if (b.starts_with("HTTP/")) return "http";
  // FTP is asked first: a greeting that names both is an FTP server's.
  if (greeting && b.find("FTP") != std::string_view::npos) return "ftp";
  if (greeting && b.find("SMTP") != std::string_view::npos) return "smtp";
  if (b.starts_with("+OK")) return "pop3";
  if (b.starts_with("* OK")) return "imap";
  if (b.starts_with("RFB ")) return "vnc";
  return "";
}

bool IsHttpStatus(std::string_view line) { return line.size() >= 5 && line.starts_with("HTTP/"); }

std::optional<std::string> HeaderLineValue(std::string_view line, std::string_view name) {
  const std::string_view s = copse::TrimSpace(line);
  const size_t colon = s.find(':');
  // "Server : x" does not match: the name is what stands before the colon.
  if (colon == std::string_view::npos || !EqualFold(s.substr(0, colon), name)) return std::nullopt;
  return trim(s.substr(colon + 1));
}

bool IsEndOfHead(std::string_view line) { return copse::TrimSpace(line).empty(); }

size_t LineCut::Feed(std::span<const uint8_t> in) {
  if (complete_) return 0;
  size_t take = in.size();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '\n') {
      take = i + 1;
      complete_ = true;
      break;
    }
  }
  const size_t kept = std::min(take, keep_ - std::min(keep_, text_.size()));
  text_.append(reinterpret_cast<const char*>(in.data()), kept);
  return take;
}

}  // namespace discover
