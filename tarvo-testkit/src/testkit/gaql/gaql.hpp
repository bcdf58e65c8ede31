// testkit/gaql/gaql.hpp: what the fake provider reads of a Google Ads
// query-language search (`googleAds:search`) and how it narrows and shapes
// the rows it answers with.
//
//   auto q = parse("SELECT campaign.id, metrics.cost_micros FROM campaign "
//                  "WHERE segments.date BETWEEN '2024-05-01' AND '2024-05-31' ORDER BY campaign.id LIMIT 10");
//   q->from;                                // "campaign"
//   matches(q->where[0], row);              // the row's segments.date within the range
//   date_bounds(*q, "segments.date");       // days since 1970, both ends
//   project(row, q->select);                // {"campaign": {"resourceName": …, "id": "1"}, "metrics": {…}}
//   json_path("metrics.cost_micros");       // "metrics.costMicros"
//
// Fields are named in the query as the reference writes them (snake case)
// and kept in rows as its JSON answers write them (lower camel case). The
// reading takes SELECT, FROM, WHERE with conditions joined by AND, ORDER BY,
// LIMIT and PARAMETERS; a condition the kit cannot judge (DURING, CONTAINS,
// REGEXP_MATCH) is refused by name rather than ignored. Every failure is a
// text. Pure functions, safe from any thread; they read connector input and
// hold for any bytes.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_testkit::gaql {

enum class Op : std::uint8_t { Eq, Ne, Gt, Ge, Lt, Le, In, NotIn, Like, NotLike, Between, IsNull, IsNotNull };

// One condition of the WHERE clause; `values` hold the literals as texts
// (quotes taken off), two for BETWEEN, none for IS NULL.
struct Condition {
  std::string field;
  Op op = Op::Eq;
  std::vector<std::string> values;
};

struct Ordering {
  std::string field;
  bool descending = false;
};

struct Query {
  std::vector<std::string> select;
  std::string from;
  std::vector<Condition> where;
  std::vector<Ordering> order_by;
  std::optional<std::uint64_t> limit;
};

std::expected<Query, std::string> parse(std::string_view text);

// A query's field as its JSON answers name it: each segment in lower camel
// case ("ad_group_ad.ad.final_urls" gives "adGroupAd.ad.finalUrls").
std::string json_path(std::string_view field);

// Whether a row (in the JSON answers' naming) meets a condition. A row
// without the field meets only IS NULL, != and NOT IN / NOT LIKE.
bool matches(const Condition& condition, const nlohmann::ordered_json& row);

// The days (since 1970) the conditions on a date field bound it to, each
// end when some condition gives it; a value that is no day (YYYY-MM-DD) is
// refused with its text.
struct DayBounds {
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
};
std::expected<DayBounds, std::string> date_bounds(const Query& query, std::string_view field);

// The row cut to the selected fields, each resource the selection reads
// keeping its `resourceName` as the answers always carry it; a field the
// row lacks is left out, as the answers leave out unset fields.
nlohmann::ordered_json project(const nlohmann::ordered_json& row, const std::vector<std::string>& select);

// The answers' `fieldMask`: the selected fields in JSON naming, joined by
// commas.
std::string field_mask(const std::vector<std::string>& select);

// Rows ordered by the query's ORDER BY (numbers as numbers, else texts;
// rows without the field first) and cut to its LIMIT.
void order_and_limit(const Query& query, std::vector<nlohmann::ordered_json>& rows);

}  // namespace tarvo_testkit::gaql
