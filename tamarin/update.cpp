// Updates requested from the dashboard: the request under the agent's lock,
// the update task, its progress log and the reports that follow it.
#include <time.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "copse/selfupdate/selfupdate.hpp"
#include "tamarin/agent.hpp"

namespace tamarin {

namespace {

constexpr std::string_view kOffMsg = "auto-update is off on this machine (set TAMARIN_AUTO_UPDATE=1 and restart it)";
constexpr std::string_view kBusyMsg = "another update is already running";

// Gives the updating flag back on every way out of the update task.
struct UpdatingGuard {
  std::atomic<bool>& flag;
  ~UpdatingGuard() { flag.store(false); }
};

// A task started under mu_ may begin at once on this very thread; this one
// first leaves it, so the task can take mu_ itself.
asio::awaitable<void> afterUnlock(asio::any_io_executor ex, asio::awaitable<void> task) {
  co_await asio::post(ex, asio::use_awaitable);
  co_await std::move(task);
}

// A report of a step the dashboard must see: a restart into the new program
// waits for it to be answered (within its bound).
asio::awaitable<void> beforeRestart(copse::selfupdate::RestartHold, asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

void Tamarin::updNote(const std::string& line) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  updLog_.push_back(fmt::format("{:02}:{:02}:{:02} {}", tm.tm_hour, tm.tm_min, tm.tm_sec, line));
  if (updLog_.size() > kMaxUpdateLog) updLog_.erase(updLog_.begin(), updLog_.end() - kMaxUpdateLog);
}

void Tamarin::requestUpdate(const std::string& id) {
  if (id == updateID_) return;
  updateID_ = id;
  updateMsg_.clear();
  updStage_ = "starting";
  updPct_ = 0;
  updLog_.clear();
  updNote("Update requested from the dashboard");
  auto refuse = [this](std::string_view why) {
    updateMsg_ = std::string(why);
    updStage_ = "failed";
    updNote("Refused: " + updateMsg_);
    spawn(afterUnlock(ex_, report()), "update report");
  };
  if (!cfg_.AutoUpdate || !cfg_.UpdateNow) return refuse(kOffMsg);
  bool idle = false;
  if (!updating_.compare_exchange_strong(idle, true)) return refuse(kBusyMsg);
  spawn(afterUnlock(ex_, updateTask()), "update");
}

asio::awaitable<void> Tamarin::updateTask() {
  UpdatingGuard guard{updating_};
  auto self = shared_from_this();
  ProgressFunc progress = [self](std::string stage, int pct, std::string line) {
    self->updProgress(std::move(stage), pct, std::move(line));
  };
  UpdateOutcome out = co_await cfg_.UpdateNow(ctx_, std::move(progress));
  {
    std::lock_guard lk(mu_);
    if (out.error) {
      updateMsg_ = "update failed: " + out.error->message();
    } else if (!out.text.empty()) {
      updateMsg_ = "updated to " + out.text + ", restarting";
    } else {
      updateMsg_ = "already on the newest release";
    }
  }
  co_await report();
}

void Tamarin::updProgress(std::string stage, int pct, std::string line) {
  bool due = false;
  {
    std::lock_guard lk(mu_);
    updStage_ = std::move(stage);
    if (pct >= 0) updPct_ = pct;
    if (!line.empty()) updNote(line);
    const copse::Time now = timers_.clock.now();
    due = !line.empty() || now - updSent_ > kUpdateTickReports;
    if (due) updSent_ = now;
  }
  if (!line.empty()) {
    spawn(beforeRestart(copse::selfupdate::RestartHold(), report()), "update report");
  } else if (due) {
    spawn(report(), "update report");
  }
}

}  // namespace tamarin
