// engine/control/google_ads.hpp: the snapshot of a source's Google Ads mirror
// beside a fetched copy of the account that waits to be merged or
// discarded.
//
//   ControlDb::Hold hold(db);
//   auto read = read_snapshot(hold.connection(), source_id);  // none: no waiting fetch
//   auto types = load_types(hold.connection(), "v23");         // none: nothing stored for v23
//
// The reader runs inside the caller's hold of the ControlDb lock, so that
// everything it returns comes from one state of the database. SQLite errors
// pass up unchanged; a stored object that does not read fails the read.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "engine/google_ads_types/type_list.hpp"
#include "errs/error.hpp"

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace tarvo_engine::control::google_ads {

// The waiting fetch (`google_ads_fetches`).
struct FetchRecord {
  std::string customer_id;
  std::string api_version;
  std::string fetched_at;
  std::int64_t fetched_at_us = 0;

  bool operator==(const FetchRecord&) const = default;
};

enum class ObjectState { Pulled, New, Removed };

// An object of the fetched copy: Google's values keyed by field path.
struct FetchedObject {
  std::string resource;
  std::string resource_name;
  std::optional<std::string> parent;
  tarvo_contracts::JsonValue google;  // a JSON object

  bool operator==(const FetchedObject&) const = default;
};

// An object of the mirror: Google's values as last pulled and the local
// edits over them, keyed by the same paths.
struct MirroredObject {
  std::string resource;
  std::string resource_name;
  std::optional<std::string> parent;
  tarvo_contracts::JsonValue google;  // a JSON object
  tarvo_contracts::JsonValue local;   // a JSON object, empty when nothing is edited
  ObjectState state = ObjectState::Pulled;
  bool removed_in_google = false;
  std::string pulled_at;

  bool operator==(const MirroredObject&) const = default;
};

// A place's resource name ("geoTargetConstants/1023191") -> its display name.
using PlaceNames = std::map<std::string, std::string>;

// The last saved pull of a source (`google_ads_pulls`).
struct PullRecord {
  std::string pulled_at;
  PlaceNames place_names;
  std::optional<std::string> currency;

  bool operator==(const PullRecord&) const = default;
};

std::string_view state_name(ObjectState state);

// {"resource", "resourceName", "parent", "google", "local", "state", "removedInGoogle"}.
nlohmann::ordered_json to_json(const MirroredObject& object);

struct Snapshot {
  FetchRecord fetch;
  // The payloads of the source's batches confirmed after the fetch, which
  // the fetched copy cannot hold yet: by confirmation time, then row.
  std::vector<std::string> confirmed_payloads;
};

struct SnapshotRead {
  Snapshot snapshot;
  std::vector<FetchedObject> fetched;    // by resource name
  std::vector<MirroredObject> mirrored;  // by resource name
};

// The source's mirrored objects of one resource kind, by resource name.
std::expected<std::vector<MirroredObject>, errs::Error> objects(sqlite::Connection& conn, std::string_view source_id,
                                                                std::string_view resource);
// One stored object of the source; none without a row.
std::expected<std::optional<MirroredObject>, errs::Error> object(sqlite::Connection& conn, std::string_view source_id,
                                                                 std::string_view resource_name);
// The source's objects with local values or a state other than pulled, by
// resource kind, then resource name.
std::expected<std::vector<MirroredObject>, errs::Error> edited_objects(sqlite::Connection& conn,
                                                                       std::string_view source_id);

// None when the source never saved a pull; place names that are not a JSON
// object of texts fail the read.
std::expected<std::optional<PullRecord>, errs::Error> pull_record(sqlite::Connection& conn, std::string_view source_id);

// The type list stored for an API version; none without a row. A stored text
// that does not read as a type list fails with the reader's detail.
std::expected<std::optional<google_ads_types::TypeList>, errs::Error> load_types(sqlite::Connection& conn,
                                                                                 std::string_view api_version);
// Stores the list under its API version, replacing an older row, with
// `fetched_at` as the time of storing.
std::expected<void, errs::Error> save_types(sqlite::Connection& conn, const google_ads_types::TypeList& list,
                                            std::string_view fetched_at);

// None when the source has no waiting fetch.
std::expected<std::optional<SnapshotRead>, errs::Error> read_snapshot(sqlite::Connection& conn,
                                                                      std::string_view source_id);

// The object of the statement's current row, whose first eight columns are
// resource, resource_name, parent, google, local, state, removed_in_google
// and pulled_at, as the reads here take it.
std::expected<MirroredObject, errs::Error> mirrored_from_row(sqlite::Statement& st);

// The mirrored objects of these resource names that are stored, by resource
// name, in one statement.
std::expected<std::vector<MirroredObject>, errs::Error> find_objects(sqlite::Connection& conn,
                                                                     std::string_view source_id,
                                                                     const std::vector<std::string>& names);

}  // namespace tarvo_engine::control::google_ads
