// yaml/core_schema.hpp: what a scalar's text means under the YAML 1.2 core
// schema. Internal to the reader.
#pragma once
#include <string_view>

#include "yaml/node.hpp"

namespace yaml::core_schema {

// Fills kind, boolean, negative, magnitude and real of `node` from the text
// of an untagged plain scalar: null, boolean, integer, float, else string.
void resolve_plain(std::string_view text, Node& node);

// The same for a scalar tagged !!null, !!bool, !!int or !!float: false when
// the text is not a value of that kind.
bool resolve_as(Kind wanted, std::string_view text, Node& node);

}  // namespace yaml::core_schema
