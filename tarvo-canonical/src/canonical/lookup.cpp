// canonical/lookup.cpp: creating the identity lookup table.
#include "canonical/lookup.hpp"

#include "duck/duck.hpp"

namespace tarvo_canonical::lookup {

std::expected<void, errs::Error> ensure_lookup(duck::Connection& conn) {
  auto made = conn.query(
      "CREATE SCHEMA IF NOT EXISTS identity;\n"
      "CREATE TABLE IF NOT EXISTS identity.customer_identifiers (\n"
      "  id_system VARCHAR, \"scope\" VARCHAR, identifier_value VARCHAR, vuid VARCHAR,\n"
      "  sources STRUCT(source_id VARCHAR, model_id VARCHAR, record_key VARCHAR)[],\n"
      "  vuid_since TIMESTAMP, updated_at TIMESTAMP\n"
      ");");
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

}  // namespace tarvo_canonical::lookup
