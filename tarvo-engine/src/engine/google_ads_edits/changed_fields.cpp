/*
 * Joins the mirrored objects to the fetched ones by resource name and sorts the differences into
 * counts by display kind, overlaps between the two sides, and local values Google already holds.
 * Objects added here are looked up by their parent and identity fields instead, objects without a
 * fetched copy count as gone, and the others are compared path by path. A last pass over the fetch
 * counts what the mirror lacks. The inputs are only read, and turning the result into JSON is a
 * separate step.
 */
#include "engine/google_ads_edits/changed_fields.hpp"

#include <set>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/google_ads_edits/checks.hpp"
#include "engine/google_ads_edits/values.hpp"

namespace tarvo_engine::google_ads_edits {
namespace {

using Json = nlohmann::ordered_json;
using control::google_ads::FetchedObject;
using control::google_ads::MirroredObject;
using control::google_ads::ObjectState;

// One shared null that lives as long as the program, so that `member` can return a reference even
// when it finds nothing.
const Json& null_json() {
  static const Json null;
  return null;
}

// A missing path, a values object that is not an object, and a stored null all read as null here;
// `present` tells them apart. The reference points into the object passed in and must not outlive
// it.
const Json& member(const Json& object, const std::string& path) {
  if (!object.is_object()) return null_json();
  auto it = object.find(path);
  return it == object.end() ? null_json() : *it;
}

// The local value where there is one, else Google's.
const Json& effective(const Json& google, const Json& local, const std::string& path) {
  // Presence decides, not content: a local null still hides Google's value.
  if (local.is_object() && local.contains(path)) return local.at(path);
  return member(google, path);
}

// Only null and the empty text are empty here; false, 0 and an empty list are not.
bool non_empty(const Json& v) { return !v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty()); }

// An empty text moves on to the next path, not back to Google's value for the same path.
std::optional<std::string> display_name(const MirroredObject& o) {
  for (const char* path : {"name", "keyword.text", "location.geo_target_constant"}) {
    const Json& v = effective(o.google.get(), o.local.get(), path);
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  }
  return std::nullopt;
}

// Google's side: the normal comparable forms, strictly, so a number Google
// now sends as text is a change.
bool google_same(const google_ads_types::TypeList* types, const std::string& resource, const std::string& path,
                 const Json& before, const Json& now) {
  auto [type, inner] = field_location(types, resource, path);
  auto a = normalized_value(comparable_value(type, inner, before));
  auto b = normalized_value(comparable_value(type, inner, now));
  // Presence is compared first, so the values are dereferenced only when both sides have one.
  return a.has_value() == b.has_value() && (!a || json_equal(*a, *b));
}

// Unlike `member`, keeps a missing path (nullptr) apart from a stored null, so `same_field_value`
// gets to see the difference.
const Json* present(const Json& object, const std::string& path) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(path);
  return it == object.end() ? nullptr : &*it;
}

// The object Google already has that a keyword or location added here
// stands for: same kind, same parent, same identity fields.
const FetchedObject* existing_on_google(const MirroredObject& s, std::span<const FetchedObject> fetched) {
  // Only criteria with a location or keyword text have identity fields; any other added object
  // never matches.
  auto identity = replacement_fields(s);
  if (!identity || fetched.empty()) return nullptr;
  for (const auto& f : fetched) {
    // A fetched object without a parent is skipped, which also keeps two missing parents from
    // counting as equal.
    if (f.resource != s.resource || !f.parent || f.parent != s.parent) continue;
    bool same = true;
    for (const auto& path : *identity) {
      auto mine = normalized_value(effective(s.google.get(), s.local.get(), path));
      auto theirs = normalized_value(member(f.google.get(), path));
      same = same && mine.has_value() == theirs.has_value() && (!mine || json_equal(*mine, *theirs));
    }
    if (same) return &f;
  }
  return nullptr;
}

// For an object Google no longer has: every local value, as an edit that
// has nothing left to meet.
std::vector<OverlapField> local_fields(const MirroredObject& o) {
  std::vector<OverlapField> out;
  for (const auto& [path, value] : o.local.get().items()) {
    out.push_back(OverlapField{path, member(o.google.get(), path), Json(), true, value});
  }
  return out;
}

Overlap overlap(std::string reason, const MirroredObject& o, std::vector<OverlapField> fields) {
  return Overlap{std::move(reason), o.resource, o.resource_name, display_name(o), std::nullopt, std::move(fields)};
}

}  // namespace

// Only a boolean true in "negative" makes an ad group keyword negative; missing or null gives
// "keyword". A campaign criterion with keyword text is a negative keyword whatever that field
// says. Criteria with neither text nor location keep their resource kind.
std::string object_kind(const std::string& resource, const Json& google, const Json& local) {
  if (resource == "ad_group_ad") return "ad";
  if (resource == "ad_group_criterion" && non_empty(effective(google, local, "keyword.text"))) {
    const Json& negative = effective(google, local, "negative");
    return negative.is_boolean() && negative.get<bool>() ? "negative_keyword" : "keyword";
  }
  if (resource == "campaign_criterion") {
    if (non_empty(effective(google, local, "location.geo_target_constant"))) return "location";
    if (non_empty(effective(google, local, "keyword.text"))) return "negative_keyword";
  }
  return resource;
}

ChangedFields changed_fields(const control::google_ads::Snapshot& /*snapshot*/, std::span<const FetchedObject> fetched,
                             std::span<const MirroredObject> mirrored, const google_ads_types::TypeList* types) {
  ChangedFields out;
  std::unordered_map<std::string_view, const FetchedObject*> by_name;
  // The keys are views into the fetched objects, so no name is copied. Should a name occur twice,
  // emplace keeps the first.
  for (const auto& f : fetched) by_name.emplace(f.resource_name, &f);
  std::set<std::string_view> mirrored_names;
  for (const auto& s : mirrored) mirrored_names.insert(s.resource_name);

  for (const auto& s : mirrored) {
    const Json& local = s.local.get();
    const bool has_local = local.is_object() && !local.empty();
    std::string kind = object_kind(s.resource, s.google.get(), local);

    if (s.state == ObjectState::New) {
      // An added object needs its parent in the fetch. It is reported even with no local values,
      // while a gone object further down is reported only when it has some.
      if (!s.parent || !by_name.contains(*s.parent)) {
        out.overlaps.push_back(overlap("removedInGoogle", s, local_fields(s)));
      } else if (const FetchedObject* existing = existing_on_google(s, fetched)) {
        auto o = overlap("alreadyOnGoogle", s, {});
        o.existing = existing->resource_name;
        out.overlaps.push_back(std::move(o));
      }
      // Added objects stop here, so they never enter the gone or changed counts.
      continue;
    }
    auto found = by_name.find(s.resource_name);
    if (found == by_name.end()) {
      ++out.gone_on_google[kind];
      if (has_local) out.overlaps.push_back(overlap("removedInGoogle", s, local_fields(s)));
      continue;
    }
    const Json& now_values = found->second->google.get();
    const bool removed_here = s.state == ObjectState::Removed;

    // The union of both sides, so that a field which appeared or vanished is compared too. The set
    // also puts an overlap's fields in path order.
    std::set<std::string> paths;
    for (const auto& [path, value] : s.google.get().items()) paths.insert(path);
    for (const auto& [path, value] : now_values.items()) paths.insert(path);

    bool changed = false;
    std::vector<OverlapField> fields;
    for (const auto& path : paths) {
      const Json& before = member(s.google.get(), path);
      const Json& now = member(now_values, path);
      if (google_same(types, s.resource, path, before, now)) continue;
      changed = true;
      if (has_local && local.contains(path)) {
        const Json& mine = local.at(path);
        // Say Google went from "a" to "b". A local "c" gives a field with edited true and local
        // "c"; a local "b" gives no field, unless the object is removed here, where it is listed
        // with edited false and a null local.
        bool same = same_field_value(types, s.resource, path, present(now_values, path), mine);
        if (same && !removed_here) continue;
        fields.push_back(OverlapField{path, before, now, !same, same ? Json() : mine});
      } else if (removed_here) {
        fields.push_back(OverlapField{path, before, now, false, Json()});
      }
    }
    // Once per object, however many of its fields changed.
    if (changed) ++out.google_changed[kind];
    if (!fields.empty()) {
      out.overlaps.push_back(overlap(removed_here ? "removedHere" : "changed", s, std::move(fields)));
    }
    if (has_local) {
      // Runs over all local values, not just the paths Google changed, so an edit equal to an
      // unchanged Google value is listed too. One object can be in both overlaps and already_met
      // through different paths.
      for (const auto& [path, value] : local.items()) {
        if (same_field_value(types, s.resource, path, present(now_values, path), value))
          out.already_met.push_back(MetEdit{s.resource_name, path});
      }
    }
  }

  for (const auto& f : fetched) {
    // There are no local values for these, so the kind rests on Google's alone.
    if (!mirrored_names.contains(f.resource_name)) ++out.new_on_google[object_kind(f.resource, f.google.get(), Json())];
  }
  return out;
}

Json to_json(const ChangedFields& changes) {
  auto counts = [](const std::map<std::string, std::uint64_t>& by_kind) {
    // Starts as an object so that an empty count gives {} and not null.
    Json o = Json::object();
    for (const auto& [kind, n] : by_kind) o[kind] = n;
    return o;
  };
  Json overlaps = Json::array();
  for (const auto& ov : changes.overlaps) {
    Json fields = Json::array();
    for (const auto& f : ov.fields) {
      // nlohmann reads a braced list of pairs that each start with a text as an object, and
      // ordered_json keeps the keys in this order.
      fields.push_back(Json{{"path", f.path},
                            {"googleBefore", f.google_before.get()},
                            {"googleNow", f.google_now.get()},
                            {"edited", f.edited},
                            {"local", f.local.get()}});
    }
    Json o = Json::object();
    o["reason"] = ov.reason;
    o["resource"] = ov.resource;
    o["resourceName"] = ov.resource_name;
    o["name"] = ov.name ? Json(*ov.name) : Json();
    if (ov.existing) o["existing"] = *ov.existing;
    o["fields"] = std::move(fields);
    overlaps.push_back(std::move(o));
  }
  Json met = Json::array();
  for (const auto& m : changes.already_met) met.push_back(Json{{"resourceName", m.resource_name}, {"path", m.path}});
  Json out = Json::object();
  out["googleChanged"] = counts(changes.google_changed);
  out["newOnGoogle"] = counts(changes.new_on_google);
  out["goneOnGoogle"] = counts(changes.gone_on_google);
  out["overlaps"] = std::move(overlaps);
  out["alreadyMet"] = std::move(met);
  return out;
}

}  // namespace tarvo_engine::google_ads_edits
