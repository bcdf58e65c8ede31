/*
 * Builds the list of ID systems a workspace offers and judges keys against it. id_systems joins
 * two fixed entries, the stored rows, keys generated from a source's connector and id, and keys of
 * models whose User mapping has no source. Generated keys are derived again on each listing, so
 * the text made from an owner and id must stay the same or saved mappings no longer match.
 * system_for_key and check_system_choice work on a list the caller already holds and read no
 * database. extra_systems and add_id_system build the list themselves, the latter under a hold
 * that also covers its insert.
 */
#include "engine/identity_graph/id_systems.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "engine/control/control_db.hpp"
#include "engine/control/identity.hpp"
#include "engine/identity_graph/refusal.hpp"
#include "engine/identity_graph/trust.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::identity_graph {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "My-Shop 2" gives "my_shop_2", while "3pl" and an empty name both give "source". The test is on
// ASCII bytes, so a character of several UTF-8 bytes becomes as many underscores. The leading
// letter matters because snake_key demands one of the keys users add.
std::string owner_part(std::string_view owner) {
  std::string out;
  out.reserve(owner.size());
  for (char c : owner) out.push_back(ascii_letter(c) || ascii_digit(c) ? text::ascii_lower(c) : '_');
  if (out.empty() || !ascii_letter(out.front())) return "source";
  return out;
}

// "0a1b-2c3d-4e5f" gives "0a1b2c3d": hyphens are skipped before counting, so they use up none of
// the eight places. A shorter id is taken whole. Ids that agree in these eight characters give the
// same part.
std::string id_part(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() == 8) break;
    if (c != '-') out.push_back(c);
  }
  return out;
}

// With owner "shop", id "0a1b2c3d-4e5f" and ending "user_id" the key is "shop_0a1b2c3d_user_id".
// scope_of takes this apart again and relies on the ending holding exactly one underscore.
std::string scoped(std::string_view owner, std::string_view id, std::string_view ending) {
  return fmt::format("{}_{}_{}", owner_part(owner), id_part(id), ending);
}

// The key before its second-last "_": the owner and id parts of a scoped key.
std::string_view scope_of(std::string_view key) {
  // In "shop_0a1b2c3d_user_id" the last underscore stands before "id" and the second-last before
  // "user", which leaves "shop_0a1b2c3d". The test for zero keeps last - 1 from wrapping round to
  // npos, which would search the whole key again. A key with fewer than two underscores comes back
  // whole. The result is a view into the argument, so the key must outlive it.
  auto last = key.rfind('_');
  if (last == std::string_view::npos || last == 0) return key;
  auto second = key.rfind('_', last - 1);
  if (second == std::string_view::npos) return key;
  return key.substr(0, second);
}

// A system offered for each source that id_systems lists. The suffix follows the source's scope in
// the key, and the kind also decides whether that scope is cut from the device key or the record
// key.
struct SourceOption {
  std::string_view suffix;
  std::string_view name;
  std::string_view kind;
};

constexpr std::array<SourceOption, 5> kSourceOptions{{
    {"device_id", "Device ID", "device"},
    {"cookie_id", "Cookie ID", "device"},
    {"customer_id", "Customer ID", "record"},
    {"click_id", "Click ID", "record"},
    {"onesignal_id", "OneSignal ID", "device"},
}};

bool listed(const std::vector<IdSystemOption>& systems, std::string_view key) {
  return std::any_of(systems.begin(), systems.end(), [&](const IdSystemOption& s) { return s.key == key; });
}

// Keys a user may not add. "tarvo_id" has to be named here because id_systems does not list it, so
// the check for an existing key would let it through. The bare source suffixes are here too, since
// in the listing they appear only behind a scope, as in "shop_0a1b2c3d_click_id".
constexpr std::array<std::string_view, 10> kReservedKeys{"name",        "email",       "phone",     "user_id",
                                                         "tarvo_id",    "click_id",    "device_id", "cookie_id",
                                                         "customer_id", "onesignal_id"};

// 1 to 64 characters of a to z, 0 to 9 and "_", beginning with a letter.
bool snake_key(std::string_view key) {
  if (key.empty() || key.size() > 64 || key.front() < 'a' || key.front() > 'z') return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '_'; });
}

}  // namespace

std::string record_system(std::string_view owner, std::string_view id) { return scoped(owner, id, "user_id"); }

std::string device_system(std::string_view owner, std::string_view id) { return scoped(owner, id, "device_id"); }

std::expected<std::vector<control::sources::Source>, errs::Error> ordered_sources(control::ControlDb& db) {
  auto order = trust_order(db);
  if (!order) return std::unexpected(std::move(order.error()));
  auto all = control::sources::sources(db);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<control::sources::Source> kept;
  for (auto& s : *all) {
    auto connector = tarvo_ingest::catalog::find(s.connector);
    // Sources dropped here get no generated systems in id_systems either, as that listing is built
    // from this result.
    if (!connector || connector->manifest.in_place) continue;
    kept.push_back(std::move(s));
  }
  // A source missing from the trust order gets the order's size as its position and so sorts after
  // all those named. With the order {b, a}, sources a, b and c get 1, 0 and 2 and come out as b,
  // a, c.
  auto position = [&](const control::sources::Source& s) {
    auto it = std::find(order->begin(), order->end(), s.id);
    return static_cast<std::size_t>(it - order->begin());
  };
  // Equal positions fall back to the name; sources that also share the lower-cased name keep the
  // order they were read in, because the sort is stable.
  std::stable_sort(kept.begin(), kept.end(), [&](const control::sources::Source& a, const control::sources::Source& b) {
    auto pa = position(a);
    auto pb = position(b);
    if (pa != pb) return pa < pb;
    return text::ascii_lower(a.name) < text::ascii_lower(b.name);
  });
  return kept;
}

std::expected<std::vector<IdSystemOption>, errs::Error> id_systems(control::ControlDb& db) {
  // The order of the steps is part of the result: system_for_key and check_system_choice take the
  // first entry with a key, and the source entries below are skipped when their key is already
  // listed. Stored systems therefore go in before the generated ones and win over them.
  std::vector<IdSystemOption> out{
      {.key = "email", .name = "Email", .kind = "shared", .normalisation = "email"},
      {.key = "phone", .name = "Phone", .kind = "shared", .normalisation = "e164_phone"},
  };
  auto stored = control::identity_id_systems(db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (auto& s : *stored) {
    out.push_back({.key = std::move(s.key),
                   .name = std::move(s.name),
                   .kind = std::move(s.kind),
                   .normalisation = std::move(s.normalisation),
                   .source_id = std::move(s.source_id)});
  }
  auto sources = ordered_sources(db);
  if (!sources) return std::unexpected(std::move(sources.error()));
  for (const auto& source : *sources) {
    std::string record = record_system(source.connector, source.id);
    std::string device = device_system(source.connector, source.id);
    if (!listed(out, record)) {
      out.push_back({.key = record,
                     .name = fmt::format("{} record ID", source.name),
                     .kind = "record",
                     .normalisation = "exact",
                     .source_id = source.id});
    }
    for (const auto& option : kSourceOptions) {
      // For the scope "shop_0a1b2c3d" and the suffix "click_id" the key is
      // "shop_0a1b2c3d_click_id". The "device_id" option rebuilds the source's device key, which
      // is how that system enters the list without a push of its own.
      std::string key = fmt::format("{}_{}", scope_of(option.kind == "device" ? device : record), option.suffix);
      // 64 is also the longest key snake_key accepts. The cut comes before the duplicate check, so
      // options whose keys become equal through it are listed once.
      if (key.size() > 64) key.resize(64);
      if (listed(out, key)) continue;
      out.push_back({.key = std::move(key),
                     .name = std::string(option.name),
                     .kind = std::string(option.kind),
                     .normalisation = "exact",
                     .source_id = source.id});
    }
  }
  auto users = control::user_mappings(db);
  if (!users) return std::unexpected(std::move(users.error()));
  for (const auto& user : *users) {
    // A model whose User mapping names a source gets no systems of its own here. A mapping whose
    // model no longer exists is passed over and does not fail the listing.
    if (user.source_id) continue;
    auto model = control::model(db, user.model_id);
    if (!model) return std::unexpected(std::move(model.error()));
    if (!*model) continue;
    for (auto& s : model_systems(**model)) out.push_back(std::move(s));
  }
  return out;
}

// The owner text is the fixed word "model", so a model with id "0a1b2c3d-4e5f" gets
// "model_0a1b2c3d_user_id" and "model_0a1b2c3d_device_id". Renaming the model changes the shown
// record name but neither key.
std::vector<IdSystemOption> model_systems(const control::Model& model) {
  return {
      {.key = record_system("model", model.id),
       .name = fmt::format("{} record ID", model.name),
       .kind = "record",
       .normalisation = "exact",
       .model_id = model.id},
      {.key = device_system("model", model.id),
       .name = "Device ID",
       .kind = "device",
       .normalisation = "exact",
       .model_id = model.id},
  };
}

// A caller that wants to accept this system must add it to the list itself; against the plain
// id_systems list, check_system_choice refuses "tarvo_id" as unknown.
IdSystemOption tarvo_id_option() {
  return {.key = "tarvo_id", .name = "Tarvo ID", .kind = "shared", .normalisation = "exact"};
}

std::optional<IdSystemChoice> system_for_key(const std::vector<IdSystemOption>& systems, std::string_view key) {
  for (const auto& s : systems) {
    if (s.key != key) continue;
    // The choice starts with the fallbacks, and a stored value replaces one only when it is a
    // known word. Code that uses the choice can therefore rely on three possible kinds and three
    // possible normalisations.
    IdSystemChoice choice{.key = s.key, .kind = "record", .normalisation = "exact"};
    if (s.kind == "shared" || s.kind == "device" || s.kind == "record") choice.kind = s.kind;
    if (s.normalisation == "email" || s.normalisation == "e164_phone" || s.normalisation == "exact") {
      choice.normalisation = s.normalisation;
    }
    return choice;
  }
  return std::nullopt;
}

std::expected<IdSystemOption, errs::Error> check_system_choice(const std::vector<IdSystemOption>& systems,
                                                               const MappingOwner& owner, std::string_view key) {
  auto it = std::find_if(systems.begin(), systems.end(), [&](const IdSystemOption& s) { return s.key == key; });
  if (it == systems.end()) return std::unexpected(refusal("Unknown ID system for this workspace."));
  // Each branch refuses the other type of owner outright and then compares ids within its own. For
  // the source "s1", a system of "s1" passes, one of "s2" or of a model is refused, and a shared
  // system passes because both its ids are empty.
  if (owner.kind == MappingOwner::Kind::Model) {
    if (it->source_id || (it->model_id && *it->model_id != owner.id)) {
      return std::unexpected(
          refusal("That ID system belongs to a source. Pick a shared ID system or one of this model."));
    }
  } else if (it->model_id || (it->source_id && *it->source_id != owner.id)) {
    return std::unexpected(
        refusal("That ID system belongs to another source. Pick a shared ID system or one of this source."));
  }
  return *it;
}

std::expected<std::vector<IdSystemChoice>, errs::Error> extra_systems(control::ControlDb& db) {
  auto mappings = control::identity_mappings(db);
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  // The set removes repeats and sorts, so a system used by many columns is returned once and the
  // result runs in byte order of the keys, not in listing order.
  std::set<std::string> keys;
  for (const auto& m : *mappings) keys.insert(m.id_system);
  auto systems = id_systems(db);
  if (!systems) return std::unexpected(std::move(systems.error()));
  std::vector<IdSystemChoice> out;
  for (const auto& key : keys) {
    if (auto choice = system_for_key(*systems, key)) out.push_back(std::move(*choice));
  }
  return out;
}

std::expected<control::IdentityIdSystem, errs::Error> add_id_system(control::ControlDb& db, const NewIdSystem& body) {
  auto refuse = [](std::string message) { return std::unexpected(refusal(std::move(message))); };
  std::string_view name = text::trim_unicode(body.name);
  // Cutting to 80 characters leaves the size unchanged exactly when the name has no more than 80.
  // The name is measured after trimming, and the trimmed form is what gets stored; the key is not
  // trimmed, so a space around it is refused below.
  if (name.empty() || text::first_chars(name, 80).size() != name.size()) {
    return refuse("Name must be 1 to 80 characters.");
  }
  if (!snake_key(body.key)) return refuse("Key must be snake_case and start with a letter.");
  if (std::find(kReservedKeys.begin(), kReservedKeys.end(), body.key) != kReservedKeys.end()) {
    return refuse(fmt::format("{} is a built-in identifier type. Choose another key.", body.key));
  }
  // The key's check and the insert under one hold: an add of the same key
  // at once is then told the key exists, not SQLite's uniqueness failure.
  control::ControlDb::Hold hold(db);
  auto systems = id_systems(db);
  if (!systems) return std::unexpected(std::move(systems.error()));
  if (listed(*systems, body.key)) return refuse(fmt::format("An ID system with the key {} already exists.", body.key));
  control::IdentityIdSystem row{.key = body.key, .name = std::string(name), .kind = body.kind};
  if (body.kind == "record" || body.kind == "device") {
    if (!body.source_id) return refuse("Choose the source this ID belongs to.");
    auto source = control::sources::source(db, *body.source_id);
    if (!source) return std::unexpected(std::move(source.error()));
    if (!*source) return refuse(fmt::format("Source ID {} is not connected.", *body.source_id));
    // Any normalisation in the request is ignored for record and device systems, just as the
    // shared branch ignores a source id.
    row.normalisation = "exact";
    row.source_id = body.source_id;
  } else if (body.kind == "shared") {
    row.normalisation = body.normalisation.value_or("exact");
    if (row.normalisation != "exact" && row.normalisation != "email" && row.normalisation != "e164_phone") {
      return refuse("Choose how values are written.");
    }
  } else {
    return refuse("Choose what the ID is.");
  }
  if (auto stored = control::insert_identity_id_system(db, row); !stored)
    return std::unexpected(std::move(stored.error()));
  return row;
}

}  // namespace tarvo_engine::identity_graph
