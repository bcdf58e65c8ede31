// canonical/lookup.hpp: the identity lookup table that canonical events join.
//
//   if (auto made = lookup::ensure_lookup(conn); !made) return made.error();
//
// Identity resolution fills `identity.customer_identifiers`; the event model
// only needs it to exist, so that its views and joins bind before the first
// resolution has run.
#pragma once
#include <expected>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_canonical::lookup {

// Creates the schema `identity` and its table `customer_identifiers` when
// missing; an existing table is left as it is. DuckDB's error on failure.
std::expected<void, errs::Error> ensure_lookup(duck::Connection& conn);

}  // namespace tarvo_canonical::lookup
