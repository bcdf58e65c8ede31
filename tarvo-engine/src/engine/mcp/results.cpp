#include "engine/mcp/results.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "engine/mcp/json_text.hpp"
#include "engine/mcp/query_data_tool.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"
#include "text/unicode_case.hpp"

namespace tarvo_engine::mcp {

namespace {

using Json = nlohmann::ordered_json;

// Type names, compared without case.
constexpr std::array<std::string_view, 10> kIntegerTypes = {"tinyint",  "smallint",  "integer",  "bigint",  "hugeint",
                                                            "utinyint", "usmallint", "uinteger", "ubigint", "uhugeint"};

bool starts_without_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::iequals(s.substr(0, prefix.size()), prefix);
}

// `base` is the type's name before any parenthesis.
bool nested(std::string_view type, std::string_view base) {
  return type.ends_with(']') || starts_without_case(base, "struct") || starts_without_case(base, "map") ||
         starts_without_case(base, "union") || starts_without_case(base, "list");
}

// A whole number as an integer column's text writes it: an optional sign and
// digits, nothing else. It reads as a signed 64-bit number, else as an
// unsigned one, so that a UBIGINT past the signed range (a hash, say) is a
// number as the rest of its column is.
struct WholeNumber {
  bool is_signed = true;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
};

std::optional<WholeNumber> whole_number(std::string_view text) {
  // from_chars takes a "-" but no "+"; a "+" counts only before a digit.
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  const char* first = digits.data();
  const char* last = first + digits.size();
  WholeNumber n;
  auto [end, ec] = std::from_chars(first, last, n.signed_value);
  if (ec == std::errc() && end == last) return n;
  auto [uend, uec] = std::from_chars(first, last, n.unsigned_value);
  if (uec == std::errc() && uend == last) {
    n.is_signed = false;
    return n;
  }
  return std::nullopt;
}

// A float as a float column's text writes it, an optional sign included
// (from_chars takes a "-" but no "+"): a finite value, else nothing. A value
// too small for the double reads as zero, as an IEEE reading rounds it.
std::optional<double> finite_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (end != text.data() + text.size()) return std::nullopt;
  // Out of range, strtod gives a too small value as zero (its sign kept)
  // and a too large one as infinity.
  if (ec == std::errc::result_out_of_range)
    d = std::strtod(std::string(text).c_str(), nullptr);
  else if (ec != std::errc())
    return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

namespace tools {

CellSort cell_sort(std::string_view type) {
  type = text::trim_unicode(type);
  std::string_view written = text::trim_unicode(type.substr(0, type.find('(')));
  // A name is compared in its full upper case, in which some letters beyond
  // ASCII (a dotless i, a long s, the fl ligature) become ASCII ones; an
  // ASCII name is compared without case as it stands.
  std::string upper;
  const bool beyond_ascii = std::any_of(written.begin(), written.end(), [](char c) { return (c & 0x80) != 0; });
  if (beyond_ascii) upper = text::unicode_upper(written);
  std::string_view base = beyond_ascii ? std::string_view(upper) : written;
  for (auto t : kIntegerTypes) {
    if (text::iequals(base, t)) return CellSort::integer;
  }
  if (text::iequals(base, "real") || text::iequals(base, "float") || text::iequals(base, "double")) {
    return CellSort::floating;
  }
  if (text::iequals(base, "boolean")) return CellSort::boolean;
  if (text::iequals(base, "json") || nested(type, base)) return CellSort::json;
  return CellSort::text;
}

JsonValue typed(JsonValue cell, std::string_view type) { return typed(std::move(cell), cell_sort(type)); }

JsonValue typed(JsonValue cell, CellSort sort) {
  if (sort == CellSort::text || !std::as_const(cell).get().is_string()) return cell;
  type_cell(cell.get(), sort);
  return cell;
}

void type_cell(Json& cell, CellSort sort) {
  if (sort == CellSort::text || !cell.is_string()) return;
  const auto& text = cell.get_ref<const std::string&>();
  switch (sort) {
    case CellSort::integer: {
      if (auto n = whole_number(text)) {
        if (n->is_signed) {
          cell = n->signed_value;
        } else {
          cell = n->unsigned_value;
        }
      }
      return;
    }
    case CellSort::floating:
      if (auto d = finite_number(text)) cell = *d;
      return;
    case CellSort::boolean:
      if (text == "true") {
        cell = true;
      } else if (text == "false") {
        cell = false;
      }
      return;
    case CellSort::json: {
      Json parsed = read_json_text(text);
      if (!parsed.is_discarded()) cell = std::move(parsed);
      return;
    }
    case CellSort::text:
      return;
  }
}

namespace {

void line_break(std::string& out, unsigned spaces) {
  out += '\n';
  out.append(spaces, ' ');
}

// One text cell typed by its column's sort, at `level`: what type_cell
// makes of it, written as append_json_text writes that.
void append_text_cell(std::string& out, std::string_view cell, CellSort sort, unsigned level, std::string& scratch) {
  const bool escapes = cell.find('\\') != std::string_view::npos;
  if (sort == CellSort::text && !escapes) {
    // Nothing in it that the writer would escape: written as it came.
    out.append(cell);
    return;
  }
  std::string_view inside = cell.substr(1, cell.size() - 2);
  if (escapes) {
    scratch.clear();
    read_plain_json_string(cell, scratch);
    inside = scratch;
  }
  switch (sort) {
    case CellSort::integer: {
      if (auto n = whole_number(inside)) {
        char digits[24];
        auto written = n->is_signed ? std::to_chars(digits, digits + sizeof digits, n->signed_value)
                                    : std::to_chars(digits, digits + sizeof digits, n->unsigned_value);
        out.append(digits, written.ptr);
        return;
      }
      break;
    }
    case CellSort::floating:
      if (auto d = finite_number(inside)) {
        decode::append_json_text(out, Json(*d), 2, level);
        return;
      }
      break;
    case CellSort::boolean:
      if (inside == "true" || inside == "false") {
        out.append(inside);
        return;
      }
      break;
    case CellSort::json: {
      if (append_plain_json_text(out, inside, 2, level)) return;
      Json value = std::string(inside);
      type_cell(value, sort);
      decode::append_json_text(out, value, 2, level);
      return;
    }
    case CellSort::text:
      break;
  }
  decode::append_json_string(out, inside);
}

// One cell of `sort` at `level`, from its checked text.
bool append_cell(std::string& out, std::string_view cell, CellSort sort, unsigned level, std::string& scratch) {
  if (cell.starts_with('"')) {
    append_text_cell(out, cell, sort, level, scratch);
    return true;
  }
  if (cell == "null") {
    out.append("null", 4);
    return true;
  }
  // A cell that is no text stays as it is.
  if (append_plain_json_text(out, cell, 2, level)) return true;
  Json value;
  if (!read_plain_json_text(cell, value)) return false;
  decode::append_json_text(out, value, 2, level);
  return true;
}

// One row of the answer's rows at `level`: its first cells, as many as there
// are columns, each typed by its column; a row that is no array has none.
// `cells` is the reader the rows share.
bool append_row(std::string& out, std::string_view row, const std::vector<CellSort>& sorts, unsigned level,
                PlainJsonElements& cells, std::string& scratch) {
  std::size_t written = 0;
  if (!row.starts_with('[')) {
    out.append("[]", 2);
    return true;
  }
  cells.reset(row, PlainJsonElements::Checked::yes);
  for (std::size_t i = 0; i < sorts.size(); ++i) {
    auto cell = cells.next();
    if (!cell) break;
    out += written == 0 ? '[' : ',';
    ++written;
    line_break(out, level + 2);
    if (!append_cell(out, *cell, sorts[i], level + 2, scratch)) return false;
  }
  if (written == 0) {
    out.append("[]", 2);
    return true;
  }
  line_break(out, level);
  out += ']';
  return true;
}

// The answer's members, its rows standing as an empty list: `returned` of
// `total` rows, with the notice of why rows were cut.
Json answer_frame(Json columns, std::uint64_t returned, std::uint64_t total, Json duration, std::uint64_t max_rows,
                  bool cut_for_size) {
  Json out = {{"source", "sql"},
              {"columns", std::move(columns)},
              {"truncated", total > returned},
              {"returned_rows", returned},
              {"row_count", total},
              {"rows", Json::array()},
              {"duration_ms", std::move(duration)}};
  if (cut_for_size) {
    out["truncation_notice"] = size_cut_notice(returned, total);
  } else if (auto notice = query_data::truncation_notice(returned, total, max_rows)) {
    out["truncation_notice"] = *notice;
  }
  return out;
}

// The rows take the place of the frame's "[]" and end in "\n  ]", five
// bytes escaped.
constexpr std::size_t kRowsEnd = 5;

// The escaped size of the answer of `frame` (its text) and the rows whose
// escaped sizes are `pieces`, each with the separator and line break before
// it.
std::size_t answer_size(const std::string& frame, const std::vector<std::size_t>& pieces) {
  std::size_t size = escaped_size(frame);
  if (pieces.empty()) return size;
  for (auto piece : pieces) size += piece;
  return size - 2 + kRowsEnd;
}

// How many of the first rows fit the budget beside `frame`, the text of the
// answer cut for size with all of them: its counts only shrink with fewer.
std::uint64_t rows_that_fit(const std::string& frame, const std::vector<std::size_t>& pieces) {
  std::size_t used = escaped_size(frame) - 2 + kRowsEnd;
  std::uint64_t kept = 0;
  for (auto piece : pieces) {
    if (used + piece > kAnswerBytes) break;
    used += piece;
    ++kept;
  }
  return kept;
}

}  // namespace

std::size_t escaped_size(std::string_view text) {
  std::size_t size = text.size();
  for (std::size_t at = 0;;) {
    at += decode::json_plain_run(text.substr(at));
    if (at >= text.size()) return size;
    unsigned char c = static_cast<unsigned char>(text[at++]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;  // written as six bytes, a backslash, u and four digits
    }
  }
}

namespace {

// Each row measured as the answer's text will hold it.
std::vector<std::size_t> row_pieces(const Json& rows) {
  std::vector<std::size_t> pieces;
  pieces.reserve(rows.size());
  std::string piece;
  for (const auto& row : rows) {
    piece.clear();
    piece += pieces.empty() ? '[' : ',';
    line_break(piece, 4);
    decode::append_json_text(piece, row, 2, 4);
    pieces.push_back(escaped_size(piece));
  }
  return pieces;
}

}  // namespace

Json warehouse_answer(query_data::LocalQueryResult answer, std::uint64_t max_rows) {
  Json& rows = answer.rows.get();
  std::uint64_t total = answer.total_rows;
  Json columns = query_data::column_summaries(answer.columns.get());
  const std::vector<std::size_t> pieces = row_pieces(rows);
  Json out = answer_frame(columns, rows.size(), total, answer.duration.get(), max_rows, false);
  if (answer_size(decode::json_text(out, 2), pieces) > kAnswerBytes) {
    Json cut = answer_frame(columns, rows.size(), total, answer.duration.get(), max_rows, true);
    std::uint64_t kept = rows_that_fit(decode::json_text(cut, 2), pieces);
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
    out = answer_frame(std::move(columns), kept, total, std::move(answer.duration.get()), max_rows, true);
  }
  out["rows"] = std::move(rows);
  return out;
}

std::uint64_t rows_within_answer(const Json& frame, const Json& rows) {
  if (!rows.is_array()) return 0;
  const std::vector<std::size_t> pieces = row_pieces(rows);
  std::string text = decode::json_text(frame, 2);
  if (answer_size(text, pieces) <= kAnswerBytes) return rows.size();
  return rows_that_fit(text, pieces);
}

namespace {

std::vector<CellSort> sorts_of(const Json& columns) {
  std::vector<CellSort> sorts;
  for (const auto& c : columns) {
    bool text = c.is_object() && c.contains("type") && c["type"].is_string();
    sorts.push_back(text ? cell_sort(c["type"].get_ref<const std::string&>()) : CellSort::text);
  }
  return sorts;
}

// What the answer's text is made of: the columns, the rows' own text (at
// the indent of a member of the answer) and how many, the engine's total and
// time when it gave them.
struct Parts {
  Json columns = Json::array();
  std::string rows;
  // Where each row's text, with the separator and line break before it,
  // ends in `rows`.
  std::vector<std::size_t> ends;
  std::uint64_t returned = 0;
  Json total;
  Json duration;
};

std::optional<std::string> assemble(Parts parts, std::uint64_t max_rows) {
  if (parts.returned == 0) parts.rows = "[]";
  std::uint64_t total = parts.returned;
  if (parts.total.is_number_unsigned() || (parts.total.is_number_integer() && parts.total.get<std::int64_t>() >= 0)) {
    total = parts.total.get<std::uint64_t>();
  }
  Json columns = query_data::column_summaries(parts.columns);
  std::string frame =
      decode::json_text(answer_frame(columns, parts.returned, total, parts.duration, max_rows, false), 2);
  // No byte of the writer's text escapes to more than two (it holds no
  // control character but its line breaks): a text of at most half the
  // budget is not measured.
  if ((frame.size() + parts.rows.size()) * 2 > kAnswerBytes && parts.returned > 0) {
    std::vector<std::size_t> pieces;
    pieces.reserve(parts.ends.size());
    std::size_t from = 0;
    for (auto end : parts.ends) {
      pieces.push_back(escaped_size(std::string_view(parts.rows).substr(from, end - from)));
      from = end;
    }
    if (answer_size(frame, pieces) > kAnswerBytes) {
      auto cut = answer_frame(columns, parts.returned, total, parts.duration, max_rows, true);
      std::uint64_t kept = rows_that_fit(decode::json_text(cut, 2), pieces);
      if (kept == 0) {
        parts.rows = "[]";
      } else {
        parts.rows.resize(parts.ends[kept - 1]);
        line_break(parts.rows, 2);
        parts.rows += ']';
      }
      parts.returned = kept;
      frame = decode::json_text(answer_frame(std::move(columns), kept, total, parts.duration, max_rows, true), 2);
    }
  }
  // The rows go where the empty array stands: the one member at the top
  // level named "rows", on a line of its own.
  static constexpr std::string_view kRows = "\n  \"rows\": []";
  auto at = frame.find(kRows);
  if (at == std::string::npos) return std::nullopt;
  std::string text;
  text.reserve(frame.size() + parts.rows.size());
  text.append(frame, 0, at + kRows.size() - 2);
  text += parts.rows;
  text.append(frame, at + kRows.size());
  return text;
}

// The whole body checked first, its members then read by their text: for
// any order of the members and repeated ones.
std::optional<std::string> in_two_passes(std::string_view body, std::uint64_t max_rows) {
  auto members = plain_json_members(body);
  if (!members) return std::nullopt;
  // A repeated member counts by its last value, as the reader has it.
  std::optional<std::string_view> columns_text, rows_text, total_text, duration_text;
  for (const auto& m : *members) {
    if (m.key == "columns") columns_text = m.value;
    if (m.key == "rows") rows_text = m.value;
    if (m.key == "totalRows") total_text = m.value;
    if (m.key == "durationMs") duration_text = m.value;
  }
  auto read = [](std::optional<std::string_view> text) {
    Json value;
    if (text && !read_plain_json_text(*text, value)) value = Json();
    return value;
  };
  Parts parts;
  parts.columns = read(columns_text);
  if (!parts.columns.is_array()) parts.columns = Json::array();
  const auto sorts = sorts_of(parts.columns);
  if (rows_text && rows_text->starts_with('[')) {
    parts.rows.reserve(rows_text->size() * 2);
    std::string scratch;
    PlainJsonElements all(*rows_text, PlainJsonElements::Checked::yes);
    PlainJsonElements cells("[]");
    while (parts.returned < max_rows) {
      auto row = all.next();
      if (!row) break;
      parts.rows += parts.returned == 0 ? '[' : ',';
      ++parts.returned;
      line_break(parts.rows, 4);
      if (!append_row(parts.rows, *row, sorts, 4, cells, scratch)) return std::nullopt;
      parts.ends.push_back(parts.rows.size());
    }
    if (parts.returned > 0) {
      line_break(parts.rows, 2);
      parts.rows += ']';
    }
  }
  parts.total = read(total_text);
  parts.duration = read(duration_text);
  return assemble(std::move(parts), max_rows);
}

// The rows member read and written in one go, its text checked as it goes.
bool rows_in_one_pass(PlainJsonCursor& c, const std::vector<CellSort>& sorts, std::uint64_t max_rows, Parts& parts,
                      std::size_t size) {
  std::string_view text;
  if (c.peek() != '[') return c.skip(text);  // no array: no rows
  if (!c.open('[')) return false;
  parts.rows.reserve(size * 2);
  std::string scratch;
  std::string& rows = parts.rows;
  bool done = false;
  while (c.next(']', done)) {
    if (parts.returned >= max_rows) {
      if (!c.skip(text)) return false;
      continue;
    }
    rows += parts.returned == 0 ? '[' : ',';
    ++parts.returned;
    line_break(rows, 4);
    if (c.peek() != '[') {
      // A row that is no array has no cells.
      if (!c.skip(text)) return false;
      rows.append("[]", 2);
      parts.ends.push_back(rows.size());
      continue;
    }
    if (!c.open('[')) return false;
    std::size_t at = 0;
    std::size_t written = 0;
    bool row_done = false;
    while (c.next(']', row_done)) {
      if (!c.skip(text)) return false;
      // Cells past the columns are dropped.
      if (at >= sorts.size()) continue;
      rows += written == 0 ? '[' : ',';
      ++written;
      line_break(rows, 6);
      if (!append_cell(rows, text, sorts[at++], 6, scratch)) return false;
    }
    if (!row_done) return false;
    if (written == 0) {
      rows.append("[]", 2);
    } else {
      line_break(rows, 4);
      rows += ']';
    }
    parts.ends.push_back(rows.size());
  }
  if (!done) return false;
  if (parts.returned > 0) {
    line_break(rows, 2);
    rows += ']';
  }
  return true;
}

// Each member met once, the columns before the rows, as the engine writes
// its answer; none of the answer's own text is read twice. Anything else
// goes to the two passes.
enum class OnePass { written, unread, other };

OnePass in_one_pass(std::string_view body, std::uint64_t max_rows, std::string& out) {
  PlainJsonCursor c(body);
  if (!c.open('{')) return OnePass::unread;
  Parts parts;
  bool columns = false, rows = false, total = false, duration = false;
  std::vector<CellSort> sorts;
  std::string key;
  std::string_view text;
  bool done = false;
  while (c.next('}', done)) {
    if (!c.key(key)) return OnePass::unread;
    if (key == "columns") {
      if (columns) return OnePass::other;
      columns = true;
      if (!c.value(parts.columns, text)) return OnePass::unread;
      if (!parts.columns.is_array()) parts.columns = Json::array();
      sorts = sorts_of(parts.columns);
    } else if (key == "rows") {
      if (rows || !columns) return OnePass::other;
      rows = true;
      if (!rows_in_one_pass(c, sorts, max_rows, parts, body.size())) return OnePass::unread;
    } else if (key == "totalRows" || key == "durationMs") {
      bool& seen = key == "totalRows" ? total : duration;
      if (seen) return OnePass::other;
      seen = true;
      if (!c.value(key == "totalRows" ? parts.total : parts.duration, text)) return OnePass::unread;
    } else if (!c.skip(text)) {
      return OnePass::unread;
    }
  }
  if (!done || !c.finished()) return OnePass::unread;
  auto assembled = assemble(std::move(parts), max_rows);
  if (!assembled) return OnePass::unread;
  out = std::move(*assembled);
  return OnePass::written;
}

}  // namespace

std::optional<std::string> warehouse_text(std::string_view body, std::uint64_t max_rows) {
  std::string text;
  switch (in_one_pass(body, max_rows, text)) {
    case OnePass::written:
      return text;
    case OnePass::unread:
      // The plain reader would not read the body (or it is no object).
      return std::nullopt;
    case OnePass::other:
      break;
  }
  return in_two_passes(body, max_rows);
}

std::string query_error(const EngineError& error) {
  const std::string& message = error.message;
  if (error.timed_out || error.status == 408) {
    return fmt::format(
        "{} To make it faster, add a date filter or GROUP BY, or query a per-source model (find_items with kinds "
        "[\"model\"]) instead of models.ads.",
        sentence(message));
  }
  if (message.find("exists in the icu extension") != std::string::npos) {
    std::string_view first = message;
    first = text::trim_unicode(first.substr(0, first.find('\n')));
    return fmt::format(
        "{} The warehouse on this Mac has no time-zone functions, and extensions cannot be loaded. For today, use "
        "CAST(CAST(now() AS TIMESTAMP) AS DATE); for the time now in UTC, CAST(now() AS TIMESTAMP).",
        first);
  }
  if (text::ascii_lower(message).find("information_schema") != std::string::npos) {
    return fmt::format("{} To see a table's or model's columns, use get_item on the table or model.",
                       sentence(message));
  }
  return message;
}

std::string size_cut_notice(std::uint64_t returned, std::uint64_t total) {
  return fmt::format(
      "Partial result: showing first {} of {} rows (the answer's size limit was reached). Do not compute full totals "
      "from truncated rows \u2014 select fewer or narrower columns, add a tighter date range, filter, or GROUP BY.",
      returned, total);
}

}  // namespace tools

namespace query_data {

std::optional<std::string> truncation_notice(std::uint64_t returned, std::uint64_t total, std::uint64_t max_rows) {
  if (returned >= total) return std::nullopt;
  return fmt::format(
      "Partial result: showing first {} of {} rows (maxRows cap {} reached). Do not compute full totals from "
      "truncated rows \u2014 add a tighter date range, filter, or GROUP BY, or raise maxRows (up to 1000).",
      returned, total, max_rows);
}

}  // namespace query_data

}  // namespace tarvo_engine::mcp
