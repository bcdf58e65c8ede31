// support/workflow_subscription.hpp: a workflow subscription in a workspace's
// orchestrator store, its mark a job id as the events of an older engine
// carried, and what reached it.
//
//   ASSERT_NO_FATAL_FAILURE(test::add_workflow_subscription(brain, workspace_id, "model.published", "model:m"));
//   ...  // three runs that each publish, their job ids in `jobs`
//   test::expect_each_reached_the_subscription(brain, 0, jobs);
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sqlite/sqlite.hpp"

namespace test {

// The rows of a query of the store, their first two columns as "a|b", "-"
// standing for NULL.
inline std::vector<std::string> brain_rows(sqlite::Connection& brain, const std::string& sql) {
  std::vector<std::string> out;
  auto st = brain.prepare(sql);
  EXPECT_TRUE(st) << st.error().chain();
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(st->column_text(0).value_or("-") + "|" + st->column_text(1).value_or("-"));
  }
  return out;
}

// Subscription sub-1 of workflow wf-1 to the events of `type` about
// `subject`, marked with a job id.
inline void add_workflow_subscription(const std::filesystem::path& store, const std::string& workspace_id,
                                      const std::string& type, const std::string& subject) {
  auto brain = sqlite::Connection::open(store);
  ASSERT_TRUE(brain) << brain.error().chain();
  auto added = brain->exec(fmt::format(
      "INSERT INTO subscriptions (id, workspace_id, event_type, subject_filter, target_kind, target_id, "
      "policy_json, last_processed_version, enabled, updated_at) VALUES ('sub-1', '{}', '{}', '{}', 'workflow', "
      "'wf-1', '{{}}', 'ffffffff-ffff-4fff-bfff-ffffffffffff', 1, '2026-01-01T00:00:00Z')",
      workspace_id, type, subject));
  ASSERT_TRUE(added) << added.error().chain();
}

// The outbox holds `earlier` events and then one for each of `jobs`, in
// their order, with rising versions; each reached sub-1, which is marked
// with the last and still enabled.
inline void expect_each_reached_the_subscription(const std::filesystem::path& store, std::size_t earlier,
                                                 const std::vector<std::string>& jobs) {
  ASSERT_FALSE(jobs.empty());
  auto brain = sqlite::Connection::open(store);
  ASSERT_TRUE(brain) << brain.error().chain();
  auto events = brain_rows(*brain,
                           "SELECT json_extract(payload_json, '$.data.job_id'), json_extract(payload_json, "
                           "'$.data.version') FROM events_outbox ORDER BY occurred_at, id");
  ASSERT_EQ(events.size(), earlier + jobs.size());
  std::vector<std::string> versions;
  for (std::size_t i = earlier; i < events.size(); ++i) {
    auto bar = events[i].find('|');
    EXPECT_EQ(events[i].substr(0, bar), jobs[i - earlier]);
    versions.push_back(events[i].substr(bar + 1));
  }
  for (std::size_t i = 1; i < versions.size(); ++i) EXPECT_LT(versions[i - 1], versions[i]);
  EXPECT_EQ(brain_rows(*brain, "SELECT status, detail FROM subscription_deliveries WHERE subscription_id = 'sub-1'"),
            std::vector<std::string>(jobs.size(), "triggered|-"));
  EXPECT_EQ(brain_rows(*brain, "SELECT last_processed_version, enabled FROM subscriptions WHERE id = 'sub-1'"),
            std::vector<std::string>{versions.back() + "|1"});
}

}  // namespace test
