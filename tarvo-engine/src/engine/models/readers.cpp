#include "engine/models/readers.hpp"

#include <deque>
#include <set>

#include <fmt/format.h>

#include "contracts/timestamp.hpp"
#include "duck/duck.hpp"
#include "engine/control/models.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/schema/quote.hpp"

namespace tarvo_engine::models {

namespace {

std::string now_text() {
  namespace ts = tarvo_contracts::timestamp;
  return ts::format_whole_seconds(std::chrono::system_clock::now(), ts::Suffix::Z);
}

}  // namespace

std::expected<std::vector<std::string>, errs::Error> readers_closure(api::EngineState& state,
                                                                     const std::vector<TableRef>& tables) {
  std::deque<TableRef> queue(tables.begin(), tables.end());
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (!queue.empty()) {
    TableRef table = std::move(queue.front());
    queue.pop_front();
    auto ids = control::model_readers(state.control(), table.schema, table.name);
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

std::optional<std::string> check_view(duck::Connection& conn, const std::string& slug) {
  auto sql = fmt::format("SELECT * FROM {}.{} LIMIT 0", tarvo_ingest::schema::quote("models"),
                         tarvo_ingest::schema::quote(slug));
  auto prepared = conn.prepare(sql);
  if (!prepared) return prepared.error().chain();
  return std::nullopt;
}

std::expected<void, errs::Error> revalidate_readers(api::EngineState& state, const std::vector<TableRef>& tables) {
  auto ids = readers_closure(state, tables);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (ids->empty()) return {};
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  for (const auto& id : *ids) {
    auto m = control::model(state.control(), id);
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m || !(*m)->enabled) continue;
    auto problem = check_view(*reader, (*m)->slug);
    std::optional<std::string_view> error;
    if (problem) error = *problem;
    if (auto done = control::set_model_status(state.control(), id, problem ? "invalid" : "valid", error, now_text());
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return {};
}

}  // namespace tarvo_engine::models
