/*
 * Converts between UTC instants and RFC 3339 text. Formatting splits an instant into date and time
 * of day and appends a fraction only when there is one. Parsing walks a cursor through the text
 * once, stops at the first error, and checks the date and time ranges only after the whole syntax
 * has matched. The result is the UTC instant together with the offset that was written.
 */
#include "contracts/timestamp.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace tarvo_contracts::timestamp {

namespace {

constexpr ParseError kPremature = ParseError::PrematureEnd;
constexpr ParseError kInvalid = ParseError::InvalidCharacters;
constexpr ParseError kRange = ParseError::OutOfRange;

// A cursor over the text that reads fixed-width decimal fields.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }

  // Reads exactly `width` digits; the error names why it could not.
  std::expected<int, ParseError> digits(int width) {
    // Widths here are 2 and 4, so the value stays at or below 9999 and fits an int. On failure pos
    // stays on the offending character.
    int value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end()) return std::unexpected(kPremature);
      char c = text[pos];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      value = value * 10 + (c - '0');
      ++pos;
    }
    return value;
  }

  std::expected<void, ParseError> expect(char c) {
    if (at_end()) return std::unexpected(kPremature);
    if (text[pos] != c) return std::unexpected(kInvalid);
    ++pos;
    return {};
  }
};

}  // namespace

std::string format(UtcTime t, Suffix suffix) {
  using namespace std::chrono;
  // floor, not truncation, keeps the time of day non-negative before 1970: one nanosecond before
  // the epoch becomes 1969-12-31 at 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  const int y = static_cast<int>(ymd.year());
  std::string out;
  if (y >= 0 && y <= 9999) {
    // The usual years by hand: the same digits as the format below, without
    // its parsing of the pattern.
    out.resize(19);
    // v must be below 100 to give two digits; the year is therefore written in halves, 2024 as 20
    // and 24.
    auto two = [&](std::size_t at, unsigned v) {
      out[at] = static_cast<char>('0' + v / 10);
      out[at + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, static_cast<unsigned>(y) / 100);
    two(2, static_cast<unsigned>(y) % 100);
    out[4] = '-';
    two(5, static_cast<unsigned>(ymd.month()));
    out[7] = '-';
    two(8, static_cast<unsigned>(ymd.day()));
    out[10] = 'T';
    two(11, static_cast<unsigned>(hms.hours().count()));
    out[13] = ':';
    two(14, static_cast<unsigned>(hms.minutes().count()));
    out[16] = ':';
    two(17, static_cast<unsigned>(hms.seconds().count()));
  } else {
    out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                      hms.seconds().count());
  }
  auto nanos = hms.subseconds().count();
  if (nanos != 0) {
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500'000'000 gives .500, 250'000
    // gives .000250 and 1'500 gives .000001500.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += suffix == Suffix::Z ? "Z" : "+00:00";
  return out;
}

std::string format_whole_seconds(UtcTime t, Suffix suffix) {
  // Flooring moves times before 1970 back to the earlier second as well, and leaves no subseconds,
  // so format writes no fraction.
  return format(std::chrono::floor<std::chrono::seconds>(t), suffix);
}

std::string_view message(ParseError error) {
  switch (error) {
    case ParseError::PrematureEnd:
      return "premature end of input";
    case ParseError::InvalidCharacters:
      return "input contains invalid characters";
    case ParseError::OutOfRange:
      return "input is out of range";
    case ParseError::TrailingInput:
      return "trailing input";
  }
  return "input contains invalid characters";
}

std::expected<OffsetTime, ParseError> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  auto fail = [](ParseError why) { return std::unexpected(why); };

  auto y = c.digits(4);
  if (!y) return fail(y.error());
  if (auto r = c.expect('-'); !r) return fail(r.error());
  auto mo = c.digits(2);
  if (!mo) return fail(mo.error());
  if (auto r = c.expect('-'); !r) return fail(r.error());
  auto d = c.digits(2);
  if (!d) return fail(d.error());
  if (c.at_end()) return fail(kPremature);
  if (char sep = c.peek(); sep == 'T' || sep == 't' || sep == ' ') {
    ++c.pos;
  } else {
    return fail(kInvalid);
  }
  auto h = c.digits(2);
  if (!h) return fail(h.error());
  if (auto r = c.expect(':'); !r) return fail(r.error());
  auto mi = c.digits(2);
  if (!mi) return fail(mi.error());
  if (auto r = c.expect(':'); !r) return fail(r.error());
  auto s = c.digits(2);
  if (!s) return fail(s.error());

  std::int64_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    ++c.pos;
    int count = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits beyond nanoseconds cannot be represented and are dropped.
      if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++count;
      ++c.pos;
    }
    // A dot needs at least one digit: text ending right after it is premature, while .Z is
    // invalid.
    if (count == 0) return fail(c.at_end() ? kPremature : kInvalid);
    // Scales a short fraction to nanoseconds: .5 leaves nanos at 5 and count at 1, and eight
    // rounds make it 500'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  if (c.at_end()) return fail(kPremature);
  int offset_minutes = 0;
  char sign = c.peek();
  if (sign == 'Z' || sign == 'z') {
    ++c.pos;
  } else if (sign == '+' || sign == '-') {
    ++c.pos;
    auto oh = c.digits(2);
    if (!oh) return fail(oh.error());
    // The colon is optional, so +05:30 and +0530 both read as 330 minutes.
    if (!c.at_end() && c.peek() == ':') ++c.pos;
    auto om = c.digits(2);
    if (!om) return fail(om.error());
    if (*oh > 23 || *om > 59) return fail(kRange);
    // The sign covers hours and minutes together, so -00:30 becomes -30.
    offset_minutes = (*oh * 60 + *om) * (sign == '-' ? -1 : 1);
  } else {
    return fail(kInvalid);
  }
  if (!c.at_end()) return fail(ParseError::TrailingInput);

  // Runs after the trailing check, so month 13 followed by extra text reports trailing input.
  // Second 60 is refused, which leaves out leap seconds.
  if (*mo < 1 || *mo > 12 || *h > 23 || *mi > 59 || *s > 59) return fail(kRange);
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Catches days the month lacks, such as 2023-02-29, and day 0.
  if (!ymd.ok()) return fail(kRange);

  // Whole seconds first, so that the nanosecond range check cannot overflow.
  std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400 + *h * 3600 + *mi * 60 + *s -
                      static_cast<std::int64_t>(offset_minutes) * 60;
  // The spare second leaves room for the fraction: at most 9'223'372'035 seconds plus 999'999'999
  // nanoseconds still fits in 64 bits.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail(kRange);
  return OffsetTime{UtcTime{nanoseconds{secs * 1'000'000'000 + nanos}}, offset_minutes};
}

}  // namespace tarvo_contracts::timestamp
