#include "ingest/duckdb/load_sql.hpp"

#include <fmt/format.h>

#include "decode/json_writer.hpp"
#include "ingest/schema/quote.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_ingest::duckdb {

using schema::Column;
using Kind = schema::ColumnType::Kind;

std::string literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string stage_name(std::string_view table) { return fmt::format("_stage_{}", table); }

std::string stage_ref(std::string_view table) { return "temp.main." + schema::quote(stage_name(table)); }

namespace {

bool holds(const schema::ColumnType& type, Kind kind) {
  if (type.kind == kind) return true;
  for (const auto& f : type.fields) {
    if (holds(f.kind, kind)) return true;
  }
  return false;
}

// The column's from_json structure as the load reads it: `time` for a
// TIMESTAMP, TIMESTAMPTZ so that a time with an offset is read as its
// instant, or VARCHAR to read it as a column of its own reads it, and
// `integer` for an INTEGER: DECIMAL(38, 18), so that a fraction is seen, not
// rounded, or JSON, which keeps the number as written.
std::string read_structure(const Column& column, std::string_view integer, std::string_view time = "TIMESTAMPTZ") {
  std::string out;
  if (column.kind.kind == Kind::Record) {
    out += '{';
    for (std::size_t i = 0; i < column.kind.fields.size(); ++i) {
      if (i) out += ", ";
      decode::append_json_string(out, column.kind.fields[i].name);
      out += ": ";
      out += read_structure(column.kind.fields[i], integer, time);
    }
    out += '}';
  } else if (column.kind.kind == Kind::Timestamp) {
    decode::append_json_string(out, time);
  } else if (column.kind.kind == Kind::Integer) {
    decode::append_json_string(out, integer);
  } else {
    decode::append_json_string(out, column.kind.duckdb_as(false));
  }
  return column.repeated ? fmt::format("[{}]", out) : out;
}

// The condition that `test` (a format text over one value) holds for every
// INTEGER inside `value` (of the column's type) that is not NULL, or empty
// when the type holds no INTEGER.
std::string every_integer(const Column& column, const std::string& value, std::string_view test, int depth);

std::string every_integer_of(const schema::ColumnType& type, const std::string& value, std::string_view test,
                             int depth) {
  if (type.kind == Kind::Integer) return fmt::format("coalesce({}, true)", fmt::format(fmt::runtime(test), value));
  if (type.kind != Kind::Record) return {};
  std::string out;
  for (const auto& f : type.fields) {
    const std::string part =
        every_integer(f, fmt::format("struct_extract({}, {})", value, literal(f.name)), test, depth);
    if (part.empty()) continue;
    if (!out.empty()) out += " AND ";
    out += part;
  }
  return out;
}

std::string every_integer(const Column& column, const std::string& value, std::string_view test, int depth) {
  if (!column.repeated) return every_integer_of(column.kind, value, test, depth);
  const std::string element = fmt::format("x{}", depth);
  const std::string inner = every_integer_of(column.kind, element, test, depth + 1);
  if (inner.empty()) return {};
  return fmt::format("coalesce(list_bool_and(list_transform({}, {} -> {})), true)", value, element, inner);
}

// The condition that the number written as text `{0}` has no digit past the
// wide decimal's 18 places, which that decimal would round away: the
// fraction's digits without its trailing zeros, less the exponent.
constexpr std::string_view kWithinWidePlaces =
    "length(rtrim(regexp_extract({0}, '\\.([0-9]+)', 1), '0')) - coalesce(TRY_CAST(regexp_extract({0}, "
    "'[eE]([+-]?[0-9]+)', 1) AS BIGINT), 0) <= 18";

}  // namespace

// A date alone, and a date and time written without leading zeros or with
// more than one space, are read as times without a zone too: read as ones
// with a zone, they took the zone of a row before them that named one
// ("… PST"). DuckDB reads neither a small t between the date and the time
// nor a small z for UTC, both of which RFC 3339 allows: a text that holds
// one and is otherwise a plain date and time, with or without an offset, is
// read in capitals. Only those texts pay for the second look.
std::string text_instant(std::string_view text) {
  return fmt::format(
      "CASE WHEN regexp_full_match({0}, '\\s*[0-9]{{4}}-[0-9]{{1,2}}-[0-9]{{1,2}}([T "
      "]+[0-9]{{1,2}}:[0-9]{{2}}(:[0-9]{{2}}(\\.[0-9]+)?)?Z?)?\\s*') "
      "THEN TRY_CAST(trim({0}) AS TIMESTAMP) "
      "WHEN (contains({0}, 't') OR contains({0}, 'z')) AND regexp_full_match({0}, "
      "'\\s*[0-9]{{4}}-[0-9]{{1,2}}-[0-9]{{1,2}}[Tt ]+[0-9]{{1,2}}:[0-9]{{2}}(:[0-9]{{2}}(\\.[0-9]+)?)?[Zz]?\\s*') "
      "THEN TRY_CAST(upper(trim({0})) AS TIMESTAMP) "
      "WHEN (contains({0}, 't') OR contains({0}, 'z')) AND regexp_full_match({0}, "
      "'\\s*[0-9]{{4}}-[0-9]{{1,2}}-[0-9]{{1,2}}[Tt "
      "]+[0-9]{{1,2}}:[0-9]{{2}}(:[0-9]{{2}}(\\.[0-9]+)?)?[+-][0-9]{{2}}(:?[0-9]{{2}})?\\s*') "
      "THEN TRY(TRY_CAST(TRY_CAST(upper(trim({0})) AS TIMESTAMPTZ) AS TIMESTAMP)) "
      "ELSE TRY(TRY_CAST(TRY_CAST({0} AS TIMESTAMPTZ) AS TIMESTAMP)) END",
      text);
}

namespace {

// The value of the column's type made from `value`, the column read with
// every TIMESTAMP as text: each such text is read as a TIMESTAMP column's
// own text is, and every other part is cast to its type.
std::string timed_value(const Column& column, const std::string& value, int depth);

std::string timed_value_of(const schema::ColumnType& type, const std::string& value, int depth) {
  if (type.kind == Kind::Timestamp) return text_instant(value);
  if (type.kind != Kind::Record) return fmt::format("CAST({} AS {})", value, type.duckdb_as(false));
  std::string fields;
  for (const auto& f : type.fields) {
    if (!fields.empty()) fields += ", ";
    fields += fmt::format("{}: {}", literal(f.name),
                          timed_value(f, fmt::format("struct_extract({}, {})", value, literal(f.name)), depth));
  }
  return fmt::format("CASE WHEN {0} IS NOT NULL THEN {{{1}}} END", value, fields);
}

std::string timed_value(const Column& column, const std::string& value, int depth) {
  if (!column.repeated) return timed_value_of(column.kind, value, depth);
  const std::string element = fmt::format("x{}", depth);
  return fmt::format("list_transform({}, {} -> {})", value, element, timed_value_of(column.kind, element, depth + 1));
}

// The typed value of the staged text of a REPEATED or RECORD column that
// holds a TIMESTAMP, where the text holds a digit before a small t or z:
// DuckDB reads no time written with them, which RFC 3339 allows, so each
// time is read as text and then as a TIMESTAMP column's own text is. The
// read is bound once, and the wide decimals find a fraction in an INTEGER
// as they do in the other reads.
std::string small_letter_times(const Column& column, const std::string& q) {
  const std::string read = fmt::format("TRY(from_json(TRY_CAST({} AS JSON), {}))", q,
                                       literal(read_structure(column, "DECIMAL(38, 18)", "VARCHAR")));
  const std::string typed = fmt::format("TRY(CAST({} AS {}))", timed_value(column, "r0", 1), column.duckdb_as(false));
  const std::string whole = every_integer(column, "r0", "{} % 1 = 0", 1);
  const std::string checked = whole.empty() ? typed : fmt::format("CASE WHEN {} THEN {} END", whole, typed);
  return fmt::format("list_transform([{}], r0 -> {})[1]", read, checked);
}

// The typed value of the staged text of a REPEATED or RECORD column that
// holds a TIMESTAMP or an INTEGER.
std::string typed_read(const Column& column, const std::string& q) {
  // from_json alone reads a TIMESTAMP by dropping its offset ("…+02:00")
  // and rounds 7.5 into an INTEGER. Read as TIMESTAMPTZ and DECIMAL, a
  // time keeps its instant and a fraction refuses the whole value.
  const std::string read =
      fmt::format("TRY(from_json(TRY_CAST({} AS JSON), {}))", q, literal(read_structure(column, "DECIMAL(38, 18)")));
  const std::string typed = fmt::format("TRY(CAST({} AS {}))", read, column.duckdb_as(false));
  const std::string whole = every_integer(column, read, "{} % 1 = 0", 1);
  if (whole.empty()) return typed;
  const std::string checked = fmt::format("CASE WHEN {} THEN {} END", whole, typed);
  // The wide decimals cost several times the rest of the load. Where every
  // integer inside is written as plain digits that a BIGINT can hold (or
  // overflows, as the wide read would), it is read as JSON and cast
  // straight to its column's type with the same result; any other form
  // (a fraction, an exponent, a text, 20 digits or more) takes the wide
  // read.
  const std::string plain =
      fmt::format("TRY(from_json(TRY_CAST({} AS JSON), {}))", q, literal(read_structure(column, "JSON")));
  const std::string digits = every_integer(column, plain, "regexp_full_match({}, '-?[0-9]{{1,19}}')", 1);
  return fmt::format("CASE WHEN {} THEN TRY(CAST({} AS {})) ELSE {} END", digits, plain, column.duckdb_as(false),
                     checked);
}

// The typed value of a REPEATED or RECORD column's staged text.
std::string structured_value(const Column& column, const std::string& q) {
  if (!holds(column.kind, Kind::Timestamp) && !holds(column.kind, Kind::Integer)) {
    return fmt::format("TRY(from_json(TRY_CAST({} AS JSON), {}))", q, literal(column.json_structure()));
  }
  if (!holds(column.kind, Kind::Timestamp)) return typed_read(column, q);
  return fmt::format("CASE WHEN regexp_matches({0}, '[0-9][tz]') THEN {1} ELSE {2} END", q,
                     small_letter_times(column, q), typed_read(column, q));
}

}  // namespace

std::string load_expression(const Column& column) {
  const std::string q = schema::quote(column.name);
  if (column.kind.kind == Kind::Record) {
    // from_json reads any other JSON value (5, a text, a list) into a RECORD
    // as a record whose every field is NULL: the value was lost without a
    // misfit, and so without its row in the archive. Only an object is a
    // record; so is each element of a list of records, or null.
    const std::string shape =
        column.repeated ? fmt::format(
                              "coalesce(list_bool_and(list_transform(json_extract(TRY_CAST({} AS JSON), '$[*]'), x0 -> "
                              "json_type(x0) IN ('OBJECT', 'NULL'))), true)",
                              q)
                        : fmt::format("json_type(TRY_CAST({} AS JSON)) = 'OBJECT'", q);
    return fmt::format("CASE WHEN {} THEN {} END", shape, structured_value(column, q));
  }
  if (column.repeated) return structured_value(column, q);
  switch (column.kind.kind) {
    case Kind::Timestamp:
      // Read as TIMESTAMPTZ, a time with an offset is its instant in the
      // connection's zone (UTC), but the calendar work behind it is the
      // costliest cast of a load. A date and time with no offset, or with Z,
      // is that instant as written, which the plain TIMESTAMP cast reads with
      // the same result. TRY holds the few times at the calendar's edge that
      // make the zone casts fail rather than give NULL.
      return text_instant(q);
    case Kind::Integer:
      // TRY_CAST to BIGINT rounds 7.5 to 8 without a word; a text with a
      // fraction is refused instead, while 7.0 and 1e3 still are integers.
      // Only a text with a point or an exponent can hold a fraction, and the
      // wide decimal cast that finds it costs about 80 times the plain one,
      // so plain digits skip it. A fraction finer than its 18 places, which
      // it would round away, is found in the text.
      return fmt::format(
          "CASE WHEN contains({0}, '.') OR contains({0}, 'e') OR contains({0}, 'E') THEN CASE WHEN TRY_CAST({0} AS "
          "DECIMAL(38, 18)) % 1 <> 0 OR NOT ({1}) THEN NULL ELSE TRY_CAST({0} AS BIGINT) END ELSE TRY_CAST({0} AS "
          "BIGINT) END",
          q, fmt::format(fmt::runtime(kWithinWidePlaces), q));
    case Kind::Numeric:
      // The same value as the wide cast alone: the narrow one (about 80 times
      // cheaper) gives NULL only where the value needs the wide one.
      return fmt::format("COALESCE(TRY_CAST({0} AS DECIMAL(18, 9)), TRY_CAST({0} AS DECIMAL(38, 9)))", q);
    default:
      return fmt::format("TRY_CAST({} AS {})", q, column.kind.duckdb_as(false));
  }
}

std::vector<std::string> load_expressions(std::span<const Column> columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(fmt::format("{} AS {}", load_expression(c), schema::quote(c.name)));
  return out;
}

std::string misfit_check(const Column& column) {
  return fmt::format("CASE WHEN {} IS NOT NULL AND {} IS NULL THEN {} END", schema::quote(column.name),
                     load_expression(column), literal(column.name));
}

std::vector<std::string> cast_expressions(std::span<const Column> columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (c.kind.kind == Kind::String && !c.repeated) continue;
    out.push_back(misfit_check(c));
  }
  return out;
}

namespace {

std::string undeclared_of(const Column& column, const std::string& json, int depth);

// The condition that `json`, the value of a list or record held inside a
// record, is not a JSON array or object (nor null): the typed read turns
// such a value into NULL, or a record of NULLs, without failing.
std::string misshapen(const Column& column, const std::string& json) {
  if (!column.repeated && column.kind.kind != Kind::Record) return {};
  return fmt::format("coalesce(json_type({}) NOT IN ('{}', 'NULL'), false)", json,
                     column.repeated ? "ARRAY" : "OBJECT");
}

// The condition over one record object `json` of `type`: a key its fields
// do not name (keys compare exactly, as the typed read matches them), a
// field that is a list or a record holding another kind of value, or either
// inside a field that is itself a record.
std::string undeclared_in(const schema::ColumnType& type, const std::string& json, int depth) {
  std::string names;
  for (const auto& f : type.fields) {
    if (!names.empty()) names += ", ";
    names += literal(f.name);
  }
  const std::string key = fmt::format("k{}", depth);
  std::string out = fmt::format(
      "coalesce(len(list_filter(json_keys({0}), {1} -> NOT list_contains([{2}]::VARCHAR[], "
      "{1}))) > 0, false)",
      json, key, names);
  for (const auto& f : type.fields) {
    const std::string member = fmt::format("json_extract({}, {})", json, literal(sqltext::json_member_path(f.name)));
    for (const std::string& inner : {misshapen(f, member), undeclared_of(f, member, depth + 1)}) {
      if (!inner.empty()) out += " OR " + inner;
    }
  }
  return fmt::format("({})", out);
}

std::string undeclared_of(const Column& column, const std::string& json, int depth) {
  if (column.kind.kind != Kind::Record) return {};
  if (!column.repeated) return undeclared_in(column.kind, json, depth);
  const std::string element = fmt::format("m{}", depth);
  return fmt::format(
      "coalesce(list_bool_or(list_transform(json_extract({0}, '$[*]'), {1} -> coalesce(json_type({1}) NOT IN "
      "('OBJECT', 'NULL'), false) OR {2})), false)",
      json, element, undeclared_in(column.kind, element, depth + 1));
}

// The condition that a value inside `json`, a record's value as JSON, that
// is present (not null) was read as NULL into `typed`, its typed value: a
// member that did not convert to its type ("abc" for an INTEGER, "maybe" for
// a BOOLEAN), at any depth, in a list inside the record or in an element of a
// list of records; empty when the type holds no such member. A STRING or
// JSON member reads any value, so only the other types are checked.
std::string unconverted_of(const Column& column, const std::string& json, const std::string& typed, int depth);

std::string unconverted_in(const schema::ColumnType& type, const std::string& json, const std::string& typed,
                           int depth) {
  if (type.kind == Kind::String || type.kind == Kind::Json) return {};
  // The typed value is tested first, so the JSON is looked at only where
  // a member was read as NULL.
  if (type.kind != Kind::Record) {
    return fmt::format("({} IS NULL AND coalesce(json_type({}) <> 'NULL', false))", typed, json);
  }
  std::string out;
  for (const auto& f : type.fields) {
    const std::string inner =
        unconverted_of(f, fmt::format("json_extract({}, {})", json, literal(sqltext::json_member_path(f.name))),
                       fmt::format("struct_extract({}, {})", typed, literal(f.name)), depth + 1);
    if (inner.empty()) continue;
    if (!out.empty()) out += " OR ";
    out += inner;
  }
  return out.empty() ? out : fmt::format("({})", out);
}

std::string unconverted_of(const Column& column, const std::string& json, const std::string& typed, int depth) {
  if (!column.repeated) return unconverted_in(column.kind, json, typed, depth);
  const std::string element = fmt::format("u{}", depth);
  const std::string index = fmt::format("i{}", depth);
  const std::string inner = unconverted_in(column.kind, element, fmt::format("{}[{}]", typed, index), depth + 1);
  if (inner.empty()) return {};
  const std::string each =
      fmt::format("coalesce(list_bool_or(list_transform(json_extract({}, '$[*]'), ({}, {}) -> {})), false)", json,
                  element, index, inner);
  if (column.kind.kind == Kind::Record) return each;
  // A list of plain values can only have lost one where it holds a NULL.
  return fmt::format("(coalesce(list_count({0}) < len({0}), false) AND {1})", typed, each);
}

}  // namespace

std::string undeclared_member(const Column& column, const std::string& json) { return undeclared_of(column, json, 0); }

std::string unconverted_member(const Column& column, const std::string& json, const std::string& typed) {
  if (column.kind.kind != Kind::Record && !column.repeated) return {};
  return unconverted_of(column, json, typed, 0);
}

}  // namespace tarvo_ingest::duckdb
