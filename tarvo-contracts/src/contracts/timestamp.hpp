// contracts/timestamp.hpp: UTC instants and their RFC 3339 texts.
//
//   auto t = timestamp::parse_rfc3339("2026-03-01T12:15:30+02:00");   // 10:15:30 UTC
//   timestamp::format(t->utc, timestamp::Suffix::Z);                  // "2026-03-01T10:15:30Z"
//   timestamp::format(t->utc, timestamp::Suffix::Offset);             // "2026-03-01T10:15:30+00:00"
//
// Fractional seconds are written only when they are not zero, with 3, 6 or 9
// digits, the fewest that are exact; texts written with one suffix therefore
// sort in time order. Pure functions, safe from any thread.
#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tarvo_contracts::timestamp {

// An instant in UTC with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// How the UTC offset is written: "Z" (event JSON) or "+00:00" (the
// orchestrator store's text columns).
enum class Suffix { Z, Offset };

std::string format(UtcTime t, Suffix suffix);

// The same with whole seconds, the fraction dropped (not rounded):
// "2025-01-31T12:00:00Z", always 20 characters with Suffix::Z.
std::string format_whole_seconds(UtcTime t, Suffix suffix);

// A parsed RFC 3339 text: the instant and the offset it was written with.
struct OffsetTime {
  UtcTime utc;
  int offset_minutes = 0;
};

// Why a text is not an RFC 3339 time.
enum class ParseError { PrematureEnd, InvalidCharacters, OutOfRange, TrailingInput };
// A short lower-case reason: "premature end of input", "input contains
// invalid characters", "input is out of range", "trailing input".
std::string_view message(ParseError error);

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction]" followed by "Z" or a numeric
// offset ("+02:00"); "t" or a blank may stand for "T" and "z" for "Z".
std::expected<OffsetTime, ParseError> parse_rfc3339(std::string_view text);

}  // namespace tarvo_contracts::timestamp
