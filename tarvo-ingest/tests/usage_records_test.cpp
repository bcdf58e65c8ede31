#include "ingest/limits/usage_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvo_ingest::limits {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TimePoint at(int hh, int mm, int ss, int ms = 0) {
  return sys_days{year{2025} / January / 31} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{ms};
}

TEST(BudgetStatsJson, WritesEachBudgetInTheOrderGiven) {
  std::vector<std::pair<std::string, BudgetStats>> budgets{
      {"search", {.requests = 12, .throttles = 1, .waited_ms = 1500, .fewest_left = 3}},
      {"accounts", {.requests = 18446744073709551615ull, .throttles = 0, .waited_ms = 0}},
  };
  EXPECT_EQ(budget_stats_json(budgets).dump(),
            R"({"search":{"requests":12,"throttles":1,"waited_ms":1500,"fewest_left":3},)"
            R"("accounts":{"requests":18446744073709551615,"throttles":0,"waited_ms":0}})");
}

TEST(BudgetStatsJson, ARunThatCountedNothingHasAnEmptyObject) { EXPECT_EQ(budget_stats_json({}).dump(), "{}"); }

TEST(WindowUsageJson, NamesTheLengthAndCountsWhatIsLeft) {
  struct Case {
    WindowUsage window;
    const char* json;
  } cases[] = {
      {{.requests = 10, .length = 1000ms, .used = 0}, R"({"requests":10,"per":"second","used":0,"left":10})"},
      {{.requests = 60, .length = 60'000ms, .used = 0}, R"({"requests":60,"per":"minute","used":0,"left":60})"},
      {{.requests = 5, .length = 3'600'000ms, .used = 0}, R"({"requests":5,"per":"hour","used":0,"left":5})"},
      {{.requests = 5, .length = 86'400'000ms, .used = 0}, R"({"requests":5,"per":"day","used":0,"left":5})"},
      {{.requests = 5, .length = 120'000ms, .used = 0}, R"({"requests":5,"per":"window","used":0,"left":5})"},
      // More counted than allowed (the provider's own figures) leaves none.
      {{.requests = 10, .length = 1000ms, .used = 12, .oldest = at(12, 0, 0)},
       R"({"requests":10,"per":"second","used":12,"left":0,"freesAt":"2025-01-31T12:00:01.016+00:00"})"},
      // A minute's margin is one second; whole seconds carry no fraction.
      {{.requests = 60, .length = 60'000ms, .used = 1, .oldest = at(12, 0, 0)},
       R"({"requests":60,"per":"minute","used":1,"left":59,"freesAt":"2025-01-31T12:01:01+00:00"})"},
      // The margin is never below one millisecond.
      {{.requests = 2, .length = 30ms, .used = 1, .oldest = at(12, 0, 0, 500)},
       R"({"requests":2,"per":"window","used":1,"left":1,"freesAt":"2025-01-31T12:00:00.531+00:00"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.window).dump(), c.json);
}

TEST(LimiterUsageJson, LeavesOutWhatTheBudgetDoesNotHave) {
  TimePoint now = at(12, 0, 0);
  WindowUsage second{.requests = 10, .length = 1000ms, .used = 0};
  struct Case {
    const char* name;
    LimiterUsage usage;
    const char* json;
  } cases[] = {
      {"windows only", {.windows = {second}}, R"({"windows":[{"requests":10,"per":"second","used":0,"left":10}]})"},
      {"no windows", {}, R"({"windows":[]})"},
      {"concurrency with a gate", {.concurrent = 4, .in_use = 1}, R"({"windows":[],"concurrent":4,"inUse":1})"},
      {"concurrency without a gate", {.concurrent = 4}, R"({"windows":[],"concurrent":4})"},
      {"a gate but no limit", {.in_use = 2}, R"({"windows":[]})"},
      {"cool-down ahead",
       {.cooldown_until = now + 2500ms},
       R"({"windows":[],"cooldownUntil":"2025-01-31T12:00:02.500+00:00"})"},
      {"cool-down ended a moment ago", {.cooldown_until = now - 1ms}, R"({"windows":[]})"},
      {"cool-down ending now", {.cooldown_until = now}, R"({"windows":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(limiter_usage_json(c.usage, now).dump(), c.json) << c.name;
}

TEST(LimiterUsageJson, TheAnswerRowPutsNameAndLabelFirst) {
  LimiterUsage usage{.windows = {{.requests = 100, .length = 60'000ms, .used = 100, .oldest = at(9, 30, 0)}},
                     .concurrent = 2,
                     .in_use = 0};
  EXPECT_EQ(budget_usage_json("search", "Search requests", usage, at(9, 30, 10)).dump(),
            R"({"name":"search","label":"Search requests","windows":[{"requests":100,"per":"minute","used":100,)"
            R"("left":0,"freesAt":"2025-01-31T09:31:01+00:00"}],"concurrent":2,"inUse":0})");
}

TEST(LimiterUsageJson, TimesAreUtcWithMillisecondsOnlyWhenPresent) {
  struct Case {
    TimePoint t;
    const char* text;
  } cases[] = {
      {at(0, 0, 0), "2025-01-31T00:00:00+00:00"},
      {at(23, 59, 59, 999), "2025-01-31T23:59:59.999+00:00"},
      {at(8, 5, 3, 40) + 700us, "2025-01-31T08:05:03.040+00:00"},
      {at(8, 5, 3) + 999us, "2025-01-31T08:05:03+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_time(c.t), c.text);
}

}  // namespace
}  // namespace tarvo_ingest::limits
