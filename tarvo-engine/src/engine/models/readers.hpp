// engine/models/readers.hpp: which models read a set of warehouse tables, and
// keeping their recorded state true after those tables changed.
//
//   auto ids = models::readers_closure(state, {{"raw", "shop_3f2a9c1e77b0_orders"}});
//   models::revalidate_readers(state, tables);   // each reader marked valid or invalid
//
// A model reads a table when the table is one of its recorded inputs; a
// model that reads another model reads what that one reads. Blocking (the
// control database and the warehouse): run on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::models {

struct TableRef {
  std::string schema;
  std::string name;

  bool operator==(const TableRef&) const = default;
};

// The ids of every model that reads one of the tables, directly or through
// other models, breadth first from the given tables, each id once. The
// tables themselves are not in the answer unless a model reads them back.
std::expected<std::vector<std::string>, errs::Error> readers_closure(api::EngineState& state,
                                                                     const std::vector<TableRef>& tables);

// Checks the view of every reader of the tables (readers_closure) on a new
// warehouse reader and records "valid" or "invalid" with the warehouse's
// error. Disabled models keep their status. The first error ends it; the
// statuses recorded before it stay.
std::expected<void, errs::Error> revalidate_readers(api::EngineState& state, const std::vector<TableRef>& tables);

// Whether the model's view binds on the connection: nothing when it does,
// else the warehouse's error text. Prepared, never run.
std::optional<std::string> check_view(duck::Connection& conn, const std::string& slug);

}  // namespace tarvo_engine::models
