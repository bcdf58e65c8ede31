#include "engine/models/keep.hpp"

#include <fmt/format.h>

#include "engine/connectors/connector.hpp"
#include "engine/control/sources.hpp"
#include "engine/models/builtin.hpp"
#include "engine/models/kept.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::models {

namespace {

constexpr const char* kTarget = "tarvo_engine::models";

}  // namespace

std::expected<void, errs::Error> keep_after_start(api::EngineState& state) {
  auto sources = control::sources::sources(state.control());
  if (!sources) return std::unexpected(std::move(sources.error()));
  for (const auto& source : *sources) {
    auto connector = connectors::Connector::resolve(state.control(), source.connector);
    if (!connector) continue;
    auto kept = ensure_connector_models(state, source, *connector);
    if (!kept) {
      slog::warn(kTarget, "could not bring the connector's models in step at start: " + kept.error().chain(),
                 {slog::str("source", source.id)});
      continue;
    }
    if (!kept->added.empty() || !kept->updated.empty() || !kept->copied.empty()) {
      slog::info(kTarget, "connector models brought in step at start",
                 {slog::str("source", source.id), slog::str("added", fmt::format("{}", fmt::join(kept->added, ", "))),
                  slog::str("updated", fmt::format("{}", fmt::join(kept->updated, ", "))),
                  slog::str("copied", fmt::format("{}", fmt::join(kept->copied, ", ")))});
    }
    for (const auto& problem : kept->problems) slog::warn(kTarget, problem, {slog::str("source", source.id)});
  }
  auto built = ensure_tarvo_models_for(state, ModelScope::nothing());
  if (!built) return std::unexpected(std::move(built.error()));
  return {};
}

}  // namespace tarvo_engine::models
