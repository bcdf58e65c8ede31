// ingest/run/reads_paths.hpp: values at dotted paths, as the readers of a run
// take them out of answers and records.
//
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

// The value at a path (the empty path: the whole value) taken out of
// `value`, which keeps a null in its place; none when nothing is there.
std::optional<nlohmann::ordered_json> take_at(nlohmann::ordered_json& value, std::string_view path);

// The records at a path: nothing or null gives none, a list its items, any
// other value itself.
std::vector<nlohmann::ordered_json> take_records(nlohmann::ordered_json& value, std::string_view path);

}  // namespace tarvo_ingest::run::paths
