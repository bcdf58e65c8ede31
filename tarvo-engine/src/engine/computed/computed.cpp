#include "engine/computed/computed.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "contracts/ids.hpp"
#include "decode/json_reader.hpp"
#include "duck/duck.hpp"
#include "engine/catalog/catalog.hpp"
#include "engine/computed/customer_list.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/customer_properties/features.hpp"
#include "engine/customer_properties/properties.hpp"
#include "engine/customer_properties/view.hpp"
#include "engine/models/readers.hpp"
#include "engine/models/store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "model/aggregates/aggregates.hpp"
#include "model/computed/computed.hpp"
#include "model/formula/formula.hpp"
#include "model/grouping/config.hpp"
#include "model/grouping/sql.hpp"
#include "model/grouping/view.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"

namespace tarvo_engine::computed {

namespace {

constexpr const char* kTarget = "tarvo_engine::computed";

using Unexpected = std::unexpected<errs::Error>;
using control::ComputedProperty;

// The properties are made, changed, removed and counted again one at a time:
// each reads the stored rows (to choose a view name, or to rebuild every
// view) before it writes a view and its row, and two at once built one
// property's view from another's formula, or wrote back a formula just
// changed. Taken before the warehouse writer, and never while holding it.
std::mutex& writes() {
  static std::mutex m;
  return m;
}

std::expected<decode::Node, errs::Error> node_of(const nlohmann::ordered_json& document) {
  auto node = decode::read_json(document.dump());
  if (!node) return Unexpected(node.error().to_errs());
  return std::move(*node);
}

std::expected<ComputedProperty, errs::Error> read_back(api::EngineState& state, const std::string& id) {
  auto back = control::computed_property(state.control(), id);
  if (!back) return Unexpected(std::move(back.error()));
  if (!*back) return Unexpected(errs::Error("the computed property was not saved"));
  return std::move(**back);
}

std::expected<bool, errs::Error> table_exists(duck::Connection& conn, std::string_view schema, std::string_view table,
                                              bool stored_only) {
  auto st =
      conn.prepare(std::string("SELECT count(*) > 0 FROM duckdb_tables() WHERE schema_name = ? AND table_name = ?") +
                   (stored_only ? " AND NOT temporary" : ""));
  if (!st) return Unexpected(std::move(st.error()));
  auto r = st->bind_text(1, schema).bind_text(2, table).execute();
  if (!r) return Unexpected(std::move(r.error()));
  auto yes = r->boolean(0, 0);
  if (!yes) return Unexpected(std::move(yes.error()));
  return yes->value_or(false);
}

// Why an event-level view cannot be made, or nothing: without the Events
// model's view DuckDB's own words name the statement's missing table and
// guess at another of the warehouse.
std::optional<errs::Error> check_events(duck::Connection& conn) {
  auto r = conn.query(
      "SELECT count(*) > 0 FROM information_schema.tables WHERE table_schema = 'models' AND table_name = 'events'");
  if (!r) return r.error();
  auto yes = r->boolean(0, 0);
  if (!yes) return yes.error();
  if (!yes->value_or(false)) return errs::Error(std::string(kNoEvents));
  return std::nullopt;
}

// Builds an event-level view, or says why it cannot be.
std::optional<errs::Error> build_events_view(duck::Connection& conn, std::string_view view, std::string_view select) {
  if (auto missing = check_events(conn)) return missing;
  if (auto built = replace_view(conn, view, select); !built) return built.error();
  return std::nullopt;
}

// Why a user-level formula cannot work, or nothing: its name taken by a
// User Feature's column, no Customers yet, or a value the Customers
// relation cannot give. The statement is prepared, not run.
std::optional<errs::Error> check_user_formula(api::EngineState& state,
                                              const tarvo_model::computed::FormulaConfig& config) {
  auto reader = state.workspace().reader();
  if (!reader) return reader.error();
  if (auto clash = customer_properties::check_computed_collision(state.control(), *reader, config.dimension); !clash) {
    return clash.error();
  }
  auto ready = table_exists(*reader, "identity", "customer_list", false);
  if (!ready) return ready.error();
  if (!*ready) return errs::Error(std::string(kNoCustomers));
  auto pieces = customer_columns(state);
  if (!pieces) return pieces.error();
  auto plan = customer_properties::customers_base_plan(state.control(), *reader, *pieces, false);
  if (!plan) return plan.error();
  auto value = tarvo_model::computed::formula_users_sql_over(config, "base", plan->columns);
  if (!value) return value.error().error;
  if (auto st = reader->prepare(fmt::format("SELECT ({}) FROM ({}) AS base LIMIT 0", *value, plan->sql)); !st) {
    return st.error();
  }
  return std::nullopt;
}

// The live event aggregates, each read again from its document.
std::expected<std::vector<tarvo_model::aggregates::AggregateConfig>, errs::Error> live_configs(
    api::EngineState& state) {
  auto rows = control::computed_properties(state.control());
  if (!rows) return Unexpected(std::move(rows.error()));
  std::vector<tarvo_model::aggregates::AggregateConfig> live;
  for (const auto& row : *rows) {
    if (control::computed_kind(row.config) != "event_aggregate" || row.status != "live") continue;
    auto node = node_of(row.config);
    if (!node) return Unexpected(std::move(node.error()));
    auto config = tarvo_model::aggregates::config(*node);
    if (!config) return Unexpected(std::move(config.error()));
    live.push_back(std::move(*config));
  }
  return live;
}

// The aggregate table of the live aggregates, then the Customers view that
// carries their columns: a view left joining the table as it was would name
// a column that went, or miss a new one, until identity ran again.
std::expected<void, errs::Error> build_aggregates(api::EngineState& state) {
  auto live = live_configs(state);
  if (!live) return Unexpected(std::move(live.error()));
  {
    auto conn = state.workspace().warehouse();
    if (auto built = tarvo_model::aggregates::build(*conn, *live); !built) return built;
  }
  return refresh_customer_list(state);
}

// Why the aggregate cannot be built, or nothing.
std::optional<errs::Error> check_aggregate(api::EngineState& state,
                                           const tarvo_model::aggregates::AggregateConfig& config) {
  auto reader = state.workspace().reader();
  if (!reader) return reader.error();
  auto ready = tarvo_model::aggregates::inputs_ready(*reader);
  if (!ready) return ready.error();
  if (!*ready) return errs::Error(std::string(kNoCustomers));
  auto found = reader->query(fmt::format("SELECT count(*) FROM (SELECT 1 FROM {}.{} AS e WHERE {} LIMIT 1)",
                                         sqltext::identifier("tarvo"), sqltext::identifier("canonical_events"),
                                         tarvo_model::aggregates::filter(config.event_aggregate)));
  if (!found) return found.error();
  auto n = found->int64(0, 0);
  if (!n) return n.error();
  if (n->value_or(0) == 0) {
    return errs::Error(
        fmt::format("Event \"{}\" has no data from the chosen sources.", config.event_aggregate.event_name));
  }
  auto shape =
      reader->prepare(fmt::format("SELECT * FROM ({}) LIMIT 0", tarvo_model::aggregates::values_sql({config})));
  if (!shape) return shape.error();
  return std::nullopt;
}

std::expected<ComputedProperty, errs::Error> store(api::EngineState& state, ComputedProperty& property,
                                                   const std::optional<errs::Error>& build_error) {
  set_status(property, build_error);
  if (auto saved = control::save_computed_property(state.control(), property); !saved) {
    return Unexpected(std::move(saved.error()));
  }
  return read_back(state, property.id);
}

// The models that read a property's view learn that it changed or went, as
// they do when a model they read changes.
void recheck_readers(api::EngineState& state, duck::Connection& writer, const std::string& view) {
  if (auto checked = models::revalidate_locked(state, writer, models::TableRef::make("models", view)); !checked) {
    slog::warn(kTarget, "could not recheck the models reading a computed property: " + checked.error().chain(),
               {slog::str("view", view)});
  }
}

std::expected<ComputedProperty, errs::Error> save_formula(api::EngineState& state, ComputedProperty& property) {
  std::optional<errs::Error> build_error;
  auto node = node_of(property.config);
  if (!node) return Unexpected(std::move(node.error()));
  auto config = tarvo_model::computed::formula_config(*node);
  if (!config) {
    build_error = config.error().error;
  } else if (config->property_source == "events") {
    auto select = tarvo_model::computed::formula_events_select(*config);
    if (!select) {
      build_error = select.error().error;
    } else {
      auto conn = state.workspace().warehouse();
      build_error = build_events_view(*conn, property.view_name, *select);
      recheck_readers(state, *conn, property.view_name);
    }
  } else {
    build_error = check_user_formula(state, *config);
  }
  auto stored = store(state, property, build_error);
  if (!stored || control::computed_level(property.config) != "user_profile") return stored;
  // Customers computes a live Users formula itself, and one gone live or
  // out of it changes its columns.
  if (auto kept = refresh_customer_list(state); !kept) return Unexpected(std::move(kept.error()));
  return read_back(state, property.id);
}

std::expected<ComputedProperty, errs::Error> save_aggregate(api::EngineState& state, ComputedProperty& property) {
  std::optional<errs::Error> build_error;
  auto node = node_of(property.config);
  if (!node) return Unexpected(std::move(node.error()));
  auto config = tarvo_model::aggregates::config(*node);
  if (!config) {
    build_error = config.error();
  } else {
    build_error = check_aggregate(state, *config);
  }
  auto stored = store(state, property, build_error);
  if (!stored) return stored;
  if (auto built = build_aggregates(state); !built) return Unexpected(std::move(built.error()));
  return stored;
}

std::expected<ComputedProperty, errs::Error> save_grouping(api::EngineState& state, ComputedProperty& property) {
  auto node = node_of(property.config);
  if (!node) return Unexpected(std::move(node.error()));
  auto config = tarvo_model::grouping::read(*node);
  if (!config) return Unexpected(config.error().to_errs());
  auto select = tarvo_model::grouping::view_select(*config);
  if (!select) return Unexpected(select.error().error);
  std::optional<errs::Error> build_error;
  {
    auto conn = state.workspace().warehouse();
    build_error = build_events_view(*conn, property.view_name, *select);
    recheck_readers(state, *conn, property.view_name);
  }
  return store(state, property, build_error);
}

std::string now_text(api::EngineState& state) { return control::timestamp(state.control().now()); }

std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  auto from = text.find_first_not_of(space);
  if (from == std::string_view::npos) return {};
  auto to = text.find_last_not_of(space);
  return std::string(text.substr(from, to - from + 1));
}

// The kept form of a checked formula: dimension, kind, propertySource and the
// formula, whose event name is left out when there is none.
std::string formula_document(const tarvo_model::computed::FormulaConfig& config) {
  nlohmann::ordered_json formula = nlohmann::ordered_json::object();
  formula["expression"] = config.formula.expression;
  if (config.formula.event_name) formula["eventName"] = *config.formula.event_name;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["dimension"] = config.dimension;
  out["kind"] = config.kind;
  out["propertySource"] = config.property_source;
  out["formula"] = std::move(formula);
  return out.dump();
}

// The kept form of a checked aggregate, keys in the document's order.
std::string aggregate_document(const tarvo_model::aggregates::AggregateConfig& config) {
  nlohmann::ordered_json aggregate = nlohmann::ordered_json::object();
  aggregate["eventName"] = config.event_aggregate.event_name;
  if (config.event_aggregate.source_ids) aggregate["sourceIds"] = *config.event_aggregate.source_ids;
  aggregate["measure"] = config.event_aggregate.measure;
  if (config.event_aggregate.property) aggregate["property"] = *config.event_aggregate.property;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["dimension"] = config.dimension;
  out["kind"] = config.kind;
  out["propertySource"] = config.property_source;
  out["eventAggregate"] = std::move(aggregate);
  return out.dump();
}

// A preview's answer added to its rows, every cell as text.
std::expected<void, errs::Error> add_rows(const duck::Result& r, Preview& out) {
  for (std::size_t row = 0; row < r.row_count(); ++row) {
    std::vector<std::optional<std::string>> cells;
    for (std::size_t col = 0; col < r.column_count(); ++col) {
      auto cell = r.text(row, col);
      if (!cell) return Unexpected(std::move(cell.error()));
      cells.push_back(std::move(*cell));
    }
    out.rows.push_back(std::move(cells));
  }
  return {};
}

// Up to 20 people with the aggregate's value, the highest first.
std::expected<Preview, errs::Error> preview_aggregate(duck::Connection& reader,
                                                      const tarvo_model::aggregates::AggregateConfig& config) {
  const auto column = sqltext::identifier(config.dimension);
  auto statement = fmt::format(
      "SELECT v.vuid, c.primary_email, CAST(v.{0} AS VARCHAR)\n         FROM ({1}) AS v\n         LEFT JOIN "
      "identity.customer_list AS c ON c.vuid = v.vuid\n         WHERE v.{0} IS NOT NULL AND v.{0} <> 0\n         "
      "ORDER BY v.{0} DESC, v.vuid LIMIT 20",
      column, tarvo_model::aggregates::values_sql({config}));
  const bool time = config.event_aggregate.measure.ends_with("_time");
  if (time) {
    // A time is never compared with 0.
    const auto nonzero = fmt::format(" AND v.{} <> 0", column);
    for (auto at = statement.find(nonzero); at != std::string::npos; at = statement.find(nonzero, at)) {
      statement.erase(at, nonzero.size());
    }
  }
  auto r = reader.query(statement);
  if (!r) return Unexpected(std::move(r.error()));
  Preview out{.inputs = {"vuid", "primary_email"}, .rows = {}, .result_type = time ? "date" : "number"};
  if (auto added = add_rows(*r, out); !added) return Unexpected(std::move(added.error()));
  return out;
}

// The 20 people updated last with the formula's inputs and value, read
// from the Customers relation the formula would be part of.
std::expected<Preview, errs::Error> preview_user_formula(api::EngineState& state,
                                                         const tarvo_model::computed::FormulaConfig& config,
                                                         Preview out) {
  auto reader = state.workspace().reader();
  if (!reader) return Unexpected(std::move(reader.error()));
  auto ready = table_exists(*reader, "identity", "customer_list", false);
  if (!ready) return Unexpected(std::move(ready.error()));
  if (!*ready) return Unexpected(errs::Error(std::string(kNoCustomers)));
  auto pieces = customer_columns(state);
  if (!pieces) return Unexpected(std::move(pieces.error()));
  auto plan = customer_properties::customers_base_plan(state.control(), *reader, *pieces, false);
  if (!plan) return Unexpected(std::move(plan.error()));
  auto value = tarvo_model::computed::formula_users_sql_over(config, "base", plan->columns);
  if (!value) return Unexpected(value.error().error);
  std::string columns;
  for (const auto& input : out.inputs) {
    if (plan->columns.contains(input)) {
      columns += fmt::format("CAST(base.{} AS VARCHAR), ", sqltext::identifier(input));
    } else {
      columns += tarvo_model::computed::properties_member_sql("base", input) + ", ";
    }
  }
  columns += fmt::format("CAST(({}) AS VARCHAR)", *value);
  auto r = reader->query(fmt::format(
      "SELECT {} FROM ({}) AS base ORDER BY base.updated_at DESC NULLS LAST, base.vuid LIMIT 20", columns, plan->sql));
  if (!r) return Unexpected(std::move(r.error()));
  if (auto added = add_rows(*r, out); !added) return Unexpected(std::move(added.error()));
  return out;
}

}  // namespace

void set_status(ComputedProperty& property, const std::optional<errs::Error>& error) {
  if (error) {
    property.status = "attention";
    property.error = error->chain();
  } else {
    property.status = "live";
    property.error.reset();
  }
}

std::expected<void, errs::Error> replace_view(duck::Connection& conn, std::string_view view, std::string_view select) {
  auto name = sqltext::qualified("models", view);
  if (auto made = conn.query(
          fmt::format("CREATE SCHEMA IF NOT EXISTS models;\n         CREATE OR REPLACE VIEW {} AS {};", name, select));
      !made) {
    return Unexpected(std::move(made.error()));
  }
  if (auto read = conn.prepare(fmt::format("SELECT * FROM {} LIMIT 0", name)); !read) {
    return Unexpected(std::move(read.error()));
  }
  return {};
}

std::expected<ComputedProperty, errs::Error> save(api::EngineState& state, ComputedProperty property) {
  auto kind = control::computed_kind(property.config);
  if (kind == "formula") return save_formula(state, property);
  if (kind == "event_aggregate") return save_aggregate(state, property);
  return save_grouping(state, property);
}

namespace {

// Gives the property the first view name from `base` that no property, model
// or view holds, and keeps its row, under the lock a model's view is made
// under, as a model's name is chosen: a model saved under the name after it
// was seen free had its view replaced by this property's, and both read the
// property's rows. Kept, the row is what a model's name is checked against.
std::expected<void, errs::Error> keep_under_free_view(api::EngineState& state, ComputedProperty& property,
                                                      const std::string& base, const std::set<std::string>& views) {
  auto writer = state.workspace().warehouse();
  for (int n = 1;; ++n) {
    auto candidate = n == 1 ? base : fmt::format("{}_{}", base, n);
    // qel's own models (Events, Customers) keep their views' names.
    if (views.contains(candidate) || models::is_reserved_slug(candidate)) continue;
    auto taken = models::view_taken(state, candidate);
    if (!taken) return Unexpected(taken.error().into_error());
    if (*taken) continue;
    property.view_name = std::move(candidate);
    break;
  }
  return control::save_computed_property(state.control(), property);
}

}  // namespace

std::expected<std::vector<ComputedProperty>, errs::Error> list(api::EngineState& state) {
  auto& db = state.control();
  auto seeded = control::setting(db, kSeededSetting);
  if (!seeded) return Unexpected(std::move(seeded.error()));
  std::unique_lock lock(writes(), std::defer_lock);
  if (!*seeded) {
    // Asked again under the lock: another first listing may have made it.
    lock.lock();
    seeded = control::setting(db, kSeededSetting);
    if (!seeded) return Unexpected(std::move(seeded.error()));
  }
  if (!*seeded) {
    auto rows = control::computed_properties(db);
    if (!rows) return Unexpected(std::move(rows.error()));
    // A workspace that holds a grouping keeps its own. One whose first
    // property was a formula or an aggregate (made before anything listed
    // them) still gets the default: no route makes a grouping, and
    // attribution needs one.
    const bool grouped = std::any_of(rows->begin(), rows->end(), [](const ComputedProperty& p) {
      return control::computed_kind(p.config) == "classifier";
    });
    if (!grouped) {
      auto document = nlohmann::ordered_json::parse(tarvo_model::grouping::default_channel_grouping_text(), nullptr,
                                                    /*allow_exceptions=*/false);
      if (document.is_discarded()) return Unexpected(errs::Error("the Default Channel Grouping does not read"));
      auto now = now_text(state);
      ComputedProperty seed{.id = tarvo_contracts::ids::new_uuid(),
                            .name = "Default Channel Grouping",
                            .view_name = {},
                            .config = std::move(document),
                            .status = "attention",
                            .error = std::nullopt,
                            .created_at = now,
                            .updated_at = now};
      // Its view is named like a property made here: a model, or a property
      // made before anything listed them, may hold the name already.
      std::set<std::string> views;
      for (const auto& row : *rows) views.insert(row.view_name);
      if (auto kept = keep_under_free_view(state, seed, "default_channel_grouping", views); !kept) {
        return Unexpected(std::move(kept.error()));
      }
      if (auto saved = save(state, seed); !saved) {
        // Not made: the next listing makes it again.
        (void)control::delete_computed_property(db, seed.id);
        return Unexpected(std::move(saved.error()));
      }
      slog::info(kTarget, "the Default Channel Grouping was made");
    }
    if (auto set = control::set_setting(db, kSeededSetting, "true"); !set) return Unexpected(std::move(set.error()));
  }
  return control::computed_properties(db);
}

// Why a user-level document's column name cannot be had: another of the
// Customers' properties makes a column of that name (letter case aside, as
// the warehouse reads names). Two of them gave the Customers view one
// column read twice. An event-level property is a view of its own.
std::optional<errs::Error> column_taken(const std::vector<ComputedProperty>& rows, std::string_view id,
                                        const nlohmann::ordered_json& document) {
  if (!document.contains("dimension") || !document["dimension"].is_string()) return std::nullopt;
  const std::string wanted = text::ascii_lower(document["dimension"].get<std::string>());
  const auto level = control::computed_level(document);
  if (level != "user_profile") return std::nullopt;
  for (const auto& row : rows) {
    if (row.id == id || control::computed_level(row.config) != level) continue;
    if (!row.config.contains("dimension") || !row.config["dimension"].is_string()) continue;
    if (text::ascii_lower(row.config["dimension"].get<std::string>()) != wanted) continue;
    return errs::Error(
        fmt::format("\u201c{}\u201d already makes the column {}; give this property another column name.", row.name,
                    document["dimension"].get<std::string>()));
  }
  return std::nullopt;
}

std::expected<ComputedProperty, errs::Error> create(api::EngineState& state, const std::string& name,
                                                    const nlohmann::ordered_json& document) {
  std::lock_guard lock(writes());
  auto given = trimmed(name);
  if (given.empty()) return Unexpected(errs::Error("Model needs a name"));
  auto kind = control::computed_kind(document);
  if (kind != "formula" && kind != "event_aggregate") {
    return Unexpected(errs::Error("Only a Formula or an Event aggregate can be made here so far."));
  }
  auto node = node_of(document);
  if (!node) return Unexpected(std::move(node.error()));
  std::string written;
  std::optional<std::string> users_column;
  if (kind == "formula") {
    auto config = tarvo_model::computed::formula_config(*node);
    if (!config) return Unexpected(config.error().error);
    written = formula_document(*config);
    if (config->property_source == "user_profile") users_column = config->dimension;
  } else {
    auto config = tarvo_model::aggregates::config(*node);
    if (!config) return Unexpected(std::move(config.error()));
    written = aggregate_document(*config);
    users_column = config->dimension;
  }
  // Asked before the row is stored: a stored row of the name makes the
  // feature clash with it, which takes the feature out of Customers and
  // leaves this property the column.
  if (users_column) {
    auto reader = state.workspace().reader();
    if (!reader) return Unexpected(std::move(reader.error()));
    if (auto clash = customer_properties::check_computed_collision(state.control(), *reader, *users_column); !clash) {
      return Unexpected(std::move(clash.error()));
    }
  }
  auto rows = control::computed_properties(state.control());
  if (!rows) return Unexpected(std::move(rows.error()));
  if (auto taken = column_taken(*rows, "", nlohmann::ordered_json::parse(written)))
    return Unexpected(std::move(*taken));
  std::set<std::string> views;
  for (const auto& row : *rows) views.insert(row.view_name);
  auto base = models::slugify(given);
  // A name of nothing but signs leaves no slug; the view still needs a name.
  if (base.empty()) base = "property";
  auto now = now_text(state);
  ComputedProperty property{.id = tarvo_contracts::ids::new_uuid(),
                            .name = std::move(given),
                            .view_name = {},
                            .config = nlohmann::ordered_json::parse(written),
                            .status = "attention",
                            .error = std::nullopt,
                            .created_at = now,
                            .updated_at = now};
  if (auto kept = keep_under_free_view(state, property, base, views); !kept) {
    return Unexpected(std::move(kept.error()));
  }
  const bool formula = kind == "formula";
  auto saved = save(state, property);
  // A formula that could not be stored leaves no row behind.
  if (!saved && formula) (void)control::delete_computed_property(state.control(), property.id);
  return saved;
}

std::expected<ComputedProperty, errs::Error> update(api::EngineState& state, const std::string& id,
                                                    const std::optional<std::string>& name,
                                                    const nlohmann::ordered_json& document) {
  std::lock_guard lock(writes());
  auto row = control::computed_property(state.control(), id);
  if (!row) return Unexpected(std::move(row.error()));
  if (!*row) return Unexpected(errs::Error("No computed property with this id."));
  auto property = std::move(**row);
  auto stored_kind = control::computed_kind(property.config);
  if (stored_kind == "formula" || stored_kind == "event_aggregate") {
    return update_formula(state, std::move(property), name, document);
  }
  if (control::computed_kind(document) != "classifier") return Unexpected(errs::Error("A property keeps its type."));
  auto node = node_of(document);
  if (!node) return Unexpected(std::move(node.error()));
  auto config = tarvo_model::grouping::read(*node);
  if (!config) return Unexpected(config.error().to_errs());
  if (auto checked = config->check(); !checked) return Unexpected(checked.error().error);
  if (name) {
    auto given = trimmed(*name);
    if (given.empty()) return Unexpected(errs::Error("The property needs a name."));
    property.name = std::move(given);
  }
  property.config = nlohmann::ordered_json::parse(tarvo_model::grouping::write(*config));
  return save(state, std::move(property));
}

std::expected<ComputedProperty, errs::Error> update_formula(api::EngineState& state, ComputedProperty property,
                                                            const std::optional<std::string>& name,
                                                            const nlohmann::ordered_json& document) {
  auto kind = control::computed_kind(property.config);
  if (control::computed_kind(document) != kind) return Unexpected(errs::Error("A property keeps its type."));
  if (control::computed_level(document) != control::computed_level(property.config)) {
    return Unexpected(errs::Error("A property keeps its level."));
  }
  auto node = node_of(document);
  if (!node) return Unexpected(std::move(node.error()));
  std::string written;
  std::optional<std::string> users_column;
  if (kind == "event_aggregate") {
    auto config = tarvo_model::aggregates::config(*node);
    if (!config) return Unexpected(std::move(config.error()));
    written = aggregate_document(*config);
    users_column = config->dimension;
  } else {
    auto config = tarvo_model::computed::formula_config(*node);
    if (!config) return Unexpected(config.error().error);
    written = formula_document(*config);
    if (config->property_source == "user_profile") users_column = config->dimension;
  }
  // As in a create: once stored under a feature's column, the row would take
  // the feature out of Customers, whatever its own status.
  if (users_column) {
    auto reader = state.workspace().reader();
    if (!reader) return Unexpected(std::move(reader.error()));
    if (auto clash = customer_properties::check_computed_collision(state.control(), *reader, *users_column); !clash) {
      return Unexpected(std::move(clash.error()));
    }
  }
  if (name) {
    auto given = trimmed(*name);
    if (given.empty()) return Unexpected(errs::Error("Model needs a name"));
    property.name = std::move(given);
  }
  auto changed = nlohmann::ordered_json::parse(written);
  auto rows = control::computed_properties(state.control());
  if (!rows) return Unexpected(std::move(rows.error()));
  if (auto taken = column_taken(*rows, property.id, changed)) return Unexpected(std::move(*taken));
  property.config = std::move(changed);
  return save(state, std::move(property));
}

std::expected<bool, errs::Error> remove(api::EngineState& state, const std::string& id) {
  std::lock_guard lock(writes());
  auto row = control::computed_property(state.control(), id);
  if (!row) return Unexpected(std::move(row.error()));
  if (!*row) return false;
  if (auto gone = control::delete_computed_property(state.control(), id); !gone) {
    return Unexpected(std::move(gone.error()));
  }
  const auto& property = **row;
  if (control::computed_level(property.config) == "user_profile") {
    if (control::computed_kind(property.config) == "event_aggregate") {
      if (auto built = build_aggregates(state); !built) return Unexpected(std::move(built.error()));
      return true;
    }
    // A live Users formula is a column Customers computes itself.
    if (auto kept = refresh_customer_list(state); !kept) return Unexpected(std::move(kept.error()));
    return true;
  }
  auto conn = state.workspace().warehouse();
  if (auto dropped =
          conn->query(fmt::format("DROP VIEW IF EXISTS {};", sqltext::qualified("models", property.view_name)));
      !dropped) {
    return Unexpected(std::move(dropped.error()));
  }
  recheck_readers(state, *conn, property.view_name);
  return true;
}

std::expected<void, errs::Error> revalidate(api::EngineState& state) {
  std::lock_guard lock(writes());
  auto rows = control::computed_properties(state.control());
  if (!rows) return Unexpected(std::move(rows.error()));
  std::optional<errs::Error> first;
  for (auto& row : *rows) {
    if (auto saved = save(state, std::move(row)); !saved && !first) first = std::move(saved.error());
  }
  if (first) return Unexpected(std::move(*first));
  return {};
}

std::expected<std::optional<std::pair<std::string, std::string>>, errs::Error> customer_columns(
    api::EngineState& state) {
  auto live = live_configs(state);
  if (!live) return Unexpected(std::move(live.error()));
  if (live->empty()) return std::nullopt;
  auto reader = state.workspace().reader();
  if (!reader) return Unexpected(std::move(reader.error()));
  auto built = table_exists(*reader, "identity", "event_aggregates", true);
  if (!built) return Unexpected(std::move(built.error()));
  if (!*built) return std::nullopt;
  return tarvo_model::aggregates::customer_columns_sql(*live);
}

std::expected<void, errs::Error> revalidate_users(api::EngineState& state) {
  // The rows are read, checked and written back with their status as one
  // step of the property writes: a change or removal made meanwhile was
  // written over with the row as read, and a removed property came back.
  std::lock_guard lock(writes());
  auto rows = control::computed_properties(state.control());
  if (!rows) return Unexpected(std::move(rows.error()));
  for (auto& row : *rows) {
    auto kind = control::computed_kind(row.config);
    if ((kind != "formula" && kind != "event_aggregate") || control::computed_level(row.config) != "user_profile") {
      continue;
    }
    std::optional<errs::Error> build_error;
    auto node = node_of(row.config);
    if (!node) {
      build_error = node.error();
    } else if (kind == "event_aggregate") {
      auto config = tarvo_model::aggregates::config(*node);
      build_error = config ? check_aggregate(state, *config) : std::optional<errs::Error>(config.error());
    } else {
      auto config = tarvo_model::computed::formula_config(*node);
      build_error = config ? check_user_formula(state, *config) : std::optional<errs::Error>(config.error().error);
    }
    set_status(row, build_error);
    if (auto saved = control::save_computed_property(state.control(), row); !saved) {
      return Unexpected(std::move(saved.error()));
    }
  }
  return build_aggregates(state);
}

std::expected<std::vector<std::string>, errs::Error> level_properties(api::EngineState& state, std::string_view level) {
  auto reader = state.workspace().reader();
  if (!reader) return Unexpected(std::move(reader.error()));
  std::vector<std::string> names;
  if (level != "user_profile") {
    names = {"event_name", "utm_source",       "utm_medium",  "utm_campaign",   "utm_content",        "utm_term",
             "referrer",   "referring_domain", "current_url", "current_domain", "current_page_title", "session_id"};
    auto listed = catalog::listed_properties(state.catalog(), *reader, state.control(), std::nullopt);
    if (!listed) return Unexpected(std::move(listed.error()));
    for (const auto& p : *listed) names.push_back(p.property);
  } else {
    names = tarvo_model::computed::standard_customer_columns();
    auto features = customer_properties::active_user_features(state.control(), *reader, false);
    if (!features) return Unexpected(std::move(features.error()));
    for (const auto& feature : *features) {
      for (const auto& column : feature.columns) names.push_back(column.name);
    }
    auto rows = control::computed_properties(state.control());
    if (!rows) return Unexpected(std::move(rows.error()));
    for (const auto& row : *rows) {
      if (control::computed_kind(row.config) != "event_aggregate" ||
          control::computed_level(row.config) != "user_profile" || row.status != "live" ||
          !row.config.contains("dimension") || !row.config["dimension"].is_string()) {
        continue;
      }
      names.push_back(row.config["dimension"].get<std::string>());
    }
    // The source records' properties, read from the customer list's
    // `properties` where the list has them.
    auto kept = reader->query(
        "SELECT count(*) > 0 FROM duckdb_columns() WHERE schema_name = 'identity' AND table_name = 'customer_list' "
        "AND column_name = 'properties'");
    if (!kept) return Unexpected(std::move(kept.error()));
    auto has = kept->boolean(0, 0);
    if (!has) return Unexpected(std::move(has.error()));
    if (has->value_or(false)) {
      auto found = customer_properties::discover_source_properties(*reader);
      if (!found) return Unexpected(std::move(found.error()));
      for (const auto& property : *found) names.push_back(property.name);
    }
  }
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& name : names) {
    if (seen.insert(name).second) unique.push_back(std::move(name));
  }
  return unique;
}

nlohmann::ordered_json to_json(const Preview& preview) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : preview.rows) {
    nlohmann::ordered_json cells = nlohmann::ordered_json::array();
    for (const auto& cell : row) cells.push_back(cell ? nlohmann::ordered_json(*cell) : nlohmann::ordered_json());
    rows.push_back(std::move(cells));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["inputs"] = preview.inputs;
  out["rows"] = std::move(rows);
  out["resultType"] = preview.result_type;
  return out;
}

std::expected<Preview, errs::Error> preview(api::EngineState& state, const nlohmann::ordered_json& document,
                                            std::uint32_t days) {
  auto node = node_of(document);
  if (!node) return Unexpected(std::move(node.error()));
  if (control::computed_kind(document) == "event_aggregate") {
    auto config = tarvo_model::aggregates::config(*node);
    if (!config) return Unexpected(std::move(config.error()));
    auto reader = state.workspace().reader();
    if (!reader) return Unexpected(std::move(reader.error()));
    auto ready = tarvo_model::aggregates::inputs_ready(*reader);
    if (!ready) return Unexpected(std::move(ready.error()));
    if (!*ready) return Unexpected(errs::Error(std::string(kNoCustomers)));
    return preview_aggregate(*reader, *config);
  }
  auto config = tarvo_model::computed::formula_config(*node);
  if (!config) return Unexpected(config.error().error);
  tarvo_model::formula::PassThroughResolver names;
  auto compiled = tarvo_model::formula::compile(config->formula.expression, names);
  if (!compiled) return Unexpected(errs::Error(compiled.error().message));
  Preview out;
  out.inputs = compiled->properties;
  out.result_type = std::string(tarvo_model::formula::result_word(compiled->type));
  if (config->property_source != "events") return preview_user_formula(state, *config, std::move(out));
  auto select = tarvo_model::computed::formula_events_select(*config);
  if (!select) return Unexpected(select.error().error);
  std::string columns;
  for (const auto& input : out.inputs) {
    columns += fmt::format("CAST({} AS VARCHAR), ", tarvo_model::grouping::property_sql(input));
  }
  columns += fmt::format("CAST({} AS VARCHAR)", sqltext::identifier(config->dimension));
  std::string only;
  if (config->formula.event_name) only = " AND event_name = " + sqltext::literal(*config->formula.event_name);
  auto statement = fmt::format(
      "SELECT {} FROM ({}) WHERE \"timestamp\" >= (SELECT max(\"timestamp\") FROM models.events) - INTERVAL {} DAY{} "
      "ORDER BY \"timestamp\" DESC LIMIT 20",
      columns, *select, days, only);
  auto reader = state.workspace().reader();
  if (!reader) return Unexpected(std::move(reader.error()));
  if (auto missing = check_events(*reader)) return Unexpected(std::move(*missing));
  auto r = reader->query(statement);
  if (!r) return Unexpected(std::move(r.error()));
  if (auto added = add_rows(*r, out); !added) return Unexpected(std::move(added.error()));
  return out;
}

}  // namespace tarvo_engine::computed
