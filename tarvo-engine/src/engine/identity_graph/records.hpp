// engine/identity_graph/records.hpp: the one query of an identity run's
// customer records, from the stored configuration: every mapped table with
// its identifier columns, and the record key a model's User mapping or a
// source's People mapping names.
//
//   auto reader = state.workspace().reader();
//   auto sql = records_sql(db, *reader, /*include_base=*/true);   // none: nothing to read
//
// Reads the control database afresh on each call; the reader is used only
// to describe tables whose mappings name a path inside a JSON column.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::identity_graph {

// The base records every source's customers land in.
inline constexpr const char* kBaseRecords = "models.customer_source_records";

// None when there is neither a base (`include_base`) nor a mapped table with
// a live ID system. Mappings of gone sources, models or ID systems are left
// out; a table that cannot be described reads without column types.
std::expected<std::optional<std::string>, errs::Error> records_sql(control::ControlDb& db, duck::Connection& reader,
                                                                   bool include_base);

}  // namespace tarvo_engine::identity_graph
