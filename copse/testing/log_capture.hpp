// Captures the process log for the life of the object, for tests that check
// what was logged. Lines keep their prefix and newline. One at a time.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "copse/base/log.hpp"

namespace copse::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The messages without the time prefix and the newline.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      std::string m = l.size() >= 20 ? l.substr(20) : l;  // "YYYY/MM/DD HH:MM:SS "
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(std::move(m));
    }
    return out;
  }
  bool Contains(std::string_view fragment) const { return Count(fragment) > 0; }
  // How many lines hold fragment.
  std::size_t Count(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& l : Lines()) n += l.find(fragment) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace copse::testing
