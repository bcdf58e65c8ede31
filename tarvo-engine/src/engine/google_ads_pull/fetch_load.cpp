#include "engine/google_ads_pull/fetch_load.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "contracts/timestamp.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/google_ads_publish/batch.hpp"
#include "engine/google_ads_publish/write_back.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

using control::bind_all;
using control::google_ads::FetchedObject;
using control::google_ads::MirroredObject;
using google_ads_publish::ChangeBatch;
using google_ads_publish::ObjectMap;

std::expected<ChangeBatch, errs::Error> parse(const std::string& payload) {
  auto batch = google_ads_publish::read_batch(payload);
  if (!batch) return std::unexpected(errs::Error("A stored publish batch does not read: " + batch.error().detail()));
  return std::move(*batch);
}

std::optional<std::int64_t> micros(std::string_view text) {
  auto t = tarvo_contracts::timestamp::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(t->utc.time_since_epoch()).count();
}

// Batches confirmed after the pull began, onto the fetched objects; the
// stored objects seed the Google values of a created one.
std::expected<void, errs::Error> replay_onto_fetched(sqlite::Connection& conn,
                                                     control::google_ads::SnapshotRead& read) {
  const auto& fetch = read.snapshot.fetch;
  if (read.snapshot.confirmed_payloads.empty()) return {};
  ObjectMap fetched;
  for (auto& f : read.fetched) {
    MirroredObject o;
    o.resource = std::move(f.resource);
    o.resource_name = f.resource_name;
    o.parent = std::move(f.parent);
    o.google = std::move(f.google);
    o.local = nlohmann::ordered_json::object();
    fetched.emplace(std::move(f.resource_name), std::move(o));
  }
  ObjectMap seed;
  for (const auto& m : read.mirrored) seed.emplace(m.resource_name, m);
  for (const auto& payload : read.snapshot.confirmed_payloads) {
    auto batch = parse(payload);
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->customer_id != fetch.customer_id) continue;
    auto types = control::google_ads::load_types(conn, batch->api_version);
    if (!types) return std::unexpected(std::move(types.error()));
    if (!*types) continue;
    google_ads_publish::replay_confirmed_batch(**types, fetched, seed, *batch);
  }
  read.fetched.clear();
  read.fetched.reserve(fetched.size());
  for (auto& [name, o] : fetched)
    read.fetched.push_back(FetchedObject{std::move(o.resource), name, std::move(o.parent), std::move(o.google)});
  return {};
}

// The mirror as Google's copy would show it without other hands: the
// updates of the batches that the fetch already holds, onto the objects
// pulled before each.
std::expected<std::vector<MirroredObject>, errs::Error> compared_objects(
    sqlite::Connection& conn, std::string_view source_id, const control::google_ads::SnapshotRead& read,
    const std::optional<google_ads_types::TypeList>& fetch_types) {
  std::vector<MirroredObject> out = read.mirrored;
  std::vector<std::optional<std::int64_t>> pulled_at;
  pulled_at.reserve(out.size());
  std::optional<std::int64_t> earliest;
  for (const auto& o : out) {
    pulled_at.push_back(micros(o.pulled_at));
    if (const auto& at = pulled_at.back(); at && (!earliest || *at < *earliest)) earliest = at;
  }
  if (!earliest) return out;
  const auto& fetch = read.snapshot.fetch;
  auto st = conn.cached(
      "SELECT p.payload, b.confirmed_at_us FROM google_ads_publish_batches b\n"
      "  LEFT JOIN google_ads_publish_payloads p ON p.batch_id = b.id\n"
      "  WHERE b.source_id = ?1 AND b.state = 'confirmed'\n"
      "  AND b.confirmed_at_us > ?2 AND b.confirmed_at_us <= ?3\n"
      "  ORDER BY b.confirmed_at_us, b.rowid");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, *earliest, fetch.fetched_at_us); !b)
    return std::unexpected(std::move(b.error()));
  auto rows = control::collect_rows(**st, [](sqlite::Statement& s) {
    return std::pair{s.column_text(0).value_or(""), s.column_int64(1).value_or(0)};
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& [payload, confirmed_at] : *rows) {
    auto batch = parse(payload);
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->customer_id != fetch.customer_id) continue;
    auto own = control::google_ads::load_types(conn, batch->api_version);
    if (!own) return std::unexpected(std::move(own.error()));
    const google_ads_types::TypeList* types = *own ? &**own : (fetch_types ? &*fetch_types : nullptr);
    if (!types) continue;
    ObjectMap older;
    std::map<std::string, std::size_t> place;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& at = pulled_at[i];
      if (!at || *at >= confirmed_at) continue;
      place.emplace(out[i].resource_name, i);
      older.emplace(out[i].resource_name, out[i]);
    }
    google_ads_publish::replay_confirmed_updates(*types, older, *batch);
    for (auto& [name, o] : older) out[place.at(name)] = std::move(o);
  }
  return out;
}

}  // namespace

std::expected<std::optional<LoadedFetch>, errs::Error> load_fetch(sqlite::Connection& conn,
                                                                  std::string_view source_id) {
  using Result = std::expected<std::optional<LoadedFetch>, errs::Error>;
  auto read = control::google_ads::read_snapshot(conn, source_id);
  if (!read) return Result(std::unexpect, std::move(read.error()));
  if (!*read) return Result(std::nullopt);
  LoadedFetch loaded{std::move(**read), {}, std::nullopt};
  if (auto r = replay_onto_fetched(conn, loaded.read); !r) return Result(std::unexpect, std::move(r.error()));
  auto types = control::google_ads::load_types(conn, loaded.read.snapshot.fetch.api_version);
  if (!types) return Result(std::unexpect, std::move(types.error()));
  loaded.types = std::move(*types);
  auto compared = compared_objects(conn, source_id, loaded.read, loaded.types);
  if (!compared) return Result(std::unexpect, std::move(compared.error()));
  loaded.compared = std::move(*compared);
  return Result(std::move(loaded));
}

}  // namespace tarvo_engine::google_ads_pull
