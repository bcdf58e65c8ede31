#include "query/execute/values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "text/digits.hpp"
#include "text/utf8.hpp"

namespace tarvo_query::execute {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 as a civil date (proleptic Gregorian).
struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool append_date(std::string& out, std::int64_t days) {
  const Civil c = civil_from_days(days);
  if (c.year < 0 || c.year > 9999) return false;
  text::append_digits(out, static_cast<std::uint64_t>(c.year), 4);
  out += '-';
  text::append_digits(out, c.month, 2);
  out += '-';
  text::append_digits(out, c.day, 2);
  return true;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

result::Value int128_value(duck::Int128 v) {
  const bool fits = (v.upper == 0 && v.lower <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ||
                    (v.upper == -1 && v.lower > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (fits) return result::Value(static_cast<std::int64_t>(v.lower));
  auto u = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(v.upper)) << 64) | v.lower;
  const bool negative = v.upper < 0;
  if (negative) u = ~u + 1;
  std::string digits;
  while (u > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) digits.push_back('-');
  return result::Value(std::string(digits.rbegin(), digits.rend()));
}

result::Value finite(double d) { return std::isfinite(d) ? result::Value(d) : result::Value(); }

result::Value decimal_value(const duck::Vector& column, std::size_t row) {
  std::string text = column.decimal_text(row);
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(d)) return result::Value(d);
  return result::Value(std::move(text));
}

}  // namespace

std::string timestamp_text(std::int64_t count, std::int64_t per_second) {
  const std::int64_t seconds = floor_div(count, per_second);
  const std::int64_t fraction = count - seconds * per_second;  // 0 <= fraction < per_second
  const std::int64_t nanos = fraction * (1'000'000'000 / per_second);
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t in_day = seconds - days * kSecondsPerDay;
  std::string out;
  out.reserve(30);
  if (!append_date(out, days)) return std::to_string(count);
  out += 'T';
  text::append_digits(out, static_cast<std::uint64_t>(in_day / 3600), 2);
  out += ':';
  text::append_digits(out, static_cast<std::uint64_t>(in_day / 60 % 60), 2);
  out += ':';
  text::append_digits(out, static_cast<std::uint64_t>(in_day % 60), 2);
  if (nanos != 0) {
    out += '.';
    if (nanos % 1'000'000 == 0)
      text::append_digits(out, static_cast<std::uint64_t>(nanos / 1'000'000), 3);
    else if (nanos % 1'000 == 0)
      text::append_digits(out, static_cast<std::uint64_t>(nanos / 1'000), 6);
    else
      text::append_digits(out, static_cast<std::uint64_t>(nanos), 9);
  }
  out += 'Z';
  return out;
}

std::string date_text(std::int32_t days) {
  std::string out;
  if (!append_date(out, days)) return std::to_string(days);
  return out;
}

result::Value result_value(const duck::Vector& column, std::size_t row) {
  using duck::Type;
  if (column.is_null(row)) return {};
  switch (column.type()) {
    case Type::Null:
      return {};
    case Type::Boolean:
      return result::Value(column.boolean(row));
    case Type::TinyInt:
    case Type::SmallInt:
    case Type::Integer:
    case Type::BigInt:
      return result::Value(column.int64(row));
    case Type::UTinyInt:
    case Type::USmallInt:
    case Type::UInteger:
    case Type::UBigInt:
      return result::Value(column.uint64(row));
    case Type::HugeInt:
      return int128_value(column.int128(row));
    case Type::Float:
    case Type::Double:
      return finite(column.float64(row));
    case Type::Decimal:
      return decimal_value(column, row);
    case Type::Timestamp:
    case Type::TimestampTz:
      return result::Value(timestamp_text(column.count(row), 1'000'000));
    case Type::TimestampS:
      return result::Value(timestamp_text(column.count(row), 1));
    case Type::TimestampMs:
      return result::Value(timestamp_text(column.count(row), 1'000));
    case Type::TimestampNs:
      return result::Value(timestamp_text(column.count(row), 1'000'000'000));
    case Type::Varchar:
    case Type::Blob:
      return result::Value(text::utf8_lossy(column.bytes(row)));
    case Type::Date:
      return result::Value(date_text(column.days(row)));
    default:
      return result::Value(column.diagnostic(row));
  }
}

error::QueryError classified(const errs::Error& failure) { return error::classify_execution_error(failure.message()); }

error::QueryError execution_failure(const errs::Error& failure) {
  return error::QueryError::execution(failure.message());
}

}  // namespace tarvo_query::execute
