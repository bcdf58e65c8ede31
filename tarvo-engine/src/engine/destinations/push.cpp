#include "engine/destinations/push.hpp"

#include <set>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/neighbours.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::destinations {

std::expected<std::string, std::string> start_push(api::EngineState& state, const std::string& destination_id,
                                                   const std::string& trigger) {
  auto destination = control::destination(state.control(), destination_id);
  if (!destination || !*destination) return std::unexpected(std::string("No destination with this id."));
  // Destination delivery arrives in a later version of the engine.
  return std::unexpected(std::string("The engine failed: destination pushes are not available in this engine yet"));
}

namespace {

constexpr const char* kTarget = "tarvo_engine::destinations";

// The active destinations that take data from the source or one of the
// models, by id.
std::expected<std::vector<std::string>, errs::Error> readers_of(control::ControlDb& db, const std::string& source_id,
                                                                const std::vector<std::string>& models) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
    std::set<std::string> ids;
    auto collect = [&](std::string_view sql, const std::string& value) -> std::expected<void, errs::Error> {
      auto st = c.cached(sql);
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto b = control::bind_all(**st, value); !b) return std::unexpected(std::move(b.error()));
      auto found = control::collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
      if (!found) return std::unexpected(std::move(found.error()));
      ids.insert(found->begin(), found->end());
      return {};
    };
    if (auto done = collect("SELECT d.id FROM destinations d JOIN destination_inputs i ON i.destination_id = d.id "
                            "WHERE d.state = 'active' AND i.source_id = ?1",
                            source_id);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    for (const auto& model : models) {
      if (auto done = collect("SELECT d.id FROM destinations d JOIN destination_inputs i ON i.destination_id = d.id "
                              "WHERE d.state = 'active' AND i.model_id = ?1",
                              model);
          !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    return std::vector<std::string>(ids.begin(), ids.end());
  });
}

}  // namespace

void push_after_import(api::EngineState& state, const std::string& source_id, const std::vector<std::string>& models) {
  auto destinations = readers_of(state.control(), source_id, models);
  if (!destinations) {
    slog::warn(kTarget, "could not find the destinations of the import: " + destinations.error().chain(),
               {slog::str("source", source_id)});
    return;
  }
  for (const auto& id : *destinations) {
    if (auto started = start_push(state, id, "upstream"); !started) {
      slog::warn(kTarget, "could not start the push after the import: " + started.error(),
                 {slog::str("source", source_id), slog::str("destination", id)});
    }
  }
}

std::vector<std::string> merge_conditions(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    std::string quoted = "`";
    for (char c : key) {
      if (c == '\\' || c == '`') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('`');
    out.push_back("T." + quoted + " IS NOT DISTINCT FROM S." + quoted);
  }
  return out;
}

std::string merge_on(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& condition : merge_conditions(keys)) out += (out.empty() ? "" : " AND ") + condition;
  return out;
}

}  // namespace tarvo_engine::destinations
