/*
 * Exercises the planner against a small in-memory registry, checking both the plans it builds and
 * the exact error it returns when it refuses a query. Small builders produce valid base queries;
 * the table-driven tests copy or rebuild a base, break it through a callback and compare the whole
 * error, so message text and the order of checks are part of what is pinned. The success tests
 * look inside the returned plan at sorted table names, join aliases, field bindings and nested
 * subplans. No SQL is run, so the tables need only names and columns, never rows.
 */
#include "query/planner/planner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvo_query::planner {
namespace {

using error::QueryError;
using ir::FieldRef;
using registry::DatasetDef;
using registry::SemanticRegistry;

// Events with a person edge to people, and an "org" edge to ad_data keyed by
// a field the events lack unless asked.
SemanticRegistry fixture() {
  std::map<catalog::TableRef, catalog::PhysicalTable> tables;
  auto add = [&](const char* schema, const char* table, std::vector<std::string> columns) {
    catalog::PhysicalTable t{schema, table, columns, {}};
    // Even v_spend is VARCHAR, yet a Sum over it plans successfully below, so these tests do not
    // depend on numeric column types.
    for (auto& c : columns) t.column_types[c] = "VARCHAR";
    tables.emplace(catalog::TableRef{schema, table}, std::move(t));
  };
  add("gold", "events", {"vuid", "person_key", "event_name", "event_time", "country", "account"});
  add("gold", "people", {"person_key", "plan", "signup_week"});
  add("gold", "ad_data", {"v_account_id", "v_spend"});
  // Only the org edge is added by hand afterwards. The person edge that many tests use comes out
  // of from_catalog itself, so renaming person_key or the people table here can remove it.
  auto registry = SemanticRegistry::from_catalog(catalog::CatalogSnapshot(std::move(tables)));
  // The edge matches account on events to v_account_id on ad_data. It is a Left join, which the
  // cohort test relies on to get a refusal.
  registry.datasets.at("events").join_edges.push_back(
      registry::LazyJoinEdge{"org", "ad_data", "account", "v_account_id", registry::JoinType::Left});
  return registry;
}

ir::FilterExpr eq(FieldRef field, std::string value) {
  return {ir::FilterExpr::Predicate{{ir::SqlParam{std::move(value)}}, std::move(field), ir::FilterOp::Eq}};
}
ir::DimSpec dim(std::string alias, FieldRef field) {
  return {std::move(alias), {ir::DimKind::Field{std::move(field)}}};
}
ir::MeasureSpec count(std::string alias) { return {std::move(alias), {ir::MeasureExpr::CountAll{}}}; }
// The result has no dimensions or measures, which the planner refuses as it stands, so a caller
// must add at least one before expecting a plan.
ir::AggregateQuery over(std::string dataset) {
  ir::AggregateQuery q;
  q.source.source = ir::AggregateSource::Dataset{std::move(dataset)};
  return q;
}

// Several cases carry two faults at once, and the error that comes back shows which check runs
// first. Alias checks therefore have to stay ahead of dataset lookup for this table to pass.
TEST(PlanAggregate, RefusalsInCheckOrder) {
  auto registry = fixture();
  auto base = over("events");
  base.measures.push_back(count("n"));
  struct Case {
    const char* what;
    std::function<void(ir::AggregateQuery&)> change;
    QueryError error;
  } cases[] = {
      {"nothing to compute", [](auto& q) { q.measures.clear(); },
       QueryError::invalid_query("Aggregate query requires at least one dimension or measure.")},
      {"grouping set index",
       [](auto& q) {
         q.dimensions.push_back(dim("c", FieldRef::local("country")));
         // One dimension makes 0 the only valid index. The set {0} and the empty set pass, and {1}
         // is the first to fail, which gives "index 1 out of bounds for 1 dimensions".
         q.grouping_sets = std::vector<std::vector<std::uint32_t>>{{0}, {}, {1}};
       },
       QueryError::invalid_query("grouping_sets index 1 out of bounds for 1 dimensions.")},
      {"unknown order alias before unknown dataset",
       [](auto& q) {
         // Without a comparison, the measure n yields only the output name n, so n_previous is
         // unknown. The dataset is made wrong as well, to prove that the alias is reported first.
         q.order_by.push_back({"n_previous", true});
         q.source.source = ir::AggregateSource::Dataset{"nowhere"};
       },
       QueryError::invalid_query("ORDER BY references unknown output alias \"n_previous\".")},
      {"change alias needs change_pct",
       [](auto& q) {
         // A comparison is present here, but its last flag is false, so n_change_pct is still not
         // an output name. The initializer is positional; a new member in the struct would shift
         // these values.
         q.comparison = ir::PeriodComparison{FieldRef::local("event_time"), {}, {}, {}, {}, true, false};
         q.order_by.push_back({"n_change_pct", false});
       },
       QueryError::invalid_query("ORDER BY references unknown output alias \"n_change_pct\".")},
      {"unknown dataset", [](auto& q) { q.source.source = ir::AggregateSource::Dataset{"nowhere"}; },
       QueryError::missing_table("Unknown semantic dataset \"nowhere\".")},
      {"undeclared edge", [](auto& q) { q.filters.push_back(eq(FieldRef::join("team", "x"), "a")); },
       QueryError::missing_field("Dataset \"events\" has no join edge \"team\".")},
      {"joined field", [](auto& q) { q.dimensions.push_back(dim("p", FieldRef::join("person", "tier"))); },
       QueryError::missing_field("Dataset \"people\" has no field \"tier\".")},
      {"local field", [](auto& q) { q.dimensions.push_back(dim("p", FieldRef::local("Country"))); },
       QueryError::missing_field("Dataset \"events\" has no field \"Country\".")},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one case's change from leaking into the next.
    auto q = base;
    c.change(q);
    auto plan = plan_aggregate(q, registry);
    // The assertion stops the test before error() is read from a plan that unexpectedly succeeded;
    // the label tells which case it was.
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error(), c.error) << c.what;
  }
}

// The query touches ad_data only through the org edge. Each case removes one thing that edge
// needs: the key on events, the target dataset, or the key on ad_data.
TEST(PlanAggregate, EdgeChecks) {
  auto q = over("events");
  q.dimensions.push_back(dim("spend", FieldRef::join("org", "v_spend")));
  struct Case {
    std::function<void(SemanticRegistry&)> change;
    QueryError error;
  } cases[] = {
      {[](auto& r) { r.datasets.at("events").fields.erase("account"); },
       QueryError::missing_field("Dataset \"events\" has no field \"account\".")},
      {[](auto& r) { r.datasets.erase("ad_data"); },
       QueryError::missing_table("Unknown semantic dataset \"ad_data\".")},
      {[](auto& r) { r.datasets.at("ad_data").fields.erase("v_account_id"); },
       QueryError::missing_field("Dataset \"ad_data\" has no field \"v_account_id\".")},
  };
  for (const auto& c : cases) {
    // The changes erase registry entries, so each case needs its own registry rather than its own
    // query.
    auto registry = fixture();
    c.change(registry);
    EXPECT_EQ(plan_aggregate(q, registry).error(), c.error);
  }
  // A declared edge that no field uses is never checked.
  auto registry = fixture();
  registry.datasets.erase("ad_data");
  auto plain = over("events");
  plain.measures.push_back(count("n"));
  EXPECT_TRUE(plan_aggregate(plain, registry));
}

TEST(PlanAggregate, JoinsByEdgeNameAndOneBindingPerKey) {
  auto registry = fixture();
  auto q = over("events");
  // The alias spend is used for this dimension and again for the measure below. Planning still
  // succeeds, because bindings are keyed by edge and field, not by output alias.
  q.dimensions.push_back(dim("spend", FieldRef::join("person", "plan")));
  q.dimensions.push_back(dim("country", FieldRef::local("country")));
  q.measures.push_back({"spend", {ir::MeasureExpr::Sum{FieldRef::join("org", "v_spend")}}});
  q.filters.push_back(eq(FieldRef::local("country"), "DE"));
  q.filters.push_back(eq(FieldRef::join("person", "plan"), "pro"));
  auto plan = plan_aggregate(q, registry);
  ASSERT_TRUE(plan) << plan.error().message();
  // The query mentions person first, but edges are ordered by name, so org becomes j1 and person
  // j2. Aliases thus do not depend on the order of fields in the query.
  EXPECT_EQ(plan->join_edges, (std::vector<std::string>{"org", "person"}));
  EXPECT_EQ(plan->tables, (std::vector<std::string>{"gold.ad_data", "gold.events", "gold.people"}));
  const auto& source = std::get<ir::PlanSource::Table>(plan->source.source);
  // Guards the indexing below, since a shorter list would make joins[1] invalid.
  ASSERT_EQ(source.joins.size(), 2u);
  EXPECT_EQ(source.joins[0].alias, "j1");
  EXPECT_EQ(source.joins[0].edge.name, "org");
  EXPECT_EQ(source.joins[1].alias, "j2");
  std::vector<std::string> keys;
  // Five field references collapse to three bindings: country and person.plan each appear as a
  // dimension and as a filter. The base table is t0, and iteration comes out in key order.
  for (const auto& [key, bound] : source.bindings) keys.push_back(key + "@" + bound.table_alias);
  EXPECT_EQ(keys, (std::vector<std::string>{"join:org:v_spend@j1", "join:person:plan@j2", "local:country@t0"}));
  EXPECT_EQ(source.dataset, registry.datasets.at("events"));
  // Planning again gives the same plan.
  EXPECT_EQ(*plan, *plan_aggregate(q, registry));
}

// Three levels are nested: inner counts per country, middle sums those counts, and outer takes the
// largest total. Each level can name only the output columns of the level directly below it.
TEST(PlanAggregate, Subqueries) {
  auto registry = fixture();
  auto inner = over("events");
  inner.dimensions.push_back(dim("country", FieldRef::local("country")));
  inner.measures.push_back(count("n"));
  auto middle = ir::AggregateQuery{};
  middle.source.source = ir::AggregateSource::Subquery{inner};
  middle.measures.push_back({"total", {ir::MeasureExpr::Sum{FieldRef::local("n")}}});
  middle.dimensions.push_back(dim("country", FieldRef::local("country")));
  middle.order_by.push_back({"total", true});
  auto outer = ir::AggregateQuery{};
  outer.source.source = ir::AggregateSource::Subquery{middle};
  outer.measures.push_back({"most", {ir::MeasureExpr::Max{FieldRef::local("total")}}});
  auto plan = plan_aggregate(outer, registry);
  ASSERT_TRUE(plan) << plan.error().message();
  // The physical table is named only at the innermost level and has to be carried up through both
  // subqueries.
  EXPECT_EQ(plan->tables, (std::vector<std::string>{"gold.events"}));
  const auto& sub = std::get<ir::PlanSource::Subquery>(plan->source.source);
  EXPECT_EQ(sub.alias, "sub0");
  // Both outputs of the middle query are listed, although the outer query reads only total.
  EXPECT_EQ(sub.columns, (std::set<std::string>{"country", "total"}));
  // The alias is sub0 at both depths, so numbering is not shared between nesting levels.
  EXPECT_EQ(std::get<ir::PlanSource::Subquery>(sub.plan->source.source).alias, "sub0");

  auto joined = outer;
  joined.filters.push_back(eq(FieldRef::join("person", "plan"), "pro"));
  EXPECT_EQ(plan_aggregate(joined, registry).error(),
            QueryError::unsupported("Lazy join edge \"person\" cannot traverse across a pre-aggregated subquery."));
  auto derived = outer;
  // The middle query has no comparison, so it exposes total but no total_previous.
  derived.measures[0].expr = {ir::MeasureExpr::Max{FieldRef::local("total_previous")}};
  EXPECT_EQ(plan_aggregate(derived, registry).error(),
            QueryError::missing_field("Outer query references unknown subquery column \"total_previous\"."));
}

ir::FunnelQuery funnel(std::size_t steps) {
  // Values are matched to members by position, so reordering FunnelQuery would silently change
  // their meaning or break the build. Steps are then named s0, s1 and so on, matching events e0,
  // e1.
  ir::FunnelQuery q{"events", "vuid", "event_time", "event_name", {}, {}, {}, {}, 60000, false, false, 0};
  for (std::size_t i = 0; i < steps; ++i) q.steps.push_back({fmt::format("s{}", i), fmt::format("e{}", i), {}});
  return q;
}

TEST(PlanFunnel, StepsFieldsAndFilters) {
  auto registry = fixture();
  EXPECT_TRUE(plan_funnel(funnel(2), registry));
  // 32 is the largest accepted step count; the case with 33 below covers the other side of the
  // limit.
  EXPECT_TRUE(plan_funnel(funnel(32), registry));
  EXPECT_EQ(plan_funnel(funnel(2), registry)->tables, (std::vector<std::string>{"gold.events"}));
  struct Case {
    std::function<void(ir::FunnelQuery&)> change;
    QueryError error;
  } cases[] = {
      {[](auto& q) {
         // Both the step count and the dataset are wrong, and the step count is reported, so it is
         // checked before the registry is consulted.
         q = funnel(1);
         q.dataset = "nowhere";
       },
       QueryError::invalid_query("Funnel query requires at least 2 steps.")},
      {[](auto& q) { q = funnel(0); }, QueryError::invalid_query("Funnel query requires at least 2 steps.")},
      {[](auto& q) { q = funnel(33); }, QueryError::unsupported("Funnel supports at most 32 steps.")},
      {[](auto& q) { q.dataset = "nowhere"; }, QueryError::missing_table("Unknown semantic dataset \"nowhere\".")},
      {[](auto& q) { q.time_field = "ts"; }, QueryError::missing_field("Dataset \"events\" has no field \"ts\".")},
      {[](auto& q) { q.breakdown_field = "plan"; },
       QueryError::missing_field("Dataset \"events\" has no field \"plan\".")},
      {[](auto& q) { q.steps[1].filters.push_back(eq(FieldRef::join("person", "plan"), "pro")); },
       QueryError::unsupported("Funnel filter join edge \"person\" is not supported in V2 funnel stream yet.")},
      {[](auto& q) {
         // The query-wide filter and a step filter are both bad. The missing field wins over the
         // unsupported join, so query-wide filters are checked before those of the steps.
         q.filters.push_back(eq(FieldRef::local("nope"), "x"));
         q.steps[0].filters.push_back(eq(FieldRef::join("person", "plan"), "pro"));
       },
       QueryError::missing_field("Dataset \"events\" has no field \"nope\".")},
  };
  for (const auto& c : cases) {
    auto q = funnel(3);
    c.change(q);
    EXPECT_EQ(plan_funnel(q, registry).error(), c.error);
  }
}

TEST(PlanCohort, OneInnerEdgeAndItsFilters) {
  auto registry = fixture();
  ir::CohortQuery base{"events", "person_key", "event_time", "person", "signup_week", {}, {}, 1, 0};
  // A joined filter is accepted here because it uses the same edge as the cohort itself.
  base.filters.push_back(eq(FieldRef::join("person", "plan"), "pro"));
  auto plan = plan_cohort(base, registry);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->tables, (std::vector<std::string>{"gold.events", "gold.people"}));
  EXPECT_EQ(plan->join_edges, (std::vector<std::string>{"person"}));
  struct Case {
    std::function<void(ir::CohortQuery&)> change;
    QueryError error;
  } cases[] = {
      {[](auto& q) {
         // The org edge is a Left join and the cohort field is absent too; the edge error shows
         // that the join kind is checked before the field.
         q.join_edge = "org";
         q.cohort_field = "absent";
       },
       QueryError::unsupported("Cohort join edge must be INNER or non-null entity-keyed.")},
      {[](auto& q) { q.join_edge = "team"; },
       QueryError::missing_field("Dataset \"events\" has no join edge \"team\".")},
      {[](auto& q) { q.cohort_field = "tier"; },
       QueryError::missing_field("Dataset \"people\" has no field \"tier\".")},
      {[](auto& q) { q.filters.push_back(eq(FieldRef::join("org", "v_spend"), "1")); },
       QueryError::missing_field("Cohort query only resolves join edge \"person\", not \"org\".")},
  };
  for (const auto& c : cases) {
    auto q = base;
    c.change(q);
    EXPECT_EQ(plan_cohort(q, registry).error(), c.error);
  }
  // Events and people read from one table: listed once.
  auto same = fixture();
  same.datasets.at("people").table = same.datasets.at("events").table;
  EXPECT_EQ(plan_cohort(base, same)->tables, (std::vector<std::string>{"gold.events"}));
}

TEST(PlanQuery, BlendsAndNames) {
  auto registry = fixture();
  auto side = over("events");
  side.measures.push_back(count("n"));
  auto broken = over("nowhere");
  broken.measures.push_back(count("n"));
  ir::BlendQuery blend{{"day"}, {}, {}, ir::LogicalQuery{side}, ir::LogicalQuery{funnel(2)}};
  auto plan = plan_query(ir::LogicalQuery{blend}, registry);
  ASSERT_TRUE(plan);
  // Both sides read events, and the blend's combined table list names it once.
  EXPECT_EQ(plan->tables(), (std::vector<std::string>{"gold.events"}));
  // Both sides now fail, and the error from the left one is returned, so the left side is planned
  // or at least reported first.
  blend.left = ir::LogicalQuery{broken};
  blend.right = ir::LogicalQuery{funnel(1)};
  EXPECT_EQ(plan_query(ir::LogicalQuery{blend}, registry).error(),
            QueryError::missing_table("Unknown semantic dataset \"nowhere\"."));
  EXPECT_EQ(ir::indexed_names(0, 3), (std::vector<std::string>{"dimension_0", "dimension_1", "dimension_2"}));
  // The second argument is an exclusive end, not a count: 0 to 3 gives indexes 0, 1 and 2, while 2
  // to 2 gives none.
  EXPECT_TRUE(ir::indexed_names(2, 2).empty());
}

}  // namespace
}  // namespace tarvo_query::planner
