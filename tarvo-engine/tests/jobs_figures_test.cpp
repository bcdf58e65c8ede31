// Job figures: the stored figures document, the live progress of a running
// job, and the sums a sync keeps over its connector runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/contract/job_figures.hpp"
#include "ingest/run/driver.hpp"

namespace {

using namespace tarvo_engine::contract;

TEST(JobFigures, WriteOnlyWhatIsThereInTheFixedKeyOrder) {
  EXPECT_EQ(to_json(JobMetrics{}).dump(), "{}");
  EXPECT_EQ(to_json(JobMetrics{.memory = MemoryMetrics{.job_budget_bytes = 64}}).dump(),
            R"({"memory":{"jobPeakBytes":null,"jobBudgetBytes":64,"processPeakBytes":null}})");
  JobMetrics all{
      .memory = MemoryMetrics{1, 2, 3},
      .connector = ConnectorFile{.version = 4},
      .http = Volume{5, 6},
      .timing = Timing{7, 8},
      .streams =
          Named<StreamVolume>{
              {"orders", StreamVolume{1, 2, 3, 4}},
              {"items", StreamVolume{.requests = 1, .drift = Drift{.values = {{"total", 2}}}, .error = "Boom."}}},
      .limits = Named<LimitUse>{{"api", LimitUse{1, 2, 3, 40}}, {"bulk", LimitUse{1, 0, 0}}},
      .push = PushTotals{1, 2, 3, 4},
      .error_detail = "orders: boom"};
  const std::string text =
      R"({"memory":{"jobPeakBytes":1,"jobBudgetBytes":2,"processPeakBytes":3},"connector":{"version":4,"sha256":null},)"
      R"("http":{"requests":5,"bytes":6},"timing":{"providerMs":7,"writeMs":8},)"
      R"("streams":{"orders":{"requests":1,"bytes":2,"providerMs":3,"writeMs":4},)"
      R"("items":{"requests":1,"bytes":0,"providerMs":0,"writeMs":0,"drift":{"values":{"total":2}},"error":"Boom."}},)"
      R"("limits":{"api":{"requests":1,"throttles":2,"waitedMs":3,"fewestLeft":40},"bulk":{"requests":1,"throttles":0,"waitedMs":0}},)"
      R"("push":{"sent":1,"accepted":2,"rejected":3,"skipped":4},"errorDetail":"orders: boom"})";
  EXPECT_EQ(to_json(all).dump(), text);
  auto back = read_job_metrics(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, all);
}

TEST(JobFigures, StoredDocumentsReadLenientlyWhereAllowedAndRefuseTheRest) {
  auto stream = read_job_metrics(R"({"streams":{"orders":{"requests":3,"bytes":9}},"unknown":1})");
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->streams, (Named<StreamVolume>{{"orders", StreamVolume{.requests = 3, .bytes = 9}}}));
  auto memory = read_job_metrics(R"({"memory":{}})");
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_EQ(memory->memory, MemoryMetrics{});

  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> refused{
      {R"({"limits":{"api":{"requests":1,"throttles":0}}})",
       "limits.api: missing field `waitedMs` at line 1 column 45"},
      {R"({"http":{"requests":1,"bytes":2},"http":{"requests":1,"bytes":2}})",
       "duplicate field `http` at line 1 column 39"},
      {R"({"push":"x"})", "push: invalid type: string \"x\", expected struct PushTotals at line 1 column 11"},
      {R"({"connector":{"sha256":null}})", "connector: missing field `version` at line 1 column 28"},
      {R"(5)", "invalid type: integer `5`, expected struct JobMetrics at line 1 column 1"},
  };
  for (const auto& c : refused) {
    auto r = read_job_metrics(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JobFigures, LiveProgressLeavesOutAnEmptyHistory) {
  LiveProgress p{
      .rows = 3, .waiting_for = "memory", .streams = {StreamProgress{.stream = "orders", .display_name = "Orders"}}};
  EXPECT_EQ(
      to_json(p).dump(),
      R"({"rows":3,"requests":0,"bytes":0,"memoryBytes":0,"memoryBudgetBytes":0,"processBytes":null,)"
      R"("pressure":null,"waitingFor":"memory","waitingUntil":null,"throttles":0,"streams":[{"stream":"orders",)"
      R"("displayName":"Orders","status":"waiting","windows":0,"windowsDone":0,"windowStart":null,"windowEnd":null,)"
      R"("downloadingWindow":null,"importedThrough":null,"rows":0,"startedAt":null,"lastWindowAt":null}]})");
  p.history.push_back(Sample{.at = "2026-03-01T09:30:00Z", .rows = 3});
  EXPECT_EQ(to_json(p)["history"].dump(),
            R"([{"at":"2026-03-01T09:30:00Z","rows":3,"bytes":0,"memoryBytes":0,"processBytes":null}])");
}

TEST(JobFigures, TotalsSumRunsAndKeepTheFewestLeft) {
  Totals totals;
  EXPECT_EQ(to_json(totals.metrics({}, std::nullopt)).dump(),
            R"({"memory":{"jobPeakBytes":null,"jobBudgetBytes":null,"processPeakBytes":null},)"
            R"("http":{"requests":0,"bytes":0},"timing":{"providerMs":0,"writeMs":0},"streams":{},"limits":{}})");
  auto outcome = [](std::optional<std::uint32_t> fewest) {
    tarvo_ingest::run::RunOutcome o;
    o.requests = 2;
    o.bytes = 10;
    o.provider_ms = 5;
    o.write_ms = 1;
    o.limits.push_back({"api", {.requests = 2, .throttles = 1, .waited_ms = 7, .fewest_left = fewest}});
    tarvo_ingest::run::StreamResult s;
    s.stream = "orders";
    s.requests = 2;
    s.bytes = 10;
    s.drift.values["total"] = 1;
    o.streams.push_back(s);
    return o;
  };
  totals.add(outcome(40));
  totals.add(outcome(25));
  totals.add(outcome(std::nullopt));
  auto m = totals.metrics({}, ConnectorFile{.version = 2, .sha256 = "ab"});
  EXPECT_EQ(m.limits, (Named<LimitUse>{{"api", LimitUse{6, 3, 21, 25}}}));
  EXPECT_EQ(m.http, (Volume{6, 30}));
  EXPECT_EQ(m.timing, (Timing{15, 3}));
  ASSERT_TRUE(m.streams);
  EXPECT_EQ(to_json(m)["streams"].dump(),
            R"({"orders":{"requests":6,"bytes":30,"providerMs":0,"writeMs":0,"drift":{"values":{"total":3}}}})");
  EXPECT_FALSE(m.error_detail);
  EXPECT_FALSE(m.push);
}

}  // namespace
