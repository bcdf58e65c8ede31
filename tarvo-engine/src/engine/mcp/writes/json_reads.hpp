// engine/mcp/writes/json_reads.hpp: reading members of the JSON the write
// tools are given or answered, where a missing member, a member of another
// type and a value that is no object all read as absent.
//
//   if (const auto* id = text_member(card, "id")) use(*id);
//   for (const auto& row : list_or_empty(post, "previews")) …
//
// Pure functions; the pointers and references point into the value read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::mcp::writes::reads {

// The member, or none when `object` is no object or lacks it.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, std::string_view key);
// The member's text, or none when it is absent or not a text.
const std::string* text_member(const nlohmann::ordered_json& object, std::string_view key);
// The member's text, or `fallback` when it is absent or not a text.
std::string text_or(const nlohmann::ordered_json& object, std::string_view key, std::string_view fallback);
// A copy of the member, null when it is absent.
nlohmann::ordered_json copy_or_null(const nlohmann::ordered_json& object, std::string_view key);
// The member when it is an array, else an empty array.
const nlohmann::ordered_json& list_or_empty(const nlohmann::ordered_json& object, std::string_view key);
// Whether the member is absent or null.
bool null_or_absent(const nlohmann::ordered_json& object, std::string_view key);
// The value as a signed 64-bit whole number: none for a fraction (1.0
// included), a larger number or anything else.
std::optional<std::int64_t> whole_number(const nlohmann::ordered_json* value);

}  // namespace tarvo_engine::mcp::writes::reads
