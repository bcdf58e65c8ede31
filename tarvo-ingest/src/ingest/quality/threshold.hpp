// ingest/quality/threshold.hpp: the bounds a data-quality check compares its
// measured number with, typed as a short text such as ">= 1 & <= 10".
//
//   auto t = threshold::parse(">= 1 & <= 10");   // or the message of the first problem
//   t->allows(10.0);                              // true
//   t->describe();                                // ">= 1 & <= 10", shown as a result's expected value
//
// Every evaluation tests its number through `allows`, so all kinds agree on
// what passes. Pure functions, safe from any thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::quality::threshold {

struct Threshold {
  std::optional<double> greater;   // ">"
  std::optional<double> at_least;  // ">="
  std::optional<double> less;      // "<"
  std::optional<double> at_most;   // "<="
  std::optional<double> equal;     // "=", exact floating-point equality

  // Whether the value passes every bound that is set; NaN passes none.
  bool allows(double value) const;
  // The bounds in the order =, >, >=, <, <= joined by " & "; "<unbounded>"
  // when none is set.
  std::string describe() const;
};

// The comparisons joined by "&"; the message of the first problem otherwise
// ("threshold expression is empty", "could not parse comparison \"5\" in \"5\"", ...).
std::expected<Threshold, std::string> parse(std::string_view text);

// `threshold` when it is text (a parse problem becomes "invalid threshold: {}"),
// else at most `max` when it is a number, else "{label} needs `max` (or `threshold`)".
std::expected<Threshold, std::string> at_most_or_threshold(const nlohmann::ordered_json& settings,
                                                           std::string_view label);

// A number as thresholds write it: whole numbers below 10^15 without a
// decimal point, others in the shortest plain decimal that reads back.
std::string number_text(double value);

// The text between double quotes with a debug rendering's escapes: a
// backslash before an inner quote or backslash, \n, \r, \t, \0 and \u{..}
// for other control characters.
std::string quoted(std::string_view text);

}  // namespace tarvo_ingest::quality::threshold
