/*
 * Works out which columns a mapped model adds to the Customers table and under which names, and
 * refuses a mapping with a sentence naming the rule it breaks. Column resolution reads only the
 * relation's description. Validation builds on it: it compares names with the built-in columns,
 * the computed properties and, if asked, the other mappings, then scans the rows and prepares the
 * select. The active list runs that validation on one mapping after another and settles name
 * clashes itself through a set of names accepted so far, so the order of the mappings decides who
 * keeps a name. No state is kept between calls.
 */
#include "engine/customer_properties/features.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/models.hpp"
#include "engine/customer_properties/columns.hpp"
#include "engine/warehouse/error_text.hpp"
#include "ingest/manifest/manifest.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::customer_properties {
namespace {

using tarvo_ingest::manifest::FieldValue;

constexpr const char* kTarget = "tarvo_engine::customer_properties";

std::unexpected<errs::Error> refuse(std::string message) { return std::unexpected(errs::Error(std::move(message))); }

// For failures that come from the warehouse itself. Broken mapping rules go through refuse
// directly with their own sentence.
std::unexpected<errs::Error> would_break(const errs::Error& e) {
  return refuse(fmt::format("This mapping would break its view: {}", warehouse::duckdb_error_text(e.message())));
}

bool built_in(std::string_view name) {
  // "properties" is tested apart from the column list, so no feature can take that name either
  // way.
  return name == "properties" || std::any_of(CUSTOMER_COLUMNS.begin(), CUSTOMER_COLUMNS.end(),
                                             [&](const CustomerColumn& c) { return c.name == name; });
}

// Compares in ASCII upper case, so "struct(a INTEGER)" and "STRUCT(a INTEGER)" are treated alike.
// The suffix test catches lists such as "INTEGER[]", while "DECIMAL(10,2)" passes as scalar.
bool scalar(std::string_view type) {
  std::string t;
  for (char c : text::trim_unicode(type)) t.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return !(t.starts_with("STRUCT") || t.starts_with("MAP") || t.starts_with("LIST") || t == "JSON" ||
           t.ends_with("[]"));
}

// The user-profile computed properties with a dimension: (dimension, property).
std::expected<std::vector<std::pair<std::string, control::ComputedProperty>>, errs::Error> user_dimensions(
    control::ControlDb& db) {
  auto all = control::computed_properties(db);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<std::pair<std::string, control::ComputedProperty>> out;
  for (auto& p : *all) {
    if (control::computed_level(p.config) != "user_profile") continue;
    auto it = p.config.find("dimension");
    // A property without a usable dimension has no column name to clash with, so it is passed over
    // rather than reported.
    if (it == p.config.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    out.emplace_back(it->get<std::string>(), std::move(p));
  }
  return out;
}

// Takes the first name there is: the mapping's own if not blank, then the model's, then the
// table's. The label only serves messages and display, so a failed model lookup falls through to
// the table name instead of failing the validation.
std::string label_of(control::ControlDb& db, const control::SemanticMapping& mapping) {
  if (mapping.name && !text::trim_unicode(*mapping.name).empty()) return *mapping.name;
  if (mapping.model_id) {
    if (auto model = control::model(db, *mapping.model_id); model && *model) return (*model)->name;
  }
  return mapping.table_name;
}

// Every row has one non-empty Tarvo ID; else the sentence of the first fault.
std::expected<void, errs::Error> check_rows(duck::Connection& reader, const std::string& column,
                                            const std::string& relation) {
  // Both arguments are spliced in as they are, so the caller must pass them already quoted. The
  // three counts are all rows, distinct IDs, and rows whose ID is NULL or blank. For the IDs A, A,
  // B, NULL they are 4, 2 and 1.
  auto counts = reader.query(fmt::format(
      "SELECT count(*)::BIGINT, count(DISTINCT CAST({0} AS VARCHAR))::BIGINT, count(*) FILTER (WHERE {0} IS NULL OR "
      "trim(CAST({0} AS VARCHAR)) = '')::BIGINT FROM {1}",
      column, relation));
  if (!counts) return would_break(counts.error());
  std::int64_t n[3] = {0, 0, 0};
  for (std::size_t k = 0; k < 3; ++k) {
    auto v = counts->int64(0, k);
    if (!v) return would_break(v.error());
    n[k] = v->value_or(0);
  }
  // Must come before the comparison below: count(DISTINCT) skips NULL, so a single NULL ID would
  // otherwise be reported as a duplicate.
  if (n[2] > 0) {
    return refuse(fmt::format(
        "User Feature model returned {} row(s) with an empty Tarvo ID. Filter out NULL Tarvo IDs before mapping.",
        n[2]));
  }
  // With no empty IDs left, equal counts mean no ID repeats. A relation without rows gives 0 and 0
  // and passes.
  if (n[0] == n[1]) return {};
  // Runs only once duplicates are known, to name an example: the ID with the most rows, ties going
  // to the lowest ID. If this query fails, the general sentence at the end still refuses the
  // mapping.
  auto worst = reader.query(fmt::format(
      "SELECT CAST({} AS VARCHAR), count(*)::BIGINT FROM {} GROUP BY 1 HAVING count(*) > 1 ORDER BY 2 DESC, 1 LIMIT 1",
      column, relation));
  if (worst && worst->row_count() > 0) {
    auto id = worst->text(0, 0);
    auto count = worst->int64(0, 1);
    if (id && *id && count && *count) {
      return refuse(
          fmt::format("User Feature model returned {} rows for Tarvo ID \"{}\". Group by Tarvo ID so there "
                      "is at most one row per customer.",
                      **count, **id));
    }
  }
  return refuse(
      "User Feature model returned duplicate rows for the same Tarvo ID. Group by Tarvo ID so there is at most one row "
      "per customer.");
}

}  // namespace

// Only the relation is quoted here. The ID column and the column pairs stay raw names, so whoever
// builds SQL from the join has to quote them.
UserFeatureJoin ResolvedUserFeature::to_join() const {
  UserFeatureJoin join{.relation = sqltext::qualified(table_schema, table_name), .tarvo_id_column = tarvo_id_column};
  for (const auto& c : columns) join.columns.emplace_back(c.column, c.name);
  return join;
}

bool is_user_feature(const control::SemanticMapping& mapping) {
  return mapping.is_active && mapping.data_type == "user" && mapping.key_system == "tarvo_id";
}

std::expected<std::pair<std::string, std::vector<ResolvedColumn>>, errs::Error> resolve_user_feature_columns(
    duck::Connection& reader, const control::SemanticMapping& mapping) {
  const auto& schema = mapping.table_schema;
  const auto& table = mapping.table_name;
  auto entry = std::find_if(mapping.column_mapping.begin(), mapping.column_mapping.end(),
                            [](const auto& e) { return e.first == "user_id"; });
  if (entry == mapping.column_mapping.end() || text::trim_unicode(entry->second).empty()) {
    return refuse("User Feature mapping requires a Tarvo ID column (`user_id`).");
  }
  auto key = FieldValue::of(text::trim_unicode(entry->second));
  // The ID has to come from a column, since any other form of value would not tell one customer
  // from another.
  if (key.form != FieldValue::Form::Text) {
    return refuse("User Feature `user_id` must be a column holding each customer's Tarvo ID.");
  }
  const std::string tarvo_id = key.text;
  auto described = describe_relation(reader, schema, table);
  if (!described) return would_break(described.error());
  // An empty description is handled apart from a failed one: the read worked but gave no columns
  // to map.
  if (described->empty()) {
    return refuse(fmt::format("Could not read columns from {}.{}. Run or fix it before mapping.", schema, table));
  }
  // Matches the column name exactly, case included. The pointer reaches into the description,
  // which outlives its uses in this function.
  auto type_of = [&](std::string_view column) -> const std::string* {
    for (const auto& [name, type] : *described) {
      if (name == column) return &type;
    }
    return nullptr;
  };
  if (!type_of(tarvo_id)) {
    return refuse(fmt::format("user_id: \"{}\" is not a column of {}.{}.", tarvo_id, schema, table));
  }

  bool wildcard = false;
  std::vector<std::pair<std::string, std::string>> explicit_pairs;
  for (const auto& [field, value] : mapping.column_mapping) {
    if (field == "user_id") continue;
    // The wildcard is only a flag here and is expanded after the loop, so explicit entries get
    // their names first wherever "*" stands in the mapping.
    if (field == "properties" && text::trim_unicode(value) == "*") {
      wildcard = true;
      continue;
    }
    auto meaning = FieldValue::of(value);
    if (meaning.form != FieldValue::Form::Text) {
      return refuse(fmt::format("{}: User Feature properties must reference a column of {}.{}.", field, schema, table));
    }
    explicit_pairs.emplace_back(field, meaning.text);
  }

  std::vector<ResolvedColumn> out;
  std::set<std::string> taken;
  for (const auto& [field, column] : explicit_pairs) {
    const std::string* type = type_of(column);
    if (!type) return refuse(fmt::format("{}: \"{}\" is not a column of {}.{}.", field, column, schema, table));
    auto name = normalize_column(field);
    if (!name) return refuse(fmt::format("Property name \"{}\" is reserved or invalid for Customers.", field));
    // Compares normalized names, so two differently written fields that normalize to one column
    // are refused as duplicates.
    if (!taken.insert(*name).second) {
      return refuse(fmt::format("Duplicate Customer column \"{}\" in this User Feature mapping.", *name));
    }
    out.push_back({column, *name, *type, std::string(display_type_of_duckdb(*type))});
  }
  // A mapping with nothing but `user_id` behaves as if it had the wildcard.
  if (explicit_pairs.empty() || wildcard) {
    for (const auto& [column, type] : *described) {
      if (column == tarvo_id || !scalar(type)) continue;
      auto name = normalize_column(column);
      // Columns found by expansion are skipped quietly when their name is invalid, taken or built
      // in, whereas explicit entries with such names are refused, here or in validated. The test
      // goes by Customers name, so a model column already mapped under another name can be added
      // again under its own.
      if (!name || taken.contains(*name) || built_in(*name)) continue;
      taken.insert(*name);
      out.push_back({column, *name, type, std::string(display_type_of_duckdb(type))});
    }
  }
  if (out.empty()) {
    return refuse(fmt::format("User Feature model {}.{} has no scalar columns besides \"{}\" to add to Customers.",
                              schema, table, tarvo_id));
  }
  return std::pair{tarvo_id, std::move(out)};
}

namespace {

// The checks of a feature; `against_others` off leaves the clash with other
// features to the caller, which settles it by age.
std::expected<ResolvedUserFeature, errs::Error> validated(control::ControlDb& db, duck::Connection& reader,
                                                          const control::SemanticMapping& mapping,
                                                          const std::optional<std::string>& exclude_id,
                                                          bool against_others) {
  auto resolved = resolve_user_feature_columns(reader, mapping);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto& [tarvo_id, columns] = *resolved;
  // Expansion has already left built-in names out, so this stops explicit entries that ask for
  // one.
  for (const auto& c : columns) {
    if (built_in(c.name)) {
      return refuse(
          fmt::format("Column \"{}\" conflicts with a built-in Customers column. Alias it in your SQL.", c.name));
    }
  }
  auto dimensions = user_dimensions(db);
  if (!dimensions) return std::unexpected(std::move(dimensions.error()));
  for (const auto& [dimension, property] : *dimensions) {
    for (const auto& c : columns) {
      if (c.name == dimension) {
        return refuse(
            fmt::format("Column \"{}\" conflicts with the computed property \"{}\". Choose another column "
                        "name.",
                        dimension, property.name));
      }
    }
  }
  // With the flag off the list is empty, so the loop below does nothing and the control database
  // is not read for it.
  auto mappings = against_others ? control::semantic_mappings(db) : std::vector<control::SemanticMapping>{};
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  for (const auto& other : *mappings) {
    // A mapping never clashes with itself. The excluded id covers a stored mapping that is checked
    // under a different id.
    if (!is_user_feature(other) || other.id == mapping.id || (exclude_id && other.id == *exclude_id)) continue;
    auto theirs = resolve_user_feature_columns(reader, other);
    // Another mapping whose columns cannot be resolved claims no names, so its trouble does not
    // block this one.
    if (!theirs) continue;
    for (const auto& c : columns) {
      for (const auto& o : theirs->second) {
        if (c.name == o.name) {
          return refuse(
              fmt::format("Column \"{}\" is already added to Customers by \"{}\". Choose another column "
                          "name.",
                          c.name, other.name.value_or(other.table_name)));
        }
      }
    }
  }
  std::string relation = sqltext::qualified(mapping.table_schema, mapping.table_name);
  std::string quoted_id = sqltext::identifier(tarvo_id);
  // The name checks come first because they need no row data, while this one reads the whole
  // relation.
  if (auto rows = check_rows(reader, quoted_id, relation); !rows) return std::unexpected(std::move(rows.error()));
  std::string select = fmt::format("CAST({} AS VARCHAR) AS \"__tarvo_vuid\"", quoted_id);
  for (const auto& c : columns) {
    select += fmt::format(", {} AS {}", sqltext::identifier(c.column), sqltext::identifier(c.name));
  }
  // Preparing makes DuckDB bind every column and cast without running the select, so an error
  // shows up here and not when the view is built.
  if (auto probe = reader.prepare(fmt::format("SELECT {} FROM {} LIMIT 0", select, relation)); !probe) {
    return would_break(probe.error());
  }
  return ResolvedUserFeature{.mapping_id = mapping.id,
                             .label = label_of(db, mapping),
                             .table_schema = mapping.table_schema,
                             .table_name = mapping.table_name,
                             .tarvo_id_column = tarvo_id,
                             .columns = std::move(columns),
                             .model_id = mapping.model_id};
}

}  // namespace

std::expected<ResolvedUserFeature, errs::Error> validate_user_feature(control::ControlDb& db, duck::Connection& reader,
                                                                      const control::SemanticMapping& mapping,
                                                                      const std::optional<std::string>& exclude_id) {
  return validated(db, reader, mapping, exclude_id, true);
}

std::expected<std::vector<ResolvedUserFeature>, errs::Error> active_user_features(control::ControlDb& db,
                                                                                  duck::Connection& reader,
                                                                                  bool record_drift) {
  auto mappings = control::semantic_mappings(db);
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  // Writing the drift is best effort: a failed write is dropped and does not change which features
  // are returned.
  auto drift = [&](const control::SemanticMapping& m, const std::optional<std::string>& text) {
    if (record_drift) (void)control::set_semantic_mapping_drift(db, m.id, text);
  };
  std::vector<ResolvedUserFeature> out;
  std::set<std::string> taken;
  for (const auto& mapping : *mappings) {
    if (!is_user_feature(mapping)) continue;
    // A mapping whose model is unset, gone or disabled is left out without touching its drift. A
    // failed lookup ends the whole call, since it says nothing about the mapping.
    if (mapping.input_type == "model") {
      if (!mapping.model_id) continue;
      auto model = control::model(db, *mapping.model_id);
      if (!model) return std::unexpected(std::move(model.error()));
      if (!*model || !(*model)->enabled) continue;
    }
    // Two features adding one name would each refuse the other; the older keeps it instead.
    auto feature = validated(db, reader, mapping, mapping.id, /*against_others=*/false);
    if (!feature) {
      std::string reason = warehouse::duckdb_error_text(feature.error().message());
      slog::warn(kTarget, fmt::format("user feature mapping drifted; leaving out of models.customers: {}", reason),
                 {slog::str("mapping", mapping.id)});
      drift(mapping, reason);
      continue;
    }
    // One clashing name keeps the whole feature out, not just that column.
    auto clash = std::find_if(feature->columns.begin(), feature->columns.end(),
                              [&](const ResolvedColumn& c) { return taken.contains(c.name); });
    if (clash != feature->columns.end()) {
      drift(mapping, fmt::format("Column \"{}\" conflicts with another active User Feature.", clash->name));
      continue;
    }
    // Names are claimed only on acceptance. If A adds "tier", B adds "tier" and "score", and C
    // adds "score", B is left out and C still gets in.
    for (const auto& c : feature->columns) taken.insert(c.name);
    // Written only when a drift was stored before, which spares a write for each healthy mapping
    // on every run.
    if (mapping.drift_error) drift(mapping, std::nullopt);
    out.push_back(std::move(*feature));
  }
  return out;
}

std::expected<void, errs::Error> check_computed_collision(control::ControlDb& db, duck::Connection& reader,
                                                          std::string_view name) {
  // Drift recording is off, so asking about a name changes nothing in the control database. The
  // features are still fully validated, row scans included.
  auto features = active_user_features(db, reader, false);
  if (!features) return std::unexpected(std::move(features.error()));
  for (const auto& f : *features) {
    for (const auto& c : f.columns) {
      if (c.name == name) {
        return refuse(fmt::format(
            "Customers already has a User Feature column \"{}\" (from \"{}\"); choose another property name.", name,
            f.label));
      }
    }
  }
  return {};
}

}  // namespace tarvo_engine::customer_properties
