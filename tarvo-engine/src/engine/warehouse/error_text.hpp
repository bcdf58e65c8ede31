// engine/warehouse/error_text.hpp: a DuckDB error as the one short sentence
// shown to users and recorded as a mapping's drift.
//
//   duckdb_error_text("Binder Error: Referenced column \"x\" not found\nLINE 1: ...");
//   // "Referenced column \"x\" not found"
//
// Pure, safe from any thread.
#pragma once
#include <string>
#include <string_view>

namespace tarvo_engine::warehouse {

// The first line that is not blank, trimmed, without its leading "Binder
// Error: ", "Conversion Error: " and "Catalog Error: " (each as often as it
// repeats, in that order); longer than 180 characters, its first 177 and
// "…". A message of blank lines only is taken whole.
std::string duckdb_error_text(std::string_view message);

}  // namespace tarvo_engine::warehouse
