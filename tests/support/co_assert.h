#pragma once

// ASSERT_* returns void and so cannot stop a coroutine; this records the
// failure and co_returns instead.

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                                   \
  do {                                                    \
    if (!(cond)) {                                        \
      ADD_FAILURE() << "assertion failed: " << #cond;     \
      co_return;                                          \
    }                                                     \
  } while (0)
