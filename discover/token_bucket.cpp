#include "discover/token_bucket.hpp"

#include <algorithm>
#include <cmath>

namespace discover {

TokenBucket::TokenBucket(double rate, copse::Time start) : rate_(rate), last_(start) {}

void TokenBucket::Refill(copse::Time now) {
  if (now <= last_) return;  // a clock read out of order gains nothing
  const double secs = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(1.0, tokens_ + secs * rate_);
  last_ = now;
}

copse::Duration TokenBucket::Take(copse::Time now) {
  Refill(now);
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return copse::Duration::zero();
  }
  // Rounded up, so sleeping that long always finds the token there. A
  // very slow rate can ask for more seconds than a Duration holds; the
  // caller asks again after its sleep, so a day at most is enough.
  constexpr double kMaxWaitSecs = 24 * 60 * 60;
  const double wait = std::min((1 - tokens_) / rate_, kMaxWaitSecs);
  const auto d = std::chrono::duration_cast<copse::Duration>(std::chrono::duration<double>(wait));
  return std::max(d + copse::Duration(1), copse::Duration(1));
}

}  // namespace discover
