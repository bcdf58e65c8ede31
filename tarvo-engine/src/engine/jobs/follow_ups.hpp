// engine/jobs/follow_ups.hpp: the blocking steps a sync does after its
// streams: data quality, the models that read what it wrote, the stored
// models downstream. Internal to the jobs folder.
//
//   auto summary = sync_quality(state, connector, source_id, job_id, {"orders"});
//   auto changed = changed_models(state, connector, source_id, stats_names);
//   auto report = keep_connector_models(state, source_id, changed_ids, connector);
//   auto checked = check_models_after_sync(state, connector, source_id);
//
// Each runs on the blocking pool, one at a time per job, and gives its
// failure back to the runner, which logs it and goes on.
#pragma once
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/models/kept.hpp"
#include "engine/models/readers.hpp"
#include "engine/quality/quality.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_engine::connectors {
class Connector;
}

namespace tarvo_engine::jobs {

// The models that read the tables a sync wrote, and whether one of them is
// a model the connector ships with the `user` role.
struct WrittenReaders {
  std::set<std::string> models;  // ids, with those of the mappings of the written tables
  bool user_models_changed = false;
};

// The raw tables of the written streams that the connector has (for one
// that lists its tables, also each listed table's stream); other names are
// skipped.
std::vector<models::TableRef> written_tables(const connectors::Connector& connector, const std::string& source_id,
                                             const std::vector<std::string>& written_streams);

std::expected<quality::Summary, errs::Error> sync_quality(api::EngineState& state,
                                                          const connectors::Connector& connector,
                                                          const std::string& source_id, const std::string& job_id,
                                                          const std::vector<std::string>& streams);

std::expected<WrittenReaders, errs::Error> written_readers(api::EngineState& state,
                                                           const connectors::Connector& connector,
                                                           const std::string& source_id,
                                                           const std::vector<std::string>& written_streams);

// The source's connector models in step (none kept when the source is gone),
// its built-in models refreshed, with a warning for each model that could
// not join the Events model.
std::expected<models::ConnectorModelsReport, std::string> keep_connector_models(
    api::EngineState& state, const std::string& source_id, const std::optional<std::set<std::string>>& changed,
    const connectors::Connector& connector);

// Re-validates the models that read the source's raw tables and gives their
// ids, directly or through other models.
std::expected<std::vector<std::string>, errs::Error> check_models_after_sync(api::EngineState& state,
                                                                             const connectors::Connector& connector,
                                                                             const std::string& source_id);

// The stored models that ran because they follow the written tables.
std::expected<std::vector<std::string>, errs::Error> run_stored_models(api::EngineState& state,
                                                                       const connectors::Connector& connector,
                                                                       const std::string& source_id,
                                                                       const std::vector<std::string>& written_streams);
// Runs the stored models that read any of the source's raw tables (and
// those that read them) on what the tables hold; the models that completed.
std::expected<std::vector<std::string>, errs::Error> run_models_reading_source(api::EngineState& state,
                                                                               std::string_view connector_id,
                                                                               std::string_view source_id);

// The lines about the connector's shipped models after a sync kept them.
std::vector<std::string> shipped_models_lines(const models::ConnectorModelsReport& report,
                                              const std::string& connector_name);

// The first line of a text: up to its first line break, without a carriage
// return before it.
std::string first_line(const std::string& text);

}  // namespace tarvo_engine::jobs
