#include "engine/models/store.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "contracts/ids.hpp"
#include "duck/duck.hpp"
#include "engine/attribution/inputs.hpp"
#include "engine/control/attribution_inputs.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/destination_reads.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/control/sources.hpp"
#include "engine/models/builtin.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/studio/analyze.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/destination/bookkeeping.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"
#include "text/unicode_case.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::models {

namespace {

constexpr const char* kTarget = "tarvo_engine::models";
constexpr std::size_t kNameLimit = 100;
constexpr std::size_t kDescriptionLimit = 500;
constexpr std::string_view kIncrementalSince = "{INCREMENTAL_SINCE}";
constexpr std::string_view kEpoch = "TIMESTAMP '1970-01-01 00:00:00'";

using studio::StudioError;

const char* const kNoModel = "No model with this id.";
const char* const kBuiltInKept =
    "qel keeps this model. It changes with your sources, so it cannot be changed or deleted.";

// Unicode scalar values in valid UTF-8; every other byte counts as one.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

std::optional<std::string> trimmed_description(const std::optional<std::string>& d) {
  if (!d) return std::nullopt;
  auto t = trimmed(*d);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string now_text(api::EngineState& state) { return control::timestamp(state.control().now()); }

std::expected<SqlAnalysis, StudioError> analyse(api::EngineState& state, std::string_view sql) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(StudioError::engine(reader.error()));
  auto a = studio::analyze_with(*reader, sql);
  if (!a) return std::unexpected(std::move(a.error()));
  return SqlAnalysis{std::move(a->tables), std::move(a->sql)};
}

// The SQL of a model kept as a view, or of a stored table: a view has no
// rows of its own to read from, so the placeholder of an incremental merge
// is told as what it needs rather than as DuckDB's syntax error at "}".
std::expected<SqlAnalysis, StudioError> analyse_model(api::EngineState& state, const std::string& sql,
                                                      bool stored_table) {
  if (stored_table) return analyse(state, checkable_stored_sql(sql));
  if (sql.find(kIncrementalSince) != std::string::npos) {
    return std::unexpected(
        StudioError::invalid(fmt::format("{} needs Incremental merge with an incremental column.", kIncrementalSince)));
  }
  return analyse(state, sql);
}

bool is_connector_model(const control::Model& m) { return m.source_id && m.source_model; }

std::string first_12_id_chars(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '-') continue;
    if (out.size() == 12) break;
    out.push_back(c);
  }
  return out;
}

// Refused when a model or a computed property's view has the slug.
std::expected<void, StudioError> slug_free(api::EngineState& state, const std::string& slug) {
  auto holder = control::model_id_by_slug(state.control(), slug);
  if (!holder) return std::unexpected(StudioError::engine(holder.error()));
  if (*holder) {
    return std::unexpected(StudioError::conflict(
        fmt::format("A model saved as \u201c{}\u201d already exists. Choose another name.", slug)));
  }
  // A computed property's view lives beside the models under its own name.
  auto properties = control::computed_properties(state.control());
  if (!properties) return std::unexpected(StudioError::engine(properties.error()));
  for (const auto& p : *properties) {
    if (p.view_name != slug || control::computed_level(p.config) == "user_profile") continue;
    return std::unexpected(StudioError::conflict(fmt::format(
        "The computed property \u201c{}\u201d is saved as \u201c{}\u201d. Choose another name.", p.name, slug)));
  }
  return {};
}

ModelResult read_back(api::EngineState& state, const std::string& id) {
  auto m = control::model(state.control(), id);
  if (!m) return std::unexpected(StudioError::engine(m.error()));
  if (!*m) return std::unexpected(StudioError::not_found(kNoModel));
  return std::move(**m);
}

// Refuses SQL that reads the model itself, or a model that reads it: its
// name's readers are its readers, also those of a model deleted under that
// name, whose SQL still reads it.
std::expected<void, StudioError> no_loop(api::EngineState& state, const TableRef& view,
                                         const std::vector<TableRef>& inputs) {
  if (std::find(inputs.begin(), inputs.end(), view) != inputs.end()) {
    return std::unexpected(StudioError::invalid("A model cannot read itself."));
  }
  auto readers = readers_closure(state, {view});
  if (!readers) return std::unexpected(StudioError::engine(readers.error()));
  for (const auto& input : inputs) {
    if (input.schema != "models") continue;
    auto reader_id = control::model_id_by_slug(state.control(), input.table);
    if (!reader_id) return std::unexpected(StudioError::engine(reader_id.error()));
    if (*reader_id && std::find(readers->begin(), readers->end(), **reader_id) != readers->end()) {
      return std::unexpected(
          StudioError::invalid(fmt::format("This makes a loop: {} already reads this model.", input.table)));
    }
  }
  return {};
}

}  // namespace

std::string checkable_stored_sql(std::string sql) {
  for (auto at = sql.find(kIncrementalSince); at != std::string::npos; at = sql.find(kIncrementalSince, at)) {
    sql.replace(at, kIncrementalSince.size(), kEpoch);
    at += kEpoch.size();
  }
  return sql;
}

std::string slugify(std::string_view input) {
  const auto lowered = text::unicode_lower(text::trim_unicode(input));
  std::string slug;
  for (std::size_t i = 0; i < lowered.size();) {
    const auto c = static_cast<unsigned char>(lowered[i]);
    std::size_t width = 1;
    if (c >= 0xF0) {
      width = 4;
    } else if (c >= 0xE0) {
      width = 3;
    } else if (c >= 0xC0) {
      width = 2;
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
    } else if (!slug.empty() && slug.back() != '_') {
      slug.push_back('_');
    }
    i += width;
  }
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  if (!slug.empty() && slug.front() >= '0' && slug.front() <= '9') return "m_" + slug;
  return slug;
}

bool is_reserved_slug(std::string_view slug) {
  return std::find(std::begin(kReservedSlugs), std::end(kReservedSlugs), slug) != std::end(kReservedSlugs);
}

std::string model_slug(std::string_view name, const ModelOwner& owner) {
  auto slug = slugify(name);
  if (owner.kind == ModelOwner::Kind::Source && is_reserved_slug(slug)) {
    return slugify(fmt::format("{} {}", slug, first_12_id_chars(owner.source_id)));
  }
  return slug;
}

std::expected<void, StudioError> check_name_and_description(std::string_view name,
                                                            const std::optional<std::string>& description) {
  if (text::trim_unicode(name).empty()) return std::unexpected(StudioError::invalid("Name is required."));
  if (characters(name) > kNameLimit) {
    return std::unexpected(StudioError::invalid(fmt::format("Name can be at most {} characters.", kNameLimit)));
  }
  if (description && characters(*description) > kDescriptionLimit) {
    return std::unexpected(
        StudioError::invalid(fmt::format("Description can be at most {} characters.", kDescriptionLimit)));
  }
  return {};
}

ModelResult insert_model_view(api::EngineState& state, std::string_view name,
                              const std::optional<std::string>& description, std::string_view sql,
                              const ModelOwner& owner, const std::optional<SqlAnalysis>& given) {
  if (auto ok = check_name_and_description(name, description); !ok) return std::unexpected(std::move(ok.error()));
  const auto slug = model_slug(name, owner);
  if (slug.empty()) return std::unexpected(StudioError::invalid("The name needs a letter or a digit."));
  // A person's model under the name of one of qel's own (Events, Customers)
  // would take the view qel keeps that model in.
  if (owner.kind == ModelOwner::Kind::User && is_reserved_slug(slug)) {
    return std::unexpected(StudioError::conflict(
        fmt::format("\u201c{}\u201d is the name of one of qel\u2019s own models. Choose another name.", slug)));
  }
  if (auto free = slug_free(state, slug); !free) return std::unexpected(std::move(free.error()));
  SqlAnalysis analysis;
  if (given) {
    analysis = *given;
  } else {
    auto a = analyse_model(state, std::string(sql), false);
    if (!a) return std::unexpected(std::move(a.error()));
    analysis = std::move(*a);
  }

  const auto view = TableRef::make("models", slug);
  auto writer = state.workspace().warehouse();
  // Again under the lock: a model of the same name saved at the same time
  // may have taken the slug since, and its view would refuse this one's.
  if (auto free = slug_free(state, slug); !free) return std::unexpected(std::move(free.error()));
  // A model deleted under this name leaves its readers reading it: a new
  // one that reads them made a loop, each run starting itself again.
  if (auto fine = no_loop(state, view, analysis.inputs); !fine) return std::unexpected(std::move(fine.error()));
  if (auto made = writer->query(fmt::format("CREATE SCHEMA IF NOT EXISTS {}; CREATE VIEW {} AS {};",
                                            sqltext::identifier("models"), view.qualified(), analysis.sql));
      !made) {
    return std::unexpected(StudioError::from_duck(made.error()));
  }

  control::Model row;
  row.id = tarvo_contracts::ids::new_uuid();
  row.name = trimmed(name);
  row.slug = slug;
  row.description = trimmed_description(description);
  row.sql = trimmed(sql);
  row.materialization = "view";
  row.status = "not_validated";
  row.created_at = row.updated_at = now_text(state);
  row.inputs = analysis.inputs;
  if (owner.kind == ModelOwner::Kind::Source) {
    row.source_id = owner.source_id;
    row.source_model = owner.key;
    row.source_model_sql = row.sql;
  } else if (owner.kind == ModelOwner::Kind::BuiltIn) {
    row.tarvo_model = owner.key;
  }
  row.enabled = true;
  if (auto stored = control::insert_model(state.control(), row); !stored) {
    (void)writer->query(fmt::format("DROP VIEW IF EXISTS {};", view.qualified()));
    return std::unexpected(StudioError::engine(stored.error()));
  }
  if (auto checked = record_status(state, *writer, row.id); !checked) {
    return std::unexpected(StudioError::engine(checked.error()));
  }
  // Models that read a model of this name before it was deleted read again.
  // The model is made by now, so a check that fails is only logged.
  if (auto checked = revalidate_locked(state, *writer, view); !checked) {
    slog::warn(kTarget, "could not check the models that read the new model: " + checked.error().chain(),
               {slog::str("model", row.id)});
  }
  slog::info(kTarget, "model saved", {slog::str("model", row.id), slog::str("slug", slug)});
  return read_back(state, row.id);
}

ModelResult apply_definition(api::EngineState& state, const std::string& id, const std::optional<std::string>& name,
                             const std::optional<std::string>& description, const std::optional<std::string>& sql,
                             const std::optional<SqlAnalysis>& given) {
  auto found = read_back(state, id);
  if (!found) return found;
  control::Model m = std::move(*found);
  auto apply_given = [&](control::Model& to) {
    if (name) to.name = trimmed(*name);
    if (description) to.description = trimmed_description(description);
  };
  apply_given(m);
  if (auto ok = check_name_and_description(m.name, m.description); !ok) return std::unexpected(std::move(ok.error()));
  auto stored_table = is_stored_table(state, id);
  if (!stored_table) return std::unexpected(StudioError::engine(stored_table.error()));

  std::optional<SqlAnalysis> analysis;
  if (sql) {
    if (given) {
      analysis = *given;
    } else {
      auto a = analyse_model(state, *sql, *stored_table);
      if (!a) return std::unexpected(std::move(a.error()));
      analysis = std::move(*a);
    }
  }

  const auto view = TableRef::make("models", m.slug);
  bool stored_sql_changed = false;
  {
    auto writer = state.workspace().warehouse();
    // The row read again under the lock: a change of the model made since
    // the read above (a rename, new SQL) is kept, where that earlier copy
    // was written back over it and left the row and the view apart.
    auto current = read_back(state, id);
    if (!current) return current;
    m = std::move(*current);
    apply_given(m);
    // Whether the model is a table, read again under the lock that a change
    // to a table saves under: a model made a table since the read above took
    // the new SQL as a view's, replaced the view its first run was replacing,
    // and queued no run for the SQL, so its table kept the old SQL's rows.
    auto stored_now = is_stored_table(state, id);
    if (!stored_now) return std::unexpected(StudioError::engine(stored_now.error()));
    if (*stored_now != *stored_table && sql && !given) {
      auto a = analyse_model(state, *sql, *stored_now);
      if (!a) return std::unexpected(std::move(a.error()));
      analysis = std::move(*a);
    }
    stored_table = *stored_now;
    if (analysis) {
      if (auto fine = no_loop(state, view, analysis->inputs); !fine) return std::unexpected(std::move(fine.error()));
      const auto new_sql = trimmed(*sql);
      // A stored model is read as its view until a run has made its table
      // (a first run may fail): the view follows the new SQL meanwhile.
      bool view_now = !*stored_table;
      if (*stored_table) {
        stored_sql_changed = new_sql != m.sql;
        // A run under way is replacing the view with its table; the run
        // queued below for the new SQL follows it.
        auto active = control::active_model_job(state.control(), id);
        if (!active) return std::unexpected(StudioError::engine(active.error()));
        if (*active) {
          view_now = false;
        } else {
          auto kind = warehouse::relation_kind(*writer, "models", m.slug);
          if (!kind) return std::unexpected(StudioError::engine(kind.error()));
          view_now = *kind == warehouse::RelationKind::View;
        }
      }
      if (view_now && m.enabled) {
        if (auto made = writer->query(fmt::format("CREATE OR REPLACE VIEW {} AS {};", view.qualified(), analysis->sql));
            !made) {
          return std::unexpected(StudioError::from_duck(made.error()));
        }
      }
      m.sql = new_sql;
      m.inputs = analysis->inputs;
    }
    if (auto updated = control::update_model(state.control(), m); !updated) {
      return std::unexpected(StudioError::engine(updated.error()));
    }
    if (auto checked = record_status(state, *writer, id); !checked) {
      return std::unexpected(StudioError::engine(checked.error()));
    }
    if (auto checked = revalidate_locked(state, *writer, view); !checked) {
      return std::unexpected(StudioError::engine(checked.error()));
    }
  }
  if (stored_sql_changed) {
    if (auto queued = queue_stored_run(state, id, "manual"); !queued) {
      return std::unexpected(StudioError::engine(queued.error()));
    }
  }
  return read_back(state, id);
}

ModelResult update(api::EngineState& state, const std::string& id, const std::optional<std::string>& name,
                   const std::optional<std::string>& description, const std::optional<std::string>& sql) {
  auto found = read_back(state, id);
  if (!found) return found;
  const auto& m = *found;
  if (m.tarvo_model) return std::unexpected(StudioError::conflict(kBuiltInKept));
  if (is_connector_model(m)) {
    const bool new_sql = sql && trimmed(*sql) != m.sql;
    const bool new_description = description && trimmed_description(description) != m.description;
    if (new_sql || new_description) {
      return std::unexpected(
          StudioError::conflict("Templates are protected. Save as a new model to change its SQL or description."));
    }
  }
  auto changed = apply_definition(state, id, name, description, sql);
  if (!changed) return changed;
  const auto is = mapped(state, id);
  if (is.mapped) {
    if (auto kept = ensure_tarvo_models_for(state, ModelScope::everything()); !kept) {
      slog::warn(kTarget, "could not bring qel's models in step after model edit: " + kept.error().chain(),
                 {slog::str("model", id)});
    }
  }
  if (is.user_feature) {
    if (auto refreshed = state.revalidate_users(); !refreshed) {
      slog::warn(kTarget, "could not refresh Customers after User Feature edit: " + refreshed.error().chain(),
                 {slog::str("model", id)});
    }
  }
  return changed;
}

namespace {

// The models whose runs are held off, each as often as it is held.
struct HeldOff {
  std::mutex mutex;
  std::multiset<std::string, std::less<>> models;
};

HeldOff& held_off() {
  static HeldOff held;
  return held;
}

}  // namespace

RunsHeldOff::RunsHeldOff(std::string model_id) : model_id_(std::move(model_id)) {
  auto& held = held_off();
  std::lock_guard lock(held.mutex);
  held.models.insert(*model_id_);
}

RunsHeldOff::RunsHeldOff(RunsHeldOff&& other) noexcept : model_id_(std::exchange(other.model_id_, std::nullopt)) {}

RunsHeldOff::~RunsHeldOff() {
  if (!model_id_) return;
  auto& held = held_off();
  std::lock_guard lock(held.mutex);
  if (auto it = held.models.find(*model_id_); it != held.models.end()) held.models.erase(it);
}

std::expected<RunsHeldOff, StudioError> not_running(api::EngineState& state, const std::string& id,
                                                    std::string_view what) {
  // Held before the look: a claim either came first, and is seen here, or
  // waits for the hold to go.
  RunsHeldOff hold(id);
  auto active = control::active_model_job(state.control(), id);
  if (!active) return std::unexpected(StudioError::engine(active.error()));
  if (*active && (*active)->second == "running") {
    return std::unexpected(StudioError::conflict(fmt::format("This model is running. {} it when the run ends.", what)));
  }
  return hold;
}

std::expected<bool, errs::Error> claim_run(api::EngineState& state, const std::string& model_id,
                                           std::string_view job_id) {
  // The claim is made under the lock of the holds, so that no hold is taken
  // between the look and the claim. The job stays queued while held off: a
  // removal takes it with the model, and a later pass starts it otherwise.
  auto& held = held_off();
  std::lock_guard lock(held.mutex);
  if (held.models.contains(model_id)) return false;
  return control::claim_model_job(state.control(), job_id);
}

std::expected<void, StudioError> delete_model(api::EngineState& state, const std::string& id) {
  auto found = read_back(state, id);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& m = *found;
  if (m.tarvo_model) return std::unexpected(StudioError::conflict(kBuiltInKept));
  if (is_connector_model(m)) {
    auto source = control::sources::source(state.control(), *m.source_id);
    if (!source) return std::unexpected(StudioError::engine(source.error()));
    return std::unexpected(StudioError::conflict(fmt::format(
        "This model comes with {}. Remove the source to remove it.", *source ? (*source)->name : "its source")));
  }
  // Its run writes in a transaction of its own, which the drop of its
  // table would meet head on.
  auto idle = not_running(state, id, "Delete");
  if (!idle) return std::unexpected(std::move(idle.error()));
  const auto was = mapped(state, id);
  if (auto removed = remove_model(state, m); !removed) return removed;
  if (was.mapped) {
    if (auto kept = ensure_tarvo_models_for(state, ModelScope::nothing()); !kept) {
      slog::warn(kTarget, "could not update qel's models after deleting mapped model: " + kept.error().chain(),
                 {slog::str("model", id)});
    }
  }
  if (was.user_feature) {
    if (auto refreshed = state.revalidate_users(); !refreshed) {
      slog::warn(kTarget, "could not refresh Customers after deleting User Feature model: " + refreshed.error().chain(),
                 {slog::str("model", id)});
    }
  }
  return {};
}

std::expected<void, StudioError> remove_model(api::EngineState& state, const control::Model& m) {
  // The tables of its attribution inputs go first: one that cannot be
  // dropped keeps the model as it is. Their rows go with the model's row.
  auto declared = control::attribution_inputs(state.control(), m.id);
  if (!declared) return std::unexpected(StudioError::engine(declared.error()));
  for (const auto& input : *declared) {
    if (auto dropped = attribution::inputs::drop_table(state, input.id); !dropped) {
      return std::unexpected(StudioError::engine(dropped.error()));
    }
  }
  // The destination syncs that send its rows go with its row, whichever
  // removal takes it (its route, or qel's own models kept in step with their
  // sources): what they sent goes with them, or its kept keys and bodies stay
  // in the warehouse with no sync to own them.
  auto syncs = control::syncs_reading(state.control(), m.id);
  if (!syncs) return std::unexpected(StudioError::engine(syncs.error()));
  const auto view = TableRef::make("models", m.slug);
  auto writer = state.workspace().warehouse();
  auto steps = [&]() -> std::expected<void, errs::Error> {
    if (auto dropped = drop_output(*writer, m.slug); !dropped) return dropped;
    if (auto deleted = control::delete_model(state.control(), m.id); !deleted) return deleted;
    for (const auto& sync : *syncs) {
      if (auto forgotten = tarvo_ingest::destination::rows::forget(*writer, sync); !forgotten) {
        slog::warn(kTarget, "could not forget what a removed sync sent: " + forgotten.error().chain(),
                   {slog::str("model", m.id), slog::str("sync", sync)});
      }
    }
    if (auto unmapped = control::delete_identity_mappings_on(state.control(), "models", m.slug); !unmapped) {
      return std::unexpected(std::move(unmapped.error()));
    }
    return revalidate_locked(state, *writer, view);
  }();
  if (!steps) return std::unexpected(StudioError::engine(steps.error()));
  slog::info(kTarget, "model deleted", {slog::str("model", m.id)});
  return {};
}

std::expected<bool, StudioError> view_taken(api::EngineState& state, const std::string& slug) {
  auto all = control::models(state.control());
  if (!all) return std::unexpected(StudioError::engine(all.error()));
  if (std::any_of(all->begin(), all->end(), [&](const control::Model& m) { return m.slug == slug; })) return true;
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(StudioError::engine(reader.error()));
  auto st = reader->prepare(
      "SELECT CAST(count(*) > 0 AS VARCHAR) FROM duckdb_views() WHERE schema_name = 'models' AND view_name = ?");
  if (!st) return std::unexpected(StudioError::from_duck(st.error()));
  st->bind_text(1, slug);
  auto r = st->execute();
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  auto v = r->text(0, 0);
  return v && *v && (**v == "true" || **v == "1");
}

std::expected<void, errs::Error> drop_output(duck::Connection& writer, const std::string& slug) {
  auto st = writer.prepare(
      "SELECT 'view' FROM duckdb_views() WHERE schema_name = 'models' AND view_name = ?1 AND NOT internal "
      "UNION ALL SELECT 'table' FROM duckdb_tables() WHERE schema_name = 'models' AND table_name = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, slug);
  auto r = st->execute();
  if (!r) return std::unexpected(std::move(r.error()));
  const auto name = TableRef::make("models", slug).qualified();
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    auto kind = r->text(row, 0);
    if (!kind || !*kind) continue;
    auto sql = fmt::format("DROP {} IF EXISTS {};", **kind == "view" ? "VIEW" : "TABLE", name);
    if (auto dropped = writer.query(sql); !dropped) return std::unexpected(std::move(dropped.error()));
  }
  return {};
}

std::expected<bool, errs::Error> is_stored_table(api::EngineState& state, const std::string& model_id) {
  auto row = control::model_table(state.control(), model_id);
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

std::expected<std::optional<std::string>, errs::Error> queue_stored_run(api::EngineState& state,
                                                                        const std::string& model_id,
                                                                        std::string_view trigger) {
  auto stored = is_stored_table(state, model_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<std::string>();
  auto m = control::model(state.control(), model_id);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!*m || !(*m)->enabled) return std::optional<std::string>();
  auto job_id = tarvo_contracts::ids::new_uuid();
  auto done = control::create_model_job(state.control(), job_id, model_id, trigger);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::optional<std::string>(std::move(job_id));
}

Mapped mapped(api::EngineState& state, const std::string& model_id) {
  Mapped out;
  (void)state.control().with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached("SELECT data_type, key_system FROM semantic_mappings WHERE model_id = ?1");
    if (st && control::bind_all(**st, model_id)) {
      auto rows = control::collect_rows(**st, [](sqlite::Statement& s) {
        return std::pair{s.column_text(0).value_or(""), s.column_text(1)};
      });
      if (rows) {
        for (const auto& [data_type, key_system] : *rows) {
          if (data_type == "user" && key_system == "tarvo_id") {
            out.user_feature = true;
          } else {
            out.mapped = true;
          }
        }
      }
    }
    auto user = c.cached("SELECT 1 FROM user_mappings WHERE model_id = ?1");
    if (user && control::bind_all(**user, model_id)) {
      if (auto row = (*user)->step(); row && *row) out.mapped = true;
    }
    return {};
  });
  return out;
}

}  // namespace tarvo_engine::models
