// The failed logins of one relay, across all its sessions. Each failure
// waits for a slot before it is answered, the slots kAuthFailureGap apart,
// so guessing costs the same however many connections it comes over;
// successes never wait. While failures go on, a log line at most once a
// minute counts them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/loop_clock.hpp"

namespace mailegress {

// Ten failures a second at most, per relay.
inline constexpr copse::Duration kAuthFailureGap = std::chrono::milliseconds(100);
inline constexpr copse::Duration kAuthFailureLogEvery = std::chrono::minutes(1);

class AuthFailures : public std::enable_shared_from_this<AuthFailures> {
 public:
  // listen names the relay in the log, as its other lines do; relay_id in
  // the status endpoint's counter.
  AuthFailures(const std::string& relay_id, std::string listen, copse::LoopClock clock, asio::any_io_executor ex);

  // Counts one failure and waits for its slot, or until ctx ends.
  asio::awaitable<void> Failed(copse::Context ctx);

 private:
  // Logs the minute's count once the minute is over.
  static asio::awaitable<void> LogAfterMinute(std::shared_ptr<AuthFailures> self, copse::Context ctx);

  std::string listen_;
  copse::LoopClock clock_;
  asio::any_io_executor ex_;
  std::atomic<uint64_t>& total_;
  std::mutex mu_;         // taken alone, never across a wait
  copse::Time next_{};    // mu_: the earliest moment of the next failure's answer
  int in_minute_ = 0;      // mu_: failures since the minute's line was due
  bool minute_open_ = false;  // mu_: a log line is on its way
};

}  // namespace mailegress
