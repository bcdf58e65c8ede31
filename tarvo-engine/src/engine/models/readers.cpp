#include "engine/models/readers.hpp"

#include <deque>
#include <set>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/models.hpp"
#include "engine/models/store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/studio/analyze.hpp"
#include "engine/warehouse/error_text.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::models {

namespace {

std::expected<void, errs::Error> store(api::EngineState& state, const std::string& id, const ViewCheck& check) {
  std::optional<std::string_view> error;
  if (check.error) error = *check.error;
  return control::set_model_status(state.control(), id, check.status, error, control::timestamp(state.control().now()));
}

// Why a model cannot be read, in the warehouse's first sentence: its
// suggestion of a near name (often another source's table or one of the
// engine's own) and the echo of the statement are no help.
std::string unreadable(const errs::Error& e) { return warehouse::duckdb_error_text(e.message()); }

}  // namespace

ViewCheck check_view(duck::Connection& conn, const std::string& slug) {
  auto prepared = conn.prepare(fmt::format("SELECT * FROM {} LIMIT 0", TableRef::make("models", slug).qualified()));
  if (!prepared) return {"invalid", unreadable(prepared.error())};
  return {"valid", std::nullopt};
}

ViewCheck check_model(api::EngineState& state, duck::Connection& conn, const control::Model& model) {
  auto stored = is_stored_table(state, model.id);
  if (!stored) return {"invalid", stored.error().chain()};
  if (!*stored) return check_view(conn, model.slug);
  // A stored table outlives what it reads: its SQL is what is checked.
  auto analysis = studio::analyze_with(conn, checkable_stored_sql(model.sql));
  if (!analysis) return {"invalid", std::string(studio::message(analysis.error()))};
  auto prepared = conn.prepare(fmt::format("SELECT * FROM ({}) LIMIT 0", analysis->sql));
  if (!prepared) return {"invalid", unreadable(prepared.error())};
  return {"valid", std::nullopt};
}

std::expected<void, errs::Error> record_status(api::EngineState& state, duck::Connection& conn,
                                               const std::string& model_id) {
  auto m = control::model(state.control(), model_id);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!*m || !(*m)->enabled) return {};
  return store(state, model_id, check_model(state, conn, **m));
}

std::expected<std::vector<std::string>, errs::Error> readers_closure(api::EngineState& state,
                                                                     const std::vector<TableRef>& tables) {
  std::deque<TableRef> queue(tables.begin(), tables.end());
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (!queue.empty()) {
    TableRef table = std::move(queue.front());
    queue.pop_front();
    auto ids = control::model_readers(state.control(), table.schema, table.table);
    if (!ids) return std::unexpected(std::move(ids.error()));
    for (auto& id : *ids) {
      if (!seen.insert(id).second) continue;
      auto m = control::model(state.control(), id);
      if (!m) return std::unexpected(std::move(m.error()));
      // A reader of a model reads through it: its view is the next table.
      if (*m) queue.push_back({"models", (*m)->slug});
      out.push_back(std::move(id));
    }
  }
  return out;
}

std::expected<void, errs::Error> revalidate_locked(api::EngineState& state, duck::Connection& writer,
                                                   const TableRef& table) {
  auto ids = readers_closure(state, {table});
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const auto& id : *ids) {
    if (auto done = record_status(state, writer, id); !done) return done;
  }
  return {};
}

std::expected<void, errs::Error> revalidate_readers(api::EngineState& state, const std::vector<TableRef>& tables) {
  auto ids = readers_closure(state, tables);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (ids->empty()) return {};

  struct Pending {
    std::string id;
    std::string slug;
    ViewCheck check;
  };
  std::vector<Pending> pending;
  {
    // Most checks need no lock: a sync may write meanwhile, and the writer
    // confirms every change of status below.
    auto reader = state.workspace().reader();
    if (!reader) return std::unexpected(std::move(reader.error()));
    for (const auto& id : *ids) {
      auto m = control::model(state.control(), id);
      if (!m) return std::unexpected(std::move(m.error()));
      if (!*m || !(*m)->enabled) continue;
      pending.push_back({id, (*m)->slug, check_model(state, *reader, **m)});
    }
  }

  auto writer = state.workspace().warehouse();
  for (const auto& p : pending) {
    auto m = control::model(state.control(), p.id);
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m) continue;
    ViewCheck check = p.check;
    if ((*m)->slug != p.slug || (*m)->status != p.check.status) check = check_model(state, *writer, **m);
    if (auto done = store(state, p.id, check); !done) return done;
  }
  return {};
}

}  // namespace tarvo_engine::models
