/*
 * Checks how read_run_policy() turns JSON text into a RunPolicy: the defaults, the spellings it
 * accepts for one policy, and the exact message of each refusal. Accepted texts are compared as
 * whole policies, except for the short array, where one field is enough. The tests share no state,
 * so they hold in any order.
 */
#include "run_rules/policy.hpp"

#include <gtest/gtest.h>

using tarvo_run_rules::policy::read_run_policy;
using tarvo_run_rules::policy::RunPolicy;
using tarvo_run_rules::policy::TriggerMode;

TEST(RunPolicy, MissingKeysTakeTheDefaults) {
  auto p = read_run_policy("{}");
  ASSERT_TRUE(p) << p.error().text();
  // Ties the reader's defaults to those of the struct. The lines below pin the numbers themselves,
  // so a change made to both at once still fails here.
  EXPECT_EQ(*p, RunPolicy{});
  EXPECT_EQ(p->trigger_mode, TriggerMode::Coalesce);
  EXPECT_EQ(p->max_concurrency, 1u);
  EXPECT_EQ(p->max_hops, 16u);
  EXPECT_EQ(p->backoff_secs, (std::vector<std::uint64_t>{300, 900, 1800, 3600, 7200, 14400}));
  EXPECT_EQ(p->approval_reminders_hours, (std::vector<std::uint64_t>{24, 72}));
  EXPECT_EQ(p->min_interval_secs, 3600u);
  EXPECT_EQ(p->silent_timeout_secs, 300u);
  EXPECT_EQ(p->max_revisions, 5u);
  EXPECT_EQ(p->wait_timeout_secs, 86400u);
  EXPECT_FALSE(p->auto_stop_on_failure);
}

TEST(RunPolicy, ReadsEveryKeyInEitherForm) {
  RunPolicy want;
  want.trigger_mode = TriggerMode::PerEvent;
  want.max_concurrency = 2;
  want.max_hops = 3;
  // An empty list is a value of its own and must replace the default steps, not fall back to them.
  want.backoff_secs = {};
  want.auto_stop_on_failure = true;
  // One policy in three forms. The array goes by position, so it has to spell out defaults the
  // objects leave out, such as 3600 and 300. The unknown key `note` is passed over.
  const char* texts[] = {
      R"({"trigger_mode":"per_event","max_concurrency":2,"max_hops":3,"backoff_secs":[],"auto_stop_on_failure":true,"note":1})",
      R"({"trigger_mode":{"per_event":null},"max_concurrency":2,"max_hops":3,"backoff_secs":[],"auto_stop_on_failure":true})",
      R"(["per_event",3600,2,300,[],5,3,[24,72],86400,true])",
  };
  for (const char* text : texts) {
    auto p = read_run_policy(text);
    ASSERT_TRUE(p) << text << ": " << p.error().text();
    EXPECT_EQ(*p, want) << text;
  }
  // An array may end early, and the positions it does not reach take their defaults.
  auto short_array = read_run_policy(R"(["per_event"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->max_hops, 16u);
}

TEST(RunPolicy, RefusesPoliciesThatDoNotRead) {
  struct Case {
    const char* text;
    // Compared in full, so the wording is part of the contract. The u32 case uses 4294967296, one
    // more than that type can hold.
    const char* error;
  } cases[] = {
      {R"({"trigger_mode":"sometimes"})", "unknown variant `sometimes`, expected `coalesce` or `per_event`"},
      {R"({"trigger_mode":{"coalesce":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"max_hops":1,"max_hops":2})", "duplicate field `max_hops`"},
      {R"({"max_concurrency":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_concurrency":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"max_hops":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"backoff_secs":[1,"2"]})", "invalid type: string \"2\", expected u64"},
      {R"({"auto_stop_on_failure":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"("coalesce")", "invalid type: string \"coalesce\", expected struct RunPolicy"},
      {R"({"max_hops":)", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto p = read_run_policy(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message, c.error) << c.text;
  }
}
