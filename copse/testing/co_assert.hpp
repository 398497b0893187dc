// Fatal assertions for test coroutines returning asio::awaitable<void>:
// gtest's ASSERT_* return plainly, which a coroutine cannot. On failure the
// test is marked failed and the coroutine ends. Use EXPECT_* for messages.
// Never use SCOPED_TRACE in a coroutine: its trace stack is per thread, and
// a coroutine that resumes on another pool thread pops the wrong one (a
// crash); put the context in the assertion's message instead.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                          \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "Expected true: " << #cond;    \
      co_return;                                      \
    }                                                 \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)                            \
  do {                                                \
    if (!((a) == (b))) {                              \
      EXPECT_EQ(a, b);                                \
      co_return;                                      \
    }                                                 \
  } while (0)
