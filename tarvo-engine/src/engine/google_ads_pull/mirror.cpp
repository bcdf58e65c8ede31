#include "engine/google_ads_pull/mirror.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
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

// A staged copy: its fetch row's facts and the generation of its objects.
struct Staged {
  control::google_ads::FetchRecord record;
  std::int64_t generation = 0;
};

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

// The staged copy no longer waits once its row is gone; its objects are
// left to `settle`, after the Google Ads lock is released.
std::expected<void, errs::Error> unstage(sqlite::Connection& conn, std::string_view source_id) {
  return run(conn, "DELETE FROM google_ads_fetches WHERE source_id = ?1", source_id);
}

// A statement's rows changed.
template <typename... Params>
std::expected<std::int64_t, errs::Error> changed(sqlite::Connection& conn, std::string_view sql,
                                                 const Params&... params) {
  auto st = conn.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return std::unexpected(std::move(b.error()));
  if (auto r = (*st)->run(); !r) return std::unexpected(std::move(r.error()));
  return conn.changes();
}

template <typename... Params>
std::expected<std::int64_t, errs::Error> number(sqlite::Connection& conn, std::string_view sql,
                                                const Params&... params) {
  auto st = conn.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return std::unexpected(std::move(b.error()));
  auto row = control::first_row(**st, [](sqlite::Statement& r) { return r.column_int64(0).value_or(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(0);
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

// Foreign keys off until it ends, as they were before once it does, also
// when it fails. Only outside a transaction: the pragma changes nothing
// inside one.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(sqlite::Connection& conn) : conn_(conn) {
    auto st = conn_.prepare("PRAGMA foreign_keys");
    on_ = !st || !st->step().value_or(false) || st->column_int64(0).value_or(1) != 0;
    (void)conn_.exec("PRAGMA foreign_keys = OFF");
  }
  ~ForeignKeysOff() { (void)conn_.exec(on_ ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"); }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  sqlite::Connection& conn_;
  bool on_ = true;
};

// Pages a statement frees go to the free list as they are, until it ends;
// the connection's own setting is back once it does, also when it fails.
// A library built to overwrite what is deleted (as the system's SQLite is,
// `secure_delete` on) reads every page it frees, fills it with zeros and
// writes it into the log, to be copied into the database file once more:
// clearing a copy wrote as many pages again as the copy held. The fast
// setting still blanks what is deleted from pages written anyway; a copy's
// objects are Google's values of the account, as the mirror holds them.
class FreedPagesLeft {
 public:
  explicit FreedPagesLeft(sqlite::Connection& conn) : conn_(conn) {
    auto st = conn_.prepare("PRAGMA main.secure_delete");
    if (st && st->step().value_or(false)) setting_ = st->column_int64(0).value_or(kFast);
    if (setting_ != kFast) (void)conn_.exec("PRAGMA main.secure_delete = FAST");
  }
  ~FreedPagesLeft() {
    if (setting_ != kFast) (void)conn_.exec(fmt::format("PRAGMA main.secure_delete = {}", setting_));
  }
  FreedPagesLeft(const FreedPagesLeft&) = delete;
  FreedPagesLeft& operator=(const FreedPagesLeft&) = delete;

 private:
  static constexpr std::int64_t kFast = 2;
  sqlite::Connection& conn_;
  std::int64_t setting_ = kFast;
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

// The copy waits: its fetch row names its generation. A copy that waited
// before is left to the clearing.
std::expected<void, errs::Error> stage(sqlite::Connection& conn, std::string_view source_id, const FetchedCopy& copy,
                                       std::int64_t generation) {
  const auto& r = copy.record;
  auto fetch = changed(conn,
                       "INSERT INTO google_ads_fetches\n"
                       "  (source_id, customer_id, api_version, fetched_at, fetched_at_us, generation)\n"
                       "  VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(source_id) DO UPDATE SET\n"
                       "  customer_id = excluded.customer_id, api_version = excluded.api_version,\n"
                       "  fetched_at = excluded.fetched_at, fetched_at_us = excluded.fetched_at_us,\n"
                       "  generation = excluded.generation",
                       source_id, r.customer_id, r.api_version, r.fetched_at, r.fetched_at_us, generation);
  if (!fetch) return std::unexpected(std::move(fetch.error()));
  return record_pull(conn, source_id, copy);
}

// Google's copy of one generation onto the mirror: its values onto the rows
// it still has and its new objects after them, then kind and parent where
// they changed: only those rows move in the kind index, and a copy the
// first statement took whole needs no second look. What Google's copy lacks
// stays, marked, unless it is a new object whose parent Google has. Local
// values are left as they are.
std::expected<void, errs::Error> take_google(sqlite::Connection& conn, std::string_view source_id,
                                             std::int64_t generation, const std::string& fetched_at) {
  auto taken = changed(conn,
                       "INSERT INTO google_ads_objects\n"
                       "  (source_id, resource, resource_name, parent, google, local, state, removed_in_google, "
                       "pulled_at)\n"
                       "  SELECT source_id, resource, resource_name, parent, google, '{}', 'pulled', 0, ?2\n"
                       "  FROM google_ads_fetched_objects WHERE source_id = ?1 AND generation = ?3\n"
                       "  ORDER BY resource_name\n"
                       "  ON CONFLICT (source_id, resource_name) DO UPDATE SET google = excluded.google,\n"
                       "  removed_in_google = 0, pulled_at = excluded.pulled_at\n"
                       "  WHERE resource = excluded.resource AND parent IS excluded.parent",
                       source_id, fetched_at, generation);
  if (!taken) return std::unexpected(std::move(taken.error()));
  auto count = number(conn, "SELECT count(*) FROM google_ads_fetched_objects WHERE source_id = ?1 AND generation = ?2",
                      source_id, generation);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*taken < *count) {
    auto moved = changed(conn,
                         "UPDATE google_ads_objects AS o SET resource = f.resource, parent = f.parent,\n"
                         "  google = f.google, removed_in_google = 0, pulled_at = ?2\n"
                         "  FROM google_ads_fetched_objects AS f\n"
                         "  WHERE o.source_id = ?1 AND f.source_id = ?1 AND f.generation = ?3\n"
                         "  AND f.resource_name = o.resource_name\n"
                         "  AND (f.resource != o.resource OR f.parent IS NOT o.parent)",
                         source_id, fetched_at, generation);
    if (!moved) return std::unexpected(std::move(moved.error()));
  }
  // Every object of Google's copy is in the mirror now, so the mirror holds
  // more rows exactly when Google's copy lacks some of them.
  auto mirrored = number(conn, "SELECT count(*) FROM google_ads_objects WHERE source_id = ?1", source_id);
  if (!mirrored) return std::unexpected(std::move(mirrored.error()));
  if (*mirrored > *count) {
    auto lacked = changed(conn,
                          "UPDATE google_ads_objects AS o SET removed_in_google = NOT (o.state = 'new' AND EXISTS\n"
                          "  (SELECT 1 FROM google_ads_fetched_objects AS f\n"
                          "    WHERE f.source_id = ?1 AND f.generation = ?2 AND f.resource_name = o.parent))\n"
                          "  WHERE o.source_id = ?1 AND NOT EXISTS (SELECT 1 FROM google_ads_fetched_objects AS f\n"
                          "    WHERE f.source_id = ?1 AND f.generation = ?2 AND f.resource_name = o.resource_name)",
                          source_id, generation);
    if (!lacked) return std::unexpected(std::move(lacked.error()));
  }
  return {};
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

// An unedited mirror with nothing to replay takes the copy straight in:
// the same rows as staging and merging it. Objects Google lacks are marked
// as removed there, then purged unless something holds them; a copy that
// waited is dropped.
std::expected<void, errs::Error> take_at_once(sqlite::Connection& conn, std::string_view source_id,
                                              const FetchedCopy& copy, std::int64_t generation) {
  if (auto r = unstage(conn, source_id); !r) return r;
  if (auto r = take_google(conn, source_id, generation, copy.record.fetched_at); !r) return r;
  if (auto r = control::google_ads_edits::purge_removed_objects(conn, source_id); !r) return r;
  return record_pull(conn, source_id, copy);
}

errs::Error save_failed(std::string_view source_id, const errs::Error& error) {
  slog::warn(kTarget, "Saving the Google Ads objects failed; the previous objects were kept: " + error.chain(),
             {slog::str("source", source_id)});
  return errs::Error(
      "Google\u2019s copy could not be saved on this Mac. Your previous objects and edits were kept. Try pulling "
      "again.");
}

// The next generation of the source's copies, marked as the one being
// written.
std::expected<std::int64_t, errs::Error> begin_build(sqlite::Connection& conn, std::string_view source_id) {
  LogKept kept(conn);
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto made = changed(conn,
                      "INSERT INTO google_ads_copies (source_id, last_generation, building) VALUES (?1, 1, 1)\n"
                      "  ON CONFLICT(source_id) DO UPDATE SET last_generation = last_generation + 1,\n"
                      "  building = last_generation + 1",
                      source_id);
  if (!made) return std::unexpected(std::move(made.error()));
  auto generation = number(conn, "SELECT last_generation FROM google_ads_copies WHERE source_id = ?1", source_id);
  if (!generation) return generation;
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return generation;
}

std::expected<void, errs::Error> end_build(sqlite::Connection& conn, std::string_view source_id,
                                           std::int64_t generation) {
  LogKept kept(conn);
  auto ended = changed(conn, "UPDATE google_ads_copies SET building = NULL WHERE source_id = ?1 AND building = ?2",
                       source_id, generation);
  if (!ended) return std::unexpected(std::move(ended.error()));
  return {};
}

// Objects a statement inserts at a time.
constexpr std::size_t kRowsPerInsert = 128;

// The copy's rows inserted `kRowsPerInsert` to a statement: `head` and then
// as many tuples, `tuple(first)` each, whose four parameters from `first`
// are an object's resource, name, parent and Google's values; ?1 and ?2
// are `one` and `two`. One statement keeps its cursors where its last row
// went, so the next row of a key written in order lands without a search
// from the key's root, which a statement per row makes every time.
template <typename Tuple, typename Two>
std::expected<void, errs::Error> insert_rows(sqlite::Connection& conn, std::string_view head, Tuple&& tuple,
                                             std::string_view one, const Two& two, const PreparedCopy& prepared,
                                             std::span<const PreparedCopy::Row> rows) {
  auto sql = [&](std::size_t count) {
    std::string out(head);
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) out += ", ";
      out += tuple(3 + 4 * static_cast<int>(i));
    }
    return out;
  };
  auto fill = [&](sqlite::Statement& st, std::span<const PreparedCopy::Row> run) -> std::expected<void, errs::Error> {
    st.reset();
    if (auto b = bind_all(st, one, two); !b) return b;
    int at = 3;
    for (const auto& row : run) {
      const auto* o = row.object;
      if (auto b = st.bind_static(at, o->resource); !b) return b;
      if (auto b = st.bind_static(at + 1, o->resource_name); !b) return b;
      if (auto b = st.bind_static(at + 2, o->parent); !b) return b;
      if (auto b = st.bind_static(at + 3, prepared.google(row)); !b) return b;
      at += 4;
    }
    return st.run();
  };
  std::size_t whole = rows.size() - rows.size() % kRowsPerInsert;
  if (whole > 0) {
    auto st = conn.cached(sql(kRowsPerInsert));
    if (!st) return std::unexpected(std::move(st.error()));
    for (std::size_t at = 0; at < whole; at += kRowsPerInsert)
      if (auto r = fill(**st, rows.subspan(at, kRowsPerInsert)); !r) return r;
  }
  if (whole < rows.size()) {
    auto st = conn.prepare(sql(rows.size() - whole));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = fill(*st, rows.subspan(whole)); !r) return r;
  }
  return {};
}

// The copy's objects as rows of the generation, inside the caller's
// transaction.
std::expected<void, errs::Error> insert_copy(sqlite::Connection& conn, std::string_view source_id,
                                             std::int64_t generation, const PreparedCopy& prepared,
                                             std::span<const PreparedCopy::Row> rows) {
  return insert_rows(
      conn,
      "INSERT INTO google_ads_fetched_objects (source_id, generation, resource, resource_name, parent, google)\n"
      "  VALUES ",
      [](int first) { return fmt::format("(?1, ?2, ?{}, ?{}, ?{}, ?{})", first, first + 1, first + 2, first + 3); },
      source_id, generation, prepared, rows);
}

// One run of the copy's objects, in a transaction of its own.
std::expected<void, errs::Error> write_run(sqlite::Connection& conn, std::string_view source_id,
                                           std::int64_t generation, const PreparedCopy& prepared,
                                           std::span<const PreparedCopy::Row> rows) {
  LogKept kept(conn);
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = insert_copy(conn, source_id, generation, prepared, rows); !r) return r;
  return tx->commit();
}

// Whether a copy would be taken in at once onto nothing: the mirror holds
// none of the source's objects and no confirmed batch waits to be replayed.
std::expected<bool, errs::Error> onto_nothing(sqlite::Connection& conn, std::string_view source_id,
                                              std::int64_t fetched_at_us) {
  auto held = exists(conn, "SELECT EXISTS (SELECT 1 FROM google_ads_objects WHERE source_id = ?1)", source_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) return false;
  auto replays = confirmed_after(conn, source_id, fetched_at_us);
  if (!replays) return std::unexpected(std::move(replays.error()));
  return !*replays;
}

// `take_at_once` onto a mirror that holds none of the source's objects,
// from the prepared copy rather than a written one: the same rows, in the
// same order (the copy's is by resource name), with the same values.
std::expected<void, errs::Error> take_into_nothing(sqlite::Connection& conn, std::string_view source_id,
                                                   const PreparedCopy& prepared) {
  const FetchedCopy& copy = *prepared.copy;
  if (auto r = unstage(conn, source_id); !r) return r;
  auto inserted = insert_rows(
      conn,
      "INSERT INTO google_ads_objects\n"
      "  (source_id, resource, resource_name, parent, google, local, state, removed_in_google, pulled_at)\n"
      "  VALUES ",
      [](int first) {
        return fmt::format("(?1, ?{}, ?{}, ?{}, ?{}, '{{}}', 'pulled', 0, ?2)", first, first + 1, first + 2, first + 3);
      },
      source_id, copy.record.fetched_at, prepared, prepared.rows);
  if (!inserted) return inserted;
  if (auto r = control::google_ads_edits::purge_removed_objects(conn, source_id); !r) return r;
  return record_pull(conn, source_id, copy);
}

constexpr std::size_t kWriteRun = 5'000;

// The copy written as a new generation, a run per `with` call; a failure
// ends the build, leaving its objects to the clearing.
template <typename With>
std::expected<std::int64_t, errs::Error> write_generation(With&& with, std::string_view source_id,
                                                          PreparedCopy& prepared) {
  if (prepared.fault) return std::unexpected(save_failed(source_id, *prepared.fault));
  auto generation = with([&](sqlite::Connection& conn) { return begin_build(conn, source_id); });
  if (!generation) return std::unexpected(save_failed(source_id, generation.error()));
  // Onto nothing the save takes the objects in from memory; a look that
  // fails writes the copy, as any other.
  auto nothing = with(
      [&](sqlite::Connection& conn) { return onto_nothing(conn, source_id, prepared.copy->record.fetched_at_us); });
  prepared.into_mirror = nothing && *nothing;
  if (prepared.into_mirror) return generation;
  std::span<const PreparedCopy::Row> rows(prepared.rows);
  for (std::size_t at = 0; at < rows.size(); at += kWriteRun) {
    auto run = rows.subspan(at, std::min(kWriteRun, rows.size() - at));
    auto written =
        with([&](sqlite::Connection& conn) { return write_run(conn, source_id, *generation, prepared, run); });
    if (!written) {
      (void)with([&](sqlite::Connection& conn) { return end_build(conn, source_id, *generation); });
      return std::unexpected(save_failed(source_id, written.error()));
    }
  }
  return generation;
}

}  // namespace

PreparedCopy prepare(const FetchedCopy& copy) {
  PreparedCopy out;
  out.copy = &copy;
  out.rows.reserve(copy.objects.size());
  for (const auto& o : copy.objects) out.rows.push_back({&o});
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
  // One buffer rather than a string per object: a pull of tens of
  // thousands of objects otherwise spends as long allocating as writing.
  for (auto& r : out.rows) {
    r.at = out.texts.size();
    // The library's compact text; Google's values are UTF-8 throughout, as
    // both readers of its pages check.
    decode::append_json_text(out.texts, r.object->google.get());
    r.size = out.texts.size() - r.at;
  }
  return out;
}

std::expected<std::int64_t, errs::Error> write_copy(control::ControlDb& db, std::string_view source_id,
                                                    PreparedCopy& prepared) {
  return write_generation([&](auto&& fn) { return db.with_uncounted(fn); }, source_id, prepared);
}

std::expected<bool, errs::Error> save_fetch(sqlite::Connection& conn, std::string_view source_id,
                                            const PreparedCopy& prepared, std::int64_t generation) {
  auto saved = [&]() -> std::expected<bool, errs::Error> {
    if (prepared.fault) return std::unexpected(*prepared.fault);
    const FetchedCopy& copy = *prepared.copy;
    LogKept kept(conn);
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Only the generation this pull wrote, whole, is ever seen.
    auto building =
        number(conn, "SELECT coalesce((SELECT building FROM google_ads_copies WHERE source_id = ?1), 0)", source_id);
    if (!building) return std::unexpected(std::move(building.error()));
    if (*building != generation)
      return std::unexpected(
          errs::Error(fmt::format("the copy's generation {} is no longer being written", generation)));
    if (prepared.into_mirror) {
      auto nothing = onto_nothing(conn, source_id, copy.record.fetched_at_us);
      if (!nothing) return std::unexpected(std::move(nothing.error()));
      if (*nothing) {
        if (auto r = take_into_nothing(conn, source_id, prepared); !r) return std::unexpected(std::move(r.error()));
        if (auto r = end_build(conn, source_id, generation); !r) return std::unexpected(std::move(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
        return false;
      }
      // The mirror gained objects since: the copy is written now, and saved
      // as any other.
      if (auto r = insert_copy(conn, source_id, generation, prepared, prepared.rows); !r)
        return std::unexpected(std::move(r.error()));
    }
    auto held = number(conn, "SELECT count(*) FROM google_ads_fetched_objects WHERE source_id = ?1 AND generation = ?2",
                       source_id, generation);
    if (!held) return std::unexpected(std::move(held.error()));
    if (static_cast<std::size_t>(*held) != prepared.rows.size()) {
      return std::unexpected(errs::Error(
          fmt::format("the copy's generation {} holds {} of its {} objects", generation, *held, prepared.rows.size())));
    }
    auto edited = exists(conn,
                         "SELECT EXISTS (SELECT 1 FROM google_ads_objects\n"
                         "  WHERE source_id = ?1 AND (local != '{}' OR state != 'pulled'))",
                         source_id);
    if (!edited) return std::unexpected(std::move(edited.error()));
    auto replays = confirmed_after(conn, source_id, copy.record.fetched_at_us);
    if (!replays) return std::unexpected(std::move(replays.error()));
    if (!*edited && !*replays) {
      if (auto r = take_at_once(conn, source_id, copy, generation); !r) return std::unexpected(std::move(r.error()));
    } else {
      if (auto r = stage(conn, source_id, copy, generation); !r) return std::unexpected(std::move(r.error()));
      if (!*edited) {
        if (auto r = apply_fetch(conn, source_id, false); !r) return std::unexpected(std::move(r.error()));
      }
    }
    if (auto r = end_build(conn, source_id, generation); !r) return std::unexpected(std::move(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return *edited;
  }();
  if (saved) return saved;
  return std::unexpected(save_failed(source_id, saved.error()));
}

std::expected<bool, errs::Error> save_fetch(sqlite::Connection& conn, std::string_view source_id,
                                            const FetchedCopy& copy) {
  auto prepared = prepare(copy);
  auto generation = write_generation([&](auto&& fn) { return fn(conn); }, source_id, prepared);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto saved = save_fetch(conn, source_id, prepared, *generation);
  if (!saved) (void)end_build(conn, source_id, *generation);
  return saved;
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
                                                const Staged& staged) {
  if (auto r = run(conn, "DELETE FROM google_ads_objects WHERE source_id = ?1", source_id); !r) return r;
  auto copy = changed(conn,
                      "INSERT INTO google_ads_objects\n"
                      "  (source_id, resource, resource_name, parent, google, local, state, removed_in_google, "
                      "pulled_at)\n"
                      "  SELECT source_id, resource, resource_name, parent, google, '{}', 'pulled', 0, ?2\n"
                      "  FROM google_ads_fetched_objects WHERE source_id = ?1 AND generation = ?3\n"
                      "  ORDER BY resource_name",
                      source_id, staged.record.fetched_at, staged.generation);
  if (!copy) return std::unexpected(std::move(copy.error()));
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
                                              const Staged& staged) {
  const auto& fetch = staged.record;
  auto edited = control::google_ads::edited_objects(conn, source_id);
  if (!edited) return std::unexpected(std::move(edited.error()));
  Json names = Json::array();
  for (const auto& o : *edited)
    if (!o.local.get().empty()) names.push_back(o.resource_name);
  auto fetched_st = conn.cached(
      "SELECT resource, resource_name, parent, google FROM google_ads_fetched_objects\n"
      "  WHERE source_id = ?1 AND generation = ?3 AND resource_name IN (SELECT value FROM json_each(?2))\n"
      "  ORDER BY resource_name");
  if (!fetched_st) return std::unexpected(std::move(fetched_st.error()));
  if (auto b = bind_all(**fetched_st, source_id, names.dump(), staged.generation); !b) return b;
  auto fetched = control::collect_rows(**fetched_st, fetched_row);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto types = control::google_ads::load_types(conn, fetch.api_version);
  if (!types) return std::unexpected(std::move(types.error()));
  auto summary = google_ads_edits::changed_fields({fetch, {}}, *fetched, *edited, *types ? &**types : nullptr);
  std::map<std::string_view, std::set<std::string_view>> met;
  for (const auto& m : summary.already_met) met[m.resource_name].insert(m.path);
  if (auto r = take_google(conn, source_id, staged.generation, fetch.fetched_at); !r) return r;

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
      "SELECT customer_id, api_version, fetched_at, fetched_at_us, generation FROM google_ads_fetches\n"
      "  WHERE source_id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id); !b) return b;
  auto fetch = control::first_row(**st, [](sqlite::Statement& row) {
    return Staged{{row.column_text(0).value_or(""), row.column_text(1).value_or(""), row.column_text(2).value_or(""),
                   row.column_int64(3).value_or(0)},
                  row.column_int64(4).value_or(0)};
  });
  if (!fetch) return std::unexpected(std::move(fetch.error()));
  if (!*fetch) return std::unexpected(errs::Error("There is no new data from Google to apply."));
  auto replays = confirmed_after(conn, source_id, (*fetch)->record.fetched_at_us);
  if (!replays) return std::unexpected(std::move(replays.error()));
  if (*replays) return apply_loaded(conn, source_id, discard);
  if (discard) return discard_staged(conn, source_id, **fetch);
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

namespace {

// A table of no more copies than this is emptied in one hold.
constexpr std::int64_t kWhole = 100'000;

// Empties the table of copies in one statement when all it holds is the
// source's copies that neither wait nor are being written, and not more
// than `kWhole` of them; true when it did. SQLite empties a table whole,
// handing its pages to the free list without writing any of them again
// (with freed pages left as they are), only where no foreign key applies
// to the statement; deleting the rows one by one writes every page of the
// table and its key once more. Taking copies away never breaks a
// reference, so the check of the foreign keys changes nothing here.
std::expected<bool, errs::Error> clear_whole(sqlite::Connection& conn, std::string_view source_id) {
  ForeignKeysOff off(conn);
  FreedPagesLeft left(conn);
  LogKept kept(conn);
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto only = number(conn,
                     "SELECT (SELECT min(source_id) FROM google_ads_fetched_objects) = ?1\n"
                     "  AND (SELECT max(source_id) FROM google_ads_fetched_objects) = ?1\n"
                     "  AND NOT EXISTS (SELECT 1 FROM google_ads_fetched_objects WHERE source_id = ?1\n"
                     "    AND generation IN (SELECT generation FROM google_ads_fetches WHERE source_id = ?1\n"
                     "      UNION ALL SELECT building FROM google_ads_copies WHERE source_id = ?1))",
                     source_id);
  if (!only) return std::unexpected(std::move(only.error()));
  if (!*only) return false;
  auto held = number(conn, "SELECT count(*) FROM google_ads_fetched_objects WHERE source_id = ?1", source_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held > kWhole) return false;
  if (auto r = conn.exec("DELETE FROM google_ads_fetched_objects"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return true;
}

}  // namespace

void settle(control::ControlDb& db, std::string_view source_id, std::optional<std::int64_t> built) {
  auto warn = [&](const errs::Error& e) {
    slog::warn(kTarget, "Clearing Google Ads copies no longer needed waits for the next pull: " + e.chain(),
               {slog::str("source", source_id)});
  };
  if (built) {
    if (auto r = db.with_uncounted([&](sqlite::Connection& conn) { return end_build(conn, source_id, *built); }); !r)
      warn(r.error());
  }
  auto whole = db.with_uncounted([&](sqlite::Connection& conn) { return clear_whole(conn, source_id); });
  if (!whole) warn(whole.error());
  if (whole && *whole) {
    db.with_uncounted(settle_log);
    return;
  }
  // Generation by generation; each run checks in its own statement that
  // the generation is neither waiting nor being written.
  constexpr std::int64_t kRun = 8'192;
  std::int64_t after = -1;
  for (;;) {
    auto next = db.with_uncounted([&](sqlite::Connection& conn) {
      return number(conn,
                    "SELECT coalesce(min(generation), -1) FROM google_ads_fetched_objects\n"
                    "  WHERE source_id = ?1 AND generation > ?2",
                    source_id, after);
    });
    if (!next) {
      warn(next.error());
      break;
    }
    if (*next < 0) break;
    after = *next;
    for (;;) {
      auto cleared = db.with_uncounted([&](sqlite::Connection& conn) {
        FreedPagesLeft left(conn);
        LogKept kept(conn);
        return changed(conn,
                       "DELETE FROM google_ads_fetched_objects WHERE rowid IN (SELECT rowid\n"
                       "  FROM google_ads_fetched_objects WHERE source_id = ?1 AND generation = ?2\n"
                       "  AND ?2 IS NOT (SELECT generation FROM google_ads_fetches WHERE source_id = ?1)\n"
                       "  AND ?2 IS NOT (SELECT building FROM google_ads_copies WHERE source_id = ?1) LIMIT ?3)",
                       source_id, after, kRun);
      });
      if (!cleared) {
        warn(cleared.error());
        break;
      }
      if (*cleared < kRun) break;
    }
  }
  db.with_uncounted(settle_log);
}

void settle_log(sqlite::Connection& conn) {
  if (auto r = conn.exec("PRAGMA wal_checkpoint(PASSIVE)"); !r)
    slog::warn(kTarget, "Copying the Google Ads changes into the control database waits for a later commit: " +
                            r.error().chain());
}

}  // namespace tarvo_engine::google_ads_pull
