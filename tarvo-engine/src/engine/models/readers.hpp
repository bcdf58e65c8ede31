// engine/models/readers.hpp: which models read a set of warehouse tables, and
// keeping their recorded state true after those tables changed.
//
//   auto ids = models::readers_closure(state, {{"raw", "shop_3f2a9c1e77b0_orders"}});
//   models::revalidate_readers(state, tables);   // each reader marked valid or invalid
//   auto check = models::check_view(conn, "weekly_roas");   // {"invalid", "Binder Error: ..."}
//
// A model reads a table when the table is one of its recorded inputs; a
// model that reads another model reads what that one reads. Blocking (the
// control database and the warehouse): run on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/studio/table_ref.hpp"
#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::control {
struct Model;
}

namespace tarvo_engine::models {

using TableRef = studio::TableRef;

// The check of one model's view: "valid", or "invalid" with the
// warehouse's error text.
struct ViewCheck {
  std::string status;
  std::optional<std::string> error;

  bool operator==(const ViewCheck&) const = default;
};

// Prepares, never runs, a read of models.<slug> on the connection.
ViewCheck check_view(duck::Connection& conn, const std::string& slug);
// A live view's check_view; a stored table's SQL read and prepared, since
// its table stays when what it reads goes.
ViewCheck check_model(api::EngineState& state, duck::Connection& conn, const control::Model& model);

// Checks the model's view on the connection and stores the result with the
// time; a disabled or missing model is left alone.
std::expected<void, errs::Error> record_status(api::EngineState& state, duck::Connection& conn,
                                               const std::string& model_id);

// The ids of every model that reads one of the tables, directly or through
// other models, breadth first from the given tables, each id once (also an
// id whose row is gone). The tables themselves are not in the answer unless
// a model reads them back.
std::expected<std::vector<std::string>, errs::Error> readers_closure(api::EngineState& state,
                                                                     const std::vector<TableRef>& tables);

// Records the status of every reader of the table on the connection, which
// the caller holds as the warehouse writer. The first error ends it.
std::expected<void, errs::Error> revalidate_locked(api::EngineState& state, duck::Connection& writer,
                                                   const TableRef& table);

// Re-checks every reader of the tables: first on a reader of its own,
// without the writer's lock, then under the lock, where a status is kept
// as found when the model's slug and stored status still agree and checked
// again on the writer otherwise. Disabled models keep their status. The
// first error ends it; statuses stored before it stay.
std::expected<void, errs::Error> revalidate_readers(api::EngineState& state, const std::vector<TableRef>& tables);

}  // namespace tarvo_engine::models
