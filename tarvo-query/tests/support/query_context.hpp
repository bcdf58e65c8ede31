// support/query_context.hpp: a query's context over a test warehouse's tables.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "query/catalog/catalog.hpp"
#include "query/compile/compiled.hpp"

namespace tarvo_query::test {

// The context of a query asked at `now` in `zone`, of at most `row_limit`
// rows, over the tables the warehouse holds now.
inline compile::QueryContext context_of(duck::Connection& conn, std::optional<std::uint64_t> row_limit,
                                        std::string zone, std::chrono::sys_seconds now) {
  auto catalog = catalog::CatalogSnapshot::from_connection(conn);
  EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().message());
  return {row_limit, std::move(zone), catalog ? std::move(*catalog) : catalog::CatalogSnapshot(), {}, {}, now, false};
}

}  // namespace tarvo_query::test
