// Queries over the events the engine builds itself: `models.events`, the
// event model's view over the canonical events joined to the identity
// lookup. Before customer identity has run, its `vuid` is NULL in every row;
// a person is then known by the event's own user id, else its anonymous id.
// Each answer is held against DuckDB SQL written by hand for the question.
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canonical/lookup.hpp"
#include "canonical/shape.hpp"
#include "model/events/keep.hpp"
#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/result/value.hpp"
#include "support/run_sql.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query::bridge {
namespace {

using namespace std::chrono;

// Who a row's person is, written by hand: no `vuid` yet, so the user id,
// else the anonymous id; a blank is no id.
constexpr const char* kPerson = "COALESCE(NULLIF(vuid, ''), NULLIF(user_id, ''), NULLIF(identifiers.anonymous_id, ''))";
// The report range, 2024-03-09 to 2024-03-12 in UTC.
constexpr const char* kInRange = "\"timestamp\" >= TIMESTAMP '2024-03-09' AND \"timestamp\" < TIMESTAMP '2024-03-13'";

// Five people sign up inside the range (u1, u2, u3, the anonymous a4 and
// u5) and four of them buy; a4's purchase has a blank user id. Three rows
// lie outside the range. `plan` is missing, JSON null, "free" or "pro";
// `age` is a JSON number or text.
struct BuiltEvents {
  duck::Connection conn = test::warehouse();
  BuiltEvents() {
    run(
        fmt::format("CREATE SCHEMA tarvo; CREATE TABLE {} ({}, insert_id VARCHAR, group_id VARCHAR, "
                    "idempotency_key VARCHAR)",
                    tarvo_model::events::events_table(), tarvo_canonical::events::shape::columns("JSON")));
    auto lookup = tarvo_canonical::lookup::ensure_lookup(conn);
    EXPECT_TRUE(lookup) << lookup.error().message();
    tarvo_model::events::EventSource shop;
    shop.source_id = "shop";
    shop.source_name = "Shop";
    run("CREATE SCHEMA models; CREATE VIEW models.events AS " + tarvo_model::events::view_sql({shop}));
    insert(
        "(1, 'signup', '2024-03-09 10:00:00', 'u1', NULL, '{\"plan\": \"free\", \"age\": \"9\"}'), "
        "(2, 'purchase', '2024-03-09 12:00:00', 'u1', NULL, '{\"plan\": \"free\", \"age\": \"9\"}'), "
        "(3, 'signup', '2024-03-10 09:00:00', 'u2', NULL, '{\"plan\": \"pro\", \"age\": 30}'), "
        "(4, 'purchase', '2024-03-10 10:00:00', 'u2', NULL, '{\"plan\": \"pro\", \"age\": 30}'), "
        "(5, 'signup', '2024-03-10 11:00:00', 'u3', NULL, '{\"age\": \"100\"}'), "
        "(6, 'purchase', '2024-03-11 08:00:00', 'u3', NULL, '{\"plan\": null}'), "
        "(7, 'signup', '2024-03-11 09:00:00', NULL, 'a4', '{\"plan\": \"free\"}'), "
        "(8, 'purchase', '2024-03-11 10:00:00', '', 'a4', '{}'), "
        "(9, 'signup', '2024-03-12 09:00:00', 'u5', NULL, '{\"plan\": \"free\", \"age\": \"25\"}'), "
        "(10, 'purchase', '2024-03-01 09:00:00', 'u1', NULL, '{\"plan\": \"free\"}'), "
        "(11, 'purchase', '2024-02-28 09:00:00', 'u2', NULL, '{}'), "
        "(12, 'signup', '2024-03-20 09:00:00', 'u6', NULL, '{}')");
  }
  // Rows (n, name, time, user id, anonymous id, properties as JSON text) of shop events.
  void insert(const std::string& rows) {
    run(fmt::format(
        "INSERT INTO {} (event_key, source_id, model_id, event_name, event_time, user_id, identifiers, properties, "
        "is_deleted, id_system, \"scope\", identifier_value) "
        "SELECT 'k' || n, 'shop', 'm', name, CAST(t AS TIMESTAMP), u, "
        "struct_pack(anonymous_id := a, external_user_id := NULL, email := NULL, phone := NULL, customer_id := NULL), "
        "CAST(p AS JSON), false, 'shop_user', 'shop', COALESCE(NULLIF(u, ''), a) FROM (VALUES {}) AS r(n, name, t, u, "
        "a, p)",
        tarvo_model::events::events_table(), rows));
  }
  void run(const std::string& sql) {
    auto done = conn.query(sql);
    EXPECT_TRUE(done) << done.error().message() << "\n" << sql;
  }
  QueryContext context(std::optional<std::uint64_t> row_limit = 1000) {
    auto catalog = catalog::CatalogSnapshot::from_connection(conn);
    EXPECT_TRUE(catalog);
    return QueryContext{row_limit, "UTC", std::move(*catalog), {}, {}, sys_days(2024y / 3 / 20) + 15h, false};
  }
  // The rows of a hand-written statement, each cell as text joined by "|".
  std::vector<std::string> hand(const std::string& sql) { return test::rows_of(conn, {sql, {}, {}, {}}); }
};

spec::QuerySpecV2 document(const std::string& body) {
  auto spec = spec::read_query_spec(fmt::format(
      R"({{"version": 2, "id": "q", "timeRange": {{"start": "2024-03-09", "end": "2024-03-12"}}, {}}})", body));
  EXPECT_TRUE(spec) << body << "\n" << (spec ? "" : spec.error().detail());
  return std::move(*spec);
}

std::string cell(const result::Value* v) {
  if (v == nullptr || v->is_null()) return "NULL";
  if (const auto* s = v->string()) return *s;
  if (auto n = v->number(); n && std::trunc(*n) == *n) return fmt::format("{}", static_cast<std::int64_t>(*n));
  return result::compact_json(*v);
}

struct Answer {
  std::vector<std::string> rows;  // the listed columns of each row, joined by "|"
  std::optional<bool> capped;
};

// The document prepared and run as the engine's query route runs it, with
// the context's row limit as the cap.
Answer answer(BuiltEvents& w, const spec::QuerySpecV2& spec, const std::vector<std::string>& keys,
              std::optional<std::uint64_t> row_limit = 1000) {
  auto context = w.context(row_limit);
  auto prepared = prepare(spec, context);
  EXPECT_TRUE(prepared) << prepared.error().message();
  if (!prepared) return {};
  EXPECT_EQ(prepared->compiled().tables, (std::vector<catalog::TableRef>{{"models", "events"}}));
  auto run = execute(*prepared, w.conn, context.result_row_limit);
  EXPECT_TRUE(run) << run.error().message() << "\n" << prepared->compiled().sql;
  if (!run) return {};
  const auto& success = std::get<result::QueryRunSuccess>(*run);
  Answer out;
  for (const auto& row : success.rows) {
    std::string line;
    for (const auto& key : keys) line += (line.empty() ? "" : "|") + cell(row.find(key));
    out.rows.push_back(line);
  }
  out.capped = success.job_stats.result_capped;
  return out;
}

constexpr const char* kEvents = R"("reportType": "segmentation", "config": {},
    "entities": [{"id": "e", "kind": "events", "label": "Events"}])";

TEST(BuiltEvents, TheTableHasNoResolvedPersonYet) {
  BuiltEvents w;
  EXPECT_EQ(w.hand("SELECT count(*), count(vuid), count(user_id), count(identifiers.anonymous_id) FROM models.events"),
            (std::vector<std::string>{"12|0|11|2"}));
}

TEST(BuiltEvents, FunnelCountsPeopleByTheirOwnIds) {
  BuiltEvents w;
  auto spec = document(R"("reportType": "funnel", "config": {"steps": [{"id": "a", "eventName": "signup"},
      {"id": "b", "eventName": "purchase"}], "conversionWindow": {"value": 7, "unit": "day"},
      "counting": "unique_users"})");
  // Each person's first signup in the range, and whether a purchase follows it within seven days.
  auto hand = w.hand(
      fmt::format("WITH e AS (SELECT {0} AS person, event_name, \"timestamp\" AS t FROM models.events "
                  "WHERE \"timestamp\" >= TIMESTAMP '2024-03-09' AND \"timestamp\" < TIMESTAMP '2024-03-20'), "
                  "s AS (SELECT person, min(t) AS entered FROM e WHERE person IS NOT NULL AND event_name = 'signup' "
                  "AND t < TIMESTAMP '2024-03-13' "
                  "GROUP BY person) "
                  "SELECT 1, count(*) FROM s UNION ALL SELECT 2, count(*) FROM s WHERE EXISTS (SELECT 1 FROM e "
                  "WHERE e.person = s.person AND e.event_name = 'purchase' AND e.t > s.entered "
                  "AND e.t <= s.entered + INTERVAL 7 DAY) ORDER BY 1",
                  kPerson));
  EXPECT_EQ(hand, (std::vector<std::string>{"1|5", "2|4"}));
  EXPECT_EQ(answer(w, spec, {"step", "users"}).rows, hand);
}

TEST(BuiltEvents, FunnelStepsAtTheSameSecondFollowEachOther) {
  BuiltEvents w;
  // u7 signs up and buys in the same second; u8 too, and signs up again later that day.
  w.insert(
      "(13, 'signup', '2024-03-10 12:00:00', 'u7', NULL, '{}'), "
      "(14, 'purchase', '2024-03-10 12:00:00', 'u7', NULL, '{}'), "
      "(15, 'purchase', '2024-03-11 15:00:00', 'u8', NULL, '{}'), "
      "(16, 'signup', '2024-03-11 15:00:00', 'u8', NULL, '{}'), "
      "(17, 'signup', '2024-03-11 18:00:00', 'u8', NULL, '{}')");
  struct Case {
    const char* first;
    const char* second;
    std::vector<std::string> users;  // step|users
  } cases[] = {
      {"signup", "purchase", {"1|7", "2|6", "3|1"}},
      {"purchase", "signup", {"1|6", "2|2", "3|0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto spec = document(fmt::format(
        R"x("reportType": "funnel", "config": {{"steps": [{{"id": "a", "eventName": "{0}"}},
        {{"id": "b", "eventName": "{1}"}}, {{"id": "c", "eventName": "{0}"}}],
        "conversionWindow": {{"value": 1, "unit": "day"}}, "counting": "unique_users", "allowSameTime": true}})x",
        c.first, c.second));
    // Each person's first entry in the range; the earliest second step at or after it within the day; and a
    // third-step row at or after that, which must be another row than the entry when all three share a time.
    auto hand = w.hand(fmt::format(
        "WITH e AS (SELECT {0} AS person, event_name, \"timestamp\" AS t FROM models.events "
        "WHERE \"timestamp\" >= TIMESTAMP '2024-03-09' AND {0} IS NOT NULL), "
        "s AS (SELECT person, min(t) AS entered FROM e WHERE event_name = '{1}' AND t < TIMESTAMP '2024-03-13' "
        "GROUP BY person), "
        "two AS (SELECT s.person, s.entered, min(e.t) AS reached FROM s JOIN e ON e.person = s.person "
        "AND e.event_name = '{2}' AND e.t >= s.entered AND e.t <= s.entered + INTERVAL 1 DAY GROUP BY ALL), "
        "three AS (SELECT * FROM two WHERE (SELECT count(*) FROM e WHERE e.person = two.person "
        "AND e.event_name = '{1}' AND e.t >= two.reached AND e.t <= two.entered + INTERVAL 1 DAY) "
        "> CASE WHEN two.reached = two.entered THEN 1 ELSE 0 END) "
        "SELECT 1, count(*) FROM s UNION ALL SELECT 2, count(*) FROM two UNION ALL SELECT 3, count(*) FROM three "
        "ORDER BY 1",
        kPerson, c.first, c.second));
    EXPECT_EQ(hand, c.users);
    EXPECT_EQ(answer(w, spec, {"step", "users"}).rows, hand);
  }
}

TEST(BuiltEvents, UniqueUsersPerDay) {
  BuiltEvents w;
  auto spec = document(std::string(kEvents) + R"(,
      "dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}}],
      "measures": [{"kind": "event", "id": "people", "entityId": "e", "eventName": "*", "aggregation": "unique"}])");
  auto hand =
      w.hand(fmt::format("SELECT CAST(\"timestamp\" AS DATE), count(DISTINCT {}) FROM models.events WHERE {} "
                         "GROUP BY 1 ORDER BY 1",
                         kPerson, kInRange));
  EXPECT_EQ(hand, (std::vector<std::string>{"2024-03-09|1", "2024-03-10|2", "2024-03-11|2", "2024-03-12|1"}));
  EXPECT_EQ(answer(w, spec, {"day", "people"}).rows, hand);
}

// A row limit that cuts a segmentation says so, as a compiled statement's does.
TEST(BuiltEvents, ARowLimitThatCutsTheAnswerSaysSo) {
  BuiltEvents w;
  auto daily = document(std::string(kEvents) + R"(,
      "dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}}])");
  auto hierarchy = document(R"("reportType": "segmentation", "config": {"breakdownHierarchy": true},
      "dimensions": [{"id": "name", "field": {"kind": "property", "entityId": "e", "property": "event_name"}}])");
  struct Case {
    const spec::QuerySpecV2* spec;
    std::uint64_t limit;
    std::size_t rows;
    std::optional<bool> capped;
  } cases[] = {
      {&daily, 2, 2, true},         {&daily, 3, 3, true},     {&daily, 4, 4, std::nullopt},
      {&daily, 9, 4, std::nullopt}, {&hierarchy, 2, 2, true}, {&hierarchy, 3, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = answer(w, *c.spec, {}, c.limit);
    EXPECT_EQ(got.rows.size(), c.rows) << c.limit;
    EXPECT_EQ(got.capped, c.capped) << c.limit;
  }
  // Without a cap of its own the run keeps to the query's row limit.
  auto prepared = prepare(daily, w.context(2));
  ASSERT_TRUE(prepared);
  auto run = execute(*prepared, w.conn, std::nullopt);
  ASSERT_TRUE(run) << run.error().message();
  const auto& success = std::get<result::QueryRunSuccess>(*run);
  EXPECT_EQ(success.rows.size(), 2u);
  EXPECT_EQ(success.job_stats.result_capped, true);
}

TEST(BuiltEvents, HierarchyUniqueCountsPeopleInsideTheRange) {
  BuiltEvents w;
  auto spec = document(R"("reportType": "segmentation", "config": {"breakdownHierarchy": true},
      "dimensions": [{"id": "name", "field": {"kind": "property", "entityId": "e", "property": "event_name"}}],
      "measures": [{"kind": "entity", "id": "rows", "dataType": "users", "entityId": "e", "aggregation": "count"},
                   {"kind": "entity", "id": "people", "dataType": "users", "entityId": "e", "aggregation": "unique"}])");
  auto hand =
      w.hand(fmt::format("SELECT event_name, count(*), count(DISTINCT {}) FROM models.events WHERE {} "
                         "GROUP BY ROLLUP (event_name) ORDER BY event_name NULLS LAST",
                         kPerson, kInRange));
  EXPECT_EQ(hand, (std::vector<std::string>{"purchase|4|4", "signup|5|5", "NULL|9|5"}));
  EXPECT_EQ(answer(w, spec, {"name", "rows", "people"}).rows, hand);
}

// The answer keeps a column of its own beside the breakdowns and measures:
// the count of a report without measures, and the mark of a hierarchy's
// totals. A breakdown or measure of that id would lose its values to it, so
// it is refused; beside a measure of its own, "count" is a breakdown's id
// like any other.
TEST(BuiltEvents, AnIdTheAnswerKeepsForItsOwnColumnIsRefused) {
  BuiltEvents w;
  constexpr const char* kPlan = R"("field": {"kind": "property", "entityId": "e", "property": "plan"})";
  const std::string hierarchy = R"("reportType": "segmentation", "config": {"breakdownHierarchy": true})";
  const std::string count_message =
      "The id \"count\" is the column of the count a report without measures gives: give the dimension another id.";
  const std::string mark_message =
      "The id \"grouping_id\" is the column that marks a breakdown hierarchy's totals: give the dimension or "
      "measure another id.";
  struct Case {
    std::string body;
    std::string refused;
  } cases[] = {
      {fmt::format(R"({}, "dimensions": [{{"id": "count", {}}}])", kEvents, kPlan), count_message},
      {fmt::format(R"({}, "dimensions": [{{"id": "grouping_id", {}}}],
          "measures": [{{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "count"}}])",
                   hierarchy, kPlan),
       mark_message},
      {fmt::format(R"({}, "dimensions": [{{"id": "p", {}}}],
          "measures": [{{"kind": "entity", "id": "grouping_id", "dataType": "users", "entityId": "e",
                         "aggregation": "count"}}])",
                   hierarchy, kPlan),
       mark_message},
  };
  for (const auto& c : cases) {
    auto prepared = prepare(document(c.body), w.context());
    ASSERT_FALSE(prepared) << c.body;
    EXPECT_EQ(prepared.error().message(), c.refused);
    EXPECT_EQ(prepared.error().kind(), error::QueryError::Kind::InvalidQuery);
  }
  auto named = document(fmt::format(R"({}, "dimensions": [{{"id": "count", {}}}],
      "measures": [{{"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "count"}}])",
                                    kEvents, kPlan));
  auto hand =
      w.hand(fmt::format("SELECT COALESCE(json_extract_string(properties, '$.plan'), 'NULL') AS p, count(*) "
                         "FROM models.events WHERE {} GROUP BY p ORDER BY 2 DESC, p",
                         kInRange));
  EXPECT_EQ(hand, (std::vector<std::string>{"free|4", "NULL|3", "pro|2"}));
  EXPECT_EQ(answer(w, named, {"count", "n"}).rows, hand);
}

struct FilterCase {
  const char* op;
  const char* value;  // JSON
  const char* hand;   // over x, the property's text
  const char* count;
};

// Events in the range that pass one filter on `property`, counted by a
// segmentation and by hand.
void count_filtered(BuiltEvents& w, const char* property, const std::vector<FilterCase>& cases) {
  for (const auto& c : cases) {
    auto spec = document(fmt::format(R"({}, "filters": [{{"id": "f", "field": {{"kind": "property", "entityId": "e",
        "property": "{}"}}, "operator": "{}", "value": {}}}])",
                                     kEvents, property, c.op, c.value));
    auto hand =
        w.hand(fmt::format("SELECT count(*) FROM (SELECT json_extract_string(properties, '$.{}') AS x "
                           "FROM models.events WHERE {}) WHERE {}",
                           property, kInRange, c.hand));
    EXPECT_EQ(hand, (std::vector<std::string>{c.count})) << c.hand;
    EXPECT_EQ(answer(w, spec, {"count"}).rows, hand) << c.op << " " << c.value;
  }
}

// A null in a list asks for the rows without the value, as equality with null does.
TEST(BuiltEvents, ListsWithNullKeepTheMissingValues) {
  BuiltEvents w;
  count_filtered(w, "plan",
                 {
                     {"in", R"(["free", null])", "x IS NULL OR x = 'free'", "7"},
                     {"not_in", R"(["free", null])", "x IS NOT NULL AND x <> 'free'", "2"},
                     {"in", "[null]", "x IS NULL", "3"},
                     {"not_in", "[null]", "x IS NOT NULL", "6"},
                     {"in", R"(["free"])", "x = 'free'", "4"},
                     {"not_in", R"(["free"])", "x <> 'free'", "2"},
                 });
}

// An ordering with a text that reads as a number compares the JSON text as
// a number: as texts "9" > "25" and "100" < "25".
TEST(BuiltEvents, NumbersHeldAsJsonTextOrderAsNumbers) {
  BuiltEvents w;
  count_filtered(w, "age",
                 {
                     {"gt", R"("25")", "TRY_CAST(x AS DOUBLE) > 25", "3"},
                     {"gte", R"("25")", "TRY_CAST(x AS DOUBLE) >= 25", "4"},
                     {"lt", R"("25")", "TRY_CAST(x AS DOUBLE) < 25", "2"},
                     {"lte", R"("9.5")", "TRY_CAST(x AS DOUBLE) <= 9.5", "2"},
                     {"gt", "25", "TRY_CAST(x AS DOUBLE) > 25", "3"},
                     {"eq", R"("30")", "x = '30'", "2"},
                 });
}

// A filter's value is bound as it comes, in a report over events and in a
// breakdown hierarchy alike: a single text is a list of one, an empty list
// keeps no row (or every row, negated), an empty text to look for is found
// in every row with the field, and a null to order by or to bound by keeps
// no row. Only a value of no shape the operator can bind is refused.
TEST(BuiltEvents, FilterValuesAreBoundAsTheyCome) {
  BuiltEvents w;
  struct Case {
    const char* property;
    const char* op;
    const char* value;  // JSON, or nothing for no value
    const char* hand;   // over x, the property's text; or the refusal
    const char* count = nullptr;
  } cases[] = {
      {"plan", "in", R"("free")", "x = 'free'", "4"},
      {"plan", "not_in", R"("free")", "x <> 'free'", "2"},
      {"plan", "in", "[]", "FALSE", "0"},
      {"plan", "not_in", "[]", "TRUE", "9"},
      {"plan", "contains", R"("")", "x IS NOT NULL", "6"},
      {"age", "gt", "null", "FALSE", "0"},
      {"age", "between", "[null, 30]", "FALSE", "0"},
      {"age", "gte", "[1]", "Filter requires a scalar value."},
      {"age", "lt", nullptr, "Filter requires a scalar value."},
      {"plan", "in", nullptr, "Filter requires a scalar value."},
      {"age", "between", "9", "Between filter requires exactly 2 values."},
  };
  const std::string hierarchy = R"("reportType": "segmentation", "config": {"breakdownHierarchy": true},
      "dimensions": [{"id": "name", "field": {"kind": "property", "entityId": "e", "property": "event_name"}}],
      "measures": [{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "count"}])";
  for (const auto& c : cases) {
    const std::string what = fmt::format("{} {} {}", c.property, c.op, c.value ? c.value : "");
    const std::string filter =
        fmt::format(R"("filters": [{{"id": "f", "field": {{"kind": "property", "entityId": "e", "property": "{}"}},
            "operator": "{}"{}}}])",
                    c.property, c.op, c.value ? fmt::format(R"(, "value": {})", c.value) : std::string());
    auto events = document(std::string(kEvents) + ", " + filter);
    auto rollup = document(hierarchy + ", " + filter);
    if (c.count == nullptr) {
      for (const auto* spec : {&events, &rollup}) {
        auto prepared = prepare(*spec, w.context());
        ASSERT_FALSE(prepared) << what;
        EXPECT_EQ(prepared.error().message(), c.hand) << what;
        EXPECT_EQ(prepared.error().kind(), error::QueryError::Kind::InvalidQuery) << what;
      }
      continue;
    }
    const std::string kept = fmt::format(
        "SELECT * FROM (SELECT *, json_extract_string(properties, '$.{}') AS x FROM models.events WHERE {}) "
        "WHERE {}",
        c.property, kInRange, c.hand);
    auto hand = w.hand(fmt::format("SELECT count(*) FROM ({})", kept));
    EXPECT_EQ(hand, (std::vector<std::string>{c.count})) << what;
    EXPECT_EQ(answer(w, events, {"count"}).rows, hand) << what;
    auto hand_rollup = w.hand(fmt::format(
        "SELECT event_name, count(*), GROUPING(event_name) FROM ({}) GROUP BY GROUPING SETS ((event_name), ())", kept));
    auto got = answer(w, rollup, {"name", "n", "grouping_id"}).rows;
    std::sort(hand_rollup.begin(), hand_rollup.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, hand_rollup) << what;
  }
}

// A breakdown hierarchy rolls up a breakdown's property as it is and each
// measure's aggregation over the rows of the query: a breakdown's text
// normalization, and a measure's own filters, source and course over time,
// take no part in it.
TEST(BuiltEvents, HierarchiesRollUpTheBreakdownsAndAggregationsAlone) {
  BuiltEvents w;
  w.insert("(13, 'signup', '2024-03-10 12:00:00', 'u7', NULL, '{\"plan\": \" FREE\"}')");
  auto hand = w.hand(fmt::format(
      "SELECT plan, count(*), GROUPING(plan) FROM (SELECT json_extract_string(properties, '$.plan') AS plan "
      "FROM models.events WHERE {}) GROUP BY ROLLUP (plan)",
      kInRange));
  std::sort(hand.begin(), hand.end());
  EXPECT_EQ(hand, (std::vector<std::string>{" FREE|1|0", "NULL|10|1", "NULL|3|0", "free|4|0", "pro|2|0"}));
  struct Case {
    const char* dimension;  // the breakdown's keys besides its id and field
    const char* measure;    // the measure's keys besides its kind, id and aggregation
  } cases[] = {
      {R"(, "textNormalization": "lowercase_trim")", ""},
      {"", R"(, "filters": [{"id": "p", "field": {"kind": "property", "entityId": "e", "property": "event_name"},
                             "operator": "eq", "value": "purchase"}])"},
      {"", R"(, "sourceId": "other")"},
      {"", R"(, "overTime": {"statistic": "avg", "period": "day"})"},
  };
  for (const auto& c : cases) {
    auto spec = document(fmt::format(R"("reportType": "segmentation", "config": {{"breakdownHierarchy": true}},
        "dimensions": [{{"id": "plan", "field": {{"kind": "property", "entityId": "e", "property": "plan"}}{}}}],
        "measures": [{{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "count"{}}}])",
                                     c.dimension, c.measure));
    auto got = answer(w, spec, {"plan", "n", "grouping_id"}).rows;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, hand) << c.dimension << c.measure;
  }
}

// A property named * is that one key of an event's properties, not the
// warehouse's wildcard over all of them: only the event that holds it has a
// value, the others none.
TEST(BuiltEvents, APropertyNamedStarIsThatOneKey) {
  BuiltEvents w;
  w.insert("(13, 'signup', '2024-03-10 12:00:00', 'u7', NULL, '{\"*\": \"star\", \"plan\": \"pro\"}')");
  auto hand = w.hand(fmt::format("SELECT count(*) FROM models.events WHERE {}", kInRange));
  EXPECT_EQ(hand, (std::vector<std::string>{"10"}));
  auto spec = document(std::string(kEvents) + R"(,
      "dimensions": [{"id": "star", "field": {"kind": "property", "entityId": "e", "property": "*"}}],
      "measures": [{"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "count"}])");
  auto got = answer(w, spec, {"star", "n"}).rows;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"NULL|9", "star|1"}));
}

TEST(BuiltEvents, RetentionAndAttributionReadEveryPerson) {
  BuiltEvents w;
  auto retention = prepare(document(R"("reportType": "retention", "config": {"cohortEvent": "signup",
      "returningEvent": "purchase", "granularity": "day", "periods": 2, "retentionType": "on"})"),
                           w.context());
  ASSERT_TRUE(retention) << retention.error().message();
  const auto& r = std::get<PreparedQuery::Retention>(retention->form);
  auto rows = test::rows_of(w.conn, {r.compiled.sql, r.params, {}, {}});
  std::sort(rows.begin(), rows.end());
  // Each signup or purchase up to the end of the last cohort's second period, by day from March 9.
  EXPECT_EQ(rows, w.hand(fmt::format("SELECT {}, datediff('day', DATE '2024-03-09', CAST(\"timestamp\" AS DATE)), "
                                     "CASE event_name WHEN 'signup' THEN 1 ELSE 2 END FROM models.events "
                                     "WHERE \"timestamp\" >= TIMESTAMP '2024-03-09' "
                                     "AND \"timestamp\" < TIMESTAMP '2024-03-15' ORDER BY 1, 2, 3",
                                     kPerson)));
  EXPECT_EQ(rows.size(), 9u);
  auto run = execute(*retention, w.conn, std::nullopt);
  ASSERT_TRUE(run) << run.error().message();
  double cohorts = 0;
  for (const auto& row : std::get<result::QueryRunSuccess>(*run).rows)
    if (row.find("period")->number() == 0) cohorts += row.find("cohort_size")->number().value_or(0);
  EXPECT_EQ(cohorts, 5);  // u1, u2, u3, a4 and u5 each open a cohort

  auto attribution = prepare(document(R"("reportType": "attribution", "config": {"conversionEvent": "purchase",
      "groupBy": "plan", "lookbackDays": 0, "models": ["last_touch"]})"),
                             w.context());
  ASSERT_TRUE(attribution) << attribution.error().message();
  const auto& a = std::get<PreparedQuery::Attribution>(attribution->form);
  auto touches =
      test::rows_of(w.conn, {"SELECT entity_key FROM (" + a.compiled.sql + ") ORDER BY 1", a.params, {}, {}});
  EXPECT_EQ(touches, w.hand(fmt::format("SELECT {} FROM models.events WHERE {} AND (event_name = 'purchase' OR "
                                        "json_extract_string(properties, '$.plan') IS NOT NULL) ORDER BY 1",
                                        kPerson, kInRange)));
  EXPECT_EQ(touches.size(), 8u);
  auto credited = execute(*attribution, w.conn, std::nullopt);
  ASSERT_TRUE(credited) << credited.error().message();
  double conversions = 0;
  for (const auto& row : std::get<result::QueryRunSuccess>(*credited).rows)
    conversions += row.find("conversions")->number().value_or(0);
  EXPECT_EQ(w.hand(fmt::format("SELECT count(*) FROM models.events WHERE {} AND event_name = 'purchase'", kInRange)),
            (std::vector<std::string>{"4"}));
  EXPECT_EQ(conversions, 4);  // the purchases of u1, u2, u3 and a4, each credited once
}

// Periods whose bucket lies after today (March 20) have no answer yet: u6
// signed up today, and the week of March 11's second week is next week.
TEST(BuiltEvents, RetentionLeavesPeriodsAfterTodayEmpty) {
  BuiltEvents w;
  struct Case {
    const char* start;
    const char* end;
    const char* grain;
    std::vector<std::string> rows;  // cohort, period, size, retained users, retention %
  };
  const Case cases[] = {
      {"2024-03-18",
       "2024-03-20",
       "day",
       {"2024-03-20|0|1|1|100", "2024-03-20|1|1|NULL|NULL", "2024-03-20|2|1|NULL|NULL"}},
      {"2024-03-11",
       "2024-03-20",
       "week",
       {"2024-03-11|0|2|2|100", "2024-03-11|1|2|0|0", "2024-03-11|2|2|NULL|NULL", "2024-03-18|0|1|1|100",
        "2024-03-18|1|1|NULL|NULL", "2024-03-18|2|1|NULL|NULL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grain);
    auto spec = spec::read_query_spec(fmt::format(
        R"({{"version": 2, "id": "q", "timeRange": {{"start": "{}", "end": "{}"}}, "reportType": "retention",
        "config": {{"cohortEvent": "signup", "returningEvent": "purchase", "granularity": "{}", "periods": 2,
        "retentionType": "on"}}}})",
        c.start, c.end, c.grain));
    ASSERT_TRUE(spec) << spec.error().detail();
    EXPECT_EQ(answer(w, *spec, {"cohort_date", "period", "cohort_size", "retained_users", "retention_pct"}).rows,
              c.rows);
  }
}

struct ColumnFilterCase {
  const char* property;
  const char* op;
  const char* value;  // JSON
  const char* hand;   // over the row's columns, with x the property's JSON text
  const char* count;
};

// Events in the range that pass one filter, counted by a segmentation over
// events and by a breakdown hierarchy, and by hand.
void count_by_columns(BuiltEvents& w, const std::vector<ColumnFilterCase>& cases) {
  const std::string hierarchy = R"("reportType": "segmentation", "config": {"breakdownHierarchy": true},
      "dimensions": [{"id": "name", "field": {"kind": "property", "entityId": "e", "property": "event_name"}}],
      "measures": [{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "count"}])";
  for (const auto& c : cases) {
    const std::string what = fmt::format("{} {} {}", c.property, c.op, c.value);
    const std::string filter =
        fmt::format(R"("filters": [{{"id": "f", "field": {{"kind": "property", "entityId": "e", "property": "{}"}},
            "operator": "{}", "value": {}}}])",
                    c.property, c.op, c.value);
    auto hand = w.hand(fmt::format(
        "SELECT count(*) FROM (SELECT *, json_extract_string(properties, '$.{}') AS x FROM models.events WHERE {}) "
        "WHERE {}",
        c.property, kInRange, c.hand));
    EXPECT_EQ(hand, (std::vector<std::string>{c.count})) << what;
    EXPECT_EQ(answer(w, document(std::string(kEvents) + ", " + filter), {"count"}).rows, hand) << what;
    auto rolled = answer(w, document(hierarchy + ", " + filter), {"name", "n"}).rows;
    EXPECT_FALSE(rolled.empty()) << what;
    if (!rolled.empty()) EXPECT_EQ(rolled.back(), "NULL|" + hand.front()) << what;
  }
}

// An ordering with a date compares the day of a field that holds times, so
// that on or before a day keeps the whole day and after it starts the next;
// a date-time with a zone is the instant it names. Texts that hold times
// compare so too, not letter by letter.
TEST(BuiltEvents, DatesBoundTheDaysOfTimes) {
  BuiltEvents w;
  w.insert(
      "(13, 'signup', '2024-03-10 12:00:00', 'u7', NULL, '{\"seen\": \"2024-03-10T18:30:00Z\"}'), "
      "(14, 'signup', '2024-03-11 12:00:00', 'u8', NULL, '{\"seen\": \"2024-03-11 01:00:00\"}')");
  count_by_columns(
      w,
      {
          {"timestamp", "lte", R"("2024-03-10")", "CAST(\"timestamp\" AS DATE) <= DATE '2024-03-10'", "6"},
          {"timestamp", "lt", R"("2024-03-10")", "CAST(\"timestamp\" AS DATE) < DATE '2024-03-10'", "2"},
          {"timestamp", "gt", R"("2024-03-10")", "CAST(\"timestamp\" AS DATE) > DATE '2024-03-10'", "5"},
          {"timestamp", "gte", R"("2024-03-11")", "CAST(\"timestamp\" AS DATE) >= DATE '2024-03-11'", "5"},
          {"timestamp", "between", R"(["2024-03-10", "2024-03-11"])",
           "CAST(\"timestamp\" AS DATE) BETWEEN DATE '2024-03-10' AND DATE '2024-03-11'", "8"},
          {"timestamp", "lt", R"("2024-03-10T12:00:00+02:00")", "\"timestamp\" < TIMESTAMP '2024-03-10 10:00:00'", "3"},
          {"timestamp", "gte", R"("2024-03-10 10:00:00")", "\"timestamp\" >= TIMESTAMP '2024-03-10 10:00:00'", "8"},
          {"seen", "lte", R"("2024-03-10")", "x LIKE '2024-03-10%'", "1"},
          {"seen", "lt", R"("2024-03-11T02:00:00+02:00")", "x LIKE '2024-03-10%'", "1"},
          {"seen", "gt", R"("2024-03-10")", "x LIKE '2024-03-11%'", "1"},
      });
}

}  // namespace
}  // namespace tarvo_query::bridge
