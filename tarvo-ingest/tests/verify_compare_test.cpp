#include <gtest/gtest.h>

#include "ingest/verify/compare.hpp"

namespace {

using namespace tarvo_ingest::verify;
using namespace std::chrono;

constexpr auto P = CheckStatus::Passed;
constexpr auto F = CheckStatus::Failed;
constexpr auto S = CheckStatus::Skipped;

// One metric on one settled day ("2024-05-01", settling from "2024-05-02").
MetricCheck one_day(double source, double local, double tolerance) {
  auto c = compare({"spend"}, {{"2024-05-01", {source}}}, {{"2024-05-01", {local}}}, "2024-05-02", tolerance);
  EXPECT_EQ(c.metrics.size(), 1u);
  return c.metrics.at(0);
}

TEST(VerifyCompare, JudgesEachPairWithinTheRelativeTolerance) {
  struct Case {
    double source, local, tolerance;
    CheckStatus status;
    std::optional<double> match_pct;
  } cases[] = {
      {100, 98, 0.02, P, 98.0},         // exactly two per cent off
      {100, 97.99, 0.02, F, 97.99},     // just beyond
      {100, 102, 0.02, P, 102.0},       // above the source, too
      {0, 0, 0.02, P, std::nullopt},    // nothing on both sides
      {0, 0.5, 0.02, F, std::nullopt},  // anything against a source of 0
      {9.999, 10.001, 0, P, 100.0},     // both round to 10.00
      {0.004, 0, 0, P, std::nullopt},   // the source rounds to 0
      {3, 1, 0.9, P, 33.33},            // two decimals of a percentage
      {-10, -10.1, 0.02, P, 101.0},     // refunds: the size of the difference counts
      {160, 23, 0.9, P, 14.38},         // 14.375 %: the half goes away from zero
      {160, -23, 2, P, -14.38},
  };
  for (const auto& c : cases) {
    auto m = one_day(c.source, c.local, c.tolerance);
    SCOPED_TRACE(testing::Message() << c.source << " vs " << c.local);
    EXPECT_EQ(m.daily.at(0).status, c.status);
    EXPECT_EQ(m.daily.at(0).match_pct, c.match_pct);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.match_pct, c.match_pct);
  }
}

TEST(VerifyCompare, DaysAreTheUnionInDateOrderAndMissingValuesAreZero) {
  Totals source = {{"2024-05-03", {10, 1}}, {"2024-05-01", {5}}};
  Totals local = {{"2024-05-02", {7, 2}}, {"2024-05-01", {5, 0}}, {"2024-05-03", {10, 1}}};
  auto c = compare({"spend", "clicks"}, source, local, "2024-06-01", 0.02);
  ASSERT_EQ(c.metrics.size(), 2u);
  EXPECT_EQ(c.metrics[0].name, "spend");
  EXPECT_EQ(c.metrics[1].name, "clicks");

  const auto& spend = c.metrics[0].daily;
  ASSERT_EQ(spend.size(), 3u);
  EXPECT_EQ(spend[0].day, "2024-05-01");
  EXPECT_EQ(spend[1].day, "2024-05-02");
  EXPECT_EQ(spend[2].day, "2024-05-03");
  // Found only in the warehouse: compared against 0 from the source.
  EXPECT_EQ(spend[1].source, 0);
  EXPECT_EQ(spend[1].local, 7);
  EXPECT_EQ(spend[1].status, F);
  EXPECT_EQ(spend[1].match_pct, std::nullopt);

  // The source's list for 2024-05-01 is shorter than the metrics.
  const auto& clicks = c.metrics[1].daily;
  EXPECT_EQ(clicks[0].source, 0);
  EXPECT_EQ(clicks[0].status, P);
  EXPECT_EQ(c.metrics[1].source, 1);
  EXPECT_EQ(c.metrics[1].local, 3);
  EXPECT_EQ(c.metrics[1].status, F);
  EXPECT_EQ(c.status, F);
}

TEST(VerifyCompare, SettlingDaysAreListedButNeitherJudgedNorCounted) {
  Totals source = {{"2024-05-01", {100}}, {"2024-05-02", {50}}, {"2024-05-03", {40}}};
  Totals local = {{"2024-05-01", {99}}, {"2024-05-02", {10}}, {"2024-05-03", {0}}};
  auto c = compare({"spend"}, source, local, "2024-05-02", 0.02);
  const auto& m = c.metrics.at(0);
  ASSERT_EQ(m.daily.size(), 3u);
  EXPECT_EQ(m.daily[0].status, P);
  EXPECT_EQ(m.daily[1].status, S);  // the first settling day itself
  EXPECT_EQ(m.daily[1].match_pct, 20.0);
  EXPECT_EQ(m.daily[2].status, S);
  EXPECT_EQ(m.daily[2].match_pct, 0.0);
  EXPECT_EQ(m.source, 100);
  EXPECT_EQ(m.local, 99);
  EXPECT_EQ(m.match_pct, 99.0);
  EXPECT_EQ(m.status, P);
  EXPECT_EQ(c.status, P);
}

TEST(VerifyCompare, TotalsAreSumsOfUnroundedValuesRoundedOnce) {
  // Each day rounds to 0.00 on its own; the sum is 0.03.
  Totals source = {{"2024-05-01", {0.004}}, {"2024-05-02", {0.004}}, {"2024-05-03", {0.004}}};
  Totals local = {{"2024-05-01", {0.01}}, {"2024-05-02", {0.01}}, {"2024-05-03", {0.01}}};
  auto c = compare({"spend"}, source, local, "2024-05-04", 0);
  const auto& m = c.metrics.at(0);
  EXPECT_EQ(m.source, 0.01);
  EXPECT_EQ(m.local, 0.03);
  EXPECT_EQ(m.match_pct, 300.0);
  EXPECT_EQ(m.status, F);
  EXPECT_EQ(m.daily[0].source, 0.004);  // as read
  EXPECT_EQ(m.daily[0].status, F);
}

TEST(VerifyCompare, NothingSettledSkipsEverything) {
  struct Case {
    const char* name;
    Totals source;
    Totals local;
    std::size_t days;
  } cases[] = {
      {"every day settling", {{"2024-05-02", {100}}}, {{"2024-05-03", {1}}}, 2},
      {"no day at all", {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = compare({"spend", "clicks"}, c.source, c.local, "2024-05-02", 0.02);
    EXPECT_EQ(r.status, S) << c.name;
    ASSERT_EQ(r.metrics.size(), 2u) << c.name;
    for (const auto& m : r.metrics) {
      EXPECT_EQ(m.status, S) << c.name;
      EXPECT_EQ(m.source, 0) << c.name;
      EXPECT_EQ(m.local, 0) << c.name;
      EXPECT_EQ(m.match_pct, std::nullopt) << c.name;
      EXPECT_EQ(m.daily.size(), c.days) << c.name;
      for (const auto& d : m.daily) EXPECT_EQ(d.status, S) << c.name;
    }
  }
}

TEST(VerifyCompare, NoMetricsPassOnceADayIsSettled) {
  auto c = compare({}, {{"2024-05-01", {1}}}, {}, "2024-05-02", 0.02);
  EXPECT_TRUE(c.metrics.empty());
  EXPECT_EQ(c.status, P);
}

TEST(VerifySettlingFrom, TakesTheEarlierOfTheDayAndTheUtcDate) {
  struct Case {
    sys_seconds now;
    year_month_day day;
    year_month_day expected;
  } cases[] = {
      // Already the 2nd in a zone ahead of UTC: the UTC date is earlier.
      {sys_days(2024y / 5 / 1) + 23h, 2024y / 5 / 2, 2024y / 5 / 1},
      // Still the 30th in a zone behind UTC: the zone's day is earlier.
      {sys_days(2024y / 5 / 1) + 2h, 2024y / 4 / 30, 2024y / 4 / 30},
      {sys_days(2024y / 5 / 1), 2024y / 5 / 1, 2024y / 5 / 1},
      {sys_days(1969y / 12 / 31) + 12h, 1970y / 1 / 1, 1969y / 12 / 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settling_from(c.now, c.day), c.expected) << c.now.time_since_epoch().count();
  }
}

}  // namespace
