// query/ir/ir.hpp: the plan types between the query document and its SQL.
//
// A `LogicalQuery` is what preparation builds (a grouped query, a funnel, a
// cohort table or a blend of two queries); the planner checks it against a
// semantic registry and gives a `QueryPlan`, the same query with every
// dataset, join and field resolved and copied in, which the renderer turns
// into SQL. Both are plain values: copied, compared with ==, holding no
// reference into the registry; every list whose order comes from a set is
// sorted bytewise, so equal inputs give equal plans.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "query/ir/box.hpp"
#include "query/registry/registry.hpp"

namespace tarvo_query::ir {

// A field of the query's own dataset, or of the dataset one join edge leads to.
struct FieldRef {
  struct Local {
    std::string column;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Join {
    std::string edge;
    std::string column;
    friend bool operator==(const Join&, const Join&) = default;
  };
  std::variant<Local, Join> ref;

  static FieldRef local(std::string column) { return {Local{std::move(column)}}; }
  static FieldRef join(std::string edge, std::string column) { return {Join{std::move(edge), std::move(column)}}; }
  // "local:{column}" or "join:{edge}:{column}": one binding however often it occurs.
  std::string binding_key() const;
  friend bool operator==(const FieldRef&, const FieldRef&) = default;
};

// A value bound to one "?" of the rendered SQL.
struct SqlParam {
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  std::variant<Null, bool, std::int64_t, double, std::string> value;
  friend bool operator==(const SqlParam&, const SqlParam&) = default;
};

enum class FilterOp : std::uint8_t { Eq, Neq, Gt, Gte, Lt, Lte, In, NotIn, IsNull, IsNotNull, Contains };

struct FilterExpr {
  struct Predicate {
    std::vector<SqlParam> values;
    FieldRef field;
    FilterOp op = FilterOp::Eq;
    friend bool operator==(const Predicate&, const Predicate&) = default;
  };
  struct And {
    std::vector<FilterExpr> children;  // none: true
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    std::vector<FilterExpr> children;  // none: false
    friend bool operator==(const Or&, const Or&) = default;
  };
  std::variant<Predicate, And, Or> node;
  friend bool operator==(const FilterExpr&, const FilterExpr&) = default;
};

struct DimKind {
  struct Field {
    FieldRef field;
    friend bool operator==(const Field&, const Field&) = default;
  };
  // Values at or above `threshold` are reported as `value`.
  struct TopBucket {
    FieldRef field;
    std::int64_t threshold = 0;
    std::int64_t value = 0;
    friend bool operator==(const TopBucket&, const TopBucket&) = default;
  };
  // The day, week or month of a timestamp moved by `offset_minutes`.
  struct Day {
    FieldRef field;
    std::int32_t offset_minutes = 0;
    friend bool operator==(const Day&, const Day&) = default;
  };
  struct Week {
    FieldRef field;
    std::int32_t offset_minutes = 0;
    friend bool operator==(const Week&, const Week&) = default;
  };
  struct Month {
    FieldRef field;
    std::int32_t offset_minutes = 0;
    friend bool operator==(const Month&, const Month&) = default;
  };
  std::variant<Field, TopBucket, Day, Week, Month> kind;
  friend bool operator==(const DimKind&, const DimKind&) = default;
};

struct DimSpec {
  std::string alias;
  DimKind kind;
  friend bool operator==(const DimSpec&, const DimSpec&) = default;
};

enum class ArithOp : std::uint8_t { Add, Sub, Mul, Div };

struct MeasureExpr {
  struct CountAll {
    friend bool operator==(const CountAll&, const CountAll&) = default;
  };
  struct Count {
    FieldRef field;
    friend bool operator==(const Count&, const Count&) = default;
  };
  struct CountDistinct {
    FieldRef field;
    friend bool operator==(const CountDistinct&, const CountDistinct&) = default;
  };
  struct Sum {
    FieldRef field;
    friend bool operator==(const Sum&, const Sum&) = default;
  };
  struct SumProduct {
    FieldRef left;
    FieldRef right;
    friend bool operator==(const SumProduct&, const SumProduct&) = default;
  };
  struct Avg {
    FieldRef field;
    friend bool operator==(const Avg&, const Avg&) = default;
  };
  struct Min {
    FieldRef field;
    friend bool operator==(const Min&, const Min&) = default;
  };
  struct Max {
    FieldRef field;
    friend bool operator==(const Max&, const Max&) = default;
  };
  struct Filtered {
    FilterExpr filter;
    Box<MeasureExpr> inner;
    friend bool operator==(const Filtered&, const Filtered&) = default;
  };
  struct Arith {
    ArithOp op = ArithOp::Add;
    Box<MeasureExpr> left;
    Box<MeasureExpr> right;
    friend bool operator==(const Arith&, const Arith&) = default;
  };
  std::variant<CountAll, Count, CountDistinct, Sum, SumProduct, Avg, Min, Max, Filtered, Arith> node;
  friend bool operator==(const MeasureExpr&, const MeasureExpr&) = default;
};

struct MeasureSpec {
  std::string alias;
  MeasureExpr expr;
  friend bool operator==(const MeasureSpec&, const MeasureSpec&) = default;
};

struct SortExpr {
  std::string alias;
  bool descending = false;
  friend bool operator==(const SortExpr&, const SortExpr&) = default;
};

// A previous period shown beside each measure.
struct PeriodComparison {
  FieldRef field;
  SqlParam current_start;
  SqlParam current_end;
  SqlParam previous_start;
  SqlParam previous_end;
  bool end_exclusive = false;
  bool change_pct = false;
  friend bool operator==(const PeriodComparison&, const PeriodComparison&) = default;
};

struct AggregateQuery;

struct AggregateSource {
  struct Dataset {
    std::string name;
    friend bool operator==(const Dataset&, const Dataset&) = default;
  };
  // Pre-aggregated first, then read as "sub0".
  struct Subquery {
    Box<AggregateQuery> query;
    friend bool operator==(const Subquery&, const Subquery&) = default;
  };
  std::variant<Dataset, Subquery> source;
  friend bool operator==(const AggregateSource&, const AggregateSource&) = default;
};

struct AggregateQuery {
  std::optional<std::uint64_t> limit;
  std::vector<DimSpec> dimensions;
  std::vector<MeasureSpec> measures;
  std::vector<FilterExpr> filters;  // all hold
  std::vector<SortExpr> order_by;
  AggregateSource source;
  std::optional<std::vector<std::vector<std::uint32_t>>> grouping_sets;  // positions in `dimensions`
  std::optional<PeriodComparison> comparison;
  friend bool operator==(const AggregateQuery&, const AggregateQuery&) = default;
};

struct FunnelStepIr {
  std::string label;
  std::string event_name;
  std::vector<FilterExpr> filters;
  friend bool operator==(const FunnelStepIr&, const FunnelStepIr&) = default;
};

struct FunnelQuery {
  std::string dataset;
  std::string entity_key;
  std::string time_field;
  std::string event_field;
  std::vector<FunnelStepIr> steps;
  std::vector<FilterExpr> filters;
  std::optional<std::string> constant_field;
  std::optional<std::string> breakdown_field;
  std::uint64_t window_ms = 0;
  bool allow_same_time = false;
  bool count_total_entries = false;
  std::uint8_t mode = 0;  // set by preparation, read by the funnel kernel
  friend bool operator==(const FunnelQuery&, const FunnelQuery&) = default;
};

struct CohortQuery {
  std::string dataset;
  std::string person_key;
  std::string time_field;
  std::string join_edge;
  std::string cohort_field;
  std::vector<FilterExpr> filters;
  std::vector<SortExpr> order_by;
  std::int32_t grain = 0;  // 0 day, 1 week, 2 the time itself
  std::int32_t offset_minutes = 0;
  friend bool operator==(const CohortQuery&, const CohortQuery&) = default;
};

enum class BlendOp : std::uint8_t { Ratio, Percent, Sum, Difference, Product };

struct BlendColumn {
  std::string name;
  std::string left_column;
  std::string right_column;
  BlendOp op = BlendOp::Ratio;
  friend bool operator==(const BlendColumn&, const BlendColumn&) = default;
};

struct LogicalQuery;

struct BlendQuery {
  std::vector<std::string> keys;
  std::vector<BlendColumn> columns;
  std::vector<SortExpr> order_by;
  Box<LogicalQuery> left;
  Box<LogicalQuery> right;
  friend bool operator==(const BlendQuery&, const BlendQuery&) = default;
};

struct LogicalQuery {
  std::variant<AggregateQuery, FunnelQuery, CohortQuery, BlendQuery> query;
  friend bool operator==(const LogicalQuery&, const LogicalQuery&) = default;
};

// ---- plans

struct BoundField {
  std::string table_alias;  // "t0" or a join's alias
  registry::FieldBinding binding;
  friend bool operator==(const BoundField&, const BoundField&) = default;
};

struct ActiveJoin {
  registry::LazyJoinEdge edge;
  registry::DatasetDef dataset;
  std::string alias;  // "j1", "j2", … in edge-name order
  friend bool operator==(const ActiveJoin&, const ActiveJoin&) = default;
};

struct AggregatePlan;

struct PlanSource {
  struct Table {
    registry::DatasetDef dataset;
    std::string alias = "t0";
    std::vector<ActiveJoin> joins;
    std::map<std::string, BoundField> bindings;  // by binding key
    friend bool operator==(const Table&, const Table&) = default;
  };
  struct Subquery {
    std::string alias = "sub0";
    Box<AggregatePlan> plan;
    std::set<std::string> columns;
    friend bool operator==(const Subquery&, const Subquery&) = default;
  };
  std::variant<Table, Subquery> source;
  friend bool operator==(const PlanSource&, const PlanSource&) = default;
};

struct AggregatePlan {
  AggregateQuery query;
  std::vector<std::string> tables;      // "schema.table", sorted, unique
  std::vector<std::string> join_edges;  // in join order
  PlanSource source;
  friend bool operator==(const AggregatePlan&, const AggregatePlan&) = default;
};

struct FunnelPlan {
  FunnelQuery query;
  registry::DatasetDef dataset;
  std::vector<std::string> tables;
  friend bool operator==(const FunnelPlan&, const FunnelPlan&) = default;
};

struct CohortPlan {
  CohortQuery query;
  registry::DatasetDef events;
  registry::DatasetDef people;
  registry::LazyJoinEdge edge;
  std::vector<std::string> tables;
  std::vector<std::string> join_edges;
  friend bool operator==(const CohortPlan&, const CohortPlan&) = default;
};

struct QueryPlan;

struct BlendPlan {
  BlendQuery query;
  std::vector<std::string> tables;
  Box<QueryPlan> left;
  Box<QueryPlan> right;
  friend bool operator==(const BlendPlan&, const BlendPlan&) = default;
};

struct QueryPlan {
  std::variant<AggregatePlan, FunnelPlan, CohortPlan, BlendPlan> plan;
  const std::vector<std::string>& tables() const;
  friend bool operator==(const QueryPlan&, const QueryPlan&) = default;
};

// "dimension_{n}" for n from start up to end - 1.
std::vector<std::string> indexed_names(unsigned start, unsigned end);

// "schema.table" of a dataset's table, as plans list it.
std::string table_name(const registry::DatasetDef& dataset);

}  // namespace tarvo_query::ir
