// Two stacks joined by links that deliver on threads of their own (as the
// device's receive path does), while the streams read and write on a pool
// of other threads: input run inline on a foreign thread, sends queued
// from several threads at once, and the timer re-armed from all of them.
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "copse/netstack/stack.hpp"
#include "copse/netstack/tcp_layer.hpp"
#include "copse/testing/eventually.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using copse::testing::Eventually;

// Carries packets to a stack's Input on its own thread, dropping every
// drop_every-th of the first kLossyPackets so that loss recovery and the
// retransmission timers have work to do. (Dropping at a fixed period for
// ever can stall a connection in backed-off timeouts for most of a minute.)
class ThreadLink {
 public:
  static constexpr uint64_t kLossyPackets = 4000;
  explicit ThreadLink(uint64_t drop_every) : drop_every_(drop_every), thread_([this] { Run(); }) {}
  ~ThreadLink() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void SetReceiver(std::weak_ptr<Stack> to) {
    std::lock_guard lk(mu_);
    to_ = std::move(to);
  }
  void Send(std::span<Packet> pkts) {
    {
      std::lock_guard lk(mu_);
      for (auto& p : pkts) {
        if (++count_ <= kLossyPackets && count_ % drop_every_ == 0) continue;
        queue_.push_back(std::move(p));
      }
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::vector<Packet> batch;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      while (!queue_.empty()) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      auto to = to_.lock();
      lk.unlock();
      if (to) to->Input(batch);
      batch.clear();
      lk.lock();
    }
  }

  const uint64_t drop_every_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  std::weak_ptr<Stack> to_;
  uint64_t count_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

uint8_t PatternByte(uint64_t stream, uint64_t i) { return uint8_t((i * 131 + stream * 17) ^ (i >> 9)); }

asio::awaitable<Result<void>> WritePattern(std::shared_ptr<ByteStream> s, uint64_t stream, std::size_t total) {
  std::vector<uint8_t> buf(7001);  // odd-sized writes, so segment boundaries move
  for (std::size_t off = 0; off < total;) {
    std::size_t n = std::min(buf.size(), total - off);
    for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(stream, off + i);
    auto w = co_await s->WriteAll(std::span<const uint8_t>(buf.data(), n));
    if (!w) co_return w;
    off += n;
  }
  co_return s->CloseWrite();
}

// Reads to the end; the count of bytes that arrived as sent, or the error.
asio::awaitable<Result<std::size_t>> CheckPattern(std::shared_ptr<ByteStream> s, uint64_t stream) {
  std::vector<uint8_t> buf(5003);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (n.error().kind() == ErrorKind::Eof) co_return got;
      co_return tl::unexpected(n.error());
    }
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != PatternByte(stream, got + i)) co_return Fail("byte " + std::to_string(got + i) + " differs");
    }
    got += *n;
  }
}

// Both directions of one stream at once: a's end writes and reads, so does b's.
asio::awaitable<Result<std::size_t>> Exchange(std::shared_ptr<ByteStream> s, uint64_t out_id, uint64_t in_id,
                                              std::size_t total) {
  using namespace asio::experimental::awaitable_operators;
  auto [w, got] = co_await (WritePattern(s, out_id, total) && CheckPattern(s, in_id));
  if (!w) co_return tl::unexpected(w.error());
  co_return got;
}

// Stacks a and b, each fed by a ThreadLink, with four pool threads.
class StackThreads : public ::testing::Test {
 protected:
  StackThreads()
      : work_(asio::make_work_guard(io_)),
        a_(Stack::Create(io_.get_executor(), {make_address("10.0.0.1"), 1280,
                                              [this](std::span<Packet> p) { to_b_.Send(p); }})),
        b_(Stack::Create(io_.get_executor(), {make_address("10.0.0.2"), 1280,
                                              [this](std::span<Packet> p) { to_a_.Send(p); }})) {
    to_a_.SetReceiver(a_);
    to_b_.SetReceiver(b_);
    for (int i = 0; i < 4; ++i) pool_.emplace_back([this] { io_.run(); });
  }
  ~StackThreads() override {
    a_->Close();
    b_->Close();
    work_.reset();
    for (auto& t : pool_) t.join();
  }

  // A connection from a to b's listener: a's end, b's end.
  std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> Connect(StreamListener& listener, uint16_t port) {
    auto dialled = asio::co_spawn(io_, a_->DialTCP(Context::Background(), {b_->LocalAddr(), port}), asio::use_future);
    auto accepted = asio::co_spawn(io_, listener.Accept(), asio::use_future);
    if (dialled.wait_for(60s) != std::future_status::ready || accepted.wait_for(60s) != std::future_status::ready) {
      return {};
    }
    auto c = dialled.get();
    auto s = accepted.get();
    if (!c || !s) return {};
    return {*c, *s};
  }

  template <class Fn>
  auto OnB(Fn fn) {
    Stack::Locked section(*b_);
    return fn(section.core().tcp());
  }

  asio::io_context io_{4};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ThreadLink to_a_{61}, to_b_{67};
  std::shared_ptr<Stack> a_, b_;
  std::vector<std::thread> pool_;
};

TEST_F(StackThreads, StreamsBothWaysWithInputOnForeignThreads) {
  auto listener = b_->ListenTCP(9111);
  ASSERT_TRUE(listener);
  constexpr int kStreams = 6;
  constexpr std::size_t kBytes = 3 << 20;
  std::vector<std::future<Result<std::size_t>>> results;
  for (int i = 0; i < kStreams; ++i) {
    auto [c, s] = Connect(**listener, 9111);
    ASSERT_TRUE(c && s);
    results.push_back(asio::co_spawn(io_, Exchange(c, 2 * i, 2 * i + 1, kBytes), asio::use_future));
    results.push_back(asio::co_spawn(io_, Exchange(s, 2 * i + 1, 2 * i, kBytes), asio::use_future));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(300s), std::future_status::ready) << "a transfer stalled";
    auto got = r.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, kBytes);
  }
  EXPECT_GT(a_->Stats().rx_packets, 0u);
  (*listener)->Close();
}

TEST_F(StackThreads, AStreamThatEndedWithDataUnreadGivesItsBuffersBackWhenDropped) {
  // The connection ends cleanly and leaves the layer while its unread data
  // waits for the reader; the stream, dropped on this thread, holds the
  // last reference, and the budget it gives back is the one the input
  // threads draw from.
  auto listener = b_->ListenTCP(9112);
  ASSERT_TRUE(listener);
  auto [c, s] = Connect(**listener, 9112);
  ASSERT_TRUE(c && s);
  auto sent = asio::co_spawn(io_, WritePattern(c, 1, 10000), asio::use_future);
  ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(sent.get());
  ASSERT_TRUE(s->CloseWrite());
  ASSERT_TRUE(Eventually([&] { return OnB([](TcpLayer& l) { return l.connections() == 0; }); }, 60s))
      << "b's end did not close";
  EXPECT_GT(OnB([](TcpLayer& l) { return l.buffer_bytes(); }), 0u) << "the unread data is kept for the reader";

  // Dropped while other traffic draws on the budget from the input threads.
  auto [c2, s2] = Connect(**listener, 9112);
  ASSERT_TRUE(c2 && s2);
  auto out = asio::co_spawn(io_, Exchange(c2, 3, 4, 1 << 20), asio::use_future);
  auto in = asio::co_spawn(io_, Exchange(s2, 4, 3, 1 << 20), asio::use_future);
  s.reset();
  ASSERT_EQ(out.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(in.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(out.get().value_or(0), std::size_t(1) << 20);
  EXPECT_EQ(in.get().value_or(0), std::size_t(1) << 20);
  c2.reset();
  s2.reset();
  EXPECT_TRUE(Eventually([&] { return OnB([](TcpLayer& l) { return l.buffer_bytes(); }) == 0; }, 60s))
      << "every buffer is back in the budget once the streams are gone";
  (*listener)->Close();
}

}  // namespace
}  // namespace copse::netstack
