#include "engine/metrics/alerts.hpp"

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::metrics::alerts {

namespace {
constexpr const char* kTarget = "tarvo_engine::metrics";
}

std::uint64_t tick(api::EngineState& state, std::chrono::system_clock::time_point) {
  auto rules = state.control().with([](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
    auto st = c.cached("SELECT id FROM alert_rules WHERE status = 'active' ORDER BY id");
    if (!st) return std::unexpected(std::move(st.error()));
    return control::collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
  });
  if (!rules) slog::warn(kTarget, "metric alerts could not list active rules: " + rules.error().chain());
  // Without the query engine no rule's metric can be computed.
  return 0;
}

}  // namespace tarvo_engine::metrics::alerts
