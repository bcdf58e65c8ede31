// engine/control/models.hpp: the plain reads of SQL models and their inputs that
// the control database itself needs (the models subsystem builds its
// features on top of them).
//
//   auto m = model(db, id);    // the row with its inputs, or nothing
//   auto all = models(db);     // most recently updated first, then by name
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/studio/table_ref.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

// One warehouse table or view a model reads.
using ModelInput = studio::TableRef;

struct Model {
  std::string id;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  std::string sql;
  std::string materialization;  // "view"
  std::string status;           // "valid", "invalid" or "not_validated"
  std::optional<std::string> error;
  std::optional<std::string> last_validated_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> source_id;
  std::optional<std::string> source_model;
  std::optional<std::string> source_model_sql;
  std::optional<std::string> tarvo_model;
  bool enabled = true;
  std::vector<ModelInput> inputs;  // by schema, then table

  bool operator==(const Model&) const = default;
};

// The model and its inputs, read under one hold of the lock.
std::expected<std::optional<Model>, errs::Error> model(ControlDb& db, std::string_view id);

// The id of the model with the slug, or nothing.
std::expected<std::optional<std::string>, errs::Error> model_id_by_slug(ControlDb& db, std::string_view slug);

// Reads the ids under one hold, then each model under its own: a model
// deleted in between is left out, one added in between does not appear.
// The first failed read ends the listing with nothing returned.
std::expected<std::vector<Model>, errs::Error> models(ControlDb& db);

// The models bound to the source (those its connector brought), by name;
// their inputs are not read.
std::expected<std::vector<Model>, errs::Error> source_models(ControlDb& db, std::string_view source_id);

// The built-in model with the key (`tarvo_model`); its inputs are not read.
std::expected<std::optional<Model>, errs::Error> tarvo_model(ControlDb& db, std::string_view key);

// Stores a new row and its inputs in one transaction; a slug already taken
// fails on the UNIQUE constraint and leaves nothing behind.
std::expected<void, errs::Error> insert_model(ControlDb& db, const Model& model);

// Writes name, description, SQL and inputs (updated_at = now) in one
// transaction; status, slug, ownership and `enabled` stay.
std::expected<void, errs::Error> update_model(ControlDb& db, const Model& model);

// Switches the model on or off; updated_at = now.
std::expected<void, errs::Error> set_model_enabled(ControlDb& db, std::string_view id, bool enabled);

// Binds the model to a shipped key and its SQL, or unbinds it; updated_at
// stays.
std::expected<void, errs::Error> set_source_model(ControlDb& db, std::string_view id,
                                                  const std::optional<std::string>& key,
                                                  const std::optional<std::string>& sql);

// The ids of the models that read the table directly, in id order.
std::expected<std::vector<std::string>, errs::Error> model_readers(ControlDb& db, std::string_view schema,
                                                                   std::string_view table);

// Records a validation: the status, its error (none when valid) and when.
std::expected<void, errs::Error> set_model_status(ControlDb& db, std::string_view id, std::string_view status,
                                                  std::optional<std::string_view> error, std::string_view at);

// Deletes the row; its inputs and the rows that cascade from a model go
// with it. An unknown id changes nothing.
std::expected<void, errs::Error> delete_model(ControlDb& db, std::string_view id);

}  // namespace tarvo_engine::control
