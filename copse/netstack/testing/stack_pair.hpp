// Test fixture: two Stacks back to back (10.0.0.1 and 10.0.0.2), each one's
// output the other's input, on a real io_context run by two threads.
#pragma once

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "copse/netstack/stack.hpp"

namespace copse::netstack::testing {

class StackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Stack::Create(io_.get_executor(), {asio::ip::make_address("10.0.0.1"), 1280, [this](std::span<Packet> p) {
                                              if (auto b = b_) b->Input(p);
                                            }, {}});
    b_ = Stack::Create(io_.get_executor(), {asio::ip::make_address("10.0.0.2"), 1280, [this](std::span<Packet> p) {
                                              if (auto a = a_) a->Input(p);
                                            }, {}});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    a_->Close();
    b_->Close();
    work_.reset();
    for (auto& t : threads_) t.join();
    a_.reset();
    b_.reset();
  }
  // Runs a coroutine on the pool and waits for it (generously).
  template <class T>
  T Run(asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return fut.get();
  }

  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<Stack> a_, b_;
};

}  // namespace copse::netstack::testing
