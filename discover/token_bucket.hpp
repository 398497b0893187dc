// The pacing of discovery's connection attempts: a token bucket that gains
// `rate` tokens per second, holds at most one (burst 1) and starts full.
// Time is an argument, so the arithmetic is tested on a fake clock; the
// sweep's adapter reads the real clock and sleeps for what Take asks.
#pragma once

#include "copse/base/context.hpp"

namespace discover {

class TokenBucket {
 public:
  // rate > 0 tokens per second; the bucket is full at start.
  TokenBucket(double rate, copse::Time start);

  // Takes one token and returns zero when one is there at now; otherwise
  // takes nothing and returns how long until one will be.
  copse::Duration Take(copse::Time now);

  double Rate() const { return rate_; }

 private:
  void Refill(copse::Time now);

  double rate_;
  double tokens_ = 1;   // in [0, 1]
  copse::Time last_;    // the moment tokens_ was last brought up to date
};

}  // namespace discover
