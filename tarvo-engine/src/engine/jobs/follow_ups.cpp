#include "engine/jobs/follow_ups.hpp"

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/computed/computed.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/models.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/manifest/manifest.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::jobs {

namespace {

constexpr const char* kTarget = "tarvo_engine::jobs";

std::string plural(std::size_t n) { return n == 1 ? "model" : "models"; }

}  // namespace

std::vector<models::TableRef> written_tables(const connectors::Connector& connector, const std::string& source_id,
                                             const std::vector<std::string>& written_streams) {
  std::vector<models::TableRef> out;
  for (const auto& name : written_streams) {
    if (auto table = connectors::stream_table(connector, source_id, name)) out.push_back({"raw", std::move(*table)});
  }
  return out;
}

std::expected<quality::Summary, errs::Error> sync_quality(api::EngineState& state,
                                                          const connectors::Connector& connector,
                                                          const std::string& source_id, const std::string& job_id,
                                                          const std::vector<std::string>& streams) {
  return quality::check_source(state, connector, source_id, job_id, streams);
}

std::expected<WrittenReaders, errs::Error> written_readers(api::EngineState& state,
                                                           const connectors::Connector& connector,
                                                           const std::string& source_id,
                                                           const std::vector<std::string>& written_streams) {
  WrittenReaders out;
  auto tables = written_tables(connector, source_id, written_streams);
  if (tables.empty()) return out;
  auto ids = models::readers_closure(state, tables);
  if (!ids) return std::unexpected(std::move(ids.error()));
  out.models.insert(ids->begin(), ids->end());
  // A mapping of one of the written tables reads it as a model would: the
  // built-in models name the mapping's part by the mapping's id.
  auto mapped = control::semantic_mappings_for_source(state.control(), source_id);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  for (const auto& m : *mapped) {
    if (std::find(tables.begin(), tables.end(), models::TableRef{m.table_schema, m.table_name}) != tables.end()) {
      out.models.insert(m.id);
    }
  }
  auto own = control::source_models(state.control(), source_id);
  if (!own) return std::unexpected(std::move(own.error()));
  for (const auto& m : *own) {
    if (!out.models.contains(m.id) || !m.source_model) continue;
    for (const auto& spec : connector.manifest().models) {
      if (spec.key == *m.source_model && spec.role == tarvo_ingest::manifest::ModelRole::User) {
        out.user_models_changed = true;
      }
    }
  }
  return out;
}

std::string first_line(const std::string& text) {
  auto end = text.find('\n');
  std::string line = text.substr(0, end);
  if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::expected<models::ConnectorModelsReport, std::string> keep_connector_models(
    api::EngineState& state, const std::string& source_id, const std::optional<std::set<std::string>>& changed,
    const connectors::Connector& connector) {
  auto source = control::sources::source(state.control(), source_id);
  if (!source) return std::unexpected(source.error().chain());
  models::ConnectorModelsReport report;
  if (*source) {
    auto kept = models::ensure_connector_models(state, **source, connector);
    if (!kept) return std::unexpected(kept.error().chain());
    report = std::move(*kept);
  }
  auto scope = changed ? models::ModelScope::source_models(source_id, *changed) : models::ModelScope::source(source_id);
  auto builtin = models::ensure_tarvo_models_for(state, scope);
  if (!builtin) {
    slog::error(kTarget, "could not keep the workspace's models: " + builtin.error().chain(),
                {slog::str("source", source_id)});
  } else {
    for (const auto& failed : *builtin) {
      // The built-in models are rebuilt from every source's parts, so other
      // sources' failing parts come back too: the sync tells only its own
      // source's, and the user's own models it changed, which its user can
      // mend, rather than naming another source's table as its problem.
      const bool own =
          failed.source_id.empty() ? changed && changed->contains(failed.model_id) : failed.source_id == source_id;
      if (!own) continue;
      report.problems.push_back(
          fmt::format("Could not add \u201c{}\u201d to the {} model: {} qel tries again after the next sync.",
                      failed.name, failed.model, first_line(failed.reason)));
    }
  }
  if (auto checked = computed::revalidate(state); !checked) {
    slog::warn(kTarget, "could not check the computed properties: " + checked.error().chain(),
               {slog::str("source", source_id)});
  }
  return report;
}

namespace {

// The source's raw tables as the warehouse holds them now.
std::expected<std::vector<models::TableRef>, errs::Error> source_tables(api::EngineState& state,
                                                                        std::string_view connector_id,
                                                                        std::string_view source_id) {
  auto prefix = tarvo_ingest::duckdb::raw_table_name(connector_id, source_id, "");
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto raw = warehouse::raw_tables(*reader, prefix);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<models::TableRef> tables;
  for (const auto& t : *raw) tables.push_back({t.schema, t.name});
  return tables;
}

}  // namespace

std::expected<std::vector<std::string>, errs::Error> check_models_after_sync(api::EngineState& state,
                                                                             const connectors::Connector& connector,
                                                                             const std::string& source_id) {
  auto tables = source_tables(state, connector.id(), source_id);
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (auto done = models::revalidate_readers(state, *tables); !done) return std::unexpected(std::move(done.error()));
  return models::readers_closure(state, *tables);
}

std::expected<std::vector<std::string>, errs::Error> run_models_reading_source(api::EngineState& state,
                                                                               std::string_view connector_id,
                                                                               std::string_view source_id) {
  auto tables = source_tables(state, connector_id, source_id);
  if (!tables) return std::unexpected(std::move(tables.error()));
  return model_tables::run_downstream(state, *tables);
}

std::expected<std::vector<std::string>, errs::Error> run_stored_models(
    api::EngineState& state, const connectors::Connector& connector, const std::string& source_id,
    const std::vector<std::string>& written_streams) {
  return model_tables::run_downstream(state, written_tables(connector, source_id, written_streams));
}

std::vector<std::string> shipped_models_lines(const models::ConnectorModelsReport& report,
                                              const std::string& connector_name) {
  std::vector<std::string> out;
  if (!report.added.empty()) {
    out.push_back(fmt::format("Added {} {} that {} ships, in Studio.", report.added.size(), plural(report.added.size()),
                              connector_name));
  }
  if (!report.updated.empty()) {
    out.push_back(fmt::format("Updated {} {} to {}'s newer SQL: {}.", report.updated.size(),
                              plural(report.updated.size()), connector_name, fmt::join(report.updated, ", ")));
  }
  for (const auto& copied : report.copied) {
    // "{model} → {copy}": the line names the new model.
    const std::string arrow = " \u2192 ";
    auto at = copied.rfind(arrow);
    auto copy = at == std::string::npos ? copied : copied.substr(at + arrow.size());
    out.push_back(fmt::format(
        "Templates are protected now: your edit moved to a new model ({}), and the template has {}'s SQL again.", copy,
        connector_name));
  }
  for (const auto& name : report.no_longer_shipped) {
    out.push_back(fmt::format("{} no longer ships {}. It stays with this source, and you can delete it in Studio.",
                              connector_name, name));
  }
  return out;
}

}  // namespace tarvo_engine::jobs
