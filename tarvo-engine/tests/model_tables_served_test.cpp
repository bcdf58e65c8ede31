// A scheduled stored model on a served engine: its run starts when the
// scheduler's clock has moved on by the interval, and the app's cancel over
// the socket stops it with the table left as it was.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model_tables_support.hpp"
#include "served_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace mt = tarvo_engine::model_tables;

class ServedModelTables : public test::StoredModels<test::ServedFixture> {};

TEST_F(ServedModelTables, AScheduledRunStartsOnTimeAndTheAppsCancelStopsIt) {
  start_engine();
  serve();
  add_source("s1");
  auto big = raw_table("s1", "events");
  auto from = "raw." + sqltext::identifier(big);
  warehouse(fmt::format("CREATE TABLE {} (v BIGINT); INSERT INTO {} VALUES (1), (2), (3)", from, from));
  // Three reads of the table against each other: quick over three rows,
  // far too slow to finish once the table holds thousands.
  add_model("cubes", fmt::format("SELECT count(*) AS n, sum(a.v * b.v * c.v) AS total FROM {0} a, {0} b, {0} c", from),
            {{"raw", big}});
  auto first = make_table("cubes");
  ASSERT_EQ(job(first)->status, "completed");
  auto before = rows("SELECT n, total FROM models.cubes");
  EXPECT_EQ(before, std::vector<std::string>{"27|216"});
  auto stored = mt::set_policy(*state_, "cubes", {mt::PolicyKind::Schedule, mt::Schedule{{15, mt::Unit::Minutes}}});
  ASSERT_TRUE(stored) << stored.error().text();
  warehouse(fmt::format("INSERT INTO {} SELECT range FROM range(4, 20000)", from));

  // The first run's job was created at 10:00:00.
  EXPECT_TRUE(mt::tick(*state_, time("2026-12-28T10:14:50Z")).empty());
  set_now("2026-12-28T10:15:00Z");
  auto started = mt::tick(*state_, now());
  ASSERT_EQ(started.size(), 1u);
  auto id = started[0];
  ASSERT_TRUE(running(id));
  auto listed = Json::parse(call("GET", "/v1/jobs/" + id).body);
  EXPECT_EQ(listed["status"], "running");
  EXPECT_EQ(listed["trigger"], "scheduled");

  auto canceled = call("POST", "/v1/jobs/" + id + "/cancel");
  EXPECT_EQ(canceled.status, 202u) << canceled.body;
  EXPECT_EQ(ended(id), "canceled");
  auto answer = Json::parse(call("GET", "/v1/jobs/" + id).body);
  EXPECT_EQ(answer["status"], "canceled");
  EXPECT_EQ(answer["error"], "Canceled by user.");
  EXPECT_EQ(rows("SELECT n, total FROM models.cubes"), before);
  EXPECT_EQ(published(),
            std::vector<std::string>{fmt::format("model.published|model:cubes|model:cubes:job:{}", first)});
  EXPECT_EQ(table_row("cubes")->last_run_status, "canceled");

  // The canceled run counts as the last job: the next comes 15 minutes later.
  EXPECT_TRUE(mt::tick(*state_, time("2026-12-28T10:29:59Z")).empty());
  auto again = call("POST", "/v1/jobs/" + id + "/cancel");
  EXPECT_EQ(again.status, 409u) << again.body;
}

TEST_F(ServedModelTables, AStoredModelFollowsTheSyncsOfTheTableItReads) {
  start_engine();
  serve();
  auto added =
      call("POST", "/v1/sources", Json{{"connector", "csv_upload"}, {"values", {{"table_name", "leads"}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  std::string source = body["source"]["id"];
  if (body.contains("jobId") && body["jobId"].is_string()) job_ended(source, body["jobId"]);
  auto sync = [&](const std::string& file) {
    set_now(now() + std::chrono::minutes(1));
    auto uploaded = call("PUT", "/v1/sources/" + source + "/csv", file, "text/csv");
    ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
    auto started = call("POST", "/v1/sources/" + source + "/sync");
    ASSERT_EQ(started.status, 202u) << started.body;
    EXPECT_EQ(job_ended(source, Json::parse(started.body)["jobId"]), "completed");
  };
  sync("email,name\nada@shop.test,Ada\nben@shop.test,Ben\n");
  auto table = raw_table(source, "records", "csv_upload");
  add_model("leads", "SELECT email, name FROM raw." + sqltext::identifier(table), {{"raw", table}});
  ASSERT_EQ(job(make_table("leads"))->status, "completed");
  EXPECT_EQ(rows("SELECT count(*) FROM models.leads"), std::vector<std::string>{"2"});

  sync("email,name\nada@shop.test,Ada\nben@shop.test,Ben\ncleo@shop.test,Cleo\n");
  // The sync's follow-ups run the stored model after the sync has ended.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto upstream_ran = [&] {
    auto all = jobs_of("leads");
    return std::find(all.begin(), all.end(), "upstream completed") != all.end();
  };
  while (!upstream_ran() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto jobs = Json::parse(call("GET", "/v1/jobs?kind=sql_model").body)["data"];
  std::vector<std::string> seen;
  for (const auto& j : jobs) seen.push_back(j["trigger"].get<std::string>() + " " + j["status"].get<std::string>());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"manual completed", "upstream completed"})) << jobs.dump();
  EXPECT_EQ(rows("SELECT count(*) FROM models.leads"), std::vector<std::string>{"3"});
}

}  // namespace
