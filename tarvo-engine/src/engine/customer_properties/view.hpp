// engine/customer_properties/view.hpp: the SQL of the Customers view
// (`models.customers`) and the same relation without the Users formulas,
// against which computed properties are previewed and checked.
//
//   auto reader = state.workspace().reader();
//   auto pieces = computed::customer_columns(state);          // the event aggregates' share
//   auto view = customers_view_sql(db, *reader, *pieces, /*record_drift=*/true);
//   auto plan = customers_base_plan(db, *reader, *pieces, /*record_drift=*/false);
//
// The view is every column of the customer list, one typed column per
// source property not taken by another column, the event aggregates, the
// User Features' columns, then the live Users formulas. Blocking; the caller
// gives a reader of its own and the aggregate pieces, which belong to the
// computed properties above this folder. Nothing is written but the User
// Features' drift when `record_drift` is set.
#pragma once
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::customer_properties {

// The event aggregates' select items (beginning with ", ") and their join.
using AggregatePieces = std::optional<std::pair<std::string, std::string>>;

// A relation the view reads besides the customer list.
struct Relation {
  std::string schema;
  std::string table;
  bool operator==(const Relation&) const = default;
};

struct CustomersView {
  std::string sql;
  std::vector<Relation> relations;  // each active User Feature's, in feature order
};

struct CustomersBasePlan {
  std::string sql;
  std::set<std::string> columns;  // what the relation offers to formulas; `properties` is not among them
  std::vector<Relation> relations;
};

std::expected<CustomersView, errs::Error> customers_view_sql(control::ControlDb& db, duck::Connection& reader,
                                                             const AggregatePieces& aggregates, bool record_drift);

std::expected<CustomersBasePlan, errs::Error> customers_base_plan(control::ControlDb& db, duck::Connection& reader,
                                                                  const AggregatePieces& aggregates, bool record_drift);

}  // namespace tarvo_engine::customer_properties
