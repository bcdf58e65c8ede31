// engine/events/table_output.hpp: whether a warehouse table exists, and its size.
//
//   auto figures = events::table_output(reader, "models", "orders");
//   // nothing: no such table; else {rows, bytes}
//
// The caller owns the connection for the call; three statements run on it
// one after another.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::events {

// Names are compared as exact texts (letter case included). The answer is
// (rows, bytes of storage blocks); any DuckDB error is returned whole.
std::expected<std::optional<std::pair<std::int64_t, std::int64_t>>, errs::Error> table_output(duck::Connection& conn,
                                                                                              std::string_view schema,
                                                                                              std::string_view table);

}  // namespace tarvo_engine::events
