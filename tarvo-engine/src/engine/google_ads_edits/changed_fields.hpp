// engine/google_ads_edits/changed_fields.hpp: what a waiting fetch of a Google
// Ads account would mean for the mirror and its local edits, as the mirror
// route shows it beside the fetch.
//
//   auto read = control::google_ads::read_snapshot(conn, source_id);
//   auto summary = changed_fields(read->snapshot, read->fetched, read->mirrored);
//   answer["summary"] = to_json(summary);
//
// A pure computation over the values it is given. Field values are compared
// in their normal, comparable form (a missing value and an empty one are
// the same); a local value meets Google's by `same_field_value`, a number
// meeting its own text form.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_types/type_list.hpp"

namespace tarvo_engine::google_ads_edits {

// One field of an object whose edits meet a change on Google's side.
struct OverlapField {
  std::string path;
  tarvo_contracts::JsonValue google_before;  // null when the mirror had none
  tarvo_contracts::JsonValue google_now;     // null when the fetch has none
  bool edited = false;                       // a local value Google's new value does not meet
  tarvo_contracts::JsonValue local;          // that local value, else null

  bool operator==(const OverlapField&) const = default;
};

struct Overlap {
  std::string reason;  // "changed", "removedHere", "removedInGoogle" or "alreadyOnGoogle"
  std::string resource;
  std::string resource_name;
  std::optional<std::string> name;      // the object's name for display
  std::optional<std::string> existing;  // for "alreadyOnGoogle": the object Google already has
  std::vector<OverlapField> fields;

  bool operator==(const Overlap&) const = default;
};

// A local value that Google's new copy already holds.
struct MetEdit {
  std::string resource_name;
  std::string path;

  bool operator==(const MetEdit&) const = default;
};

struct ChangedFields {
  // By display kind ("campaign", "keyword", "ad", ...), only kinds with a count.
  std::map<std::string, std::uint64_t> google_changed;  // mirrored objects Google changed
  std::map<std::string, std::uint64_t> new_on_google;   // fetched objects the mirror lacks
  std::map<std::string, std::uint64_t> gone_on_google;  // mirrored objects the fetch lacks
  std::vector<Overlap> overlaps;
  std::vector<MetEdit> already_met;

  bool operator==(const ChangedFields&) const = default;
};

// The display kind: "ad", "keyword", "negative_keyword", "location" or the
// resource kind, by the local value of a field where there is one.
std::string object_kind(const std::string& resource, const nlohmann::ordered_json& google,
                        const nlohmann::ordered_json& local);

// With the fetch's type list, fields of embedded types are compared as
// their own type describes them (text assets by text and pin).
ChangedFields changed_fields(const control::google_ads::Snapshot& snapshot,
                             std::span<const control::google_ads::FetchedObject> fetched,
                             std::span<const control::google_ads::MirroredObject> mirrored,
                             const google_ads_types::TypeList* types = nullptr);

// {"googleChanged", "newOnGoogle", "goneOnGoogle", "overlaps", "alreadyMet"};
// an overlap is {"reason", "resource", "resourceName", "name", "fields"}, a
// field {"path", "googleBefore", "googleNow", "edited", "local"}, a met edit
// {"resourceName", "path"}; "existing" follows "name" only for an object
// Google already has.
nlohmann::ordered_json to_json(const ChangedFields& changes);

}  // namespace tarvo_engine::google_ads_edits
