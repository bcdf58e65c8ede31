#include "ingest/destination/mapped_select.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ingest/destination/phone_sql.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "sqltext/quote.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::destination::rows {
namespace {

using sqltext::identifier;
using sqltext::literal;

// The White_Space property's code points: tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000, as text::trim_unicode takes them off.
constexpr std::uint32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                         0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                         0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// The characters themselves, as one text.
const std::string& white_space() {
  static const std::string chars = [] {
    std::string out;
    for (std::uint32_t c : kWhiteSpace) ::text::append_utf8(out, c);
    return out;
  }();
  return chars;
}

// Their numbers, as an SQL list.
const std::string& white_space_numbers() {
  static const std::string numbers = fmt::format("{}", fmt::join(kWhiteSpace, ", "));
  return numbers;
}

std::string text(const std::string& x) { return fmt::format("CAST({} AS VARCHAR)", x); }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

const sync::Column* column_named(const std::vector<sync::Column>& columns, std::string_view name) {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

std::string type_of(const std::vector<sync::Column>& columns, std::string_view name) {
  const auto* c = column_named(columns, name);
  return c ? c->type : "VARCHAR";
}

bool numeric_type(const std::string& type) {
  std::string t = upper_ascii(type);
  for (const char* n : {"REAL", "FLOAT", "DOUBLE", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT",
                        "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"})
    if (t == n) return true;
  return t.starts_with("DECIMAL");
}

std::string time_sql(const std::string& raw, const std::string& type, std::optional<TimeFormat> format) {
  std::string ts;
  if (numeric_type(type)) {
    // A number is seconds since 1970, or milliseconds from 10^12 on (that
    // many seconds would be the year 33,658), as the in-process reading
    // takes it.
    // One that names no time from year 1 to 9999 is no time, as there:
    // cast whole, it stopped the selection of every row with an error.
    std::string d = fmt::format("CAST({} AS DOUBLE)", raw);
    ts = fmt::format(
        "CASE WHEN (CASE WHEN abs({0}) >= 1000000000000 THEN {0} / 1000 ELSE {0} END) BETWEEN -62135596800 AND "
        "253402300799 THEN make_timestamp(CAST(CASE WHEN abs({0}) >= 1000000000000 THEN {0} * 1000 ELSE {0} * "
        "1000000 END AS BIGINT)) END",
        d);
  } else if (std::string t = upper_ascii(type); t.starts_with("TIMESTAMP") || t == "DATE") {
    ts = fmt::format("TRY_CAST({} AS TIMESTAMP)", raw);
  } else {
    // The plain cast keeps the wall clock of a text with an offset
    // ("…T01:30:00+02:00" read as 01:30): a text is read at its instant, as
    // the warehouse load and the in-process reading take it.
    ts = duckdb::text_instant(text(raw));
  }
  if (!format) return text(ts);
  switch (*format) {
    case TimeFormat::EpochMs:
      return fmt::format("epoch_ms({})", ts);
    case TimeFormat::EpochS:
      return fmt::format("CAST(epoch({}) AS BIGINT)", ts);
    case TimeFormat::EpochUs:
      return fmt::format("epoch_us({})", ts);
    case TimeFormat::Iso:
      return fmt::format("strftime({}, '%Y-%m-%dT%H:%M:%S.%gZ')", ts);
  }
  return text(ts);
}

std::string typed(const ObjectField& f, const std::string& raw, const std::string& type) {
  switch (f.kind) {
    case FieldKind::String:
      return text(raw);
    case FieldKind::Number:
      return fmt::format("TRY_CAST({} AS DOUBLE)", raw);
    case FieldKind::Integer:
      return fmt::format("TRY_CAST({} AS BIGINT)", raw);
    case FieldKind::Boolean:
      return fmt::format("TRY_CAST({} AS BOOLEAN)", raw);
    case FieldKind::Time:
      return time_sql(raw, type, f.format);
    case FieldKind::Json:
      return raw;
  }
  return raw;
}

std::string with_transforms(std::string x, const std::vector<Transform>& transforms, std::string_view country) {
  for (Transform t : transforms) x = transform_sql(t, x, country);
  return x;
}

bool has(const std::vector<Transform>& list, Transform t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

std::string property_value(const std::string& raw, const std::string& type, const std::optional<TextSpec>& as_text) {
  if (!as_text) return raw;
  std::string t = upper_ascii(type);
  if (t.starts_with("TIMESTAMP") || t == "DATE") {
    std::string ts = fmt::format("CAST({} AS TIMESTAMP)", raw);
    switch (as_text->times) {
      case TimeFormat::EpochMs:
        return fmt::format("CAST(epoch_ms({}) AS VARCHAR)", ts);
      case TimeFormat::EpochS:
        return fmt::format("CAST(CAST(epoch({}) AS BIGINT) AS VARCHAR)", ts);
      case TimeFormat::EpochUs:
        return fmt::format("CAST(epoch_us({}) AS VARCHAR)", ts);
      case TimeFormat::Iso:
        return fmt::format("strftime({}, '%Y-%m-%dT%H:%M:%S.%gZ')", ts);
    }
  }
  if (t == "BOOLEAN") return fmt::format("CASE WHEN {0} THEN 'true' WHEN NOT {0} THEN 'false' END", raw);
  if (t.ends_with("]") || t.starts_with("STRUCT") || t.starts_with("MAP") || t == "JSON")
    return fmt::format("CAST(to_json({}) AS VARCHAR)", raw);
  return text(raw);
}

std::string packed(const std::vector<std::string>& items) {
  return items.empty() ? "NULL" : fmt::format("struct_pack({})", fmt::join(items, ", "));
}

std::string item(std::string_view name, const std::string& value) {
  return fmt::format("{} := {}", identifier(name), value);
}

// A value hashed upstream (64 hexadecimal digits) goes on in lower case,
// as a hash after it keeps it; any other is normalised by `otherwise`.
std::string hashed_or(const std::string& v, const std::string& otherwise) {
  return fmt::format("CASE WHEN regexp_full_match({}, '[0-9a-fA-F]{{64}}') THEN lower({}) ELSE {} END", v, v,
                     otherwise);
}

}  // namespace

std::string Input::sql() const { return sqltext::qualified(schema, name); }

std::string trim_sql(const std::string& text_expression) {
  // DuckDB's trim over a set of characters costs about a microsecond a
  // value even when there is nothing to take off; most values begin and end
  // with something else, which their first and last code points tell for a
  // fraction of that.
  return fmt::format("CASE WHEN ascii({0}) IN ({1}) OR ascii(right({0}, 1)) IN ({1}) THEN trim({0}, {2}) ELSE {0} END",
                     text_expression, white_space_numbers(), literal(white_space()));
}

std::string transform_sql(Transform transform, const std::string& x, std::string_view phone_country) {
  const std::string v = text(x);
  switch (transform) {
    case Transform::Trim:
      return trim_sql(v);
    case Transform::Lower:
      return fmt::format("lower({})", v);
    case Transform::Upper:
      return fmt::format("upper({})", v);
    case Transform::Sha256:
      // The digest of nothing would match nobody, or everybody sent blank.
      return fmt::format(
          "CASE WHEN {0} = '' THEN NULL WHEN regexp_full_match({0}, '[0-9a-f]{{64}}') THEN {0} ELSE sha256({0}) END",
          v);
    case Transform::Uuid: {
      std::string h = fmt::format("md5({})", v);
      return fmt::format(
          "CASE WHEN {0} IS NULL THEN NULL "
          "WHEN regexp_full_match({0}, "
          "'[0-9a-fA-F]{{8}}-[0-9a-fA-F]{{4}}-[0-9a-fA-F]{{4}}-[0-9a-fA-F]{{4}}-[0-9a-fA-F]{{12}}') "
          "THEN lower({0}) "
          "ELSE substr({1}, 1, 8) || '-' || substr({1}, 9, 4) || '-4' || substr({1}, 14, 3) || '-8' || "
          "substr({1}, 18, 3) || '-' || substr({1}, 21, 12) END",
          v, h);
    }
    case Transform::Domain:
      return fmt::format(
          "nullif(regexp_replace(regexp_replace(regexp_replace(lower({}), '^[a-z][a-z0-9+.-]*://', ''), "
          "'[:/?#].*$', ''), '^www\\.', ''), '')",
          trim_sql(v));
    case Transform::EmailCanonical: {
      std::string e = fmt::format("lower({})", trim_sql(v));
      return fmt::format(
          "CASE WHEN regexp_full_match({0}, '[^@]+@(gmail\\.com|googlemail\\.com)') "
          "THEN replace(regexp_replace(split_part({0}, '@', 1), '\\+.*$', ''), '.', '') || '@' || split_part({0}, '@', "
          "2) "
          "ELSE nullif({0}, '') END",
          e);
    }
    case Transform::Email:
      return fmt::format("nullif(lower({}), '')", trim_sql(v));
    case Transform::Postal:
      return hashed_or(v, fmt::format("CASE WHEN regexp_full_match({0}, '[0-9]{{5}}-[0-9]{{4}}') THEN left({0}, 5) "
                                      "ELSE nullif(regexp_replace(lower({0}), '[\\s-]', '', 'g'), '') END",
                                      trim_sql(v)));
    case Transform::PhoneE164:
      return fmt::format("{}({}, {})", normalise::kPhoneFunction, v, literal(phone_country));
    case Transform::Digits:
      return hashed_or(v, fmt::format("nullif(regexp_replace({}, '[^0-9]', '', 'g'), '')", v));
    case Transform::Name:
      // The guarded trim would read the expression three times: here the
      // regular expression costs more than the trim it would save.
      return hashed_or(v, fmt::format("nullif(trim({}, {}), '')",
                                      fmt::format("regexp_replace(lower({}), '[^\\p{{L}}\\p{{M}}\\s]', '', 'g')", v),
                                      literal(white_space())));
    case Transform::Letters:
      return hashed_or(v, fmt::format("nullif(regexp_replace(lower({}), '[^\\p{{L}}\\p{{M}}]', '', 'g'), '')", v));
    case Transform::Gender:
      return hashed_or(v, fmt::format("CASE lower(left({}, 1)) WHEN 'm' THEN 'm' WHEN 'f' THEN 'f' END", trim_sql(v)));
    case Transform::Year:
      return hashed_or(v, fmt::format("nullif(regexp_extract({}, '(1[89]|20)[0-9]{{2}}', 0), '')", v));
    case Transform::Consent: {
      std::string c = fmt::format("lower({})", trim_sql(v));
      return fmt::format(
          "CASE WHEN {0} IN ('true', '1', 'yes', 'granted', 'consent_granted') THEN 'CONSENT_GRANTED' "
          "WHEN {0} IN ('false', '0', 'no', 'denied', 'consent_denied') THEN 'CONSENT_DENIED' END",
          c);
    }
  }
  return x;
}

// The row numbers are never read: the window is there for its shares, each
// of which a thread of the database takes, and the values computed above it
// are computed on those threads.
std::string spread_input(const Input& input) {
  return fmt::format(
      "(SELECT * EXCLUDE (__tarvo_share) FROM (SELECT *, row_number() OVER (PARTITION BY rowid % {}) AS __tarvo_share "
      "FROM {}))",
      kSpreadShares, input.sql());
}

std::string mapped_select(const ObjectSpec& object, const sync::SyncSettings& settings,
                          const std::vector<sync::Column>& columns, const Input& input, bool spread) {
  const std::string country = settings.phone_country.value_or("");
  auto member = [&](std::string_view name) -> const sync::MappedValue* {
    for (const auto& [n, m] : settings.mapping)
      if (n == name) return &m;
    return nullptr;
  };
  auto raw_of = [&](const sync::MappedValue& m) -> std::pair<std::string, std::string> {
    if (m.column) return {identifier(*m.column), type_of(columns, *m.column)};
    if (m.value) return {literal(*m.value), "VARCHAR"};
    return {"NULL", "VARCHAR"};
  };

  // Each field's value is computed once, as a column of an inner SELECT
  // that the payload, the key and the left-out test all read: the phone
  // parse in particular costs tens of microseconds a value.
  std::vector<std::pair<std::string, std::string>> entries;  // field, its column
  std::vector<std::string> computed;                         // expression AS column
  std::vector<std::string> left_out;
  auto column_of = [&](std::string expression) {
    std::string name = fmt::format("__tarvo_f{}", entries.size());
    computed.push_back(fmt::format("{} AS {}", std::move(expression), name));
    return name;
  };
  for (const auto& [name, f] : object.fields) {
    const auto* m = member(name);
    if (m == nullptr) continue;
    auto [raw, type] = raw_of(*m);
    std::string e = column_of(with_transforms(typed(f, raw, type), f.transforms, country));
    if (has(f.transforms, Transform::PhoneE164))
      left_out.push_back(fmt::format("CASE WHEN nullif({}, '') IS NOT NULL AND ({}) IS NULL THEN {} END",
                                     trim_sql(text(raw)), e, literal(name)));
    entries.emplace_back(name, std::move(e));
  }

  std::vector<std::string> props;
  const std::optional<TextSpec> as_text = object.properties ? object.properties->text : std::nullopt;
  for (const auto& p : settings.properties)
    props.push_back(item(p, property_value(identifier(p), type_of(columns, p), as_text)));
  if (object.properties) {
    for (const auto& [name, m] : settings.mapping) {
      bool field =
          std::any_of(object.fields.begin(), object.fields.end(), [&](const auto& f) { return f.first == name; });
      bool listed =
          std::find(settings.properties.begin(), settings.properties.end(), name) != settings.properties.end();
      if (field || listed) continue;
      std::string value = m.column  ? property_value(identifier(*m.column), type_of(columns, *m.column), as_text)
                          : m.value ? literal(*m.value)
                                    : "NULL";
      props.push_back(item(name, value));
    }
  }
  const std::string p = packed(props);

  std::vector<std::string> mapped_items;
  for (const auto& [name, e] : entries) mapped_items.push_back(item(name, e));
  const std::string f1 = packed(mapped_items);
  const std::string fields_from = fmt::format("(SELECT *{}{} FROM {}) AS __fields", computed.empty() ? "" : ", ",
                                              fmt::join(computed, ", "), spread ? spread_input(input) : input.sql());
  computed.clear();
  for (const auto& [name, f] : object.fields) {
    if (f.otherwise != Otherwise::RowHash || member(name) != nullptr) continue;
    std::string hash = fmt::format("md5(CAST(to_json(struct_pack(f := {}, p := {})) AS VARCHAR))", f1, p);
    std::string column = column_of(with_transforms(std::move(hash), f.transforms, country));
    entries.emplace_back(name, std::move(column));
  }
  const std::string from =
      computed.empty() ? fields_from
                       : fmt::format("(SELECT *, {} FROM {}) AS __row_hashes", fmt::join(computed, ", "), fields_from);

  std::vector<std::string> all_items;
  for (const auto& [name, e] : entries) all_items.push_back(item(name, e));
  const std::string payload = fmt::format("to_json(struct_pack(f := {}, p := {}))", packed(all_items), p);

  std::string key = "CAST(NULL AS VARCHAR)";
  const std::optional<std::string>& key_field = settings.key ? settings.key : object.key;
  if (key_field) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == *key_field; });
    if (it != entries.end()) key = text(it->second);
  } else if (object.row_is_key) {
    std::vector<std::string> parts;
    for (const auto& [name, e] : entries) {
      std::string path = literal("$.f." + sqltext::json_member_path(name).substr(2));
      parts.push_back(
          fmt::format("CASE WHEN json_extract_string(__payload, {0}) IS NOT NULL THEN {1} || "
                      "json_extract_string(__payload, {0}) END",
                      path, literal(name + "=")));
    }
    parts.push_back("CAST(json_extract(__payload, '$.p') AS VARCHAR)");
    key = fmt::format("md5(concat_ws(chr(31), {}))", fmt::join(parts, ", "));
  }
  const std::string cursor = settings.cursor ? identifier(*settings.cursor) : "NULL";
  const std::string left =
      left_out.empty() ? "CAST(NULL AS VARCHAR)" : fmt::format("concat_ws(',', {})", fmt::join(left_out, ", "));

  return fmt::format(
      "SELECT {} AS __key, {} AS __cursor, __payload, md5(CAST(__payload AS VARCHAR)) AS __hash, {} AS __left_out "
      "FROM (SELECT *, {} AS __payload FROM {}) AS __input",
      key, cursor, left, payload, from);
}

}  // namespace tarvo_ingest::destination::rows
