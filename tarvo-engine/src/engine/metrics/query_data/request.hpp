// engine/metrics/query_data/request.hpp: the governed query's request, the
// checks made on it before anything is read, its period and comparison,
// and the small readers the measure and statement builders share.
//
//   auto req = decode::from_json<GovernedQueryRequest>(body);
//   if (auto refused = check_request(*req)) return *refused;  // "`measures` must contain at least one measure."
//   auto period = resolve_time_range(req->time_range, today);    // preset, from, to
//   auto f = query_filters(req->filters, "events");              // filter objects of the definition form
//
// Pure functions; every refusal is a sentence the user or the AI tool reads
// as it stands. JSON values are `decode::Node` trees, objects keeping their
// keys in the order they were written or built.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/node.hpp"
#include "engine/metrics/dates.hpp"
#include "engine/metrics/spec.hpp"

namespace decode {
template <class T>
class Struct;
template <class T>
struct Tag;
}  // namespace decode

namespace tarvo_engine::metrics::query_data {

// Every key may be left out; null reads as absent for single values.
struct GovernedQueryRequest {
  std::optional<std::string> title;
  std::optional<std::string> chart_type;
  std::vector<decode::Node> measures;
  std::vector<std::string> breakdowns;
  std::optional<std::string> granularity;
  std::vector<decode::Node> filters;
  std::optional<decode::Node> time_range;
  std::optional<std::string> compare;
  std::vector<decode::Node> sort;
  std::optional<std::uint64_t> top;
  std::optional<std::uint64_t> limit;
  std::optional<bool> include_sql;
  std::optional<std::string> as_of;
};

const decode::Struct<GovernedQueryRequest>& decode_shape(decode::Tag<GovernedQueryRequest>);

inline constexpr std::size_t kMaxMeasures = 10;
inline constexpr std::size_t kMaxBreakdowns = 5;
inline constexpr std::size_t kMaxFilters = 20;

// The counts of measures, breakdowns and filters, in that order.
std::optional<std::string> check_request(const GovernedQueryRequest& request);

// The member of an object under the key (the last one written when it was
// written twice), or null for a missing key or a value that is no object.
const decode::Node* member(const decode::Node& object, std::string_view key);
// The member as a text, when it is one.
std::optional<std::string_view> text_member(const decode::Node& object, std::string_view key);
// Appends a member to an object being built.
void put(decode::Node& object, std::string_view key, decode::Node value);

// The request's filters as filter objects of the definition form for the
// entity, in request order, or the first refusal.
std::expected<std::vector<decode::Node>, std::string> query_filters(const std::vector<decode::Node>& filters,
                                                                    std::string_view entity_id);

// The aggregation a measure's `agg` word names; a word no statement can
// compute is refused with a NOT_EXPRESSIBLE sentence naming the words that
// are understood, rather than counted as events.
std::expected<std::string, std::string> canonical_aggregation(std::string_view word);

// The formula with each free-standing DAYS replaced by the day count
// ("30.0"), parsed.
std::string replace_days(std::string_view formula, std::int64_t days);
std::expected<spec::FormulaExpr, std::string> parse_formula_with_days(std::string_view formula, std::int64_t days);

// An event property (alias e) read as a double: its column when the events
// table has one, else its member of the `properties` JSON.
std::string numeric_property_sql(const std::vector<std::string>& columns, std::string_view name);

// The name's parts at every separator, each a quoted identifier.
std::vector<std::string> quote_dotted_name(std::string_view name, char separator);

// The period of a governed query.
struct ResolvedTimeRange {
  std::optional<std::string> preset;
  std::string from;
  std::string to;
  bool all_time = false;  // not written into the answer
};

// A date in the strict YYYY-MM-DD form.
std::expected<dates::Date, std::string> parse_strict_date(std::string_view text);

std::expected<ResolvedTimeRange, std::string> resolve_time_range(const std::optional<decode::Node>& time_range,
                                                                 dates::Date today);

// The comparison mode of `compare` for the period.
std::expected<dates::ComparisonMode, std::string> comparison_mode(const std::optional<std::string>& compare,
                                                                  const ResolvedTimeRange& period);

}  // namespace tarvo_engine::metrics::query_data
