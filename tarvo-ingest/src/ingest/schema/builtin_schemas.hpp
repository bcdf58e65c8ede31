// ingest/schema/builtin_schemas.hpp: the table schemas compiled into the engine.
#pragma once
#include <span>
#include <string_view>

namespace tarvo_ingest::schema {

struct BuiltinSchema {
  std::string_view key;   // e.g. "stripe/source/charges"
  std::string_view text;  // BigQuery field-list JSON; empty while not delivered
};

// The 156 built-in schemas in key order. The table never changes.
std::span<const BuiltinSchema> builtin_schemas();

// Whether the key is one of the built-in schema keys (exact, case-sensitive).
// Workspace connectors may not register a schema under such a key, so a
// built-in connector always reads its own tables' schemas.
bool is_builtin_schema_key(std::string_view key);

}  // namespace tarvo_ingest::schema
