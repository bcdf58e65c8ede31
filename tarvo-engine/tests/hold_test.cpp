#include "engine/update/hold.hpp"

#include <gtest/gtest.h>

#include "slog/slog.hpp"

namespace {

using namespace std::chrono_literals;
using tarvo_engine::update::Hold;
const Hold::Time t0 = Hold::Time{} + 1'000'000s;

TEST(Hold, LapsesAtExactlySixHundredSeconds) {
  struct Case {
    std::chrono::nanoseconds after_touch;
    bool holding;
  } cases[] = {
      {599s, true}, {599s + 999'999'999ns, true}, {600s, false}, {601s, false}, {-5s, true},
  };
  for (const auto& c : cases) {
    slog::Capture cap;
    Hold h;
    h.start(t0);
    auto since = h.since_at(t0 + c.after_touch);
    EXPECT_EQ(since.has_value(), c.holding) << c.after_touch.count();
    if (c.holding) {
      EXPECT_EQ(*since, t0);
    }
    EXPECT_EQ(cap.count("the app stopped asking about the update; scheduled work starts again"), c.holding ? 0u : 1u);
    if (!c.holding) {
      // Once lapsed it stays lapsed, and the warning is not repeated.
      EXPECT_FALSE(h.since_at(t0 + c.after_touch + 1s));
      EXPECT_EQ(cap.count("the app stopped asking about the update; scheduled work starts again"), 1u);
    }
  }
}

TEST(Hold, StartTwiceKeepsTheFirstSinceAndLogsOnce) {
  slog::Capture cap;
  Hold h;
  h.start(t0);
  h.start(t0 + 100s);
  EXPECT_EQ(h.since_at(t0 + 650s), t0);  // touched at +100 s, so still held at +650 s
  EXPECT_EQ(cap.count("holding new scheduled work for an app update"), 1u);
}

TEST(Hold, TouchAndEndWithoutAHoldDoNothing) {
  slog::Capture cap;
  Hold h;
  h.touch(t0);
  EXPECT_FALSE(h.since_at(t0));
  h.end();
  EXPECT_TRUE(cap.messages().empty());
  h.start(t0);
  h.end();
  EXPECT_EQ(cap.count("no longer holding work for an app update"), 1u);
  EXPECT_FALSE(h.since_at(t0));
}

TEST(Hold, ALateTouchRefreshesInsteadOfFindingItLapsed) {
  Hold h;
  h.start(t0);
  h.touch(t0 + 700s);  // nobody asked in between
  EXPECT_EQ(h.since_at(t0 + 701s), t0);
}

}  // namespace
