// ingest/duckdb/warehouse_error.hpp: what a user reads when a warehouse step fails.
//
//   auto e = warehouse_error(errs::Error(duck_text).context("writing into shop_abc_orders"));
//   e.message;   // Could not write into shop_abc_orders: the table has no column “total”.
//
// The mappings are pure.
#pragma once
#include <string_view>

#include "ingest/error/ingest_error.hpp"

namespace errs {
class Error;
}

namespace tarvo_ingest::duckdb {

// A warehouse DuckDB has stopped becomes "The warehouse stopped after a
// write to the disk failed. Restart qel to use it again.", a write with no
// room left "The disk is full. Free up space on this computer and try
// again." (the engine's answers to both), a memory failure "qel did not have
// enough memory for this. Try again in a moment." and a write into a column
// the table lacks names the table and the column, each keeping the full text
// as detail; any other failure shows its full chained text. Always category
// internal.
error::IngestError warehouse_error(const errs::Error& error);

// Whether a warehouse error text reports that DuckDB ran out of memory.
bool is_out_of_memory(std::string_view text);

}  // namespace tarvo_ingest::duckdb
