#include "engine/models/kept.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/models/store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/template/templates.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::models {

namespace {

constexpr const char* kTarget = "tarvo_engine::models";

using Json = nlohmann::json;
using tarvo_ingest::manifest::ConnectorModelSpec;

std::expected<Json, errs::Error> literals(const Json& value, const std::string& path) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      auto inner = literals(item, path.empty() ? key : path + "." + key);
      if (!inner) return inner;
      out[key] = std::move(*inner);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto inner = literals(value[i], fmt::format("{}.{}", path, i));
      if (!inner) return inner;
      out.push_back(std::move(*inner));
    }
    return out;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (sqltext::has_nul(text)) {
      return std::unexpected(
          errs::Error(fmt::format("The source's setting {} holds a NUL byte, which SQL text cannot carry.", path)));
    }
    return Json(sqltext::literal(text));
  }
  if (value.is_boolean()) return Json(value.get<bool>() ? "TRUE" : "FALSE");
  if (value.is_null()) return Json("NULL");
  return Json(value.dump());
}

std::string table_part(const tarvo_ingest::manifest::sections::StreamSpec& stream, const std::string& name) {
  return stream.output.table_suffix.value_or(name);
}

// The words of a shipped model that could not be added because its view
// name is taken.
std::string name_taken_problem(api::EngineState& state, const control::sources::Source& source, const std::string& name,
                               const std::string& slug) {
  auto head =
      fmt::format("Could not add the model \u201c{}\u201d: a model saved as models.{} already exists", name, slug);
  auto holder_id = control::model_id_by_slug(state.control(), slug);
  if (!holder_id || !*holder_id) return "";
  auto holder = control::model(state.control(), **holder_id);
  if (!holder || !*holder) return "";
  const auto& h = **holder;
  std::string readers;
  if (auto ids = control::model_readers(state.control(), "models", h.slug); ids && !ids->empty()) {
    std::vector<std::string> names;
    for (const auto& id : *ids) {
      if (auto r = control::model(state.control(), id); r && *r) names.push_back("models." + (*r)->slug);
    }
    if (names.size() == 1) {
      readers = fmt::format(" {} reads it.", names[0]);
    } else if (names.size() > 1) {
      readers = fmt::format(" {} read it.", fmt::join(names, ", "));
    }
  }
  std::string holder_source;
  if (h.source_id && *h.source_id != source.id) {
    auto other = control::sources::source(state.control(), *h.source_id);
    holder_source = (other && *other) ? fmt::format("{} ({})", (*other)->name, (*other)->id)
                                      : fmt::format("source {}", *h.source_id);
  }
  if (h.source_id && *h.source_id == source.id) return fmt::format("{}, from this source.{}", head, readers);
  if (h.tarvo_model) return fmt::format("{}: qel keeps it.{}", head, readers);
  if (h.source_id && h.source_model) {
    return fmt::format(
        "{}: {} ships it.{} It goes only with that source, so this source's model cannot be added while both "
        "sources import the same account.",
        head, holder_source, readers);
  }
  const auto from = holder_source.empty() ? std::string() : ", from " + holder_source;
  if (!readers.empty()) {
    return fmt::format(
        "{}{}.{} Renaming it keeps the view name models.{}, so this source's model cannot be added while that "
        "model has it.",
        head, from, readers, slug);
  }
  return fmt::format(
      "{}{}. Delete that model in Studio, or save it again under another name; renaming it keeps the view name "
      "models.{}. This source's model is added after its next sync once the name is free.",
      head, from, slug);
}

// The first free name of "{name} copy", "{name} copy 2", ...
std::expected<std::string, errs::Error> copy_name(api::EngineState& state, const std::string& name) {
  const auto base = fmt::format("{} copy", name);
  auto candidate = base;
  for (int n = 2;; ++n) {
    auto holder = control::model_id_by_slug(state.control(), slugify(candidate));
    if (!holder) return std::unexpected(std::move(holder.error()));
    if (!*holder) return candidate;
    candidate = fmt::format("{} {}", base, n);
  }
}

}  // namespace

std::expected<nlohmann::json, errs::Error> config_as_literals(const nlohmann::json& config) {
  return literals(config, "");
}

std::expected<ConnectorModelsReport, errs::Error> ensure_connector_models(api::EngineState& state,
                                                                          const control::sources::Source& source,
                                                                          const connectors::Connector& connector) {
  const auto& shipped = connector.manifest().models;
  ConnectorModelsReport report;
  auto own = control::source_models(state.control(), source.id);
  if (!own) return std::unexpected(std::move(own.error()));

  auto spec_of = [&](const std::string& key) -> const ConnectorModelSpec* {
    auto it = std::find_if(shipped.begin(), shipped.end(), [&](const ConnectorModelSpec& s) { return s.key == key; });
    return it == shipped.end() ? nullptr : &*it;
  };
  // Detach what the connector no longer ships.
  for (auto& m : *own) {
    if (!m.source_model || spec_of(*m.source_model)) continue;
    if (auto done = control::set_source_model(state.control(), m.id, std::nullopt, std::nullopt); !done) {
      return std::unexpected(std::move(done.error()));
    }
    slog::info(kTarget, "connector model no longer shipped",
               {slog::str("source", source.id), slog::str("model", m.id), slog::str("key", *m.source_model)});
    report.no_longer_shipped.push_back(m.name);
    m.source_model.reset();
    m.source_model_sql.reset();
  }
  if (shipped.empty()) return report;

  std::set<std::string> raw;
  {
    auto reader = state.workspace().reader();
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto tables = warehouse::raw_tables(*reader, tarvo_ingest::duckdb::raw_table_name(connector.id(), source.id, ""));
    if (!tables) return std::unexpected(std::move(tables.error()));
    for (const auto& t : *tables) raw.insert(t.name);
  }
  tarvo_ingest::template_::Templates templates;
  Json config = Json::parse(source.config, nullptr, false);
  if (config.is_discarded() || !config.is_object()) config = Json::object();
  auto config_sql = config_as_literals(config);
  if (!config_sql) return std::unexpected(std::move(config_sql.error()));

  std::map<std::string, std::string> model_views;
  auto bound = [&](const std::string& key) -> control::Model* {
    for (auto& m : *own) {
      if (m.source_model == key) return &m;
    }
    return nullptr;
  };
  for (auto& m : *own) {
    if (m.source_model) model_views[*m.source_model] = TableRef::make("models", m.slug).qualified();
  }

  for (const auto& spec : shipped) {
    Json tables = Json::object();
    bool arrived = false;
    for (const auto& name : spec.streams()) {
      const auto& streams = connector.manifest().streams;
      auto it = std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.first == name; });
      if (it == streams.end()) continue;
      auto table = tarvo_ingest::duckdb::raw_table_name(connector.id(), source.id, table_part(it->second, name));
      if (raw.contains(table)) {
        tables[name] = "raw." + sqltext::identifier(table);
        arrived = true;
      } else {
        auto schema = tarvo_ingest::schema::embedded(it->second.output.schema);
        if (!schema) return std::unexpected(std::move(schema.error()));
        tables[name] = schema->empty_sql();
      }
    }
    const auto reads = spec.models();
    if (std::any_of(reads.begin(), reads.end(), [&](const std::string& k) { return !model_views.contains(k); })) {
      continue;  // a model it reads comes first
    }
    if (!arrived && reads.empty()) continue;  // its data has not arrived yet

    Json models_ctx = Json::object();
    for (const auto& [k, v] : model_views) models_ctx[k] = v;
    // The source's name is the user's text: the SQL reads it as a literal,
    // as it reads the settings, and the display name as written.
    const Json source_ctx = {{"name", source.name}, {"id", source.id}};
    const Json source_sql = {{"name", sqltext::literal(source.name)}, {"id", sqltext::literal(source.id)}};
    Json sql_context = {{"tables", tables}, {"models", models_ctx}, {"source", source_sql}, {"config", *config_sql}};
    auto rendered = tarvo_ingest::template_::render_text(templates, spec.sql, sql_context);
    if (!rendered) return std::unexpected(errs::Error(rendered.error().message));
    const auto sql = std::string(text::trim_unicode(*rendered));

    control::Model* m = bound(spec.key);
    if (!m) {
      Json name_context = sql_context;
      name_context["source"] = source_ctx;
      name_context["config"] = config;
      auto name = tarvo_ingest::template_::render_text(templates, spec.name, name_context);
      if (!name) return std::unexpected(errs::Error(name.error().message));
      std::optional<std::string> description;
      if (!spec.description.empty()) description = spec.description;
      auto added = insert_model_view(state, *name, description, sql, ModelOwner::source(source.id, spec.key));
      if (!added) {
        slog::warn(kTarget, "could not add the connector's model: " + added.error().text(),
                   {slog::str("source", source.id), slog::str("key", spec.key)});
        std::string problem;
        if (added.error().kind() == studio::StudioError::Kind::Conflict) {
          problem = name_taken_problem(state, source, std::string(text::trim_unicode(*name)),
                                       model_slug(*name, ModelOwner::source(source.id, spec.key)));
        }
        if (problem.empty()) {
          problem = fmt::format("Could not add the model \u201c{}\u201d: {}", std::string(text::trim_unicode(*name)),
                                added.error().text());
        }
        report.problems.push_back(std::move(problem));
        continue;
      }
      slog::info(kTarget, "connector model added",
                 {slog::str("source", source.id), slog::str("model", added->id), slog::str("key", spec.key)});
      model_views[spec.key] = TableRef::make("models", added->slug).qualified();
      report.added.push_back(added->name);
      own->push_back(*added);
      continue;
    }

    const bool edited = m->source_model_sql ? m->sql != *m->source_model_sql : m->sql != sql;
    bool copied = false;
    bool unchanged_edit = false;
    if (edited) {
      auto name = copy_name(state, m->name);
      if (!name) return std::unexpected(std::move(name.error()));
      auto copy = insert_model_view(state, *name, m->description, m->sql, ModelOwner::user());
      if (!copy) {
        slog::warn(kTarget, "could not copy the edited model: " + copy.error().text(),
                   {slog::str("source", source.id), slog::str("key", spec.key)});
        report.problems.push_back(
            fmt::format("Could not move your edit of \u201c{}\u201d to a new model: {}", m->name, copy.error().text()));
        unchanged_edit = true;
      } else {
        slog::info(kTarget, "edited template copied",
                   {slog::str("source", source.id), slog::str("model", m->id), slog::str("copy", copy->id),
                    slog::str("key", spec.key)});
        report.copied.push_back(fmt::format("{} \u2192 {}", m->name, copy->name));
        copied = true;
      }
    }
    bool applied = true;
    if (!unchanged_edit && m->sql != sql) {
      auto changed = apply_definition(state, m->id, std::nullopt, std::nullopt, sql);
      if (!changed) {
        slog::warn(kTarget, "could not change the connector's model: " + changed.error().text(),
                   {slog::str("source", source.id), slog::str("key", spec.key)});
        report.problems.push_back(
            fmt::format("Could not change the model \u201c{}\u201d to the connector's newer SQL: {}", m->name,
                        changed.error().text()));
        applied = false;
      } else {
        slog::info(kTarget, "connector model changed",
                   {slog::str("source", source.id), slog::str("model", m->id), slog::str("key", spec.key)});
        if (!copied) report.updated.push_back(m->name);
        m->sql = changed->sql;
      }
    }
    // The shipped SQL last applied is the SQL the model holds when the
    // change failed: recorded as the newer SQL, the older one the model kept
    // read as the user's edit on the next run, which moved it to one more
    // copy on every run until the change went through.
    const std::string& last_applied = applied ? sql : m->sql;
    if (!unchanged_edit && (!m->source_model_sql || *m->source_model_sql != last_applied)) {
      if (auto done = control::set_source_model(state.control(), m->id, spec.key, last_applied); !done) {
        return std::unexpected(std::move(done.error()));
      }
      m->source_model_sql = last_applied;
    }
  }
  return report;
}

std::expected<void, errs::Error> remove_connector_models(api::EngineState& state, const std::string& source_id) {
  auto own = control::source_models(state.control(), source_id);
  if (!own) return std::unexpected(std::move(own.error()));
  // A stored model's run under way writes its table in a transaction of its
  // own: the drop either met that write, and the model stayed behind with
  // no source to remove it by, or went first, and the run made the table
  // again for a model that was gone, whose name no model could take after.
  // The runs are held off, and the one under way is waited for.
  std::vector<RunsHeldOff> held;
  std::vector<std::string> ids;
  for (const auto& m : *own) {
    held.emplace_back(m.id);
    ids.push_back(m.id);
  }
  for (;;) {
    auto runs = control::running_model_runs(state.control(), ids);
    if (!runs) return std::unexpected(std::move(runs.error()));
    if (runs->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& m : *own) {
    if (auto removed = remove_model(state, m); !removed) {
      slog::warn(kTarget, "could not remove the connector's model: " + removed.error().text(),
                 {slog::str("source", source_id), slog::str("model", m.id)});
    }
  }
  auto kept = ensure_tarvo_models_for(state, ModelScope::nothing());
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

}  // namespace tarvo_engine::models
