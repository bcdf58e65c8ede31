#include "engine/user_mappings/user_mappings.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "contracts/ids.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "engine/identity_graph/mappings.hpp"
#include "engine/identity_graph/refusal.hpp"
#include "engine/models/builtin.hpp"
#include "engine/projections/projections.hpp"
#include "engine/semantic/shapes.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/warehouse/error_text.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/manifest/checks/model_checks.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/schema/table_schema.hpp"
#include "model/kept/kept.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::user_mappings {
namespace {

const char* const kBuiltIn = "qel keeps this model in step with your sources; it has no mapping of its own.";

std::expected<control::Model, errs::Error> own_model(control::ControlDb& db, std::string_view model_id) {
  auto model = control::model(db, model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!*model) return std::unexpected(identity_graph::refusal("No model with this id."));
  if ((*model)->tarvo_model) return std::unexpected(identity_graph::refusal(kBuiltIn));
  return std::move(**model);
}

// The ids of the owner's identity rows on the model's view.
std::vector<std::string> ids_of(const std::vector<control::IdentityMapping>& all, const control::Model& model,
                                const std::optional<std::string>& source_id) {
  std::vector<std::string> out;
  for (const auto& m : identity_graph::rows_of(all, model, source_id)) out.push_back(m.id);
  return out;
}

// "{}.fields.x: …" with an empty prefix reads ".fields.x: …"; the user reads "x: …".
std::string without_fields_prefix(std::string problem) {
  std::string_view rest = problem;
  while (rest.starts_with(".fields.")) rest.remove_prefix(8);
  return std::string(rest);
}

// The Customers model leaves out a model whose mapped rows it cannot read
// (a column that does not convert to its field, a value that does not), and
// only its log says so: the save is refused with the warehouse's sentence
// instead of being taken while the model's people never arrive.
std::expected<void, errs::Error> check_rows_read(duck::Connection& reader, const control::Model& model,
                                                 const Save& body) {
  auto role = tarvo_ingest::schema::embedded("local/roles/user");
  if (!role) return std::unexpected(std::move(role.error()));
  tarvo_model::kept::KeptPart part{.relation = sqltext::qualified("models", model.slug),
                                   .mapping = body.column_mapping,
                                   .source_id = body.source_id.value_or(""),
                                   .source_name = model.name,
                                   .customer_mapping = std::nullopt};
  auto sql = tarvo_model::kept::part_sql(tarvo_model::kept::PartKind::Other, false, role->columns, part,
                                         projections::services());
  if (!sql) return std::unexpected(identity_graph::refusal(sql.error().message()));
  auto broken = [](const errs::Error& e) {
    return std::unexpected(identity_graph::refusal(
        fmt::format("This mapping would break its view: {}", warehouse::duckdb_error_text(e.message()))));
  };
  if (auto prepared = reader.prepare(fmt::format("SELECT * FROM ({}) AS part LIMIT 0", *sql)); !prepared)
    return broken(prepared.error());
  if (auto read = reader.query(fmt::format("SELECT min(COLUMNS(*)::VARCHAR) FROM ({}) AS part", *sql)); !read)
    return broken(read.error());
  return {};
}

std::expected<void, errs::Error> refresh(api::EngineState& state) {
  auto kept = models::ensure_tarvo_models_for(state, models::ModelScope::nothing());
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

// The workspace's systems, then the model's own that are not listed yet.
std::expected<std::vector<identity_graph::IdSystemOption>, errs::Error> user_mapping_id_systems(
    control::ControlDb& db, const control::Model& model) {
  auto systems = identity_graph::id_systems(db);
  if (!systems) return std::unexpected(std::move(systems.error()));
  for (auto& own : identity_graph::model_systems(model)) {
    bool listed = std::any_of(systems->begin(), systems->end(), [&](const auto& s) { return s.key == own.key; });
    if (!listed) systems->push_back(std::move(own));
  }
  return systems;
}

}  // namespace

std::expected<View, errs::Error> view(api::EngineState& state, std::string_view model_id) {
  auto& db = state.control();
  auto model = own_model(db, model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  View out{.fixed_source_id = model->source_id};
  auto stored = control::user_mapping(db, model->id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto all = control::identity_mappings(db);
  if (!all) return std::unexpected(std::move(all.error()));
  if (*stored) {
    for (auto& m : identity_graph::rows_of(*all, *model, (*stored)->source_id)) {
      out.identity.push_back({.id = m.id, .column = m.column_name, .id_system = m.id_system});
    }
  }
  out.mapping = std::move(*stored);
  if (!model->source_id) {
    auto sources = control::sources::sources(db);
    if (!sources) return std::unexpected(std::move(sources.error()));
    for (const auto& s : *sources) out.sources.push_back({.id = s.id, .name = s.name});
  }
  auto role = tarvo_ingest::schema::embedded("local/roles/user");
  if (!role) return std::unexpected(std::move(role.error()));
  for (const auto& c : role->columns) {
    if (c.name != "ingested_at")
      out.fields.push_back({.name = c.name, .data_type = std::string(semantic::shapes::display_type(c.kind.kind))});
  }
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto columns = identity_graph::table_columns(*reader, "models", model->slug);
  if (!columns) {
    // A model that no longer reads (a table or model it reads went) is the
    // user's to mend, and says why in its own words.
    if (model->status == "invalid") {
      return std::unexpected(identity_graph::refusal(
          fmt::format("{} cannot be read: {}", model->name, model->error.value_or("its SQL no longer runs."))));
    }
    return std::unexpected(std::move(columns.error()));
  }
  out.columns = std::move(*columns);
  auto systems = user_mapping_id_systems(db, *model);
  if (!systems) return std::unexpected(std::move(systems.error()));
  out.id_systems = std::move(*systems);
  return out;
}

std::expected<void, errs::Error> save(api::EngineState& state, std::string_view model_id, const Save& body) {
  auto& db = state.control();
  auto model = own_model(db, model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  std::optional<std::string> source_id = body.source_id;
  if (model->source_id) {
    if (body.source_id && *body.source_id != *model->source_id) {
      return std::unexpected(
          identity_graph::refusal("This model comes with its source; its customers are that source's."));
    }
    source_id = model->source_id;
  }
  if (source_id) {
    auto source = control::sources::source(db, *source_id);
    if (!source) return std::unexpected(std::move(source.error()));
    if (!*source)
      return std::unexpected(identity_graph::refusal(fmt::format("Source ID {} is not connected.", *source_id)));
  }
  auto problems = tarvo_ingest::manifest::checks::role_fields_problems("", tarvo_ingest::manifest::ModelRole::User,
                                                                       body.column_mapping);
  if (!problems.empty()) return std::unexpected(identity_graph::refusal(without_fields_prefix(problems.front())));
  // SQL text ends at a NUL byte: the Customers model cannot write such a
  // value, and would leave the model's people out after the save was taken.
  for (const auto& [field, value] : body.column_mapping) {
    if (value.find('\0') != std::string::npos) {
      return std::unexpected(identity_graph::refusal(
          fmt::format("{}: a mapped value cannot hold a NUL byte, which SQL text cannot carry.", field)));
    }
  }

  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto columns = identity_graph::described_columns(*reader, "models", model->slug);
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (const auto& [field, value] : body.column_mapping) {
    auto meaning = tarvo_ingest::manifest::FieldValue::of(value);
    if (meaning.form != tarvo_ingest::manifest::FieldValue::Form::Text) continue;
    bool found = std::any_of(columns->begin(), columns->end(), [&](const auto& c) { return c.first == value; });
    if (!found) {
      return std::unexpected(identity_graph::refusal(
          fmt::format("{}: \"{}\" is not a column of this model. Reload the columns before saving.", field, value)));
    }
  }

  auto systems = user_mapping_id_systems(db, *model);
  if (!systems) return std::unexpected(std::move(systems.error()));
  auto owner =
      source_id ? identity_graph::MappingOwner::source(*source_id) : identity_graph::MappingOwner::model(model->id);
  auto key = identity_graph::check_system_choice(*systems, owner, body.key_system);
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->kind == "device") {
    return std::unexpected(
        identity_graph::refusal("A customer key can't be a device ID. Pick a shared ID system or a record ID."));
  }
  if (auto checked =
          identity_graph::check_column_mappings(*reader, "models", model->slug, body.identity, std::nullopt, "model");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto read = check_rows_read(*reader, *model, body); !read) return read;
  std::vector<control::IdentityMapping> rows;
  for (const auto& entry : body.identity) {
    auto system = identity_graph::check_system_choice(*systems, owner, entry.id_system);
    if (!system) return std::unexpected(std::move(system.error()));
    control::IdentityMapping row{.id = tarvo_contracts::ids::new_uuid(),
                                 .table_schema = "models",
                                 .table_name = model->slug,
                                 .column_name = entry.column,
                                 .id_system = entry.id_system};
    if (source_id) {
      row.source_id = source_id;
    } else {
      row.model_id = model->id;
    }
    rows.push_back(std::move(row));
  }
  control::UserMapping mapping{.model_id = model->id,
                               .source_id = source_id,
                               .column_mapping = body.column_mapping,
                               .key_system = body.key_system};
  {
    // The rows replaced are read under the hold of the write: a save or a
    // removal of the mapping at once then comes wholly before or after this
    // one, where rows it wrote meanwhile were kept beside this save's.
    control::ControlDb::Hold hold(db);
    auto all = control::identity_mappings(db);
    if (!all) return std::unexpected(std::move(all.error()));
    auto replaced = ids_of(*all, *model, source_id);
    auto stored = control::user_mapping(db, model->id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) {
      auto before = ids_of(*all, *model, (*stored)->source_id);
      replaced.insert(replaced.end(), before.begin(), before.end());
    }
    std::sort(replaced.begin(), replaced.end());
    replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
    if (auto written = control::replace_user_mapping(db, mapping, replaced, rows); !written) return written;
  }
  return refresh(state);
}

std::expected<bool, errs::Error> remove(api::EngineState& state, std::string_view model_id) {
  auto& db = state.control();
  auto model = own_model(db, model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  {
    // As in a save: the mapping and its rows are read under the hold of the
    // delete, so that rows a save wrote meanwhile go with it.
    control::ControlDb::Hold hold(db);
    auto stored = control::user_mapping(db, model->id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return false;
    auto all = control::identity_mappings(db);
    if (!all) return std::unexpected(std::move(all.error()));
    auto removed = control::delete_user_mapping(db, model->id, ids_of(*all, *model, (*stored)->source_id));
    if (!removed) return std::unexpected(std::move(removed.error()));
  }
  if (auto r = refresh(state); !r) return std::unexpected(std::move(r.error()));
  return true;
}

}  // namespace tarvo_engine::user_mappings
