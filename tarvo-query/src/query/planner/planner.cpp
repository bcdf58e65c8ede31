#include "query/planner/planner.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace tarvo_query::planner {
namespace {

using error::QueryError;
using ir::FieldRef;

QueryError no_field(std::string_view dataset, std::string_view field) {
  return QueryError::missing_field(fmt::format("Dataset \"{}\" has no field \"{}\".", dataset, field));
}
QueryError no_edge(std::string_view dataset, std::string_view edge) {
  return QueryError::missing_field(fmt::format("Dataset \"{}\" has no join edge \"{}\".", dataset, edge));
}

const FieldRef& dimension_field(const ir::DimKind& kind) {
  return std::visit([](const auto& k) -> const FieldRef& { return k.field; }, kind.kind);
}

void collect_measure(const ir::MeasureExpr& expr, std::vector<FieldRef>& out) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ir::MeasureExpr::CountAll>) {
        } else if constexpr (std::is_same_v<M, ir::MeasureExpr::SumProduct>) {
          out.push_back(m.left);
          out.push_back(m.right);
        } else if constexpr (std::is_same_v<M, ir::MeasureExpr::Filtered>) {
          collect_measure(*m.inner, out);
          collect_references(m.filter, out);
        } else if constexpr (std::is_same_v<M, ir::MeasureExpr::Arith>) {
          collect_measure(*m.left, out);
          collect_measure(*m.right, out);
        } else {
          out.push_back(m.field);
        }
      },
      expr.node);
}

const registry::LazyJoinEdge* find_edge(const registry::DatasetDef& dataset, std::string_view name) {
  for (const auto& edge : dataset.join_edges)
    if (edge.name == name) return &edge;
  return nullptr;
}

}  // namespace

void collect_references(const ir::FilterExpr& filter, std::vector<FieldRef>& out) {
  if (const auto* p = std::get_if<ir::FilterExpr::Predicate>(&filter.node)) {
    out.push_back(p->field);
  } else if (const auto* a = std::get_if<ir::FilterExpr::And>(&filter.node)) {
    for (const auto& child : a->children) collect_references(child, out);
  } else {
    for (const auto& child : std::get<ir::FilterExpr::Or>(filter.node).children) collect_references(child, out);
  }
}

std::vector<FieldRef> collect_references(const ir::AggregateQuery& query) {
  std::vector<FieldRef> out;
  for (const auto& d : query.dimensions) out.push_back(dimension_field(d.kind));
  for (const auto& m : query.measures) collect_measure(m.expr, out);
  for (const auto& f : query.filters) collect_references(f, out);
  if (query.comparison) out.push_back(query.comparison->field);
  return out;
}

std::expected<ir::AggregatePlan, QueryError> plan_aggregate(const ir::AggregateQuery& query,
                                                            const registry::SemanticRegistry& registry) {
  if (query.dimensions.empty() && query.measures.empty())
    return std::unexpected(QueryError::invalid_query("Aggregate query requires at least one dimension or measure."));
  const auto references = collect_references(query);
  if (query.grouping_sets) {
    for (const auto& set : *query.grouping_sets)
      for (auto index : set)
        if (index >= query.dimensions.size())
          return std::unexpected(QueryError::invalid_query(
              fmt::format("grouping_sets index {} out of bounds for {} dimensions.", index, query.dimensions.size())));
  }
  std::set<std::string> aliases;
  for (const auto& d : query.dimensions) aliases.insert(d.alias);
  for (const auto& m : query.measures) {
    aliases.insert(m.alias);
    if (query.comparison) {
      aliases.insert(m.alias + "_previous");
      if (query.comparison->change_pct) aliases.insert(m.alias + "_change_pct");
    }
  }
  for (const auto& sort : query.order_by)
    if (!aliases.contains(sort.alias))
      return std::unexpected(
          QueryError::invalid_query(fmt::format("ORDER BY references unknown output alias \"{}\".", sort.alias)));

  if (const auto* sub = std::get_if<ir::AggregateSource::Subquery>(&query.source.source)) {
    auto inner = plan_aggregate(*sub->query, registry);
    if (!inner) return std::unexpected(std::move(inner.error()));
    std::set<std::string> columns;
    for (const auto& d : sub->query->dimensions) columns.insert(d.alias);
    for (const auto& m : sub->query->measures) columns.insert(m.alias);
    for (const auto& ref : references) {
      if (const auto* join = std::get_if<FieldRef::Join>(&ref.ref))
        return std::unexpected(QueryError::unsupported(
            fmt::format("Lazy join edge \"{}\" cannot traverse across a pre-aggregated subquery.", join->edge)));
      const auto& column = std::get<FieldRef::Local>(ref.ref).column;
      if (!columns.contains(column))
        return std::unexpected(
            QueryError::missing_field(fmt::format("Outer query references unknown subquery column \"{}\".", column)));
    }
    auto tables = inner->tables;
    auto join_edges = inner->join_edges;
    return ir::AggregatePlan{query, std::move(tables), std::move(join_edges),
                             ir::PlanSource{ir::PlanSource::Subquery{"sub0", std::move(*inner), std::move(columns)}}};
  }

  const auto& name = std::get<ir::AggregateSource::Dataset>(query.source.source).name;
  auto base = registry.dataset(name);
  if (!base) return std::unexpected(std::move(base.error()));
  const registry::DatasetDef& dataset = *base;
  std::set<std::string> edges;
  for (const auto& ref : references)
    if (const auto* join = std::get_if<FieldRef::Join>(&ref.ref)) edges.insert(join->edge);
  std::set<std::string> tables{ir::table_name(dataset)};
  ir::PlanSource::Table source{dataset, "t0", {}, {}};
  std::vector<std::string> join_edges;
  std::map<std::string, std::size_t> joined;  // edge name to its place in `joins`
  std::size_t number = 0;
  for (const auto& edge_name : edges) {
    const auto* edge = find_edge(dataset, edge_name);
    if (edge == nullptr) return std::unexpected(no_edge(dataset.name, edge_name));
    if (!dataset.fields.contains(edge->from_field)) return std::unexpected(no_field(dataset.name, edge->from_field));
    auto target = registry.dataset(edge->target_dataset);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!target->get().fields.contains(edge->to_field))
      return std::unexpected(no_field(target->get().name, edge->to_field));
    tables.insert(ir::table_name(*target));
    join_edges.push_back(edge_name);
    joined[edge_name] = source.joins.size();
    source.joins.push_back(ir::ActiveJoin{*edge, *target, fmt::format("j{}", ++number)});
  }
  for (const auto& ref : references) {
    auto key = ref.binding_key();
    if (source.bindings.contains(key)) continue;
    if (const auto* local = std::get_if<FieldRef::Local>(&ref.ref)) {
      auto field = dataset.field(local->column);
      if (!field) return std::unexpected(std::move(field.error()));
      source.bindings.emplace(std::move(key), ir::BoundField{"t0", field->get().binding});
    } else {
      const auto& join = std::get<FieldRef::Join>(ref.ref);
      const auto& active = source.joins[joined.at(join.edge)];
      auto field = active.dataset.field(join.column);
      if (!field) return std::unexpected(std::move(field.error()));
      source.bindings.emplace(std::move(key), ir::BoundField{active.alias, field->get().binding});
    }
  }
  return ir::AggregatePlan{
      query, {tables.begin(), tables.end()}, std::move(join_edges), ir::PlanSource{std::move(source)}};
}

std::expected<ir::FunnelPlan, QueryError> plan_funnel(const ir::FunnelQuery& query,
                                                      const registry::SemanticRegistry& registry) {
  if (query.steps.size() < 2)
    return std::unexpected(QueryError::invalid_query("Funnel query requires at least 2 steps."));
  if (query.steps.size() > 32) return std::unexpected(QueryError::unsupported("Funnel supports at most 32 steps."));
  auto found = registry.dataset(query.dataset);
  if (!found) return std::unexpected(std::move(found.error()));
  const registry::DatasetDef& dataset = *found;
  std::vector<const std::string*> fields{&query.entity_key, &query.time_field, &query.event_field};
  if (query.constant_field) fields.push_back(&*query.constant_field);
  if (query.breakdown_field) fields.push_back(&*query.breakdown_field);
  for (const auto* field : fields)
    if (!dataset.fields.contains(*field)) return std::unexpected(no_field(dataset.name, *field));
  std::vector<FieldRef> references;
  for (const auto& f : query.filters) collect_references(f, references);
  for (const auto& step : query.steps)
    for (const auto& f : step.filters) collect_references(f, references);
  for (const auto& ref : references) {
    if (const auto* join = std::get_if<FieldRef::Join>(&ref.ref))
      return std::unexpected(QueryError::unsupported(
          fmt::format("Funnel filter join edge \"{}\" is not supported in V2 funnel stream yet.", join->edge)));
    const auto& column = std::get<FieldRef::Local>(ref.ref).column;
    if (!dataset.fields.contains(column)) return std::unexpected(no_field(dataset.name, column));
  }
  return ir::FunnelPlan{query, dataset, {ir::table_name(dataset)}};
}

std::expected<ir::CohortPlan, QueryError> plan_cohort(const ir::CohortQuery& query,
                                                      const registry::SemanticRegistry& registry) {
  auto found = registry.dataset(query.dataset);
  if (!found) return std::unexpected(std::move(found.error()));
  const registry::DatasetDef& events = *found;
  for (const auto* field : {&query.person_key, &query.time_field})
    if (!events.fields.contains(*field)) return std::unexpected(no_field(events.name, *field));
  const auto* edge = find_edge(events, query.join_edge);
  if (edge == nullptr) return std::unexpected(no_edge(events.name, query.join_edge));
  if (edge->join_type == registry::JoinType::Left)
    return std::unexpected(QueryError::unsupported("Cohort join edge must be INNER or non-null entity-keyed."));
  if (!events.fields.contains(edge->from_field)) return std::unexpected(no_field(events.name, edge->from_field));
  auto target = registry.dataset(edge->target_dataset);
  if (!target) return std::unexpected(std::move(target.error()));
  const registry::DatasetDef& people = *target;
  for (const auto* field : {&edge->to_field, &query.cohort_field})
    if (!people.fields.contains(*field)) return std::unexpected(no_field(people.name, *field));
  std::vector<FieldRef> references;
  for (const auto& f : query.filters) collect_references(f, references);
  for (const auto& ref : references) {
    if (const auto* join = std::get_if<FieldRef::Join>(&ref.ref)) {
      if (join->edge != query.join_edge)
        return std::unexpected(QueryError::missing_field(
            fmt::format("Cohort query only resolves join edge \"{}\", not \"{}\".", query.join_edge, join->edge)));
      if (!people.fields.contains(join->column)) return std::unexpected(no_field(people.name, join->column));
    } else {
      const auto& column = std::get<FieldRef::Local>(ref.ref).column;
      if (!events.fields.contains(column)) return std::unexpected(no_field(events.name, column));
    }
  }
  std::set<std::string> tables{ir::table_name(events), ir::table_name(people)};
  return ir::CohortPlan{query, events, people, *edge, {tables.begin(), tables.end()}, {edge->name}};
}

std::expected<ir::QueryPlan, QueryError> plan_query(const ir::LogicalQuery& query,
                                                    const registry::SemanticRegistry& registry) {
  using Result = std::expected<ir::QueryPlan, QueryError>;
  auto wrap = [](auto planned) -> Result {
    if (!planned) return std::unexpected(std::move(planned.error()));
    return ir::QueryPlan{std::move(*planned)};
  };
  if (const auto* a = std::get_if<ir::AggregateQuery>(&query.query)) return wrap(plan_aggregate(*a, registry));
  if (const auto* f = std::get_if<ir::FunnelQuery>(&query.query)) return wrap(plan_funnel(*f, registry));
  if (const auto* c = std::get_if<ir::CohortQuery>(&query.query)) return wrap(plan_cohort(*c, registry));
  const auto& blend = std::get<ir::BlendQuery>(query.query);
  auto left = plan_query(*blend.left, registry);
  if (!left) return left;
  auto right = plan_query(*blend.right, registry);
  if (!right) return right;
  std::set<std::string> tables(left->tables().begin(), left->tables().end());
  tables.insert(right->tables().begin(), right->tables().end());
  return ir::QueryPlan{ir::BlendPlan{blend, {tables.begin(), tables.end()}, std::move(*left), std::move(*right)}};
}

}  // namespace tarvo_query::planner
