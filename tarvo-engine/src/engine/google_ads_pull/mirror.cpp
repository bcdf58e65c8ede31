#include "engine/google_ads_pull/mirror.hpp"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/google_ads_edits.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/google_ads_edits/changed_fields.hpp"
#include "engine/google_ads_pull/fetch_load.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

using Json = nlohmann::ordered_json;
using control::bind_all;
using control::google_ads::FetchedObject;
using control::google_ads::MirroredObject;
using control::google_ads::ObjectState;

constexpr std::string_view kTarget = "tarvo_engine::google_ads_pull";

std::expected<void, errs::Error> run(sqlite::Connection& conn, std::string_view sql, std::string_view source_id) {
  auto st = conn.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
  return (*st)->run();
}

std::expected<bool, errs::Error> exists(sqlite::Connection& conn, std::string_view sql, std::string_view source_id) {
  auto st = conn.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && (*st)->column_int64(0).value_or(0) != 0;
}

// The staged copy goes before another is staged: its objects, also those
// of a copy that no longer waits and was not cleared yet, then its row.
std::expected<void, errs::Error> drop_staged(sqlite::Connection& conn, std::string_view source_id) {
  if (auto r = run(conn, "DELETE FROM google_ads_fetched_objects WHERE source_id = ?1", source_id); !r) return r;
  return run(conn, "DELETE FROM google_ads_fetches WHERE source_id = ?1", source_id);
}

// The staged copy no longer waits once its row is gone; its objects are
// left to `settle`, after the Google Ads lock is released. Nothing reads
// them without the row, and staging clears them before writing its own.
std::expected<void, errs::Error> unstage(sqlite::Connection& conn, std::string_view source_id) {
  return run(conn, "DELETE FROM google_ads_fetches WHERE source_id = ?1", source_id);
}

// Commits of this transaction leave the log to `settle_log`; the connection's
// own limit is back once it ends, also when it fails.
class LogKept {
 public:
  explicit LogKept(sqlite::Connection& conn) : conn_(conn) {
    auto st = conn_.prepare("PRAGMA wal_autocheckpoint");
    if (st && st->step().value_or(false)) pages_ = st->column_int64(0).value_or(kDefaultPages);
    (void)conn_.exec("PRAGMA wal_autocheckpoint = 0");
  }
  ~LogKept() { (void)conn_.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", pages_)); }
  LogKept(const LogKept&) = delete;
  LogKept& operator=(const LogKept&) = delete;

 private:
  static constexpr std::int64_t kDefaultPages = 1000;
  sqlite::Connection& conn_;
  std::int64_t pages_ = kDefaultPages;
};

// The pull's time and place names, the names read before kept.
std::expected<void, errs::Error> record_pull(sqlite::Connection& conn, std::string_view source_id,
                                             const FetchedCopy& copy) {
  auto pull = control::google_ads::pull_record(conn, source_id);
  if (!pull) return std::unexpected(std::move(pull.error()));
  control::google_ads::PlaceNames names = *pull ? (*pull)->place_names : control::google_ads::PlaceNames{};
  if (copy.place_names)
    for (const auto& [key, name] : *copy.place_names) names[key] = name;
  Json stored = Json::object();
  for (const auto& [key, name] : names) stored[key] = name;
  auto upsert = conn.cached(
      "INSERT INTO google_ads_pulls (source_id, pulled_at, place_names) VALUES (?1, ?2, ?3)\n"
      "  ON CONFLICT(source_id) DO UPDATE SET pulled_at = excluded.pulled_at,\n"
      "  place_names = excluded.place_names");
  if (!upsert) return std::unexpected(std::move(upsert.error()));
  if (auto b = bind_all(**upsert, source_id, copy.record.fetched_at, stored.dump()); !b) return b;
  return (*upsert)->run();
}

std::expected<void, errs::Error> stage(sqlite::Connection& conn, std::string_view source_id,
                                       const PreparedCopy& prepared) {
  const FetchedCopy& copy = *prepared.copy;
  if (auto r = drop_staged(conn, source_id); !r) return r;
  auto fetch = conn.cached(
      "INSERT INTO google_ads_fetches (source_id, customer_id, api_version, fetched_at, fetched_at_us)\n"
      "  VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!fetch) return std::unexpected(std::move(fetch.error()));
  const auto& r = copy.record;
  if (auto b = bind_all(**fetch, source_id, r.customer_id, r.api_version, r.fetched_at, r.fetched_at_us); !b) return b;
  if (auto done = (*fetch)->run(); !done) return done;
  auto insert = conn.cached(
      "INSERT INTO google_ads_fetched_objects (source_id, resource, resource_name, parent, google)\n"
      "  VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  for (const auto& [o, google] : prepared.rows) {
    (*insert)->reset();
    if (auto b = bind_all(**insert, source_id, o->resource, o->resource_name, o->parent, google); !b) return b;
    if (auto done = (*insert)->run(); !done) return done;
  }
  return record_pull(conn, source_id, copy);
}

// Whether a batch confirmed after the pull began waits to be replayed onto
// Google's copy, which cannot hold it yet.
std::expected<bool, errs::Error> confirmed_after(sqlite::Connection& conn, std::string_view source_id,
                                                 std::int64_t fetched_at_us) {
  auto st = conn.cached(
      "SELECT EXISTS (SELECT 1 FROM google_ads_publish_batches WHERE source_id = ?1 AND state = 'confirmed'\n"
      "  AND confirmed_at_us > ?2)");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, fetched_at_us); !b) return std::unexpected(std::move(b.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && (*st)->column_int64(0).value_or(0) != 0;
}

// An unedited mirror with nothing to replay takes the copy straight in: the
// same rows as staging and applying it, written once. Objects Google lacks
// are marked as removed there, then purged unless something holds them.
std::expected<void, errs::Error> take_at_once(sqlite::Connection& conn, std::string_view source_id,
                                              const PreparedCopy& prepared) {
  const FetchedCopy& copy = *prepared.copy;
  if (auto r = unstage(conn, source_id); !r) return r;
  struct Stored {
    std::string name;
    std::string resource;
    std::optional<std::string> parent;
  };
  auto names_st = conn.cached(
      "SELECT resource_name, resource, parent FROM google_ads_objects WHERE source_id = ?1 ORDER BY resource_name");
  if (!names_st) return std::unexpected(std::move(names_st.error()));
  if (auto b = bind_all(**names_st, source_id); !b) return b;
  auto stored = control::collect_rows(**names_st, [](sqlite::Statement& st) {
    return Stored{st.column_text(0).value_or(""), st.column_text(1).value_or(""), st.column_text(2)};
  });
  if (!stored) return std::unexpected(std::move(stored.error()));

  // A new row, a row whose values alone change, and one that also changes
  // kind or parent (which moves its entry in the kind index).
  auto insert = conn.cached(
      "INSERT INTO google_ads_objects\n"
      "  (source_id, resource, resource_name, parent, google, local, state, removed_in_google, pulled_at)\n"
      "  VALUES (?1, ?2, ?3, ?4, ?5, '{}', 'pulled', 0, ?6)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  auto values = conn.cached(
      "UPDATE google_ads_objects SET google = ?3, removed_in_google = 0, pulled_at = ?4\n"
      "  WHERE source_id = ?1 AND resource_name = ?2");
  if (!values) return std::unexpected(std::move(values.error()));
  auto moved = conn.cached(
      "UPDATE google_ads_objects SET resource = ?3, parent = ?4, google = ?5, removed_in_google = 0, pulled_at = ?6\n"
      "  WHERE source_id = ?1 AND resource_name = ?2");
  if (!moved) return std::unexpected(std::move(moved.error()));
  auto gone =
      conn.cached("UPDATE google_ads_objects SET removed_in_google = 1 WHERE source_id = ?1 AND resource_name = ?2");
  if (!gone) return std::unexpected(std::move(gone.error()));

  const std::string& at = copy.record.fetched_at;
  auto s = stored->begin();
  auto lacked = [&](const Stored& m) -> std::expected<void, errs::Error> {
    (*gone)->reset();
    if (auto b = bind_all(**gone, source_id, m.name); !b) return b;
    return (*gone)->run();
  };
  for (const auto& [o, google] : prepared.rows) {
    for (; s != stored->end() && s->name < o->resource_name; ++s)
      if (auto r = lacked(*s); !r) return r;
    std::expected<void, errs::Error> written;
    if (s == stored->end() || s->name != o->resource_name) {
      (*insert)->reset();
      written = bind_all(**insert, source_id, o->resource, o->resource_name, o->parent, google, at);
      if (written) written = (*insert)->run();
    } else if (s->resource == o->resource && s->parent == o->parent) {
      (*values)->reset();
      written = bind_all(**values, source_id, o->resource_name, google, at);
      if (written) written = (*values)->run();
      ++s;
    } else {
      (*moved)->reset();
      written = bind_all(**moved, source_id, o->resource_name, o->resource, o->parent, google, at);
      if (written) written = (*moved)->run();
      ++s;
    }
    if (!written) return written;
  }
  for (; s != stored->end(); ++s)
    if (auto r = lacked(*s); !r) return r;
  if (auto r = control::google_ads_edits::purge_removed_objects(conn, source_id); !r) return r;
  return record_pull(conn, source_id, copy);
}

}  // namespace

PreparedCopy prepare(const FetchedCopy& copy) {
  PreparedCopy out;
  out.copy = &copy;
  out.rows.reserve(copy.objects.size());
  for (const auto& o : copy.objects) out.rows.push_back({&o, {}});
  // By resource name, so that each insert lands at the end of the key; two
  // objects of one name fail the save as the key would.
  std::ranges::stable_sort(out.rows, {},
                           [](const PreparedCopy::Row& r) -> std::string_view { return r.object->resource_name; });
  auto same = std::ranges::adjacent_find(out.rows, [](const PreparedCopy::Row& a, const PreparedCopy::Row& b) {
    return a.object->resource_name == b.object->resource_name;
  });
  if (same != out.rows.end()) {
    out.fault = errs::Error("Google's copy holds two objects named " + same->object->resource_name);
    out.rows.clear();
    return out;
  }
  for (auto& r : out.rows) r.google = r.object->google.get().dump();
  return out;
}

std::expected<bool, errs::Error> save_fetch(sqlite::Connection& conn, std::string_view source_id,
                                            const FetchedCopy& copy) {
  return save_fetch(conn, source_id, prepare(copy));
}

std::expected<bool, errs::Error> save_fetch(sqlite::Connection& conn, std::string_view source_id,
                                            const PreparedCopy& prepared) {
  auto saved = [&]() -> std::expected<bool, errs::Error> {
    if (prepared.fault) return std::unexpected(*prepared.fault);
    const FetchedCopy& copy = *prepared.copy;
    LogKept kept(conn);
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto edited = exists(conn,
                         "SELECT EXISTS (SELECT 1 FROM google_ads_objects\n"
                         "  WHERE source_id = ?1 AND (local != '{}' OR state != 'pulled'))",
                         source_id);
    if (!edited) return std::unexpected(std::move(edited.error()));
    auto replays = confirmed_after(conn, source_id, copy.record.fetched_at_us);
    if (!replays) return std::unexpected(std::move(replays.error()));
    if (!*edited && !*replays) {
      if (auto r = take_at_once(conn, source_id, prepared); !r) return std::unexpected(std::move(r.error()));
    } else {
      if (auto r = stage(conn, source_id, prepared); !r) return std::unexpected(std::move(r.error()));
      if (!*edited) {
        if (auto r = apply_fetch(conn, source_id, false); !r) return std::unexpected(std::move(r.error()));
      }
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return *edited;
  }();
  if (saved) return saved;
  slog::warn(kTarget, "Saving the Google Ads objects failed; the previous objects were kept: " + saved.error().chain(),
             {slog::str("source", source_id)});
  return std::unexpected(errs::Error(
      "Google\u2019s copy could not be saved on this Mac. Your previous objects and edits were kept. Try pulling "
      "again."));
}

namespace {

// The apply over Google's copy with the confirmed batches replayed: every
// object read, compared and written again.
std::expected<void, errs::Error> apply_loaded(sqlite::Connection& conn, std::string_view source_id, bool discard) {
  auto loaded = load_fetch(conn, source_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(errs::Error("There is no new data from Google to apply."));
  auto* read = &(*loaded)->read;
  const auto& fetch = read->snapshot.fetch;
  std::set<std::pair<std::string, std::string>> met;
  if (!discard) {
    const auto& types = (*loaded)->types;
    auto summary =
        google_ads_edits::changed_fields(read->snapshot, read->fetched, (*loaded)->compared, types ? &*types : nullptr);
    for (auto& m : summary.already_met) met.emplace(std::move(m.resource_name), std::move(m.path));
  }
  std::map<std::string_view, const MirroredObject*> current;
  for (const auto& o : read->mirrored) current.emplace(o.resource_name, &o);
  std::set<std::string_view> fetched_names;
  for (const auto& o : read->fetched) fetched_names.insert(o.resource_name);

  if (auto r = run(conn, "DELETE FROM google_ads_objects WHERE source_id = ?1", source_id); !r) return r;
  auto insert = conn.cached(
      "INSERT INTO google_ads_objects\n"
      "  (source_id, resource, resource_name, parent, google, local, state, removed_in_google, pulled_at)\n"
      "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  auto put = [&](const std::string& resource, const std::string& name, const std::optional<std::string>& parent,
                 const Json& google, const Json& local, ObjectState state, bool removed,
                 const std::string& pulled_at) -> std::expected<void, errs::Error> {
    (*insert)->reset();
    if (auto b = bind_all(**insert, source_id, resource, name, parent, google.dump(), local.dump(),
                          control::google_ads::state_name(state), std::int64_t{removed ? 1 : 0}, pulled_at);
        !b)
      return b;
    return (*insert)->run();
  };

  std::vector<std::pair<std::string, std::string>> dropped;
  for (const auto& f : read->fetched) {
    Json local = Json::object();
    ObjectState state = ObjectState::Pulled;
    auto it = current.find(f.resource_name);
    if (it != current.end()) {
      if (!discard) {
        for (const auto& [path, value] : it->second->local.get().items()) {
          if (met.contains({f.resource_name, path})) {
            dropped.emplace_back(f.resource_name, path);
          } else {
            local[path] = value;
          }
        }
        state = it->second->state;
      }
      current.erase(it);
    }
    if (auto r = put(f.resource, f.resource_name, f.parent, f.google.get(), local, state, false, fetch.fetched_at); !r)
      return r;
  }
  if (discard) {
    if (auto r = run(conn, "DELETE FROM google_ads_change_sets WHERE source_id = ?1", source_id); !r) return r;
  } else {
    // What Google's copy lacks stays, marked, unless it is a new object
    // whose parent Google has.
    for (const auto& [name, o] : current) {
      bool kept_alive = o->state == ObjectState::New && o->parent && fetched_names.contains(*o->parent);
      if (auto r = put(o->resource, o->resource_name, o->parent, o->google.get(), o->local.get(), o->state, !kept_alive,
                       o->pulled_at);
          !r)
        return r;
    }
    if (auto r = control::google_ads_edits::drop_field_operations(conn, source_id, dropped); !r) return r;
    if (auto r = control::google_ads_edits::purge_removed_objects(conn, source_id); !r) return r;
  }
  return unstage(conn, source_id);
}

// The discard: Google's copy, row for row, and no history.
std::expected<void, errs::Error> discard_staged(sqlite::Connection& conn, std::string_view source_id,
                                                const std::string& fetched_at) {
  if (auto r = run(conn, "DELETE FROM google_ads_objects WHERE source_id = ?1", source_id); !r) return r;
  auto copy = conn.cached(
      "INSERT INTO google_ads_objects\n"
      "  (source_id, resource, resource_name, parent, google, local, state, removed_in_google, pulled_at)\n"
      "  SELECT source_id, resource, resource_name, parent, google, '{}', 'pulled', 0, ?2\n"
      "  FROM google_ads_fetched_objects WHERE source_id = ?1 ORDER BY resource_name");
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (auto b = bind_all(**copy, source_id, fetched_at); !b) return b;
  if (auto r = (*copy)->run(); !r) return r;
  if (auto r = run(conn, "DELETE FROM google_ads_change_sets WHERE source_id = ?1", source_id); !r) return r;
  return unstage(conn, source_id);
}

std::expected<FetchedObject, errs::Error> fetched_row(sqlite::Statement& st) {
  FetchedObject o{st.column_text(0).value_or(""), st.column_text(1).value_or(""), st.column_text(2), {}};
  auto google = Json::parse(st.column_text(3).value_or(""), nullptr, /*allow_exceptions=*/false);
  if (google.is_discarded() || !google.is_object()) {
    return std::unexpected(
        errs::Error("the stored `google` of Google Ads object " + o.resource_name + " is not a JSON object"));
  }
  o.google = std::move(google);
  return o;
}

// The merge: local edits are all the merge has to read, since only they can
// meet Google's new values; every other row takes Google's copy in bulk.
std::expected<void, errs::Error> merge_staged(sqlite::Connection& conn, std::string_view source_id,
                                              const control::google_ads::FetchRecord& fetch) {
  auto edited = control::google_ads::edited_objects(conn, source_id);
  if (!edited) return std::unexpected(std::move(edited.error()));
  Json names = Json::array();
  for (const auto& o : *edited)
    if (!o.local.get().empty()) names.push_back(o.resource_name);
  auto fetched_st = conn.cached(
      "SELECT resource, resource_name, parent, google FROM google_ads_fetched_objects\n"
      "  WHERE source_id = ?1 AND resource_name IN (SELECT value FROM json_each(?2)) ORDER BY resource_name");
  if (!fetched_st) return std::unexpected(std::move(fetched_st.error()));
  if (auto b = bind_all(**fetched_st, source_id, names.dump()); !b) return b;
  auto fetched = control::collect_rows(**fetched_st, fetched_row);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto types = control::google_ads::load_types(conn, fetch.api_version);
  if (!types) return std::unexpected(std::move(types.error()));
  auto summary = google_ads_edits::changed_fields({fetch, {}}, *fetched, *edited, *types ? &**types : nullptr);
  std::map<std::string_view, std::set<std::string_view>> met;
  for (const auto& m : summary.already_met) met[m.resource_name].insert(m.path);

  // Google's values onto the rows it still has and Google's new objects
  // after them, then kind and parent where they changed: only those rows
  // move in the kind index, and a copy the first statement took whole needs
  // no second look. What Google's copy lacks stays, marked, unless it is a
  // new object whose parent Google has.
  auto statement = [&](std::string_view sql, bool at) -> std::expected<std::int64_t, errs::Error> {
    auto st = conn.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto bound = at ? bind_all(**st, source_id, fetch.fetched_at) : bind_all(**st, source_id);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (auto r = (*st)->run(); !r) return std::unexpected(std::move(r.error()));
    return conn.changes();
  };
  auto taken = statement(
      "INSERT INTO google_ads_objects\n"
      "  (source_id, resource, resource_name, parent, google, local, state, removed_in_google, pulled_at)\n"
      "  SELECT source_id, resource, resource_name, parent, google, '{}', 'pulled', 0, ?2\n"
      "  FROM google_ads_fetched_objects WHERE source_id = ?1 ORDER BY resource_name\n"
      "  ON CONFLICT (source_id, resource_name) DO UPDATE SET google = excluded.google,\n"
      "  removed_in_google = 0, pulled_at = excluded.pulled_at\n"
      "  WHERE resource = excluded.resource AND parent IS excluded.parent",
      true);
  if (!taken) return std::unexpected(std::move(taken.error()));
  auto count_st = conn.cached("SELECT count(*) FROM google_ads_fetched_objects WHERE source_id = ?1");
  if (!count_st) return std::unexpected(std::move(count_st.error()));
  if (auto b = bind_all(**count_st, source_id); !b) return b;
  auto count = control::first_row(**count_st, [](sqlite::Statement& row) { return row.column_int64(0).value_or(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  if (*taken < count->value_or(0)) {
    auto moved = statement(
        "UPDATE google_ads_objects AS o SET resource = f.resource, parent = f.parent,\n"
        "  google = f.google, removed_in_google = 0, pulled_at = ?2\n"
        "  FROM google_ads_fetched_objects AS f\n"
        "  WHERE o.source_id = ?1 AND f.source_id = ?1 AND f.resource_name = o.resource_name\n"
        "  AND (f.resource != o.resource OR f.parent IS NOT o.parent)",
        true);
    if (!moved) return std::unexpected(std::move(moved.error()));
  }
  // Every object of Google's copy is in the mirror now, so the mirror holds
  // more rows exactly when Google's copy lacks some of them.
  auto mirrored_st = conn.cached("SELECT count(*) FROM google_ads_objects WHERE source_id = ?1");
  if (!mirrored_st) return std::unexpected(std::move(mirrored_st.error()));
  if (auto b = bind_all(**mirrored_st, source_id); !b) return b;
  auto mirrored =
      control::first_row(**mirrored_st, [](sqlite::Statement& row) { return row.column_int64(0).value_or(0); });
  if (!mirrored) return std::unexpected(std::move(mirrored.error()));
  if (mirrored->value_or(0) > count->value_or(0)) {
    auto lacked = statement(
        "UPDATE google_ads_objects AS o SET removed_in_google = NOT (o.state = 'new' AND EXISTS\n"
        "  (SELECT 1 FROM google_ads_fetched_objects AS f WHERE f.source_id = ?1 AND f.resource_name = o.parent))\n"
        "  WHERE o.source_id = ?1 AND NOT EXISTS (SELECT 1 FROM google_ads_fetched_objects AS f\n"
        "    WHERE f.source_id = ?1 AND f.resource_name = o.resource_name)",
        false);
    if (!lacked) return std::unexpected(std::move(lacked.error()));
  }

  // Local values Google now holds go, the others keep their order.
  auto local_st = conn.cached("UPDATE google_ads_objects SET local = ?3 WHERE source_id = ?1 AND resource_name = ?2");
  if (!local_st) return std::unexpected(std::move(local_st.error()));
  std::vector<std::pair<std::string, std::string>> dropped;
  for (const auto& o : *edited) {
    auto paths = met.find(o.resource_name);
    if (paths == met.end()) continue;
    Json local = Json::object();
    for (const auto& [path, value] : o.local.get().items()) {
      if (paths->second.contains(path)) {
        dropped.emplace_back(o.resource_name, path);
      } else {
        local[path] = value;
      }
    }
    (*local_st)->reset();
    if (auto b = bind_all(**local_st, source_id, o.resource_name, local.dump()); !b) return b;
    if (auto r = (*local_st)->run(); !r) return r;
  }
  if (auto r = control::google_ads_edits::drop_field_operations(conn, source_id, dropped); !r) return r;
  if (auto r = control::google_ads_edits::purge_removed_objects(conn, source_id); !r) return r;
  return unstage(conn, source_id);
}

}  // namespace

std::expected<void, errs::Error> apply_fetch(sqlite::Connection& conn, std::string_view source_id, bool discard) {
  auto st = conn.cached(
      "SELECT customer_id, api_version, fetched_at, fetched_at_us FROM google_ads_fetches WHERE source_id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id); !b) return b;
  auto fetch = control::first_row(**st, [](sqlite::Statement& row) {
    return control::google_ads::FetchRecord{row.column_text(0).value_or(""), row.column_text(1).value_or(""),
                                            row.column_text(2).value_or(""), row.column_int64(3).value_or(0)};
  });
  if (!fetch) return std::unexpected(std::move(fetch.error()));
  if (!*fetch) return std::unexpected(errs::Error("There is no new data from Google to apply."));
  auto replays = confirmed_after(conn, source_id, (*fetch)->fetched_at_us);
  if (!replays) return std::unexpected(std::move(replays.error()));
  if (*replays) return apply_loaded(conn, source_id, discard);
  if (discard) return discard_staged(conn, source_id, (*fetch)->fetched_at);
  return merge_staged(conn, source_id, **fetch);
}

std::expected<ApplyOutcome, errs::Error> apply_checked(sqlite::Connection& conn, std::string_view source_id,
                                                       std::string_view customer_id, bool discard) {
  LogKept kept(conn);
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto st = conn.cached("SELECT customer_id FROM google_ads_fetches WHERE source_id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
  auto staged = control::first_row(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) return ApplyOutcome::NoFetch;
  if (customer_id.empty() || **staged != customer_id) return ApplyOutcome::AccountChanged;
  auto in_flight = exists(conn,
                          "SELECT EXISTS (SELECT 1 FROM google_ads_publish_batches\n"
                          "  WHERE source_id = ?1 AND state IN ('dispatching', 'unknown'))",
                          source_id);
  if (!in_flight) return std::unexpected(std::move(in_flight.error()));
  if (*in_flight) return ApplyOutcome::PublishInFlight;
  if (auto r = apply_fetch(conn, source_id, discard); !r) return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return ApplyOutcome::Applied;
}

void settle(control::ControlDb& db, std::string_view source_id) {
  // One statement per run, so that the check that no copy waits and the
  // delete see the same moment.
  constexpr std::int64_t kRun = 8'192;
  for (;;) {
    auto cleared = db.with_uncounted([&](sqlite::Connection& conn) -> std::expected<std::int64_t, errs::Error> {
      LogKept kept(conn);
      auto st = conn.cached(
          "DELETE FROM google_ads_fetched_objects WHERE rowid IN (SELECT rowid FROM google_ads_fetched_objects\n"
          "  WHERE source_id = ?1 AND NOT EXISTS (SELECT 1 FROM google_ads_fetches WHERE source_id = ?1) LIMIT ?2)");
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto b = bind_all(**st, source_id, kRun); !b) return std::unexpected(std::move(b.error()));
      if (auto r = (*st)->run(); !r) return std::unexpected(std::move(r.error()));
      return conn.changes();
    });
    if (!cleared) {
      slog::warn(kTarget,
                 "Clearing a Google Ads copy already taken in waits for the next pull: " + cleared.error().chain(),
                 {slog::str("source", source_id)});
      break;
    }
    if (*cleared < kRun) break;
  }
  db.with_uncounted(settle_log);
}

void settle_log(sqlite::Connection& conn) {
  if (auto r = conn.exec("PRAGMA wal_checkpoint(PASSIVE)"); !r)
    slog::warn(kTarget, "Copying the Google Ads changes into the control database waits for a later commit: " +
                            r.error().chain());
}

}  // namespace tarvo_engine::google_ads_pull
