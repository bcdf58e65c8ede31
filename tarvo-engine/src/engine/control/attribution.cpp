/*
 * Keeps session settings, attribution models and attribution settings in the control database as
 * numbered versions. A save adds a version row and leaves the earlier ones as they are; only a
 * model's own row, with its name, default mark and pointer to the current version, is updated in
 * place. Each save runs in one transaction and then reads its result back through the matching
 * read function. Edits of a model and saves of the attribution settings compare the version the
 * caller expects with the stored one inside that transaction, and refuse on a difference with an
 * error that is_attribution_refusal recognises.
 */
#include "engine/control/attribution.hpp"

#include <fmt/format.h>

#include "contracts/ids.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/row_reads.hpp"

namespace tarvo_engine::control {
namespace {

using Json = nlohmann::ordered_json;

// model_from_row and version_from_row read these two lists by position, so a new column or a
// change of order has to be made in both places.
constexpr std::string_view kModelColumns =
    "id, name, description, is_default, current_version_id, created_at, updated_at";
constexpr std::string_view kVersionColumns =
    "id, model_id, version_number, channel_grouping_id, definition, created_at";

// Text that does not parse gives null instead of an exception, so one damaged value does not fail
// the whole read. The caller cannot tell it from a stored null.
Json lenient(const std::string& text) {
  Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? Json(nullptr) : v;
}

// Arguments go in order to ?1, ?2 and so on; a number used twice in the statement, as ?4 in the
// model insert, still takes one argument. It works on the caller's connection, so several calls
// can share one transaction.
std::expected<void, errs::Error> run_with(sqlite::Connection& c, std::string_view sql, const auto&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return b;
  return (*st)->run();
}

// The first column of the statement's first row as text, or none.
std::expected<std::optional<std::optional<std::string>>, errs::Error> first_text(sqlite::Connection& c,
                                                                                 std::string_view sql,
                                                                                 const auto&... params) {
  // Two optionals, since no row and a NULL are different answers: for an unknown model the outer
  // one is empty, for a model without a current version the outer one holds an empty inner one.
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return std::unexpected(std::move(b.error()));
  return first_row(**st, [](sqlite::Statement& row) -> std::expected<std::optional<std::string>, errs::Error> {
    std::optional<std::string> v;
    Columns cols(row);
    cols.optional_text(0, v);
    if (cols.failure()) return std::unexpected(*cols.failure());
    return v;
  });
}

std::expected<SessionSettingsVersion, errs::Error> session_from_row(sqlite::Statement& row) {
  SessionSettingsVersion s;
  std::string events;
  Columns cols(row);
  cols.integer(0, s.version);
  cols.integer(1, s.idle_gap_minutes);
  cols.text(2, events);
  cols.text(3, s.created_at);
  // One check after all the reads covers every column; it must stay ahead of any use of the
  // values.
  if (cols.failure()) return std::unexpected(*cols.failure());
  Json list = lenient(events);
  // Anything but an array gives no excluded events, and elements that are not strings are dropped:
  // ["a", 3, "b"] reads as a and b.
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.is_string()) s.excluded_events.push_back(e.get<std::string>());
    }
  }
  return s;
}

std::expected<AttributionModel, errs::Error> model_from_row(sqlite::Statement& row) {
  AttributionModel m;
  std::int64_t is_default = 0;
  Columns cols(row);
  cols.text(0, m.id);
  cols.text(1, m.name);
  cols.optional_text(2, m.description);
  cols.integer(3, is_default);
  cols.optional_text(4, m.current_version_id);
  cols.text(5, m.created_at);
  cols.text(6, m.updated_at);
  if (cols.failure()) return std::unexpected(*cols.failure());
  // The flag is stored as an integer; any nonzero number counts as the default.
  m.is_default = is_default != 0;
  return m;
}

std::expected<AttributionModelVersion, errs::Error> version_from_row(sqlite::Statement& row) {
  AttributionModelVersion v;
  std::string definition;
  Columns cols(row);
  cols.text(0, v.id);
  cols.text(1, v.model_id);
  cols.integer(2, v.version_number);
  cols.text(3, v.channel_grouping_id);
  cols.text(4, definition);
  cols.text(5, v.created_at);
  if (cols.failure()) return std::unexpected(*cols.failure());
  // A version with an unreadable definition still appears in reads and lists, with null in its
  // place.
  v.definition = lenient(definition);
  return v;
}

std::expected<AttributionSettingsVersion, errs::Error> settings_from_row(sqlite::Statement& row) {
  AttributionSettingsVersion s;
  std::string definition;
  Columns cols(row);
  cols.text(0, s.id);
  cols.integer(1, s.version_number);
  cols.text(2, definition);
  cols.text(3, s.created_at);
  if (cols.failure()) return std::unexpected(*cols.failure());
  s.definition = lenient(definition);
  return s;
}

// Runs a statement whose only parameter is ?1 and reads at most its first row. The result type
// follows from the reader: with model_from_row it is an expected holding an optional
// AttributionModel.
template <class Reader>
auto one_row(ControlDb& db, std::string_view sql, std::string_view id, Reader read) {
  using Result = decltype(first_row(std::declval<sqlite::Statement&>(), read));
  return db.with([&](sqlite::Connection& c) -> Result {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
    return first_row(**st, read);
  });
}

// Both absent, or both present and equal.
bool same(const std::optional<std::string>& stored, std::optional<std::string_view> expected) {
  // With either side absent, the two match only if both are; past this line both hold a value. A
  // caller that expects nothing is therefore refused as soon as something is stored.
  if (!stored || !expected) return !stored && !expected;
  return *stored == *expected;
}

}  // namespace

// The AttributionRefusal attached here is what is_attribution_refusal looks for, so the wording
// can change without breaking the test that tells refusals from other errors.
errs::Error attribution_refusal(std::string message) {
  return errs::Error::with(AttributionRefusal{}, std::move(message));
}

bool is_attribution_refusal(const errs::Error& error) { return error.find<AttributionRefusal>() != nullptr; }

std::expected<std::optional<SessionSettingsVersion>, errs::Error> session_settings(ControlDb& db) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<SessionSettingsVersion>, errs::Error> {
    // The highest version is the one given. No row means that no settings are stored, which is not
    // an error.
    auto st = c.cached(
        "SELECT version, idle_gap_minutes, excluded_events, created_at FROM session_settings_versions "
        "ORDER BY version DESC LIMIT 1");
    if (!st) return std::unexpected(std::move(st.error()));
    return first_row(**st, session_from_row);
  });
}

// Takes no expected version, unlike the other saves: a later call simply becomes the newest
// version.
std::expected<SessionSettingsVersion, errs::Error> save_session_settings(ControlDb& db, std::int64_t idle_gap_minutes,
                                                                         const std::vector<std::string>& excluded) {
  std::string events = Json(excluded).dump();
  std::string now = timestamp(db.now());
  auto saved = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // MAX over an empty table still yields one row, holding NULL, so COALESCE makes the first
    // version 0 + 1 = 1; after versions 1 and 2 the next is 3.
    if (auto r = run_with(c,
                          "INSERT INTO session_settings_versions (version, idle_gap_minutes, excluded_events, "
                          "created_at) SELECT COALESCE(MAX(version), 0) + 1, ?1, ?2, ?3 FROM session_settings_versions",
                          idle_gap_minutes, events, now);
        !r) {
      return r;
    }
    return tx->commit();
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  auto newest = session_settings(db);
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (!*newest) return std::unexpected(errs::Error("the session settings were not saved"));
  return std::move(**newest);
}

std::expected<std::optional<AttributionModel>, errs::Error> attribution_model(ControlDb& db, std::string_view id) {
  // Formatted once, on the first call, and reused. A model is given here even without a current
  // version, while attribution_models leaves it out.
  static const std::string sql = fmt::format("SELECT {} FROM attribution_models WHERE id = ?1", kModelColumns);
  return one_row(db, sql, id, model_from_row);
}

std::expected<std::vector<AttributionModel>, errs::Error> attribution_models(ControlDb& db) {
  // The model saved last comes first, and the name settles equal times. Setting the default does
  // not touch updated_at, so it does not reorder the list.
  static const std::string sql = fmt::format(
      "SELECT {} FROM attribution_models WHERE current_version_id IS NOT NULL ORDER BY updated_at DESC, name",
      kModelColumns);
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<AttributionModel>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, model_from_row);
  });
}

std::expected<std::optional<AttributionModelVersion>, errs::Error> attribution_model_version(ControlDb& db,
                                                                                             std::string_view id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM attribution_model_versions WHERE id = ?1", kVersionColumns);
  return one_row(db, sql, id, version_from_row);
}

std::expected<std::vector<AttributionModelVersion>, errs::Error> attribution_model_versions(ControlDb& db,
                                                                                            std::string_view model_id) {
  // Newest version first. An unknown model gives an empty list, the same as one without versions.
  static const std::string sql = fmt::format(
      "SELECT {} FROM attribution_model_versions WHERE model_id = ?1 ORDER BY version_number DESC", kVersionColumns);
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<AttributionModelVersion>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, model_id); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, version_from_row);
  });
}

// With a model id this edits that model; without one it creates a model, and
// expected_current_version_id is not looked at. Either way a version row is added and the model is
// then pointed at it. An edit replaces both name and description: an absent description is passed
// on as absent, not filled in from the stored one.
std::expected<AttributionModelVersion, errs::Error> save_attribution_model(ControlDb& db,
                                                                           const SaveAttributionModel& save) {
  std::string now = timestamp(db.now());
  // Chosen before the transaction, so that the read at the end can ask for exactly this version.
  std::string version_id = tarvo_contracts::ids::new_uuid();
  std::string definition = save.definition.dump();
  std::optional<std::string> description;
  if (save.description) description = std::string(*save.description);
  auto saved = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::string model_id;
    if (save.model_id) {
      model_id = std::string(*save.model_id);
      // Read inside the transaction, so that the comparison and the writes belong together. An
      // unknown id is refused before any versions are compared.
      auto current = first_text(c, "SELECT current_version_id FROM attribution_models WHERE id = ?1", model_id);
      if (!current) return std::unexpected(std::move(current.error()));
      if (!*current) return std::unexpected(attribution_refusal(std::string(kNoAttributionModel)));
      // If the caller loaded the model at version A and B has been saved since, A differs from B
      // and the save is refused instead of covering the other edit.
      if (!same(**current, save.expected_current_version_id)) {
        return std::unexpected(attribution_refusal("Attribution model changed; reload before saving"));
      }
      if (auto r =
              run_with(c, "UPDATE attribution_models SET name = ?2, description = ?3, updated_at = ?4 WHERE id = ?1",
                       model_id, save.name, description, now);
          !r) {
        return r;
      }
    } else {
      model_id = tarvo_contracts::ids::new_uuid();
      if (auto r = run_with(c,
                            "INSERT INTO attribution_models (id, name, description, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?4)",
                            model_id, save.name, description, now);
          !r) {
        return r;
      }
    }
    // The WHERE makes numbers run per model: one with versions 1 to 3 gets 4 whatever other models
    // have, and a new model starts at 1.
    if (auto r = run_with(c,
                          "INSERT INTO attribution_model_versions (id, model_id, version_number, channel_grouping_id, "
                          "definition, created_at) SELECT ?1, ?2, COALESCE(MAX(version_number), 0) + 1, ?3, ?4, ?5 "
                          "FROM attribution_model_versions WHERE model_id = ?2",
                          version_id, model_id, save.channel_grouping_id, definition, now);
        !r) {
      return r;
    }
    // Comes last, once the version row exists. The insert of a new model leaves this column out,
    // and both the list and the choice of a default demand it; the shared transaction commits the
    // model, its version and this pointer together.
    if (auto r =
            run_with(c, "UPDATE attribution_models SET current_version_id = ?2 WHERE id = ?1", model_id, version_id);
        !r) {
      return r;
    }
    return tx->commit();
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  auto read = attribution_model_version(db, version_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::unexpected(errs::Error("the attribution model was not saved"));
  return std::move(**read);
}

// No id clears the default and sets no new one. The check comes before the clearing, so a refused
// id leaves the old default as it was.
std::expected<void, errs::Error> set_default_attribution_model(ControlDb& db,
                                                               std::optional<std::string_view> model_id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (model_id) {
      // Only whether a row comes back matters, not its text. A model without a current version
      // cannot become the default and is refused with the same sentence as an unknown one.
      auto found = first_text(
          c, "SELECT 'yes' FROM attribution_models WHERE id = ?1 AND current_version_id IS NOT NULL", *model_id);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return std::unexpected(attribution_refusal(std::string(kNoAttributionModel)));
    }
    // The old default goes first, so the unique index never sees two.
    if (auto r = run_with(c, "UPDATE attribution_models SET is_default = 0 WHERE is_default = 1"); !r) return r;
    if (model_id) {
      if (auto r = run_with(c, "UPDATE attribution_models SET is_default = 1 WHERE id = ?1", *model_id); !r) return r;
    }
    return tx->commit();
  });
}

std::expected<std::optional<AttributionSettingsVersion>, errs::Error> attribution_settings(ControlDb& db) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<AttributionSettingsVersion>, errs::Error> {
    // The highest number is the newest version; an empty table gives none.
    auto st = c.cached(
        "SELECT id, version_number, definition, created_at FROM attribution_settings_versions "
        "ORDER BY version_number DESC LIMIT 1");
    if (!st) return std::unexpected(std::move(st.error()));
    return first_row(**st, settings_from_row);
  });
}

std::expected<AttributionSettingsVersion, errs::Error> save_attribution_settings(
    ControlDb& db, std::optional<std::string_view> expected_version_id, const nlohmann::ordered_json& definition) {
  std::string id = tarvo_contracts::ids::new_uuid();
  std::string text = definition.dump();
  std::string now = timestamp(db.now());
  auto saved = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto newest = first_text(c, "SELECT id FROM attribution_settings_versions ORDER BY version_number DESC LIMIT 1");
    if (!newest) return std::unexpected(std::move(newest.error()));
    // Flattens the two levels, so that an empty table becomes none. The first save must therefore
    // come with no expected id, and a later one with the id of the newest version.
    std::optional<std::string> newest_id = *newest ? **newest : std::nullopt;
    if (!same(newest_id, expected_version_id)) {
      return std::unexpected(attribution_refusal("Attribution settings changed; reload before saving"));
    }
    // One sequence serves the whole table: 1 for the first save, then one above the highest
    // number.
    if (auto r = run_with(c,
                          "INSERT INTO attribution_settings_versions (id, version_number, definition, created_at) "
                          "SELECT ?1, COALESCE(MAX(version_number), 0) + 1, ?2, ?3 FROM attribution_settings_versions",
                          id, text, now);
        !r) {
      return r;
    }
    return tx->commit();
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  auto newest = attribution_settings(db);
  if (!newest) return std::unexpected(std::move(newest.error()));
  // An empty table after a committed save is reported as an error, since the return type has no
  // way to say none.
  if (!*newest) return std::unexpected(errs::Error("the attribution settings were not saved"));
  return std::move(**newest);
}

}  // namespace tarvo_engine::control
