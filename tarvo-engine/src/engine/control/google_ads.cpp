#include "engine/control/google_ads.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/list_reads.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::control::google_ads {
namespace {

using Json = nlohmann::ordered_json;

// Objects hold their values as one JSON object each; anything else in the
// column is damage that must not be shown as an unedited object.
std::expected<tarvo_contracts::JsonValue, errs::Error> object_column(const sqlite::Statement& st, int column,
                                                                     std::string_view name,
                                                                     std::string_view resource_name) {
  auto value = Json::parse(st.column_text(column).value_or(""), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected(
        errs::Error(fmt::format("the stored `{}` of Google Ads object {} is not a JSON object", name, resource_name)));
  }
  return tarvo_contracts::JsonValue(std::move(value));
}

std::expected<ObjectState, errs::Error> state_column(const sqlite::Statement& st, int column,
                                                     std::string_view resource_name) {
  auto text = st.column_text(column).value_or("");
  if (text == "pulled") return ObjectState::Pulled;
  if (text == "new") return ObjectState::New;
  if (text == "removed") return ObjectState::Removed;
  // The reader's own words outermost; which state and object beneath them.
  return std::unexpected(
      errs::Error(fmt::format("the stored state \"{}\" of Google Ads object {} is unknown", text, resource_name))
          .context("unknown Google Ads object state"));
}

std::expected<FetchedObject, errs::Error> fetched_from_row(sqlite::Statement& st) {
  FetchedObject o;
  o.resource = st.column_text(0).value_or("");
  o.resource_name = st.column_text(1).value_or("");
  o.parent = st.column_text(2);
  auto google = object_column(st, 3, "google", o.resource_name);
  if (!google) return std::unexpected(std::move(google.error()));
  o.google = std::move(*google);
  return o;
}

FetchRecord fetch_from_row(sqlite::Statement& st) {
  return FetchRecord{st.column_text(0).value_or(""), st.column_text(1).value_or(""), st.column_text(2).value_or(""),
                     st.column_int64(3).value_or(0)};
}

std::string text_from_row(sqlite::Statement& st) { return st.column_text(0).value_or(""); }

std::expected<PullRecord, errs::Error> pull_from_row(sqlite::Statement& st) {
  PullRecord record{st.column_text(0).value_or(""), {}, st.column_text(2)};
  auto names = Json::parse(st.column_text(1).value_or(""), nullptr, /*allow_exceptions=*/false);
  if (!names.is_object())
    return std::unexpected(errs::Error("the stored Google Ads place names are not a JSON object"));
  for (const auto& [key, value] : names.items()) {
    if (!value.is_string())
      return std::unexpected(errs::Error(fmt::format("the stored Google Ads place name of {} is not a text", key)));
    record.place_names.emplace(key, value.get<std::string>());
  }
  return record;
}

}  // namespace

std::expected<MirroredObject, errs::Error> mirrored_from_row(sqlite::Statement& st) {
  MirroredObject o;
  o.resource = st.column_text(0).value_or("");
  o.resource_name = st.column_text(1).value_or("");
  o.parent = st.column_text(2);
  auto google = object_column(st, 3, "google", o.resource_name);
  if (!google) return std::unexpected(std::move(google.error()));
  o.google = std::move(*google);
  auto local = object_column(st, 4, "local", o.resource_name);
  if (!local) return std::unexpected(std::move(local.error()));
  o.local = std::move(*local);
  auto state = state_column(st, 5, o.resource_name);
  if (!state) return std::unexpected(std::move(state.error()));
  o.state = *state;
  o.removed_in_google = st.column_int64(6).value_or(0) != 0;
  o.pulled_at = st.column_text(7).value_or("");
  return o;
}

std::string_view state_name(ObjectState state) {
  switch (state) {
    case ObjectState::Pulled:
      return "pulled";
    case ObjectState::New:
      return "new";
    case ObjectState::Removed:
      return "removed";
  }
  return "pulled";
}

nlohmann::ordered_json to_json(const MirroredObject& object) {
  return Json{{"resource", object.resource},
              {"resourceName", object.resource_name},
              {"parent", object.parent ? Json(*object.parent) : Json(nullptr)},
              {"google", object.google.get()},
              {"local", object.local.get()},
              {"state", state_name(object.state)},
              {"removedInGoogle", object.removed_in_google}};
}

std::expected<std::vector<MirroredObject>, errs::Error> objects(sqlite::Connection& conn, std::string_view source_id,
                                                                std::string_view resource) {
  // Sorting the kind's rows, not walking the whole mirror in name order.
  auto st = conn.cached(
      "SELECT resource, resource_name, parent, google, local, state, removed_in_google, pulled_at\n"
      "  FROM google_ads_objects WHERE source_id = ?1 AND resource = ?2 ORDER BY +resource_name");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, resource); !b) return std::unexpected(std::move(b.error()));
  return collect_rows(**st, mirrored_from_row);
}

std::expected<std::optional<MirroredObject>, errs::Error> object(sqlite::Connection& conn, std::string_view source_id,
                                                                 std::string_view resource_name) {
  auto st = conn.cached(
      "SELECT resource, resource_name, parent, google, local, state, removed_in_google, pulled_at\n"
      "  FROM google_ads_objects WHERE source_id = ?1 AND resource_name = ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, resource_name); !b) return std::unexpected(std::move(b.error()));
  return first_row(**st, mirrored_from_row);
}

std::expected<std::vector<MirroredObject>, errs::Error> edited_objects(sqlite::Connection& conn,
                                                                       std::string_view source_id) {
  auto st = conn.cached(
      "SELECT resource, resource_name, parent, google, local, state, removed_in_google, pulled_at\n"
      "  FROM google_ads_objects WHERE source_id = ?1 AND (local != '{}' OR state != 'pulled')\n"
      "  ORDER BY resource, resource_name");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
  return collect_rows(**st, mirrored_from_row);
}

std::expected<std::optional<PullRecord>, errs::Error> pull_record(sqlite::Connection& conn,
                                                                  std::string_view source_id) {
  auto st = conn.cached("SELECT pulled_at, place_names, currency FROM google_ads_pulls WHERE source_id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
  return first_row(**st, pull_from_row);
}

std::expected<std::optional<google_ads_types::TypeList>, errs::Error> load_types(sqlite::Connection& conn,
                                                                                 std::string_view api_version) {
  using Result = std::expected<std::optional<google_ads_types::TypeList>, errs::Error>;
  auto st = conn.cached("SELECT types FROM google_ads_types WHERE api_version = ?1");
  if (!st) return Result(std::unexpect, std::move(st.error()));
  if (auto b = bind_all(**st, api_version); !b) return Result(std::unexpect, std::move(b.error()));
  auto text = first_row(**st, text_from_row);
  if (!text) return Result(std::unexpect, std::move(text.error()));
  if (!*text) return Result(std::nullopt);
  auto list = google_ads_types::read(**text);
  if (!list) return Result(std::unexpect, errs::Error(list.error().detail()));
  return Result(std::move(*list));
}

std::expected<void, errs::Error> save_types(sqlite::Connection& conn, const google_ads_types::TypeList& list,
                                            std::string_view fetched_at) {
  auto st = conn.cached(
      "INSERT INTO google_ads_types (api_version, fetched_at, types) VALUES (?1, ?2, ?3)\n"
      "  ON CONFLICT(api_version) DO UPDATE SET fetched_at = excluded.fetched_at,\n"
      "  types = excluded.types");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, list.api_version, fetched_at, google_ads_types::to_json(list)); !b) {
    return std::unexpected(std::move(b.error()));
  }
  return (*st)->run();
}

std::expected<std::optional<SnapshotRead>, errs::Error> read_snapshot(sqlite::Connection& conn,
                                                                      std::string_view source_id) {
  using Result = std::expected<std::optional<SnapshotRead>, errs::Error>;
  auto fetch_st = conn.cached(
      "SELECT customer_id, api_version, fetched_at, fetched_at_us FROM google_ads_fetches WHERE source_id = ?1");
  if (!fetch_st) return Result(std::unexpect, std::move(fetch_st.error()));
  if (auto b = bind_all(**fetch_st, source_id); !b) return Result(std::unexpect, std::move(b.error()));
  auto fetch = first_row(**fetch_st, fetch_from_row);
  if (!fetch) return Result(std::unexpect, std::move(fetch.error()));
  if (!*fetch) return Result(std::nullopt);

  SnapshotRead read;
  read.snapshot.fetch = std::move(**fetch);

  auto fetched_st = conn.cached(
      "SELECT resource, resource_name, parent, google FROM google_ads_fetched_objects WHERE source_id = ?1 "
      "AND generation = (SELECT generation FROM google_ads_fetches WHERE source_id = ?1) ORDER BY resource_name");
  if (!fetched_st) return Result(std::unexpect, std::move(fetched_st.error()));
  if (auto b = bind_all(**fetched_st, source_id); !b) return Result(std::unexpect, std::move(b.error()));
  auto fetched = collect_rows(**fetched_st, fetched_from_row);
  if (!fetched) return Result(std::unexpect, std::move(fetched.error()));
  read.fetched = std::move(*fetched);

  auto mirrored_st = conn.cached(
      "SELECT resource, resource_name, parent, google, local, state, removed_in_google, pulled_at "
      "FROM google_ads_objects WHERE source_id = ?1 ORDER BY resource_name");
  if (!mirrored_st) return Result(std::unexpect, std::move(mirrored_st.error()));
  if (auto b = bind_all(**mirrored_st, source_id); !b) return Result(std::unexpect, std::move(b.error()));
  auto mirrored = collect_rows(**mirrored_st, mirrored_from_row);
  if (!mirrored) return Result(std::unexpect, std::move(mirrored.error()));
  read.mirrored = std::move(*mirrored);

  auto payload_st = conn.cached(
      "SELECT p.payload FROM google_ads_publish_batches b "
      "LEFT JOIN google_ads_publish_payloads p ON p.batch_id = b.id WHERE b.source_id = ?1 AND b.state = 'confirmed' "
      "AND b.confirmed_at_us > ?2 ORDER BY b.confirmed_at_us, b.rowid");
  if (!payload_st) return Result(std::unexpect, std::move(payload_st.error()));
  if (auto b = bind_all(**payload_st, source_id, read.snapshot.fetch.fetched_at_us); !b) {
    return Result(std::unexpect, std::move(b.error()));
  }
  auto payloads = collect_rows(**payload_st, text_from_row);
  if (!payloads) return Result(std::unexpect, std::move(payloads.error()));
  read.snapshot.confirmed_payloads = std::move(*payloads);

  return Result(std::move(read));
}

std::expected<std::vector<MirroredObject>, errs::Error> find_objects(sqlite::Connection& conn,
                                                                     std::string_view source_id,
                                                                     const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  auto st = conn.cached(
      "SELECT resource, resource_name, parent, google, local, state, removed_in_google, pulled_at\n"
      "  FROM google_ads_objects WHERE source_id = ?1 AND resource_name IN (SELECT value FROM json_each(?2))\n"
      "  ORDER BY resource_name");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, list.dump()); !b) return std::unexpected(std::move(b.error()));
  return collect_rows(**st, mirrored_from_row);
}

}  // namespace tarvo_engine::control::google_ads
