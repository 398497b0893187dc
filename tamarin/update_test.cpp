// Dashboard-requested updates: which requests start an update, the refusals,
// the progress log and the reports it triggers.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/fake_http.hpp"
#include "copse/testing/temp_dir.hpp"
#include "tamarin/agent.hpp"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using copse::Context;
using copse::testing::Eventually;

struct Step {
  std::string stage;
  int pct;
  std::string line;
};

// An update-now operation under the test's control: it sends the `first`
// steps, waits for the gate to open when `hold` is set, sends `last` and
// ends with `outcome`. `script` runs instead of `first` when set.
struct FakeUpdate {
  std::atomic<int> calls{0};
  std::vector<Step> first, last;
  std::function<void(ProgressFunc&)> script;
  bool hold = false;
  std::pair<Context, copse::CancelFunc> gate = Context::WithCancel(Context::Background());
  UpdateOutcome outcome;
};

asio::awaitable<UpdateOutcome> RunFake(std::shared_ptr<FakeUpdate> f, Context, ProgressFunc p) {
  f->calls++;
  if (f->script) f->script(p);
  for (const auto& s : f->first) p(s.stage, s.pct, s.line);
  if (f->hold) co_await f->gate.first.Wait();
  for (const auto& s : f->last) p(s.stage, s.pct, s.line);
  co_return f->outcome;
}

// The log's text without its "HH:MM:SS " stamps; fails on a bad stamp.
std::vector<std::string> Unstamped(const std::vector<std::string>& log) {
  static const std::regex kStamp("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] (.*)");
  std::vector<std::string> out;
  for (const auto& e : log) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(e, m, kStamp)) << e;
    out.push_back(m.size() > 2 ? m[2].str() : e);
  }
  return out;
}

class UpdateTest : public copse::testing::TempDirTest {
 protected:
  void SetUp() override {
    srv_.Post("/site/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      reports_.push_back(req.body);
      res.status = 200;
      // Bursts of reports must not wait for idle kept-alive connections to
      // give back the server's few threads.
      res.set_header("Connection", "close");
    });
  }
  void TearDown() override {
    fake_->gate.second();
    srv_.Stop();
    // Reports still in flight finish on the running loop, and each agent (with
    // its HTTP client's thread) goes before the loop does: a completion must
    // never reach a destroyed loop.
    for (auto& a : agents_) EXPECT_TRUE(Eventually([&] { return a.use_count() == 1; }));
    agents_.clear();
  }

  std::shared_ptr<Tamarin> Make(bool auto_update = true, bool with_update_now = true,
                                std::function<copse::Time()> now = {}) {
    Config c;
    c.Kestrel = srv_.Url();
    c.Token = "tok";
    c.DataDir = (dir_ / "data").string();
    c.Version = "v0.1.7";
    c.AutoUpdate = auto_update;
    if (with_update_now) {
      c.UpdateNow = [f = fake_](Context ctx, ProgressFunc p) { return RunFake(f, std::move(ctx), std::move(p)); };
    }
    auto a = Tamarin::New(std::move(c), rt_.executor());
    EXPECT_TRUE(a) << a.error().message();
    Timers t;
    t.refresh = t.report = t.check = std::chrono::hours(1);
    if (now) t.clock.now = std::move(now);
    (*a)->SetTimers(t);
    agents_.push_back(*a);
    return *a;
  }

  void apply(const std::shared_ptr<Tamarin>& a, const std::string& update_id) {
    copse::model::SiteConfig cfg;
    cfg.Version = ++version_;
    cfg.UpdateID = update_id;
    rt_.BlockOn(a->apply(cfg));
  }

  size_t Reports() {
    std::lock_guard lk(mu_);
    return reports_.size();
  }
  // Waits until n reports arrived, then long enough for a stray extra one.
  size_t SettledReports(size_t n) {
    EXPECT_TRUE(Eventually([&] { return Reports() >= n; })) << "only " << Reports() << " reports";
    std::this_thread::sleep_for(300ms);
    return Reports();
  }
  copse::model::SiteReport LastReport() {
    std::lock_guard lk(mu_);
    auto r = copse::json::Decode<copse::model::SiteReport>(reports_.back());
    EXPECT_TRUE(r);
    return r ? *r : copse::model::SiteReport{};
  }
  // The update task has ended (its outcome set and the flag given back).
  bool Finished(const std::shared_ptr<Tamarin>& a) { return !a->UpdateRunning() && !a->BuildReport().UpdateMsg.empty(); }

  copse::Runtime rt_{2};
  copse::testing::FakeHttpServer srv_;
  std::shared_ptr<FakeUpdate> fake_ = std::make_shared<FakeUpdate>();
  std::vector<std::shared_ptr<Tamarin>> agents_;  // every agent made, released in TearDown
  int64_t version_ = 0;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(UpdateTest, EachIdStartsOneUpdateAndItsOutcomeIsReported) {
  const std::vector<Step> none_newer = {{"checking", 2, "Checking for the newest release"},
                                        {"done", 100, "Already on the newest release (v0.1.7)"}};
  const std::vector<Step> cut_off = {{"checking", 2, "Checking for the newest release"},
                                     {"downloading", 86, ""},
                                     {"failed", -1, "Failed: checksum mismatch for x: not installing"}};
  struct Case {
    std::string id;
    std::vector<Step> steps;
    UpdateOutcome outcome;
    std::string msg, stage;
    int pct;  // a -1 keeps the last number
    std::string last_line;
  };
  const Case cases[] = {
      {"u1", none_newer, {"", std::nullopt}, "already on the newest release", "done", 100,
       "Already on the newest release (v0.1.7)"},
      {"u2", none_newer, {"v0.1.8", std::nullopt}, "updated to v0.1.8, restarting", "done", 100,
       "Already on the newest release (v0.1.7)"},
      {"u3", cut_off, {"", copse::Error("checksum mismatch for x: not installing")},
       "update failed: checksum mismatch for x: not installing", "failed", 86,
       "Failed: checksum mismatch for x: not installing"},
  };
  auto a = Make();
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fake_->first = c.steps;
    fake_->outcome = c.outcome;
    apply(a, c.id);
    ASSERT_TRUE(Eventually([&] { return Finished(a); }));
    apply(a, c.id);  // the same ID again starts nothing
    EXPECT_EQ(fake_->calls.load(), ++calls);
    const auto r = a->BuildReport();
    EXPECT_EQ(r.UpdateID, c.id);
    EXPECT_EQ(r.UpdateMsg, c.msg);
    EXPECT_EQ(r.UpdateStage, c.stage);  // the last event's, not changed by the outcome
    EXPECT_EQ(r.UpdatePct, c.pct);
    EXPECT_EQ(Unstamped(r.UpdateLog),
              (std::vector<std::string>{"Update requested from the dashboard", "Checking for the newest release",
                                        c.last_line}));
  }
  // The task's own report carries the outcome, keys and all.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu_);
    return !reports_.empty() && reports_.back().find("\"updateMsg\":\"update failed: ") != std::string::npos;
  }));
  const std::string last = [&] {
    std::lock_guard lk(mu_);
    return reports_.back();
  }();
  for (const char* key : {"\"autoUpdate\":true", "\"updateId\":\"u3\"", "\"updateStage\":\"failed\"", "\"updatePct\":86",
                          "\"updateLog\":["}) {
    EXPECT_NE(last.find(key), std::string::npos) << key << " in " << last;
  }
}

TEST_F(UpdateTest, RefusedWhenAutoUpdateIsOff) {
  const std::string msg = "auto-update is off on this machine (set TAMARIN_AUTO_UPDATE=1 and restart it)";
  for (const bool with_update_now : {true, false}) {
    SCOPED_TRACE(with_update_now ? "switched off" : "no update-now operation");
    {
      std::lock_guard lk(mu_);
      reports_.clear();
    }
    auto a = Make(/*auto_update=*/!with_update_now, with_update_now);
    apply(a, "u1");
    // The configuration's own report and the refusal's.
    EXPECT_EQ(SettledReports(2), 2u);
    const auto r = LastReport();
    EXPECT_EQ(r.UpdateStage, "failed");
    EXPECT_EQ(r.UpdateMsg, msg);
    EXPECT_EQ(r.UpdateID, "u1");
    EXPECT_EQ(r.UpdatePct, 0);
    EXPECT_EQ(Unstamped(r.UpdateLog), (std::vector<std::string>{"Update requested from the dashboard", "Refused: " + msg}));
    EXPECT_EQ(fake_->calls.load(), 0);
  }
}

TEST_F(UpdateTest, SecondIdWhileOneRunsIsRefusedAndTheRunningOneGoesOn) {
  fake_->hold = true;
  fake_->first = {{"checking", 2, "Checking"}, {"downloading", 6, "Downloading x"}, {"downloading", 86, ""}};
  fake_->last = {{"failed", -1, "Failed: connection reset"}};
  fake_->outcome = {"", copse::Error("connection reset")};
  auto a = Make();
  apply(a, "u1");
  ASSERT_TRUE(Eventually([&] { return a->BuildReport().UpdatePct == 86; }));
  apply(a, "u2");
  auto r = a->BuildReport();
  EXPECT_EQ(r.UpdateID, "u2");
  EXPECT_EQ(r.UpdateStage, "failed");
  EXPECT_EQ(r.UpdateMsg, "another update is already running");
  EXPECT_EQ(Unstamped(r.UpdateLog), (std::vector<std::string>{"Update requested from the dashboard",
                                                               "Refused: another update is already running"}));
  // The running update writes on into the fresh log; its outcome replaces the refusal.
  fake_->gate.second();
  ASSERT_TRUE(Eventually([&] { return a->BuildReport().UpdateMsg.starts_with("update failed"); }));
  r = a->BuildReport();
  EXPECT_EQ(r.UpdateMsg, "update failed: connection reset");
  EXPECT_EQ(r.UpdateStage, "failed");
  EXPECT_EQ(r.UpdatePct, 0) << "the refusal's 0; a -1 keeps it";
  EXPECT_EQ(Unstamped(r.UpdateLog),
            (std::vector<std::string>{"Update requested from the dashboard", "Refused: another update is already running",
                                      "Failed: connection reset"}));
  EXPECT_EQ(fake_->calls.load(), 1);
  // Once it has ended, a new ID starts a new update.
  ASSERT_TRUE(Eventually([&] { return !a->UpdateRunning(); }));
  apply(a, "u3");
  // The update task starts off the applying thread.
  EXPECT_TRUE(Eventually([&] { return fake_->calls.load() == 2; }));
}

TEST_F(UpdateTest, LogKeepsTheLast200Entries) {
  fake_->script = [](ProgressFunc& p) {
    for (int i = 0; i < 250; i++) p("downloading", i % 100, "line " + std::to_string(i));
  };
  auto a = Make();
  apply(a, "u1");
  ASSERT_TRUE(Eventually([&] { return Finished(a); }));
  const auto log = Unstamped(a->BuildReport().UpdateLog);
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front(), "line 50");  // the request's own entry and lines 0-49 dropped
  EXPECT_EQ(log.back(), "line 249");
  // The reports carry the capped log.
  auto longest = [&] {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& body : reports_) {
      n = std::max(n, copse::json::Decode<copse::model::SiteReport>(body)->UpdateLog.size());
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return longest() == 200; })) << longest() << " in " << Reports() << " reports";
}

TEST_F(UpdateTest, LinelessTicksReportAtMostOnceASecondOnTheAgentsClock) {
  std::atomic<int64_t> now_ms{1'000'000};
  fake_->script = [&now_ms](ProgressFunc& p) {
    for (int i = 0; i < 100; i++) p("downloading", 6 + i % 80, "");  // one report: the first is due
    now_ms += 1000;
    p("downloading", 50, "");  // exactly a second after it: not yet
    now_ms += 1;
    for (int i = 0; i < 100; i++) p("downloading", 60, "");  // one more
    p("verifying", 88, "Verifying the checksum");             // a line is always reported
    p("verifying", 90, "The checksum matches");
  };
  auto a = Make(true, true, [&now_ms] { return copse::Time(std::chrono::milliseconds(now_ms.load())); });
  apply(a, "u1");
  ASSERT_TRUE(Eventually([&] { return Finished(a); }));
  // The configuration's, two from ticks, two lines, the outcome's.
  EXPECT_EQ(SettledReports(6), 6u);
  EXPECT_EQ(a->BuildReport().UpdatePct, 90);
}

}  // namespace
}  // namespace tamarin
