/*
 * Keeps stored attribution results that a SQL model can read as ordinary tables. A declaration
 * names up to four model versions, one conversion and a period; add checks it, stores it as a
 * control database row and has ensure build its table in the warehouse. Each build leaves a
 * receipt with a fingerprint of what it was made from, and ensure builds again only when that
 * fingerprint changes or the table is missing. The table's name comes from the input's id alone,
 * so building, dropping and showing an input agree on it without storing it.
 */
#include "engine/attribution/inputs.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "duck/duck.hpp"
#include "engine/attribution/configuration.hpp"
#include "engine/attribution/run.hpp"
#include "engine/attribution/warehouse_reads.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/control/models.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "model/events/keep.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::attribution::inputs {

// Reads both request bodies and stored rows. Unknown keys are refused, and the key names have to
// stay in step with those that write puts out, or rows already stored would stop reading.
const decode::Struct<Declaration>& decode_shape(decode::Tag<Declaration>) {
  static const auto s = decode::Struct<Declaration>("Declaration", decode::Unknown::Refuse)
                            .required("modelVersionIds", &Declaration::model_version_ids)
                            .required("conversionEvent", &Declaration::conversion_event)
                            .required("valueProperty", &Declaration::value_property)
                            .required("startDate", &Declaration::start_date)
                            .required("endDate", &Declaration::end_date)
                            .required("reportingTimezone", &Declaration::reporting_timezone)
                            .optional("reportingCurrency", &Declaration::reporting_currency);
  return s;
}

namespace {

using control::attribution_refusal;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "tarvo_engine::attribution";
// Part of both the fingerprint and the receipt. The text of the built statement is not in the
// fingerprint, so a change to the SQL alone leaves stored tables as they are; a new number here
// makes every stored fingerprint differ, and each table is built again at its next ensure.
constexpr int kCompiler = 1;

std::unexpected<errs::Error> refused(std::string message) {
  return std::unexpected(attribution_refusal(std::move(message)));
}

// Lets the warehouse do the hashing. The text is bound as a parameter, so quotes in the JSON need
// no escaping.
std::expected<std::string, errs::Error> sha256(duck::Connection& reader, const std::string& text) {
  auto st = reader.prepare("SELECT sha256($1)");
  if (!st) return std::unexpected(std::move(st.error()));
  auto r = st->bind_text(1, text).execute();
  if (!r) return std::unexpected(std::move(r.error()));
  auto hex = r->text(0, 0);
  if (!hex) return std::unexpected(std::move(hex.error()));
  return hex->value_or("");
}

// Identity's last run, or null whenever it cannot be read.
Json identity_run(duck::Connection& reader) {
  // max over an empty table still gives one row, holding NULL, so "no runs yet" and "no such
  // table" both end up as null. The first run then turns null into a time and changes the
  // fingerprint.
  auto r = reader.query("SELECT CAST(max(run_at) AS VARCHAR) FROM identity.runs");
  if (!r) return nullptr;
  auto at = r->text(0, 0);
  // Two layers are opened here: whether the cell could be read, and whether it held a value.
  return at && *at ? Json(**at) : Json(nullptr);
}

// Hashes everything that decides whether a stored table is still current: the declaration, the
// state of each model's grouping, the settings, the sessions contract, the events and identity's
// last run. Something else that affects the credits has to be added here, or a change in it would
// not cause a new build.
std::expected<std::string, errs::Error> fingerprint(api::EngineState& state, const Declaration& declaration,
                                                    const std::vector<ScopedModel>& scope) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto events = tarvo_model::events::fingerprint(*reader);
  if (!events) return std::unexpected(std::move(events.error()));
  Json identity = identity_run(*reader);
  Json groupings = Json::array();
  for (const auto& s : scope) {
    auto stored = control::computed_property(state.control(), s.channel_grouping_id);
    // A grouping that is not stored, or cannot be read, counts as null instead of failing the
    // fingerprint.
    Json at = stored && *stored ? Json((*stored)->updated_at) : Json(nullptr);
    groupings.push_back(Json::array({s.channel_grouping_id, std::move(at)}));
  }
  auto settings = control::attribution_settings(state.control());
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto contract = run::sessions(state);
  if (!contract) return std::unexpected(std::move(contract.error()));
  // The hash is taken over the dumped text, so key names and their order matter: renaming or
  // moving one changes every fingerprint and has all the tables built again once.
  Json document = Json::object();
  document["compiler"] = kCompiler;
  document["declaration"] = write(declaration);
  document["groupings"] = std::move(groupings);
  document["settings"] = *settings ? Json((*settings)->id) : Json(nullptr);
  document["sessions"] = contract->contract;
  document["events"] = *events ? Json(**events) : Json(nullptr);
  document["identity"] = std::move(identity);
  return sha256(*reader, document.dump());
}

}  // namespace

// Drops the dashes, so an id such as 11111111-2222-3333-4444-555555555555 becomes the prefix
// followed by its 32 digits. Changing this would cut existing inputs off from the tables already
// built for them.
std::string table_name(std::string_view input_id) {
  std::string name(kTablePrefix);
  for (char c : input_id) {
    if (c != '-') name.push_back(c);
  }
  return name;
}

std::string table_sql(std::string_view input_id) {
  return fmt::format("models.{}", sqltext::identifier(table_name(input_id)));
}

// Checks structure only; resolve_scope judges the values. The error is the reader's message as it
// stands, and the callers put their own words around it.
std::expected<Declaration, std::string> read_declaration(const Json& value) {
  auto node = decode::read_json(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!node) return std::unexpected(node.error().message);
  decode::Context c(decode::Dialect::Buffered);
  Declaration out;
  if (!decode::decode_value(c, *node, out)) return std::unexpected(c.error().message);
  return out;
}

// The form that is stored and also hashed into the fingerprint. An absent currency is left out
// rather than written as null.
Json write(const Declaration& d) {
  Json out = Json::object();
  out["modelVersionIds"] = d.model_version_ids;
  out["conversionEvent"] = d.conversion_event;
  out["valueProperty"] = d.value_property;
  out["startDate"] = d.start_date;
  out["endDate"] = d.end_date;
  out["reportingTimezone"] = d.reporting_timezone;
  if (d.reporting_currency) out["reportingCurrency"] = *d.reporting_currency;
  return out;
}

// Checks the declaration against the workspace and loads what a build needs from each model
// version. It runs on each ensure as well as on add, so an input accepted earlier is refused later
// if, say, one of its models is gone.
std::expected<std::vector<ScopedModel>, errs::Error> resolve_scope(api::EngineState& state, const Declaration& d) {
  if (d.model_version_ids.empty() || d.model_version_ids.size() > 4) {
    return refused("Choose up to four saved attribution models.");
  }
  // Each version becomes one SELECT in a UNION ALL, so a version listed twice would put its
  // credits in the table twice.
  std::unordered_set<std::string> seen;
  for (const auto& id : d.model_version_ids) {
    if (!seen.insert(id).second) return refused("Choose each attribution model once.");
  }
  // Only the verdict is used here; ensure parses the dates again for the build.
  if (auto dates = run::parse_dates(d.start_date, d.end_date); !dates) return std::unexpected(std::move(dates.error()));
  auto zone = reporting_timezone(state);
  if (!zone) return std::unexpected(std::move(zone.error()));
  // Since ensure comes through here too, an input saved under one zone is refused once the
  // workspace has moved to another.
  if (d.reporting_timezone != *zone) return refused("Attribution input must use the workspace reporting timezone");
  // The shape accepts the key so that it can be answered with this sentence instead of the
  // reader's complaint about an unknown field.
  if (d.reporting_currency) {
    return refused(
        "qel has no workspace reporting currency yet, so amounts keep each conversion's currency; leave "
        "reportingCurrency out.");
  }
  if (text::trim_unicode(d.conversion_event).empty()) return refused("Choose a shared conversion");
  std::vector<ScopedModel> scope;
  for (const auto& id : d.model_version_ids) {
    auto version = control::attribution_model_version(state.control(), id);
    if (!version) return std::unexpected(std::move(version.error()));
    if (!*version) {
      return refused(
          "A selected attribution model is unavailable. Remove this dependency or restore that model in Attribution.");
    }
    auto definition = definitions::read_model((*version)->definition);
    if (!definition) return refused(std::move(definition.error()));
    // Days are counted in the zone the input declares, the workspace's own:
    // the one stored with the version is the zone of its saving.
    definition->reporting_timezone = *zone;
    auto conversion =
        std::ranges::find(definition->conversions, d.conversion_event, &definitions::Conversion::event_name);
    if (conversion == definition->conversions.end()) return refused("Attribution input scope is unavailable");
    if (conversion->value_property != d.value_property) {
      return refused("Choose the exact saved conversion value property");
    }
    // Copied out first, because `conversion` points into the definition that the next statement
    // moves from.
    std::string conversion_id = conversion->definition_id;
    // Entries keep the order of the declaration, which is also the order of the groupings in the
    // fingerprint and of the SELECTs in the build.
    scope.push_back({.version_id = (*version)->id,
                     .channel_grouping_id = (*version)->channel_grouping_id,
                     .definition = std::move(*definition),
                     .conversion_definition_id = std::move(conversion_id)});
  }
  return scope;
}

// Gives true when it built the table and false when the stored one was still current. The scope is
// resolved before that is decided, so an up-to-date table does not hide a model that has become
// unavailable.
std::expected<bool, errs::Error> ensure(api::EngineState& state, const control::AttributionInput& input) {
  auto declaration = read_declaration(input.declaration);
  if (!declaration) return std::unexpected(errs::Error(declaration.error()).context("reading the attribution input"));
  auto scope = resolve_scope(state, *declaration);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Taken before the build. If the events change while the table is being made, the receipt holds
  // the earlier fingerprint, the next ensure sees a difference and builds again.
  auto stamp = fingerprint(state, *declaration, *scope);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  const std::string table = table_name(input.id);
  if (input.receipt && input.receipt->is_object()) {
    auto kept = input.receipt->find("fingerprint");
    if (kept != input.receipt->end() && kept->is_string() && kept->get<std::string>() == *stamp) {
      // The receipt is in the control database and the table in the warehouse, so a matching
      // fingerprint does not prove that the table is there.
      auto exists = warehouse_table_exists(state, "models", table);
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (*exists) return false;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto dates = run::parse_dates(declaration->start_date, declaration->end_date);
  if (!dates) return std::unexpected(std::move(dates.error()));
  auto context = run::context(state);
  if (!context) return std::unexpected(std::move(context.error()));
  std::vector<std::string> parts;
  for (const auto& s : *scope) {
    auto grouping = run::grouping_config(state, s.channel_grouping_id);
    if (!grouping) return std::unexpected(std::move(grouping.error()));
    // Limits the statement to the one conversion that the declaration shares between its models; a
    // model's other conversions stay out of the table.
    std::vector<std::string> ids{s.conversion_definition_id};
    auto text = sql::statement(context->input(s.definition, s.version_id, *grouping, ids, dates->first, dates->second));
    if (!text) return refused(std::move(text.error()));
    // The parentheses keep each statement's own clauses inside its part of the union.
    parts.push_back(fmt::format("SELECT * FROM ({})", *text));
  }
  // BY NAME lines columns up by name rather than position and fills a column that one part lacks
  // with NULL. A single model gives a plain SELECT without a union.
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : "\nUNION ALL BY NAME\n") + p;
  // Without the events there are no credits to hold: a sentence, rather
  // than the warehouse's own words on a missing table as a 500.
  auto reader = run::open_events_reader(state);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (!*reader) {
    return refused(
        "This workspace has no events yet, so an attribution input has no credits to hold. Add it once a source's "
        "table is mapped as Events.");
  }
  // The schema is made on demand, and OR REPLACE lets a later build take the place of an earlier
  // table under the same name.
  if (auto built =
          (*reader)->query(fmt::format("CREATE SCHEMA IF NOT EXISTS models;\n         CREATE OR REPLACE TABLE {} AS {}",
                                       table_sql(input.id), joined));
      !built) {
    return std::unexpected(std::move(built.error()));
  }
  auto counted = (*reader)->query(fmt::format("SELECT count(*) FROM {}", table_sql(input.id)));
  if (!counted) return std::unexpected(std::move(counted.error()));
  auto rows = counted->int64(0, 0);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Stored only after the table is built and counted. If a step before this fails, the old receipt
  // stays, its fingerprint does not match the new one, and the next ensure builds again.
  Json receipt = Json::object();
  receipt["fingerprint"] = *stamp;
  receipt["builtAt"] = control::timestamp(state.control().now());
  receipt["rows"] = rows->value_or(0);
  receipt["durationMs"] = static_cast<std::uint64_t>(ms.count());
  receipt["modelVersionIds"] = declaration->model_version_ids;
  receipt["compilerVersion"] = kCompiler;
  if (auto stored = control::set_attribution_receipt(state.control(), input.id, receipt); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  slog::info(kTarget, "attribution input stored",
             {slog::str("input", input.id), slog::num("rows", static_cast<std::int64_t>(rows->value_or(0)))});
  return true;
}

// Declares an input for a model and builds it at once, so what it returns already carries a
// receipt. Every check that can refuse the request runs before the row is written.
std::expected<control::AttributionInput, errs::Error> add(api::EngineState& state, std::string_view model_id,
                                                          const Json& body) {
  auto model = control::model(state.control(), model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!*model) return refused("No model with this id.");
  auto stored_table = control::model_table(state.control(), model_id);
  if (!stored_table) return std::unexpected(std::move(stored_table.error()));
  if (!*stored_table) return refused("Attribution inputs require a stored-table SQL model");
  auto declaration = read_declaration(body);
  if (!declaration) return refused(fmt::format("Invalid attribution input scope: {}", declaration.error()));
  // Only the verdict matters here, to refuse before anything is stored; ensure resolves the scope
  // again for itself.
  if (auto scope = resolve_scope(state, *declaration); !scope) return std::unexpected(std::move(scope.error()));
  std::string id = tarvo_contracts::ids::new_uuid();
  // The row has to exist before the build, because ensure stores its receipt under the row's id.
  // What is stored is the declaration written afresh, not the body as it was sent.
  if (auto added = control::add_attribution_input(state.control(), id, model_id, write(*declaration)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  auto row = control::attribution_input(state.control(), id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(errs::Error("the attribution input is gone"));
  if (auto built = ensure(state, **row); !built) {
    // A first build that fails leaves nothing: neither the row nor whatever
    // part of the table it made.
    if (auto dropped = drop_table(state, id); !dropped) return std::unexpected(std::move(dropped.error()));
    if (auto deleted = control::delete_attribution_input(state.control(), id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    return std::unexpected(std::move(built.error()));
  }
  // Read again because ensure wrote the receipt to the database, while `row` still holds the state
  // from before the build.
  auto again = control::attribution_input(state.control(), id);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return std::unexpected(errs::Error("the attribution input is gone"));
  return std::move(**again);
}

// Gives false when there is no such input or it belongs to another model, so an id cannot be
// removed through the wrong model.
std::expected<bool, errs::Error> remove(api::EngineState& state, std::string_view model_id, std::string_view input_id) {
  auto input = control::attribution_input(state.control(), input_id);
  if (!input) return std::unexpected(std::move(input.error()));
  if (!*input || (*input)->model_id != model_id) return false;
  auto model = control::model(state.control(), model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  const std::string table = table_name(input_id);
  // With the model itself gone there is no SQL left to protect, and the input can still be
  // removed.
  if (*model) {
    for (const auto& read : (*model)->inputs) {
      if (read.schema == "models" && read.table == table) {
        return refused(
            fmt::format("The model's SQL still reads {}.{}; remove it from the SQL first.", "models", table));
      }
    }
  }
  // The table goes before the row. If the drop fails the row remains, and the removal can be tried
  // again; in the other order a failure would leave a table that no row points to.
  if (auto dropped = drop_table(state, input_id); !dropped) return std::unexpected(std::move(dropped.error()));
  return control::delete_attribution_input(state.control(), input_id);
}

// IF EXISTS makes this succeed for an input whose table was never built, which add needs when its
// first build fails early.
std::expected<void, errs::Error> drop_table(api::EngineState& state, std::string_view input_id) {
  auto writer = state.workspace().warehouse();
  if (auto dropped = writer->query(fmt::format("DROP TABLE IF EXISTS {}", table_sql(input_id))); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  return {};
}

// Builds the model's inputs one after another and stops at the first failure. Those already done
// keep their receipts, so a second call finds them current and skips them. A model without inputs
// succeeds at once.
std::expected<void, errs::Error> ensure_for_model(api::EngineState& state, const std::string& model_id) {
  auto declared = control::attribution_inputs(state.control(), model_id);
  if (!declared) return std::unexpected(std::move(declared.error()));
  for (const auto& input : *declared) {
    if (auto built = ensure(state, input); !built) {
      return std::unexpected(
          std::move(built.error())
              .context(fmt::format("Attribution input {} could not be calculated", table_name(input.id))));
    }
  }
  return {};
}

// The receipt is null until a build has finished. The table is given as plain schema.name, without
// the quoting that table_sql applies.
Json input_view(const control::AttributionInput& input) {
  Json out = Json::object();
  out["id"] = input.id;
  out["modelId"] = input.model_id;
  out["declaration"] = input.declaration;
  out["receipt"] = input.receipt ? *input.receipt : Json(nullptr);
  out["createdAt"] = input.created_at;
  out["updatedAt"] = input.updated_at;
  out["table"] = fmt::format("models.{}", table_name(input.id));
  return out;
}

}  // namespace tarvo_engine::attribution::inputs
