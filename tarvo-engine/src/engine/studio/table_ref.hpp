// engine/studio/table_ref.hpp: one schema-qualified warehouse table or view.
//
//   auto t = studio::TableRef::make("models", "weekly_roas");
//   t.qualified();   // "models"."weekly_roas"
//
// Both texts are kept exactly as given (no case folding, no checks); equality
// and order compare bytes, schema first. Header-only, safe from any thread.
#pragma once
#include <compare>
#include <string>

#include "sqltext/quote.hpp"

namespace tarvo_engine::studio {

struct TableRef {
  std::string schema;
  std::string table;

  static TableRef make(std::string schema, std::string table) { return {std::move(schema), std::move(table)}; }
  // "schema"."table", each part quoted for DuckDB.
  std::string qualified() const { return sqltext::qualified(schema, table); }

  bool operator==(const TableRef&) const = default;
  auto operator<=>(const TableRef&) const = default;
};

}  // namespace tarvo_engine::studio
