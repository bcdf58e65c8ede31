#include "engine/models/kept.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/schema/quote.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::models {

namespace {

constexpr const char* kTarget = "tarvo_engine::models";

// Turns a model of the source into an ordinary one: it stays, but no
// connector keeps it any more.
std::expected<void, errs::Error> detach(control::ControlDb& db, const std::string& id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached("UPDATE models SET source_model = NULL, source_model_sql = NULL WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = (*st)->bind(1, id); !b) return std::unexpected(std::move(b.error()));
    auto done = (*st)->step();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

}  // namespace

std::expected<ConnectorModelsReport, std::string> ensure_connector_models(
    api::EngineState& state, const control::sources::Source& source, const connectors::Connector& connector,
    const std::optional<std::set<std::string>>& changed) {
  const auto& shipped = connector.manifest().models;
  if (!shipped.empty()) {
    return std::unexpected(
        std::string("this engine cannot add the models a connector ships yet, so they are not in Studio"));
  }
  ConnectorModelsReport report;
  auto own = control::source_models(state.control(), source.id);
  if (!own) return std::unexpected(own.error().chain());
  for (const auto& m : *own) {
    if (!m.source_model) continue;
    if (auto done = detach(state.control(), m.id); !done) return std::unexpected(done.error().chain());
    report.no_longer_shipped.push_back(m.name);
  }
  return report;
}

std::expected<void, errs::Error> remove_connector_models(api::EngineState& state, const std::string& source_id) {
  auto own = control::source_models(state.control(), source_id);
  if (!own) return std::unexpected(std::move(own.error()));
  for (const auto& m : *own) {
    auto removed = [&]() -> std::expected<void, errs::Error> {
      {
        auto conn = state.workspace().warehouse();
        auto sql = fmt::format("DROP VIEW IF EXISTS {}.{}", tarvo_ingest::schema::quote("models"),
                               tarvo_ingest::schema::quote(m.slug));
        if (auto dropped = conn->query(sql); !dropped) return std::unexpected(std::move(dropped.error()));
      }
      return control::delete_model(state.control(), m.id);
    }();
    if (!removed) {
      slog::warn(kTarget, "could not remove the connector's model: " + removed.error().chain(),
                 {slog::str("source", source_id), slog::str("model", m.id)});
    }
  }
  auto kept = ensure_tarvo_models_for(state, ModelScope::nothing());
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

}  // namespace tarvo_engine::models
