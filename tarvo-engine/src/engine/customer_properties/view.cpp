/*
 * Builds the SQL of two relations over the customer list: the full view, and a base without the
 * Users formulas. Both entry points first call parts, which gathers the active features, the live
 * user-profile computed properties and the discovered source properties, then pass them with the
 * caller's aggregate pieces to the SQL builders. The reserved set ties the steps together: it must
 * be complete before the source properties are filtered against it, so that no source property
 * takes a name another column holds.
 */
#include "engine/customer_properties/view.hpp"

#include "decode/json_reader.hpp"
#include "engine/control/computed.hpp"
#include "engine/customer_properties/columns.hpp"
#include "engine/customer_properties/features.hpp"
#include "engine/customer_properties/properties.hpp"
#include "model/computed/computed.hpp"

namespace tarvo_engine::customer_properties {

namespace {

namespace computed = tarvo_model::computed;

// What both relations are made of.
struct Parts {
  std::set<std::string> reserved;
  std::vector<std::string> aggregate_names;
  std::vector<computed::FormulaConfig> formulas;
  std::vector<ResolvedUserFeature> features;
  std::vector<computed::SourceProperty> properties;
};

std::optional<std::string> dimension_of(const nlohmann::ordered_json& config) {
  auto it = config.find("dimension");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The config is written out and read again because formula_config takes the decode reader's node,
// not this JSON type. A config that does not read as a formula gives nothing, and parts then
// leaves that row out instead of failing the whole view.
std::optional<computed::FormulaConfig> formula_of(const nlohmann::ordered_json& config) {
  auto node = decode::read_json(config.dump());
  if (!node) return std::nullopt;
  auto read = computed::formula_config(*node);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Fills Parts in dependency order and stops at the first failed read. The flag decides whether
// formulas are parsed and kept or only have their names reserved.
std::expected<Parts, errs::Error> parts(control::ControlDb& db, duck::Connection& reader, bool record_drift,
                                        bool with_formulas) {
  Parts p;
  auto features = active_user_features(db, reader, record_drift);
  if (!features) return std::unexpected(std::move(features.error()));
  p.features = std::move(*features);
  for (const auto& c : CUSTOMER_COLUMNS) p.reserved.insert(std::string(c.name));
  p.reserved.insert("properties");

  auto rows = control::computed_properties(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (control::computed_level(row.config) != "user_profile" || row.status != "live") continue;
    const auto kind = control::computed_kind(row.config);
    if (with_formulas) {
      if (kind == "event_aggregate") {
        if (auto name = dimension_of(row.config)) {
          p.reserved.insert(*name);
          p.aggregate_names.push_back(*name);
        }
      } else if (kind == "formula") {
        if (auto formula = formula_of(row.config)) {
          p.reserved.insert(formula->dimension);
          p.formulas.push_back(std::move(*formula));
        }
      }
    } else {
      // Without formulas, a row of whatever kind still reserves its dimension. A source property
      // with a formula's name therefore stays out of the base relation, just as it stays out of
      // the view. Only the aggregates' names are kept as columns.
      auto name = dimension_of(row.config);
      if (!name || name->empty()) continue;
      p.reserved.insert(*name);
      if (kind == "event_aggregate") p.aggregate_names.push_back(*name);
    }
  }
  for (const auto& f : p.features) {
    for (const auto& c : f.columns) p.reserved.insert(c.name);
  }

  auto found = discover_source_properties(reader);
  if (!found) return std::unexpected(std::move(found.error()));
  for (const auto& s : *found) {
    // A source property whose column name is already claimed is dropped, not renamed: one that
    // maps to "properties" is skipped, since that name is reserved above.
    if (p.reserved.contains(s.name)) continue;
    p.properties.push_back({s.key, s.name, s.duckdb_type});
  }
  return p;
}

std::optional<computed::AggregatePart> aggregate_part(const AggregatePieces& aggregates) {
  if (!aggregates) return std::nullopt;
  return computed::AggregatePart{aggregates->first, aggregates->second};
}

// Copies the features into the shape the SQL builders take, in feature order. Each join is a fresh
// value, so its strings can be moved out.
std::vector<computed::UserFeature> joins(const std::vector<ResolvedUserFeature>& features) {
  std::vector<computed::UserFeature> out;
  for (const auto& f : features) {
    auto join = f.to_join();
    out.push_back({std::move(join.relation), std::move(join.tarvo_id_column), std::move(join.columns)});
  }
  return out;
}

std::vector<Relation> relations(const std::vector<ResolvedUserFeature>& features) {
  std::vector<Relation> out;
  for (const auto& f : features) out.push_back({f.table_schema, f.table_name});
  return out;
}

}  // namespace

std::expected<CustomersView, errs::Error> customers_view_sql(control::ControlDb& db, duck::Connection& reader,
                                                             const AggregatePieces& aggregates, bool record_drift) {
  auto p = parts(db, reader, record_drift, true);
  if (!p) return std::unexpected(std::move(p.error()));
  auto sql = computed::customers_sql_with(p->properties, aggregate_part(aggregates), p->aggregate_names,
                                          joins(p->features), p->formulas);
  if (!sql) return std::unexpected(sql.error().error);
  return CustomersView{std::move(*sql), relations(p->features)};
}

std::expected<CustomersBasePlan, errs::Error> customers_base_plan(control::ControlDb& db, duck::Connection& reader,
                                                                  const AggregatePieces& aggregates,
                                                                  bool record_drift) {
  auto p = parts(db, reader, record_drift, false);
  if (!p) return std::unexpected(std::move(p.error()));
  CustomersBasePlan plan;
  plan.sql = computed::customers_base_sql(p->properties, aggregate_part(aggregates), joins(p->features));
  // Lists the names a formula may refer to. It must stay in step with what the base SQL selects,
  // so a new kind of column there needs its line here.
  for (const auto& c : CUSTOMER_COLUMNS) plan.columns.insert(std::string(c.name));
  for (const auto& s : p->properties) plan.columns.insert(s.column);
  plan.columns.insert(p->aggregate_names.begin(), p->aggregate_names.end());
  for (const auto& f : p->features) {
    for (const auto& c : f.columns) plan.columns.insert(c.name);
  }
  plan.relations = relations(p->features);
  return plan;
}

}  // namespace tarvo_engine::customer_properties
