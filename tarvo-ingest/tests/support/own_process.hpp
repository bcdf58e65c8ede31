// support/own_process.hpp: runs part of a test in a process of its own, for
// what a process does only once (the drafts folder's schemas, for one).
//
//   test::in_own_process([] { ASSERT_TRUE(record_once()); EXPECT_EQ(...); });
//
// The body runs in a fresh run of this test binary that runs only the
// calling test, so what earlier tests of this process did is not there. Its
// failures are printed by that process and fail the calling test.
#pragma once
#include <cstdlib>

#include <gtest/gtest.h>

namespace test {

template <class Body>
void in_own_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace test
