#include "engine/semantic_mappings/operations.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "contracts/ids.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/sources.hpp"
#include "engine/customer_properties/features.hpp"
#include "engine/projections/projections.hpp"
#include "engine/semantic_mappings/contract.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/user_mappings/user_mappings.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/manifest/checks/model_checks.hpp"
#include "ingest/manifest/manifest.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::semantic_mappings {
namespace {

using Mapping = std::vector<std::pair<std::string, std::string>>;

const char* const kBuiltIn = "qel keeps this model in step with your sources; it has no mapping of its own.";
const char* const kNoMapping = "No semantic mapping with this id.";

std::unexpected<errs::Error> refuse(std::string sentence) { return std::unexpected(errs::Error(std::move(sentence))); }

// Given and not empty once white space is trimmed.
bool present(const std::optional<std::string>& value) { return value && !text::trim_unicode(*value).empty(); }

// The built-in models quote a mapping's name as the label of its rows, and
// SQL text ends at a NUL byte: such a name would take every mapping's events
// out of the models, so it is refused before anything is stored.
const char* const kNulName = "A mapping's name cannot hold a NUL byte.";

bool holds_nul(const std::optional<std::string>& name) { return name && name->find('\0') != std::string::npos; }

bool user_feature(std::string_view data_type, const std::optional<std::string>& key_system) {
  return data_type == "user" && key_system && *key_system == "tarvo_id";
}

// What follows a change of a mapping: a User Feature's columns are the
// Customers' own, rebuilt with the Users properties; any other mapping
// brings the built-in models in step.
std::expected<void, errs::Error> refresh_after(api::EngineState& state, std::string_view data_type,
                                               const std::optional<std::string>& key_system) {
  if (user_feature(data_type, key_system)) return state.revalidate_users();
  return refresh_models(state, data_type);
}

std::optional<tarvo_ingest::manifest::ModelRole> role_of(std::string_view data_type) {
  using tarvo_ingest::manifest::ModelRole;
  if (data_type == "user") return ModelRole::User;
  if (data_type == "event") return ModelRole::Event;
  if (data_type == "ad_data") return ModelRole::AdData;
  return std::nullopt;
}

std::string without_fields_prefix(std::string_view problem) {
  while (problem.starts_with(".fields.")) problem.remove_prefix(8);
  return std::string(problem);
}

// The relation a save maps, and who owns it.
struct Relation {
  std::string input_type;
  std::optional<std::string> source_id;
  std::optional<std::string> model_id;
  std::string schema;
  std::string table;
  std::optional<std::string> owner_name;
  std::string connector;  // the source's connector, "model" for a model without one
};

std::expected<Relation, errs::Error> relation_of(control::ControlDb& db, const SaveMapping& body) {
  if (body.input_type == "model") {
    if (!body.model_id) return refuse("A model mapping needs modelId.");
    auto model = control::model(db, *body.model_id);
    if (!model) return std::unexpected(std::move(model.error()));
    if (!*model) return refuse("No model with this id.");
    if ((*model)->tarvo_model) return refuse(kBuiltIn);
    const auto& m = **model;
    auto source_id = m.source_id ? m.source_id : body.source_id;
    std::string connector = "model";
    if (source_id) {
      // A source that cannot be read counts as none here; one that is not
      // there is refused, as the mapping could never be stored against it.
      auto source = control::sources::source(db, *source_id);
      if (source && *source) connector = (*source)->connector;
      if (source && !*source) return refuse(fmt::format("Source ID {} is not connected.", *source_id));
    }
    return Relation{.input_type = "model",
                    .source_id = source_id,
                    .model_id = m.id,
                    .schema = "models",
                    .table = m.slug,
                    .owner_name = m.name,
                    .connector = std::move(connector)};
  }
  if (body.input_type == "source") {
    if (!body.source_id) return refuse("A source table mapping needs sourceId.");
    auto source = control::sources::source(db, *body.source_id);
    if (!source) return std::unexpected(std::move(source.error()));
    if (!*source) return refuse(fmt::format("Source ID {} is not connected.", *body.source_id));
    if (!present(body.table_name)) return refuse("Choose a table to map.");
    // A source maps its own tables: another's rows would count as this
    // source's, and stay after that source is removed.
    const std::string prefix = tarvo_ingest::duckdb::raw_table_name((*source)->connector, (*source)->id, "");
    if (body.table_schema.value_or("raw") != "raw" || !body.table_name->starts_with(prefix)) {
      return refuse(fmt::format("{} is not a table of {}.", *body.table_name, (*source)->name));
    }
    return Relation{.input_type = "source",
                    .source_id = body.source_id,
                    .model_id = std::nullopt,
                    .schema = body.table_schema.value_or("raw"),
                    .table = *body.table_name,
                    .owner_name = (*source)->name,
                    .connector = (*source)->connector};
  }
  return refuse(fmt::format("inputType must be \"model\" or \"source\", got \"{}\".", body.input_type));
}

// The legacy People path: a model's People mapping is its User mapping.
std::expected<MappingView, errs::Error> save_legacy(api::EngineState& state,
                                                    const std::optional<std::string>& existing_id,
                                                    const SaveMapping& body) {
  std::string model_id;
  if (body.model_id) {
    model_id = *body.model_id;
  } else if (existing_id && legacy_id(*existing_id)) {
    model_id = existing_id->substr(kLegacyPrefix.size());
  } else {
    return refuse("A model mapping needs modelId.");
  }
  if (!present(body.key_system)) return refuse("Choose the Customer key's ID system.");
  user_mappings::Save user{.column_mapping = body.column_mapping,
                           .key_system = *body.key_system,
                           .source_id = body.source_id,
                           .identity = body.identity};
  if (auto saved = user_mappings::save(state, model_id, user); !saved) return std::unexpected(std::move(saved.error()));
  auto& db = state.control();
  auto model = control::model(db, model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!*model) return refuse("No model with this id.");
  auto mapping = control::user_mapping(db, model_id);
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  if (!*mapping) return refuse("Saved People mapping not found.");
  auto identity = control::identity_mappings(db);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return legacy_view(**model, **mapping, *identity);
}

}  // namespace

std::expected<MappingView, errs::Error> save(api::EngineState& state, const std::optional<std::string>& existing_id,
                                             const SaveMapping& body) {
  const auto& data_type = body.data_type;
  if (data_type != "user" && data_type != "event" && data_type != "ad_data") {
    return refuse(semantic::shapes::unsupported_data_type(data_type));
  }
  if (holds_nul(body.name)) return refuse(kNulName);
  bool feature = user_feature(data_type, body.key_system);
  if (body.input_type == "model" && data_type == "user" && !feature) return save_legacy(state, existing_id, body);

  if (existing_id && legacy_id(*existing_id)) {
    return refuse(
        "Cannot change the data type of an existing People mapping. Remove it and add a new mapping instead.");
  }
  auto& db = state.control();
  auto relation = relation_of(db, body);
  if (!relation) return std::unexpected(std::move(relation.error()));
  Mapping cleaned;
  for (const auto& [field, value] : body.column_mapping) {
    auto trimmed = text::trim_unicode(value);
    if (!trimmed.empty()) cleaned.emplace_back(field, std::string(trimmed));
  }
  if (auto r = validate_contract(data_type, cleaned); !r) return std::unexpected(std::move(r.error()));
  // A User Feature names Customers columns of its own, not the role's fields.
  if (!feature) {
    auto problems = tarvo_ingest::manifest::checks::role_fields_problems("", *role_of(data_type), cleaned);
    if (!problems.empty()) return refuse(without_fields_prefix(problems.front()));
  }
  auto opened = state.workspace().reader();
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::optional<duck::Connection> reader(std::move(*opened));
  auto columns = identity_graph::described_columns(*reader, relation->schema, relation->table);
  // A table that is not there yet (a stream before its first sync) or a
  // model that cannot be read: the sentence below, not the warehouse's
  // guess at a near name.
  if (!columns || columns->empty()) {
    return refuse(fmt::format("Could not read columns from {}.{}. Run or sync it before mapping.", relation->schema,
                              relation->table));
  }
  for (const auto& [field, value] : cleaned) {
    if (tarvo_ingest::manifest::FieldValue::of(value).form != tarvo_ingest::manifest::FieldValue::Form::Text) continue;
    bool found = std::any_of(columns->begin(), columns->end(), [&](const auto& c) { return c.first == value; });
    if (!found) {
      return refuse(fmt::format("{}: \"{}\" is not a column of {}.{}. Reload columns before saving.", field, value,
                                relation->schema, relation->table));
    }
  }
  std::vector<identity_graph::IdSystemOption> systems;
  if (relation->input_type == "model") {
    auto model = control::model(db, *relation->model_id);
    if (!model) return std::unexpected(std::move(model.error()));
    auto listed = *model ? model_id_systems(state, **model) : identity_graph::id_systems(db);
    if (!listed) return std::unexpected(std::move(listed.error()));
    systems = std::move(*listed);
  } else {
    auto listed = identity_graph::id_systems(db);
    if (!listed) return std::unexpected(std::move(listed.error()));
    systems = std::move(*listed);
  }
  // The key and identifier columns: of a User Feature (of a model or a
  // source) or a source's People mapping; a model's went to its User mapping.
  std::optional<std::string> key_system;
  std::vector<std::string> delete_identity;
  std::vector<control::IdentityMapping> insert_identity;
  if (feature) {
    // Its key holds resolved person ids; it registers no identifier columns.
    key_system = std::string("tarvo_id");
  } else if (data_type == "user") {
    if (!present(body.key_system)) return refuse("Choose the Customer key's ID system.");
    auto owner = identity_graph::MappingOwner::source(relation->source_id.value_or(""));
    auto key = identity_graph::check_system_choice(systems, owner, *body.key_system);
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->kind == "device") {
      return refuse("A customer key can't be a device ID. Pick a shared ID system or a record ID.");
    }
    if (auto checked = identity_graph::check_column_mappings(*reader, relation->schema, relation->table, body.identity,
                                                             std::nullopt, "table");
        !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    for (const auto& entry : body.identity) {
      auto system = identity_graph::check_system_choice(systems, owner, entry.id_system);
      if (!system) return std::unexpected(std::move(system.error()));
      insert_identity.push_back({.id = tarvo_contracts::ids::new_uuid(),
                                 .source_id = relation->source_id,
                                 .model_id = std::nullopt,
                                 .table_schema = relation->schema,
                                 .table_name = relation->table,
                                 .column_name = entry.column,
                                 .id_system = entry.id_system});
    }
    auto stored = control::identity_mappings(db);
    if (!stored) return std::unexpected(std::move(stored.error()));
    for (const auto& m : *stored) {
      if (m.source_id == relation->source_id && m.table_schema == relation->schema && m.table_name == relation->table) {
        delete_identity.push_back(m.id);
      }
    }
    key_system = body.key_system;
  }
  std::optional<std::string> user_system;
  if (data_type == "event" && present(body.user_system)) {
    if (!identity_graph::system_for_key(systems, *body.user_system)) {
      return refuse(fmt::format("Unknown ID system \"{}\" for user_id.", *body.user_system));
    }
    // Another source's (or model's) own IDs are scoped to it, so these
    // events' values would never find a customer by them.
    const auto owner = relation->input_type == "model"
                           ? identity_graph::MappingOwner::model(relation->model_id.value_or(""))
                           : identity_graph::MappingOwner::source(relation->source_id.value_or(""));
    if (auto chosen = identity_graph::check_system_choice(systems, owner, *body.user_system); !chosen) {
      return std::unexpected(std::move(chosen.error()));
    }
    user_system = body.user_system;
  }
  std::optional<control::SemanticMapping> existing;
  if (existing_id) {
    auto found = control::semantic_mapping(db, *existing_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return refuse(kNoMapping);
    existing = std::move(*found);
    // The store keeps a mapping's owner; a table of another owner under it
    // would count that owner's rows as this one's, and stay after it goes.
    const bool moved = existing->input_type != relation->input_type ||
                       (relation->input_type == "model" ? existing->model_id != relation->model_id
                                                        : existing->source_id != relation->source_id);
    if (moved) {
      return refuse(
          "Cannot move an existing mapping to another source or model. Remove it and add a new mapping instead.");
    }
  }
  control::SemanticMapping record{
      .id = existing ? existing->id : tarvo_contracts::ids::new_uuid(),
      .input_type = body.input_type,
      .source_id = relation->source_id,
      .model_id = relation->model_id,
      .table_schema = relation->schema,
      .table_name = relation->table,
      .name =
          present(body.name) ? std::optional<std::string>(std::string(text::trim_unicode(*body.name))) : std::nullopt,
      .data_type = data_type,
      .aggregate_kind =
          data_type == "ad_data"
              ? std::optional<std::string>(present(body.aggregate_kind) ? *body.aggregate_kind : std::string("ads"))
              : std::nullopt,
      .column_mapping = cleaned,
      .key_system = key_system,
      .user_system = user_system,
      .is_active = body.is_active.value_or(existing ? existing->is_active : true),
      .drift_error = std::nullopt,
      .drift_at = std::nullopt,
      .created_at = existing ? existing->created_at : std::string(),
      .updated_at = std::string()};
  // The reader of the column checks is not needed by the proof below.
  reader.reset();
  auto stored_identity = control::identity_mappings(db);
  if (!stored_identity) return std::unexpected(std::move(stored_identity.error()));
  ProofContext context{.owner_name = relation->owner_name, .connector = relation->connector, .systems = systems};
  for (auto& m : *stored_identity) {
    if (std::find(delete_identity.begin(), delete_identity.end(), m.id) == delete_identity.end()) {
      context.identity.push_back(std::move(m));
    }
  }
  context.identity.insert(context.identity.end(), insert_identity.begin(), insert_identity.end());
  // The projections the built-in models use, with the source's ID systems
  // scoped by its connector as theirs are.
  std::map<std::string, std::string> owners;
  if (relation->source_id) owners.emplace(*relation->source_id, relation->connector);
  projections::Projections services(std::move(owners));
  if (feature) {
    auto opened_again = state.workspace().reader();
    if (!opened_again) return std::unexpected(std::move(opened_again.error()));
    if (auto proved = customer_properties::validate_user_feature(db, *opened_again, record, existing_id); !proved) {
      return std::unexpected(std::move(proved.error()));
    }
  } else if (auto proved = check_view(state, record, context, &services); !proved) {
    return std::unexpected(std::move(proved.error()));
  }
  // A replace writes over the row only, so a mapping removed during
  // the checks above stays removed, and one paused or resumed meanwhile
  // keeps that unless the body says otherwise.
  {
    // A People table's rows replaced are read again under the hold of the
    // write: a save or a removal of the mapping at once then comes wholly
    // before or after this one, where rows another save wrote since the
    // checks were kept beside this save's.
    control::ControlDb::Hold hold(db);
    if (data_type == "user" && !feature) {
      auto now_stored = control::identity_mappings(db);
      if (!now_stored) return std::unexpected(std::move(now_stored.error()));
      delete_identity.clear();
      for (const auto& m : *now_stored) {
        if (m.source_id == relation->source_id && m.table_schema == relation->schema &&
            m.table_name == relation->table) {
          delete_identity.push_back(m.id);
        }
      }
    }
    if (existing) {
      auto stored = control::update_semantic_mapping(db, record, body.is_active, delete_identity, insert_identity);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored) return refuse(kNoMapping);
    } else if (auto stored = control::upsert_semantic_mapping(db, record, delete_identity, insert_identity); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  if (auto refreshed = refresh_after(state, data_type, key_system); !refreshed)
    return std::unexpected(std::move(refreshed.error()));
  // A People mapping replaced by a User Feature, or a feature by another
  // mapping, leaves what the replaced one fed: its table stays among the
  // customer records, or its columns in Customers, until that is rebuilt.
  if (existing && user_feature(existing->data_type, existing->key_system) != feature) {
    if (auto refreshed = refresh_after(state, existing->data_type, existing->key_system); !refreshed)
      return std::unexpected(std::move(refreshed.error()));
  }
  auto saved = control::semantic_mapping(db, record.id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return refuse("Saved semantic mapping not found.");
  auto identity = control::identity_mappings(db);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return mapping_view(**saved, *identity, relation->owner_name);
}

std::expected<MappingView, errs::Error> patch(api::EngineState& state, std::string_view id, const PatchMapping& body) {
  if (legacy_id(id)) {
    return refuse(
        "Pause or rename is not supported on a connector's default People mapping. Disable the model instead.");
  }
  if (holds_nul(body.name)) return refuse(kNulName);
  auto& db = state.control();
  auto stored = control::semantic_mapping(db, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return refuse(kNoMapping);
  control::NameChange name;
  if (body.name) {
    auto trimmed = text::trim_unicode(*body.name);
    name = trimmed.empty() ? std::optional<std::string>() : std::optional<std::string>(std::string(trimmed));
  }
  // The state the write replaced, not the one read above: a pause or a
  // resume stored in between is undone by this write, and the models must
  // follow it back.
  bool was_active = (*stored)->is_active;
  if (auto changed = control::set_semantic_mapping_state(db, id, body.is_active, name, &was_active); !changed) {
    return std::unexpected(std::move(changed.error()));
  }
  if (body.is_active && *body.is_active != was_active) {
    if (auto refreshed = refresh_after(state, (*stored)->data_type, (*stored)->key_system); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
  }
  auto after = control::semantic_mapping(db, id);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!*after) return refuse("Semantic mapping not found.");
  auto identity = control::identity_mappings(db);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return mapping_view(**after, *identity, owner_name(state, **after));
}

std::expected<bool, errs::Error> remove(api::EngineState& state, std::string_view id) {
  if (legacy_id(id)) return user_mappings::remove(state, id.substr(kLegacyPrefix.size()));
  auto& db = state.control();
  auto stored = control::semantic_mapping(db, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return false;
  const auto& m = **stored;
  std::vector<std::string> delete_identity;
  // A User Feature registered no identifier columns: the rows of its table
  // are another mapping's (its model's User mapping), and stay.
  if (m.data_type == "user" && !user_feature(m.data_type, m.key_system)) {
    auto all = control::identity_mappings(db);
    if (!all) return std::unexpected(std::move(all.error()));
    for (const auto& row : *all) {
      if (row.source_id == m.source_id && row.table_schema == m.table_schema && row.table_name == m.table_name) {
        delete_identity.push_back(row.id);
      }
    }
  }
  auto removed = control::delete_semantic_mapping(db, id, delete_identity);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed) {
    if (auto refreshed = refresh_after(state, m.data_type, m.key_system); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
  }
  return *removed;
}

}  // namespace tarvo_engine::semantic_mappings
