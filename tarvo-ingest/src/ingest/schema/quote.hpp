// ingest/schema/quote.hpp: DuckDB identifier quoting.
#pragma once
#include <string>
#include <string_view>

namespace tarvo_ingest::schema {

// The name in double quotes with every inner double quote doubled, so any
// text (white space, dots, quotes, key words) names exactly itself.
std::string quote(std::string_view name);

}  // namespace tarvo_ingest::schema
