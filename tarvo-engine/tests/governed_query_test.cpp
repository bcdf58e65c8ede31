/*
 * Tests how a governed query request turns into an answer, from the JSON body through measure
 * resolution and generated SQL to rows, comparison, chart and HTTP status. The first half calls
 * the steps on their own: reading and checking the request, turning filters into definition
 * filters, resolving time ranges, and resolving a measure against saved metrics and an event
 * catalogue. The second half runs whole requests through a fixture that opens a small warehouse of
 * events, customers and Ads rows, and mostly holds the figures against hand-written SQL or sums
 * worked out from those rows. Tests that alter the warehouse, the settings or the environment do
 * so before the query they judge, so the order of steps inside them matters.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"
#include "duck/duck.hpp"
#include "engine/api/metric_routes.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/metrics.hpp"
#include "engine/control/settings.hpp"
#include "engine/metrics/query_data/measures.hpp"
#include "engine/metrics/query_data/request.hpp"
#include "engine/metrics/query_data/run.hpp"
#include "engine/metrics/query_data/statements.hpp"
#include "engine/semantic/contract.hpp"
#include "rt/http_server.hpp"
#include "sqltext/quote.hpp"
#include "support/metrics_fixture.hpp"

namespace tarvo_engine::metrics::query_data {
namespace {

namespace cm = control::metrics;
using decode::Node;

// Meant for literals that parse. The value() call takes success for granted, so a typo in a case's
// JSON surfaces here and not as a failed comparison later.
Node node(const std::string& json) { return decode::read_json(json).value(); }
std::string dump(const Node& n) { return cm::compact_json(n); }
dates::Date day(int y, unsigned m, unsigned d) { return dates::Date(std::chrono::year(y) / m / d); }

// The function returns a value, so it cannot use ASSERT, which needs a void function. A body that
// does not parse is reported with its text and decode error, and the caller then goes on with an
// empty request, so one bad literal may show up as two failures.
GovernedQueryRequest request(const std::string& json) {
  auto r = decode::from_json<GovernedQueryRequest>(json);
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().detail());
  return r ? *r : GovernedQueryRequest{};
}

// The list's items are copied out because the parsed node is local to this function; references
// into it would dangle after the return.
std::vector<Node> nodes(const std::string& json_list) {
  Node n = node(json_list);
  return {n.items().begin(), n.items().end()};
}

// The limits are 10 measures, 5 breakdowns and 20 filters. The third case breaks all three at once
// and hears about measures alone; the fourth repairs the measures and hears about breakdowns; the
// fifth repairs those too and hears about filters. The last case sits exactly on each limit and
// passes, which pins the bounds as inclusive.
TEST(GovernedRequest, CountsAreCheckedMeasuresFirst) {
  // Joins n copies of one item into a JSON array text: n = 3 gives three items with two commas,
  // since the comma is put before every item but the first.
  auto list = [](std::size_t n, const std::string& item) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + "]";
  };
  // These items are passed to fmt as arguments, so their braces stay single, while the format
  // strings in the cases below must double theirs.
  const std::string m = R"j({"event":"a","agg":"count"})j";
  const std::string f = R"j({"field":"x","op":"eq"})j";
  struct Case {
    std::string body;
    std::optional<std::string> refused;
  } cases[] = {
      {"{}", "`measures` must contain at least one measure."},
      {R"j({"measures":[]})j", "`measures` must contain at least one measure."},
      {fmt::format(R"j({{"measures":{},"breakdowns":{},"filters":{}}})j", list(11, m), list(6, "\"b\""), list(21, f)),
       "`measures` supports at most 10 items."},
      {fmt::format(R"j({{"measures":{},"breakdowns":{},"filters":{}}})j", list(1, m), list(6, "\"b\""), list(21, f)),
       "`breakdowns` supports at most 5 items."},
      {fmt::format(R"j({{"measures":{},"filters":{}}})j", list(1, m), list(21, f)),
       "`filters` supports at most 20 items."},
      {fmt::format(R"j({{"measures":{},"breakdowns":{},"filters":{}}})j", list(10, m), list(5, "\"b\""), list(20, f)),
       std::nullopt},
  };
  // The oversized bodies still decode: counting is the work of check_request and not of the
  // parser, so request() must succeed on each of them before the refusal can be compared.
  for (const auto& c : cases) EXPECT_EQ(check_request(request(c.body)), c.refused) << c.body;
}

// A key sent as null leaves its field empty, just as if it were not sent, and a key the request
// does not know is passed over whatever its value. A repeated key is different: the body with
// `top` twice fails to decode, so neither of the two values wins silently.
TEST(GovernedRequest, NullReadsAsAbsentAndUnknownKeysAreDropped) {
  auto r = request(R"j({"title":null,"compare":null,"time_range":null,"limit":null,"whatever":[1],"top":3})j");
  EXPECT_FALSE(r.title);
  EXPECT_FALSE(r.compare);
  EXPECT_FALSE(r.time_range);
  EXPECT_FALSE(r.limit);
  EXPECT_EQ(r.top, 3U);
  EXPECT_FALSE(decode::from_json<GovernedQueryRequest>(R"j({"top":1,"top":2})j"));
}

// Ids count the position in the list, f_0, f_1 and so on. In "user:crm:email" the first part sets
// the namespace and the text after the last colon is the property, and "users.plan" lands in the
// same namespace. The bare word "user" has no separator and is a plain event property. A missing
// value is left out of the result, while an explicit null is carried over as null.
TEST(GovernedRequest, FiltersBecomeDefinitionFilters) {
  struct Case {
    std::string filters;
    // One string holds either outcome, so the loop needs a single comparison per case. The last
    // case shows that `op` takes precedence over its alias: a numeric `op` is refused even though
    // `operator` beside it is a usable string.
    std::string made;  // the filter objects, or the refusal
  } cases[] = {
      {R"j([{"field":"user:crm:email","op":"eq","value":"a"}])j",
       R"j([{"id":"f_0","field":{"kind":"property","entityId":"events","property":"email","namespace":"user"},"operator":"eq","value":"a"}])j"},
      {R"j([{"field":"users.plan","operator":"in","value":["x"]}])j",
       R"j([{"id":"f_0","field":{"kind":"property","entityId":"events","property":"plan","namespace":"user"},"operator":"in","value":["x"]}])j"},
      {R"j([{"field":"user","op":"is_set"}])j",
       R"j([{"id":"f_0","field":{"kind":"property","entityId":"events","property":"user"},"operator":"is_set"}])j"},
      {R"j([{"field":"user:","op":"eq","value":null}])j",
       R"j([{"id":"f_0","field":{"kind":"property","entityId":"events","property":"","namespace":"user"},"operator":"eq","value":null}])j"},
      {R"j([{"field":"a","op":"eq","value":1},{"field":"b","op":"gt","value":2}])j",
       R"j([{"id":"f_0","field":{"kind":"property","entityId":"events","property":"a"},"operator":"eq","value":1},{"id":"f_1","field":{"kind":"property","entityId":"events","property":"b"},"operator":"gt","value":2}])j"},
      {R"j([{"field":"group:acme","op":"eq"}])j",
       "Needs Groups \u2014 group filters (group:acme) are not set up in this workspace yet."},
      {R"j([["field"]])j", "Each filter must be a JSON object."},
      {R"j([{"field":3,"op":"eq"}])j", "Filter requires a `field` string."},
      {R"j([{"field":"a"}])j", "Filter requires an `op` string."},
      {R"j([{"field":"a","op":1,"operator":"eq"}])j", "Filter requires an `op` string."},
  };
  for (const auto& c : cases) {
    // The second argument is the entity id written into every made filter; callers that work on a
    // saved definition pass another one, as the saved metric tests show.
    auto made = query_filters(nodes(c.filters), "events");
    std::string got;
    if (made) {
      Node list = Node::sequence(*made);
      got = dump(list);
    } else {
      got = made.error();
    }
    EXPECT_EQ(got, c.made) << c.filters;
  }
}

// Words are matched after trimming and without regard to case, and several words share one
// canonical form. An empty word means count. Names such as sum_per_user contain a known word but
// are not one, so they are refused whole and not matched by prefix.
TEST(GovernedRequest, AggregationWords) {
  struct Case {
    std::string_view word;
    std::string_view means;  // empty: refused
  } cases[] = {
      {"", "count"},
      {"count", "count"},
      {"total_events", "count"},
      {"Average", "avg"},
      {" UNIQUE ", "unique_users"},
      {"users", "unique_users"},
      {"uniques", "unique_users"},
      {"distinct_users", "unique_users"},
      {"SUM", "sum"},
      {"median", "median"},
      {"distinct_count", "distinct_count"},
      {"running_total", "running_total"},
      {"total_sessions", ""},
      {"sum_per_user", ""},
      {"frequency_3", ""},
  };
  for (const auto& c : cases) {
    auto got = canonical_aggregation(c.word);
    if (c.means.empty()) {
      // Fatal on purpose: the next lines read error(), which must not be touched when the result
      // holds a value.
      ASSERT_FALSE(got) << c.word;
      EXPECT_TRUE(got.error().starts_with("NOT_EXPRESSIBLE: Aggregation \"")) << got.error();
      // The refusal lists the accepted words with their aliases, so a caller can correct the
      // request from the message alone.
      EXPECT_NE(got.error().find("unique_users (or users, uniques, distinct_users)"), std::string::npos);
    } else {
      EXPECT_EQ(got, std::string(c.means)) << c.word;
    }
  }
}

TEST(GovernedRequest, DaysTokenAndNames) {
  // The day count is written as a decimal, so 30 becomes 30.0.
  EXPECT_EQ(replace_days("DAYS / 7", 30), "30.0 / 7");
  // An underscore before DAYS does not protect it, so X_DAYS becomes X_30.0. A letter before it or
  // a digit after it does, which is why DAYS2 and MYDAYS come back untouched in the next line.
  EXPECT_EQ(replace_days("X_DAYS", 30), "X_30.0");
  EXPECT_EQ(replace_days("DAYS2 + MYDAYS", 30), "DAYS2 + MYDAYS");
  EXPECT_EQ(replace_days("(DAYS)", 1), "(1.0)");
  // Parsing substitutes the days as well: A / DAYS over 31 days dumps as a division of A by 31. A
  // formula cut off after its operator fails to parse.
  auto parsed = parse_formula_with_days("A / DAYS", 31);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(spec::dump(*parsed), "(/ A 31)");
  EXPECT_FALSE(parse_formula_with_days("A +", 3));

  // The first argument lists the names that exist as real columns. A listed name is read straight
  // from its column; an unlisted one is extracted from the JSON properties. TRY_CAST makes text
  // that is not a number NULL where a plain cast would fail the statement.
  EXPECT_EQ(numeric_property_sql({"value"}, "value"), "TRY_CAST(e.\"value\" AS DOUBLE)");
  // Two escapes stack here. The single quote is doubled for the SQL literal, and the double quote
  // takes a backslash for the quoted key of the JSON path; leaving out either one would end its
  // string early.
  EXPECT_EQ(numeric_property_sql({}, "a'b\"c"),
            R"j(TRY_CAST(json_extract_string(e."properties", '$."a''b\"c"') AS DOUBLE))j");
  // An asterisk in a JSON path is a wildcard, so the key named * is addressed by the JSON pointer
  // form with a leading slash.
  EXPECT_EQ(numeric_property_sql({}, "*"), R"j(TRY_CAST(json_extract_string(e."properties", '/*') AS DOUBLE))j");
  // Each dotted part is quoted by itself, so models.events stays a schema and a table and does not
  // become one identifier holding a dot.
  EXPECT_EQ(quote_dotted_name("models.events", '.'), (std::vector<std::string>{"\"models\"", "\"events\""}));
  // An empty part between two dots is kept as an empty quoted name and not dropped, so the number
  // of parts follows the number of separators. A double quote inside a part is doubled.
  EXPECT_EQ(quote_dotted_name("a..b\"", '.'), (std::vector<std::string>{"\"a\"", "\"\"", "\"b\"\"\""}));
}

// Ranges include both ends and a range still running stops at the reference day. For last_7_days
// on 15 March that is 15 - 6 = 9 March. last_week is the full Monday to Sunday before the current
// week, 4 to 10 March. last_month shows the leap day, ending on 29 February. last_12_months is 365
// days counted back, not twelve calendar months, so it starts on 17 March 2023.
TEST(GovernedTimeRange, PresetsFromAReferenceDay) {
  const auto t = day(2024, 3, 15);  // a Friday
  struct Case {
    std::string preset;
    std::string from;
    std::string to;
  } cases[] = {
      {"last_7_days", "2024-03-09", "2024-03-15"},    {"last_+7_days", "2024-03-09", "2024-03-15"},
      {"last_07_days", "2024-03-09", "2024-03-15"},   {"last_1_days", "2024-03-15", "2024-03-15"},
      {"last_week", "2024-03-04", "2024-03-10"},      {"this_month", "2024-03-01", "2024-03-15"},
      {"last_month", "2024-02-01", "2024-02-29"},     {"this_quarter", "2024-01-01", "2024-03-15"},
      {"last_quarter", "2023-10-01", "2023-12-31"},   {"year_to_date", "2024-01-01", "2024-03-15"},
      {"this_year", "2024-01-01", "2024-03-15"},      {"last_year", "2023-01-01", "2023-12-31"},
      {"last_12_months", "2023-03-17", "2024-03-15"}, {"all_time", "2000-01-01", "2024-03-15"},
  };
  for (const auto& c : cases) {
    auto r = resolve_time_range(Node::string(c.preset), t);
    ASSERT_TRUE(r) << c.preset << ": " << r.error();
    // The preset is kept as it was sent: last_+7_days and last_07_days resolve to the same dates
    // as last_7_days but are not rewritten to it.
    EXPECT_EQ(r->preset, c.preset);
    EXPECT_EQ(r->from, c.from) << c.preset;
    EXPECT_EQ(r->to, c.to) << c.preset;
    EXPECT_EQ(r->all_time, c.preset == "all_time");
  }
  // On a Monday the week before is the one that ended the day before, so 11 March gives 4 to 10
  // March and not an earlier week.
  auto monday = resolve_time_range(Node::string("last_week"), day(2024, 3, 11));
  ASSERT_TRUE(monday);
  EXPECT_EQ(monday->from, "2024-03-04");
  EXPECT_EQ(monday->to, "2024-03-10");
  // From January the previous month lies in the previous year: 31 January 2024 gives the whole of
  // December 2023.
  auto january = resolve_time_range(Node::string("last_month"), day(2024, 1, 31));
  ASSERT_TRUE(january);
  EXPECT_EQ(january->from, "2023-12-01");
  EXPECT_EQ(january->to, "2023-12-31");
}

// Preset names must match exactly: a capital letter or a leading space is refused, unlike
// aggregation words, which are trimmed and lower-cased. The day count in last_N_days must be in
// range, with 0 and 3651 both outside it. For an object, `from` is looked at before `to`, both
// must be real calendar dates written with padded digits, and the order of the two is checked
// last.
TEST(GovernedTimeRange, Refusals) {
  const auto t = day(2024, 3, 15);
  const std::string unsupported =
      ". Use last_N_days, last_week, this_month, last_month, this_quarter, last_quarter, year_to_date, this_year, "
      "last_year, last_12_months, all_time, or {\"from\", \"to\"}.";
  struct Case {
    std::optional<std::string> value;  // JSON, none for absent
    std::string refused;
  } cases[] = {
      {std::nullopt, "`time_range` is required for governed queries."},
      {"null", "`time_range` is required for governed queries."},
      {R"j("Last_7_days")j", "Unsupported time_range preset \"Last_7_days\"" + unsupported},
      {R"j(" last_week")j", "Unsupported time_range preset \" last_week\"" + unsupported},
      {R"j("last_0_days")j", "Unsupported time_range preset \"last_0_days\"" + unsupported},
      {R"j("last_3651_days")j", "Unsupported time_range preset \"last_3651_days\"" + unsupported},
      {R"j("last__days")j", "Unsupported time_range preset \"last__days\"" + unsupported},
      {"7", "`time_range` must be a preset string or {\"from\", \"to\"} object."},
      {"[]", "`time_range` must be a preset string or {\"from\", \"to\"} object."},
      {R"j({"to":"2024-03-01"})j", "`time_range.from` must be a YYYY-MM-DD date."},
      {R"j({"from":"2024-03-01","to":5})j", "`time_range.to` must be a YYYY-MM-DD date."},
      {R"j({"from":"2024-02-30","to":"2024-03-01"})j", "Invalid calendar date \"2024-02-30\" (expected YYYY-MM-DD)."},
      {R"j({"from":"2024-03-01","to":"2024-3-9"})j", "Invalid calendar date \"2024-3-9\" (expected YYYY-MM-DD)."},
      {R"j({"from":"2024-03-10","to":"2024-03-01"})j",
       "`time_range.from` (2024-03-10) must be on or before `time_range.to` (2024-03-01)."},
  };
  for (const auto& c : cases) {
    // An empty optional stands for an absent key and a null node for an explicit null. The two
    // reach the function differently and must give the same message.
    std::optional<Node> v;
    if (c.value) v = node(*c.value);
    auto r = resolve_time_range(v, t);
    ASSERT_FALSE(r) << c.value.value_or("absent");
    EXPECT_EQ(r.error(), c.refused);
  }
  // A range of one day is valid because only a `from` later than `to` is refused. Explicit dates
  // leave the preset unset, which tells them apart from a named range.
  auto one_day = resolve_time_range(node(R"j({"from":"2024-03-10","to":"2024-03-10"})j"), t);
  ASSERT_TRUE(one_day);
  EXPECT_FALSE(one_day->preset);
  EXPECT_EQ(one_day->from, "2024-03-10");
}

// No mode at all reads as Off for any range, but over all_time a mode that is sent is refused,
// even the word off, since the range is judged before the word. Elsewhere the word is trimmed and
// lower-cased: " WoW " is accepted, and the refusal of "Weekly" quotes it as "weekly".
TEST(GovernedTimeRange, ComparisonModes) {
  ResolvedTimeRange all{"all_time", "2000-01-01", "2024-03-15", true};
  ResolvedTimeRange march{std::nullopt, "2024-03-01", "2024-03-31", false};
  EXPECT_EQ(comparison_mode(std::nullopt, all), dates::ComparisonMode::Off);
  EXPECT_EQ(comparison_mode("off", all).error(), "`all_time` has no previous period to compare.");
  EXPECT_EQ(comparison_mode(" WoW ", march), dates::ComparisonMode::Wow);
  EXPECT_EQ(comparison_mode("Weekly", march).error(),
            "Unsupported comparison mode \"weekly\". Use off, previous_period, wow, mom, yoy, or custom.");
}

// Builds a metric in memory for the resolver tests, which take the list of metrics as an argument
// and need no database. A definition of nullopt gives a metric that exists but has no query yet.
cm::SavedMetric saved(std::string id, std::string name, std::optional<std::string> definition,
                      std::string format = "number") {
  cm::SavedMetric m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.definition = std::move(definition);
  m.format = std::move(format);
  return m;
}

// Has an entities list and an empty `filters` array, so request filters have a place to go, and
// their entity id can be taken from the definition as "ev".
const std::string kOneEvent =
    R"j({"version":2,"reportType":"segmentation","entities":[{"id":"ev","kind":"events","label":"E"}],"measures":[{"kind":"event","id":"m1","entityId":"ev","eventName":"purchase","aggregation":"count"}],"filters":[],"metricOutput":{"kind":"measure","measureId":"m1"}})j";
// The counterpart without `entities` or `filters`. Its output is m2, the sum, and m2 names no
// property; against the warehouse such a sum reads `value`.
const std::string kTwoMeasures =
    R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count"},{"kind":"event","id":"m2","entityId":"e","eventName":"purchase","aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m2"}})j";

// Lookup goes by id first, then by name or display name in exact case, then by name ignoring case.
// The list is built so the passes disagree: "revenue" is the exact name of the second metric and
// also a loose match of the first. Exact wins and gives a, while "REVENUE" matches neither exactly
// and takes the first loose match, b.
TEST(GovernedMeasures, SavedMetricsInThreePasses) {
  std::vector<cm::SavedMetric> all = {saved("b", "Revenue", kOneEvent), saved("a", "revenue", kTwoMeasures),
                                      saved("c", "Bare", std::nullopt, "percentage")};
  all[1].display_name = "Money";
  // Returns the id found or the error text, so hits and misses are compared in the same way. The
  // metric id is dereferenced without a check because a measure made from a saved metric carries
  // one.
  auto id_of = [&](const std::string& metric) -> std::string {
    auto m = resolve_measure(node(fmt::format(R"j({{"metric":"{}"}})j", metric)), 0, all, {}, {});
    if (!m) return m.error();
    return *std::get<GovernedMeasure::Definition>(m->kind).metric_id;
  };
  EXPECT_EQ(id_of("a"), "a");
  EXPECT_EQ(id_of("metric:a"), "a");
  EXPECT_EQ(id_of("  a "), "a");
  // The registry's own form of a metric id is accepted too, both bare and with another "metric:"
  // in front of it.
  EXPECT_EQ(id_of(semantic::contract::registry_identity("metric:a")), "a");
  EXPECT_EQ(id_of("metric:" + semantic::contract::registry_identity("metric:b")), "b");
  EXPECT_EQ(id_of("revenue"), "a");  // exact case beats an earlier case-insensitive match
  EXPECT_EQ(id_of("Money"), "a");
  EXPECT_EQ(id_of("REVENUE"), "b");
  EXPECT_EQ(id_of("x"),
            "Saved metric \"x\" was not found. Call find_items with kinds [\"metric\"] or get_workspace "
            "to see available metrics.");
  // Found by id, but refused by name: the message says "Bare" where the request said c.
  EXPECT_EQ(id_of("c"), "Saved metric \"Bare\" has no query definition yet.");

  // With a single measure in the definition, the request's agg, property and over_time are written
  // into it. "Sum" is stored as sum, and over_time false is stored as false and not dropped,
  // unlike the null in the next case.
  auto m = resolve_measure(node(R"j({"metric":"b","agg":"Sum","property":"value","over_time":false})j"), 0, all,
                           nodes(R"j([{"field":"country","op":"eq","value":"US"}])j"), {});
  ASSERT_TRUE(m) << m.error();
  const auto& d = std::get<GovernedMeasure::Definition>(m->kind);
  // Without a label in the request the metric's name is used.
  EXPECT_EQ(d.label, "Revenue");
  EXPECT_EQ(
      dump(d.spec),
      R"j({"version":2,"reportType":"segmentation","entities":[{"id":"ev","kind":"events","label":"E"}],"measures":[{"kind":"event","id":"m1","entityId":"ev","eventName":"purchase","aggregation":"sum","property":"value","overTime":false}],"filters":[{"id":"f_0","field":{"kind":"property","entityId":"ev","property":"country"},"operator":"eq","value":"US"}],"metricOutput":{"kind":"measure","measureId":"m1"}})j");
  EXPECT_EQ(dump(*d.definition), R"j({"kind":"metric","id":"b","name":"Revenue","format":"number"})j");

  // Two measures: agg ignored; no filters array: the request's become the definition's filters.
  auto two = resolve_measure(node(R"j({"metric":"a","agg":"avg","over_time":null,"label":" Mine "})j"), 0, all,
                             nodes(R"j([{"field":"country","op":"eq","value":"US"}])j"), {});
  ASSERT_TRUE(two) << two.error();
  const auto& t = std::get<GovernedMeasure::Definition>(two->kind);
  // A label from the request replaces the metric's name and is trimmed, " Mine " becoming "Mine".
  EXPECT_EQ(t.label, "Mine");
  // Cutting the last character removes the closing brace, so the expected text is the definition
  // with `filters` added at its end. This definition lists no entities, so the filter names the
  // entity "events", where the definition above gave "ev".
  EXPECT_EQ(
      dump(t.spec),
      kTwoMeasures.substr(0, kTwoMeasures.size() - 1) +
          R"j(,"filters":[{"id":"f_0","field":{"kind":"property","entityId":"events","property":"country"},"operator":"eq","value":"US"}]})j");
  // With no filters and no overrides the definition must come out unchanged, byte for byte: an
  // empty list of request filters adds no `filters` key.
  EXPECT_EQ(
      dump(std::get<GovernedMeasure::Definition>(resolve_measure(node(R"j({"metric":"a"})j"), 0, all, {}, {})->kind)
               .spec),
      kTwoMeasures);
  // The saved format decides the unit, so "percentage" yields percent without the request asking
  // for it.
  std::vector<cm::SavedMetric> pct = {saved("p", "Rate", kOneEvent, "percentage")};
  auto rate = resolve_measure(node(R"j({"metric":"p"})j"), 0, pct, {}, {});
  EXPECT_EQ(std::get<GovernedMeasure::Definition>(rate->kind).unit, "percent");
}

// Filters a saved metric cannot take are refused, never left out.
TEST(GovernedMeasures, RequestFiltersASavedMetricCannotTake) {
  // Two shapes that cannot take a filter: the first metric's measure points to another metric, and
  // the second keeps `filters` as an object and not as an array.
  std::vector<cm::SavedMetric> all = {
      saved(
          "w", "Wrapped",
          R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"metric","id":"m1","metricId":"b"}],"metricOutput":{"kind":"measure","measureId":"m1"}})j"),
      saved(
          "o", "Odd",
          R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count"}],"filters":{},"metricOutput":{"kind":"measure","measureId":"m1"}})j")};
  struct Case {
    std::string metric;
    std::string refused;
  } cases[] = {
      {"w",
       "Saved metric \"Wrapped\" is built from other saved metrics, so the query's `filters` cannot be applied to "
       "it. Ask for those metrics with the filters instead."},
      {"o", "Saved metric \"Odd\" keeps its filters in a form the query's `filters` cannot be added to."},
  };
  const auto us = nodes(R"j([{"field":"country","op":"eq","value":"US"}])j");
  for (const auto& c : cases) {
    auto m = resolve_measure(node(fmt::format(R"j({{"metric":"{}"}})j", c.metric)), 0, all, us, {});
    ASSERT_FALSE(m) << c.metric;
    EXPECT_EQ(m.error(), c.refused);
    // The same metrics resolve when the request has no filters, which shows that the filters cause
    // the refusal. It also shows that the reference to metric b is not followed at this step,
    // since b is not in the list.
    EXPECT_TRUE(resolve_measure(node(fmt::format(R"j({{"metric":"{}"}})j", c.metric)), 0, all, {}, {})) << c.metric;
  }
}

// An event named by the key the registry lists it under is that event; so
// is one named by the id the catalog and the MCP tools give it.
TEST(GovernedMeasures, EventsByTheirRegistryKey) {
  const std::string key = semantic::contract::event_key("s1", "purchase");
  // Maps each registry key to the event name it stands for. The third event is itself called
  // "event:odd", so its name looks like an id with the event: prefix.
  EventCatalogue events{{key, "purchase"},
                        {semantic::contract::event_key("s1", "caf\u00e9"), "caf\u00e9"},
                        {semantic::contract::event_key("s1", "event:odd"), "event:odd"}};
  // A plain name is kept whether the catalogue knows it or not, as signup shows. After the event:
  // prefix the rest is percent-decoded before it is looked up, so %C3%A9 finds the accented name.
  struct Case {
    std::string event;
    std::string name;
  } cases[] = {{key, "purchase"},
               {"purchase", "purchase"},
               {"signup", "signup"},
               {"event:purchase", "purchase"},
               {"event:caf%C3%A9", "caf\u00e9"},
               // An event of that very name, and an id of no event, stand as sent.
               {"event:odd", "event:odd"},
               {"event:nothing", "event:nothing"}};
  for (const auto& c : cases) {
    auto m = resolve_measure(node(fmt::format(R"j({{"event":"{}","agg":"count"}})j", c.event)), 0, {}, {}, events);
    ASSERT_TRUE(m) << m.error();
    const auto& d = std::get<GovernedMeasure::Definition>(m->kind);
    // Label, definition and spec must all carry the resolved name. A raw key left in one of them
    // would put an id in a column heading or compare it with event names in the SQL.
    EXPECT_EQ(d.label, c.name + " (count)");
    EXPECT_EQ(dump(*d.definition), fmt::format(R"j({{"kind":"event","name":"{}"}})j", c.name));
    EXPECT_NE(dump(d.spec).find(fmt::format(R"j("eventName":"{}")j", c.name)), std::string::npos) << dump(d.spec);
  }
}

// Covers the measure kinds that do not come from a saved metric. The kinds are tried in turn: a
// `metric` that is not a string is passed over, so the first measure is taken as an event in spite
// of its "metric":7.
TEST(GovernedMeasures, EventsUsersFormulasAndRefusals) {
  EventCatalogue events{{semantic::contract::event_key("s1", "purchase"), "purchase"}};
  auto e = resolve_measure(
      node(R"j({"metric":7,"event":"purchase","agg":"users","property":"value","source_id":"s1","first_time_only":true,
               "filters":[{"field":"a","op":"eq","value":1}]})j"),
      0, {}, nodes(R"j([{"field":"b","op":"eq","value":2}])j"), events);
  ASSERT_TRUE(e) << e.error();
  const auto& d = std::get<GovernedMeasure::Definition>(e->kind);
  // The label repeats the word sent, users, while the spec stores the canonical unique_users.
  EXPECT_EQ(d.label, "purchase (users)");
  // The measure's own filters come first and the request's follow, both inside the measure,
  // leaving the spec's top-level `filters` empty. The two lists are converted separately, so each
  // starts again at f_0 and the ids repeat.
  EXPECT_EQ(
      dump(d.spec),
      R"j({"version":2,"reportType":"segmentation","entities":[{"id":"events","kind":"events","label":"Events"}],"measures":[{"id":"m1","kind":"event","entityId":"events","eventName":"purchase","aggregation":"unique_users","property":"value","sourceId":"s1","firstTimeOnly":true,"filters":[{"id":"f_0","field":{"kind":"property","entityId":"events","property":"a"},"operator":"eq","value":1},{"id":"f_0","field":{"kind":"property","entityId":"events","property":"b"},"operator":"eq","value":2}]}],"dimensions":[],"filters":[],"config":{},"metricOutput":{"kind":"measure","measureId":"m1"}})j");
  EXPECT_EQ(dump(*d.definition), R"j({"kind":"event","name":"purchase"})j");

  // Anonymous users are expressed as a count with a filter that primary_email is not set, and
  // dateField none keeps the measure off any date column. The filter sent here has no `op`, which
  // an event measure would refuse, yet the measure resolves: for users the spec holds only the
  // filter it adds itself.
  auto u = resolve_measure(
      node(R"j({"entity":"users","agg":" Anonymous_Users ","property":"user:traits:plan","filters":[{"field":"x"}]})j"),
      1, {}, {}, events);
  ASSERT_TRUE(u) << u.error();
  const auto& ud = std::get<GovernedMeasure::Definition>(u->kind);
  // The label takes the word as sent, spaces included, though the aggregation was recognised after
  // trimming.
  EXPECT_EQ(ud.label, "Users ( Anonymous_Users )");
  EXPECT_FALSE(ud.definition);
  EXPECT_NE(
      dump(ud.spec).find(
          R"j("aggregation":"count","property":"plan","dateField":"none","filters":[{"id":"f_anonymous","field":{"kind":"property","entityId":"users","property":"primary_email"},"operator":"is_not_set"}])j"),
      std::string::npos)
      << dump(ud.spec);

  // The stored expression is trimmed while the label wraps the text as sent, hence the spaces
  // inside its parentheses.
  auto f = resolve_measure(node(R"j({"formula":" A / B ","unit":"Percent"})j"), 2, {}, {}, events);
  ASSERT_TRUE(f);
  const auto& fd = std::get<GovernedMeasure::Formula>(f->kind);
  EXPECT_EQ(fd.expression, "A / B");
  // The unit is matched in exact case: "Percent" is kept as a unit but leaves the format at
  // number, while "percent" below turns it into percentage.
  EXPECT_EQ(fd.format, "number");
  EXPECT_EQ(fd.unit, "Percent");
  EXPECT_EQ(fd.label, "Formula ( A / B )");
  auto pf = resolve_measure(node(R"j({"formula":"A","unit":"percent"})j"), 2, {}, {}, events);
  EXPECT_EQ(std::get<GovernedMeasure::Formula>(pf->kind).format, "percentage");

  // The index passed in, 3, appears in the message as it is, counted from zero. An entity other
  // than users is treated as if no kind had been given.
  struct Case {
    std::string measure;
    std::string refused;
  } refusals[] = {
      {"[1]", "Measure at index 3 must be a JSON object."},
      {R"j({"entity":"accounts"})j",
       "Measure at index 3 must specify one of: metric, event, entity (\"users\"), group, or formula."},
      {R"j({"event":"purchase"})j", "Event measure requires `agg`."},
      {R"j({"entity":"users"})j", "Users measure requires `agg`."},
      {R"j({"group":"acme"})j",
       "NOT_EXPRESSIBLE: Group \"acme\" is not available because Groups are not set up in this workspace yet."},
  };
  for (const auto& c : refusals) {
    auto r = resolve_measure(node(c.measure), 3, {}, {}, events);
    ASSERT_FALSE(r) << c.measure;
    EXPECT_EQ(r.error(), c.refused);
  }
}

// Figures the tests rely on: in UTC, March holds five purchases worth 1 + 100 + 50 + 30 + 7 = 188,
// by source google 3 (137), facebook 1 (50) and mail 1 (1). The purchase without a source falls in
// February and its user has no customer row. The first purchase is at 03:00 UTC on 1 March, which
// is still February in New York. Changing a row here means working out many expected values again.
constexpr const char* kWarehouse = R"sql(
CREATE SCHEMA models;
CREATE TABLE models.events (event_name VARCHAR, user_id VARCHAR, vuid VARCHAR, event_time TIMESTAMPTZ,
                            source_id VARCHAR, utm_source VARCHAR, properties VARCHAR);
INSERT INTO models.events VALUES
  ('purchase', 'u3', 'u3', '2025-03-01 03:00:00+00', 's1', 'mail', '{"value": 1, "country": "US"}'),
  ('purchase', 'u1', 'u1', '2025-03-02 12:00:00+00', 's1', 'google', '{"value": 100, "country": "US"}'),
  ('purchase', 'u2', 'u2', '2025-03-05 12:00:00+00', 's2', 'facebook', '{"value": 50, "country": "FR"}'),
  ('purchase', 'u1', 'u1', '2025-03-10 12:00:00+00', 's1', 'google', '{"value": 30, "country": "US"}'),
  ('purchase', 'u3', 'u3', '2025-03-11 12:00:00+00', 's2', 'google', '{"value": 7, "country": "FR"}'),
  ('purchase', 'u4', 'u4', '2025-02-20 12:00:00+00', 's1', NULL, '{"value": 20}'),
  ('signup', 'u1', 'u1', '2025-03-01 12:00:00+00', 's1', 'google', '{}');
CREATE TABLE models.customers (vuid VARCHAR, primary_email VARCHAR, plan VARCHAR, properties VARCHAR);
INSERT INTO models.customers VALUES ('u1', 'a@x', 'pro', '{}'), ('u2', NULL, 'free', '{}'), ('u3', 'c@x', 'pro', '{}');
CREATE TABLE models.ads (v_date DATE, v_ad_platform VARCHAR, v_campaign_name VARCHAR, v_spend DOUBLE, v_clicks BIGINT,
                         v_impressions BIGINT, v_conversions BIGINT, v_revenue DOUBLE);
INSERT INTO models.ads VALUES
  ('2025-03-03', 'google', 'A', 100, 50, 10000, 5, 300), ('2025-03-04', 'meta', 'B', 60, 20, 4000, 0, 90),
  ('2025-03-05', 'google', 'C', 40, 0, 1000, 2, 0);
)sql";

// Ads ratios can be asked for in two ways, as the aggregation itself or as a property under sum,
// so the property is written only when given. The outer braces are doubled for fmt; the property
// part is formatted first and inserted as plain text.
std::string ads_metric(const std::string& aggregation, const std::string& property = "") {
  return fmt::format(
      R"j({{"version":2,"reportType":"segmentation","measures":[{{"kind":"entity","id":"m1","dataType":"ads","entityId":"ads","aggregation":"{}"{}}}],"metricOutput":{{"kind":"measure","measureId":"m1"}}}})j",
      aggregation, property.empty() ? "" : fmt::format(R"j(,"property":"{}")j", property));
}

class GovernedQuery : public metrics::test::MetricsFixture {
 protected:
  // The base class sets up the environment first, since opening the warehouse and replacing the
  // clock both work on it. The clock is fixed at noon UTC on 16 March 2025, so nothing read from
  // it depends on the day of the run.
  void SetUp() override {
    MetricsFixture::SetUp();
    open_warehouse(kWarehouse);
    env_.now = [] { return control::test::utc(2025, 3, 16, 12); };
  }

  // Goes through create_metric and not a direct insert, so the stored metric is one the product
  // would accept. Id and name are the same, which lets tests refer to either. The ASSERT ends this
  // helper only: a failed save is reported, but the calling test keeps running.
  void save(const std::string& id, const std::string& definition, const std::string& format = "number") {
    cm::SavedMetricInput in{.id = id, .name = id, .status = "active", .format = format};
    in.definition = node(definition);
    auto r = create_metric(env_, in);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::expected<GovernedAnswer, MetricError> run(const std::string& body) {
    return run_governed_query(env_, request(body));
  }

  // The rows of a successful answer as JSON text.
  std::string rows(const std::string& body) {
    // A refusal comes back as text with a "refused: " prefix, so a test can expect rows or a
    // message with the same string comparison.
    auto a = run(body);
    if (!a) return "refused: " + a.error().message();
    Node list = Node::sequence();
    for (const auto& r : a->response.rows) list.push_back(Node::sequence(r));
    return dump(list);
  }
};

// A fragment without outer braces, meant to be placed inside a body being built. The caller
// supplies the comma before it.
const std::string kMarch = R"j("time_range":{"from":"2025-03-01","to":"2025-03-31"})j";

// What a breakdown counts is what the same measure counts without one: the
// definition's, the measure's and the request's filters, the sources and
// people's properties all apply.
TEST_F(GovernedQuery, BreakdownsApplyWhatTheSeriesApplies) {
  // The definition carries its own source and country limits, so it tests that a breakdown keeps
  // both. Its sum is 50 + 7 = 57, the two French purchases from s2.
  save(
      "fr_revenue",
      R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum","sourceIds":["s2"]}],"filters":[{"id":"f","field":{"kind":"property","entityId":"e","property":"country"},"operator":"eq","value":"FR"}],"metricOutput":{"kind":"measure","measureId":"m1"}})j");
  save(
      "revenue",
      R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}})j");
  // Totals from the March rows: three US purchases, worth 1 + 100 + 30 = 131; s2 holds 50 + 7 =
  // 57; the customers on plan pro are u1 and u3 with two purchases each, so 4; and French s2
  // revenue limited to google leaves 7.
  struct Case {
    std::string measure;
    std::string filters;
    double total;
  } cases[] = {
      {R"j({"event":"purchase","agg":"count"})j", R"j([{"field":"country","op":"eq","value":"US"}])j", 3},
      {R"j({"event":"purchase","agg":"sum","property":"value","source_id":"s2"})j", "[]", 57},
      {R"j({"event":"purchase","agg":"count","filters":[{"field":"user:plan","op":"eq","value":"pro"}]})j", "[]", 4},
      {R"j({"metric":"fr_revenue"})j", "[]", 57},
      {R"j({"metric":"fr_revenue"})j", R"j([{"field":"utm_source","op":"eq","value":"google"}])j", 7},
      {R"j({"metric":"revenue"})j", R"j([{"field":"country","op":"eq","value":"US"}])j", 131},
  };
  for (const auto& c : cases) {
    // Kept without outer braces so the same text can be closed as it is for the series or extended
    // with a breakdown.
    const std::string base = fmt::format(R"j("measures":[{}],"filters":{},{})j", c.measure, c.filters, kMarch);
    auto series = run("{" + base + "}");
    ASSERT_TRUE(series) << series.error().message();
    // Figures arrive as floats and are dumped with a decimal, so 3 has to be formatted as 3.0 to
    // match.
    EXPECT_EQ(dump(series->response.rows[0][0]), fmt::format("{:.1f}", c.total)) << c.measure << c.filters;
    auto split = run("{" + base + R"j(,"breakdowns":["utm_source"]})j");
    ASSERT_TRUE(split) << c.measure << ": " << split.error().message();
    double sum = 0;
    // Column 0 is the source and column 1 the measure. A cell that is not a float, such as a null
    // for a group without a value, counts as nothing. Adding groups up is valid here because every
    // case is a count or a sum; unique users or averages would not add up to the total.
    for (const auto& r : split->response.rows) sum += r[1].kind == decode::Kind::Float ? r[1].number() : 0;
    EXPECT_DOUBLE_EQ(sum, c.total) << c.measure << c.filters << "\n" << split->compiled_sql;
  }
}

// A saved metric whose definition has no filters of its own answers the
// request's filters, as the same question in hand-written SQL does.
TEST_F(GovernedQuery, SavedMetricsWithoutFiltersTakeTheRequestsFilters) {
  save(
      "revenue",
      R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}})j");
  // Ends inside its WHERE clause, so each case can append its own condition and the empty case
  // leaves the plain March total.
  const std::string march_purchases =
      "SELECT SUM(CAST(json_extract_string(properties, '$.value') AS DOUBLE)) FROM models.events WHERE event_name = "
      "'purchase' AND "
      "CAST(timezone('UTC', event_time) AS DATE) BETWEEN DATE '2025-03-01' AND DATE '2025-03-31'";
  struct Case {
    std::string filters;
    std::string hand_condition;
  } cases[] = {
      {R"j([{"field":"country","op":"eq","value":"US"}])j", " AND json_extract_string(properties, '$.country') = 'US'"},
      {R"j([{"field":"utm_source","op":"eq","value":"google"}])j", " AND utm_source = 'google'"},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    auto answer = run(fmt::format(R"j({{"measures":[{{"metric":"revenue"}}],"filters":{},{}}})j", c.filters, kMarch));
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(answer->response.rows.size(), 1u);
    // The expected figure is read from the same warehouse, so this test follows the sample rows if
    // they change.
    auto expected = hand(march_purchases + c.hand_condition);
    ASSERT_TRUE(expected);
    EXPECT_DOUBLE_EQ(answer->response.rows[0][0].number(), *expected) << c.filters << "\n" << answer->compiled_sql;
  }
}

// With the workspace's zone unset the machine's zone decides, and the
// governed query and the saved metric's evaluation both count that zone's
// days and name it, as hand-written SQL over the same zone's days counts
// them.
TEST_F(GovernedQuery, OneReportingZoneTheSettingElseTheMachines) {
  save(
      "purchases",
      R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count"}],"metricOutput":{"kind":"measure","measureId":"m1"}})j");
  // The zone is the setting when it holds more than spaces, else the machine's, else UTC. New York
  // counts four March purchases and UTC five, because of the purchase at 03:00 UTC on 1 March, so
  // a wrong zone shows in the figure as well as in the name.
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> machine;
    std::string zone;
  } cases[] = {
      {std::nullopt, "America/New_York", "America/New_York"},
      {std::nullopt, "UTC", "UTC"},
      {std::nullopt, std::nullopt, "UTC"},
      {"  ", "America/New_York", "America/New_York"},
      {"America/New_York", "Asia/Tokyo", "America/New_York"},
      {"UTC", "America/New_York", "UTC"},
  };
  for (const auto& c : cases) {
    place(c.setting, c.machine);
    // An ASSERT that fails inside place() returns from that function alone. Without this check the
    // loop would go on and blame the query for a setup that did not take.
    if (HasFatalFailure()) return;
    const std::string label = c.setting.value_or("(unset)") + " / " + c.machine.value_or("(none)");
    auto expected = hand(fmt::format(
        "SELECT COUNT(*) FROM models.events WHERE event_name = 'purchase' AND CAST(timezone('{}', event_time) AS DATE) "
        "BETWEEN DATE '2025-03-01' AND DATE '2025-03-31'",
        c.zone));
    ASSERT_TRUE(expected) << label;

    auto catalog = workspace_catalog(env_);
    ASSERT_TRUE(catalog) << label;
    EXPECT_EQ(catalog->time_zone, c.zone) << label;

    // The same event is asked for directly and through the saved metric in one request, so both
    // columns must agree with the hand count.
    auto answer = run(R"j({"measures":[{"event":"purchase","agg":"count"},{"metric":"purchases"}],)j" + kMarch + "}");
    ASSERT_TRUE(answer) << label << ": " << answer.error().message();
    EXPECT_EQ(answer->response.timezone, c.zone) << label;
    EXPECT_DOUBLE_EQ(answer->response.rows[0][0].number(), *expected) << label;
    EXPECT_DOUBLE_EQ(answer->response.rows[0][1].number(), *expected) << label;

    auto evaluated = evaluate_metric(env_, "purchases", {.from = "2025-03-01", .to = "2025-03-31"});
    // Two layers are checked before the double dereference below: that the evaluation succeeded
    // and that it holds a result.
    ASSERT_TRUE(evaluated && *evaluated) << label;
    EXPECT_EQ((*evaluated)->timezone, c.zone) << label;
    EXPECT_EQ((*evaluated)->total, *expected) << label;
  }
}

// A governed query or a saved metric naming an event by its registry key
// counts that event's rows, as hand-written SQL over its name does.
TEST_F(GovernedQuery, EventsNamedByTheirRegistryKey) {
  // The key is made with source s2, yet the expected count is five, which takes in the s1 rows.
  // The key stands for the event's name and does not limit the source; s2 alone would give two.
  const std::string key = semantic::contract::event_key("s2", "purchase");
  save(
      "by_key",
      fmt::format(
          R"j({{"version":2,"reportType":"segmentation","measures":[{{"kind":"event","id":"m1","entityId":"e","eventName":"{}","aggregation":"count"}}],"metricOutput":{{"kind":"measure","measureId":"m1"}}}})j",
          key));
  auto expected = hand(
      "SELECT COUNT(*) FROM models.events WHERE event_name = 'purchase' AND CAST(timezone('UTC', event_time) AS DATE) "
      "BETWEEN DATE '2025-03-01' AND DATE '2025-03-31'");
  ASSERT_TRUE(expected);
  // Fixes the hand-written figure itself, so the comparisons below cannot agree on a wrong count
  // such as zero.
  EXPECT_EQ(*expected, 5);
  const std::string measures = fmt::format(R"j([{{"event":"{}","agg":"count"}},{{"metric":"by_key"}}])j", key);
  auto answer = run(fmt::format(R"j({{"measures":{},{}}})j", measures, kMarch));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_DOUBLE_EQ(answer->response.rows[0][0].number(), *expected) << answer->compiled_sql;
  EXPECT_DOUBLE_EQ(answer->response.rows[0][1].number(), *expected) << answer->compiled_sql;
  // The heading shows the event's name and not the key that was sent.
  EXPECT_EQ(answer->response.columns[0].name, "purchase (count)");

  auto split = run(fmt::format(R"j({{"measures":{},"breakdowns":["utm_source"],{}}})j", measures, kMarch));
  ASSERT_TRUE(split) << split.error().message();
  // One running sum per measure: column 1 is the event asked for by key, column 2 the saved metric
  // that names it by key.
  double first = 0, second = 0;
  for (const auto& r : split->response.rows) {
    first += r[1].number();
    second += r[2].number();
  }
  EXPECT_DOUBLE_EQ(first, *expected) << split->compiled_sql;
  EXPECT_DOUBLE_EQ(second, *expected) << split->compiled_sql;

  auto evaluated = evaluate_metric(env_, "by_key", {.from = "2025-03-01", .to = "2025-03-31"});
  ASSERT_TRUE(evaluated && *evaluated);
  EXPECT_EQ((*evaluated)->total, *expected) << (*evaluated)->sql.value_or("");

  // Filters on the event's name take the key as the name too.
  for (const auto& filter : {fmt::format(R"j({{"field":"event_name","op":"eq","value":"{}"}})j", key),
                             fmt::format(R"j({{"field":"event_name","op":"in","value":["{}"]}})j", key)}) {
    // The event * counts events of every name, so the filter alone has to bring the figure down.
    // Unfiltered, March holds six events, the signup included; five means the key was read as
    // purchase.
    auto all =
        run(fmt::format(R"j({{"measures":[{{"event":"*","agg":"count"}}],"filters":[{}],{}}})j", filter, kMarch));
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_DOUBLE_EQ(all->response.rows[0][0].number(), *expected) << filter << "\n" << all->compiled_sql;
  }
}

// Days are cut in the reporting zone, so the early purchase from mail leaves the March range: the
// first request has no mail row at all, and by month the same row moves to February.
TEST_F(GovernedQuery, BreakdownsCountLocalDaysOfTheReportingZone) {
  ASSERT_TRUE(control::set_setting(db(), "time_zone", "America/New_York"));
  // 2025-03-01 03:00 UTC is still 28 February in New York.
  EXPECT_EQ(rows(R"j({"measures":[{"event":"purchase","agg":"count"}],"breakdowns":["utm_source"],)j" + kMarch + "}"),
            R"j([["facebook",1.0],["google",3.0]])j");
  // With a granularity the date comes first, then the breakdown, then the measures. The February
  // purchase has no source and is shown as "(unknown)".
  EXPECT_EQ(
      rows(R"j({"measures":[{"event":"purchase","agg":"count"}],"breakdowns":["utm_source"],"granularity":"month",
                     "time_range":{"from":"2025-02-01","to":"2025-03-31"}})j"),
      R"j([["2025-02-01","(unknown)",1.0],["2025-02-01","mail",1.0],["2025-03-01","facebook",1.0],["2025-03-01","google",3.0]])j");
}

// Breakdowns that answer under one name keep their own groups: an event
// property and the Customer property of the same name, a property called
// like the date column; a breakdown that names no property is refused.
TEST_F(GovernedQuery, BreakdownsUnderOneNameKeepTheirOwnValues) {
  // An opened body: the callers add the breakdowns, the range and the closing brace.
  const std::string count = R"j({"measures":[{"event":"purchase","agg":"count"}],)j";
  // No purchase has an event property called plan, so the first column is "(unknown)" while the
  // second reads the customer's plan. Had the two shared one column name in the SQL, one would
  // have shown the other's values. u2 is on free with one purchase; u1 and u3 are on pro with
  // four.
  EXPECT_EQ(rows(count + R"j("breakdowns":["plan","user:plan"],)j" + kMarch + "}"),
            R"j([["(unknown)","free",1.0],["(unknown)","pro",4.0]])j");
  // The same two plans in the opposite order with another breakdown between them, so the result
  // cannot depend on which one comes first.
  EXPECT_EQ(
      rows(count + R"j("breakdowns":["user:plan","utm_source","plan"],)j" + kMarch + "}"),
      R"j([["free","facebook","(unknown)",1.0],["pro","google","(unknown)",3.0],["pro","mail","(unknown)",1.0]])j");
  // The first column is the month that granularity adds, the second the event property named date,
  // which no purchase has.
  EXPECT_EQ(rows(count + R"j("breakdowns":["date"],"granularity":"month",)j" + kMarch + "}"),
            R"j([["2025-03-01","(unknown)",5.0]])j");
  // What counts is the text after the last colon, so "user:plan:" is refused as well, although a
  // name stands earlier in it.
  for (const char* empty : {"user:", "user:plan:"}) {
    EXPECT_EQ(rows(count + fmt::format(R"j("breakdowns":["{}"],)j", empty) + kMarch + "}"),
              fmt::format(R"(refused: Breakdown "{}" names no property: write one after the last ":".)", empty));
  }
}

// A breakdown by a property named * groups by that one key of the event's or
// the customer's properties, not by the warehouse's wildcard over them all.
TEST_F(GovernedQuery, BreakdownsByAPropertyNamedStarReadThatKey) {
  // A second connection to the fixture's warehouse edits the rows first; the queries after it must
  // see the change.
  auto c = duck::Connection::connect(warehouse_).value();
  // The merge patch adds the key * and leaves the other properties in place, and the customer gets
  // a second key beside it. A wildcard would therefore match several values, while the exact key
  // gives just star or gold.
  ASSERT_TRUE(c.query(R"sql(
UPDATE models.events SET properties = json_merge_patch(properties, '{"*": "star"}') WHERE user_id = 'u1';
UPDATE models.customers SET properties = '{"*": "gold", "tier": "top"}' WHERE vuid = 'u2';
)sql"));
  const std::string count = R"j({"measures":[{"event":"purchase","agg":"count"}],)j";
  // u1 made two of the five March purchases, so star has 2 and the rest are unknown. Through the
  // customer it is u2 who has the key, with one purchase.
  EXPECT_EQ(rows(count + R"j("breakdowns":["*"],)j" + kMarch + "}"), R"j([["(unknown)",3.0],["star",2.0]])j");
  EXPECT_EQ(rows(count + R"j("breakdowns":["user:*"],)j" + kMarch + "}"), R"j([["(unknown)",4.0],["gold",1.0]])j");
}

// A formula in a breakdown reads a formula before it as its value, as the
// series does; a formula reading itself or a later formula reads NULL, and
// one reading a definition reads it wherever it stands. A formula over a
// formula was answered with DuckDB's refusal of a base column no formula
// has. Each group's figure is held against the same sum by hand.
TEST_F(GovernedQuery, BreakdownFormulasReadTheFormulasBeforeThem) {
  const std::string sum = R"j({"event":"purchase","agg":"sum","property":"value"})j";
  const std::string count = R"j({"event":"purchase","agg":"count"})j";
  // Letters name measures by position, A being the first. In case one C = B * 2 = A * 4, and in
  // case two C = A / 2 + A, 1.5 times the count. In case three the formula comes first and still
  // reads the count after it. The last two look at B: once it reads itself, once it reads C, a
  // later formula, and both give null.
  struct Case {
    std::string measures;
    std::size_t column;  // of the formula held against `hand`, after the breakdown's
    std::string hand;    // over the group's purchases; empty: null
  } cases[] = {
      {fmt::format(R"j([{},{{"formula":"A * 2"}},{{"formula":"B * 2"}}])j", sum), 3,
       "sum(CAST(json_extract(properties, '$.value') AS DOUBLE)) * 4"},
      {fmt::format(R"j([{},{{"formula":"A / 2"}},{{"formula":"B + A"}}])j", count), 3, "count(*) * 1.5"},
      {fmt::format(R"j([{{"formula":"B * 3"}},{}])j", count), 1, "count(*) * 3"},
      {fmt::format(R"j([{},{{"formula":"B + 1"}}])j", count), 2, ""},
      {fmt::format(R"j([{},{{"formula":"C + A"}},{{"formula":"A"}}])j", count), 2, ""},
  };
  for (const auto& c : cases) {
    auto a = run(fmt::format(R"j({{"measures":{},"breakdowns":["utm_source"],{}}})j", c.measures, kMarch));
    ASSERT_TRUE(a) << c.measures << ": " << a.error().message();
    // In March the purchases come from three sources, facebook, google and mail, so a lost or
    // extra group is caught before the figures are compared.
    ASSERT_EQ(a->response.rows.size(), 3U) << c.measures;
    for (const auto& row : a->response.rows) {
      const std::string source(row[0].text());
      const auto& cell = row[c.column];
      if (c.hand.empty()) {
        EXPECT_TRUE(cell.is_null()) << c.measures << " " << source << ": " << dump(cell);
        continue;
      }
      // The hand query repeats the group's source as a quoted literal and covers the same days, so
      // each cell is checked against its own group and not against the total.
      auto expected =
          hand(fmt::format("SELECT {} FROM models.events WHERE event_name = 'purchase' AND utm_source = {} AND "
                           "CAST(timezone('UTC', event_time) AS DATE) BETWEEN DATE '2025-03-01' AND DATE '2025-03-31'",
                           c.hand, sqltext::literal(source)));
      ASSERT_TRUE(expected) << source;
      // The kind is asserted first so that a null or a text shows up as such, and number() is not
      // called on it.
      ASSERT_EQ(cell.kind, decode::Kind::Float) << c.measures << " " << source << ": " << dump(cell);
      EXPECT_DOUBLE_EQ(cell.number(), *expected) << c.measures << " " << source;
    }
  }
}

// A filter's pattern that DuckDB's regular expressions cannot read is told
// as the request's mistake, on the request's filters and a measure's own,
// where the warehouse's "Invalid Input Error" was answered; one that reads
// counts what DuckDB's regexp_matches counts by hand.
TEST_F(GovernedQuery, FilterPatternsTheWarehouseCannotReadAreRefused) {
  // The pattern is stored as JSON text, quotes included, because it goes into the filter unquoted.
  // When `refused` is empty, `hand` holds the equivalent condition in SQL.
  struct Case {
    const char* op;
    std::string pattern;  // as JSON text
    std::string refused;  // empty: answered as `hand` counts
    const char* hand;
  } cases[] = {
      {"regex_contains", R"j("(")j",
       "Filter on `country` has a `value` that is not a regular expression the warehouse can read (at \"(\").", ""},
      {"regex_not_contains", R"j("(?<x>U)")j",
       "Filter on `country` has a `value` that is not a regular expression the warehouse can read (at \"(?<\").", ""},
      {"regex_contains", R"j("a{2000}")j",
       "Filter on `country` has a `value` that is not a regular expression the warehouse can read (at \"{2000}\").",
       ""},
      {"regex_contains", R"j("^U")j", "",
       "regexp_matches(COALESCE(json_extract_string(properties, '$.country'), ''), '^U')"},
      {"regex_not_contains", R"j("^(U|F)R?$")j", "",
       "NOT regexp_matches(COALESCE(json_extract_string(properties, '$.country'), ''), '^(U|F)R?$')"},
  };
  for (const auto& c : cases) {
    // The operator and the pattern change per case while the field stays country, so the refusals
    // differ only in the fragment they quote.
    const std::string filter = fmt::format(R"j([{{"field":"country","op":"{}","value":{}}}])j", c.op, c.pattern);
    // The same filter is placed on the request, on the measure and on a request with a breakdown,
    // so the pattern has to be caught on each way into the SQL.
    for (const auto& body :
         {fmt::format(R"j({{"measures":[{{"event":"purchase","agg":"count"}}],"filters":{},{}}})j", filter, kMarch),
          fmt::format(R"j({{"measures":[{{"event":"purchase","agg":"count","filters":{}}}],{}}})j", filter, kMarch),
          fmt::format(
              R"j({{"measures":[{{"event":"purchase","agg":"count"}}],"breakdowns":["utm_source"],"filters":{},{}}})j",
              filter, kMarch)}) {
      auto a = run(body);
      if (!c.refused.empty()) {
        ASSERT_FALSE(a) << body;
        // Invalid is the kind that the routes answer with 400, so the caller is told to correct
        // the pattern and no fault of the warehouse is reported.
        EXPECT_EQ(a.error().kind, MetricErrorKind::Invalid);
        EXPECT_EQ(a.error().message(), c.refused) << body;
        continue;
      }
      ASSERT_TRUE(a) << body << ": " << a.error().message();
      double total = 0;
      // The count is the last column whether or not a source stands before it. Adding up the rows
      // gives the total in both shapes, since without a breakdown there is one row.
      for (const auto& row : a->response.rows) total += row.back().number();
      auto expected =
          hand(fmt::format("SELECT count(*) FROM models.events WHERE event_name = 'purchase' AND {} AND "
                           "CAST(timezone('UTC', event_time) AS DATE) BETWEEN DATE '2025-03-01' AND DATE '2025-03-31'",
                           c.hand));
      ASSERT_TRUE(expected);
      EXPECT_DOUBLE_EQ(total, *expected) << body;
    }
  }
}

// A formula writes the text of each formula before it that it reads, so a
// chain of formulas, each reading the one before many times, multiplies the
// statement at every step: past a bound the query is refused with a
// sentence, with or without breakdowns, where the whole text was built
// first (gigabytes within a few more steps) and then handed to DuckDB. A
// chain well within the bound answers the count by hand times the product
// of its references.
TEST_F(GovernedQuery, FormulasReadingFormulasAreBoundedInText) {
  // The base count is written references to the power of formulas times: 8 over 6 steps is 262144
  // copies and is refused, while 10 over 3 is 1000 and 2 over 9 is 512, both answered. The long
  // chain of small formulas shows that the size of the text matters and not the number of
  // formulas.
  struct Case {
    int references;  // of each formula to the measure before it
    int formulas;
    bool refused;
  } cases[] = {{8, 6, true}, {10, 3, false}, {2, 9, false}};
  for (const auto& c : cases) {
    std::string measures = R"j([{"event":"purchase","agg":"count"})j";
    for (int k = 0; k < c.formulas; ++k) {
      std::string f;
      // Formula k refers to the letter at position k, the measure just before it. With two
      // references the first formula is "A + A", the second "B + B", and so on.
      for (int i = 0; i < c.references; ++i) f += std::string(i > 0 ? " + " : "") + static_cast<char>('A' + k);
      measures += fmt::format(R"j(,{{"formula":"{}"}})j", f);
    }
    measures += "]";
    // The fragment brings its own trailing comma, so the empty string leaves a valid body without
    // a breakdown.
    for (const std::string breakdowns : {"", R"j("breakdowns":["utm_source"],)j"}) {
      SCOPED_TRACE(fmt::format("{} formulas of {} references, {}", c.formulas, c.references,
                               breakdowns.empty() ? "series" : "breakdown"));
      auto a = run(fmt::format(R"j({{"measures":{},{}{}}})j", measures, breakdowns, kMarch));
      if (c.refused) {
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind, MetricErrorKind::Invalid);
        EXPECT_EQ(a.error().message(),
                  "A formula reads the formulas before it too many times over to be written as one statement: refer "
                  "to each of them fewer times, or to the measures they read.");
        continue;
      }
      ASSERT_TRUE(a) << a.error().message();
      ASSERT_FALSE(a->response.rows.empty());
      for (const auto& row : a->response.rows) {
        // With a breakdown each row is one source, so the hand count has to be limited to the
        // source in column 0; the series has one total and needs no condition.
        const std::string where =
            breakdowns.empty() ? std::string() : " AND utm_source = " + sqltext::literal(std::string(row[0].text()));
        // Each formula multiplies the one before it by the number of references, so the last
        // column is the count times that power: 2 over 9 formulas gives 512 times the count.
        auto expected = hand(
            fmt::format("SELECT count(*) * power({}, {}) FROM models.events WHERE event_name = 'purchase' AND "
                        "CAST(timezone('UTC', event_time) AS DATE) BETWEEN DATE '2025-03-01' AND DATE '2025-03-31'{}",
                        c.references, c.formulas, where));
        ASSERT_TRUE(expected);
        // The last column is the end of the chain, the value that passed through every formula.
        EXPECT_DOUBLE_EQ(row.back().number(), *expected) << dump(Node::sequence(row));
      }
    }
  }
}

// Breakdowns that read Ads rows, which formulas alone do too, in a
// workspace without Ads: the query cannot be expressed there, said as the
// series says it, where DuckDB's refusal of a missing table was answered.
// With Ads the formulas answer once per channel, as DuckDB groups them.
TEST_F(GovernedQuery, AdsBreakdownsWithoutAdsSaySo) {
  // Saved while the Ads table still exists; the cases below use the metric after the table is
  // dropped.
  save("ads_spend", ads_metric("sum", "spend"));
  // A formula that reads no measure at all, so the breakdown alone has to decide which rows are
  // grouped.
  const std::string formula = R"j([{"formula":"1 + 1"}])j";
  auto ask = [&](const std::string& measures, const char* breakdown) {
    return run(fmt::format(R"j({{"measures":{},"breakdowns":["{}"],{}}})j", measures, breakdown, kMarch));
  };
  // Has to run before the drop below. The Ads rows hold two platforms, google and meta, hence two
  // rows, each with 1 + 1.
  auto with_ads = ask(formula, "channel");
  ASSERT_TRUE(with_ads) << with_ads.error().message();
  ASSERT_EQ(with_ads->response.rows.size(), 2U);
  EXPECT_EQ(dump(Node::sequence(with_ads->response.rows[0])), R"j(["google",2.0])j");
  EXPECT_EQ(hand("SELECT count(DISTINCT v_ad_platform) FROM models.ads WHERE v_date BETWEEN DATE '2025-03-01' AND "
                 "DATE '2025-03-31'"),
            2.0);

  auto c = duck::Connection::connect(warehouse_).value();
  ASSERT_TRUE(c.query("DROP TABLE models.ads"));
  // Both ways of needing Ads are covered: a formula whose breakdown is an Ads field, and an Ads
  // metric with whatever breakdown. The last case uses country, which is not a column of the Ads
  // table, and still hears about the missing table first.
  struct Case {
    std::string measures;
    const char* breakdown;
  } cases[] = {{formula, "channel"},
               {formula, "v_spend"},
               {R"j([{"metric":"ads_spend"}])j", "channel"},
               {R"j([{"metric":"ads_spend"},{"formula":"A * 2"}])j", "campaign"},
               {R"j([{"metric":"ads_spend"}])j", "country"}};
  for (const auto& k : cases) {
    auto a = ask(k.measures, k.breakdown);
    ASSERT_FALSE(a) << k.measures << " by " << k.breakdown;
    EXPECT_EQ(a.error().kind, MetricErrorKind::Invalid);
    EXPECT_EQ(a.error().message(),
              "NOT_EXPRESSIBLE: No Ads table (models.ads) is available yet. Sync or map an Ads source first.")
        << k.measures << " by " << k.breakdown;
  }
  // The same measures without a breakdown: the series says the same.
  auto series = run(R"j({"measures":[{"metric":"ads_spend"}],)j" + kMarch + "}");
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message(),
            "NOT_EXPRESSIBLE: No Ads table (models.ads) is available yet. Sync or map an Ads source first.");
}

TEST_F(GovernedQuery, AdsRatiosAndThePercentageScaleInBreakdowns) {
  // Two ways to ask for a ratio are mixed on purpose: cpc, cpa and ctr are aggregations, while cpm
  // is a property under sum. Both must give the ratio of the group's totals.
  save("cpc", ads_metric("cpc"));
  save("cpm", ads_metric("sum", "cpm"));
  save("cpa", ads_metric("cpa"));
  save("ctr", ads_metric("ctr"), "percentage");
  auto answer = run(
      R"j({"measures":[{"metric":"cpc"},{"metric":"cpm"},{"metric":"cpa"},{"metric":"ctr"}],"breakdowns":["channel"],)j" +
      kMarch + "}");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->response.columns[0].name, "channel");
  const auto& r = answer->response.rows;
  ASSERT_EQ(r.size(), 2U);
  EXPECT_EQ(dump(r[0][0]), "\"google\"");
  // Google's rows add up to 140 spent, 50 clicks, 11000 impressions and 7 conversions, so cpc is
  // 140 / 50 = 2.8 and cpa is 140 / 7 = 20. One of the rows has no clicks, so an average of
  // per-row ratios could not give this figure.
  EXPECT_DOUBLE_EQ(r[0][1].number(), 140.0 / 50);
  EXPECT_DOUBLE_EQ(r[0][2].number(), 140.0 / 11000 * 1000);
  EXPECT_DOUBLE_EQ(r[0][3].number(), 20);
  // The metric is saved as a percentage, so the ratio is multiplied by 100. The small tolerance
  // allows for rounding that depends on the order of the operations.
  EXPECT_NEAR(r[0][4].number(), 50.0 / 11000 * 100, 1e-12);
  EXPECT_TRUE(r[1][3].is_null());  // no conversions
  // Meta has 20 clicks on 4000 impressions, which is 0.5 percent.
  EXPECT_NEAR(r[1][4].number(), 0.5, 1e-12);
  // The series scales the same measure alike.
  EXPECT_EQ(rows(R"j({"measures":[{"metric":"ctr"}],)j" + kMarch + "}"), fmt::format("[[{}]]", 70.0 / 15000 * 100));
}

// The definition has a count and a sum, with the sum as its output. The figures are revenue by
// source, google being 100 + 30 + 7 = 137; taking the first measure instead would give 3.
TEST_F(GovernedQuery, BreakdownsFollowTheMetricOutput) {
  save("two", kTwoMeasures);
  EXPECT_EQ(rows(R"j({"measures":[{"metric":"two"}],"breakdowns":["utm_source"],)j" + kMarch + "}"),
            R"j([["facebook",50.0],["google",137.0],["mail",1.0]])j");
}

// What a breakdown cannot apply is refused by name, since dropping the rule quietly would give
// figures that differ from the series for the same measure.
TEST_F(GovernedQuery, BreakdownsRefuseWhatTheyCannotApply) {
  save("ads_spend", ads_metric("sum", "spend"));
  // Its measures are plain Ads sums, but its output is the formula over them, and it is the output
  // that decides whether a breakdown can take the metric.
  save(
      "ads_roas",
      R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"entity","id":"a","dataType":"ads","entityId":"ads","aggregation":"sum","property":"revenue"},{"kind":"entity","id":"b","dataType":"ads","entityId":"ads","aggregation":"sum","property":"spend"},{"kind":"formula","id":"f","expression":"A / B"}],"metricOutput":{"kind":"measure","measureId":"f"}})j");
  // Counts only people with at least two such events, a rule that belongs to a person and not to a
  // row, so it is checked for its own message at the end.
  save(
      "qualified",
      R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count","memberQualification":{"kind":"event_count","minimum":2}}],"metricOutput":{"kind":"measure","measureId":"m1"}})j");
  struct Case {
    std::string measures;
    std::string refused;
  } cases[] = {
      {R"j([{"event":"purchase","agg":"count","first_time_only":true}])j",
       "Breakdowns cannot count only each person's first event; ask for this measure without breakdowns."},
      {R"j([{"event":"purchase","agg":"count","over_time":{"statistic":"avg","period":"day"}}])j",
       "Breakdowns cannot apply an over-time statistic; ask for this measure without breakdowns."},
      {R"j([{"event":"purchase","agg":"min","property":"value"}])j", "Breakdown aggregation \"min\" is not supported."},
      {R"j([{"event":"purchase","agg":"count"},{"metric":"ads_spend"}])j",
       "Breakdowns cannot mix Ads measures with event measures in one query; ask for them separately."},
      {R"j([{"entity":"users","agg":"count"}])j",
       "Breakdowns currently support Event, Ads, and Event/Ads Saved Metrics."},
      // An Ads metric whose output is a formula is what stops the breakdown,
      // not the Ads measure beside it.
      {R"j([{"metric":"ads_spend"},{"metric":"ads_roas"}])j",
       "Breakdowns currently support Event, Ads, and Event/Ads Saved Metrics."},
  };
  for (const auto& c : cases) {
    auto a = run(fmt::format(R"j({{"measures":{},"breakdowns":["utm_source"],{}}})j", c.measures, kMarch));
    ASSERT_FALSE(a) << c.measures;
    // All of these are mistakes the caller can mend, mostly by asking without breakdowns, so the
    // kind must be Invalid.
    EXPECT_EQ(a.error().kind, MetricErrorKind::Invalid);
    EXPECT_EQ(a.error().message(), c.refused);
  }
  auto q = run(R"j({"measures":[{"metric":"qualified"}],"breakdowns":["utm_source"],)j" + kMarch + "}");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(),
            "Breakdowns cannot apply a measure's qualification rule; ask for this measure without breakdowns.");
}

// An over-time statistic is one figure over the range, so a series by date
// cannot carry it: with `granularity` the plain series was answered under
// it, the statistic dropped. Without one the same measures answer.
TEST_F(GovernedQuery, AnOverTimeStatisticIsNotAskedForWithGranularity) {
  save("buyers", R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",
      "eventName":"purchase","aggregation":"unique_users"}],"metricOutput":{"kind":"measure","measureId":"m1"}})j");
  // A member to be placed inside a measure object, used both on an event measure and on a saved
  // metric.
  const std::string weekly_mean = R"j("over_time":{"statistic":"avg","period":"week"})j";
  // The index in the refusal has to point at the measure with the statistic: the second case puts
  // it on the saved metric at index 1, behind a plain count. The third sends over_time as null,
  // which counts as not asking, so granularity is allowed.
  struct Case {
    std::string measures;
    std::optional<std::size_t> refused;  // the index the refusal names
  } cases[] = {
      {R"j([{"event":"purchase","agg":"unique_users",)j" + weekly_mean + "}]", 0},
      {R"j([{"event":"purchase","agg":"count"},{"metric":"buyers",)j" + weekly_mean + "}]", 1},
      {R"j([{"event":"purchase","agg":"count","over_time":null}])j", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.measures);
    auto by_month = run(fmt::format(R"j({{"measures":{},"granularity":"month",{}}})j", c.measures, kMarch));
    if (c.refused) {
      ASSERT_FALSE(by_month);
      EXPECT_EQ(by_month.error().kind, MetricErrorKind::Invalid);
      EXPECT_EQ(by_month.error().message(),
                fmt::format("Measure at index {} asks for `over_time`, which gives one figure over the whole "
                            "`time_range`, so it cannot be combined with `granularity`. Ask for it without "
                            "`granularity`.",
                            *c.refused));
    } else {
      EXPECT_TRUE(by_month) << by_month.error().message();
    }
    // Run for every case, refused or not, which shows that the statistic is accepted by itself and
    // only the combination with granularity is turned down.
    auto whole = run(fmt::format(R"j({{"measures":{},{}}})j", c.measures, kMarch));
    EXPECT_TRUE(whole) << whole.error().message();
  }
}

// Figures by source: google 137 from 3 purchases, facebook 50 from 1, mail 1 from 1.
TEST_F(GovernedQuery, SortTopLimitAndNotice) {
  const std::string m =
      R"j("measures":[{"event":"purchase","agg":"sum","property":"value"},{"event":"purchase","agg":"count"}],"breakdowns":["utm_source"],)j" +
      kMarch;
  // With `top` and no sort, the groups are ranked by the first measure, largest first.
  EXPECT_EQ(rows("{" + m + R"j(,"top":2})j"), R"j([["google",137.0,3.0],["facebook",50.0,1.0]])j");
  // A sort decides which rows `top` keeps: by source name descending that is mail and google,
  // though facebook earned more than mail.
  EXPECT_EQ(rows("{" + m + R"j(,"top":2,"sort":[{"breakdown":"utm_source","direction":"desc"}]})j"),
            R"j([["mail",1.0,1.0],["google",137.0,3.0]])j");
  // A sort that names no column of the result leaves the top to the first
  // measure.
  EXPECT_EQ(rows("{" + m + R"j(,"top":2,"sort":[{"measure":5,"direction":"desc"},{"breakdown":"UTM_source"}]})j"),
            R"j([["google",137.0,3.0],["facebook",50.0,1.0]])j");
  // The direction is compared as exact text, so "DESC" sorts ascending like a missing direction:
  // counts 1, 1, 3. Facebook and mail tie and keep their earlier order. The other two entries name
  // no column and change nothing.
  EXPECT_EQ(rows("{" + m + R"j(,"sort":[{"measure":1,"direction":"DESC"},{"measure":5},{}]})j"),
            R"j([["facebook",50.0,1.0],["mail",1.0,1.0],["google",137.0,3.0]])j");
  // A limit of 0 is raised to 1. The response counts the rows it returns, and the notice gives the
  // full number of 3 along with the limit actually used.
  auto cut = run("{" + m + R"j(,"limit":0})j");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->response.row_count, 1U);
  EXPECT_EQ(cut->response.truncation_notice, "Partial result: showing first 1 of 3 rows (limit 1 reached).");

  // Builds a request with just these two fields, to test the arithmetic without running a query.
  auto r = [](std::uint64_t limit, std::optional<std::uint64_t> top) {
    GovernedQueryRequest q;
    q.limit = limit;
    q.top = top;
    return row_limit(q);
  };
  // Without a limit the answer holds 100 rows. A limit is kept between 1 and 1000, and `top` can
  // lower it further: 10 with top 3 gives 3, and top 0 still gives 1.
  EXPECT_EQ(row_limit({}), 100U);
  EXPECT_EQ(r(0, std::nullopt), 1U);
  EXPECT_EQ(r(5000, std::nullopt), 1000U);
  EXPECT_EQ(r(10, 3), 3U);
  EXPECT_EQ(r(10, 0), 1U);

  // Text is ordered by bytes, so capitals come before small letters and a shorter text before a
  // longer one that starts with it.
  EXPECT_LT(compare_values(Node::string("B"), Node::string("a")), 0);
  // Integers and floats compare by value.
  EXPECT_EQ(compare_values(Node::integer(2), Node::floating(2.0)), 0);
  // NaN against a number, and a number against a text, compare as equal, so in a stable sort such
  // pairs do not move each other.
  EXPECT_EQ(compare_values(Node::floating(NAN), Node::floating(1)), 0);
  EXPECT_EQ(compare_values(Node::integer(5), Node::string("")), 0);
  EXPECT_LT(compare_values(Node::string("ab"), Node::string("abc")), 0);
}

// A measure without a value in a group (a ratio over nothing) ranks after
// every value, either way, as DuckDB's ORDER BY puts NULLs: the top group
// is the one of the largest value, not the first group without one.
// (unknown) holds the February purchase without a source; bing spent
// nothing, so it has no return on its spend.
TEST_F(GovernedQuery, GroupsWithoutAValueSortLast) {
  auto c = duck::Connection::connect(warehouse_).value();
  // A channel with no spend, so its return on spend has no value. Google's is 300 / 140 and meta's
  // 90 / 60 = 1.5.
  ASSERT_TRUE(c.query("INSERT INTO models.ads VALUES ('2025-03-06', 'bing', 'D', 0, 0, 0, 0, 0)"));
  save("roas", ads_metric("sum", "roas"));
  // Wider than the usual March range, so that the purchase without a source is counted and forms a
  // group of its own.
  const std::string range = R"j("time_range":{"from":"2025-02-01","to":"2025-03-31"})j";
  const std::string fr = R"j("filters":[{"field":"country","op":"eq","value":"FR"}])j";
  // A counts French purchases, B sums all revenue and C is B / A. Google and facebook have one
  // French purchase each; mail and "(unknown)" have none, so their division has no value even
  // though their revenue is not zero.
  const std::string ratio = R"j("measures":[{"event":"purchase","agg":"count",)j" + fr +
                            R"j(},{"event":"purchase","agg":"sum","property":"value"},{"formula":"B / A"}],)j" +
                            R"j("breakdowns":["utm_source"])j";
  const std::string roas = R"j("measures":[{"metric":"roas"}],"breakdowns":["channel"])j";
  // The measure index in a sort starts at 0, so 2 is the formula. The same data is sorted in both
  // directions because the nulls must come last in both, and with one row kept because a null
  // sorted first would take that place.
  struct Case {
    std::string body;
    std::string rows;
  } cases[] = {
      {roas + R"j(,"top":1)j", R"j([["google",2.142857142857143]])j"},
      {roas + R"j(,"top":3)j", R"j([["google",2.142857142857143],["meta",1.5],["bing",null]])j"},
      {roas + R"j(,"sort":[{"measure":0}])j", R"j([["meta",1.5],["google",2.142857142857143],["bing",null]])j"},
      {ratio + R"j(,"sort":[{"measure":2,"direction":"desc"}],"limit":1)j", R"j([["google",1.0,137.0,137.0]])j"},
      {ratio + R"j(,"sort":[{"measure":2,"direction":"desc"}])j",
       R"j([["google",1.0,137.0,137.0],["facebook",1.0,50.0,50.0],["(unknown)",0.0,20.0,null],["mail",0.0,1.0,null]])j"},
      {ratio + R"j(,"sort":[{"measure":2}])j",
       R"j([["facebook",1.0,50.0,50.0],["google",1.0,137.0,137.0],["(unknown)",0.0,20.0,null],["mail",0.0,1.0,null]])j"},
  };
  for (const auto& k : cases) EXPECT_EQ(rows("{" + k.body + "," + range + "}"), k.rows) << k.body;
}

// Holding only the rows kept while reading gives what sorting every row
// and cutting would.
TEST_F(GovernedQuery, AWindowKeepsTheStableTopWhileReading) {
  // Seven keys over 10000 rows give more than 1400 ties each, and the second column records the
  // original position, so a row kept out of turn is noticed.
  const std::string sql = "SELECT CAST(range % 7 AS DOUBLE) AS k, range AS i FROM range(10000)";
  // Descending by the key and silent about ties; the order among equals must come from the order
  // of reading.
  auto order = [](const Row& a, const Row& b) { return compare_values(a[0], b[0]) > 0; };
  auto all = query_rows(env_, sql, 2);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 10000U);
  auto expected = all->rows;
  // The reference result: a stable sort of every row, against which the kept window is compared
  // row by row.
  std::stable_sort(expected.begin(), expected.end(), order);
  // The largest window reaches past the first two keys, 1428 rows each, into the third, so it
  // covers whole groups of ties as well as a cut in the middle of one.
  for (std::size_t keep : {1U, 100U, 3000U}) {
    auto kept = query_rows(env_, sql, 2, {.keep = keep, .order = order});
    ASSERT_TRUE(kept);
    // The total counts the rows read, not the rows kept; the notice of a partial result needs the
    // full number.
    EXPECT_EQ(kept->total, 10000U);
    ASSERT_EQ(kept->rows.size(), keep);
    for (std::size_t i = 0; i < keep; ++i)
      ASSERT_EQ(dump(Node::sequence(kept->rows[i])), dump(Node::sequence(expected[i])));
  }
  // Without an order the window simply keeps the first rows to arrive, so the fifth has position
  // 4.
  auto first = query_rows(env_, sql, 2, {.keep = 5});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rows.size(), 5U);
  EXPECT_EQ(dump(first->rows[4][1]), "4");
  // Shows how each SQL type becomes JSON: dates, timestamps and decimals are text, the decimal
  // keeping its trailing zero, NaN turns into null because JSON cannot write it, and an unsigned
  // 64-bit number is text, whereas the signed position above came out as a number.
  auto cells = query_rows(env_,
                          "SELECT DATE '2025-03-01', 1.5::DECIMAL(4,2), TRUE, 'x', NULL, 'nan'::DOUBLE, "
                          "TIMESTAMP '2025-03-01 10:00:00', 7::UBIGINT",
                          8);
  ASSERT_TRUE(cells);
  EXPECT_EQ(dump(Node::sequence(cells->rows[0])),
            R"j(["2025-03-01","1.50",true,"x",null,null,"2025-03-01 10:00:00","7"])j");
}

// Follows a request into the parts of the response beside the rows: the comparison period with its
// totals, the chart settings, and the JSON that is finally written.
TEST_F(GovernedQuery, ComparisonsAndCharts) {
  auto a =
      run(R"j({"measures":[{"event":"purchase","agg":"count","label":"N"},{"event":"signup","agg":"count","label":"N"}],
      "compare":"mom","chart_type":"stacked-bar",)j" +
          kMarch + "}");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->response.comparison);
  // Month over month moves the range from March to the whole of February, which ends on the 28th
  // in 2025 although March has 31 days.
  EXPECT_EQ(a->response.comparison->from, "2025-02-01");
  EXPECT_EQ(a->response.comparison->to, "2025-02-28");
  // Two measures labelled alike: one entry, the second's value.
  EXPECT_EQ(dump(a->response.comparison->totals), R"j({"N":0.0})j");
  // The signup happened in March and none in February, so the change is 1 but its percentage is
  // null: there is no base to divide by.
  EXPECT_EQ(dump(a->response.comparison->deltas),
            R"j({"N":{"current":1.0,"previous":0.0,"delta":1.0,"delta_percent":null}})j");
  // The answer holds the type with an underscore, while the chart in the response keeps the
  // spelling with a hyphen.
  EXPECT_EQ(a->chart_type, "stacked_bar");
  // Without a title in the request the chart is named after the labels of its measures, joined by
  // an ampersand.
  EXPECT_EQ(dump(*a->response.chart), R"j({"title":"N & N","chart_type":"stacked-bar"})j");
  auto plain =
      run(R"j({"measures":[{"event":"purchase","agg":"count"}],"granularity":"week","breakdowns":["utm_source"],
      "title":"T",)j" +
          kMarch + "}");
  ASSERT_TRUE(plain);
  // No chart type was sent here: a date series with a breakdown becomes stacked bars by itself,
  // and the title that was sent is used as it is.
  EXPECT_EQ(dump(*plain->response.chart), R"j({"title":"T","chart_type":"stacked-bar"})j");
  EXPECT_FALSE(plain->response.comparison);
  // The custom mode is accepted but adds no comparison, so the answer has neither the extra
  // section nor extra columns.
  auto custom = run(R"j({"measures":[{"event":"purchase","agg":"count"}],"compare":"custom",)j" + kMarch + "}");
  ASSERT_TRUE(custom);
  EXPECT_FALSE(custom->response.comparison);
  EXPECT_EQ(custom->response.columns.size(), 1U);
  decode::JsonWriter w;
  w.begin_object();
  // Writes the members alone, so the caller opens and closes the object and could put members of
  // its own beside them.
  write_members(w, custom->response);
  w.end_object();
  EXPECT_EQ(
      w.str(),
      R"j({"source":"governed","columns":[{"name":"purchase (count)","type":"NUMBER"}],"rows":[[5.0]],"row_count":1,"truncated":false,"definitions":[{"kind":"event","name":"purchase"}],"time_range":{"from":"2025-03-01","to":"2025-03-31","timezone":"UTC"},"bytes_processed":null})j");
}

// One pass over the rows for both periods' totals gives what the series
// statement gives for each period; measures it cannot take fall back.
TEST_F(GovernedQuery, CombinedTotalsEqualTheSeriesTotals) {
  // One percentage and one plain Ads sum, so the combined statement has to scale each measure by
  // its own format.
  save("ctr", ads_metric("ctr"), "percentage");
  save("spend", ads_metric("sum", "spend"));
  auto catalog = workspace_catalog(env_);
  ASSERT_TRUE(catalog);
  auto all = cm::saved_metrics(db());
  ASSERT_TRUE(all);
  // The series statement looks saved metrics up by id, while resolving measures takes the plain
  // list, so both forms are needed here.
  SavedMetricsById by_id;
  for (const auto& m : *all) by_id.emplace(m.id, m);
  // The periods have 28 and 31 days, so a formula that divides by DAYS must use the length of its
  // own period; one shared number would fail on the other.
  const std::vector<dates::DateRange> periods = {{"2025-02-01", "2025-02-28"}, {"2025-03-01", "2025-03-31"}};
  // The cases marked true stay within one kind of rows, events or Ads. Mixing the two, counting
  // users and taking a median are not combined, and for those no statement is made. The last
  // formula in the first case is itself G, so it also checks that a formula reading itself gives
  // the same result in both statements.
  struct Case {
    std::string measures;
    bool combined;
  } cases[] = {
      {R"j([{"event":"purchase","agg":"count","filters":[{"field":"country","op":"eq","value":"US"}]},
            {"event":"purchase","agg":"sum","property":"value","source_id":"s1"},
            {"event":"purchase","agg":"unique_users","filters":[{"field":"user:plan","op":"eq","value":"pro"}]},
            {"formula":"(A + B) / DAYS"}, {"event":"purchase","agg":"avg","property":"value"},
            {"formula":"C / A","unit":"percent"}, {"formula":"D - F + G"}])j",
       true},
      {R"j([{"event":"purchase","agg":"count","filters":[{"field":"country","op":"eq","value":"US"}]},
            {"event":"purchase","agg":"sum","property":"value","source_id":"s1"},
            {"event":"purchase","agg":"unique_users"}, {"formula":"(A + B) / DAYS"},
            {"event":"purchase","agg":"avg","property":"value"}, {"formula":"C / A","unit":"percent"},
            {"formula":"D - F + G"}, {"event":"signup","agg":"count"}])j",
       true},
      {R"j([{"metric":"ctr"},{"metric":"spend"},{"formula":"B * 2"}])j", true},
      {R"j([{"event":"purchase","agg":"count"},{"metric":"spend"}])j", false},
      {R"j([{"entity":"users","agg":"count"}])j", false},
      {R"j([{"event":"purchase","agg":"median","property":"value"}])j", false},
  };
  for (const auto& c : cases) {
    std::vector<GovernedMeasure> measures;
    // The measure's index is the number resolved so far, read before the new one is added, so it
    // starts at 0 and follows the list.
    for (const auto& m : nodes(c.measures))
      measures.push_back(resolve_measure(m, measures.size(), *all, {}, {}).value());
    auto both = combined_totals_sql(measures, periods, *catalog);
    ASSERT_EQ(both.has_value(), c.combined) << c.measures;
    if (!both) continue;
    // One row holds both periods side by side, so it has twice as many columns as there are
    // measures.
    auto one = query_rows(env_, *both, 2 * measures.size());
    ASSERT_TRUE(one) << one.error().message() << "\n" << *both;
    for (std::size_t p = 0; p < periods.size(); ++p) {
      auto sql = series_sql(measures, periods[p].from, periods[p].to, std::nullopt, *catalog, by_id);
      ASSERT_TRUE(sql) << sql.error();
      auto series = query_rows(env_, *sql, measures.size());
      ASSERT_TRUE(series);
      // Measure i of period p stands in column p times the number of measures plus i. With three
      // measures the second period starts at column 3. Comparing dumped text demands the same
      // value to the last digit and treats null as equal to null.
      for (std::size_t i = 0; i < measures.size(); ++i)
        EXPECT_EQ(dump(one->rows[0][p * measures.size() + i]), dump(series->rows[0][i]))
            << c.measures << " period " << p << " measure " << i;
    }
  }
}

// Pins the text of the statement, so a change in how it is generated fails here even when the
// figures stay the same.
TEST_F(GovernedQuery, SeriesStatementShape) {
  save(
      "rev",
      R"j({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}})j");
  // The label contains a double quote to test the escaping of column names. The last formula is
  // the third measure, C, and reads itself, so its numerator must be NULL.
  auto a =
      run(R"j({"measures":[{"metric":"rev","label":"Re\"v"},{"formula":"A * 2"},{"formula":"C / B","unit":"percent"}],
      "granularity":"day",)j" +
          kMarch + "}");
  ASSERT_TRUE(a) << a.error().message();
  const std::string& sql = a->compiled_sql;
  EXPECT_TRUE(sql.starts_with("WITH __m_0 AS (\n")) << sql;
  // Formulas get no subquery of their own: the text of A is written into B, and B into the third
  // column. The divisor is filtered out of a one-item list when it is 0, and the first item of an
  // empty list is NULL, so dividing by zero gives no value. The percent formula is multiplied by
  // 100 and the others by 1.
  EXPECT_NE(sql.find("__spine AS (\n  SELECT date FROM __m_0\n)\nSELECT CAST(__spine.date AS VARCHAR) AS \"date\", "
                     "CAST((__m_0.value * 1.0) AS DOUBLE) AS \"Re\"\"v\", CAST((((((__m_0.value * 1.0)) * (2.0))) * "
                     "1.0) AS DOUBLE) AS \"Formula (A * 2)\", CAST((((CAST((NULL) AS DOUBLE) / "
                     "list_filter([CAST(((((((__m_0.value * 1.0)) * (2.0))) * 1.0)) AS DOUBLE)], lambda __d: __d <> "
                     "0)[1])) * 100.0) AS DOUBLE) AS \"Formula (C / B)\""),
            std::string::npos)
      << sql;
  // Measures are joined to the list of dates from the left, so a date stays in the result even
  // where a measure has no row for it.
  EXPECT_TRUE(sql.ends_with("FROM __spine\nLEFT JOIN __m_0 ON __spine.date = __m_0.date\nORDER BY 1 ASC")) << sql;
  // The response gives the label as it was sent; the doubled quote exists in the SQL only.
  EXPECT_EQ(a->response.columns[1].name, "Re\"v");
  EXPECT_EQ(dump(Node::sequence(a->response.rows[0])), R"j(["2025-03-01",1.0,2.0,null])j");
}

TEST_F(GovernedQuery, FaultsAreAnsweredAsWhatTheyAre) {
  namespace mr = api::metric_routes;
  // Pairs each kind of failure with its HTTP status: 400 for the caller's mistakes, 408 for a
  // time-out, 503 for memory, and 500 for faults of storage or warehouse.
  struct Case {
    MetricErrorKind kind;
    std::uint16_t status;
  } kinds[] = {{MetricErrorKind::Invalid, 400},
               {MetricErrorKind::Storage, 500},
               {MetricErrorKind::Warehouse, 500},
               {MetricErrorKind::OutOfMemory, 503},
               {MetricErrorKind::Timeout, 408}};
  for (const auto& k : kinds) {
    auto answer = mr::error_answer(errs::failure(k.kind, std::string("it failed")));
    EXPECT_EQ(answer.status(), k.status);
    // The text of an invalid request is passed on unchanged because it tells the caller what to
    // correct; a time-out gets a fixed sentence instead of the inner message.
    if (k.kind == MetricErrorKind::Invalid) {
      EXPECT_EQ(answer.message(), "it failed");
    }
    if (k.kind == MetricErrorKind::Timeout) {
      EXPECT_EQ(answer.message(), "The query took longer than 30 seconds and was stopped.");
    }
    // The mark must be on the out-of-memory answer and on none of the others, so the check
    // compares both ways.
    EXPECT_EQ(api::has_out_of_memory_mark(answer.into_response()), k.kind == MetricErrorKind::OutOfMemory);
  }
  const std::string body = R"j({"measures":[{"event":"purchase","agg":"count"}],)j" + kMarch + "}";
  // A warehouse whose reader does not open, then a control database that
  // fails: the engine's faults, not the caller's.
  auto reader = env_.reader;
  // Replaces the reader with one that fails to open; the original is kept so it can be put back
  // before the next fault is tried.
  env_.reader = [] { return std::expected<duck::Connection, errs::Error>(std::unexpected(errs::Error("no reader"))); };
  auto no_reader = run(body);
  ASSERT_FALSE(no_reader);
  EXPECT_EQ(no_reader.error().kind, MetricErrorKind::Warehouse);
  EXPECT_EQ(mr::error_answer(no_reader.error()).status(), 500);
  env_.reader = reader;
  // The request names an event and no saved metric, yet it fails without these tables: the control
  // database is read for every governed query, and its failure must be reported as Storage.
  exec("DROP TABLE alert_rule_checks; DROP TABLE alert_rules; DROP TABLE metric_targets; DROP TABLE saved_metrics");
  auto no_store = run(body);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().kind, MetricErrorKind::Storage);
  EXPECT_EQ(mr::error_answer(no_store.error()).status(), 500);
}

// DuckDB running out of memory on a governed statement is that failure,
// which the route answers 503 with the mark that lets a read be tried again.
TEST_F(GovernedQuery, RunningOutOfMemoryIsNotTheCallersMistake) {
  auto c = duck::Connection::connect(warehouse_).value();
  // Two million rows, each with its own 64-character source, so grouping by source has to hold far
  // more text than the limit below allows. The rows go in before the limit is set, since the
  // insert itself needs the memory.
  ASSERT_TRUE(
      c.query("INSERT INTO models.events SELECT 'purchase', 'u1', 'u1', TIMESTAMPTZ '2025-03-02 12:00:00+00', "
              "'s1', md5(CAST(range AS VARCHAR)) || md5(CAST(range * 7 AS VARCHAR)), '{}' FROM range(2000000)"));
  // The memory limit belongs to the database and not to this connection, so it also binds the
  // connection the governed query reads through.
  ASSERT_TRUE(c.query("SET memory_limit = '24MB'"));
  auto a = run(R"j({"measures":[{"event":"purchase","agg":"count"}],"breakdowns":["utm_source"],)j" + kMarch + "}");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, MetricErrorKind::OutOfMemory) << a.error().message();
  auto answer = api::metric_routes::error_answer(a.error());
  EXPECT_EQ(answer.status(), 503);
  EXPECT_TRUE(api::has_out_of_memory_mark(answer.into_response()));
}

// A model that never finishes is stopped at the statement limit and
// answered as the time-out; the next query on the same warehouse answers.
TEST_F(GovernedQuery, ASlowModelStopsAtTheLimit) {
  auto c = duck::Connection::connect(warehouse_).value();
  // The real table is renamed and a view of twenty billion made-up rows takes its place. Their
  // times all fall on 1 January 1970, so no row is in the range, but the statement has to go
  // through them to find that out.
  ASSERT_TRUE(
      c.query("ALTER TABLE models.events RENAME TO kept_events; CREATE VIEW models.events AS "
              "SELECT 'purchase' AS event_name, CAST(range % 1000 AS VARCHAR) AS user_id, "
              "CAST(range % 1000 AS VARCHAR) AS vuid, make_timestamp(range) AS event_time, 's1' AS source_id, "
              "'ads' AS utm_source, '{}' AS properties FROM range(20000000000)"));
  env_.statement_limit = std::chrono::milliseconds(300);
  const std::string body =
      R"j({"measures":[{"event":"purchase","agg":"count"}],"breakdowns":["utm_source"],)j" + kMarch + "}";
  // With and without a breakdown, since the two are built as different statements and both must
  // stop at the limit.
  for (const std::string& b : {body, R"j({"measures":[{"event":"purchase","agg":"count"}],)j" + kMarch + "}"}) {
    auto started = std::chrono::steady_clock::now();
    auto slow = run(b);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, MetricErrorKind::Timeout) << slow.error().message();
    EXPECT_EQ(api::metric_routes::error_answer(slow.error()).status(), 408);
    // A wide margin over the 300 ms limit: it lets a slow machine pass and still fails if the
    // statement were left to run on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  // The view goes first because it holds the name the table takes back.
  ASSERT_TRUE(c.query("DROP VIEW models.events; ALTER TABLE models.kept_events RENAME TO events"));
  // The limit is raised again so that the last query is judged on its answer and not on its speed.
  env_.statement_limit = std::chrono::seconds(30);
  // The usual March figures show that the two stopped statements left the warehouse usable.
  EXPECT_EQ(rows(body), R"j([["facebook",1.0],["google",3.0],["mail",1.0]])j");
}

}  // namespace
}  // namespace tarvo_engine::metrics::query_data
