// The install of this process (internal to the module): one at a time, and
// what a stop of the process undoes while one runs.
//
// A check holds the turn from the end of its release check to its own end
// (a successful restart never gives it back). A second check waits for the
// turn, then compares the release with what the first one installed. When
// the check's context ends (the process is stopping), the install is
// abandoned at once, on the thread that ended it: the new program's check
// is killed with its process group and the ".new" file is removed, so
// neither outlives the process; the steps after it then refuse to go on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"

namespace copse::selfupdate {

class InstallTurn {
 public:
  // The turn, or nullopt while another install holds it.
  static std::optional<InstallTurn> Take(const Context& ctx);
  InstallTurn(InstallTurn&& o) noexcept;
  InstallTurn& operator=(InstallTurn&&) = delete;
  ~InstallTurn();

  // Removes whatever lies at path (a link is removed, not followed), then
  // creates a regular file there afresh, mode 0755; the descriptor is
  // returned for writing.
  Result<int> CreateNew(const std::string& path);
  // Removes the file CreateNew made, when it is still there.
  void RemoveNew();
  // Renames the new file onto the program path.
  Result<void> Replace(const std::string& program);
  // The restart into tag, installed at program, failed: later checks
  // compare with tag rather than with the running version.
  void NotRestarted(const std::string& program, const std::string& tag);
  // The process is stopping: nothing more is to be done.
  bool Abandoned() const;

 private:
  explicit InstallTurn(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
  CancelRegistration stop_;
};

// While an install holds the turn.
bool InstallUnderWay();
// Until no install holds the turn, or ctx ends (its error).
asio::awaitable<Result<void>> WaitForOtherInstall(const Context& ctx);
// The tag that an install of this process put at program, or empty: its
// restart failed, so the running version is older than the program file.
std::string InstalledTag(const std::string& program);

// The new program's check, in a process group of its own, registered with
// the install under way. false: the install is abandoned, so the caller
// must end the group itself. Ended is called before the child is reaped.
bool CheckChildStarted(pid_t pgid);
void CheckChildEnded();

// Waits until no RestartHold is held, or limit has passed.
asio::awaitable<void> WaitForRestartHolds(Duration limit);

}  // namespace copse::selfupdate
