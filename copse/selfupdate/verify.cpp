// The default check of a freshly unpacked program: it must start and answer
// "-version" with "APP TAG" within its own time limit.
#include "copse/selfupdate/verify.hpp"

#include <fmt/format.h>

#include "copse/base/quote.hpp"
#include "copse/base/text.hpp"
#include "copse/selfupdate/selfupdate.hpp"

namespace copse::selfupdate {

VerifyFunc verifyRuns(std::string app, Duration limit) {
  return [app, limit](const std::string& path, const std::string& tag) -> Result<void> {
    auto ran = RunWithLimit(path, "-version", limit);
    if (!ran) return Fail(ran.error());
    if (ran->timed_out) return Fail("signal: killed", ErrorKind::Timeout);
    if (!ran->signal.empty()) return Fail(fmt::format("signal: {}", ran->signal));
    if (ran->exit_status != 0) return Fail(fmt::format("exit status {}", ran->exit_status));
    const std::string got(TrimSpace(ran->out));
    const std::string want = app + " " + tag;
    if (got != want) return Fail(fmt::format("it reports {}, expected {}", Quote(got), Quote(want)));
    return {};
  };
}

}  // namespace copse::selfupdate
