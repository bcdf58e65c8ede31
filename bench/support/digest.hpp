// support/digest.hpp: the count and an order-free hash of every column of
// every row of a relation, to show that two tables hold the same rows.
//
//   support::row_digest(conn, "tarvo.canonical_events")   // "10000000:8412…", none when it cannot be read
//   support::row_digest(conn, "(SELECT * EXCLUDE (ingested_at) FROM t)")
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "duck/duck.hpp"

namespace support {

inline std::optional<std::string> row_digest(duck::Connection& conn, std::string_view relation) {
  auto r = conn.query(
      fmt::format("SELECT count(*) || ':' || CAST(sum(CAST(hash(t) AS HUGEINT)) AS VARCHAR) FROM {} AS t", relation));
  if (!r) return std::nullopt;
  auto v = r->text(0, 0);
  if (!v || !*v) return std::nullopt;
  return **v;
}

}  // namespace support
