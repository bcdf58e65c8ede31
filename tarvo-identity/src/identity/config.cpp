// identity/config.cpp: the ID-system sets and the configuration text.
#include "identity/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "decode/decoder.hpp"

namespace tarvo_identity::config {

namespace {

// Draws from a configuration the ascending, repeat-free key lists used to sort identifiers into
// groups, and renders the configuration as one line of text. Both are computed afresh on each call
// from the fields alone, so neither can lag behind a changed configuration.
void sort_unique(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

std::string list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + decode::debug_quoted(texts[i]);
  return out + "]";
}

// An absent value prints as a bare None, while a present one is wrapped and quoted, so the string
// "None" still reads differently from no value.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", decode::debug_quoted(*value)) : "None";
}

}  // namespace

// The three tests are independent: a system of kind "device" with normalisation "email" lands in
// both sets. A system without a normalisation matches neither text.
IdSystems IdentityConfig::systems() const {
  IdSystems sets;
  for (const auto& s : registry) {
    if (s.kind == "device") sets.devices.push_back(s.type_key);
    if (s.normalisation == "email") sets.emails.push_back(s.type_key);
    if (s.normalisation == "e164_phone") sets.phones.push_back(s.type_key);
  }
  sets.pointers = pointer_systems;
  // Sorting is a promise to callers that search by bisection; b, a, b becomes a, b.
  for (auto* keys : {&sets.devices, &sets.emails, &sets.phones, &sets.pointers}) sort_unique(*keys);
  return sets;
}

std::string text(const IdentityConfig& c) {
  std::string registry = "[";
  for (std::size_t i = 0; i < c.registry.size(); ++i) {
    const auto& s = c.registry[i];
    registry +=
        fmt::format("{}IdSystem {{ type_key: {}, kind: {}, normalisation: {} }}", i ? ", " : "",
                    decode::debug_quoted(s.type_key), decode::debug_quoted(s.kind), optional_text(s.normalisation));
  }
  registry += "]";
  std::string trust = "{";
  for (const auto& [key, value] : c.source_trust) {
    // The text starts as a lone brace, so a length above 1 means an entry is already there and a
    // comma is due.
    trust += fmt::format("{}{}: {}", trust.size() > 1 ? ", " : "", decode::debug_quoted(key), value);
  }
  trust += "}";
  return fmt::format(
      "IdentityConfig {{ account_id: {}, registry: {}, source_trust: {}, trust_by_source: {}, "
      "max_identifier_degree: {}, pointer_systems: {}, inputs: {}, previous_identifiers: {}, scoped: {} }}",
      decode::debug_quoted(c.account_id), registry, trust, c.trust_by_source, c.max_identifier_degree,
      list(c.pointer_systems), list(c.inputs), optional_text(c.previous_identifiers), c.scoped);
}

}  // namespace tarvo_identity::config
