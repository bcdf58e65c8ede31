// engine/control/definitions.hpp: data definitions, the display name, description
// and visibility the user gives events, event properties and user
// properties (data subjects), and the data type sampling found for each.
//
//   auto id = prop_subject("Order Completed", "amount");  // "event:Order%20Completed/prop:amount"
//   change_definition(db, {.subject_id = id, .display_name = "Amount"});
//   merge_sampled_types(db, {{id, "number"}});             // "mixed" once two types were seen
//
// A subject has at most one "manual" row (what the user set) and one
// "sampled" row (the sampled type). Subject ids are used exactly as given.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errs/failure.hpp"

namespace tarvo_engine::control {

class ControlDb;

// "event:" and the encoded event name.
std::string event_subject(std::string_view event);
// The event's subject id, "/prop:" and the encoded property name.
std::string prop_subject(std::string_view event, std::string_view property);
// "event:$user/prop:" and the encoded property name.
std::string user_prop_subject(std::string_view property);
// ASCII letters, digits and - _ . ! ~ * ' ( ) are kept; every other byte is
// written "%XX" (upper-case hex), so an event named "$user" never collides
// with the user pseudo-event.
std::string encode_component(std::string_view name);

struct Definition {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> status;     // "active" or "hidden"
  std::optional<std::string> data_type;  // the sampled type, or "mixed"

  bool operator==(const Definition&) const = default;
};

struct DefinitionChange {
  std::string subject_id{};
  std::optional<std::string> display_name{};  // blank after trimming clears it
  std::optional<std::string> description{};   // likewise
  std::optional<std::string> status{};
};

enum class DefinitionErrorKind {
  NotAnEvent,  // "Only events and their properties have definitions."
  BadStatus,   // "A status is active or hidden."
  Storage,     // SQLite's own error
};

// The kind to branch on and the sentence with its causes; message(e) is the
// sentence a person reads.
using DefinitionError = errs::Failure<DefinitionErrorKind>;

using Definitions = std::unordered_map<std::string, Definition>;
using SampledTypes = std::unordered_map<std::string, std::optional<std::string>>;

std::expected<Definitions, DefinitionError> definitions(ControlDb& db);
// The subject's definition after the change, with its sampled type.
std::expected<Definition, DefinitionError> change_definition(ControlDb& db, const DefinitionChange& change);
// Merges each given type into the subject's stored one (absent keeps, equal
// keeps, different gives "mixed") and gives every subject's merged type.
// All or nothing. The stored types are read and written under one hold of
// the lock, so two merges running at once cannot lose a "mixed".
std::expected<SampledTypes, DefinitionError> merge_sampled_types(
    ControlDb& db, const std::vector<std::pair<std::string, std::optional<std::string>>>& types);

}  // namespace tarvo_engine::control
