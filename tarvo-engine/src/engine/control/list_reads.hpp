// engine/control/list_reads.hpp: how the control families turn the rows of one
// query into a list, and bind their parameters.
//
//   auto st = c.cached("SELECT ... FROM saved_reports ORDER BY updated_at DESC");
//   if (auto b = bind_all(**st, id); !b) return unexpected(b.error());
//   auto list = collect_rows(**st, read_report);   // every row, or the first error
//
// A list is every row or an error, never part of a list: the first row that
// fails to step or that its reader refuses ends the read and the records
// read so far are dropped. A reader returns either the record or
// std::expected<record, errs::Error>.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::control {

namespace list_reads_detail {
template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
}  // namespace list_reads_detail

// Binds the parameters as ?1, ?2, ... in order; stops at the first failure.
template <typename... Params>
std::expected<void, errs::Error> bind_all(sqlite::Statement& st, const Params&... params) {
  std::expected<void, errs::Error> bound;
  int index = 0;
  [[maybe_unused]] auto one = [&](const auto& param) {
    ++index;
    if (bound) bound = st.bind(index, param);
  };
  (one(params), ...);
  return bound;
}

template <typename Reader>
auto collect_rows(sqlite::Statement& st, Reader&& read) {
  using Read = std::invoke_result_t<Reader&, sqlite::Statement&>;
  using Record = typename std::conditional_t<list_reads_detail::IsExpected<Read>::value, Read,
                                             std::expected<Read, errs::Error>>::value_type;
  using Result = std::expected<std::vector<Record>, errs::Error>;
  std::vector<Record> out;
  for (;;) {
    auto row = st.step();
    if (!row) return Result(std::unexpect, std::move(row.error()));
    if (!*row) break;
    if constexpr (list_reads_detail::IsExpected<Read>::value) {
      auto record = read(st);
      if (!record) return Result(std::unexpect, std::move(record.error()));
      out.push_back(std::move(*record));
    } else {
      out.push_back(read(st));
    }
  }
  return Result(std::move(out));
}

// The first row through `read`, or nothing when the query has no row.
template <typename Reader>
auto first_row(sqlite::Statement& st, Reader&& read) {
  using Read = std::invoke_result_t<Reader&, sqlite::Statement&>;
  using Record = typename std::conditional_t<list_reads_detail::IsExpected<Read>::value, Read,
                                             std::expected<Read, errs::Error>>::value_type;
  using Result = std::expected<std::optional<Record>, errs::Error>;
  auto row = st.step();
  if (!row) return Result(std::unexpect, std::move(row.error()));
  if (!*row) return Result(std::optional<Record>());
  if constexpr (list_reads_detail::IsExpected<Read>::value) {
    auto record = read(st);
    if (!record) return Result(std::unexpect, std::move(record.error()));
    return Result(std::optional<Record>(std::move(*record)));
  } else {
    return Result(std::optional<Record>(read(st)));
  }
}

// Whether the query, its parameters bound as ?1, ?2, ..., finds a row.
template <typename... Params>
std::expected<bool, errs::Error> any_row(sqlite::Connection& c, std::string_view sql, const Params&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return std::unexpected(std::move(b.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const bool found = *row;
  (*st)->reset();
  return found;
}

// The first column of every row the query finds, as text ("" for NULL).
template <typename... Params>
std::expected<std::vector<std::string>, errs::Error> first_texts(sqlite::Connection& c, std::string_view sql,
                                                                 const Params&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return std::unexpected(std::move(b.error()));
  return collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
}

}  // namespace tarvo_engine::control
