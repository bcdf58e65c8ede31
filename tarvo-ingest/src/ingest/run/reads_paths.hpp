// ingest/run/reads_paths.hpp: values at dotted paths, as the readers of a run
// take them out of answers and records.
//
//   const Json* id = paths::at(record, "owner.id");     // "" is one empty key
//   auto id_text = paths::text(*id);                     // 42 -> "42", null -> none
//   auto list = paths::take_records(response, "data");   // moved out; null left behind
//
// Pure functions over JSON values; call them from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::run::paths {

// The value at a dotted path: objects by key, arrays by decimal index (one
// optional "+"); the empty path is one empty key. None when nothing is there.
const nlohmann::ordered_json* at(const nlohmann::ordered_json& value, std::string_view path);

// A string's characters, the compact JSON of any other value; none for null.
std::optional<std::string> text(const nlohmann::ordered_json& value);

// The value at a path (the empty path: the whole value) taken out of
// `value`, which keeps a null in its place; none when nothing is there.
std::optional<nlohmann::ordered_json> take_at(nlohmann::ordered_json& value, std::string_view path);

// The records at a path: nothing or null gives none, a list its items, any
// other value itself.
std::vector<nlohmann::ordered_json> take_records(nlohmann::ordered_json& value, std::string_view path);

}  // namespace tarvo_ingest::run::paths
