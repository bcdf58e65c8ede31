// ingest/catalog/builtin_names.hpp: the names of the connectors built into the
// engine, which workspace-authored connectors may not take.
#pragma once
#include <array>
#include <string_view>

namespace tarvo_ingest::catalog {

// In the catalog's table order.
extern const std::array<std::string_view, 30> kBuiltinNames;

// Whether the name equals one of the built-in names exactly (byte for byte,
// case-sensitive). A built-in replaced by a draft still counts.
bool is_builtin(std::string_view name);

}  // namespace tarvo_ingest::catalog
