// engine/mcp/writes/encode.hpp: an id a write tool puts into an engine path.
//
//   writes::segment("a/b?c");   // "a%2Fb%3Fc"
//   writes::segment("5f0c-9_a"); // unchanged
//
// Every byte other than an ASCII letter, an ASCII digit, "-" and "_" is
// written as "%" and two upper-case hexadecimal digits, so no character of
// the id can end its segment, start a query or step to another path ("."
// is encoded too). Answers and messages show the id unencoded.
#pragma once
#include <string>
#include <string_view>

namespace tarvo_engine::mcp::writes {

std::string segment(std::string_view id);

}  // namespace tarvo_engine::mcp::writes
