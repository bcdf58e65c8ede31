#include "engine/google_ads_pull/mirror.hpp"

#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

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

std::expected<void, errs::Error> stage(sqlite::Connection& conn, std::string_view source_id, const FetchedCopy& copy) {
  if (auto r = run(conn, "DELETE FROM google_ads_fetches WHERE source_id = ?1", source_id); !r) return r;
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
  for (const auto& o : copy.objects) {
    (*insert)->reset();
    if (auto b = bind_all(**insert, source_id, o.resource, o.resource_name, o.parent, o.google.get().dump()); !b)
      return b;
    if (auto done = (*insert)->run(); !done) return done;
  }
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
  if (auto b = bind_all(**upsert, source_id, r.fetched_at, stored.dump()); !b) return b;
  return (*upsert)->run();
}

}  // namespace

std::expected<bool, errs::Error> save_fetch(sqlite::Connection& conn, std::string_view source_id,
                                            const FetchedCopy& copy) {
  auto saved = [&]() -> std::expected<bool, errs::Error> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = stage(conn, source_id, copy); !r) return std::unexpected(std::move(r.error()));
    auto edited = exists(conn,
                         "SELECT EXISTS (SELECT 1 FROM google_ads_objects\n"
                         "  WHERE source_id = ?1 AND (local != '{}' OR state != 'pulled'))",
                         source_id);
    if (!edited) return std::unexpected(std::move(edited.error()));
    if (!*edited) {
      if (auto r = apply_fetch(conn, source_id, false); !r) return std::unexpected(std::move(r.error()));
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

std::expected<void, errs::Error> apply_fetch(sqlite::Connection& conn, std::string_view source_id, bool discard) {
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
  return run(conn, "DELETE FROM google_ads_fetches WHERE source_id = ?1", source_id);
}

std::expected<ApplyOutcome, errs::Error> apply_checked(sqlite::Connection& conn, std::string_view source_id,
                                                       std::string_view customer_id, bool discard) {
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

}  // namespace tarvo_engine::google_ads_pull
