#include "ingest/schema/quote.hpp"

#include "sqltext/quote.hpp"

namespace tarvo_ingest::schema {

// The one writing of identifiers into SQL text.
std::string quote(std::string_view name) { return sqltext::identifier(name); }

}  // namespace tarvo_ingest::schema
