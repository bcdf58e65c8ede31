#include "engine/model_tables/model_tables.hpp"

#include <set>

#include <fmt/format.h>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::model_tables {

bool interrupt(std::string_view) { return false; }

std::expected<std::vector<std::string>, errs::Error> run_downstream(api::EngineState& state,
                                                                    const std::vector<models::TableRef>& tables) {
  std::set<std::string> names;
  for (const auto& table : tables) {
    auto found =
        state.control().with([&](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
          auto st = c.cached(
              "SELECT m.name FROM model_tables t JOIN models m ON m.id = t.model_id "
              "JOIN model_inputs i ON i.model_id = t.model_id "
              "WHERE i.input_schema = ?1 AND i.input_table = ?2 ORDER BY m.name");
          if (!st) return std::unexpected(std::move(st.error()));
          if (auto b = control::bind_all(**st, table.schema, table.table); !b)
            return std::unexpected(std::move(b.error()));
          return control::collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
        });
    if (!found) return std::unexpected(std::move(found.error()));
    names.insert(found->begin(), found->end());
  }
  if (names.empty()) return std::vector<std::string>{};
  return std::unexpected(
      errs::Error(fmt::format("stored models cannot run in this engine yet: {}", fmt::join(names, ", "))));
}

std::vector<std::string> tick(api::EngineState&, std::chrono::system_clock::time_point) { return {}; }

}  // namespace tarvo_engine::model_tables
