// ingest/manifest/checks/model_checks.hpp: the checks of the SQL models a connector
// ships and of the role mappings that let a model feed one of the
// workspace's shared tables (events, users, ad, SEO and social data).
//
//   auto found = checks::check_models(manifest);
//   // {"models.1.sql: models.daily is not a model listed before this one"}
//   auto mapping = checks::role_fields_problems("models.0", ModelRole::Event, fields);
//   // {"models.0.fields.utm_source: needs a column"}
//
// A model may read only earlier models, so the models can be built in list
// order. A role mapping is held against the role's own table schema
// (`local/roles/<role>`, read through schema::embedded); the engine runs the
// same mapping check when a user maps a table or model to a role.
//
// Pure apart from reading those schemas; nothing is logged. Safe from any
// thread.
#pragma once
#include <string_view>

#include "ingest/manifest/checks/template_names.hpp"

namespace tarvo_ingest::manifest::checks {

// Every model in list order, each at "models.<index>"; phase 3 of the
// manifest check.
Problems check_models(const Manifest& manifest);

// The problems of one role mapping (field name -> field value) owned by the
// key path `path`; empty when the mapping is sound.
Problems role_fields_problems(std::string_view path, ModelRole role, const Ordered<std::string>& fields);

// Whether `text` is a column name: an ASCII letter or `_`, then ASCII
// letters, digits and `_`.
bool is_column_name(std::string_view text);

}  // namespace tarvo_ingest::manifest::checks
