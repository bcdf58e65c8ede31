/*
 * Checks writing and parsing of RFC 3339 times, mostly as small shifts from one fixed instant,
 * 10:15:30 UTC on 1 March 2026. Writing is tested for the number of fraction digits, both suffixes
 * and zero padding; parsing for conversion to UTC, the offset it keeps and the reason given for
 * each refusal.
 */
#include "contracts/timestamp.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;
using tarvo_contracts::timestamp::format;
using tarvo_contracts::timestamp::format_whole_seconds;
using tarvo_contracts::timestamp::parse_rfc3339;
using tarvo_contracts::timestamp::Suffix;
using tarvo_contracts::timestamp::UtcTime;

namespace {
UtcTime at_10_15_30() { return sys_days{2026y / March / 1} + 10h + 15min + 30s; }
}  // namespace

// The digits come in groups of three: 250ms needs one group, one more microsecond needs two, and a
// single nanosecond needs all nine. A zero fraction drops the point as well.
TEST(Timestamp, WritesTheFewestExactFractionDigits) {
  struct Case {
    nanoseconds after;
    const char* z;
    const char* offset;
  } cases[] = {
      {0ns, "2026-03-01T10:15:30Z", "2026-03-01T10:15:30+00:00"},
      {250ms, "2026-03-01T10:15:30.250Z", "2026-03-01T10:15:30.250+00:00"},
      {250ms + 1us, "2026-03-01T10:15:30.250001Z", "2026-03-01T10:15:30.250001+00:00"},
      {1ns, "2026-03-01T10:15:30.000000001Z", "2026-03-01T10:15:30.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(at_10_15_30() + c.after, Suffix::Z), c.z);
    EXPECT_EQ(format(at_10_15_30() + c.after, Suffix::Offset), c.offset);
  }
}

// Dropping must go towards the earlier second. Half a second before 1970 is a negative count since
// the epoch, and cutting it towards zero would give 1970-01-01T00:00:00Z instead of 23:59:59 the
// day before.
TEST(Timestamp, WholeSecondsDropTheFraction) {
  struct Case {
    UtcTime t;
    const char* z;
  } cases[] = {
      {at_10_15_30(), "2026-03-01T10:15:30Z"},
      {at_10_15_30() + 999'999'999ns, "2026-03-01T10:15:30Z"},
      {sys_days{2025y / January / 31} + 23h + 59min + 59s + 999ms, "2025-01-31T23:59:59Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_whole_seconds(c.t, Suffix::Z), c.z);
    EXPECT_EQ(format_whole_seconds(c.t, Suffix::Z).size(), 20u);
  }
  EXPECT_EQ(format_whole_seconds(at_10_15_30() + 250ms, Suffix::Offset), "2026-03-01T10:15:30+00:00");
}

// Each field at its edges, across the years the clock holds.
TEST(Timestamp, WritesEachFieldAtItsEdges) {
  // A signed 64-bit count of nanoseconds reaches from 1677 into 2262, so the first and last cases
  // lie near its ends. The case made of nines checks that single digits get a leading zero.
  struct Case {
    UtcTime t;
    const char* z;
  } cases[] = {
      {sys_days{1700y / January / 1}, "1700-01-01T00:00:00Z"},
      {sys_days{2009y / September / 9} + 9h + 9min + 9s, "2009-09-09T09:09:09Z"},
      {sys_days{1999y / December / 31} + 23h + 59min + 59s, "1999-12-31T23:59:59Z"},
      {sys_days{2000y / October / 10} + 10h + 10min + 10s, "2000-10-10T10:10:10Z"},
      {sys_days{2262y / January / 1}, "2262-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_whole_seconds(c.t, Suffix::Z), c.z);
}

// The first difference between the two texts is "+" against ".", and "+" has the lower character
// code, so the whole second sorts first.
TEST(Timestamp, OffsetTextsSortInTimeOrder) {
  EXPECT_LT(format(at_10_15_30(), Suffix::Offset), format(at_10_15_30() + 250ms, Suffix::Offset));
}

// The offset is subtracted to reach UTC: 05:00:30 at -05:15 is 10:15:30, with -315 minutes kept.
// Fraction digits after the ninth are cut, not rounded, so .0000000019 is 1ns. An offset without
// its colon is accepted too.
TEST(Timestamp, ReadsAnyOffsetIntoUtc) {
  struct Case {
    const char* text;
    nanoseconds after;
    int offset_minutes;
  } cases[] = {
      {"2026-03-01T10:15:30Z", 0ns, 0},
      {"2026-03-01T12:15:30+02:00", 0ns, 120},
      {"2026-03-01T05:00:30-05:15", 0ns, -315},
      {"2026-03-01t10:15:30.25z", 250ms, 0},
      {"2026-03-01 10:15:30.0000000019+00:00", 1ns, 0},
      {"2026-03-01T10:15:30+0000", 0ns, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << message(t.error());
    EXPECT_EQ(t->utc, at_10_15_30() + c.after) << c.text;
    EXPECT_EQ(t->offset_minutes, c.offset_minutes) << c.text;
  }
}

// A text that stops early, even just before its offset, is a premature end. Well-formed fields can
// still be out of range: 30 February, hour 24, or the year 9999, which nanoseconds in 64 bits
// cannot hold.
TEST(Timestamp, RefusesTextsThatAreNotRfc3339) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "premature end of input"},
      {"2026-03-01", "premature end of input"},
      {"2026-03-01T10:15:30", "premature end of input"},
      {"2026/03/01T10:15:30Z", "input contains invalid characters"},
      {"2026-03-01T10:15:30.Z", "input contains invalid characters"},
      {"yesterday", "input contains invalid characters"},
      {"2026-13-01T10:15:30Z", "input is out of range"},
      {"2026-02-30T10:15:30Z", "input is out of range"},
      {"2026-03-01T24:00:00Z", "input is out of range"},
      {"2026-03-01T10:15:30+24:00", "input is out of range"},
      {"9999-03-01T10:15:30Z", "input is out of range"},
      {"2026-03-01T10:15:30Zx", "trailing input"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(message(t.error()), c.error) << c.text;
  }
}
