#include "ingest/duckdb/stage.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "duck/duck.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "ingest/schema/quote.hpp"
#include "ingest/template/time.hpp"

namespace tarvo_ingest::duckdb {

namespace {

using Json = nlohmann::ordered_json;
using schema::Column;
using schema::ColumnType;
using Kind = ColumnType::Kind;

bool holds_timestamp(const ColumnType& type) {
  if (type.kind == Kind::Timestamp) return true;
  if (type.kind != Kind::Record) return false;
  for (const auto& f : type.fields) {
    if (holds_timestamp(f.kind)) return true;
  }
  return false;
}

// The first "extracted_at", else the first "insert_time", that is a plain
// TIMESTAMP column.
std::optional<std::size_t> load_time_index(std::span<const Column> columns) {
  for (std::string_view name : {"extracted_at", "insert_time"}) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name != name) continue;
      if (columns[i].kind.kind == Kind::Timestamp && !columns[i].repeated) return i;
      break;
    }
  }
  return std::nullopt;
}

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

void put_digits(std::string& out, std::int64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (; n < width; ++n) digits[n] = '0';
  while (n > 0) out += digits[--n];
}

// Seconds since the epoch as "%Y-%m-%d %H:%M:%S%.6f" in UTC, rounded to whole
// microseconds (half away from zero), appended to `out`; false (and nothing
// appended) outside the calendar's years -262143 to 262142.
bool append_epoch_text(std::string& out, double seconds) {
  if (!std::isfinite(seconds)) return false;
  const double micros_f = std::round(seconds * 1e6);
  // Far past those years anyway, and inside what 64 bits hold.
  if (std::fabs(micros_f) > 8.3e18) return false;
  const auto micros = static_cast<std::int64_t>(micros_f);
  constexpr std::int64_t kDay = 86'400'000'000;
  std::int64_t days = micros / kDay;
  std::int64_t rest = micros % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  if (year < -262143 || year > 262142) return false;
  // Years past four digits carry their sign, as ISO 8601's expanded form does.
  if (year < 0) {
    out += '-';
    put_digits(out, -year, 4);
  } else {
    if (year > 9999) out += '+';
    put_digits(out, year, 4);
  }
  const std::int64_t secs = rest / 1'000'000;
  out += '-';
  put_digits(out, month, 2);
  out += '-';
  put_digits(out, day, 2);
  out += ' ';
  put_digits(out, secs / 3600, 2);
  out += ':';
  put_digits(out, secs / 60 % 60, 2);
  out += ':';
  put_digits(out, secs % 60, 2);
  out += '.';
  put_digits(out, rest % 1'000'000, 6);
  return true;
}

// A JSON string trimmed of white space read as a float (decimal or exponent
// form), else as an RFC 3339 instant in epoch milliseconds.
std::optional<double> latest_from_text(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string_view number = text;
  if (number.size() > 1 && number.front() == '+' && number[1] != '-' && number[1] != '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc() && end == number.data() + number.size()) return value;
  if (auto t = template_::parse_rfc3339(text)) {
    return static_cast<double>(t->seconds * 1000 + static_cast<std::int64_t>(t->nanos / 1'000'000));
  }
  return std::nullopt;
}

std::optional<double> latest_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return latest_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Writes compact JSON into one reused buffer, so a value costs no allocation
// once the buffer has grown; invalid UTF-8 is replaced, never thrown on.
class Writer {
 public:
  Writer()
      : serializer_(nlohmann::detail::output_adapter<char>(buffer_), ' ', nlohmann::json::error_handler_t::replace) {}
  std::string_view dump(const Json& value) {
    buffer_.clear();
    serializer_.dump(value, false, false, 0);
    return buffer_;
  }
  // Appends the value's JSON to `out`.
  void append(std::string& out, const Json& value) { out += dump(value); }

  // Appends the value's JSON with the times of the column normalised: an
  // epoch number in a TIMESTAMP becomes its date-time text, inside RECORDs
  // too; a REPEATED column's array element by element, any other value of a
  // REPEATED column as it is.
  void append_normalised(std::string& out, const Json& value, const Column& column) {
    if (!column.repeated) {
      append_type(out, value, column.kind);
      return;
    }
    if (!value.is_array()) {
      append(out, value);
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      append_type(out, element, column.kind);
    }
    out += ']';
  }

 private:
  void append_type(std::string& out, const Json& value, const ColumnType& type) {
    if (type.kind == Kind::Timestamp && value.is_number()) {
      const std::size_t mark = out.size();
      out += '"';
      if (append_epoch_text(out, value.get<double>())) {
        out += '"';
        return;
      }
      out.resize(mark);
    } else if (type.kind == Kind::Record && value.is_object() && holds_timestamp(type)) {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        decode::append_json_string(out, it.key());
        out += ':';
        const Column* field = nullptr;
        for (const auto& f : type.fields) {
          if (f.name == it.key()) {
            field = &f;
            break;
          }
        }
        if (field && holds_timestamp(field->kind)) {
          append_normalised(out, it.value(), *field);
        } else {
          append(out, it.value());
        }
      }
      out += '}';
      return;
    }
    append(out, value);
  }

 public:
 private:
  std::string buffer_;
  nlohmann::detail::serializer<Json> serializer_;
};

struct StagedColumn {
  const Column* column;
  bool normalises;  // a TIMESTAMP, or a RECORD holding one at any depth
};

}  // namespace

std::expected<std::size_t, errs::Error> stage_rows_by(duck::Connection& connection, std::string_view table,
                                                      std::span<const Column> columns, std::span<const Json> rows,
                                                      std::string_view load_time,
                                                      std::optional<std::string_view> latest_by) {
  if (rows.empty()) return 0;
  const std::string stage = stage_ref(table);
  std::string create = fmt::format("CREATE TEMP TABLE IF NOT EXISTS {} (\"_seq\" BIGINT, ", stage);
  for (const auto& c : columns) {
    create += schema::quote(c.name);
    create += " VARCHAR, ";
  }
  create += "\"_unknown\" VARCHAR, \"_latest\" DOUBLE);";
  if (auto r = connection.query(create); !r) return std::unexpected(std::move(r.error()));
  auto counted = connection.query(fmt::format("SELECT count(*) FROM {}", stage));
  if (!counted) return std::unexpected(std::move(counted.error()));
  auto base = counted->int64(0, 0);
  if (!base) return std::unexpected(std::move(base.error()));
  const std::int64_t first_seq = base->value_or(0);

  const auto load_time_column = load_time_index(columns);
  std::vector<StagedColumn> staged;
  staged.reserve(columns.size());
  // Keys are looked up once per field; the first column of a name wins.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(columns.size() * 2);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    staged.push_back({&columns[i], holds_timestamp(columns[i].kind)});
    index.emplace(columns[i].name, i);
  }

  auto appender = connection.appender("temp", "main", stage_name(table));
  if (!appender) return std::unexpected(std::move(appender.error()));

  Writer writer;
  std::string unknown;
  std::string cell;
  std::vector<const Json*> cells(columns.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Json& record = rows[r];
    std::fill(cells.begin(), cells.end(), nullptr);
    unknown.clear();
    const Json* latest = nullptr;
    if (record.is_object()) {
      std::size_t position = 0;
      for (auto it = record.begin(); it != record.end(); ++it, ++position) {
        const std::string& key = it.key();
        // Rows made by a column program usually come in schema order.
        std::optional<std::size_t> slot;
        if (position < columns.size() && columns[position].name == key) {
          slot = position;
        } else if (auto found = index.find(key); found != index.end()) {
          slot = found->second;
        }
        const bool is_latest = latest_by && key == *latest_by;
        if (is_latest) latest = &it.value();
        if (slot) {
          if (!cells[*slot]) cells[*slot] = &it.value();
          continue;
        }
        if (is_latest) continue;
        unknown += unknown.empty() ? '{' : ',';
        decode::append_json_string(unknown, key);
        unknown += ':';
        writer.append(unknown, it.value());
      }
    }
    appender->int64(first_seq + static_cast<std::int64_t>(r));
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const Json* value = cells[c];
      if (!value) {
        if (load_time_column == c) {
          appender->kept_text(load_time);
        } else {
          appender->null();
        }
        continue;
      }
      if (value->is_null()) {
        appender->null();
      } else if (value->is_string()) {
        // The slice outlives the flush, so its texts need no copy.
        appender->kept_text(value->get_ref<const std::string&>());
      } else if (!staged[c].normalises) {
        appender->text(writer.dump(*value));
      } else {
        cell.clear();
        if (!columns[c].repeated && columns[c].kind.kind == Kind::Timestamp) {
          // A time normalised at the top is written without its quotes.
          if (!value->is_number() || !append_epoch_text(cell, value->get<double>())) writer.append(cell, *value);
        } else {
          writer.append_normalised(cell, *value, columns[c]);
        }
        appender->text(cell);
      }
    }
    if (unknown.empty()) {
      appender->null();
    } else {
      unknown += '}';
      appender->text(unknown);
    }
    if (auto l = latest ? latest_of(*latest) : std::nullopt) {
      appender->float64(*l);
    } else {
      appender->null();
    }
    if (auto e = appender->end_row(); !e) return std::unexpected(std::move(e.error()));
  }
  if (auto f = appender->flush(); !f) return std::unexpected(std::move(f.error()));
  return rows.size();
}

std::expected<void, errs::Error> drop_stage(duck::Connection& connection, std::string_view table) {
  auto r = connection.query(fmt::format("DROP TABLE IF EXISTS {};", stage_ref(table)));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace tarvo_ingest::duckdb
