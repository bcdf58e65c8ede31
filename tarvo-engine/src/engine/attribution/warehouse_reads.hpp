// engine/attribution/warehouse_reads.hpp: whether a warehouse table is
// there, for the reads that depend on another subsystem's output (the
// canonical events, identity's published persons).
//
//   auto ready = warehouse_table_exists(state, "identity", "customer_identifiers");
//
// Names are exact texts. Each call uses the connection given, or a reader
// opened for it.
#pragma once
#include <expected>
#include <string_view>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::attribution {

std::expected<bool, errs::Error> table_exists(duck::Connection& conn, std::string_view schema, std::string_view table);
std::expected<bool, errs::Error> warehouse_table_exists(api::EngineState& state, std::string_view schema,
                                                        std::string_view table);

}  // namespace tarvo_engine::attribution
