// The one process-wide logger: lines to standard error, each begun with the
// local time as "YYYY/MM/DD HH:MM:SS ".
//
// Safe from any thread; each line is written whole (one write under a lock),
// so lines from different threads never interleave. Writes go straight to
// the file descriptor, so nothing is lost if the process ends abruptly.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace copse {

// The process logger's formatted-print operation, as handed to modules that
// take a log function. The text is one message; a newline is added.
using LogFunc = std::function<void(std::string_view)>;

// Writes one message as one line (a trailing newline is optional). Control
// characters inside it are escaped (\n, \r, others as \xNN; nothing is
// quoted), since messages carry texts from the network that could otherwise
// forge entries.
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// A LogFunc that writes through the process logger.
LogFunc ProcessLog();

// Waits until every line written so far has reached standard error.
void FlushLog();

// The prefix for a given moment: local "YYYY/MM/DD HH:MM:SS ".
std::string LogPrefix(std::chrono::system_clock::time_point t);

// Replaces where whole lines (prefix, message, newline) go; an empty sink
// restores standard error. Returns the previous sink. For tests. The sink
// runs under the logger's lock: it must not log.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

}  // namespace copse
