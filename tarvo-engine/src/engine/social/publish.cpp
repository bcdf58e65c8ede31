#include "engine/social/publish.hpp"

#include "contracts/timestamp.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::social::publish {

namespace {
constexpr const char* kTarget = "tarvo_engine::social";
}

TickSummary tick(api::EngineState& state, std::chrono::system_clock::time_point now) {
  namespace ts = tarvo_contracts::timestamp;
  auto at = ts::format_whole_seconds(now, ts::Suffix::Z);
  auto due = state.control().with([&](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
    auto st = c.cached(
        "SELECT id FROM social_posts WHERE status = 'scheduled' AND scheduled_at <= ?1 ORDER BY scheduled_at, id");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = control::bind_all(**st, at); !b) return std::unexpected(std::move(b.error()));
    return control::collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
  });
  if (!due) slog::warn(kTarget, "could not list the due posts: " + due.error().chain());
  // No network publisher: a due post keeps its status for a later engine.
  return {};
}

}  // namespace tarvo_engine::social::publish
