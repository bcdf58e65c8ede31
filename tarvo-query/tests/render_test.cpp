#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/catalog/catalog.hpp"
#include "query/planner/planner.hpp"
#include "query/render/aggregate.hpp"
#include "query/render/stream.hpp"
#include "support/run_sql.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query::render {
namespace {

using error::QueryError;
using ir::FieldRef;
using ir::SqlParam;
using registry::FieldBinding;
using registry::ValueType;

// Eight New York events around the clock change of 2024-03-10 (one deleted,
// one with a NULL is_deleted, amounts as JSON text) and three people.
struct Warehouse {
  duck::Connection conn = test::warehouse({
      "CREATE SCHEMA gold",
      "CREATE TABLE gold.events(vuid VARCHAR, person_key BIGINT, event_name VARCHAR, event_time TIMESTAMP, "
      "properties VARCHAR, is_deleted BOOLEAN)",
      "INSERT INTO gold.events VALUES "
      "('u1', 1, 'signup', '2024-03-09 14:00:00', '{\"amount\": \"10\", \"plan\": \"pro\"}', false), "
      "('u1', 1, 'checkout', '2024-03-10 06:00:00', '{}', false), "
      "('u1', 1, 'purchase', '2024-03-10 06:30:00', '{\"amount\": \"5\"}', false), "
      "('u2', 2, 'signup', '2024-03-10 07:30:00', '{\"amount\": \"7\"}', NULL), "
      "('u2', 2, 'purchase', '2024-03-10 12:00:00', '{\"amount\": \"20\", \"plan\": \"free\"}', false), "
      "('u3', 3, 'signup', '2024-03-11 03:30:00', '{\"amount\": \"1\"}', true), "
      "('u3', 3, 'purchase', '2024-03-11 04:30:00', '{\"amount\": \"2\"}', false), "
      "('u4', NULL, 'signup', '2024-03-12 15:00:00', '{\"amount\": \"x\"}', false)",
      "CREATE TABLE gold.people(person_key BIGINT, plan VARCHAR, signup_day DATE)",
      "INSERT INTO gold.people VALUES (1, 'pro', '2024-03-09'), (2, 'free', '2024-03-10'), (3, 'pro', '2024-03-11')",
  });
  registry::SemanticRegistry registry;
  Warehouse() {
    auto catalog = catalog::CatalogSnapshot::from_connection(conn);
    EXPECT_TRUE(catalog);
    registry = registry::SemanticRegistry::from_catalog(*catalog);
    // Preparation adds the JSON properties a query names.
    auto& events = registry.datasets.at("events");
    events.fields.insert_or_assign(
        "plan", registry::FieldDef{"plan", {FieldBinding::Json{"properties", "plan", ValueType::Text}}});
    events.fields.insert_or_assign(
        "amount", registry::FieldDef{"amount", {FieldBinding::Json{"properties", "amount", ValueType::Text}}});
  }
};

ir::FilterExpr pred(FieldRef field, ir::FilterOp op, std::vector<SqlParam> values) {
  return {ir::FilterExpr::Predicate{std::move(values), std::move(field), op}};
}
ir::AggregateQuery over_events() {
  ir::AggregateQuery q;
  q.source.source = ir::AggregateSource::Dataset{"events"};
  return q;
}
ir::DimSpec dim(std::string alias, ir::DimKind kind) { return {std::move(alias), std::move(kind)}; }

std::expected<RenderedSql, QueryError> rendered(const ir::LogicalQuery& query, const registry::SemanticRegistry& r) {
  auto plan = planner::plan_query(query, r);
  if (!plan) return std::unexpected(plan.error());
  return render_plan(*plan);
}

TEST(RenderAggregate, OneSelectWithParametersInTextOrder) {
  Warehouse w;
  auto q = over_events();
  q.dimensions.push_back(dim("plan", {ir::DimKind::Field{FieldRef::local("plan")}}));
  q.dimensions.push_back(dim("day", {ir::DimKind::Day{FieldRef::local("event_time"), -300}}));
  q.measures.push_back({"events", {ir::MeasureExpr::CountAll{}}});
  q.filters.push_back(
      pred(FieldRef::local("event_name"), ir::FilterOp::In, {SqlParam{"signup"}, SqlParam{"purchase"}}));
  q.order_by.push_back({"day", false});
  q.order_by.push_back({"plan", true});
  q.limit = 100;
  auto sql = rendered({q}, w.registry);
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(sql->sql,
            "SELECT\n"
            "  json_extract_string(\"t0\".\"properties\", '$.plan') AS \"plan\",\n"
            "  CAST((\"t0\".\"event_time\" + INTERVAL (-300) MINUTE) AS DATE) AS \"day\",\n"
            "  COUNT(*) AS \"events\"\n"
            "FROM \"gold\".\"events\" \"t0\"\n"
            "WHERE \"t0\".\"event_name\" IN (?, ?)\n"
            "GROUP BY json_extract_string(\"t0\".\"properties\", '$.plan'), CAST((\"t0\".\"event_time\" + INTERVAL "
            "(-300) MINUTE) AS DATE)\n"
            "ORDER BY \"day\" ASC, \"plan\" DESC\n"
            "LIMIT ?");
  EXPECT_EQ(sql->params, (std::vector<SqlParam>{{"signup"}, {"purchase"}, {std::int64_t{100}}}));
  EXPECT_EQ(sql->tables, (std::vector<std::string>{"gold.events"}));
  EXPECT_EQ(test::rows_of(w.conn, *sql), (std::vector<std::string>{"pro|2024-03-09|1", "free|2024-03-10|1",
                                                                   "NULL|2024-03-10|4", "NULL|2024-03-12|1"}));
  // Rendering the plan again gives the same bytes.
  EXPECT_EQ(*sql, *rendered({q}, w.registry));
}

TEST(RenderAggregate, FieldsOfEveryKind) {
  Warehouse w;
  struct Case {
    ir::DimKind kind;
    const char* sql;
  } cases[] = {
      {{ir::DimKind::Day{FieldRef::local("event_time"), 0}}, "CAST(\"t0\".\"event_time\" AS DATE)"},
      {{ir::DimKind::Week{FieldRef::local("event_time"), 60}},
       "CAST(date_trunc('week', CAST((\"t0\".\"event_time\" + INTERVAL (60) MINUTE) AS DATE)) AS DATE)"},
      {{ir::DimKind::Month{FieldRef::local("event_time"), 0}},
       "CAST(date_trunc('month', CAST(\"t0\".\"event_time\" AS DATE)) AS DATE)"},
      {{ir::DimKind::TopBucket{FieldRef::local("person_key"), 3, 3}},
       "CASE WHEN \"t0\".\"person_key\" >= 3 THEN 3 ELSE \"t0\".\"person_key\" END"},
  };
  for (const auto& c : cases) {
    auto q = over_events();
    q.dimensions.push_back(dim("d", c.kind));
    auto sql = rendered({q}, w.registry);
    ASSERT_TRUE(sql);
    EXPECT_EQ(sql->sql, fmt::format("SELECT\n  {0} AS \"d\"\nFROM \"gold\".\"events\" \"t0\"\nGROUP BY {0}", c.sql));
  }
  auto bad = over_events();
  bad.dimensions.push_back(dim("my day", {ir::DimKind::Field{FieldRef::local("vuid")}}));
  bad.measures.push_back({"n-1", {ir::MeasureExpr::CountAll{}}});
  EXPECT_EQ(rendered({bad}, w.registry).error(),
            QueryError::invalid_query("Invalid dimension alias identifier: \"my day\""));
}

// Roll-up rows carry the GROUPING() bits, so a rolled-up plan is not a missing plan.
TEST(RenderAggregate, GroupingSetsTellRollUpsFromNulls) {
  Warehouse w;
  auto q = over_events();
  q.dimensions.push_back(dim("event", {ir::DimKind::Field{FieldRef::local("event_name")}}));
  q.dimensions.push_back(dim("plan", {ir::DimKind::Field{FieldRef::local("plan")}}));
  q.measures.push_back({"n", {ir::MeasureExpr::CountAll{}}});
  q.grouping_sets = std::vector<std::vector<std::uint32_t>>{{0, 1}, {0}, {}};
  q.filters.push_back(pred(FieldRef::local("event_name"), ir::FilterOp::Eq, {SqlParam{"purchase"}}));
  q.order_by = {{"event", false}, {"plan", false}, {"n", false}};
  auto sql = rendered({q}, w.registry);
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_NE(
      sql->sql.find("\nGROUP BY GROUPING SETS ((\"t0\".\"event_name\", json_extract_string(\"t0\".\"properties\", "
                    "'$.plan')), (\"t0\".\"event_name\"), ())"),
      std::string::npos)
      << sql->sql;
  EXPECT_EQ(test::rows_of(w.conn, *sql),
            (std::vector<std::string>{"purchase|free|1|0", "purchase|NULL|2|0", "purchase|NULL|3|1", "NULL|NULL|3|3"}));
}

TEST(RenderAggregate, JoinsAndSubqueries) {
  Warehouse w;
  auto q = over_events();
  q.dimensions.push_back(dim("plan", {ir::DimKind::Field{FieldRef::join("person", "plan")}}));
  q.measures.push_back({"people", {ir::MeasureExpr::CountDistinct{FieldRef::local("vuid")}}});
  q.filters.push_back(pred(FieldRef::local("event_name"), ir::FilterOp::Eq, {SqlParam{"signup"}}));
  auto inner = rendered({q}, w.registry);
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_NE(inner->sql.find("FROM \"gold\".\"events\" \"t0\"\nINNER JOIN \"gold\".\"people\" \"j1\" ON "
                            "\"j1\".\"person_key\" = \"t0\".\"person_key\"\n"),
            std::string::npos)
      << inner->sql;
  EXPECT_EQ(inner->join_edges, (std::vector<std::string>{"person"}));
  EXPECT_EQ(inner->tables, (std::vector<std::string>{"gold.events", "gold.people"}));

  ir::AggregateQuery outer;
  outer.source.source = ir::AggregateSource::Subquery{q};
  outer.measures.push_back(
      {"biggest",
       {ir::MeasureExpr::Filtered{pred(FieldRef::local("plan"), ir::FilterOp::Neq, {SqlParam{"none"}}),
                                  ir::MeasureExpr{ir::MeasureExpr::Max{FieldRef::local("people")}}}}});
  outer.filters.push_back(pred(FieldRef::local("people"), ir::FilterOp::Gt, {SqlParam{std::int64_t{0}}}));
  auto sql = rendered({outer}, w.registry);
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(sql->sql,
            "SELECT\n  MAX(\"sub0\".\"people\") FILTER (WHERE \"sub0\".\"plan\" <> ?) AS \"biggest\"\nFROM (\n"
            "  SELECT\n    \"j1\".\"plan\" AS \"plan\",\n    COUNT(DISTINCT \"t0\".\"vuid\") AS \"people\"\n"
            "  FROM \"gold\".\"events\" \"t0\"\n  INNER JOIN \"gold\".\"people\" \"j1\" ON \"j1\".\"person_key\" = "
            "\"t0\".\"person_key\"\n  WHERE \"t0\".\"event_name\" = ?\n  GROUP BY \"j1\".\"plan\"\n) \"sub0\"\n"
            "WHERE \"sub0\".\"people\" > ?");
  EXPECT_EQ(sql->params, (std::vector<SqlParam>{{"none"}, {"signup"}, {std::int64_t{0}}}));
  EXPECT_EQ(test::rows_of(w.conn, *sql), (std::vector<std::string>{"2"}));  // pro: u1 and u3
}

TEST(RenderAggregate, ComparisonWindowsOneRangeWhenTheyTouch) {
  Warehouse w;
  auto base = over_events();
  base.measures.push_back({"n", {ir::MeasureExpr::CountAll{}}});
  struct Case {
    const char *cs, *ce, *ps, *pe;
    bool or_clause;
  } cases[] = {
      {"2024-02-01", "2024-02-29", "2024-01-01", "2024-01-31", false},
      {"2024-02-01", "2024-02-29", "2024-01-01", "2024-01-30", true},
      {"2024-03-10", "2024-03-10", "2024-03-09", "2024-03-09", false},
  };
  for (const auto& c : cases) {
    auto q = base;
    q.comparison = ir::PeriodComparison{FieldRef::local("event_time"), {c.cs}, {c.ce}, {c.ps}, {c.pe}, false, false};
    auto sql = rendered({q}, w.registry);
    ASSERT_TRUE(sql) << sql.error().message();
    const std::string window =
        "\"t0\".\"event_time\" >= CAST(? AS TIMESTAMP) AND \"t0\".\"event_time\" <= CAST(? AS TIMESTAMP)";
    std::string where = fmt::format("\nWHERE {}", window);
    if (c.or_clause) where += fmt::format("\n  AND (({0}) OR ({0}))", window);
    EXPECT_EQ(sql->sql, fmt::format("SELECT\n  COUNT(*) FILTER (WHERE {0}) AS \"n\",\n  COUNT(*) FILTER (WHERE {0}) AS "
                                    "\"n_previous\"\nFROM \"gold\".\"events\" \"t0\"{1}",
                                    window, where));
    std::vector<SqlParam> params{{c.cs}, {c.ce}, {c.ps}, {c.pe}, {std::min<std::string>(c.cs, c.ps)}, {c.ce}};
    if (c.or_clause) params.insert(params.end(), {{c.cs}, {c.ce}, {c.ps}, {c.pe}});
    EXPECT_EQ(sql->params, params);
  }
}

TEST(RenderExpressions, FiltersMeasuresAndTheirMends) {
  Warehouse w;
  const auto& events = w.registry.datasets.at("events");
  FieldScope scope{FieldScope::Single{"t0", &events}};
  auto time = FieldRef::local("event_time");
  // Each case's rows are counted too, against a hand-written predicate of
  // the same question (over a, the amount, and p, the plan, as JSON text);
  // DuckDB refuses the one that sets an integer beside timestamps, which
  // shows the placeholders alone.
  struct Case {
    ir::FilterExpr filter;
    const char* sql;
    std::size_t params;
    const char* hand;
  } cases[] = {
      {{ir::FilterExpr::And{}}, "TRUE", 0, "TRUE"},
      {{ir::FilterExpr::Or{}}, "FALSE", 0, "FALSE"},
      {{ir::FilterExpr::And{{pred(FieldRef::local("vuid"), ir::FilterOp::IsNull, {})}}},
       "(\"t0\".\"vuid\" IS NULL)",
       0,
       "vuid IS NULL"},
      {pred(time, ir::FilterOp::In, {SqlParam{"2024-03-10"}, SqlParam{"2024-03-11"}, SqlParam{std::int64_t{5}}}),
       "\"t0\".\"event_time\" IN (CAST(? AS TIMESTAMP), CAST(? AS TIMESTAMP), ?)", 3, nullptr},
      {pred(time, ir::FilterOp::In, {SqlParam{"2024-03-10 06:00:00"}, SqlParam{"2024-03-11 04:30:00"}}),
       "\"t0\".\"event_time\" IN (CAST(? AS TIMESTAMP), CAST(? AS TIMESTAMP))", 2,
       "event_time IN (TIMESTAMP '2024-03-10 06:00:00', TIMESTAMP '2024-03-11 04:30:00')"},
      {pred(FieldRef::local("vuid"), ir::FilterOp::Eq, {SqlParam{"a"}, SqlParam{"b"}}), "\"t0\".\"vuid\" = ?", 1,
       "vuid = 'a'"},
      {pred(FieldRef::local("vuid"), ir::FilterOp::Eq, {SqlParam{"u1"}, SqlParam{"u2"}}), "\"t0\".\"vuid\" = ?", 1,
       "vuid = 'u1'"},
      {pred(FieldRef::local("vuid"), ir::FilterOp::In, {}), "FALSE", 0, "FALSE"},
      {pred(FieldRef::local("vuid"), ir::FilterOp::NotIn, {}), "TRUE", 0, "TRUE"},
      {pred(FieldRef::local("person_key"), ir::FilterOp::Contains, {SqlParam{"1"}}),
       "CONTAINS(LOWER(CAST(\"t0\".\"person_key\" AS VARCHAR)), LOWER(CAST(? AS VARCHAR)))", 1, "person_key = 1"},
      // Equality with null is a test for a missing value, as on the native road.
      {pred(FieldRef::local("vuid"), ir::FilterOp::Eq, {SqlParam{}}), "\"t0\".\"vuid\" IS NULL", 0, "vuid IS NULL"},
      {pred(FieldRef::local("vuid"), ir::FilterOp::Neq, {SqlParam{}}), "\"t0\".\"vuid\" IS NOT NULL", 0,
       "vuid IS NOT NULL"},
      // Numbers kept as JSON text meet numbers as numbers, and texts that read as numbers in an ordering.
      {pred(FieldRef::local("amount"), ir::FilterOp::Gt, {SqlParam{std::int64_t{6}}}),
       "TRY_CAST(json_extract_string(\"t0\".\"properties\", '$.amount') AS DOUBLE) > ?", 1,
       "TRY_CAST(a AS DOUBLE) > 6"},
      {pred(FieldRef::local("amount"), ir::FilterOp::Gt, {SqlParam{"6"}}),
       "TRY_CAST(json_extract_string(\"t0\".\"properties\", '$.amount') AS DOUBLE) > ?", 1,
       "TRY_CAST(a AS DOUBLE) > 6"},
      {pred(FieldRef::local("amount"), ir::FilterOp::Lte, {SqlParam{"5.5"}}),
       "TRY_CAST(json_extract_string(\"t0\".\"properties\", '$.amount') AS DOUBLE) <= ?", 1,
       "TRY_CAST(a AS DOUBLE) <= 5.5"},
      {pred(FieldRef::local("amount"), ir::FilterOp::Eq, {SqlParam{"10"}}),
       "json_extract_string(\"t0\".\"properties\", '$.amount') = ?", 1, "a = '10'"},
      {pred(FieldRef::local("amount"), ir::FilterOp::Gte, {SqlParam{"x"}}),
       "json_extract_string(\"t0\".\"properties\", '$.amount') >= ?", 1, "a >= 'x'"},
      // A null in a list is a test for a missing value, as equality with null is.
      {pred(FieldRef::local("plan"), ir::FilterOp::In, {SqlParam{"free"}, SqlParam{}}),
       "(json_extract_string(\"t0\".\"properties\", '$.plan') IN (?) OR json_extract_string(\"t0\".\"properties\", "
       "'$.plan') IS NULL)",
       1, "p IS NULL OR p = 'free'"},
      {pred(FieldRef::local("plan"), ir::FilterOp::NotIn, {SqlParam{"free"}, SqlParam{}}),
       "(json_extract_string(\"t0\".\"properties\", '$.plan') NOT IN (?) AND "
       "json_extract_string(\"t0\".\"properties\", "
       "'$.plan') IS NOT NULL)",
       1, "p IS NOT NULL AND p <> 'free'"},
      {pred(FieldRef::local("plan"), ir::FilterOp::In, {SqlParam{}}),
       "json_extract_string(\"t0\".\"properties\", '$.plan') IS NULL", 0, "p IS NULL"},
      {pred(FieldRef::local("plan"), ir::FilterOp::NotIn, {SqlParam{}}),
       "json_extract_string(\"t0\".\"properties\", '$.plan') IS NOT NULL", 0, "p IS NOT NULL"},
  };
  for (const auto& c : cases) {
    Params params;
    auto sql = render_filter(c.filter, scope, params);
    ASSERT_TRUE(sql) << c.sql << ": " << sql.error().message();
    EXPECT_EQ(*sql, c.sql);
    EXPECT_EQ(params.size(), c.params) << c.sql;
    if (c.hand == nullptr) continue;
    auto hand = test::rows_of(
        w.conn, {fmt::format("SELECT count(*) FROM (SELECT *, json_extract_string(properties, '$.amount') AS a, "
                             "json_extract_string(properties, '$.plan') AS p FROM gold.events) WHERE {}",
                             c.hand),
                 {},
                 {},
                 {}});
    EXPECT_EQ(test::rows_of(w.conn, {"SELECT count(*) FROM gold.events t0 WHERE " + *sql, params, {}, {}}), hand)
        << c.sql;
  }
  const std::map<std::string, ir::BoundField> none;
  struct Refusal {
    FieldScope scope;
    ir::FilterExpr filter;
    QueryError error;
  } refusals[] = {
      {scope, pred(time, ir::FilterOp::Gt, {}), QueryError::invalid_query("Comparison filter requires a value.")},
      {scope, pred(time, ir::FilterOp::Contains, {}), QueryError::invalid_query("Contains filter requires a value.")},
      {scope, pred(FieldRef::local("nope"), ir::FilterOp::IsNull, {}),
       QueryError::missing_field("Dataset \"events\" has no field \"nope\".")},
      {scope, pred(FieldRef::join("person", "plan"), ir::FilterOp::IsNull, {}),
       QueryError::unsupported("Single dataset cannot resolve join edge \"person\".")},
      {{FieldScope::Subquery{"sub0"}},
       pred(FieldRef::join("person", "plan"), ir::FilterOp::IsNull, {}),
       QueryError::unsupported("Subquery cannot resolve join edge \"person\".")},
      {{FieldScope::Subquery{"sub0"}},
       pred(FieldRef::local("a-b"), ir::FilterOp::IsNull, {}),
       QueryError::invalid_query("Invalid column identifier: \"a-b\"")},
      {{FieldScope::Cohort{"e", &events, "p", &events, "person"}},
       pred(FieldRef::join("org", "x"), ir::FilterOp::IsNull, {}),
       QueryError::unsupported("Cohort join edge \"org\" does not match \"person\".")},
      {{FieldScope::Keyed{&none}},
       pred(time, ir::FilterOp::IsNull, {}),
       QueryError::execution("Unbound field reference key \"local:event_time\".")},
  };
  for (const auto& r : refusals) {
    Params params;
    EXPECT_EQ(render_filter(r.filter, r.scope, params).error(), r.error);
  }

  // Sums of numbers kept as JSON text read them as numbers; text that is no number is NULL.
  auto q = over_events();
  q.measures.push_back({"amount", {ir::MeasureExpr::Sum{FieldRef::local("amount")}}});
  q.measures.push_back({"big", {ir::MeasureExpr::CountAll{}}});
  q.measures[1].expr = {ir::MeasureExpr::Filtered{pred(FieldRef::local("amount"), ir::FilterOp::Gte, {SqlParam{10.0}}),
                                                  ir::MeasureExpr{ir::MeasureExpr::CountAll{}}}};
  q.filters.push_back(pred(FieldRef::local("is_deleted"), ir::FilterOp::Neq, {SqlParam{true}}));
  auto sql = rendered({q}, w.registry);
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(test::rows_of(w.conn, *sql), (std::vector<std::string>{"37.0|2"}));
  EXPECT_EQ(render_arith(ir::ArithOp::Div, "a", "b"), "(CAST((a) AS DOUBLE) / NULLIF(CAST((b) AS DOUBLE), 0))");
}

ir::FunnelQuery funnel(std::vector<std::string> events) {
  ir::FunnelQuery q{"events", "vuid", "event_time", "event_name", {}, {}, {}, {}, 86400000, false, false, 0};
  for (auto& e : events) q.steps.push_back({e, e, {}});
  return q;
}

TEST(RenderFunnel, SimpleCaseAndBitOrMasks) {
  Warehouse w;
  auto simple = rendered({funnel({"signup", "checkout", "purchase"})}, w.registry);
  ASSERT_TRUE(simple) << simple.error().message();
  EXPECT_EQ(simple->sql,
            "SELECT\n  CAST(\"t0\".\"vuid\" AS VARCHAR) AS entity_key,\n  epoch_us(\"t0\".\"event_time\") AS time_ms,\n"
            "  CASE \"t0\".\"event_name\" WHEN ? THEN 1 WHEN ? THEN 2 WHEN ? THEN 4 ELSE 0 END AS step_mask\n"
            "FROM \"gold\".\"events\" t0\nWHERE \"t0\".\"vuid\" IS NOT NULL\n  AND \"t0\".\"event_name\" IN (?, ?, ?)");
  EXPECT_EQ(simple->params.size(), 6u);
  auto rows = test::rows_of(w.conn, *simple);
  EXPECT_EQ(rows.size(), 8u);

  auto repeated = funnel({"signup", "purchase", "signup"});
  repeated.steps[1].filters.push_back(pred(FieldRef::local("amount"), ir::FilterOp::Gte, {SqlParam{std::int64_t{5}}}));
  repeated.constant_field = "person_key";
  repeated.breakdown_field = "plan";
  auto masked = rendered({repeated}, w.registry);
  ASSERT_TRUE(masked) << masked.error().message();
  EXPECT_EQ(
      masked->sql,
      "SELECT\n  CAST(\"t0\".\"vuid\" AS VARCHAR) AS entity_key,\n  epoch_us(\"t0\".\"event_time\") AS time_ms,\n"
      "  CAST(((CASE WHEN \"t0\".\"event_name\" = ? THEN 1 ELSE 0 END) | (CASE WHEN \"t0\".\"event_name\" = ? AND "
      "TRY_CAST(json_extract_string(\"t0\".\"properties\", '$.amount') AS DOUBLE) >= ? THEN 2 ELSE 0 END) | (CASE "
      "WHEN \"t0\".\"event_name\" = ? THEN 4 ELSE 0 END)) AS UINTEGER) AS step_mask,\n"
      "  CAST(\"t0\".\"person_key\" AS BIGINT) AS constant_key,\n"
      "  CAST(json_extract_string(\"t0\".\"properties\", '$.plan') AS VARCHAR) AS breakdown_val\n"
      "FROM \"gold\".\"events\" t0\nWHERE \"t0\".\"vuid\" IS NOT NULL\n  AND \"t0\".\"person_key\" IS NOT NULL\n"
      "  AND \"t0\".\"event_name\" IN (?, ?)");
  EXPECT_EQ(masked->params,
            (std::vector<SqlParam>{{"signup"}, {"purchase"}, {std::int64_t{5}}, {"signup"}, {"signup"}, {"purchase"}}));
  rows = test::rows_of(w.conn, *masked);
  std::sort(rows.begin(), rows.end());
  // u4 has no person; u1's signup satisfies the first and third steps.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], "u1|1709992800000000|5|1|pro");
  EXPECT_EQ(rows[1], "u1|1710052200000000|2|1|NULL");
}

TEST(RenderCohort, OneStatementAndHybridParts) {
  Warehouse w;
  ir::CohortQuery q{"events", "person_key", "event_time", "person", "signup_day", {}, {{"activity_bucket", false}}, 0,
                    0};
  auto one = rendered({q}, w.registry);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->sql,
            "SELECT\n  CAST(\"e\".\"event_time\" AS DATE) AS activity_bucket,\n  CAST(\"p\".\"signup_day\" AS DATE) AS "
            "cohort_bucket,\n  COUNT(DISTINCT \"e\".\"person_key\") AS active_people\nFROM \"gold\".\"events\" e\n"
            "INNER JOIN \"gold\".\"people\" p ON p.\"person_key\" = e.\"person_key\"\nGROUP BY 1, 2\n"
            "ORDER BY \"activity_bucket\" ASC");
  EXPECT_EQ(day_bucket_sql("x", 1, 120), "CAST(date_trunc('week', CAST((x + INTERVAL (120) MINUTE) AS DATE)) AS DATE)");
  EXPECT_EQ(day_bucket_sql("x", 2, 120), "x");

  q.filters.push_back(pred(FieldRef::join("person", "plan"), ir::FilterOp::Eq, {SqlParam{"pro"}}));
  q.filters.push_back(pred(FieldRef::local("event_name"), ir::FilterOp::Eq, {SqlParam{"purchase"}}));
  auto plan = planner::plan_cohort(q, w.registry);
  ASSERT_TRUE(plan);
  auto hybrid = render_cohort_hybrid_parts(*plan);
  ASSERT_TRUE(hybrid) << hybrid.error().message();
  EXPECT_EQ(hybrid->people_lookup.sql,
            "SELECT CAST(\"p\".\"person_key\" AS BIGINT) AS person_key, CAST(\"p\".\"signup_day\" AS DATE) AS "
            "cohort_bucket\nFROM \"gold\".\"people\" p\nWHERE \"p\".\"plan\" = ?");
  EXPECT_EQ(
      hybrid->activity_pairs.sql,
      "SELECT DISTINCT CAST(\"e\".\"event_time\" AS DATE) AS activity_bucket, CAST(\"e\".\"person_key\" AS BIGINT) "
      "AS person_key\nFROM \"gold\".\"events\" e\nWHERE \"e\".\"person_key\" IS NOT NULL\n  AND "
      "\"e\".\"event_name\" = ?");
  EXPECT_EQ(test::rows_of(w.conn, hybrid->people_lookup), (std::vector<std::string>{"1|2024-03-09", "3|2024-03-11"}));
  auto pairs = test::rows_of(w.conn, hybrid->activity_pairs);
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::string>{"2024-03-10|1", "2024-03-10|2", "2024-03-11|3"}));

  q.filters = {{ir::FilterExpr::Or{{pred(FieldRef::join("person", "plan"), ir::FilterOp::Eq, {SqlParam{"pro"}}),
                                    pred(FieldRef::local("event_name"), ir::FilterOp::Eq, {SqlParam{"x"}})}}}};
  EXPECT_EQ(
      render_cohort_hybrid_parts(*planner::plan_cohort(q, w.registry)).error(),
      QueryError::unsupported("Cross-table OR filter cannot be pushed down independently in hybrid cohort split."));
}

TEST(RenderPlan, BlendsHaveNoStatement) {
  Warehouse w;
  auto side = over_events();
  side.measures.push_back({"n", {ir::MeasureExpr::CountAll{}}});
  ir::BlendQuery blend{{}, {}, {}, ir::LogicalQuery{side}, ir::LogicalQuery{side}};
  auto sql = rendered({blend}, w.registry);
  ASSERT_FALSE(sql);
  EXPECT_EQ(sql.error().kind(), QueryError::Kind::Unsupported);
}

}  // namespace
}  // namespace tarvo_query::render
