// Fuzz target: a query document prepared as the query routes prepare one,
// over a fixed catalog; a plan is planned and rendered again as execution
// does, a native statement compiled again, and each must give the same SQL
// bytes, none of them NUL.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <map>

#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/planner/planner.hpp"
#include "query/render/aggregate.hpp"
#include "query/spec/query_spec.hpp"

namespace {

using namespace tarvo_query;

catalog::CatalogSnapshot fixed_catalog() {
  std::map<catalog::TableRef, catalog::PhysicalTable> tables;
  auto add = [&](const char* schema, const char* table, std::vector<std::pair<std::string, std::string>> columns) {
    catalog::PhysicalTable t{schema, table, {}, {}};
    for (auto& [name, type] : columns) {
      t.columns.push_back(name);
      t.column_types[name] = type;
    }
    tables.emplace(catalog::TableRef{schema, table}, std::move(t));
  };
  add("gold", "events",
      {{"vuid", "VARCHAR"},
       {"person_key", "BIGINT"},
       {"event_name", "VARCHAR"},
       {"event_time", "TIMESTAMP"},
       {"properties", "VARCHAR"},
       {"is_deleted", "BOOLEAN"},
       {"session_id", "VARCHAR"},
       {"value", "DOUBLE"}});
  add("gold", "people", {{"person_key", "BIGINT"}, {"plan", "VARCHAR"}, {"first_seen_at", "TIMESTAMP"}});
  add("gold", "ad_data", {{"v_date", "DATE"}, {"v_spend", "DOUBLE"}, {"v_campaign_name", "VARCHAR"}});
  return catalog::CatalogSnapshot(std::move(tables));
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  static const bridge::QueryContext context{
      1000, "America/New_York", fixed_catalog(), {}, {}, std::chrono::sys_days(std::chrono::year(2024) / 3 / 20),
      false};
  auto spec = spec::read_query_spec(input);
  if (!spec) return;
  auto prepared = bridge::prepare(*spec, context);
  if (!prepared) return;
  const auto& sql = prepared->compiled().sql;
  if (sql.find('\0') != std::string::npos) std::abort();
  if (std::holds_alternative<bridge::PreparedQuery::Native>(prepared->form)) {
    auto again = bridge::compile(*spec, context);
    if (!again || again->sql != sql) std::abort();
    return;
  }
  const auto* plan_form = std::get_if<bridge::PreparedQuery::Plan>(&prepared->form);
  if (plan_form == nullptr) return;
  auto plan = planner::plan_query(*plan_form->query, plan_form->registry);
  if (!plan) std::abort();
  auto rendered = render::render_plan(*plan);
  if (!rendered || rendered->sql != sql) std::abort();
}
