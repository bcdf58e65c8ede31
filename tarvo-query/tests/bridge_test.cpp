#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/bridge/blocks.hpp"
#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/kernels/retention.hpp"
#include "query/planner/planner.hpp"
#include "query/render/aggregate.hpp"
#include "query/runtime/fetch.hpp"
#include "support/query_context.hpp"
#include "support/run_sql.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query::bridge {
namespace {

using error::QueryError;
using namespace std::chrono;

// Eight New York events around the clock change of 2024-03-10 (u3's signup
// deleted, u2's signup with a NULL flag, amounts as JSON text) and three people.
struct Warehouse {
  duck::Connection conn = test::warehouse({
      "CREATE SCHEMA gold",
      "CREATE TABLE gold.events(vuid VARCHAR, person_key BIGINT, event_name VARCHAR, event_time TIMESTAMP, "
      "properties VARCHAR, is_deleted BOOLEAN, utm_source VARCHAR)",
      "INSERT INTO gold.events VALUES "
      "('u1', 1, 'signup', '2024-03-09 14:00:00', '{\"amount\": \"10\", \"plan\": \"pro\"}', false, 'ads'), "
      "('u1', 1, 'checkout', '2024-03-10 06:00:00', '{}', false, 'ads'), "
      "('u1', 1, 'purchase', '2024-03-10 06:30:00', '{\"amount\": \"5\"}', false, 'mail'), "
      "('u2', 2, 'signup', '2024-03-10 07:30:00', '{\"amount\": \"7\"}', NULL, 'mail'), "
      "('u2', 2, 'purchase', '2024-03-10 12:00:00', '{\"amount\": \"20\", \"plan\": \"free\"}', false, NULL), "
      "('u3', 3, 'signup', '2024-03-11 03:30:00', '{\"amount\": \"1\"}', true, 'ads'), "
      "('u3', 3, 'purchase', '2024-03-11 04:30:00', '{\"amount\": \"2\"}', false, 'ads'), "
      "('u4', NULL, 'signup', '2024-03-12 15:00:00', '{\"amount\": \"x\"}', false, 'ads')",
      "CREATE TABLE gold.people(person_key BIGINT, plan VARCHAR, first_seen_at TIMESTAMP)",
      "INSERT INTO gold.people VALUES (1, 'pro', '2024-03-09 14:00:00'), (2, 'free', '2024-03-10 07:30:00'), "
      "(3, 'pro', '2024-03-11 03:30:00')",
  });
  QueryContext context(std::string zone = "America/New_York") {
    return test::context_of(conn, 1000, std::move(zone), sys_days(2024y / 3 / 20) + 15h);
  }
};

constexpr const char* kRange = R"("timeRange": {"start": "2024-03-09", "end": "2024-03-12"})";

spec::QuerySpecV2 document(std::string body) {
  auto spec = spec::read_query_spec(fmt::format(R"({{"version": 2, "id": "q", {}, {}}})", kRange, body));
  EXPECT_TRUE(spec) << body;
  return std::move(*spec);
}

// The rows of a plan form, planned and rendered again as execution does.
std::vector<std::string> plan_rows(Warehouse& w, const PreparedQuery& prepared) {
  const auto& plan_form = std::get<PreparedQuery::Plan>(prepared.form);
  auto plan = planner::plan_query(*plan_form.query, plan_form.registry);
  EXPECT_TRUE(plan);
  auto rendered = render::render_plan(*plan);
  EXPECT_TRUE(rendered);
  EXPECT_EQ(rendered->sql, plan_form.compiled.sql);
  return test::rows_of(w.conn, *rendered);
}

std::vector<std::string> raw_rows(Warehouse& w, const CompiledQuery& compiled,
                                  const std::vector<ir::SqlParam>& params) {
  render::RenderedSql sql{compiled.sql, params, {}, {}};
  auto rows = test::rows_of(w.conn, sql);
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(Prepare, HierarchyRollsUpAndKeepsNullDeletionFlags) {
  Warehouse w;
  auto spec = document(R"("reportType": "segmentation", "config": {"breakdownHierarchy": true},
      "dimensions": [{"id": "src", "field": {"kind": "property", "entityId": "e", "property": "utm_source"}},
                     {"id": "time", "field": {"kind": "time", "grain": "day"}}],
      "measures": [{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "total"},
                   {"kind": "entity", "id": "people", "dataType": "users", "entityId": "e", "aggregation": "unique"}],
      "filters": [{"id": "f", "field": {"kind": "property", "entityId": "e", "property": "event_name"},
                   "operator": "eq", "value": "signup"}])");
  auto prepared = prepare(spec, w.context());
  ASSERT_TRUE(prepared) << prepared.error().message();
  const auto& compiled = prepared->compiled();
  EXPECT_NE(compiled.sql.find("(\"t0\".\"is_deleted\" IS NULL OR \"t0\".\"is_deleted\" = ?)"), std::string::npos)
      << compiled.sql;
  ASSERT_EQ(compiled.columns.size(), 3u);
  EXPECT_EQ(compiled.columns[0].key, "src");
  EXPECT_EQ(compiled.tables, (std::vector<catalog::TableRef>{{"gold", "events"}}));
  // u3's deleted signup is out, u2's with a NULL flag in; the roll-up row has its GROUPING() bit.
  // u4 has no person key, so counts as a row but not as a person.
  EXPECT_EQ(plan_rows(w, *prepared), (std::vector<std::string>{"ads|2|1|0", "mail|1|1|0", "NULL|3|2|1"}));
  // The same document prepares to the same bytes.
  EXPECT_EQ(prepare(spec, w.context())->compiled(), compiled);
}

// A hierarchy's range holds in whichever column the table keeps its time:
// two of each table's three rows lie inside it.
TEST(Prepare, HierarchyRangeHoldsInTheTablesOwnTimeColumn) {
  Warehouse w;
  const char* setup[] = {
      "CREATE SCHEMA models",
      "CREATE TABLE models.by_event_time AS SELECT * FROM (VALUES (TIMESTAMP '2024-03-09 12:00:00', 'a'), "
      "(TIMESTAMP '2024-03-12 12:00:00', 'a'), (TIMESTAMP '2024-03-13 12:00:00', 'a')) AS t(event_time, utm_source)",
      "CREATE TABLE models.by_timestamp AS SELECT event_time AS \"timestamp\", utm_source FROM models.by_event_time",
      "CREATE TABLE models.by_event_ms AS SELECT epoch_ms(event_time) AS event_ms, utm_source FROM "
      "models.by_event_time",
      "CREATE TABLE models.timeless AS SELECT utm_source FROM models.by_event_time",
  };
  for (const char* sql : setup) ASSERT_TRUE(w.conn.query(sql)) << sql;
  auto spec = document(R"("reportType": "segmentation", "config": {"breakdownHierarchy": true},
      "dimensions": [{"id": "src", "field": {"kind": "property", "entityId": "e", "property": "utm_source"}}],
      "measures": [{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "count"}])");
  for (const char* table : {"by_event_time", "by_timestamp", "by_event_ms"}) {
    auto context = w.context("UTC");
    context.table_overrides.emplace("events", catalog::TableRef{"models", table});
    auto prepared = prepare(spec, context);
    ASSERT_TRUE(prepared) << table << ": " << prepared.error().message();
    auto hand = test::rows_of(
        w.conn, {fmt::format("SELECT utm_source, count(*), GROUPING(utm_source) FROM models.by_event_time "
                             "WHERE CAST(event_time AS DATE) BETWEEN '2024-03-09' AND "
                             "'2024-03-12' GROUP BY ROLLUP (utm_source) ORDER BY 1 NULLS LAST"),
                 {},
                 {},
                 {}});
    EXPECT_EQ(hand, (std::vector<std::string>{"a|2|0", "NULL|2|1"}));
    EXPECT_EQ(plan_rows(w, *prepared), hand) << table;
  }
  auto context = w.context("UTC");
  context.table_overrides.emplace("events", catalog::TableRef{"models", "timeless"});
  EXPECT_EQ(prepare(spec, context).error(),
            QueryError::missing_field("Events table has no event_time, timestamp, or event_ms column."));
}

TEST(Prepare, Refusals) {
  Warehouse w;
  const char* count = R"({"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "Count"})";
  const char* prop = R"({"id": "src", "field": {"kind": "property", "entityId": "e", "property": "utm_source"}})";
  struct Case {
    std::string body;
    std::string zone;
    QueryError error;
  } cases[] = {
      {fmt::format(R"("reportType": "segmentation", "config": {{"breakdownHierarchy": true}},
           "dimensions": [{{"id": "t", "field": {{"kind": "time", "grain": "day"}}}}], "measures": [{}])",
                   count),
       "UTC", QueryError::invalid_query("Breakdown hierarchy requires at least one property dimension.")},
      {fmt::format(R"("reportType": "segmentation", "config": {{"breakdownHierarchy": true}},
           "dimensions": [{}], "measures": [{}])",
                   prop, count),
       "UTC", QueryError::unsupported("Unsupported hierarchy aggregation \"Count\".")},
      {fmt::format(R"("reportType": "segmentation", "config": {{"breakdownHierarchy": true}},
           "dimensions": [{}, {}])",
                   prop, prop),
       "UTC", QueryError::invalid_query("The id \"src\" names more than one dimension or measure.")},
      {fmt::format(R"("reportType": "segmentation", "config": {{"breakdownHierarchy": true}}, "dimensions": [{}])",
                   prop),
       "Mars/Base", QueryError::invalid_query("Unknown reporting timezone \"Mars/Base\".")},
      {R"("reportType": "cohort", "config": {"granularity": "month"})", "UTC",
       QueryError::invalid_query("Cohort granularity \"month\" is not supported; use \"day\" or \"week\".")},
      {R"("reportType": "funnel", "config": {"steps": [{"id": "a", "eventName": "signup"}, {"id": "b", "eventName": "purchase"}],
           "conversionWindow": {"value": 1, "unit": "day"}, "counting": "unique_users",
           "disqualifyingEvents": [{"id": "d", "eventName": "refund"}]})",
       "UTC", QueryError::unsupported("Funnels with disqualifying events are not supported yet.")},
      {R"("reportType": "retention", "config": {"cohortEvent": "signup", "returningEvent": "purchase",
           "granularity": "day", "periods": 3, "retentionType": "on", "valueBasis": "value", "valueMeasureId": "m"})",
       "UTC",
       QueryError::unsupported(
           "Retention by value is not supported yet: choose the count basis, which counts returning people.")},
      {R"("reportType": "retention", "config": {"cohortEvent": "signup", "returningEvent": "purchase",
           "granularity": "day", "periods": 3, "retentionType": "on", "valueBasis": "cumulative"})",
       "UTC",
       QueryError::unsupported(
           "Retention by value is not supported yet: choose the count basis, which counts returning people.")},
      {R"("reportType": "funnel", "config": {"steps": [{"id": "a", "eventName": "signup"}, {"id": "b", "eventName": "purchase"}],
           "conversionWindow": {"value": 4294967295, "unit": "day"}, "counting": "unique_users"})",
       "UTC",
       QueryError::invalid_query(
           "The conversion window reaches past the last date the warehouse can hold; choose a shorter window.")},
      {R"("reportType": "attribution", "config": {"conversionEvent": "purchase", "groupBy": "utm_source",
           "lookbackDays": 4294967295, "models": []})",
       "UTC",
       QueryError::invalid_query(
           "The lookback reaches before the first date the warehouse can hold; choose a shorter lookback.")},
  };
  for (auto& c : cases) {
    auto spec = spec::read_query_spec(fmt::format(R"({{"version": 2, "id": "q", {}, {}}})", kRange, c.body));
    ASSERT_TRUE(spec) << c.body << "\n" << spec.error().detail();
    auto prepared = prepare(*spec, w.context(c.zone));
    ASSERT_FALSE(prepared) << c.body;
    EXPECT_EQ(prepared.error(), c.error);
  }
}

TEST(Prepare, FunnelKeepsTwoToThirtyTwoStepsAndEntersInsideTheRange) {
  Warehouse w;
  auto spec = document(R"("reportType": "funnel", "config": {"steps": [{"id": "a", "eventName": "signup"},
      {"id": "b", "eventName": "purchase", "filters": [{"id": "f", "field": {"kind": "property", "entityId": "e",
       "property": "amount"}, "operator": "gte", "value": 5}]}],
      "conversionWindow": {"value": 2, "unit": "day"}, "counting": "unique_users"})");
  auto prepared = prepare(spec, w.context());
  ASSERT_TRUE(prepared) << prepared.error().message();
  const auto& plan = std::get<PreparedQuery::Plan>(prepared->form);
  const auto& q = std::get<ir::FunnelQuery>(plan.query->query);
  EXPECT_EQ(q.window_ms, 2u * 86400000u);
  EXPECT_EQ(q.entity_key, "person_key");
  EXPECT_EQ(q.mode, 2);
  // Steps: signup (bit 1) and purchase with an amount of at least 5 (bit 2, read as a number).
  auto rows = plan_rows(w, *prepared);  // a stream has no order of its own
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"1|1709992800000000|1", "1|1710052200000000|2", "2|1710055800000000|1",
                                            "2|1710072000000000|2", "3|1710131400000000|0"}));
}

TEST(Prepare, CohortBucketsFollowEachDaysOffset) {
  Warehouse w;
  auto spec = document(R"("reportType": "cohort", "config": {"granularity": "day"})");
  auto prepared = prepare(spec, w.context());
  ASSERT_TRUE(prepared) << prepared.error().message();
  // u3's purchase at 04:30 UTC on March 11 is 00:30 on March 11 in New York (summer time),
  // not 23:30 on March 10 as the window's first offset would have it.
  EXPECT_EQ(plan_rows(w, *prepared), (std::vector<std::string>{"2024-03-09|2024-03-09|1", "2024-03-10|2024-03-09|1",
                                                               "2024-03-10|2024-03-10|1", "2024-03-11|2024-03-10|1"}));
  EXPECT_EQ(prepared->compiled().tables, (std::vector<catalog::TableRef>{{"gold", "events"}, {"gold", "people"}}));
}

TEST(Prepare, RetentionRawRows) {
  Warehouse w;
  auto spec = document(R"("reportType": "retention", "config": {"cohortEvent": "signup", "returningEvent": "purchase",
      "granularity": "day", "periods": 2, "retentionType": "on"})");
  auto prepared = prepare(spec, w.context());
  ASSERT_TRUE(prepared) << prepared.error().message();
  const auto& r = std::get<PreparedQuery::Retention>(prepared->form);
  EXPECT_EQ(r.cohort_labels, (std::vector<std::string>{"2024-03-09", "2024-03-10", "2024-03-11", "2024-03-12"}));
  EXPECT_EQ(r.today_bucket_index, 11);  // 2024-03-20
  // A signup counts to the end of the range's last day; rows are read to
  // the end of the last cohort's periods.
  EXPECT_EQ(r.params[1], ir::SqlParam{"2024-03-13 04:00:00"});
  EXPECT_EQ(r.params[3], ir::SqlParam{"2024-03-09 05:00:00"});
  EXPECT_EQ(r.params[4], ir::SqlParam{"2024-03-15 04:00:00"});
  EXPECT_EQ(raw_rows(w, r.compiled, r.params), (std::vector<std::string>{"1|0|1", "1|1|2", "2|1|1", "2|1|2", "3|2|2"}));
  // The count basis named is the basis the rows count.
  auto counted = prepare(document(R"("reportType": "retention", "config": {"cohortEvent": "signup",
      "returningEvent": "purchase", "granularity": "day", "periods": 2, "retentionType": "on", "valueBasis": "count"})"),
                         w.context());
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(std::get<PreparedQuery::Retention>(counted->form).compiled, r.compiled);
}

TEST(Prepare, WeeklyRetentionFollowsTheStartOfWeek) {
  Warehouse w;
  const char* body = R"({{"version": 2, "id": "q", "timeRange": {{"start": "2024-03-09", "end": "2024-03-12"{}}},
      "reportType": "retention", "config": {{"cohortEvent": "signup", "returningEvent": "purchase",
      "granularity": "week", "periods": 1, "retentionType": "on"}}}})";
  auto monday = prepare(*spec::read_query_spec(fmt::format(fmt::runtime(body), "")), w.context());
  auto sunday =
      prepare(*spec::read_query_spec(fmt::format(fmt::runtime(body), R"(, "startOfWeek": "sunday")")), w.context());
  ASSERT_TRUE(monday && sunday);
  const auto& m = std::get<PreparedQuery::Retention>(monday->form);
  const auto& s = std::get<PreparedQuery::Retention>(sunday->form);
  EXPECT_EQ(m.cohort_labels, (std::vector<std::string>{"2024-03-04", "2024-03-11"}));
  EXPECT_EQ(s.cohort_labels, (std::vector<std::string>{"2024-03-03", "2024-03-10"}));
  // March 9 and 10 lie in the Monday week of March 4, u3's purchase at 00:30 on Monday March 11 in the next one.
  EXPECT_EQ(raw_rows(w, m.compiled, m.params), (std::vector<std::string>{"1|0|1", "1|0|2", "2|0|1", "2|0|2", "3|1|2"}));
  // Saturday March 9 opens the first Sunday week; March 10 and 11 are the next one.
  EXPECT_EQ(raw_rows(w, s.compiled, s.params), (std::vector<std::string>{"1|0|1", "1|1|2", "2|1|1", "2|1|2", "3|1|2"}));
}

TEST(Prepare, AttributionRawRows) {
  Warehouse w;
  auto spec =
      document(R"("reportType": "attribution", "config": {"conversionEvent": "purchase", "groupBy": "utm_source",
      "lookbackDays": 1, "models": ["last_touch"], "modelVersionIds": ["m1"], "valueProperty": "amount"})");
  auto prepared = prepare(spec, w.context());
  ASSERT_TRUE(prepared) << prepared.error().message();
  const auto& a = std::get<PreparedQuery::Attribution>(prepared->form);
  EXPECT_EQ(a.models, (std::vector<std::string>{"last_touch"}));
  EXPECT_EQ(a.lookback_us, 86400000000);
  EXPECT_EQ(a.window_start_us, std::int64_t{1709960400} * 1000000);
  EXPECT_EQ(raw_rows(w, a.compiled, a.params),
            (std::vector<std::string>{"1|1709992800000000|false|0.0|ads", "1|1710050400000000|false|0.0|ads",
                                      "1|1710052200000000|true|5.0|mail", "2|1710055800000000|false|0.0|mail",
                                      "2|1710072000000000|true|20.0|NULL", "3|1710131400000000|true|2.0|ads"}));
}

TEST(Prepare, OtherSegmentReportsCompileNatively) {
  Warehouse w;
  auto spec = document(R"("reportType": "segmentation", "config": {},
      "entities": [{"id": "e", "kind": "events", "label": "Events"}, {"id": "u", "kind": "users", "label": "Users"}])");
  auto prepared = prepare(spec, w.context());
  ASSERT_TRUE(prepared) << prepared.error().display();
  const auto* native = std::get_if<PreparedQuery::Native>(&prepared->form);
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->compiled.sql, "SELECT 1 AS __constant_seed");
  EXPECT_EQ(native->compiled.result_row_limit, 1000u);
  // An events measure among them is not one the native compiler answers.
  auto events = document(R"("reportType": "segmentation", "config": {},
      "entities": [{"id": "e", "kind": "events", "label": "Events"}, {"id": "u", "kind": "users", "label": "Users"}],
      "measures": [{"kind": "event", "id": "s", "entityId": "e", "eventName": "signup", "aggregation": "count"}])");
  auto refused = prepare(events, w.context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            QueryError::unsupported(
                "Event measures can only be answered in a Segment report whose entities are all events."));
}

TEST(Blocks, LoweringAndCalendars) {
  registry::SemanticRegistry registry;
  registry.datasets.emplace("events", registry::DatasetDef{"events", {"gold", "events"}, {}, {}, {}, {}});
  Columns columns{"utm_source", "properties"};
  ensure_field(registry, "events", columns, "plan");
  ensure_field(registry, "events", columns, "utm_source");
  EXPECT_TRUE(std::holds_alternative<registry::FieldBinding::Json>(
      registry.datasets.at("events").fields.at("plan").binding.binding));
  EXPECT_TRUE(std::holds_alternative<registry::FieldBinding::Column>(
      registry.datasets.at("events").fields.at("utm_source").binding.binding));
  auto filter = [](spec::FilterOperator op, spec::FilterValue value) {
    return spec::QueryFilterV2{"f", {spec::PropertyRef{"e", "plan"}}, op, std::move(value)};
  };
  using Op = spec::FilterOperator;
  using L = std::vector<spec::FilterScalar>;
  EXPECT_EQ(lower_filter(registry, "events", columns, filter(Op::Between, {L{{10.0}, {20.0}, {30.0}}})).error(),
            QueryError::invalid_query("Between filter requires exactly 2 values."));
  EXPECT_EQ(lower_filter(registry, "events", columns, filter(Op::NotContains, {std::string("a")})).error(),
            QueryError::unsupported("Filter operator \"not_contains\" is not supported in this report yet."));
  EXPECT_EQ(lower_filter(registry, "events", columns, filter(Op::RegexNotContains, {std::string("a")})).error(),
            QueryError::unsupported("Filter operator \"regex_not_contains\" is not supported in this report yet."));
  EXPECT_EQ(**lower_filter(registry, "events", columns, filter(Op::Eq, {3.0})),
            predicate(ir::FieldRef::local("plan"), ir::FilterOp::Eq, {ir::SqlParam{std::int64_t{3}}}));
  EXPECT_EQ(**lower_filter(registry, "events", columns, filter(Op::Eq, {3.5})),
            predicate(ir::FieldRef::local("plan"), ir::FilterOp::Eq, {ir::SqlParam{3.5}}));
  EXPECT_EQ(scalar_param(std::nullopt).error(), QueryError::invalid_query("Filter requires a scalar value."));
  EXPECT_EQ(person_key_column({"vuid", "person_key"}), "person_key");
  EXPECT_EQ(person_key_column({"email"}), "user_id");
  EXPECT_EQ(bucket_start(2026y / 3 / 8, 1), 2026y / 3 / 2);
  EXPECT_EQ(bucket_start(2026y / 3 / 8, 3), 2026y / 1 / 1);
  EXPECT_EQ(add_grains(2026y / 1 / 31, 2, 1), 2026y / 2 / 28);
  auto buckets = cohort_buckets(2026y / 1 / 15, 2026y / 3 / 2, 2, 3);
  EXPECT_EQ(buckets.labels, (std::vector<std::string>{"2026-01-01", "2026-02-01", "2026-03-01"}));
  EXPECT_EQ(buckets.observation_end, 2026y / 6 / 30);
}

// A person is the first id a row holds of those its table has; an
// `identifiers` column that is not the canonical struct is not read.
TEST(Blocks, PersonKeyFollowsTheTablesIds) {
  auto conn = test::warehouse();
  struct Case {
    const char* columns;  // of a table of three rows
    const char* rows;
    const char* hand;  // the people, counted by hand
  } cases[] = {
      {"vuid VARCHAR, user_id VARCHAR, identifiers STRUCT(anonymous_id VARCHAR, email VARCHAR)",
       "('v1', 'u1', {'anonymous_id': 'a1', 'email': NULL}), (NULL, 'u1', NULL), "
       "(NULL, '', {'anonymous_id': 'a2', 'email': NULL})",
       "SELECT count(DISTINCT COALESCE(vuid, NULLIF(user_id, ''), identifiers.anonymous_id)) FROM raw.t"},
      {"user_id VARCHAR, identifiers VARCHAR[]", "('u1', ['a']), (NULL, ['b']), ('u2', NULL)",
       "SELECT count(DISTINCT user_id) FROM raw.t"},
      {"person_key BIGINT, vuid VARCHAR", "(1, 'v1'), (NULL, 'v2'), (2, 'v2')",
       "SELECT count(DISTINCT person_key) FROM raw.t"},
      {"identifiers STRUCT(anonymous_id VARCHAR)", "({'anonymous_id': 'a1'}), ({'anonymous_id': ''}), (NULL)",
       "SELECT count(DISTINCT NULLIF(identifiers.anonymous_id, '')) FROM raw.t"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn.query(
        fmt::format("CREATE SCHEMA IF NOT EXISTS raw; CREATE OR REPLACE TABLE raw.t ({}); INSERT INTO raw.t VALUES {}",
                    c.columns, c.rows)));
    auto catalog = catalog::CatalogSnapshot::from_connection(conn);
    ASSERT_TRUE(catalog);
    const auto* table = catalog->resolve_first({{"raw", "t"}});
    ASSERT_NE(table, nullptr);
    auto hand = test::rows_of(conn, {c.hand, {}, {}, {}});
    EXPECT_EQ(
        test::rows_of(
            conn, {fmt::format("SELECT count(DISTINCT {}) FROM raw.t t0", person_key_sql(*table, "t0")), {}, {}, {}}),
        hand)
        << c.columns << ": " << person_key_sql(*table, "t0");
  }
}

TEST(Blocks, BindParametersCounts) {
  auto conn = test::warehouse();
  auto statement = conn.prepare("SELECT ?::VARCHAR, ?::BIGINT");
  ASSERT_TRUE(statement);
  EXPECT_EQ(bind_parameters(*statement, {ir::SqlParam{"a"}}).error().message(),
            "Invalid parameter count: 1 values for 2 parameters.");
  EXPECT_EQ(
      bind_parameters(*statement, {ir::SqlParam{"a"}, ir::SqlParam{std::int64_t{1}}, ir::SqlParam{}}).error().message(),
      "Invalid parameter count: 3 values for 2 parameters.");
  ASSERT_TRUE(bind_parameters(*statement, {ir::SqlParam{"a"}, ir::SqlParam{std::int64_t{7}}}));
  auto rows = statement->execute();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows->int64(0, 1), 7);
}

}  // namespace
}  // namespace tarvo_query::bridge

namespace tarvo_query::bridge {
namespace {

TEST(RunPrepared, RetentionAndAttributionThroughTheirKernels) {
  Warehouse w;
  auto retention = prepare(document(R"("reportType": "retention", "config": {"cohortEvent": "signup",
      "returningEvent": "purchase", "granularity": "day", "periods": 1, "retentionType": "on"})"),
                           w.context());
  ASSERT_TRUE(retention);
  auto run = execute(*retention, w.conn, std::nullopt);
  ASSERT_TRUE(run) << run.error().message();
  const auto& success = std::get<result::QueryRunSuccess>(*run);
  EXPECT_EQ(success.columns.size(), 5u);
  EXPECT_EQ(success.sql, retention->compiled().sql);
  EXPECT_EQ(success.job_stats.row_count, success.rows.size());
  auto again = execute(*retention, w.conn, std::nullopt);
  EXPECT_NE(std::get<result::QueryRunSuccess>(*again).receipt.id, success.receipt.id);
  EXPECT_EQ(std::get<result::QueryRunSuccess>(*again).rows, success.rows);

  // A blank channel counts as none: u2's purchase has none at all.
  auto blanked = w.conn.query("UPDATE gold.events SET utm_source = '  ' WHERE vuid = 'u2'");
  ASSERT_TRUE(blanked) << blanked.error().message();
  auto attribution = prepare(document(R"("reportType": "attribution", "config": {"conversionEvent": "purchase",
      "groupBy": "utm_source", "lookbackDays": 1, "models": ["last_touch"], "modelVersionIds": ["v9"]})"),
                             w.context());
  ASSERT_TRUE(attribution);
  auto credited = execute(*attribution, w.conn, std::nullopt);
  ASSERT_TRUE(credited) << credited.error().message();
  std::vector<std::string> channels;
  for (const auto& row : std::get<result::QueryRunSuccess>(*credited).rows)
    channels.push_back(row.find("channel") && row.find("channel")->string() ? *row.find("channel")->string() : "-");
  EXPECT_EQ(std::count(channels.begin(), channels.end(), "  "), 0);
  EXPECT_EQ(std::count(channels.begin(), channels.end(), "(direct)"), 1) << channels.size();
}

// Every retention table is the one the kernel counts from the raw rows
// themselves: 6,000 events of 400 people from September to December 2024
// (across New York's autumn clock change), some deleted, in New York and in
// UTC, by each grain, on and on or after, with a cohort event that is also
// the returning one; asked on November 20, so later periods have no answer.
TEST(RunPrepared, RetentionTablesAreTheKernelsOfTheRawRows) {
  auto conn = test::warehouse({
      "CREATE SCHEMA gold",
      "CREATE TABLE gold.events AS SELECT 'u' || (hash(range) % 400) AS vuid, "
      "CAST(hash(range) % 400 AS BIGINT) AS person_key, "
      "['signup', 'purchase', 'visit'][CAST(hash(range + 7) % 3 AS BIGINT) + 1] AS event_name, "
      "TIMESTAMP '2024-09-01' + to_microseconds(CAST(hash(range + 13) % 10540800000000 AS BIGINT)) AS event_time, "
      "hash(range + 17) % 20 = 0 AS is_deleted FROM range(6000)",
  });
  struct Case {
    const char* grain;
    int periods;
    const char* type;
    const char* zone;
    const char* week;
    const char* returning;
  };
  const Case cases[] = {
      {"day", 30, "on", "America/New_York", "", "purchase"},
      {"day", 30, "on_or_after", "UTC", "", "purchase"},
      {"day", 5, "on", "America/New_York", "", "signup"},
      {"week", 8, "on", "America/New_York", "", "purchase"},
      {"week", 8, "on_or_after", "America/New_York", R"(, "startOfWeek": "sunday")", "purchase"},
      {"week", 3, "on", "UTC", R"(, "startOfWeek": "sunday")", "signup"},
      {"month", 2, "on", "America/New_York", "", "purchase"},
      {"month", 2, "on_or_after", "UTC", "", "purchase"},
      {"quarter", 1, "on_or_after", "America/New_York", "", "purchase"},
      {"year", 1, "on", "America/New_York", "", "purchase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}{} {}", c.grain, c.periods, c.type, c.zone, c.week, c.returning));
    auto spec = spec::read_query_spec(fmt::format(
        R"({{"version": 2, "id": "q", "timeRange": {{"start": "2024-09-01", "end": "2024-11-30"{}}},
        "reportType": "retention", "config": {{"cohortEvent": "signup", "returningEvent": "{}",
        "granularity": "{}", "periods": {}, "retentionType": "{}"}}}})",
        c.week, c.returning, c.grain, c.periods, c.type));
    ASSERT_TRUE(spec) << spec.error().detail();
    auto prepared = prepare(*spec, test::context_of(conn, 1000, c.zone, sys_days(2024y / 11 / 20) + 15h));
    ASSERT_TRUE(prepared) << prepared.error().message();
    const auto& r = std::get<PreparedQuery::Retention>(prepared->form);
    auto statement = conn.prepare(r.compiled.sql);
    ASSERT_TRUE(statement) << statement.error().message();
    ASSERT_TRUE(bind_parameters(*statement, r.params));
    auto stream = statement->stream();
    ASSERT_TRUE(stream) << stream.error().message();
    execute::MemoryBudget budget(execute::kDefaultMemoryBudgetBytes);
    auto rows = runtime::fetch_retention_rows(*stream, budget);
    ASSERT_TRUE(rows) << rows.error().message();
    auto kernel = kernels::evaluate_retention(*rows, r.cohort_labels, r.periods, r.retention_type == 1,
                                              static_cast<std::int32_t>(r.today_bucket_index));
    ASSERT_GT(kernel.rows.size(), 0u);
    auto run = execute(*prepared, conn, std::nullopt);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(std::get<result::QueryRunSuccess>(*run).rows, kernel.rows);
  }
}

// The watchdog's interrupt of a raw-row statement is the time-out, not a failed statement.
TEST(RunPrepared, AnInterruptedRawRowStatementIsTimeout) {
  auto conn = test::warehouse();
  PreparedQuery slow{PreparedQuery::Retention{
      CompiledQuery{{},
                    {},
                    "SELECT md5(CAST(range AS VARCHAR)) AS entity_key, 0 AS bucket_index, 1 AS role_mask "
                    "FROM range(20000000000)",
                    {},
                    {},
                    {}},
      {},
      {"2024-03-09"},
      1,
      0,
      0}};
  auto interrupter = conn.interrupter();
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // Interrupt until the statement has ended: the first call may come before it starts.
    while (!done.load()) {
      interrupter.interrupt();
      std::this_thread::yield();
    }
  });
  auto run = execute(slow, conn, std::nullopt);
  done = true;
  stopper.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), QueryError::Kind::Timeout);
}

TEST(RunPrepared, PlansGoToTheExecutionRoadAndAreCapped) {
  Warehouse w;
  auto cohort = prepare(document(R"("reportType": "cohort", "config": {})"), w.context());
  ASSERT_TRUE(cohort);
  EXPECT_EQ(execute(*cohort, w.conn, std::nullopt, PlanRunner{}).error().kind(), QueryError::Kind::Unsupported);
  // Execution's own road plans the kept query again and counts the cohort.
  auto counted = execute(*cohort, w.conn, std::nullopt);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_FALSE(std::get<result::QueryRunSuccess>(*counted).rows.empty());
  int calls = 0;
  PlanRunner stand_in = [&](duck::Connection&, const registry::SemanticRegistry& registry, const ir::LogicalQuery& q) {
    ++calls;
    EXPECT_TRUE(registry.datasets.contains("people"));
    EXPECT_TRUE(std::holds_alternative<ir::CohortQuery>(q.query));
    result::QueryRunSuccess out;
    out.rows.resize(10);
    out.job_stats = result::finished_job_stats(0, 10);
    return std::expected<result::QueryRunResult, QueryError>(std::move(out));
  };
  auto capped = execute(*cohort, w.conn, 3, stand_in);
  ASSERT_TRUE(capped);
  const auto& success = std::get<result::QueryRunSuccess>(*capped);
  EXPECT_EQ(success.rows.size(), 3u);
  EXPECT_EQ(success.job_stats.result_capped, true);
  EXPECT_EQ(calls, 1);
  auto sql = cohort->compiled().sql;
  auto compiled = into_compiled(std::move(*cohort));
  EXPECT_EQ(compiled.sql, sql);
  EXPECT_TRUE(compiled.resolution.empty());
}

}  // namespace
}  // namespace tarvo_query::bridge

namespace tarvo_query::bridge {
namespace {

constexpr const char* kEvents = R"("reportType": "segmentation", "config": {},
    "entities": [{"id": "e", "kind": "events", "label": "Events"}])";

std::string segment(const std::string& rest) { return std::string(kEvents) + ", " + rest; }

TEST(EventsSegmentation, OneEventMeasureFiltersTheQueryByLocalDay) {
  Warehouse w;
  auto spec = document(segment(R"("dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}}],
      "measures": [{"kind": "event", "id": "buys", "entityId": "e", "eventName": " purchase ", "aggregation": "count"},
                   {"kind": "event", "id": "x", "entityId": "e", "eventName": "*", "aggregation": "unique"}])"));
  auto one = prepare(spec, w.context());
  ASSERT_TRUE(one) << one.error().message();
  // Two event measures: each keeps its own event name; u3's purchase falls on its local March 11.
  EXPECT_EQ(plan_rows(w, *one),
            (std::vector<std::string>{"2024-03-09|0|1", "2024-03-10|2|2", "2024-03-11|1|1", "2024-03-12|0|0"}));
  EXPECT_EQ(prepare(spec, w.context())->compiled(), one->compiled());

  auto single = document(segment(R"("dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}}],
      "measures": [{"kind": "event", "id": "buys", "entityId": "e", "eventName": "purchase", "aggregation": "sum",
                    "property": "amount"}])"));
  auto summed = prepare(single, w.context());
  ASSERT_TRUE(summed) << summed.error().message();
  // The one measure's event filters the query; amounts kept as JSON text sum as numbers.
  EXPECT_NE(summed->compiled().sql.find("WHERE \"t0\".\"event_name\" = ?"), std::string::npos);
  EXPECT_EQ(plan_rows(w, *summed), (std::vector<std::string>{"2024-03-10|25.0", "2024-03-11|2.0"}));
}

TEST(EventsSegmentation, WeeksFromTheStartOfWeekAndMeasureFilters) {
  Warehouse w;
  auto spec = spec::read_query_spec(R"({"version": 2, "id": "q",
      "timeRange": {"start": "2024-03-09", "end": "2024-03-12", "startOfWeek": "sunday"}, "reportType": "segmentation",
      "config": {}, "entities": [{"id": "e", "kind": "events", "label": "Events"}],
      "dimensions": [{"id": "week", "field": {"kind": "time", "grain": "week"}}],
      "measures": [{"kind": "event", "id": "big", "entityId": "e", "eventName": "purchase", "aggregation": "count",
                    "filters": [{"id": "f", "field": {"kind": "property", "entityId": "e", "property": "amount"},
                                 "operator": "gte", "value": 5}]},
                   {"kind": "entity", "id": "rows", "dataType": "users", "entityId": "e", "aggregation": "count"}]})");
  ASSERT_TRUE(spec);
  auto prepared = prepare(*spec, w.context());
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Sunday weeks: March 9 is in the week of March 3, the rest in that of March 10. Beside an
  // entity measure the event measure keeps its name to itself.
  EXPECT_EQ(plan_rows(w, *prepared), (std::vector<std::string>{"2024-03-03|0|1", "2024-03-10|2|6"}));
}

TEST(EventsSegmentation, RefusesWhatThePlanCannotAnswerByName) {
  Warehouse w;
  const char* count = R"({"kind": "event", "id": "n", "entityId": "e", "eventName": "signup", "aggregation": "count")";
  struct Case {
    std::string rest;
    std::string key;
  } cases[] = {
      {fmt::format(R"("compare": "previous_period", "measures": [{}}}])", count), "compare"},
      {fmt::format(R"("resultOptions": {{"limit": 5}}, "measures": [{}}}])", count), "resultOptions"},
      {fmt::format(R"("measures": [{}, "firstTimeOnly": true}}])", count), "firstTimeOnly"},
      {fmt::format(R"("measures": [{}, "sourceIds": []}}])", count), "sourceIds"},
      {fmt::format(R"("measures": [{}, "overTime": {{"statistic": "avg", "period": "day"}}}}])", count), "overTime"},
      {R"("measures": [{"kind": "formula", "id": "f", "expression": "DAYS"}])", "formula"},
  };
  for (const auto& c : cases) {
    auto spec = spec::read_query_spec(fmt::format(R"({{"version": 2, "id": "q", {}, {}}})", kRange, segment(c.rest)));
    ASSERT_TRUE(spec) << c.rest << spec.error().detail();
    auto prepared = prepare(*spec, w.context());
    ASSERT_FALSE(prepared) << c.key;
    EXPECT_EQ(prepared.error(),
              QueryError::unsupported(fmt::format("Segment reports over events do not support \"{}\" yet.", c.key)))
        << prepared.error().message();
  }
  auto odd = document(segment(R"("measures": [{"kind": "event", "id": "n", "entityId": "e", "eventName": "x",
      "aggregation": "median"}])"));
  EXPECT_EQ(prepare(odd, w.context()).error(), QueryError::unsupported("Unsupported events aggregation \"median\"."));
}

// Rows tied on the measure come in the order of their breakdown values, so
// that the rows a limit keeps are the same on every run; DuckDB's grouping
// gives them in no order of its own.
TEST(EventsSegmentation, RowsTiedOnTheMeasureGoByTheirBreakdownValues) {
  Warehouse w;
  ASSERT_TRUE(w.conn.query("DELETE FROM gold.events"));
  std::string values;
  for (int i = 59; i >= 0; --i)
    values += fmt::format("{}('u{}', {}, 'visit', '2024-03-10 18:00:00', '{{\"plan\": \"p{:02}\"}}', false, NULL)",
                          values.empty() ? "" : ", ", i, i, i);
  // One plan with two visits comes first whatever the ties.
  values += ", ('u7', 7, 'visit', '2024-03-10 19:00:00', '{\"plan\": \"p07\"}', false, NULL)";
  ASSERT_TRUE(w.conn.query("INSERT INTO gold.events VALUES " + values));
  auto spec = document(segment(R"("dimensions": [{"id": "plan", "field": {"kind": "property", "entityId": "e",
      "property": "plan"}}],
      "measures": [{"kind": "event", "id": "n", "entityId": "e", "eventName": "visit", "aggregation": "count"}])"));
  auto prepared = prepare(spec, test::context_of(w.conn, 5, "America/New_York", sys_days(2024y / 3 / 20) + 15h));
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(plan_rows(w, *prepared), (std::vector<std::string>{"p07|2", "p00|1", "p01|1", "p02|1", "p03|1", "p04|1"}));
}

// A hostile property name is a JSON path literal: it reads its own key and the table stays.
TEST(EventsSegmentation, HostilePropertyStaysAPathLiteral) {
  Warehouse w;
  auto spec = document(segment(R"("dimensions": [{"id": "p", "field": {"kind": "property", "entityId": "e",
      "property": "plan'); DROP TABLE gold.events; --"}}],
      "measures": [{"kind": "event", "id": "n", "entityId": "e", "eventName": "signup", "aggregation": "count"}])"));
  auto prepared = prepare(spec, w.context());
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(plan_rows(w, *prepared), (std::vector<std::string>{"NULL|3"}));
  EXPECT_EQ(test::scalar(w.conn, "(SELECT COUNT(*) FROM gold.events)"), "8");
}

}  // namespace
}  // namespace tarvo_query::bridge
