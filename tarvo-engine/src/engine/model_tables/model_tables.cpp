// The settings of stored models: becoming a table, the run policy, and the
// warehouse object a model writes.
#include "engine/model_tables/model_tables.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "duck/duck.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/models/store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/studio/analyze.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::model_tables {

using studio::StudioError;

namespace {

constexpr const char* kTarget = "tarvo_engine::model_tables";
constexpr const char* kNoModel = "No model with this id.";

using Unexpected = std::unexpected<StudioError>;

std::string upper(std::string text) {
  for (auto& ch : text) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return text;
}

// The column names and types of the model's result.
std::expected<std::vector<std::pair<std::string, std::string>>, StudioError> describe(api::EngineState& state,
                                                                                      const std::string& statement) {
  auto reader = state.workspace().reader();
  if (!reader) return Unexpected(StudioError::engine(reader.error()));
  auto r = reader->query(fmt::format("DESCRIBE ({})", statement));
  if (!r) return Unexpected(StudioError::from_duck(r.error()));
  std::vector<std::pair<std::string, std::string>> columns;
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    auto column = r->text(row, 0);
    auto type = r->text(row, 1);
    if (!column) return Unexpected(StudioError::engine(column.error()));
    if (!type) return Unexpected(StudioError::engine(type.error()));
    columns.emplace_back(column->value_or(""), type->value_or(""));
  }
  return columns;
}

const std::string* type_of(const std::vector<std::pair<std::string, std::string>>& columns, const std::string& name) {
  for (const auto& [column, type] : columns) {
    if (column == name) return &type;
  }
  return nullptr;
}

nlohmann::ordered_json output_config(const TableSettings& settings) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["materialization"] = "table";
  doc["write_mode"] = std::string(name(settings.write_mode));
  if (settings.write_mode == WriteMode::Merge) doc["unique_keys"] = settings.unique_keys;
  if (settings.write_mode == WriteMode::PartitionReplace) {
    doc["partition_field"] = settings.partition_field ? nlohmann::ordered_json(*settings.partition_field) : nullptr;
  }
  return doc;
}

// The settings' refusal against the model's columns, or nothing.
std::optional<std::string> settings_problem(const TableSettings& settings,
                                            const std::vector<std::pair<std::string, std::string>>& columns) {
  switch (settings.write_mode) {
    case WriteMode::Merge:
      if (settings.unique_keys.empty()) return "Incremental merge needs at least one unique key.";
      for (const auto& key : settings.unique_keys) {
        if (!type_of(columns, key)) return fmt::format("{} is not a column of this model.", key);
      }
      break;
    case WriteMode::PartitionReplace: {
      if (!settings.partition_field) return "Replace returned dates needs a date partition column.";
      const auto* type = type_of(columns, *settings.partition_field);
      if (!type || upper(*type) != "DATE") {
        return fmt::format("{} is not a DATE column of this model.", *settings.partition_field);
      }
      break;
    }
    case WriteMode::Replace:
      break;
  }
  if (settings.incremental_column) {
    if (settings.write_mode != WriteMode::Merge) return "An incremental column is only for Incremental merge.";
    const auto* type = type_of(columns, *settings.incremental_column);
    auto t = type ? upper(*type) : std::string();
    if (!type || (t != "DATE" && !t.starts_with("TIMESTAMP"))) {
      return fmt::format("{} is not a DATE or TIMESTAMP column of this model.", *settings.incremental_column);
    }
  }
  return std::nullopt;
}

std::expected<control::Model, StudioError> read_again(api::EngineState& state, const std::string& model_id) {
  auto again = control::model(state.control(), model_id);
  if (!again) return Unexpected(StudioError::engine(again.error()));
  if (!*again) return Unexpected(StudioError::not_found(kNoModel));
  return std::move(**again);
}

// The checks of a table's settings, and their save.
std::expected<void, StudioError> check_and_save(api::EngineState& state, const std::string& model_id,
                                                const TableSettings& settings) {
  auto& db = state.control();
  auto read = control::model(db, model_id);
  if (!read) return Unexpected(StudioError::engine(read.error()));
  if (!*read) return Unexpected(StudioError::not_found(kNoModel));
  const auto& model = **read;
  if (model.tarvo_model) {
    return Unexpected(StudioError::conflict("qel keeps this model in step with your sources, so it stays as it is."));
  }
  if (!model.enabled) return Unexpected(StudioError::conflict("Enable the model before changing it to a table."));
  // The change runs the model at once: beside a run of its own the two
  // would write its table together.
  auto active = control::active_model_job(db, model_id);
  if (!active) return Unexpected(StudioError::engine(active.error()));
  if (*active) return Unexpected(StudioError::conflict("This model is running. Change its table when the run ends."));
  bool incremental = model.sql.find(kIncrementalSince) != std::string::npos;
  if (incremental && !settings.incremental_column) {
    return Unexpected(
        StudioError::invalid(fmt::format("{} needs Incremental merge with an incremental column.", kIncrementalSince)));
  }
  auto sources = upstream_sources(state, model);
  if (!sources) return Unexpected(StudioError::engine(sources.error()));
  if (sources->empty()) return Unexpected(StudioError::invalid("A table must read at least one source."));

  std::string statement;
  {
    auto reader = state.workspace().reader();
    if (!reader) return Unexpected(StudioError::engine(reader.error()));
    auto analysis = studio::analyze_with(*reader, models::checkable_stored_sql(model.sql));
    if (!analysis) return Unexpected(analysis.error());
    statement = analysis->sql;
  }
  auto columns = describe(state, statement);
  if (!columns) return Unexpected(std::move(columns.error()));
  if (auto problem = settings_problem(settings, *columns)) return Unexpected(StudioError::invalid(*problem));

  auto row = control::model_table(db, model_id);
  if (!row) return Unexpected(StudioError::engine(row.error()));
  nlohmann::ordered_json trigger = *row ? (*row)->trigger : to_json(default_policy());
  if (auto saved =
          control::set_model_table(db, model_id, output_config(settings), settings.incremental_column, trigger);
      !saved) {
    return Unexpected(StudioError::engine(saved.error()));
  }
  return {};
}

}  // namespace

const decode::Enum<WriteMode>& decode_shape(decode::Tag<WriteMode>) {
  static const decode::Enum<WriteMode> shape("WriteMode", {
                                                              {"replace", WriteMode::Replace},
                                                              {"merge", WriteMode::Merge},
                                                              {"partition_replace", WriteMode::PartitionReplace},
                                                          });
  return shape;
}

const decode::Struct<TableSettings>& decode_shape(decode::Tag<TableSettings>) {
  static const auto shape = decode::Struct<TableSettings>("TableSettings")
                                .required("writeMode", &TableSettings::write_mode)
                                .defaulted("uniqueKeys", &TableSettings::unique_keys)
                                .optional("partitionField", &TableSettings::partition_field)
                                .optional("incrementalColumn", &TableSettings::incremental_column);
  return shape;
}

std::string_view name(WriteMode mode) { return decode_shape(decode::Tag<WriteMode>{}).name_of(mode); }

std::optional<WriteMode> write_mode(std::string_view text) {
  for (auto mode : {WriteMode::Replace, WriteMode::Merge, WriteMode::PartitionReplace}) {
    if (name(mode) == text) return mode;
  }
  return std::nullopt;
}

std::expected<control::Model, StudioError> set_table(api::EngineState& state, const std::string& model_id,
                                                     const TableSettings& settings) {
  {
    // Checked and saved under the warehouse lock that a change of the
    // model's SQL holds: the settings are checked against the SQL the row
    // keeps, and that change sees the model as a table or as a view whole.
    auto writer = state.workspace().warehouse();
    auto checked = check_and_save(state, model_id, settings);
    if (!checked) return Unexpected(std::move(checked.error()));
  }
  slog::info(kTarget, "model is a table", {slog::str("model", model_id)});
  auto queued = request_run(state, model_id, "manual");
  if (!queued) return Unexpected(StudioError::engine(queued.error()));
  return read_again(state, model_id);
}

std::expected<control::Model, StudioError> set_policy(api::EngineState& state, const std::string& model_id,
                                                      const RunPolicy& policy) {
  if (auto problem = policy.check()) return Unexpected(StudioError::invalid(*problem));
  auto& db = state.control();
  auto row = control::model_table(db, model_id);
  if (!row) return Unexpected(StudioError::engine(row.error()));
  if (!*row) return Unexpected(StudioError::conflict("A live view always reads current data and has no run policy."));
  if (auto saved = control::set_model_run_policy(db, model_id, to_json(policy)); !saved) {
    return Unexpected(StudioError::engine(saved.error()));
  }
  return read_again(state, model_id);
}

std::expected<std::optional<RunPolicy>, errs::Error> policy(api::EngineState& state, const std::string& model_id) {
  auto row = control::model_table(state.control(), model_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto read = read_policy((*row)->trigger);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::expected<OutputKind, errs::Error> output_kind(duck::Connection& conn, std::string_view slug) {
  auto kind = warehouse::relation_kind(conn, "models", slug);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case warehouse::RelationKind::None:
      return OutputKind::None;
    case warehouse::RelationKind::View:
      return OutputKind::View;
    case warehouse::RelationKind::Table:
      break;
  }
  return OutputKind::Table;
}

models::TableRef output_ref(api::EngineState& state, const std::string& model_id) {
  auto m = control::model(state.control(), model_id);
  if (m && *m) return {"models", (*m)->slug};
  return {"models", model_id};
}

std::expected<std::vector<std::string>, errs::Error> upstream_sources(api::EngineState& state,
                                                                      const control::Model& model) {
  std::set<std::string> raw;
  std::set<std::string> seen;
  std::optional<std::vector<control::ComputedProperty>> properties;
  std::vector<control::ModelInput> stack(model.inputs.begin(), model.inputs.end());
  while (!stack.empty()) {
    auto input = std::move(stack.back());
    stack.pop_back();
    if (input.schema == "raw") {
      raw.insert(input.table);
      continue;
    }
    if (input.schema != "models" || !seen.insert(input.table).second) continue;
    auto id = control::model_id_by_slug(state.control(), input.table);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) {
      // A computed property's view is built over the events, and so reads
      // what the events model reads.
      if (!properties) {
        auto listed = control::computed_properties(state.control());
        if (!listed) return std::unexpected(std::move(listed.error()));
        properties = std::move(*listed);
      }
      if (std::ranges::any_of(*properties, [&](const auto& p) { return p.view_name == input.table; }))
        stack.push_back(control::ModelInput{"models", "events"});
      continue;
    }
    auto read = control::model(state.control(), **id);
    if (!read || !*read) continue;
    for (auto& next : (*read)->inputs) stack.push_back(std::move(next));
  }
  return std::vector<std::string>(raw.begin(), raw.end());
}

}  // namespace tarvo_engine::model_tables
