// engine/identity_graph/id_systems.hpp: the ID systems a workspace offers
// (built-in Email and Phone, the stored ones, one set per source and per
// customer model), finding one by key and checking that a mapping's owner
// may use it.
//
//   auto systems = id_systems(db);                          // listing order
//   auto key = system_for_key(*systems, "email");           // {email, shared, email}
//   auto ok = check_system_choice(*systems, MappingOwner::source(id), key);
//   auto added = add_id_system(db, {.name = "Loyalty", .key = "loyalty", .kind = "shared"});
//
// Nothing is cached: every listing reads the control database again.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/identity.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::identity_graph {

// One ID system as the engine offers it. At most one of the source and the
// model is set; a shared system has neither.
struct IdSystemOption {
  std::string key;
  std::string name;
  std::string kind;           // "shared", "device" or "record"
  std::string normalisation;  // "exact", "email" or "e164_phone"
  std::optional<std::string> source_id{};
  std::optional<std::string> model_id{};

  bool operator==(const IdSystemOption&) const = default;
};

// What a mapping needs of a system: an unknown stored kind reads as
// "record", an unknown normalisation as "exact".
struct IdSystemChoice {
  std::string key;
  std::string kind;
  std::string normalisation;

  bool operator==(const IdSystemChoice&) const = default;
};

// The source or the model that owns a mapping.
struct MappingOwner {
  enum class Kind { Source, Model };
  Kind kind = Kind::Source;
  std::string id;

  static MappingOwner source(std::string id) { return {Kind::Source, std::move(id)}; }
  static MappingOwner model(std::string id) { return {Kind::Model, std::move(id)}; }
};

// "<owner>_<first 8 of the id without hyphens>_user_id": the owner is the
// connector's name lower-cased, every other character than a letter or digit
// made "_" ("source" when that does not begin with a letter), or "model".
std::string record_system(std::string_view owner, std::string_view id);
// The same ending in "_device_id".
std::string device_system(std::string_view owner, std::string_view id);

// The connected sources that take part in identity (a connector of the
// catalogue that does not read its dataset in place), in trust order
// (setting "identity_trust"), then by lower-cased name.
std::expected<std::vector<control::sources::Source>, errs::Error> ordered_sources(control::ControlDb& db);

// Every ID system of the workspace, in listing order.
std::expected<std::vector<IdSystemOption>, errs::Error> id_systems(control::ControlDb& db);

// The model's own record and device systems.
std::vector<IdSystemOption> model_systems(const control::Model& model);

// The built-in Tarvo ID: key "tarvo_id", shared, exact; not among `id_systems`.
IdSystemOption tarvo_id_option();

// The system with exactly this key, or none.
std::optional<IdSystemChoice> system_for_key(const std::vector<IdSystemOption>& systems, std::string_view key);

// The system with the key when the owner may use it; else the sentence why not.
std::expected<IdSystemOption, errs::Error> check_system_choice(const std::vector<IdSystemOption>& systems,
                                                               const MappingOwner& owner, std::string_view key);

// The systems the stored identity column mappings name, by key; a key that
// names no system any more is left out.
std::expected<std::vector<IdSystemChoice>, errs::Error> extra_systems(control::ControlDb& db);

// A system the user asks to add.
struct NewIdSystem {
  std::string name;
  std::string key;
  std::string kind;
  std::optional<std::string> normalisation{};
  std::optional<std::string> source_id{};
};

// Checks the new system and stores it: a record or device system belongs to
// its source and compares exactly; a shared one belongs to no source. The
// first refusal is returned with its sentence and nothing is stored.
std::expected<control::IdentityIdSystem, errs::Error> add_id_system(control::ControlDb& db, const NewIdSystem& body);

}  // namespace tarvo_engine::identity_graph
