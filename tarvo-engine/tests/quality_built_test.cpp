// Data-quality checks on the tables the engine builds itself: a CSV file of
// orders uploaded and synced, with a missing e-mail, a null-like one, a
// blank one, a missing amount, a status outside the accepted ones and an
// order id twice; then uploaded again with a row changed, one removed and
// one added. Every check's answer is held against hand-written DuckDB SQL
// over the same table, and freshness against the engine's clock set across
// New York's autumn clock change and then put back.
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

// 06:00 UTC on November 3, 2024 is 01:00 in New York a second time: the
// newest order (06:30 UTC) was placed half an hour after the clock went back.
const std::string kOrders =
    "order_id,email,status,amount,placed_at\n"
    "o1,a@x.com,paid,10.50,2024-11-03T05:30:00Z\n"
    "o2,,paid,3,2024-11-03T06:30:00Z\n"
    "o3,N/A,refunded,7.25,2024-03-10T06:59:59Z\n"
    "o3,c@x.com,paid,1,2024-03-10T07:00:01Z\n"
    "o4,d@x.com,lost,0,2024-11-02T12:00:00Z\n"
    "o5,e@x.com,paid,,2024-11-01T00:00:00Z\n";

// The second upload: o1 is refunded, o2 is gone, o6 is new and the newest.
const std::string kOrdersLater =
    "order_id,email,status,amount,placed_at\n"
    "o1,a@x.com,refunded,10.50,2024-11-03T05:30:00Z\n"
    "o3,N/A,refunded,7.25,2024-03-10T06:59:59Z\n"
    "o3,c@x.com,paid,1,2024-03-10T07:00:01Z\n"
    "o4,d@x.com,lost,0,2024-11-02T12:00:00Z\n"
    "o5,e@x.com,paid,,2024-11-01T00:00:00Z\n"
    "o6,,paid,2.5,2024-11-03T07:15:00Z\n";

class QualityBuilt : public test::BuiltWorkspace {
 protected:
  void build() {
    open();
    source_ = add_csv_source(kOrders, "Orders", "orders");
    ASSERT_FALSE(source_.empty());
    table_ = raw_table(source_);
    raw_ = sqltext::qualified("raw", table_);
  }

  // Makes a check on the orders table; gives its id.
  std::string make(const std::string& name, const std::string& kind, Json config) {
    auto made =
        call("POST", "/v1/data-quality/checks",
             Json{{"sourceId", source_}, {"table", table_}, {"name", name}, {"kind", kind}, {"config", config}}.dump());
    EXPECT_EQ(made.status, 201u) << made.body;
    return made.status == 201u ? Json::parse(made.body)["id"].get<std::string>() : std::string();
  }

  // The newest result of each check, by check name.
  std::map<std::string, Json> newest() {
    auto page = call("GET", "/v1/sources/" + source_ + "/data-quality");
    EXPECT_EQ(page.status, 200u) << page.body;
    std::map<std::string, Json> out;
    const auto body = Json::parse(page.body);
    for (const auto& check : body["data"]) {
      if (!check["results"].empty()) out[check["name"].get<std::string>()] = check["results"][0];
    }
    return out;
  }

  double hand_number(const std::string& sql) { return std::stod(hand_one(sql)); }

  std::string source_, table_, raw_;
};

// Each check as the engine answers it and the answer of the same question
// by hand, after the first upload and after the second.
TEST_F(QualityBuilt, EachChecksAnswerIsTheAnswerByHand) {
  build();
  if (HasFailure()) return;
  const std::string r = raw_;
  struct Case {
    std::string name, kind;
    Json config;
    // The measured value by hand, and whether the check holds by hand.
    std::string value_sql, holds_sql;
  };
  const std::vector<Case> cases = {
      {"email null rate",
       "null_rate",
       {{"column_path", "email"}, {"max", 0.2}},
       "SELECT round(count_if(email IS NULL) / count(*), 4) FROM " + r,
       "SELECT count_if(email IS NULL) / count(*) <= 0.2 FROM " + r},
      {"amount null rate",
       "null_rate",
       {{"column_path", "amount"}, {"max", 0.1}},
       "SELECT round(count_if(amount IS NULL) / count(*), 4) FROM " + r,
       "SELECT count_if(amount IS NULL) / count(*) <= 0.1 FROM " + r},
      {"email present",
       "empty_string",
       {{"column_path", "email"}},
       "SELECT round(count_if(email IS NULL OR trim(CAST(email AS VARCHAR)) = '') / count(*), 4) FROM " + r,
       "SELECT count_if(email IS NULL OR trim(CAST(email AS VARCHAR)) = '') = 0 FROM " + r},
      {"email null-like",
       "null_keyword",
       {{"column_path", "email"}, {"max", 0}},
       "SELECT round(count_if(lower(trim(CAST(email AS VARCHAR))) IN ('n/a','nil','none','null','-','?')) / "
       "count(*), 4) FROM " +
           r,
       "SELECT count_if(lower(trim(CAST(email AS VARCHAR))) IN ('n/a','nil','none','null','-','?')) = 0 FROM " + r},
      {"five orders at most",
       "row_count",
       {{"min", 1}, {"max", 5}},
       "SELECT count(*) FROM " + r,
       "SELECT count(*) BETWEEN 1 AND 5 FROM " + r},
      {"paid orders",
       "row_count",
       {{"threshold", ">= 4"}, {"where", "status = 'paid'"}},
       "SELECT count(*) FROM " + r + " WHERE status = 'paid'",
       "SELECT count(*) >= 4 FROM " + r + " WHERE status = 'paid'"},
      {"order ids unique",
       "custom_sql",
       {{"sql", "SELECT order_id FROM " + r + " GROUP BY order_id HAVING count(*) > 1"}},
       "SELECT count(*) FROM (SELECT order_id FROM " + r + " GROUP BY order_id HAVING count(*) > 1)",
       "SELECT count(*) = 0 FROM (SELECT order_id FROM " + r + " GROUP BY order_id HAVING count(*) > 1)"},
      {"takings",
       "custom_sql",
       {{"sql", "SELECT sum(CAST(amount AS DOUBLE)) FROM " + r}, {"expect", "scalar"}, {"threshold", ">= 20"}},
       "SELECT sum(CAST(amount AS DOUBLE)) FROM " + r,
       "SELECT sum(CAST(amount AS DOUBLE)) >= 20 FROM " + r},
      {"accepted statuses",
       "custom_sql",
       {{"column_path", "status"}, {"column_rule", {{"kind", "allowed_values"}, {"values", {"paid", "refunded"}}}}},
       "SELECT count_if(status NOT IN ('paid', 'refunded')) FROM " + r + " WHERE status IS NOT NULL",
       "SELECT count_if(status NOT IN ('paid', 'refunded')) = 0 FROM " + r + " WHERE status IS NOT NULL"},
      {"order id form",
       "custom_sql",
       {{"column_path", "order_id"}, {"column_rule", {{"kind", "pattern"}, {"pattern", "o[1-5]"}}}},
       "SELECT count_if(NOT regexp_full_match(order_id, 'o[1-5]')) FROM " + r + " WHERE order_id IS NOT NULL",
       "SELECT count_if(NOT regexp_full_match(order_id, 'o[1-5]')) = 0 FROM " + r + " WHERE order_id IS NOT NULL"},
  };
  for (const auto& c : cases) make(c.name, c.kind, c.config);
  for (int upload = 1; upload <= 2; ++upload) {
    SCOPED_TRACE(fmt::format("after upload {}", upload));
    if (upload == 2) sync_csv(source_, kOrdersLater);
    auto ran = call("POST", "/v1/sources/" + source_ + "/data-quality/run");
    ASSERT_EQ(ran.status, 200u) << ran.body;
    const auto results = newest();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(results.contains(c.name));
      const auto& result = results.at(c.name);
      const bool holds = hand_one(c.holds_sql) == "true";
      EXPECT_EQ(result["status"], holds ? "passed" : "failed") << result.dump();
      ASSERT_TRUE(result["actual"].is_number()) << result.dump();
      EXPECT_NEAR(result["actual"].get<double>(), hand_number(c.value_sql), 1e-9) << result.dump();
    }
  }
}

// Null-like words typed in capitals of any script count the values they
// name as DuckDB lowers them: after the second upload one status is
// "άγνωστο" ("unknown"), which the check's "ΆΓΝΩΣΤΟ" names.
TEST_F(QualityBuilt, ANullLikeWordInCapitalsOfAnyScriptCountsItsValues) {
  build();
  if (HasFailure()) return;
  std::string later = kOrdersLater;
  const std::string lost = "o4,d@x.com,lost,";
  ASSERT_NE(later.find(lost), std::string::npos);
  later.replace(later.find(lost), lost.size(), "o4,d@x.com,\u03AC\u03B3\u03BD\u03C9\u03C3\u03C4\u03BF,");
  make("status unknown", "null_keyword",
       {{"column_path", "status"}, {"max", 0}, {"keywords", {"\u0386\u0393\u039D\u03A9\u03A3\u03A4\u039F"}}});
  const std::string by_hand =
      "SELECT count_if(lower(trim(CAST(status AS VARCHAR))) = "
      "'\u03AC\u03B3\u03BD\u03C9\u03C3\u03C4\u03BF') / count(*) FROM " +
      raw_;
  for (int upload = 1; upload <= 2; ++upload) {
    SCOPED_TRACE(fmt::format("after upload {}", upload));
    if (upload == 2) sync_csv(source_, later);
    auto ran = call("POST", "/v1/sources/" + source_ + "/data-quality/run");
    ASSERT_EQ(ran.status, 200u) << ran.body;
    const auto results = newest();
    ASSERT_TRUE(results.contains("status unknown"));
    const auto& result = results.at("status unknown");
    const double share = hand_number(by_hand);
    EXPECT_EQ(share > 0, upload == 2);
    EXPECT_EQ(result["status"], share > 0 ? "failed" : "passed") << result.dump();
    EXPECT_NEAR(result["actual"].get<double>(), share, 1e-4) << result.dump();
  }
}

// The failure policy: a failing check under "warn" is a warning and one under
// "block" holds the table back from its readers, yet neither fails the sync
// nor loses a row of it; the sync after a fix passes and lifts the block.
TEST_F(QualityBuilt, APolicyWarnsOrBlocksAndKeepsTheRows) {
  build();
  if (HasFailure()) return;
  make("unique ids, warned", "custom_sql",
       {{"sql", "SELECT order_id FROM " + raw_ + " GROUP BY order_id HAVING count(*) > 1"}, {"on_failure", "warn"}});
  make("accepted statuses, blocked", "custom_sql",
       {{"column_path", "status"},
        {"column_rule", {{"kind", "allowed_values"}, {"values", {"paid", "refunded"}}}},
        {"on_failure", "block"}});
  auto upload = call("PUT", "/v1/sources/" + source_ + "/csv", kOrdersLater, "text/csv");
  ASSERT_EQ(upload.status, 200u) << upload.body;
  auto sync = call("POST", "/v1/sources/" + source_ + "/sync");
  ASSERT_EQ(sync.status, 202u) << sync.body;
  const std::string job = Json::parse(sync.body)["jobId"];
  EXPECT_EQ(job_ended(source_, job), "completed");
  auto results = newest();
  EXPECT_EQ(results["unique ids, warned"]["status"], "warning") << results["unique ids, warned"].dump();
  EXPECT_EQ(results["unique ids, warned"]["jobId"], job);
  EXPECT_EQ(results["accepted statuses, blocked"]["status"], "failed");
  EXPECT_EQ(hand_one("SELECT count(*) FROM " + raw_), "6");
  bool told = false;
  for (const auto& line : job_lines(job))
    told = told || line.find("Data quality: 0 passed, 1 failed, 1 warned") != std::string::npos;
  EXPECT_TRUE(told) << ::testing::PrintToString(job_lines(job));
  auto blocked = call("POST", "/v1/query", Json{{"sql", "SELECT count(*) FROM " + raw_}}.dump());
  EXPECT_EQ(blocked.status, 403u) << blocked.body;
  EXPECT_NE(blocked.body.find("is blocked by check \\\"accepted statuses, blocked\\\""), std::string::npos)
      << blocked.body;

  std::string fixed = kOrdersLater;
  fixed.replace(fixed.find("o4,d@x.com,lost"), 15, "o4,d@x.com,paid");
  sync_csv(source_, fixed);
  results = newest();
  EXPECT_EQ(results["accepted statuses, blocked"]["status"], "passed") << results["accepted statuses, blocked"].dump();
  auto open = call("POST", "/v1/query", Json{{"sql", "SELECT count(*) FROM " + raw_}}.dump());
  EXPECT_EQ(open.status, 200u) << open.body;
}

// Freshness of the newest order by the engine's clock: a day after it, the
// age is a day whatever New York's clock did in between; with the clock put
// back before the order, it is not stale. Held against the age by hand.
TEST_F(QualityBuilt, FreshnessFollowsTheEnginesClock) {
  build();
  if (HasFailure()) return;
  const std::string id =
      make("orders fresh", "freshness", {{"mode", "column"}, {"timestamp_column", "placed_at"}, {"max_age_hours", 24}});
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string now;  // UTC
    std::string status;
  };
  const std::vector<Case> cases = {
      {"2024-11-04T06:30:00Z", "passed"},  // 24 hours after, 25 on New York's wall clock
      {"2024-11-04T06:31:00Z", "failed"},
      {"2024-11-03T06:00:00Z", "passed"},  // put back before the newest order
      {"2024-11-10T18:00:00Z", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    std::istringstream in(c.now);
    sys_seconds at;
    in >> date::parse("%Y-%m-%dT%H:%M:%SZ", at);
    ASSERT_FALSE(in.fail());
    state_->control().set_clock([at] { return system_clock::time_point(at); });
    auto ran = call("POST", "/v1/data-quality/checks/" + id + "/run");
    ASSERT_EQ(ran.status, 200u) << ran.body;
    const auto result = newest()["orders fresh"];
    EXPECT_EQ(result["status"], c.status) << result.dump();
    const double age = hand_number(fmt::format(
        "SELECT round(date_diff('millisecond', max(placed_at)::TIMESTAMPTZ, TIMESTAMPTZ '{}') / 3600000, 2) FROM {}",
        c.now, raw_));
    ASSERT_TRUE(result["actual"].is_number()) << result.dump();
    EXPECT_NEAR(result["actual"].get<double>(), age, 1e-9) << result.dump();
  }
  state_->control().set_clock([] { return system_clock::now(); });
}

// A model read from the orders keeps its checks' answers in step with the
// second upload: the sync runs them under its job, and each answer is the
// model's own rows counted by hand.
TEST_F(QualityBuilt, AModelsChecksFollowTheSyncOfWhatItReads) {
  build();
  if (HasFailure()) return;
  auto made = call(
      "POST", "/v1/models",
      Json{{"name", "Paid"}, {"sql", "SELECT order_id, email, amount FROM " + raw_ + " WHERE status = 'paid'"}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string model = Json::parse(made.body)["id"];
  const std::string paid = sqltext::qualified("models", Json::parse(made.body)["slug"].get<std::string>());
  struct Case {
    std::string name, kind;
    Json config;
    std::string value_sql, holds_sql;
  };
  const std::vector<Case> cases = {
      {"at most three paid",
       "row_count",
       {{"threshold", "<= 3"}, {"on_failure", "block"}},
       "SELECT count(*) FROM " + paid,
       "SELECT count(*) <= 3 FROM " + paid},
      {"paid e-mails",
       "null_rate",
       {{"column_path", "email"}, {"max", 0.3}},
       "SELECT round(count_if(email IS NULL) / count(*), 4) FROM " + paid,
       "SELECT count_if(email IS NULL) / count(*) <= 0.3 FROM " + paid},
      {"paid once",
       "custom_sql",
       {{"sql", "SELECT order_id FROM " + paid + " GROUP BY order_id HAVING count(*) > 1"}},
       "SELECT count(*) FROM (SELECT order_id FROM " + paid + " GROUP BY order_id HAVING count(*) > 1)",
       "SELECT count(*) = 0 FROM (SELECT order_id FROM " + paid + " GROUP BY order_id HAVING count(*) > 1)"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/data-quality/checks",
                  Json{{"modelId", model}, {"name", c.name}, {"kind", c.kind}, {"config", c.config}}.dump());
    ASSERT_EQ(r.status, 201u) << r.body;
  }
  auto upload = call("PUT", "/v1/sources/" + source_ + "/csv", kOrdersLater, "text/csv");
  ASSERT_EQ(upload.status, 200u) << upload.body;
  auto sync = call("POST", "/v1/sources/" + source_ + "/sync");
  ASSERT_EQ(sync.status, 202u) << sync.body;
  const std::string job = Json::parse(sync.body)["jobId"];
  ASSERT_EQ(job_ended(source_, job), "completed");
  auto page = call("GET", "/v1/models/" + model + "/data-quality");
  ASSERT_EQ(page.status, 200u) << page.body;
  const auto body = Json::parse(page.body);
  std::map<std::string, Json> results;
  for (const auto& check : body["data"]) results[check["name"].get<std::string>()] = check["results"][0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(results.contains(c.name)) << body.dump();
    const auto& result = results.at(c.name);
    EXPECT_EQ(result["jobId"], job) << result.dump();
    EXPECT_EQ(result["status"], hand_one(c.holds_sql) == "true" ? "passed" : "failed") << result.dump();
    EXPECT_NEAR(result["actual"].get<double>(), hand_number(c.value_sql), 1e-9) << result.dump();
  }
  auto read = call("POST", "/v1/query", Json{{"sql", "SELECT count(*) FROM " + paid}}.dump());
  EXPECT_EQ(read.status, 200u) << read.body;
}

// Freshness by stream: the sync stamps its stream's success on the engine's
// clock, and the age is measured on it; an hour and a half later it is
// stale, and with the clock put back before the sync it is not.
TEST_F(QualityBuilt, AStreamsFreshnessIsMeasuredFromItsSync) {
  build();
  if (HasFailure()) return;
  const system_clock::time_point synced = sys_days{std::chrono::year{2024} / 11 / 3} + 5h + 30min;
  state_->control().set_clock([synced] { return system_clock::time_point(synced); });
  const std::string id =
      make("synced lately", "freshness", {{"mode", "stream"}, {"stream", "records"}, {"max_age_hours", 1}});
  ASSERT_FALSE(id.empty());
  sync_csv(source_, kOrdersLater);
  struct Case {
    minutes after;
    std::string status;
    double age;
  };
  const std::vector<Case> cases = {{30min, "passed", 0.5}, {90min, "failed", 1.5}, {-180min, "passed", -3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    state_->control().set_clock([at = synced + c.after] { return system_clock::time_point(at); });
    auto ran = call("POST", "/v1/data-quality/checks/" + id + "/run");
    ASSERT_EQ(ran.status, 200u) << ran.body;
    const auto result = newest()["synced lately"];
    EXPECT_EQ(result["status"], c.status) << result.dump();
    EXPECT_EQ(result["metadata"]["last_sync_at"], "2024-11-03T05:30:00+00:00") << result.dump();
    EXPECT_NEAR(result["actual"].get<double>(), c.age, 1e-9) << result.dump();
  }
  state_->control().set_clock([] { return system_clock::now(); });
}

}  // namespace
