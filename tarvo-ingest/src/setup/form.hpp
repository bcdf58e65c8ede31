// setup/form.hpp: the form a user fills in to connect a source, and the
// check of what was entered.
//
//   auto token = setup::Field::make("token", "API token", setup::FieldKind::Secret, "auth");
//   token.sensitive = true;
//   token.rule = setup::Rule::length(32, "The token has 32 characters");
//   auto split = setup::split_setup({token, region}, entered);
//   // split->first: plain settings, split->second: secrets, both in form order
//
// A failed check names the first field at fault in a sentence the user
// reads ("API token is required."); nothing is split then.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/ingest_error.hpp"

namespace tarvo_ingest::setup {

enum class FieldKind : std::uint8_t { Text, Secret, Choice, Date, Toggle, Timezone, Json, List };

// One choice of a `choice` field.
struct FieldOption {
  std::string value;
  std::string label;
};

struct Section {
  std::string key;
  std::string title;
  std::string description;
};

// An option read at setup time for a field whose choices come from a list.
struct Choice {
  std::string value;
  std::string label;
  // Text keys to JSON values, kept with the source's settings when picked;
  // none for a choice without details.
  std::shared_ptr<const nlohmann::ordered_json> details;
};

// An extra check of a text value; `message` is what the user reads.
struct Rule {
  struct Digits {};
  struct Length {
    std::size_t characters = 0;  // Unicode scalar values, not bytes
  };
  struct Check {
    std::function<bool(std::string_view)> test;
  };
  std::variant<Digits, Length, Check> kind;
  std::string message;

  static Rule digits(std::string message);
  static Rule length(std::size_t characters, std::string message);
  static Rule check(std::function<bool(std::string_view)> test, std::string message);

  // Whether the (trimmed) text passes.
  bool accepts(std::string_view text) const;
};

struct Field {
  std::string key;
  std::string label;
  FieldKind kind = FieldKind::Text;
  std::string section;
  std::vector<FieldOption> options;
  std::optional<std::string> placeholder;
  std::optional<std::string> help;
  std::optional<std::string> options_from;
  // The value used when nothing is entered; none without a default.
  std::shared_ptr<const nlohmann::ordered_json> default_value;
  std::optional<Rule> rule;
  bool required = true;
  bool sensitive = false;
  bool allow_custom = false;
  bool run_only = false;

  // A required, plain field without options, default or rule.
  static Field make(std::string key, std::string label, FieldKind kind, std::string section);
};

// Checks the entered values (a JSON object) against the fields, in form
// order, and splits them into plain settings and secrets (first and second),
// each a JSON object in field order. Texts are stored trimmed; keys that
// belong to no field are dropped. The first failing field gives a `config`
// error.
std::expected<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>, error::IngestError> split_setup(
    std::span<const Field> fields, const nlohmann::ordered_json& values);

// The name proposed for a new source: the connector's display name,
// followed by the value of its naming field when one was entered
// ("Google Ads 1234567890").
std::string default_source_name(std::string_view display_name, const std::optional<std::string>& name_field,
                                const nlohmann::ordered_json& values);

}  // namespace tarvo_ingest::setup
