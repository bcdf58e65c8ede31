#include "engine/usage/summary.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/neighbours.hpp"
#include "engine/control/settings.hpp"
#include "engine/usage/events.hpp"
#include "engine/usage/queue.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::usage {

namespace {

constexpr const char* kTarget = "tarvo_engine::usage";
using Json = nlohmann::ordered_json;

std::expected<std::int64_t, errs::Error> model_count(control::ControlDb& db) {
  return db.with([](sqlite::Connection& conn) -> std::expected<std::int64_t, errs::Error> {
    auto st = conn.cached("SELECT count(*) FROM models");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? (*st)->column_int64(0).value_or(0) : 0;
  });
}

std::expected<void, errs::Error> summarise(Usage& usage, control::ControlDb& db, const std::string& day) {
  auto identity = control::workspace_identity(db);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // A workspace younger than the day has nothing to tell about it.
  if (utc_day(identity->created_at) > day) return {};

  std::map<std::string, std::int64_t> counts;
  {
    auto q = usage.queue();
    if (q) {
      auto c = counts_of_day(**q, day);
      if (!c) return std::unexpected(std::move(c.error()));
      counts = std::move(*c);
    }
  }
  auto sources = control::source_rows(db);
  if (!sources) return std::unexpected(std::move(sources.error()));
  auto destinations = control::destination_rows(db);
  if (!destinations) return std::unexpected(std::move(destinations.error()));
  auto models = model_count(db);
  if (!models) return std::unexpected(std::move(models.error()));

  std::vector<std::string> connectors;
  for (const auto& s : *sources) connectors.push_back(s.connector);
  std::sort(connectors.begin(), connectors.end());
  connectors.erase(std::unique(connectors.begin(), connectors.end()), connectors.end());

  Json props = Json::object();
  props["day"] = day;
  props["sources"] = sources->size();
  props["destinations"] = destinations->size();
  props["models"] = *models;
  props["connectors"] = connectors;
  for (const char* key : {"syncs_completed", "syncs_failed", "pushes_completed", "pushes_failed", "ai_tool_calls"}) {
    auto it = counts.find(key);
    props[key] = it == counts.end() ? 0 : it->second;
  }
  if (auto r = record(usage, db, "Daily Summary", props); !r) {
    unmark(usage, "daily:" + day);
    return std::unexpected(std::move(r.error()));
  }
  auto q = usage.queue();
  if (!q) return {};
  auto del = (*q)->cached("DELETE FROM day_counts WHERE day <= ?1");
  if (!del) return std::unexpected(std::move(del.error()));
  if (auto b = (*del)->bind(1, day); !b) return b;
  return (*del)->run();
}

void log_failure(const errs::Error& e) {
  slog::warn(kTarget, "usage: could not record the daily summary: " + e.chain());
}

}  // namespace

void tick(Usage& usage, control::ControlDb& db) {
  if (!usage.endpoint()) return;
  auto s = sharing(db);
  if (!s) return log_failure(s.error());
  if (!s->on) return;
  std::string day = utc_day(usage.now() - std::chrono::seconds(86400));
  if (!mark_once(usage, "daily:" + day)) return;
  if (auto r = summarise(usage, db, day); !r) log_failure(r.error());
}

}  // namespace tarvo_engine::usage
