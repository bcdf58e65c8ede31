#include "ingest/run/cursor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/manifest/columns/row_batch.hpp"
#include "ingest/template/time.hpp"

namespace tarvo_ingest::run {

namespace {

using Json = nlohmann::ordered_json;

std::optional<__int128> integer(std::string_view t) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  // Accumulated towards the negative side, which holds the one value more.
  constexpr __int128 kMin = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  __int128 n = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    int d = t[i] - '0';
    if (n < (kMin + d) / 10) return std::nullopt;
    n = n * 10 - d;
  }
  if (negative) return n;
  if (n == kMin) return std::nullopt;
  return -n;
}

std::optional<double> number(std::string_view t) {
  // A leading plus is part of the usual syntax, which from_chars leaves out.
  if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return d;
}

// What a cursor text is read as, once, for the comparisons it takes part in.
struct Key {
  std::string_view text;
  std::optional<__int128> whole;
  std::optional<double> real;
  std::optional<template_::Instant> time;

  explicit Key(std::string_view t) : text(t), whole(integer(t)), real(number(t)), time(template_::read_time(t)) {}
};

bool greater(const Key& a, const Key& b) {
  if (a.whole && b.whole) return *a.whole > *b.whole;
  if (a.real && b.real && std::isfinite(*a.real) && std::isfinite(*b.real)) return *a.real > *b.real;
  // A cursor stored in an earlier form ("+0000", no offset) meets the
  // canonical form of the same instant: times compare as instants.
  if (a.time && b.time) return *a.time > *b.time;
  // A stray text among times (a record whose time reads "not a date", NaN,
  // a number too long for an epoch) never passes a date and time: kept as
  // the cursor, it would stop every later sync, whose window starts from the
  // stored time. Numbers among themselves keep their order above.
  if (a.time && !a.real && !b.time) return true;
  if (b.time && !b.real && !a.time) return false;
  return a.text.compare(b.text) > 0;
}

}  // namespace

bool cursor_greater(std::string_view a, std::string_view b) { return greater(Key(a), Key(b)); }

std::string canonical_cursor(std::string text) {
  if (auto canonical = template_::canonical_time(text)) return std::move(*canonical);
  return text;
}

namespace {

// The cursor text of a value under the rest of the field path.
std::optional<std::string> cursor_text_below(const Json* value, std::span<const std::string> rest) {
  for (std::size_t k = 0; k < rest.size(); ++k) {
    if (value->is_array()) {
      auto index = http::index_text(rest[k]);
      if (!index || *index >= value->size()) return std::nullopt;
      value = &(*value)[*index];
    } else if (value->is_object()) {
      auto next = value->find(rest[k]);
      if (next == value->end()) return std::nullopt;
      value = &*next;
    } else {
      return std::nullopt;
    }
  }
  if (value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> cursor_text(const Json& row, std::span<const std::string> path) {
  if (path.empty() || !row.is_object()) return std::nullopt;
  auto it = row.find(path[0]);
  if (it == row.end()) return std::nullopt;
  return cursor_text_below(&*it, path.subspan(1));
}

CursorTracker::CursorTracker(std::string_view field) : field_(field) {
  std::size_t from = 0;
  for (;;) {
    auto dot = field.find('.', from);
    path_.emplace_back(field.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
}

void CursorTracker::observe_rows(std::span<const Json> rows) {
  std::size_t r = 0;
  observe([&]() -> std::optional<std::optional<std::string>> {
    if (r == rows.size()) return std::nullopt;
    return cursor_text(rows[r++], path_);
  });
}

void CursorTracker::observe_batch(const columns::RowBatch& rows) {
  const auto& names = rows.names();
  // A row holds each name once: the field's first segment is one column.
  const auto at = std::find(names.begin(), names.end(), path_.front());
  if (rows.empty() || at == names.end()) return;
  const auto column = static_cast<std::size_t>(at - names.begin());
  const std::span<const std::string> rest = std::span<const std::string>(path_).subspan(1);
  std::size_t r = 0;
  observe([&]() -> std::optional<std::optional<std::string>> {
    if (r == rows.size()) return std::nullopt;
    const columns::Cell& cell = rows.cell(r++, column);
    if (cell.kind == columns::Cell::Kind::Null) return std::optional<std::string>();
    if (cell.kind == columns::Cell::Kind::Text && rest.empty()) return std::optional<std::string>(rows.text(cell));
    const Json value = rows.json(cell);
    return cursor_text_below(&value, rest);
  });
}

template <class Next>
void CursorTracker::observe(Next next) {
  // Each row's text is read once; the batch's greatest keeps its reading.
  std::string batch;
  std::optional<Key> batch_key;
  while (auto read = next()) {
    auto& text = *read;
    if (!text || text->empty()) continue;
    Key key(*text);
    if (!batch_key || greater(key, *batch_key)) {
      batch = std::move(*text);
      // The reading stays; only its text moved (a short one is copied).
      key.text = batch;
      batch_key = key;
    }
  }
  if (!batch_key) return;
  // Kept in the one form every reader of a stored cursor reads back.
  std::string kept = canonical_cursor(std::move(batch));
  std::lock_guard lock(mutex_);
  if (!greatest_ || cursor_greater(kept, *greatest_)) greatest_ = std::move(kept);
}

std::optional<std::string> CursorTracker::take_max() {
  std::lock_guard lock(mutex_);
  return std::exchange(greatest_, std::nullopt);
}

}  // namespace tarvo_ingest::run
