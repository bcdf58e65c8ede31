/*
 * Turns the user's selections and the mirrored objects into the ordered list of changes, and holds
 * the JSON writers and decode shapes for both. `build_changes` first checks each selection against
 * the mirror, then groups the paths by object and hands each object, by its state, to
 * `create_new`, `removal`, `replace` or `updates`. Those append to one shared vector, which is
 * sorted at the end by `resource_rank`. The first refusal ends the build, so a caller gets the
 * whole list or none of it.
 */
#include "engine/google_ads_publish/change_list.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "engine/google_ads_edits/checks.hpp"
#include "engine/google_ads_edits/values.hpp"

namespace tarvo_engine::google_ads_publish {
namespace {

using control::google_ads::ObjectState;
using Index = std::map<std::string, const Object*, std::less<>>;

// A selection with this path stands for the creation or removal of the whole object instead of one
// field.
constexpr std::string_view kState = "@state";
// `created` refuses a parent whose name starts with this, so a new criterion is sent only under a
// parent named otherwise.
constexpr std::string_view kLocalPrefix = "local:";

// The whole dotted path is one key: "keyword.text" is looked up as it stands, not walked. The
// pointer reaches into `values` and lives no longer than it does. A stored null gives a pointer to
// a null value, an absent path gives nullptr.
const Json* member(const tarvo_contracts::JsonValue& values, std::string_view path) {
  const Json& object = values.get();
  if (!object.is_object()) return nullptr;
  auto it = object.find(path);
  return it == object.end() ? nullptr : &*it;
}

// Google's value at a path, null when Google has none.
Json google_at(const Object& o, std::string_view path) {
  // Absent and stored null both come out as null, so a selection that expects null on Google's
  // side matches either.
  const Json* v = member(o.google, path);
  return v ? *v : Json();
}

const std::string* google_text(const Object& o, std::string_view path) {
  const Json* v = member(o.google, path);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Without a status text the object counts as not removed.
bool google_removed(const Object& o) {
  const std::string* s = google_text(o, "status");
  return s && *s == "REMOVED";
}

// Without a channel type text the campaign counts as not Search, which makes `publishable` turn it
// down.
bool google_search(const Object& o) {
  const std::string* s = google_text(o, "advertising_channel_type");
  return s && *s == "SEARCH";
}

bool empty_value(const Json& v) { return !google_ads_edits::normalized_value(v); }

// Missing for a created criterion: null, or empty without being a boolean.
bool missing(const Json& v) { return v.is_null() || (!v.is_boolean() && empty_value(v)); }

const Object* find(const Index& index, std::string_view name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// A budget has no campaign above it, so it is judged by the campaigns that use it: at least one
// must, and each of them must be a Search campaign that is not removed. A budget shared by one
// SEARCH and one DISPLAY campaign is turned down. Other objects are judged by the campaign they
// sit under.
bool publishable(const Index& index, const Object& o) {
  if (google_removed(o)) return false;
  if (o.resource == "campaign_budget") {
    bool used = false;
    for (const auto& [name, other] : index) {
      if (other->resource != "campaign") continue;
      const std::string* budget = google_text(*other, "campaign_budget");
      if (!budget || *budget != o.resource_name) continue;
      used = true;
      if (google_removed(*other) || !google_search(*other)) return false;
    }
    return used;
  }
  if (o.resource == "campaign") return google_search(o);
  if (!o.parent) return false;
  std::optional<std::string> next = o.parent;
  // The limit of three steps ends the climb even if the parents form a loop. A criterion in an ad
  // group reaches its campaign in two: the ad group, then the campaign.
  for (int step = 0; step < 3 && next; ++step) {
    const Object* parent = find(index, *next);
    if (!parent) return false;
    if (parent->resource == "campaign") return !google_removed(*parent) && google_search(*parent);
    // A removed ancestor on the way blocks everything below it, even when the campaign itself is
    // live.
    if (google_removed(*parent) || !parent->parent) return false;
    next = parent->parent;
  }
  return false;
}

// An object is also gone when an ancestor within three steps is. A parent that the index lacks
// gives false here, which leaves the decision to `publishable`.
bool gone_from_google(const Index& index, const Object& o) {
  if (o.removed_in_google) return true;
  std::optional<std::string> next = o.parent;
  for (int step = 0; step < 3 && next; ++step) {
    const Object* parent = find(index, *next);
    if (!parent) return false;
    if (parent->removed_in_google) return true;
    next = parent->parent;
  }
  return false;
}

using Pairs = std::vector<std::pair<std::string, Json>>;

// The identity paths of an object with the values it would have.
std::optional<std::vector<std::string>> identity_paths(const Object& o) {
  return google_ads_edits::replacement_fields(o);
}

// A fixed path order makes the same selections give the same list, and `same_change` later
// compares fields position by position.
void sort_fields(std::vector<ChangeField>& fields) {
  std::ranges::stable_sort(fields, [](const ChangeField& a, const ChangeField& b) { return a.path < b.path; });
}

// Builds the creation of one criterion under the parent of `o`. Every field gets a null `before`,
// since nothing exists yet. `key` and `replaces` are the caller's: a new object passes its own
// name and no `replaces`, a replacement passes a derived key and the name it takes over from.
Built<Change> created(const Object& o, std::string key, std::optional<std::string> replaces, const Pairs& values) {
  if (!o.parent || o.parent->starts_with(kLocalPrefix)) return std::unexpected(Refusal::ChangedSince);
  std::vector<ChangeField> fields;
  fields.reserve(values.size());
  for (const auto& [path, value] : values) fields.push_back({path, Json(), value});
  sort_fields(fields);
  // The identity paths are asked of a copy that holds nothing from Google and only the values
  // about to be created. With `o` itself, the old criterion's values could have a say in what
  // identifies the new one.
  Object probe = o;
  probe.google = Json::object();
  Json local = Json::object();
  for (const auto& f : fields) local[f.path] = f.after;
  probe.local = std::move(local);
  auto paths = identity_paths(probe);
  if (!paths) return std::unexpected(Refusal::NotPublishable);
  std::vector<IdentityValue> identity;
  for (const auto& path : *paths) {
    // Each identity path needs a non-null value among the fields. Only "negative" may be left out
    // and then counts as false, so a keyword with just text and match type can still be identified
    // when "negative" is one of its paths.
    auto it = std::ranges::find_if(fields, [&](const ChangeField& f) { return f.path == path; });
    if (it != fields.end() && !it->after.is_null())
      identity.push_back({path, it->after});
    else if (path == "negative")
      identity.push_back({path, Json(false)});
    else
      return std::unexpected(Refusal::ChangedSince);
  }
  return Change{.key = std::move(key),
                .op = Op::Create,
                .resource = o.resource,
                .resource_name = std::nullopt,
                .parent = o.parent,
                .owner = std::nullopt,
                .replaces = std::move(replaces),
                .identity = std::move(identity),
                .fields = std::move(fields)};
}

// Builds a removal, which carries no fields; what is being removed is told by `identity`, and
// `current_fits` compares that with the current values in the validation answer.
Built<Change> removal(const Object& o) {
  auto paths = identity_paths(o);
  if (!paths) return std::unexpected(Refusal::NotPublishable);
  // The values that identify it are Google's, never a local edit's.
  std::vector<IdentityValue> identity;
  for (const auto& path : *paths) {
    // Google leaving out "negative" is read as false; any other identity value that is absent or
    // null means the mirror no longer describes the object well enough to remove it.
    const Json* v = member(o.google, path);
    if (v && !v->is_null())
      identity.push_back({path, *v});
    else if (path == "negative")
      identity.push_back({path, Json(false)});
    else
      return std::unexpected(Refusal::ChangedSince);
  }
  return Change{.key = o.resource_name,
                .op = Op::Remove,
                .resource = o.resource,
                .resource_name = o.resource_name,
                .identity = std::move(identity),
                .fields = {}};
}

bool in(std::span<const std::string_view> list, std::string_view path) {
  return std::ranges::find(list, path) != list.end();
}

// Sends every local value of the new object, whichever of its paths were selected. A single value
// outside the creation fields, or a missing one, refuses the object as a whole. A kind without
// creation fields therefore fails on its first value.
Built<void> create_new(const Object& o, std::vector<Change>& out) {
  auto allowed = creation_fields(o.resource);
  Pairs values;
  for (const auto& [path, value] : o.local.get().items()) {
    // A value of false passes here because `missing` spares booleans, while null and values that
    // normalize to nothing do not.
    if (!in(allowed, path) || missing(value)) return std::unexpected(Refusal::NotPublishable);
    values.emplace_back(path, value);
  }
  auto c = created(o, o.resource_name, std::nullopt, values);
  if (!c) return std::unexpected(c.error());
  out.push_back(std::move(*c));
  return {};
}

// Swaps a criterion for a new one by a removal and a creation. Both are built before either is
// appended, so a failure of the second leaves no lone removal in `out`.
Built<void> replace(const Object& o, const std::set<std::string, std::less<>>& selected, std::vector<Change>& out) {
  auto gone = removal(o);
  if (!gone) return std::unexpected(gone.error());
  auto allowed = creation_fields(o.resource);
  if (allowed.empty()) return std::unexpected(Refusal::NotPublishable);
  // A selected edit that the creation cannot carry is refused, because it would otherwise be
  // dropped without a word.
  for (const auto& path : selected)
    if (path != kState && !in(allowed, path)) return std::unexpected(Refusal::NotPublishable);
  Pairs values;
  for (std::string_view path : allowed) {
    const Json* local = member(o.local, path);
    // The local value is taken for a replacement path, selected or not, and for any other path
    // only if selected. With the keyword text edited and a bid edited but not selected, the new
    // criterion gets the new text and Google's present bid.
    if (local && (google_ads_edits::replacement_path(o, path) || selected.contains(path))) {
      // A cleared local value leaves the path out of the creation. The `continue` keeps the code
      // from falling through to Google's value, which would undo the clearing.
      if (!missing(*local)) values.emplace_back(std::string(path), *local);
      continue;
    }
    const Json* google = member(o.google, path);
    if (google && !empty_value(*google)) values.emplace_back(std::string(path), *google);
  }
  // The suffix keeps the two keys apart: removing X has the key X, creating its successor has
  // X#replacement and names X in `replaces`.
  auto made = created(o, o.resource_name + "#replacement", o.resource_name, values);
  if (!made) return std::unexpected(made.error());
  out.push_back(std::move(*gone));
  out.push_back(std::move(*made));
  return {};
}

// Builds updates for an object Google already has. Fields are split by the resource they belong
// to: the object's own go into one change, those of each embedded resource into another, so one
// object can yield several changes.
Built<void> updates(const google_ads_types::TypeList& types, const Object& o,
                    const std::set<std::string, std::less<>>& selected, std::vector<Change>& out) {
  auto type = types.resources.find(o.resource);
  if (type == types.resources.end()) return std::unexpected(Refusal::NotPublishable);
  std::set<std::string> paths(selected.begin(), selected.end());
  // This check needs the whole set of selected paths, so it runs before the fields are taken one
  // at a time.
  if (google_ads_edits::published_display_path_problem(o, paths)) return std::unexpected(Refusal::NotPublishable);
  std::vector<ChangeField> own;
  std::map<std::string, std::vector<ChangeField>> groups;
  for (const auto& path : selected) {
    auto field = google_ads_edits::editable_field(types, o, path);
    if (!field || field->access != google_ads_types::FieldAccess::Editable)
      return std::unexpected(Refusal::NotPublishable);
    const Json* local = member(o.local, path);
    if (!local) return std::unexpected(Refusal::ChangedSince);
    Json google = google_at(o, path);
    std::string owner = o.resource;
    std::string relative = path;
    for (const auto& e : type->second.embedded) {
      // The dot and the length test keep a prefix from matching half a name or an empty rest. With
      // the prefix "ad", the path "ad.final_urls" belongs to the embedded resource as
      // "final_urls", while "ad_x" stays with the outer object.
      if (path.size() > e.prefix.size() + 1 && path.starts_with(e.prefix) && path[e.prefix.size()] == '.') {
        owner = e.resource;
        relative = path.substr(e.prefix.size() + 1);
        break;
      }
    }
    // Both sides are brought to the same comparable form under the owner's resource and relative
    // path, and it is these forms that the change carries as `before` and `after`.
    Json before = google_ads_edits::comparable_value(owner, relative, google);
    Json after = google_ads_edits::comparable_value(owner, relative, *local);
    auto nb = google_ads_edits::normalized_value(before);
    auto na = google_ads_edits::normalized_value(after);
    // A selected edit that makes no difference is skipped, not refused: both sides empty, or both
    // equal once normalized. If nothing else is left either, `build_changes` refuses the empty
    // list.
    if ((!nb && !na) || (nb && na && same_json(*nb, *na))) continue;
    // Null is accepted only for a field that can be cleared, a boolean always, and any other value
    // only if it is not empty. An empty string is therefore no way to clear a field.
    bool accepted = local->is_null()      ? google_ads_edits::clearable_field(o.resource, path)
                    : local->is_boolean() ? true
                                          : !empty_value(*local);
    if (!accepted) return std::unexpected(Refusal::NotPublishable);
    ChangeField f{relative, std::move(before), std::move(after)};
    if (owner == o.resource)
      own.push_back(std::move(f));
    else
      groups[owner].push_back(std::move(f));
  }
  if (!own.empty()) {
    sort_fields(own);
    out.push_back(Change{.key = o.resource_name,
                         .op = Op::Update,
                         .resource = o.resource,
                         .resource_name = o.resource_name,
                         .fields = std::move(own)});
  }
  // An embedded resource is updated under its own name, read from Google's values at the prefix
  // plus ".resource_name". That name is also the key, and `owner` keeps the name of the object it
  // is embedded in.
  for (auto& [owner, fields] : groups) {
    auto e = std::ranges::find_if(type->second.embedded, [&](const auto& x) { return x.resource == owner; });
    if (e == type->second.embedded.end()) return std::unexpected(Refusal::NotPublishable);
    const std::string* name = google_text(o, e->prefix + ".resource_name");
    // Without that name there is nothing to address the update to.
    if (!name || name->empty()) return std::unexpected(Refusal::ChangedSince);
    sort_fields(fields);
    out.push_back(Change{.key = *name,
                         .op = Op::Update,
                         .resource = owner,
                         .resource_name = *name,
                         .owner = o.resource_name,
                         .fields = std::move(fields)});
  }
  return {};
}

// Orders resources within one operation. The `build` column, used for creations and updates, puts
// containers first: budget 0, campaign 1, ad group 3. The `remove` column puts contents first: ad
// group criterion 0, ad group 3, campaign 4, budget 5, so that nothing is removed before what it
// holds.
int rank(std::string_view resource, bool removal) {
  struct Row {
    std::string_view resource;
    int build;
    int remove;
  };
  static constexpr std::array<Row, 7> table{{{"campaign_budget", 0, 5},
                                             {"campaign", 1, 4},
                                             {"campaign_criterion", 2, 2},
                                             {"ad_group", 3, 3},
                                             {"ad_group_criterion", 4, 0},
                                             {"ad_group_ad", 5, 1},
                                             {"ad", 6, 6}}};
  for (const auto& row : table)
    if (row.resource == resource) return removal ? row.remove : row.build;
  // A resource outside the table goes last, in removals level with "ad".
  return removal ? 6 : 7;
}

}  // namespace

bool same_json(const Json& a, const Json& b) {
  // Numbers are settled before the type check further down, because the library holds a parsed 5
  // as unsigned and a 5 made from an int as signed, and the two have to be equal.
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    bool an = a.is_number_integer() && a.get<std::int64_t>() < 0;
    bool bn = b.is_number_integer() && b.get<std::int64_t>() < 0;
    if (an != bn) return false;
    return an ? a.get<std::int64_t>() == b.get<std::int64_t>() : a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  // The `==` of an ordered object depends on member order, hence the lookup by key. Equal sizes
  // and every member of `a` found in `b` are enough, since keys are unique within an object.
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !same_json(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

// The return after the switch is reached only by a value outside the enum.
std::string_view op_name(Op op) {
  switch (op) {
    case Op::Remove:
      return "remove";
    case Op::Create:
      return "create";
    case Op::Update:
      return "update";
  }
  return "update";
}

Json to_json(const IdentityValue& v) { return Json{{"path", v.path}, {"value", v.value}}; }
Json to_json(const ChangeField& f) { return Json{{"path", f.path}, {"before", f.before}, {"after", f.after}}; }

void write_change(Json& out, const Change& c) {
  // The ordered JSON type keeps insertion order, so the order of these statements is the order of
  // the members in the output.
  out["key"] = c.key;
  out["op"] = op_name(c.op);
  out["resource"] = c.resource;
  if (c.resource_name) out["resourceName"] = *c.resource_name;
  if (c.parent) out["parent"] = *c.parent;
  if (c.owner) out["owner"] = *c.owner;
  if (c.replaces) out["replaces"] = *c.replaces;
  if (c.identity) {
    Json list = Json::array();
    for (const auto& v : *c.identity) list.push_back(to_json(v));
    out["identity"] = std::move(list);
  }
  Json fields = Json::array();
  for (const auto& f : c.fields) fields.push_back(to_json(f));
  out["fields"] = std::move(fields);
}

Json to_json(const Change& c) {
  Json out = Json::object();
  write_change(out, c);
  return out;
}

Json to_json(const Expected& e) { return Json{{"google", e.google}, {"local", e.local}}; }
Json to_json(const Selection& s) {
  return Json{{"resourceName", s.resource_name}, {"path", s.path}, {"expected", to_json(s.expected)}};
}

const decode::Enum<Op>& decode_shape(decode::Tag<Op>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes this first initialization safe across threads. The shapes below work
  // the same way.
  static const auto shape =
      decode::Enum<Op>("Op", {{"remove", Op::Remove}, {"create", Op::Create}, {"update", Op::Update}})
          .empty_mapping_as_unit();
  return shape;
}

const decode::Struct<IdentityValue>& decode_shape(decode::Tag<IdentityValue>) {
  static const auto shape = decode::Struct<IdentityValue>("IdentityValue")
                                .required("path", &IdentityValue::path)
                                .required("value", &IdentityValue::value);
  return shape;
}

const decode::Struct<ChangeField>& decode_shape(decode::Tag<ChangeField>) {
  static const auto shape = decode::Struct<ChangeField>("ChangeField")
                                .required("path", &ChangeField::path)
                                .required("before", &ChangeField::before)
                                .required("after", &ChangeField::after);
  return shape;
}

const decode::Struct<Expected>& decode_shape(decode::Tag<Expected>) {
  static const auto shape = decode::Struct<Expected>("Expected", decode::Unknown::Refuse)
                                .defaulted("google", &Expected::google)
                                .defaulted("local", &Expected::local)
                                .short_array_form();
  return shape;
}

const decode::Struct<Selection>& decode_shape(decode::Tag<Selection>) {
  static const auto shape = decode::Struct<Selection>("Selection", decode::Unknown::Refuse)
                                .required("resourceName", &Selection::resource_name)
                                .required("path", &Selection::path)
                                .required("expected", &Selection::expected);
  return shape;
}

// Only the form of the body is checked here. Whether the names and paths exist, and whether
// anything is selected at all, is for `build_changes` to decide.
std::expected<std::vector<Selection>, decode::Error> read_selections(std::string_view text) {
  return decode::from_json<std::vector<Selection>>(text);
}

// 409 is for a request that no longer agrees with the mirror, 400 for one that cannot be published
// as asked.
unsigned refusal_status(Refusal r) { return r == Refusal::ChangedSince || r == Refusal::GoneFromGoogle ? 409 : 400; }

std::string_view refusal_message(Refusal r) {
  switch (r) {
    case Refusal::NothingSelected:
      return "Select at least one change.";
    case Refusal::SelectedTwice:
      return "Select each change once.";
    case Refusal::ChangedSince:
      return "A selected change is not the same any more. Validate again.";
    case Refusal::NotPublishable:
      return "Google Ads does not let a selected change be published as it is.";
    case Refusal::OutsideSearch:
      return "qel publishes only to Search campaigns that are not removed.";
    case Refusal::GoneFromGoogle:
      return "Google Ads no longer has a selected object. Revert its edits to discard them.";
  }
  return "";
}

// The arrays are static, so the returned span outlives the call. An empty span makes `replace`
// refuse at once.
std::span<const std::string_view> creation_fields(std::string_view resource) {
  static constexpr std::array<std::string_view, 10> ad_group_criterion{
      "keyword.text",     "keyword.match_type",   "negative",          "status",
      "cpc_bid_micros",   "final_urls",           "final_mobile_urls", "tracking_url_template",
      "final_url_suffix", "url_custom_parameters"};
  static constexpr std::array<std::string_view, 4> campaign_criterion{"keyword.text", "keyword.match_type", "negative",
                                                                      "location.geo_target_constant"};
  if (resource == "ad_group_criterion") return ad_group_criterion;
  if (resource == "campaign_criterion") return campaign_criterion;
  return {};
}

// The operation comes first and follows the enum order: remove, create, update. The old half of a
// replacement thus goes ahead of its successor, whatever their resources. The name breaks ties, so
// the order does not depend on how the changes were gathered.
std::tuple<Op, int, std::string> resource_rank(const Change& c) {
  const std::string& name = c.op == Op::Update && c.resource_name ? *c.resource_name : c.key;
  return {c.op, rank(c.resource, c.op == Op::Remove), name};
}

// Works in two passes. All selections are checked before any change is built, so a stale selection
// is reported ahead of problems with publishing.
Built<std::vector<Change>> build_changes(const google_ads_types::TypeList& types, std::span<const Object> objects,
                                         std::span<const Selection> selections) {
  if (selections.empty()) return std::unexpected(Refusal::NothingSelected);
  Index index;
  // The index holds pointers into `objects`, and if a name occurs twice the first object is kept.
  for (const auto& o : objects) index.emplace(o.resource_name, &o);
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> selected;
  for (const auto& s : selections) {
    const Object* o = find(index, s.resource_name);
    if (!o) return std::unexpected(Refusal::ChangedSince);
    if (s.path == kState) {
      // Only a new or removed object has a whole-object state to select. The selection must expect
      // null from Google and the word "new" or "removed" locally; for a pulled object `state` is
      // null and the selection is refused.
      const char* state = o->state == ObjectState::New ? "new" : o->state == ObjectState::Removed ? "removed" : nullptr;
      if (!state || !s.expected.google.is_null() || !s.expected.local.is_string() ||
          s.expected.local.get_ref<const std::string&>() != state)
        return std::unexpected(Refusal::ChangedSince);
    } else {
      // Both sides must still be what the user saw. If the selection expects 5 from Google and the
      // mirror now holds 7, it is refused, even though the local edit is unchanged.
      const Json* local = member(o->local, s.path);
      if (!local || !same_json(*local, s.expected.local) || !same_json(google_at(*o, s.path), s.expected.google))
        return std::unexpected(Refusal::ChangedSince);
    }
    // The insert reports false when the same path of the same object was already selected.
    if (!selected[s.resource_name].insert(s.path).second) return std::unexpected(Refusal::SelectedTwice);
  }
  std::vector<Change> out;
  for (const auto& [name, paths] : selected) {
    // The lookup cannot fail: each name in `selected` was found in the index during the first
    // pass.
    const Object& o = *find(index, name);
    // Asked before `publishable`, so that an object Google has dropped gets the advice to revert
    // its edits and not the message about Search campaigns.
    if (gone_from_google(index, o)) return std::unexpected(Refusal::GoneFromGoogle);
    if (!publishable(index, o)) return std::unexpected(Refusal::OutsideSearch);
    Built<void> done;
    switch (o.state) {
      case ObjectState::New:
        done = create_new(o, out);
        break;
      case ObjectState::Removed:
        // Selecting fields of a removed object is not enough; its removal itself has to be
        // selected.
        if (!paths.contains(kState)) return std::unexpected(Refusal::NotPublishable);
        if (auto c = removal(o); c)
          out.push_back(std::move(*c));
        else
          done = std::unexpected(c.error());
        break;
      case ObjectState::Pulled: {
        // A held replacement path recreates the criterion whatever is
        // selected: Google takes the edited text or match type only as a new
        // criterion, so every published field of it goes into that one, as
        // the drafts show (their `replacement` and `notInReplacement` marks).
        const Json& local = o.local.get();
        bool replacing = local.is_object() && std::ranges::any_of(local.items(), [&](const auto& item) {
                           return google_ads_edits::replacement_path(o, item.key());
                         });
        done = replacing ? replace(o, paths, out) : updates(types, o, paths, out);
        break;
      }
    }
    if (!done) return std::unexpected(done.error());
  }
  // Reached when each selected edit turned out equal to Google's value in `updates`, so there is
  // nothing left to publish.
  if (out.empty()) return std::unexpected(Refusal::ChangedSince);
  std::ranges::stable_sort(out, [](const Change& a, const Change& b) { return resource_rank(a) < resource_rank(b); });
  return out;
}

}  // namespace tarvo_engine::google_ads_publish
