#include "copse/selfupdate/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "copse/selfupdate/selfupdate.hpp"

namespace copse::selfupdate {

namespace {

// How often a check waiting for another install, or a restart waiting for
// its holds, looks again.
constexpr auto kPoll = std::chrono::milliseconds(20);

struct State {
  std::mutex mu;
  uint64_t holder = 0;  // the turn's id; 0: free
  uint64_t next_id = 1;
  bool abandoned = false;
  std::string new_path;  // made by the holder and not yet renamed
  pid_t child = -1;      // the new program's check, a process group
  std::map<std::string, std::string> installed;  // program path -> tag
};

// Never destroyed: pool threads may still run a check while the process ends.
State& Shared() {
  static State* s = new State;
  return *s;
}

std::atomic<int> g_restart_holds{0};

std::string SysError(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

Error Stopping() { return Error("the process is stopping", ErrorKind::Cancelled); }

// The process is stopping: end the check's group and remove the new file,
// now, on the stopping thread.
void Abandon(uint64_t id) {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  if (s.holder != id) return;
  s.abandoned = true;
  if (s.child > 0) ::kill(-s.child, SIGKILL);
  if (!s.new_path.empty()) ::unlink(s.new_path.c_str());
  s.new_path.clear();
}

}  // namespace

std::optional<InstallTurn> InstallTurn::Take(const Context& ctx) {
  State& s = Shared();
  uint64_t id = 0;
  {
    std::lock_guard lk(s.mu);
    if (s.holder != 0) return std::nullopt;
    id = s.holder = s.next_id++;
    s.abandoned = false;
    s.new_path.clear();
    s.child = -1;
  }
  InstallTurn turn(id);
  // Outside the lock: an ended context calls back at once.
  turn.stop_ = ctx.OnDone([id] { Abandon(id); });
  return turn;
}

InstallTurn::InstallTurn(InstallTurn&& o) noexcept : id_(std::exchange(o.id_, 0)), stop_(std::move(o.stop_)) {}

InstallTurn::~InstallTurn() {
  if (id_ == 0) return;
  stop_.Reset();
  State& s = Shared();
  std::lock_guard lk(s.mu);
  if (s.holder != id_) return;
  s.holder = 0;
  s.child = -1;
  s.new_path.clear();
}

Result<int> InstallTurn::CreateNew(const std::string& path) {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  if (s.abandoned) return Fail(Stopping());
  // Whatever lies there (a link, a leftover of another run) goes first, so
  // the file renamed into place is always a regular one of our own writing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // The bits asked for, whatever the umask.
  if (::fchmod(fd, 0755) != 0) {
    Error e(SysError("chmod", path, errno));
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(std::move(e));
  }
  s.new_path = path;
  return fd;
}

void InstallTurn::RemoveNew() {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  if (s.holder != id_ || s.new_path.empty()) return;
  ::unlink(s.new_path.c_str());
  s.new_path.clear();
}

Result<void> InstallTurn::Replace(const std::string& program) {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  if (s.abandoned) return Fail(Stopping());
  if (::rename(s.new_path.c_str(), program.c_str()) != 0) {
    return Fail(fmt::format("rename {} {}: {}", s.new_path, program, std::strerror(errno)));
  }
  s.new_path.clear();
  return {};
}

void InstallTurn::NotRestarted(const std::string& program, const std::string& tag) {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  s.installed[program] = tag;
}

bool InstallTurn::Abandoned() const {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  return s.abandoned;
}

bool InstallUnderWay() {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  return s.holder != 0;
}

std::string InstalledTag(const std::string& program) {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  auto it = s.installed.find(program);
  return it == s.installed.end() ? "" : it->second;
}

bool CheckChildStarted(pid_t pgid) {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  if (s.holder == 0) return true;  // a check outside any install
  if (s.abandoned) return false;
  s.child = pgid;
  return true;
}

void CheckChildEnded() {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  s.child = -1;
}

RestartHold::RestartHold() : held_(true) { g_restart_holds++; }
RestartHold::RestartHold(RestartHold&& o) noexcept : held_(std::exchange(o.held_, false)) {}
RestartHold::~RestartHold() {
  if (held_) g_restart_holds--;
}

asio::awaitable<void> WaitForRestartHolds(Duration limit) {
  const Time until = Clock::now() + limit;
  while (g_restart_holds > 0 && Clock::now() < until) {
    co_await Sleep(Context::Background(), std::min<Duration>(kPoll, until - Clock::now()));
  }
}

asio::awaitable<Result<void>> WaitForOtherInstall(const Context& ctx) {
  while (InstallUnderWay()) {
    if (auto r = co_await Sleep(ctx, kPoll); !r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace copse::selfupdate
