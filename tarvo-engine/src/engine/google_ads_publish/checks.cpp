/*
 * Checks what the publish endpoint answers against the changes that were sent. `verify` handles
 * the validation answer: each change must come back unaltered, with names under the right
 * customer, an operation that fits it and current values that agree with it. `confirm` handles the
 * read-back after a publish and, once everything matches, writes the observed values and new names
 * into the batch. Both pair entries by position, and field values are compared through
 * `same_field_value`, which evens out differences of form first.
 */
#include "engine/google_ads_publish/checks.hpp"

#include <set>

#include "engine/google_ads_edits/values.hpp"

namespace tarvo_engine::google_ads_publish {
namespace {

// An empty text is not a number here. Nothing is converted, so an id of any length passes without
// overflow.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Gives the segment that stands for the resource in a Google resource name, or nullptr when the
// type list has no such resource or no segment for it. The pointer reaches into `types`.
const std::string* mutate_of(const google_ads_types::TypeList& types, std::string_view resource) {
  auto it = types.resources.find(std::string(resource));
  if (it == types.resources.end() || !it->second.mutate) return nullptr;
  return &*it->second.mutate;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The text member equals the optional text; a missing or non-text member
// asks for none.
bool names_match(const Json& object, std::string_view key, const std::optional<std::string>& expected) {
  const std::string* s = text_member(object, key);
  return s ? expected && *expected == *s : !expected;
}

// No value means that nothing is left after normalizing, which is how the comparisons recognize an
// empty field.
std::optional<Json> shaped(std::string_view resource, std::string_view path, const Json& v) {
  return google_ads_edits::normalized_value(google_ads_edits::comparable_value(resource, path, v));
}

Json value_at(const std::optional<ValueMap>& map, std::string_view path) {
  if (!map) return Json();
  const Json* v = member(*map, path);
  return v ? *v : Json();
}

bool same_opt(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Tests that one operation does what its change says. The entry must have a single member named
// after the resource, such as "adGroupCriterionOperation" for "ad_group_criterion". The exact
// member counts here and below keep a second operation from riding along in the same entry.
bool operation_fits(const google_ads_types::TypeList& types, std::string_view customer, const Change& c,
                    const Json& o) {
  if (!o.is_object() || o.size() != 1) return false;
  auto it = o.find(lower_camel(c.resource) + "Operation");
  if (it == o.end() || !it->is_object()) return false;
  const Json& inner = *it;
  switch (c.op) {
    case Op::Remove:
      return inner.size() == 1 && names_match(inner, "remove", c.resource_name);
    case Op::Create: {
      if (inner.size() != 1) return false;
      const Json* create = member(inner, "create");
      if (!create || !create->is_object()) return false;
      auto key = parent_key(c.resource);
      // A creation must not name itself; the new name is only learned from the read-back, as
      // `new_resource_name`. Kinds without a parent key cannot be created at all.
      if (!key || create->contains("resourceName")) return false;
      if (!names_match(*create, *key, c.parent)) return false;
      return operation_matches(c, *create);
    }
    case Op::Update: {
      std::set<std::string> mask;
      // The mask is split at its commas into a set, so "status,cpc_bid_micros" and the reverse
      // order are equal. A missing mask leaves the set empty, which cannot match a change that has
      // fields.
      if (const std::string* m = text_member(inner, "updateMask")) {
        std::size_t start = 0;
        for (;;) {
          auto comma = m->find(',', start);
          mask.insert(m->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      const Json* update = member(inner, "update");
      if (!update || !update->is_object() || inner.size() != 2) return false;
      std::set<std::string> paths;
      for (const auto& f : c.fields) paths.insert(f.path);
      // The sets must be equal both ways: an extra mask path would touch a field nobody selected,
      // and an absent one would leave an edit unsent.
      if (mask != paths) return false;
      if (!names_match(*update, "resourceName", c.resource_name)) return false;
      return operation_matches(c, *update);
    }
  }
  (void)types;
  (void)customer;
  return false;
}

// Names that are absent pass; those present must belong to this customer and to the right kind. An
// owner has to be an "ad_group_ad", and a parent is accepted only for the two criterion kinds,
// each with its own kind of parent.
bool names_fit(const google_ads_types::TypeList& types, std::string_view customer, const Change& c) {
  if (c.resource_name && !resource_name_fits(types, customer, c.resource, *c.resource_name)) return false;
  if (c.owner && !resource_name_fits(types, customer, "ad_group_ad", *c.owner)) return false;
  if (c.parent) {
    if (c.resource == "campaign_criterion") return resource_name_fits(types, customer, "campaign", *c.parent);
    if (c.resource == "ad_group_criterion") return resource_name_fits(types, customer, "ad_group", *c.parent);
    return false;
  }
  return true;
}

// Compares the values that came with the validation answer to those the change was built on:
// `before` for an update, the identity for a removal. A difference means Google's side has moved
// on since the mirror was read. A creation has nothing to compare.
bool current_fits(const Change& c, const VerifiedChange& v) {
  switch (c.op) {
    case Op::Update:
      if (!v.current) return false;
      for (const auto& f : c.fields)
        if (!same_field_value(c.resource, f.path, value_at(v.current, f.path), f.before)) return false;
      return true;
    case Op::Remove:
      if (!v.current || !c.identity) return false;
      for (const auto& iv : *c.identity)
        if (!same_field_value(c.resource, iv.path, value_at(v.current, iv.path), iv.value)) return false;
      return true;
    case Op::Create:
      return true;
  }
  return false;
}

// The text after the parent's last "/", or the whole parent.
std::string_view parent_id(std::string_view parent) {
  // "customers/1/adGroups/22" gives "22".
  auto slash = parent.rfind('/');
  return slash == std::string_view::npos ? parent : parent.substr(slash + 1);
}

// A new criterion's name must consist of its parent's id, a tilde and digits. For customer 1, ad
// group 22 and the segment "adGroupCriteria", "customers/1/adGroupCriteria/22~33" fits and a name
// under ad group 23 does not.
bool created_name_fits(const google_ads_types::TypeList& types, std::string_view customer, const Change& c,
                       std::string_view name) {
  if (!c.parent) return false;
  const std::string* mutate = mutate_of(types, c.resource);
  if (!mutate) return false;
  std::string prefix =
      "customers/" + std::string(customer) + "/" + *mutate + "/" + std::string(parent_id(*c.parent)) + "~";
  return name.starts_with(prefix) && digits(name.substr(prefix.size()));
}

// With `identity_only`, fields outside the identity are passed over and only those that tell which
// criterion it is must match; otherwise every field must. An entry without values never matches.
bool observed_values_match(const Change& c, const Observed& ob, bool identity_only) {
  if (!ob.values) return false;
  for (const auto& f : c.fields) {
    if (identity_only) {
      bool identifies =
          c.identity && std::ranges::any_of(*c.identity, [&](const auto& iv) { return iv.path == f.path; });
      if (!identifies) continue;
    }
    if (!same_field_value(c.resource, f.path, value_at(ob.values, f.path), f.after)) return false;
  }
  return true;
}

}  // namespace

std::string lower_camel(std::string_view name) { return google_ads_edits::camel_case(name); }

// The member under which a creation names its parent; none for the kinds that `operation_fits`
// does not let be created.
std::optional<std::string> parent_key(std::string_view resource) {
  if (resource == "campaign_criterion") return "campaign";
  if (resource == "ad_group_criterion") return "adGroup";
  return std::nullopt;
}

// After the prefix come one or more runs of digits joined by tildes. "22" and "22~33" fit, "22~"
// does not, because the empty rest after the last tilde is no number.
bool resource_name_fits(const google_ads_types::TypeList& types, std::string_view customer_id,
                        std::string_view resource, std::string_view name) {
  const std::string* mutate = mutate_of(types, resource);
  if (!mutate) return false;
  std::string prefix = "customers/" + std::string(customer_id) + "/" + *mutate + "/";
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest.empty()) return false;
  for (;;) {
    auto tilde = rest.find('~');
    if (!digits(rest.substr(0, tilde))) return false;
    if (tilde == std::string_view::npos) return true;
    rest.remove_prefix(tilde + 1);
  }
}

// Two empty values are equal even when they are empty in different ways; an empty and a non-empty
// one never are.
bool same_field_value(std::string_view resource, std::string_view path, const Json& a, const Json& b) {
  auto x = shaped(resource, path, a);
  auto y = shaped(resource, path, b);
  if (!x || !y) return !x && !y;
  return same_json(*x, *y);
}

// Compares each field's `after` with the value in the operation. Unlike the flat maps above, the
// operation is nested and in camel case, so "keyword.match_type" is found by going to "keyword"
// and then to "matchType".
bool operation_matches(const Change& change, const Json& object) {
  for (const auto& f : change.fields) {
    const Json* at = &object;
    std::string_view rest = f.path;
    for (;;) {
      auto dot = rest.find('.');
      at = at->is_object() ? member(*at, lower_camel(rest.substr(0, dot))) : nullptr;
      if (!at || dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // A path that breaks off compares as null, so it matches only when `after` is empty too.
    if (!same_field_value(change.resource, f.path, at ? *at : Json(), f.after)) return false;
  }
  return true;
}

// Stricter than `same_field_value`: values must be equal as JSON, with 5 and 5.0 different, and
// the identity and fields must come in the same order. An echo of the sorted list that was sent
// meets this.
bool same_change(const Change& a, const Change& b) {
  if (a.key != b.key || a.op != b.op || a.resource != b.resource || !same_opt(a.resource_name, b.resource_name) ||
      !same_opt(a.parent, b.parent) || !same_opt(a.owner, b.owner) || !same_opt(a.replaces, b.replaces))
    return false;
  if (a.identity.has_value() != b.identity.has_value()) return false;
  if (a.identity) {
    if (a.identity->size() != b.identity->size()) return false;
    for (std::size_t i = 0; i < a.identity->size(); ++i)
      if ((*a.identity)[i].path != (*b.identity)[i].path || !same_json((*a.identity)[i].value, (*b.identity)[i].value))
        return false;
  }
  if (a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    const auto& x = a.fields[i];
    const auto& y = b.fields[i];
    if (x.path != y.path || !same_json(x.before, y.before) || !same_json(x.after, y.after)) return false;
  }
  return true;
}

// Gives the checked parts of the answer, or nothing at the first mismatch; there is no partly
// accepted answer. The response is taken by value so that its parts can be moved into the result.
std::optional<VerifiedAnswer> verify(const google_ads_types::TypeList& types, std::string_view customer_id,
                                     const std::vector<Change>& changes, Response answer) {
  if (answer.state != State::Validated || !answer.proof || !answer.changes || !answer.operations) return std::nullopt;
  if (!answer.operations->is_array()) return std::nullopt;
  // The loop indexes both lists by the position of the change, so their sizes have to be settled
  // first.
  if (answer.changes->size() != changes.size() || answer.operations->size() != changes.size()) return std::nullopt;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    const VerifiedChange& v = (*answer.changes)[i];
    if (!same_change(v.change, c)) return std::nullopt;
    // These two belong to the read-back of a publish and have no place in the answer to a
    // validation.
    if (v.new_resource_name || v.observed) return std::nullopt;
    if (!names_fit(types, customer_id, c)) return std::nullopt;
    if (!operation_fits(types, customer_id, c, (*answer.operations)[i])) return std::nullopt;
    if (!current_fits(c, v)) return std::nullopt;
  }
  return VerifiedAnswer{.changes = std::move(*answer.changes),
                        .proof = std::move(*answer.proof),
                        .operations = std::move(*answer.operations),
                        .currency = std::move(answer.currency)};
}

// Keyed by path and with values in comparable form, so two identities can be compared whatever
// order or spelling they were written in.
IdentityKey identity_key(std::string_view resource, const std::vector<IdentityValue>& identity) {
  IdentityKey out;
  for (const auto& iv : identity) out[iv.path] = shaped(resource, iv.path, iv.value);
  return out;
}

bool same_identity_key(const IdentityKey& a, const IdentityKey& b) {
  if (a.size() != b.size()) return false;
  // Walks both maps in step, which works because equal sets of keys are visited in the same order.
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.has_value() != y->second.has_value()) return false;
    if (x->second && !same_json(*x->second, *y->second)) return false;
  }
  return true;
}

// Accepts the read-back only if every entry proves its change. `identity_only` loosens the test
// for creations alone; updates are still compared in every field.
bool confirm(const google_ads_types::TypeList& types, const Response& answer, ChangeBatch& batch, bool identity_only) {
  if (!answer.observed || answer.observed->size() != batch.changes.size()) return false;
  std::map<std::string, const Change*> removed;
  // The removed names are gathered first, because a creation may come back under a name that this
  // same batch removed, and that needs a closer look below.
  for (const auto& v : batch.changes)
    if (v.change.op == Op::Remove && v.change.resource_name) removed.emplace(*v.change.resource_name, &v.change);
  std::set<std::string> created;
  for (std::size_t i = 0; i < batch.changes.size(); ++i) {
    const Change& c = batch.changes[i].change;
    const Observed& ob = (*answer.observed)[i];
    // Entries are paired by position; the key makes sure that a shuffled answer is not taken for a
    // match.
    if (ob.key != c.key) return false;
    switch (c.op) {
      case Op::Remove:
        if (ob.resource_name != c.resource_name || ob.new_resource_name) return false;
        // A removal is proved by values that are absent or empty. Anything still observed means
        // the object is there.
        if (ob.values && !ob.values->empty()) return false;
        break;
      case Op::Update:
        if (ob.resource_name != c.resource_name || ob.new_resource_name) return false;
        if (!observed_values_match(c, ob, false)) return false;
        break;
      case Op::Create: {
        if (!ob.new_resource_name) return false;
        const std::string& n = *ob.new_resource_name;
        bool fits = created_name_fits(types, batch.customer_id, c, n);
        if (auto r = removed.find(n); r != removed.end()) {
          const Change& gone = *r->second;
          // A name removed in this batch may come back only for a criterion identified by a
          // location, and only if its identity differs from the removed one. Turning a targeted
          // location into an excluded one passes: same constant, "negative" false before and true
          // now. A keyword that comes back under its removed name does not, since that may be the
          // old one still standing.
          bool location = c.identity && std::ranges::any_of(*c.identity, [](const auto& iv) {
                            return iv.path == "location.geo_target_constant";
                          });
          if (!gone.identity || !c.identity || c.identity->empty() || !location ||
              same_identity_key(identity_key(gone.resource, *gone.identity), identity_key(c.resource, *c.identity)) ||
              !fits)
            return false;
        } else if (!fits) {
          return false;
        }
        if (ob.resource_name) return false;
        // Two creations may not claim the same new name, or one object would prove both.
        if (!created.insert(n).second) return false;
        if (!observed_values_match(c, ob, identity_only)) return false;
        break;
      }
    }
  }
  // Written in a second pass, after every entry has been accepted, so a false result leaves the
  // batch as it was.
  for (std::size_t i = 0; i < batch.changes.size(); ++i) {
    const Observed& ob = (*answer.observed)[i];
    batch.changes[i].new_resource_name = ob.new_resource_name;
    batch.changes[i].observed = ob.values;
  }
  return true;
}

}  // namespace tarvo_engine::google_ads_publish
