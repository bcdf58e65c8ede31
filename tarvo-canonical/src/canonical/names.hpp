// canonical/names.hpp: values written into canonical-events SQL.
//
//   names::literal("O'Brien");   // 'O''Brien'
//
// The one text-literal writer of the canonical-events SQL; it is the shared
// SQL quoting under a name of this subsystem. Pure, safe from any thread.
#pragma once
#include <string>
#include <string_view>

namespace tarvo_canonical::names {

// The text between single quotes, every single quote inside doubled.
std::string literal(std::string_view text);

}  // namespace tarvo_canonical::names
