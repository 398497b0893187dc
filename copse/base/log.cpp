#include "copse/base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace copse {
namespace {

struct Logger {
  std::mutex mu;
  LogSink sink;
};

Logger& logger() {
  static Logger* l = new Logger;  // never destroyed: tasks may log during exit
  return *l;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
}

void LogLine(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = LogPrefix(std::chrono::system_clock::now());
  AppendEscaped(line, message);
  line += '\n';
  auto& l = logger();
  std::lock_guard lock(l.mu);
  if (l.sink) {
    l.sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

LogFunc ProcessLog() {
  return [](std::string_view message) { LogLine(message); };
}

void FlushLog() {
  // Lines are written unbuffered under the lock; taking it waits for a
  // line being written by another thread.
  std::lock_guard lock(logger().mu);
}

LogSink SetLogSink(LogSink sink) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  return std::exchange(l.sink, std::move(sink));
}

}  // namespace copse
