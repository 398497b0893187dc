// The new program's run for its check (internal to the module): the
// platform's file starts it and collects what it came to (verify_linux.cpp);
// verify.cpp judges that.
#pragma once

#include <cstddef>
#include <string>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"

namespace copse::selfupdate {

// More output than any version answer; the rest is drained and dropped.
inline constexpr std::size_t kMaxVersionOutput = 64 << 10;

struct Ran {
  std::string out;       // its standard output, at most kMaxVersionOutput bytes
  bool timed_out = false;
  std::string signal;    // what ended it, named ("Killed"); empty when it exited
  int exit_status = 0;   // when it exited
};

// Runs path with one argument and our environment, standard input and error
// on nothing, no other descriptor of ours, and whatever it starts ended with
// it at the limit; registered with the install under way (install.hpp).
Result<Ran> RunWithLimit(const std::string& path, const std::string& arg, Duration limit);

}  // namespace copse::selfupdate
