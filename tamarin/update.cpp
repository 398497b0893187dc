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
asio::awaitable<void> AfterUnlock(asio::any_io_executor ex, asio::awaitable<void> task) {
  co_await asio::post(ex, asio::use_awaitable);
  co_await std::move(task);
}

// A report of a step the dashboard must see: a restart into the new program
// waits for it to be answered (within its bound).
asio::awaitable<void> BeforeRestart(copse::selfupdate::RestartHold, asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

void Tamarin::updNote(const std::string& line) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  upd_log_.push_back(fmt::format("{:02}:{:02}:{:02} {}", tm.tm_hour, tm.tm_min, tm.tm_sec, line));
  if (upd_log_.size() > kMaxUpdateLog) upd_log_.erase(upd_log_.begin(), upd_log_.end() - kMaxUpdateLog);
}

void Tamarin::requestUpdate(const std::string& id) {
  if (id == update_id_) return;
  update_id_ = id;
  update_msg_.clear();
  upd_stage_ = "starting";
  upd_pct_ = 0;
  upd_log_.clear();
  updNote("Update requested from the dashboard");
  auto refuse = [this](std::string_view why) {
    update_msg_ = std::string(why);
    upd_stage_ = "failed";
    updNote("Refused: " + update_msg_);
    Spawn(AfterUnlock(ex_, report()), "update report");
  };
  if (!cfg_.AutoUpdate || !cfg_.UpdateNow) return refuse(kOffMsg);
  bool idle = false;
  if (!updating_.compare_exchange_strong(idle, true)) return refuse(kBusyMsg);
  Spawn(AfterUnlock(ex_, UpdateTask()), "update");
}

asio::awaitable<void> Tamarin::UpdateTask() {
  UpdatingGuard guard{updating_};
  auto self = shared_from_this();
  ProgressFunc progress = [self](std::string stage, int pct, std::string line) {
    self->updProgress(std::move(stage), pct, std::move(line));
  };
  UpdateOutcome out = co_await cfg_.UpdateNow(ctx_, std::move(progress));
  {
    std::lock_guard lk(mu_);
    if (out.error) {
      update_msg_ = "update failed: " + out.error->message();
    } else if (!out.text.empty()) {
      update_msg_ = "updated to " + out.text + ", restarting";
    } else {
      update_msg_ = "already on the newest release";
    }
  }
  co_await report();
}

void Tamarin::updProgress(std::string stage, int pct, std::string line) {
  bool due = false;
  {
    std::lock_guard lk(mu_);
    upd_stage_ = std::move(stage);
    if (pct >= 0) upd_pct_ = pct;
    if (!line.empty()) updNote(line);
    const copse::Time now = timers_.clock.now();
    due = !line.empty() || now - upd_sent_ > kUpdateTickReports;
    if (due) upd_sent_ = now;
  }
  if (!line.empty()) {
    Spawn(BeforeRestart(copse::selfupdate::RestartHold(), report()), "update report");
  } else if (due) {
    Spawn(report(), "update report");
  }
}

}  // namespace tamarin
