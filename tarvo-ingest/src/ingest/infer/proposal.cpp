#include "ingest/infer/proposal.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "ingest/duckdb/stage.hpp"
#include "ingest/template/time.hpp"
#include "text/case.hpp"

namespace tarvo_ingest::infer {

namespace {

using Json = nlohmann::ordered_json;
using Kind = Shape::Kind;

bool is_scalar(Kind k) {
  return k == Kind::Boolean || k == Kind::Integer || k == Kind::Float || k == Kind::Timestamp || k == Kind::String;
}

// An RFC 3339 date-time with its offset, or a date, one blank and a time
// with optional fractional seconds and no offset.
bool reads_as_time(const std::string& text) {
  if (template_::parse_rfc3339(text)) return true;
  if (text.size() < 19 || text[10] != ' ') return false;
  std::string with_offset = text;
  with_offset[10] = 'T';
  with_offset += 'Z';
  return template_::parse_rfc3339(with_offset).has_value();
}

// Values nested deeper than this are taken as JSON whatever they hold, so a
// hostile answer cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Deeper than this, an existing schema text is not written out again as
// JSON: the writer recurses once per level.
constexpr int kMaxWrittenDepth = 512;

Shape shape_at(const Json& value, int depth);

void observe_into(std::vector<std::pair<std::string, Shape>>& fields, const Json& object, int depth) {
  for (const auto& [key, value] : object.items()) {
    Shape shape = shape_at(value, depth);
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
    if (it == fields.end()) {
      fields.emplace_back(key, std::move(shape));
    } else {
      it->second = Shape::join(it->second, shape);
    }
  }
}

}  // namespace

Shape Shape::repeated(Shape element) {
  Shape s;
  s.kind = Kind::Repeated;
  s.element.push_back(std::move(element));
  return s;
}

namespace {

Shape shape_at(const Json& value, int depth) {
  Shape s;
  if (depth > kMaxDepth && (value.is_array() || value.is_object())) {
    s.kind = Kind::Json;
    return s;
  }
  switch (value.type()) {
    case Json::value_t::null:
      return s;
    case Json::value_t::boolean:
      s.kind = Kind::Boolean;
      return s;
    case Json::value_t::number_integer:
      s.kind = Kind::Integer;
      return s;
    case Json::value_t::number_unsigned:
      // A whole number past the signed 64-bit range is an id more than a
      // quantity, and its text keeps it exactly: as a FLOAT, distinct ids
      // became one value.
      s.kind = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? Kind::Integer
                   : Kind::String;
      return s;
    case Json::value_t::number_float:
      s.kind = Kind::Float;
      return s;
    case Json::value_t::string:
      s.kind = reads_as_time(value.get_ref<const std::string&>()) ? Kind::Timestamp : Kind::String;
      return s;
    case Json::value_t::array: {
      Shape joined;
      for (const auto& element : value) joined = Shape::join(joined, shape_at(element, depth + 1));
      if (joined.kind == Kind::Repeated) {
        s.kind = Kind::Json;
        return s;
      }
      return Shape::repeated(std::move(joined));
    }
    case Json::value_t::object:
      s.kind = Kind::Record;
      observe_into(s.fields, value, depth + 1);
      return s;
    default:
      s.kind = Kind::Json;
      return s;
  }
}

// Whether a warehouse column or record field can take the name: not the
// empty text, which DuckDB refuses, and no NUL byte, which ends the SQL
// text that would name it. A schema holding such a name makes no table.
bool nameable(std::string_view name) { return !name.empty() && name.find('\0') == std::string_view::npos; }

// Whether a table can take the name as a column of the rows: not one of the
// columns the load stages beside them, whatever its letter case. A schema
// naming one no longer validates, so an inference that added it left a
// draft that could be neither tested, run nor published.
bool row_column(std::string_view name) {
  return nameable(name) &&
         std::none_of(std::begin(tarvo_ingest::duckdb::kStageColumns), std::end(tarvo_ingest::duckdb::kStageColumns),
                      [&](std::string_view kept) { return ::text::iequals(kept, name); });
}

// The shape without the record fields no column can be named by, at any
// depth. A record left without fields is JSON.
Shape named_only(const Shape& shape) {
  Shape out;
  out.kind = shape.kind;
  for (const auto& [name, child] : shape.fields)
    if (nameable(name)) out.fields.emplace_back(name, named_only(child));
  for (const auto& element : shape.element) out.element.push_back(named_only(element));
  return out;
}

}  // namespace

Shape Shape::of(const Json& value) { return shape_at(value, 0); }

Shape Shape::join(const Shape& a, const Shape& b) {
  if (a.kind == Kind::Null) return b;
  if (b.kind == Kind::Null) return a;
  if (a == b) return a;
  const auto pair = [&](Kind x, Kind y) { return (a.kind == x && b.kind == y) || (a.kind == y && b.kind == x); };
  if (pair(Kind::Integer, Kind::Float)) return Shape{.kind = Kind::Float};
  if (pair(Kind::Timestamp, Kind::String)) return Shape{.kind = Kind::String};
  if (a.kind == Kind::Record && b.kind == Kind::Record) {
    Shape out = a;
    for (const auto& [name, shape] : b.fields) {
      auto it = std::find_if(out.fields.begin(), out.fields.end(), [&](const auto& f) { return f.first == name; });
      if (it == out.fields.end()) {
        out.fields.emplace_back(name, shape);
      } else {
        it->second = join(it->second, shape);
      }
    }
    return out;
  }
  if (a.kind == Kind::Repeated && b.kind == Kind::Repeated) {
    Shape element = join(a.element.front(), b.element.front());
    if (element.kind == Kind::Repeated) return Shape{.kind = Kind::Json};
    return repeated(std::move(element));
  }
  if (is_scalar(a.kind) && is_scalar(b.kind)) return Shape{.kind = Kind::String};
  return Shape{.kind = Kind::Json};
}

bool operator==(const Shape& a, const Shape& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Kind::Repeated) return a.element == b.element;
  if (a.kind != Kind::Record) return true;
  if (a.fields.size() != b.fields.size()) return false;
  for (const auto& [name, shape] : a.fields) {
    auto it = std::find_if(b.fields.begin(), b.fields.end(), [&](const auto& f) { return f.first == name; });
    if (it == b.fields.end() || !(it->second == shape)) return false;
  }
  return true;
}

std::string_view Shape::type_text() const {
  switch (kind) {
    case Kind::Null:
    case Kind::String:
      return "STRING";
    case Kind::Boolean:
      return "BOOLEAN";
    case Kind::Integer:
      return "INTEGER";
    case Kind::Float:
      return "FLOAT";
    case Kind::Timestamp:
      return "TIMESTAMP";
    case Kind::Json:
      return "JSON";
    case Kind::Record:
      return fields.empty() ? "JSON" : "RECORD";
    case Kind::Repeated:
      return element.front().type_text();
  }
  return "JSON";
}

std::string_view Shape::mode() const { return kind == Kind::Repeated ? "REPEATED" : "NULLABLE"; }

Json field_object(std::string_view name, const Shape& shape) {
  Json out = Json::object();
  out["name"] = name;
  out["type"] = shape.type_text();
  out["mode"] = shape.mode();
  const Shape& inner = shape.kind == Kind::Repeated ? shape.element.front() : shape;
  if (inner.kind == Kind::Record && !inner.fields.empty()) {
    // The warehouse does not tell a record's sub-field names apart by case
    // either: a second spelling of a name would leave a type it cannot make.
    Json fields = Json::array();
    std::vector<std::string_view> names;
    for (const auto& [child, child_shape] : inner.fields) {
      if (std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ::text::iequals(n, child); }))
        continue;
      names.push_back(child);
      fields.push_back(field_object(child, child_shape));
    }
    out["fields"] = std::move(fields);
  }
  return out;
}

void Proposal::observe(const Json& row) {
  if (row.is_object()) observe_into(fields, row, 0);
  ++rows;
}

const Shape* Proposal::field(std::string_view name) const {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
  return it == fields.end() ? nullptr : &it->second;
}

std::pair<std::string, std::vector<AddedField>> Proposal::merge_into_existing(
    std::optional<std::string_view> existing) const {
  Json list = Json::array();
  int depth = 0;
  if (existing) {
    const Json::parser_callback_t deepest = [&](int d, Json::parse_event_t, Json&) {
      depth = std::max(depth, d);
      return true;
    };
    auto parsed = Json::parse(existing->begin(), existing->end(), deepest, false);
    if (!parsed.is_discarded() && parsed.is_array()) {
      list = std::move(parsed);
    } else {
      depth = 0;
    }
  }
  const std::size_t kept = list.size();
  std::vector<std::string> names;
  for (const auto& element : list) {
    if (element.is_object()) {
      auto it = element.find("name");
      if (it != element.end() && it->is_string()) names.push_back(it->get<std::string>());
    }
  }
  // The warehouse does not tell column names apart by case, so a field that
  // differs from a known one by case alone would break every later load.
  const auto known = [&](std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ::text::iequals(n, name); });
  };
  std::vector<AddedField> added;
  for (const auto& [name, observed] : fields) {
    // The load time is the engine's own column, stamped on every row.
    if (!row_column(name) || known(name) || ::text::iequals(name, "extracted_at")) continue;
    const Shape shape = named_only(observed);
    list.push_back(field_object(name, shape));
    names.push_back(name);
    added.push_back(AddedField{name, std::string(shape.type_text())});
  }
  if (!known("extracted_at")) {
    Json stamp = Json::object();
    stamp["name"] = "extracted_at";
    stamp["type"] = "TIMESTAMP";
    stamp["mode"] = "NULLABLE";
    list.push_back(std::move(stamp));
  }
  if (depth > kMaxWrittenDepth) {
    // Written out again, a list nested this deep would exhaust the stack:
    // the existing elements keep their own text, and the new fields follow.
    constexpr std::string_view blanks = " \t\r\n";
    std::string_view text = *existing;
    text = text.substr(0, text.find_last_not_of(blanks) + 1);
    text.remove_suffix(1);
    text = text.substr(0, text.find_last_not_of(blanks) + 1);
    std::string out(text);
    for (std::size_t i = kept; i < list.size(); ++i) {
      out += out.ends_with('[') ? "\n  " : ",\n  ";
      const std::string element = list[i].dump(2, ' ', false, Json::error_handler_t::replace);
      for (char c : element) {
        out += c;
        if (c == '\n') out += "  ";
      }
    }
    out += "\n]\n";
    return {std::move(out), std::move(added)};
  }
  return {list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", std::move(added)};
}

QualitySuggestion Proposal::suggest_quality(const std::vector<std::string>& keys) const {
  QualitySuggestion out;
  for (std::string_view name : {"updated_at", "modified_at", "last_modified_at", "created_at", "spent_date",
                                "event_time", "timestamp", "date"}) {
    if (field(name)) {
      out.freshness_column = name;
      break;
    }
  }
  if (out.freshness_column.empty()) {
    // Only a field the schema makes a column of: the check of one it left
    // out would read a column the table does not have.
    for (const auto& [name, shape] : fields) {
      if (shape.kind == Kind::Timestamp && row_column(name)) {
        out.freshness_column = name;
        break;
      }
    }
  }
  if (out.freshness_column.empty()) out.freshness_column = "extracted_at";
  if (!keys.empty()) {
    out.key_columns = keys;
    out.required_columns = keys;
  } else if (field("id")) {
    out.key_columns = {"id"};
  }
  return out;
}

}  // namespace tarvo_ingest::infer
