// What a service says about itself, read from its own words: the cut of a
// banner or status line, the name a banner gives, the value of one header.
// Pure functions of text; the connections they come from are in identify.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace discover {

// Banners, status lines and header values are cut to this many bytes.
inline constexpr size_t kMaxText = 120;

// White space removed at both ends, then cut to kMaxText bytes.
std::string trim(std::string_view text);

// The service a first line names ("ssh", "http", "ftp", "smtp", "pop3",
// "imap", "vnc"), blind to letter case; empty when it names none.
std::string bannerService(std::string_view banner);

// A status line of an HTTP answer: "HTTP/" exactly (upper case) and at
// least 5 bytes.
bool IsHttpStatus(std::string_view line);

// One line of a response head, as read (line feed and all): the trimmed
// value when it is "name: value" for the asked name (letter case aside).
std::optional<std::string> HeaderLineValue(std::string_view line, std::string_view name);

// A line that ends the head: empty once white space is removed.
bool IsEndOfHead(std::string_view line);

// One line of outside input gathered as it arrives: bytes up to and
// including the first line feed, of which at most `keep` are kept.
class LineCut {
 public:
  explicit LineCut(size_t keep) : keep_(keep) {}
  // Takes bytes of in up to and including the first line feed (all of in
  // when it holds none); returns how many it took.
  size_t Feed(std::span<const uint8_t> in);
  bool Complete() const { return complete_; }  // the line feed came
  bool Full() const { return text_.size() >= keep_; }
  const std::string& Text() const { return text_; }

 private:
  size_t keep_;
  bool complete_ = false;
  std::string text_;  // at most keep_ bytes
};

}  // namespace discover
