// decode/query.hpp: query strings decoded by the same field tables as bodies.
//
//   auto q = decode::from_query<ColumnsQuery>("sourceId=s1&schema=main");
//   if (!q) refuse(q.error().message);   // "missing field `table`"
//
// The text is read as application/x-www-form-urlencoded pairs ("+" is a
// blank, %XX a byte, invalid UTF-8 replaced), every value arrives as text,
// and numbers and booleans are read from that text with Rust's rules and
// words ("invalid digit found in string", "provided string was not `true`
// or `false`"). Errors carry no position; the message alone is what a client
// is shown.
#pragma once
#include <expected>
#include <string_view>

#include "decode/decoder.hpp"

namespace decode {

// The pairs of a query string (without the "?"), in order, as a mapping of
// texts.
Node read_query(std::string_view query);

template <class T>
std::expected<T, Error> from_query(std::string_view query) {
  return from_node<T>(read_query(query), Dialect::Query);
}

}  // namespace decode
