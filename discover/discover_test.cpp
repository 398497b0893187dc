#include "discover/discover.hpp"

#include <cmath>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/fake_clock.hpp"
#include "copse/testing/fake_time.hpp"
#include "discover/testing/test_responder.hpp"
#include "discover/text.hpp"

namespace discover {
namespace {

using namespace std::chrono_literals;
using copse::testing::Eventually;
using testing::Responder;

struct BucketStep {
  copse::Duration advance;  // clock moved by this before the take
  copse::Duration want;     // zero: a token was taken
};

TEST(TokenBucket, RateBurstOneStartsFull) {
  struct Case {
    double rate;
    std::vector<BucketStep> steps;
  };
  const Case cases[] = {
      // Full at start, then one token every 1/rate.
      {50, {{0ms, 0ms}, {0ms, 20ms}, {10ms, 10ms}, {10ms, 0ms}, {20ms, 0ms}}},
      // A long pause still leaves one token only: burst 1.
      {50, {{10s, 0ms}, {0ms, 20ms}, {20ms, 0ms}}},
      {2, {{0ms, 0ms}, {100ms, 400ms}, {400ms, 0ms}}},
      {1000, {{0ms, 0ms}, {0ms, 1ms}, {1ms, 0ms}}},
      // A clock read out of order gains nothing.
      {10, {{0ms, 0ms}, {-50ms, 100ms}, {50ms, 50ms}, {50ms, 0ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    copse::testing::FakeClock clock;
    TokenBucket b(c.rate, clock.Now());
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(i++);
      clock.Advance(std::max<copse::Duration>(s.advance, 0ms));
      const auto now = s.advance < 0ms ? clock.Now() + s.advance : clock.Now();
      const auto got = b.Take(now);
      if (s.want == 0ms) {
        EXPECT_EQ(got, 0ms);
      } else {
        // Rounded up by at most a microsecond, never down.
        EXPECT_GE(got, s.want);
        EXPECT_LE(got, s.want + 1us);
      }
    }
  }
}

TEST(TokenBucket, SleepingWhatItAsksAlwaysFindsTheToken) {
  copse::testing::FakeClock clock;
  TokenBucket b(3, clock.Now());  // 1/3 s has no exact binary form
  int taken = 0;
  for (int i = 0; i < 300; i++) {
    auto d = b.Take(clock.Now());
    if (d == 0ms) {
      taken++;
      continue;
    }
    clock.Advance(d);
    ASSERT_EQ(b.Take(clock.Now()), 0ms) << i;
    taken++;
  }
  // 300 tokens in 299/3 s plus rounding: the pace is the rate.
  EXPECT_EQ(taken, 300);
}

TEST(TokenBucket, VerySlowRateAsksForALongWaitNotAnOverflow) {
  // 1/rate in nanoseconds is past what a Duration holds for these.
  for (double rate : {1e-12, 1e-300}) {
    SCOPED_TRACE(rate);
    copse::testing::FakeClock clock;
    TokenBucket b(rate, clock.Now());
    ASSERT_EQ(b.Take(clock.Now()), 0ms);
    for (int i = 0; i < 3; i++) {
      const auto d = b.Take(clock.Now());
      EXPECT_GE(d, 1h);
      clock.Advance(d);
    }
  }
}

TEST(Text, BannerServiceRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2", "ssh"},
      {"ssh-2.0-lower", "ssh"},
      {"HTTP/1.1 400 Bad Request", "http"},
      {"http/1.0 200 OK", "http"},  // a banner is judged blind to case
      {"220 mail.example ESMTP Postfix", "smtp"},
      {"220 both FTP and SMTP here", "ftp"},
      {"220 ProFTPD Server", "ftp"},
      {"220 welcome", ""},
      {"+OK POP3 ready", "pop3"},
      {"* OK IMAP4rev1", "imap"},
      {"RFB 003.008", "vnc"},
      {"RFB003.008", ""},
      {"SMTP 220", ""},
      {"", ""},
  };
  for (const auto& [banner, want] : cases) EXPECT_EQ(bannerService(banner), want) << banner;
}

TEST(Text, TrimAndHeaderLines) {
  EXPECT_EQ(trim(" \t SSH-2.0-x \r\n"), "SSH-2.0-x");
  EXPECT_EQ(trim(std::string(200, 'a')), std::string(120, 'a'));
  EXPECT_EQ(trim("  " + std::string(130, 'b') + "  "), std::string(120, 'b'));
  EXPECT_EQ(trim("\r\n"), "");

  EXPECT_TRUE(IsHttpStatus("HTTP/"));
  EXPECT_FALSE(IsHttpStatus("HTTP"));
  EXPECT_FALSE(IsHttpStatus("http/1.1 200 OK"));

  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Server: nginx/1.22.1\r\n", "nginx/1.22.1"},
      {"server:nginx\n", "nginx"},
      {"SERVER:   spaced out   \r\n", "spaced out"},
      {"  Server: leading blank\r\n", "leading blank"},
      {"Server : no\r\n", std::nullopt},  // blank before the colon
      {"Servers: no\r\n", std::nullopt},
      {"Server\r\n", std::nullopt},
      {"Server: a: b\r\n", "a: b"},
      {"Server: " + std::string(300, 'x') + "\r\n", std::string(120, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderLineValue(c.line, "Server"), c.want) << c.line;
  EXPECT_TRUE(IsEndOfHead("\r\n"));
  EXPECT_FALSE(IsEndOfHead("X: y\r\n"));
}

TEST(Text, LineCutKeepsABoundedPrefixAndStopsAtTheLineFeed) {
  struct Case {
    std::vector<std::string> pieces;
    size_t keep;
    std::string text;
    bool complete;
    size_t unread;  // bytes of the last piece left for the next line
  };
  const Case cases[] = {
      {{"220 ok\r\nnext"}, 64, "220 ok\r\n", true, 4},
      {{"22", "0 o", "k\n"}, 64, "220 ok\n", true, 0},
      {{"abcdef", "gh\nX"}, 4, "abcd", true, 1},  // the rest of a long line is read past
      {{"abc"}, 64, "abc", false, 0},
      {{"\n"}, 0, "", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces[0]);
    LineCut cut(c.keep);
    size_t took = 0;
    for (const auto& p : c.pieces) took = cut.Feed(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    EXPECT_EQ(cut.Text(), c.text);
    EXPECT_EQ(cut.Complete(), c.complete);
    EXPECT_EQ(c.pieces.back().size() - took, c.unread);
  }
}

TEST(New, DefaultsAndChecks) {
  Config c;
  c.Local = true;
  auto d = New(c);
  ASSERT_TRUE(d);
  const Config& f = (*d)->Settings();
  EXPECT_EQ(f.Ports, defaultPorts);
  EXPECT_EQ(f.Rate, 50);
  EXPECT_EQ(f.Interval, 15min);
  EXPECT_EQ(f.timeout, 1500ms);
  EXPECT_TRUE(f.dial);
  EXPECT_TRUE(f.listening);
  EXPECT_TRUE((*d)->Results().empty());
  for (double rate : {0.0, -3.0, std::nan("")}) {
    c.Rate = rate;
    EXPECT_EQ((*New(c))->Settings().Rate, 50) << rate;
  }
  c.Rate = 2.5;
  c.Ports = {7};
  c.Interval = 3s;
  EXPECT_EQ((*New(c))->Settings().Rate, 2.5);
  EXPECT_EQ((*New(c))->Settings().Ports, std::vector<int>{7});
  EXPECT_EQ((*New(c))->Settings().Interval, 3s);

  Config pub;
  pub.Subnets = {*ParsePrefix("10.0.0.0/24"), *ParsePrefix("8.8.8.0/24")};
  auto bad = New(pub);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "subnet 8.8.8.0/24 is not a private range; only private networks are scanned");
}

TEST(Sweep, LastAddrAndSortOrder) {
  EXPECT_EQ(lastAddr(*ParsePrefix("192.168.1.0/24")).to_string(), "192.168.1.255");
  EXPECT_EQ(lastAddr(*ParsePrefix("10.0.0.4/30")).to_string(), "10.0.0.7");
  EXPECT_EQ(lastAddr(*ParsePrefix("10.0.0.9/32")).to_string(), "10.0.0.9");
  std::vector<DiscoveredService> l = {{"10.0.0.9", 22}, {"10.0.0.10", 80}, {"10.0.0.10", 22}, {"fd00::1", 1}};
  SortResults(l);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& r : l) got.emplace_back(r.Host, r.Port);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"10.0.0.10", 22}, {"10.0.0.10", 80}, {"10.0.0.9", 22}, {"fd00::1", 1}}));
}

// A dial that notes every address; it refuses them all, or connects every
// one of them to a single loopback port.
struct DialLog {
  std::mutex mu;
  std::vector<std::string> addresses;
  uint16_t redirect = 0;
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu);
    return addresses;
  }
};

asio::awaitable<copse::Result<std::shared_ptr<copse::ByteStream>>> LoggedDial(std::shared_ptr<DialLog> log,
                                                                               copse::Context ctx,
                                                                               std::string address) {
  uint16_t to = 0;
  {
    std::lock_guard lk(log->mu);
    log->addresses.push_back(address);
    to = log->redirect;
  }
  if (to == 0) co_return copse::Fail("connection refused", copse::ErrorKind::Refused);
  co_return co_await copse::DialTCP(ctx, "127.0.0.1:" + std::to_string(to), copse::Duration::zero());
}

Config FakeConfig(std::shared_ptr<DialLog> log, std::vector<Listener> local) {
  Config c;
  c.Rate = 1e9;  // pacing has tests of its own
  c.timeout = 5s;
  c.dial = [log](copse::Context ctx, std::string a) { return LoggedDial(log, std::move(ctx), std::move(a)); };
  c.listening = [local]() -> copse::Result<std::vector<Listener>> { return local; };
  return c;
}

TEST(Sweep, WhichAddressesAreProbed) {
  auto log = std::make_shared<DialLog>();
  const auto any4 = asio::ip::make_address("0.0.0.0"), any6 = asio::ip::make_address("::");
  Config c = FakeConfig(log, {{any4, 7}, {asio::ip::make_address("10.9.9.9"), 1}, {asio::ip::make_address("::1"), 8},
                              {any6, 9}});
  c.Local = true;
  c.Exclude = {1};  // local sockets only
  c.Ports = {1, 2};
  c.Subnets = *ParseSubnets("10.1.0.0/30 10.2.0.0/31 10.3.0.7/32 fd00::/126 ::ffff:10.4.0.0/126");
  copse::Runtime rt(2);
  auto d = *New(c);
  auto list = rt.BlockOn(d->Sweep(copse::Context::Background()));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(log->Seen(), (std::vector<std::string>{
                             "127.0.0.1:7", "[::1]:8", "127.0.0.1:9",                             // local
                             "10.1.0.1:1", "10.1.0.1:2", "10.1.0.2:1", "10.1.0.2:2",              // a /30's middle
                             "10.2.0.0:1", "10.2.0.0:2", "10.2.0.1:1", "10.2.0.1:2",              // a /31 whole
                             "10.3.0.7:1", "10.3.0.7:2",                                          // a /32
                         }));
}

TEST(Sweep, LocalWinsDuplicatesAndTheListStopsAt500) {
  Responder banner("127.0.0.1", 0, Responder::Banner("SSH-2.0-fake\r\n"));
  auto log = std::make_shared<DialLog>();
  log->redirect = banner.Port();
  Config c = FakeConfig(log, {{asio::ip::make_address("0.0.0.0"), 22}, {asio::ip::make_address("::"), 22}});
  c.Local = true;
  c.Ports = {22};
  c.Subnets = *ParseSubnets("127.0.0.1/32,10.0.0.0/22");
  copse::Runtime rt(2);
  auto d = *New(c);
  auto list = rt.BlockOn(d->Sweep(copse::Context::Background()));
  ASSERT_EQ(list.size(), kMaxRecords);
  // Sorted as text; the first find of 127.0.0.1:22 was the local one.
  EXPECT_EQ(list[0].Host, "10.0.0.1");
  EXPECT_EQ(list[1].Host, "10.0.0.10");
  EXPECT_EQ(list[2].Host, "10.0.0.100");
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.Host < b.Host; }));
  const auto local = std::find_if(list.begin(), list.end(), [](const auto& r) { return r.Host == "127.0.0.1"; });
  ASSERT_NE(local, list.end());
  EXPECT_EQ(*local, (DiscoveredService{"127.0.0.1", 22, "tcp", "ssh", "SSH-2.0-fake", "local"}));
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& r) { return r.Source == "scan"; }), 499);
  // The sweep still probed every address of the /22 to its end.
  const auto seen = log->Seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "10.0.3.254:22"), seen.end());
  const std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 1u + 1022u);
}

struct RunWatch {
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<bool> done{false};
};

asio::awaitable<void> RunAndNote(std::shared_ptr<Discoverer> d, copse::Context ctx, std::shared_ptr<RunWatch> w) {
  copse::LogFunc logf = [w](std::string_view line) {
    std::lock_guard lk(w->mu);
    w->lines.emplace_back(line);
  };
  co_await d->Run(ctx, std::move(logf));
  w->done = true;
}

// The loop waits its interval on the clock it is given, like the agent's
// loops: no second sweep before 15 minutes of it have passed, one at once
// after.
TEST(Run, SweepsAgainAfterTheIntervalOnTheGivenClock) {
  copse::testing::FakeTime time;
  auto sweeps = std::make_shared<std::atomic<int>>(0);
  Config c;
  c.Local = true;
  c.clock = time.Clock();
  c.listening = [sweeps]() -> copse::Result<std::vector<Listener>> {
    ++*sweeps;
    return std::vector<Listener>{};
  };
  copse::Runtime rt(2);
  auto d = *New(c);
  auto [ctx, cancel] = copse::Context::WithCancel(copse::Context::Background());
  auto w = std::make_shared<RunWatch>();
  copse::Spawn(rt.executor(), RunAndNote(d, ctx, w), "discovery");
  ASSERT_TRUE(time.WaitIdle(1));
  EXPECT_EQ(sweeps->load(), 1);
  time.Advance(kDefaultInterval - 1ms);
  ASSERT_TRUE(time.WaitIdle(1));
  EXPECT_EQ(sweeps->load(), 1) << "swept again before the interval";
  time.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return sweeps->load() == 2; }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return w->done.load(); }));
}

TEST(Run, EndingTheContextMidSweepKeepsThePreviousList) {
  Responder banner("127.0.0.1", 0, Responder::Banner("220 mail.example ESMTP\r\n"));
  Responder silent("127.0.0.1", 0, Responder::Silent());
  auto sweeps = std::make_shared<std::atomic<int>>(0);
  Config c;
  c.Local = true;
  c.Rate = 1000;
  c.Interval = 1ms;
  c.timeout = 60s;  // far beyond the wait below: only the context can end the stuck try
  // The first sweep finds the banner; the next ones meet a silent port.
  const uint16_t first = banner.Port(), later = silent.Port();
  c.listening = [sweeps, first, later]() -> copse::Result<std::vector<Listener>> {
    const int n = (*sweeps)++;
    return std::vector<Listener>{{asio::ip::make_address("127.0.0.1"), n == 0 ? first : later}};
  };
  copse::Runtime rt(2);
  auto d = *New(c);
  auto [ctx, cancel] = copse::Context::WithCancel(copse::Context::Background());
  auto w = std::make_shared<RunWatch>();
  EXPECT_TRUE(d->Results().empty());
  copse::Spawn(rt.executor(), RunAndNote(d, ctx, w), "discovery");
  ASSERT_TRUE(Eventually([&] { return !d->Results().empty(); }));
  const std::vector<DiscoveredService> want = {
      {"127.0.0.1", first, "tcp", "smtp", "220 mail.example ESMTP", "local"}};
  EXPECT_EQ(d->Results(), want);
  // Probe, banner try, then the TLS try that waits on the silent port.
  ASSERT_TRUE(Eventually([&] { return silent.Accepted() >= 3; }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return w->done.load(); })) << "Run did not return";
  EXPECT_EQ(d->Results(), want);
  std::lock_guard lk(w->mu);
  EXPECT_EQ(w->lines, std::vector<std::string>{"discovery: 1 service(s) found"});
}

}  // namespace
}  // namespace discover
