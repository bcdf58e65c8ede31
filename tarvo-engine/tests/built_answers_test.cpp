// The engine's answers on the tables it builds itself: events uploaded as a
// CSV file and mapped as Events (so models.events is the event upkeep's), a
// WooCommerce shop synced from the connector test kit. Each question goes to
// the served API and, written by hand in DuckDB SQL, to the same warehouse;
// the two answers must be the same. A question that once had a wrong answer
// names it in a comment.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/api/query_routes.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/items.hpp"
#include "engine/mcp/query_data_compilers.hpp"
#include "engine/mcp/query_data_tool.hpp"
#include "engine/platform/time_zone.hpp"
#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"
#include "support/mcp_session.hpp"

namespace {

using Json = nlohmann::ordered_json;

// A person as the events the engine builds carry one: the person id of
// identity resolution where it gave one, else the event's own user id, else
// its anonymous id. No identity run fills `vuid` here.
constexpr const char* kPerson = "COALESCE(vuid, user_id, identifiers.anonymous_id)";

// The machine's zone, which a workspace without a zone setting may count
// days in.
std::string machine_zone() { return std::string(date::current_zone()->name()); }

// The events of models.events with their person, local time and day in
// `zone`, and the properties the questions read, as `e`; a body that needs
// more common tables begins with ", name AS (…)".
std::string over_events(const std::string& zone, const std::string& body) {
  const auto z = sqltext::literal(zone);
  return fmt::format(
      "WITH e AS (\n"
      "  SELECT *, {0} AS person,\n"
      "         timezone({1}, timezone('UTC', \"timestamp\")) AS local_time,\n"
      "         CAST(timezone({1}, timezone('UTC', \"timestamp\")) AS DATE) AS local_day,\n"
      "         json_extract_string(properties, '$.plan') AS plan,\n"
      "         json_extract_string(properties, '$.country') AS country,\n"
      "         TRY_CAST(json_extract_string(properties, '$.age') AS INTEGER) AS age\n"
      "  FROM models.events\n"
      "){2}{3}",
      kPerson, z, body.starts_with(",") ? "" : "\n", body);
}

// A DuckDB decimal as the shortest text of its value ("19.990000000" is
// "19.99", "3.000" is "3"); other texts unchanged.
std::string plain_number(std::string text) {
  static const std::regex decimal("^-?[0-9]+\\.[0-9]+$");
  if (!std::regex_match(text, decimal)) return text;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text == "-0" ? "0" : text;
}

// Lines "key|value" of hand SQL with each value as plain_number writes it.
std::vector<std::string> plain_values(std::vector<std::string> lines) {
  for (auto& line : lines) {
    auto bar = line.find('|');
    line = line.substr(0, bar + 1) + plain_number(line.substr(bar + 1));
  }
  return lines;
}

// An answer's value as text: a whole number without a fraction, any other
// number as JSON writes it (so a sum that drifted in binary floating point
// shows its drift), a time with an offset as the UTC instant it names.
std::string cell(const Json& v, bool instants = false) {
  if (v.is_null()) return "NULL";
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == std::floor(d) && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<long long>(d));
    return v.dump();
  }
  if (v.is_number()) return v.dump();
  if (v.is_string()) {
    auto text = v.get<std::string>();
    if (instants) {
      // As UTC whatever the machine's zone (fmt writes a time point in local time).
      if (auto at = tarvo_engine::api::query_routes::parse_rfc3339(text)) return date::format("%F %T", *at);
    }
    return text;
  }
  return v.dump();
}

using Read = std::function<std::vector<std::string>(const Json&)>;

// The rows of a query answer, the given keys of each joined by "|".
Read keys(std::vector<std::string> names, bool instants = false) {
  return [names, instants](const Json& answer) {
    std::vector<std::string> out;
    for (const auto& row : answer.value("rows", Json::array())) {
      std::string line;
      for (std::size_t i = 0; i < names.size(); ++i)
        line += (i ? "|" : "") + cell(row.value(names[i], Json()), instants);
      out.push_back(line);
    }
    return out;
  };
}

// The rows of a governed answer (arrays of values).
std::vector<std::string> arrays(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& row : answer.value("rows", Json::array())) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + cell(row[i]);
    out.push_back(line);
  }
  return out;
}

// The comparison of a governed answer: each measure's label, its current
// total and its previous one.
std::vector<std::string> compared(const Json& answer) {
  std::vector<std::string> out;
  const auto deltas = answer.value("comparison", Json::object()).value("deltas", Json::object());
  for (const auto& [label, d] : deltas.items())
    out.push_back(label + "|" + cell(d.value("current", Json())) + "|" + cell(d.value("previous", Json())));
  return out;
}

// A metric's evaluation: its series, day and value, and its total.
std::vector<std::string> series(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& p : answer.value("series", Json::array())) out.push_back(cell(p["date"]) + "|" + cell(p["value"]));
  out.push_back("total|" + cell(answer.value("total", Json())));
  return out;
}

// The zone an answer says it counted days in, under any of the spellings
// the API uses.
std::optional<std::string> named_zone(const Json& answer) {
  for (const char* key : {"timezone", "timeZone", "time_zone"}) {
    if (answer.contains(key) && answer[key].is_string()) return answer[key].get<std::string>();
  }
  // The governed query names it with the range its days make up.
  if (answer.contains("time_range") && answer["time_range"].is_object()) return named_zone(answer["time_range"]);
  return std::nullopt;
}

// The zone an answer counted its days in: the one it names, else the
// engine's setting, else the machine's.
std::string counted_zone(const Json& answer, const std::string& zone) {
  const auto named = named_zone(answer);
  return named ? *named : zone.empty() ? machine_zone() : zone;
}

// The local day in `zone` of an uploaded `happened_at` text; a time written
// with an offset is the instant it names.
std::string local_day(const std::string& zone) {
  return fmt::format("CAST(timezone({}, CAST(CAST(happened_at AS VARCHAR) AS TIMESTAMPTZ)) AS DATE)",
                     sqltext::literal(zone));
}

struct Question {
  std::string name;
  std::string target;
  std::string body;
  Read read;
  // The same question over `e` (see over_events), in the answer's zone.
  std::string hand;
};

std::string range(const char* start, const char* end) {
  return fmt::format(R"("timeRange": {{"start": "{}", "end": "{}"}})", start, end);
}

// A query document of events over a range of local days, with the
// request's further members `request` (", …") if any.
std::string events_query(const std::string& days, const std::string& rest, const std::string& request = "") {
  return fmt::format(R"({{"spec": {{"version": 2, "id": "q", {}, "reportType": "segmentation", "config": {{}},
      "entities": [{{"id": "e", "kind": "events", "label": "Events"}}], {}}}{}}})",
                     days, rest, request);
}

std::string report(const std::string& days, const std::string& type, const std::string& rest) {
  return fmt::format(R"({{"spec": {{"version": 2, "id": "q", {}, "reportType": "{}", {}}}}})", days, type, rest);
}

std::string count_where(const std::string& property, const std::string& op, const std::string& value) {
  return events_query(range("2024-03-09", "2024-03-13"),
                      fmt::format(R"("measures": [{{"kind": "event", "id": "n", "entityId": "e", "eventName": "*",
        "aggregation": "count", "filters": [{{"id": "f", "field": {{"kind": "property", "entityId": "e",
        "property": "{}"}}, "operator": "{}", "value": {}}}]}}])",
                                  property, op, value));
}

// Three counts of a governed question, and the same by hand over `e`.
constexpr const char* kThreeCounts =
    R"([{"event":"purchase","agg":"count"},{"event":"signup","agg":"count"},{"event":"page_view","agg":"count"}])";
constexpr const char* kThreeCountsByHand =
    "count(*) FILTER (WHERE event_name = 'purchase'), count(*) FILTER (WHERE event_name = 'signup'), "
    "count(*) FILTER (WHERE event_name = 'page_view')";

constexpr const char* kMarch = "WHERE local_day BETWEEN DATE '2024-03-09' AND DATE '2024-03-13'";
constexpr const char* kMarch2 = "WHERE x.local_day BETWEEN DATE '2024-03-09' AND DATE '2024-03-11'";

const char* const kRevenue = R"({"id":"revenue","name":"Revenue","status":"active","definition":{"version":2,
  "reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase",
  "aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})";
const char* const kUsRevenue = R"({"id":"us_revenue","name":"US revenue","status":"active","definition":{
  "version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",
  "eventName":"purchase","aggregation":"sum"}],"filters":[{"id":"f","field":{"kind":"property","entityId":"e",
  "property":"country"},"operator":"eq","value":"US"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})";

// The events per hour over the local days `from` to `to`; the hours are
// labelled by the instants they begin at: an event's instant less the time
// its local hour had run (in New York a local hour begins at a UTC hour, in
// Kolkata at half past a UTC hour).
Question hourly(std::string name, const char* from, const char* to) {
  return {std::move(name), "/v1/query/execute",
          events_query(range(from, to), R"("dimensions": [{"id": "h", "field": {"kind": "time", "grain": "hour"}}],
          "measures": [{"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "count"}])"),
          keys({"h", "n"}, true),
          fmt::format("SELECT strftime(\"timestamp\" - (local_time - date_trunc('hour', local_time)), "
                      "'%Y-%m-%d %H:%M:%S'), count(*) FROM e "
                      "WHERE local_day BETWEEN DATE {} AND DATE {} GROUP BY 1",
                      sqltext::literal(from), sqltext::literal(to))};
}

// The questions on the uploaded events.
std::vector<Question> questions() {
  const auto march = range("2024-03-09", "2024-03-13");
  const std::string governed_march = R"("time_range":{"from":"2024-03-09","to":"2024-03-13"})";
  // Three counts by country on the 25-hour day of the autumn change, beside the day before.
  const std::string autumn_day = fmt::format(R"({{"measures":{},"breakdowns":["country"],"compare":"previous_period",)"
                                             R"("time_range":{{"from":"2024-11-03","to":"2024-11-03"}}}})",
                                             kThreeCounts);
  // The governed count of signups whose plan the filter `op` holds to
  // `value` (the list of free and none unless given); `where` is that filter
  // by hand.
  auto governed_plans = [&](std::string name, const char* op, const char* where,
                            const char* value = R"(["free",null])") -> Question {
    return {std::move(name), "/v1/metrics/query-data",
            fmt::format(R"({{"measures":[{{"event":"signup","agg":"count"}}],"filters":[{{"field":"plan","op":"{}",)"
                        R"("value":{}}}],{}}})",
                        op, value, governed_march),
            arrays, fmt::format("SELECT count(*) FROM e {} AND event_name = 'signup' AND {}", kMarch, where)};
  };
  return {
      {"events per day", "/v1/query/execute",
       events_query(march, R"("dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}}],
          "measures": [{"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "count"}])"),
       keys({"day", "n"}), fmt::format("SELECT local_day, count(*) FROM e {} GROUP BY 1", kMarch)},
      // People were counted by the resolved id alone (vuid, which no identity
      // run fills): 0 each day.
      {"unique users per day", "/v1/query/execute",
       events_query(march, R"("dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}}],
          "measures": [{"kind": "event", "id": "u", "entityId": "e", "eventName": "*", "aggregation": "unique"}])"),
       keys({"day", "u"}), fmt::format("SELECT local_day, count(DISTINCT person) FROM e {} GROUP BY 1", kMarch)},
      // The funnel entered people by the resolved id alone: no one entered.
      // People enter inside the range and convert within the window, which
      // may end after the range (u3's purchase is on March 14 in Kolkata).
      {"funnel signup then purchase", "/v1/query/execute",
       report(march, "funnel", R"("config": {"steps": [{"id": "a", "eventName": "signup"},
          {"id": "b", "eventName": "purchase"}], "conversionWindow": {"value": 7, "unit": "day"},
          "counting": "unique_users"})"),
       keys({"step", "users"}),
       fmt::format("SELECT 1, count(*) FROM (SELECT person FROM e {0} AND event_name = 'signup' AND person IS NOT "
                   "NULL GROUP BY 1)\n"
                   "UNION ALL\n"
                   "SELECT 2, count(DISTINCT s.person) FROM (SELECT person, min(\"timestamp\") AS at FROM e {0} AND "
                   "event_name = 'signup' AND person IS NOT NULL GROUP BY 1) AS s\n"
                   "JOIN e AS b ON b.person = s.person AND b.event_name = 'purchase' AND b.\"timestamp\" > s.at\n"
                   "  AND b.\"timestamp\" <= s.at + INTERVAL 7 DAY",
                   kMarch)},
      // Retention read cohorts by the resolved id alone: no cohort at all.
      {"retention of signups by later purchases", "/v1/query/execute",
       report(march, "retention", R"("config": {"cohortEvent": "signup", "returningEvent": "purchase",
          "granularity": "day", "periods": 2, "retentionType": "on"})"),
       [](const Json& answer) {
         // Periods after the first day, inside the range, of cohorts with anyone in them.
         std::vector<std::string> out;
         for (const auto& line : keys({"cohort_date", "period", "cohort_size", "retained_users"})(answer)) {
           auto first = line.find('|'), second = line.find('|', first + 1), third = line.find('|', second + 1);
           const int period = std::stoi(line.substr(first + 1, second - first - 1));
           const int size = std::stoi(line.substr(second + 1, third - second - 1));
           // Cohort days are "2024-03-DD"; the range ends on March 13.
           const int day = std::stoi(line.substr(8, 2));
           if (period == 0 || size == 0 || day + period > 13) continue;
           out.push_back(line);
         }
         return out;
       },
       fmt::format(
           ", c AS (SELECT person, min(local_day) AS day FROM e {0} AND event_name = 'signup' AND person IS NOT "
           "NULL GROUP BY 1),\n"
           "p AS (SELECT * FROM (VALUES (1), (2)) AS t(period))\n"
           "SELECT CAST(c.day AS VARCHAR), p.period, (SELECT count(*) FROM c AS d WHERE d.day = c.day),\n"
           "  count(DISTINCT b.person)\n"
           "FROM c CROSS JOIN p LEFT JOIN e AS b ON b.person = c.person AND b.event_name = 'purchase'\n"
           "  AND b.local_day = c.day + p.period\n"
           "WHERE c.day + p.period <= DATE '2024-03-13'\n"
           "GROUP BY c.day, p.period",
           kMarch)},
      // The hierarchy read every row, outside the five days too, and counted
      // people by the resolved id alone.
      {"hierarchy breakdown by plan over five days", "/v1/query/execute",
       fmt::format(R"({{"spec": {{"version": 2, "id": "q", {},
          "reportType": "segmentation", "config": {{"breakdownHierarchy": true}},
          "dimensions": [{{"id": "plan", "field": {{"kind": "property", "entityId": "e", "property": "plan"}}}}],
          "measures": [{{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "total"}},
                       {{"kind": "entity", "id": "u", "dataType": "users", "entityId": "e",
                         "aggregation": "unique"}}]}}}})",
                   march),
       keys({"plan", "n", "u", "grouping_id"}),
       fmt::format("SELECT plan, count(*), count(DISTINCT person), GROUPING(plan) FROM e {} "
                   "GROUP BY GROUPING SETS ((plan), ())",
                   kMarch)},
      // A null in the list matched no row: only the free plans were counted.
      {"plan in free or missing", "/v1/query/execute", count_where("plan", "in", R"(["free", null])"), keys({"n"}),
       fmt::format("SELECT count(*) FROM e {} AND (plan = 'free' OR plan IS NULL)", kMarch)},
      // A null in the list made NOT IN unknown for every row: 0.
      {"plan neither free nor missing", "/v1/query/execute", count_where("plan", "not_in", R"(["free", null])"),
       keys({"n"}), fmt::format("SELECT count(*) FROM e {} AND plan IS NOT NULL AND plan <> 'free'", kMarch)},
      {"age at least 30, age held as JSON text", "/v1/query/execute", count_where("age", "gte", "30"), keys({"n"}),
       fmt::format("SELECT count(*) FROM e {} AND age >= 30", kMarch)},
      {"age exactly 34, age held as JSON text", "/v1/query/execute", count_where("age", "eq", "34"), keys({"n"}),
       fmt::format("SELECT count(*) FROM e {} AND age = 34", kMarch)},
      // The rows were cut at the limit but the answer did not say so (no
      // resultCapped).
      {"events per day cut at a row limit of two", "/v1/query/execute",
       events_query(march, R"("dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}}],
          "measures": [{"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "count"}])",
                    R"(, "resultRowLimit": 2)"),
       [](const Json& answer) {
         const auto& stats = answer.value("jobStats", Json::object());
         return std::vector<std::string>{fmt::format("rows|{}", answer.value("rows", Json::array()).size()),
                                         "capped|" + stats.value("resultCapped", Json(false)).dump()};
       },
       fmt::format("SELECT 'rows', CAST(least(count(DISTINCT local_day), 2) AS VARCHAR) FROM e {0}\n"
                   "UNION ALL SELECT 'capped', CAST(count(DISTINCT local_day) > 2 AS VARCHAR) FROM e {0}",
                   kMarch)},
      // Ages tied on their count came in DuckDB's grouping order: the limit
      // kept any two of them. Ties go by the breakdown's value.
      {"events by age cut at a row limit of two, ties by age", "/v1/query/execute",
       events_query(march, R"("dimensions": [{"id": "age", "field": {"kind": "property", "entityId": "e",
          "property": "age"}}],
          "measures": [{"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "count"}])",
                    R"(, "resultRowLimit": 2)"),
       keys({"age", "n"}),
       fmt::format("SELECT a, count(*) FROM (SELECT json_extract_string(properties, '$.age') AS a FROM e {})\n"
                   "GROUP BY 1 ORDER BY 2 DESC, 1 ASC NULLS LAST LIMIT 2",
                   kMarch)},
      {"purchase value per day", "/v1/query/execute",
       events_query(march, R"("dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}}],
          "measures": [{"kind": "event", "id": "v", "entityId": "e", "eventName": "purchase", "aggregation": "sum",
                        "property": "value"}])"),
       keys({"day", "v"}),
       fmt::format("SELECT local_day, sum(value) FROM e {} AND event_name = 'purchase' GROUP BY 1", kMarch)},
      // Hour labels were local clock times marked as UTC.
      hourly("events per hour across the spring clock change", "2024-03-09", "2024-03-10"),
      // Hour labels were local clock times marked as UTC, and the two 01:30s
      // of November 3 (EDT, then EST) fell in one hour.
      hourly("events per hour across the autumn clock change", "2024-11-02", "2024-11-03"),
      // A sum of money in binary floating point drifted off its cents (on UTC
      // days, where 0.10 and 0.20 meet).
      {"saved revenue metric per day", "/v1/metrics/revenue/evaluate",
       R"({"from":"2024-03-09","to":"2024-03-13","grain":"day"})", series,
       fmt::format("SELECT CAST(local_day AS VARCHAR), sum(value) FROM e {0} AND event_name = 'purchase' GROUP BY 1\n"
                   "UNION ALL SELECT 'total', sum(value) FROM e {0} AND event_name = 'purchase'",
                   kMarch)},
      // A sum of money in binary floating point drifted off its cents (on UTC
      // days, where 0.10 and 0.20 meet).
      {"saved US revenue metric (its definition filters country US) per day", "/v1/metrics/us_revenue/evaluate",
       R"({"from":"2024-03-09","to":"2024-03-13","grain":"day"})", series,
       fmt::format("SELECT CAST(local_day AS VARCHAR), sum(value) FROM e {0} AND event_name = 'purchase' AND "
                   "country = 'US' GROUP BY 1\n"
                   "UNION ALL SELECT 'total', sum(value) FROM e {0} AND event_name = 'purchase' AND country = 'US'",
                   kMarch)},
      // A sum of money in binary floating point drifted off its cents (on UTC
      // days, where 0.10 and 0.20 meet).
      {"governed revenue per day", "/v1/metrics/query-data",
       R"({"measures":[{"event":"purchase","agg":"sum","property":"value"}],"granularity":"day",)" + governed_march +
           "}",
       arrays,
       fmt::format("SELECT CAST(local_day AS VARCHAR), sum(value) FROM e {} AND event_name = 'purchase' GROUP BY 1",
                   kMarch)},
      // The request's filters were dropped for a saved metric: every country
      // was summed.
      {"governed saved revenue metric with the request's filter country US", "/v1/metrics/query-data",
       R"({"measures":[{"metric":"revenue"}],"filters":[{"field":"country","op":"eq","value":"US"}],)" +
           governed_march + "}",
       arrays, fmt::format("SELECT sum(value) FROM e {} AND event_name = 'purchase' AND country = 'US'", kMarch)},
      {"governed saved US revenue metric", "/v1/metrics/query-data",
       R"({"measures":[{"metric":"us_revenue"}],)" + governed_march + "}", arrays,
       fmt::format("SELECT sum(value) FROM e {} AND event_name = 'purchase' AND country = 'US'", kMarch)},
      // An event named by its id as the catalog gives it counted no event.
      {"governed purchases per day by the event's id", "/v1/metrics/query-data",
       R"({"measures":[{"event":"event:purchase","agg":"count"}],"granularity":"day",)" + governed_march + "}", arrays,
       fmt::format("SELECT CAST(local_day AS VARCHAR), count(*) FROM e {} AND event_name = 'purchase' GROUP BY 1",
                   kMarch)},
      {"governed people who signed up", "/v1/metrics/query-data",
       R"({"measures":[{"event":"signup","agg":"users"}],)" + governed_march + "}", arrays,
       fmt::format("SELECT count(DISTINCT person) FROM e {} AND event_name = 'signup'", kMarch)},
      governed_plans("governed signups on the free plan or none", "in", "(plan = 'free' OR plan IS NULL)"),
      governed_plans("governed signups on neither the free plan nor none", "not_in",
                     "plan IS NOT NULL AND plan <> 'free'"),
      // One plan given where a list is asked was no filter: every signup.
      governed_plans("governed signups on the pro plan, given alone", "in", "plan = 'pro'", R"("pro")"),
      governed_plans("governed signups on any plan but pro, given alone", "not_in", "plan <> 'pro'", R"("pro")"),
      {"governed purchases from the US", "/v1/metrics/query-data",
       R"({"measures":[{"event":"purchase","agg":"count"}],"filters":[{"field":"country","op":"eq","value":"US"}],)" +
           governed_march + "}",
       arrays, fmt::format("SELECT count(*) FROM e {} AND event_name = 'purchase' AND country = 'US'", kMarch)},
      // Breakdowns over the local days of the spring change: in New York
      // 10 March begins at 05:00 UTC and ends at 04:00 UTC, so the page view
      // at 04:30 UTC before it is out and the signup at 03:30 UTC after it
      // is in.
      {"governed events by country per day across the spring clock change", "/v1/metrics/query-data",
       fmt::format(R"({{"measures":{},"breakdowns":["country"],"granularity":"day",)"
                   R"("time_range":{{"from":"2024-03-10","to":"2024-03-11"}}}})",
                   kThreeCounts),
       arrays,
       "SELECT CAST(local_day AS VARCHAR), COALESCE(country, '(unknown)'), " + std::string(kThreeCountsByHand) +
           " FROM e WHERE local_day BETWEEN DATE '2024-03-10' AND DATE '2024-03-11' AND event_name IN "
           "('purchase', 'signup', 'page_view') GROUP BY 1, 2"},
      // Formulas reading the measure and a formula before them in a
      // breakdown over the local days of the spring change, worked in
      // floating point as formulas are: DuckDB refused the statement for a
      // base column no formula has.
      {"governed revenue with formulas over formulas by country per day across the spring clock change",
       "/v1/metrics/query-data",
       R"({"measures":[{"event":"purchase","agg":"sum","property":"value"},{"formula":"A * 2"},)"
       R"({"formula":"B + A"}],"breakdowns":["country"],"granularity":"day",)"
       R"("time_range":{"from":"2024-03-10","to":"2024-03-11"}})",
       arrays,
       "SELECT CAST(local_day AS VARCHAR), COALESCE(country, '(unknown)'), sum(value), CAST(sum(value) AS DOUBLE) * 2, "
       "CAST(sum(value) AS DOUBLE) * 2 + CAST(sum(value) AS DOUBLE) FROM e WHERE local_day BETWEEN DATE '2024-03-10' "
       "AND "
       "DATE '2024-03-11' AND event_name = 'purchase' GROUP BY 1, 2"},
      // The five March days by country, which a later sync adds rows to.
      {"governed events by country per day over the five March days", "/v1/metrics/query-data",
       fmt::format(R"({{"measures":{},"breakdowns":["country"],"granularity":"day",{}}})", kThreeCounts,
                   governed_march),
       arrays,
       fmt::format("SELECT CAST(local_day AS VARCHAR), COALESCE(country, '(unknown)'), {} FROM e {} AND event_name "
                   "IN ('purchase', 'signup', 'page_view') GROUP BY 1, 2",
                   kThreeCountsByHand, kMarch)},
      // A breakdown answering under the date's name (no event holds a
      // "date"), and one asked twice: each keeps its own groups.
      {"governed events by plan, a property called date and plan again per day", "/v1/metrics/query-data",
       fmt::format(R"({{"measures":{},"breakdowns":["plan","date","plan"],"granularity":"day",{}}})", kThreeCounts,
                   governed_march),
       arrays,
       fmt::format(
           "SELECT CAST(local_day AS VARCHAR), COALESCE(plan, '(unknown)'), '(unknown)', COALESCE(plan, "
           "'(unknown)'), {} FROM e {} AND event_name IN ('purchase', 'signup', 'page_view') GROUP BY 1, 2, 3, 4",
           kThreeCountsByHand, kMarch)},
      // The country of most purchases over the five March days, where the
      // sort names no column of the result: the top is the first measure's.
      {"governed top country by purchases with a sort that names no column", "/v1/metrics/query-data",
       fmt::format(R"({{"measures":{},"breakdowns":["country"],"top":1,"sort":[{{"measure":7}}],{}}})", kThreeCounts,
                   governed_march),
       arrays,
       fmt::format("SELECT COALESCE(country, '(unknown)'), {} FROM e {} AND event_name IN ('purchase', 'signup', "
                   "'page_view') GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 1",
                   kThreeCountsByHand, kMarch)},
      // The 25-hour day of the autumn change against the day before it: the
      // page view at 04:30 UTC and the signup at 04:30 UTC the next day are
      // both on 3 November in New York, the purchase at 03:30 UTC on the 2nd.
      {"governed events by country on the day of the autumn change, with the day before", "/v1/metrics/query-data",
       autumn_day, arrays,
       "SELECT COALESCE(country, '(unknown)'), " + std::string(kThreeCountsByHand) +
           " FROM e WHERE local_day = DATE '2024-11-03' AND event_name IN ('purchase', 'signup', 'page_view') "
           "GROUP BY 1"},
      {"governed totals of the day of the autumn change and of the day before", "/v1/metrics/query-data", autumn_day,
       compared,
       "SELECT event_name || ' (count)', count(*) FILTER (WHERE local_day = DATE '2024-11-03'), "
       "count(*) FILTER (WHERE local_day = DATE '2024-11-02') FROM e "
       "WHERE event_name IN ('purchase', 'signup', 'page_view') GROUP BY event_name"},
  };
}

class BuiltAnswers : public test::BuiltWorkspace {
 protected:
  // The saved mean of the orders' value, "aov".
  void save_order_mean() {
    auto saved = call("POST", "/v1/metrics", R"({"id":"aov","name":"AOV","status":"active","definition":{"version":2,
      "reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"order",
      "aggregation":"avg"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})");
    ASSERT_EQ(saved.status, 201u) << saved.body;
  }
  // By hand: the mean of the orders' value in `table` per local `day` (an
  // expression) from `from` to `to` and over them all, rounded to the 1/`unit`
  // as series() lines.
  std::vector<std::string> order_means(const std::string& table, const std::string& day, const std::string& from,
                                       const std::string& to, int unit) {
    const std::string where =
        fmt::format("FROM {} WHERE event = 'order' AND {} BETWEEN DATE '{}' AND DATE '{}'", table, day, from, to);
    const std::string mean =
        fmt::format("CAST(round(sum(CAST(value AS DECIMAL(38, 9))) * {0} / count(*)) / {0} AS DOUBLE)", unit);
    return plain_values(hand(fmt::format(
        "SELECT CAST({0} AS VARCHAR), {1} {2} GROUP BY 1\nUNION ALL SELECT 'total', {1} {2}", day, mean, where)));
  }
  // The saved revenue metric over March 9 to 13 against the hand sums of the
  // purchases uploaded in `table`, day by day and in total, the days counted
  // in the zone the answer names (else in `zone`, the setting, or without one
  // in the machine's).
  void expect_revenue_of(const std::string& table, const std::string& zone);

  // A CSV source of sales uploaded from `file` (user_id, event, happened_at,
  // value), mapped as Events, and the saved Revenue metric over its
  // purchases; gives the source and its raw table.
  struct Sales {
    std::string source, table;
  };
  Sales sales_with_revenue(const std::string& file) {
    const auto source = add_csv_source(file, "Sales", "sales");
    EXPECT_FALSE(source.empty());
    EXPECT_FALSE(
        map_events(source,
                   {{"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "user_id"}, {"value", "value"}})
            .empty());
    EXPECT_EQ(call("POST", "/v1/metrics", kRevenue).status, 201u);
    return {source, sqltext::qualified("raw", raw_table(source))};
  }

  // A stored model of `sql` named `name`, mapped as `data_type` with
  // `columns` (under the source `owner` when one is given); gives the
  // model's id, or "" with the test failed when either step is refused.
  std::string model_mapped(const std::string& name, const std::string& sql, const Json& columns,
                           const std::string& data_type = "event", const std::string& owner = {}) {
    auto model = call("POST", "/v1/models", Json{{"name", name}, {"sql", sql}}.dump());
    EXPECT_EQ(model.status, 201u) << model.body;
    if (model.status != 201u) return {};
    const Json made = Json::parse(model.body);
    Json body{{"inputType", "model"}, {"modelId", made["id"]}};
    if (!owner.empty()) body["sourceId"] = owner;
    body.update(Json{{"tableSchema", "models"},
                     {"tableName", made["slug"]},
                     {"name", name},
                     {"dataType", data_type},
                     {"columnMapping", columns}});
    auto mapped = call("POST", "/v1/semantic-mappings", body.dump());
    EXPECT_EQ(mapped.status, 201u) << mapped.body;
    return mapped.status == 201u ? made["id"].get<std::string>() : std::string();
  }

  // The id of the workspace's first source, as the sources list answers.
  std::string first_source() {
    return Json::parse(call("GET", "/v1/sources").body)["data"][0]["id"].get<std::string>();
  }

  // The mapping's drift as the source's mapping page answers it.
  Json drift_of(const std::string& source, const std::string& mapping) {
    const auto page = call("GET", "/v1/sources/" + source + "/semantic-mappings");
    EXPECT_EQ(page.status, 200u) << page.body;
    const auto listed = page.status == 200u ? Json::parse(page.body)["mappings"] : Json::array();
    for (const auto& m : listed)
      if (m["id"] == mapping) return m["driftError"];
    ADD_FAILURE() << "no mapping " << mapping << " in " << page.body;
    return Json("missing");
  }

  // Uploads and maps the events and saves the two metrics.
  void build() {
    auto source = add_csv_source(test::kBuiltEventsCsv);
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(map_events(source).empty());
    for (const char* metric : {kRevenue, kUsRevenue}) {
      auto saved = call("POST", "/v1/metrics", metric);
      ASSERT_EQ(saved.status, 201u) << saved.body;
    }
  }

  // Asks each question of the engine and of the warehouse by hand. `zone`
  // is the workspace's zone setting, empty when it has none; the hand SQL
  // counts days in the zone the answer names, else in the one the engine
  // should have used.
  void walk(const std::vector<Question>& table, const std::string& zone) {
    for (const auto& q : table) {
      SCOPED_TRACE(q.name);
      auto r = call("POST", q.target, q.body);
      EXPECT_EQ(r.status, 200u) << q.body << "\n" << r.body;
      if (r.status != 200u) continue;
      auto answer = Json::parse(r.body);
      const std::string used = counted_zone(answer, zone);
      auto mine = q.read(answer);
      auto theirs = hand(over_events(used, q.hand));
      for (auto& line : theirs) {
        std::string out, part;
        std::stringstream in(line);
        while (std::getline(in, part, '|')) out += (out.empty() ? "" : "|") + plain_number(part);
        line = out;
      }
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(mine, theirs) << "zone " << used << "\nengine: " << ::testing::PrintToString(mine)
                              << "\nhand:   " << ::testing::PrintToString(theirs) << "\n"
                              << q.body << "\n"
                              << r.body.substr(0, 4000);
    }
  }
};

// The same questions in a workspace whose zone setting is the parameter
// (empty: none), so that days are counted in New York, in Kolkata (half an
// hour off every UTC hour) and in the zone the engine falls back to.
class BuiltAnswersInZone : public BuiltAnswers, public ::testing::WithParamInterface<std::string> {
 protected:
  void open_in_zone() {
    std::map<std::string, std::string> settings;
    if (!GetParam().empty()) settings["time_zone"] = GetParam();
    open(settings);
  }
  void open_and_build() {
    open_in_zone();
    build();
  }
  // The zone the engine counts this workspace's days in: the setting, else
  // the machine's.
  std::string days_zone() const {
    return GetParam().empty() ? tarvo_engine::platform::machine_time_zone().value_or("UTC") : GetParam();
  }
  // The day `back` days before today in that zone.
  date::local_days local_today_less(int back) const {
    const auto now = date::locate_zone(days_zone())->to_local(std::chrono::system_clock::now());
    return date::floor<date::days>(now) - date::days(back);
  }
  // The instant, as a UTC text, of a wall-clock time in that zone.
  std::string at_local(date::local_seconds wall) const {
    return date::format("%Y-%m-%dT%H:%M:%SZ", date::locate_zone(days_zone())->to_sys(wall));
  }
  // `wall` as "YYYY-MM-DD HH:MM:SS".
  std::string at_local(const std::string& wall) const {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    EXPECT_EQ(std::sscanf(wall.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec), 6) << wall;
    const date::local_days day{date::year{y} / mo / d};
    return at_local(day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec));
  }
};

// A wrong answer named in the table may have shown in one of the zones only.
TEST_P(BuiltAnswersInZone, WhatTheEngineAnswersRight) {
  open_and_build();
  walk(questions(), GetParam());
}

// The same questions after a second upload and sync, which add rows on the
// days of the spring change.
TEST_P(BuiltAnswersInZone, WhatTheEngineAnswersRightAfterALaterSync) {
  open_and_build();
  auto source = first_source();
  sync_csv(source, test::kBuiltEventsCsvLater);
  walk(questions(), GetParam());
}

// Enough people signing up over the days of the spring change that the
// funnel's rows are sorted and counted on several threads (past 65,536 rows,
// by buckets of neighbouring people), synced, mapped and built as a user's
// events are, then a second upload: the funnel the engine answers is the
// one by hand over the same events.
TEST_P(BuiltAnswersInZone, AFunnelOfManyPeopleIsTheFunnelByHand) {
  open_in_zone();
  // Person p signs up p * 37 s into the three days from noon UTC on March 9;
  // two in three buy (p % 9) days and an hour later, some past the window.
  // The signups, then the purchases, are written in two other orders of the
  // people, so that no one's rows stand together in the table.
  auto events = [](int people) {
    std::string signups = "user_id,anonymous_id,event,happened_at,plan,country,age,value\n", purchases;
    const auto start = std::chrono::sys_seconds(date::sys_days(date::year(2024) / 3 / 9)) + std::chrono::hours(12);
    for (int i = 0; i < people; ++i) {
      const std::int64_t p = static_cast<std::int64_t>(i) * 7919 % people;
      const auto signup = start + std::chrono::seconds(p * 37 % (3 * 86'400));
      signups += fmt::format("p{},,signup,{},,,,\n", p, date::format("%FT%TZ", signup));
      const std::int64_t q = static_cast<std::int64_t>(i) * 104'729 % people;
      if (q % 3 != 0) {
        const auto bought = start + std::chrono::seconds(q * 37 % (3 * 86'400)) + std::chrono::hours(24 * (q % 9) + 1);
        purchases += fmt::format("p{},,purchase,{},,,,1.00\n", q, date::format("%FT%TZ", bought));
      }
    }
    return signups + purchases;
  };
  const auto source = add_csv_source(events(45'000));
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  std::vector<Question> funnel;
  for (auto& q : questions())
    if (q.name == "funnel signup then purchase") funnel.push_back(std::move(q));
  ASSERT_EQ(funnel.size(), 1u);
  ASSERT_GT(std::stoll(hand_one("SELECT count(*) FROM models.events")), 65'536);
  walk(funnel, GetParam());
  sync_csv(source, events(48'000));
  walk(funnel, GetParam());
}

// A funnel that allows steps at one instant, over events uploaded, mapped
// and built as a user's are, around local midnights and the spring change,
// then a second upload: rows of one second take several steps, one row a
// step, whatever order they were written in, as the funnel by hand says.
TEST_P(BuiltAnswersInZone, AFunnelAllowingTheSameTimeIsTheFunnelByHand) {
  open_in_zone();
  const std::string header = "user_id,anonymous_id,event,happened_at,plan,country,age,value\n";
  const std::string first =
      // s1 signs up and buys just after New York's clocks went forward, and signs up again that evening.
      "s1,,purchase,2024-03-10T07:30:00Z,,,,1.00\ns1,,signup,2024-03-10T07:30:00Z,,,,\n"
      "s1,,signup,2024-03-10T20:00:00Z,,,,\n"
      // s2 at the last second of March 9 in New York.
      "s2,,purchase,2024-03-10T04:59:59Z,,,,1.00\ns2,,signup,2024-03-10T04:59:59Z,,,,\n"
      // s3's three rows share one second (two signups of other plans, so two events).
      "s3,,signup,2024-03-12T18:30:00Z,free,,,\ns3,,purchase,2024-03-12T18:30:00Z,,,,1.00\n"
      "s3,,signup,2024-03-12T18:30:00Z,pro,,,\n"
      // s4 buys one second past the window.
      "s4,,signup,2024-03-11T10:00:00Z,,,,\ns4,,purchase,2024-03-12T10:00:01Z,,,,1.00\n";
  const std::string later =
      "s2,,signup,2024-03-10T12:00:00Z,,,,\ns5,,purchase,2024-03-09T00:10:00Z,,,,1.00\n"
      "s5,,signup,2024-03-09T00:10:00Z,,,,\n";
  const auto source = add_csv_source(header + first);
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  // Each person's first signup in the range; the earliest purchase at or
  // after it within the day; then a signup at or after that, another row
  // than the entry when both share its time.
  const std::vector<Question> funnel = {
      {"funnel signup, purchase, signup at one instant", "/v1/query/execute",
       report(range("2024-03-09", "2024-03-13"), "funnel",
              R"("config": {"steps": [{"id": "a", "eventName": "signup"}, {"id": "b", "eventName": "purchase"},
          {"id": "c", "eventName": "signup"}], "conversionWindow": {"value": 1, "unit": "day"},
          "counting": "unique_users", "allowSameTime": true})"),
       keys({"step", "users"}),
       fmt::format("SELECT * FROM (WITH s AS (SELECT person, min(\"timestamp\") AS entered FROM e {0} "
                   "AND event_name = 'signup' "
                   "AND person IS NOT NULL GROUP BY 1),\n"
                   "two AS (SELECT s.person, s.entered, min(b.\"timestamp\") AS reached FROM s JOIN e AS b "
                   "ON b.person = s.person AND b.event_name = 'purchase' AND b.\"timestamp\" >= s.entered "
                   "AND b.\"timestamp\" <= s.entered + INTERVAL 1 DAY GROUP BY ALL),\n"
                   "three AS (SELECT * FROM two WHERE (SELECT count(*) FROM e AS c WHERE c.person = two.person "
                   "AND c.event_name = 'signup' AND c.\"timestamp\" >= two.reached "
                   "AND c.\"timestamp\" <= two.entered + INTERVAL 1 DAY) "
                   "> CASE WHEN two.reached = two.entered THEN 1 ELSE 0 END)\n"
                   "SELECT 1, count(*) FROM s UNION ALL SELECT 2, count(*) FROM two "
                   "UNION ALL SELECT 3, count(*) FROM three) AS funnel",
                   kMarch)},
  };
  walk(funnel, GetParam());
  sync_csv(source, header + first + later);
  walk(funnel, GetParam());
}

// Whether two zone names keep the same clocks over the days asked here
// ("UTC" and "Etc/UTC" do); an unknown name keeps none.
bool same_clocks(const std::string& a, const std::string& b) {
  try {
    const auto* x = date::locate_zone(a);
    const auto* y = date::locate_zone(b);
    using namespace std::chrono;
    for (auto day : {sys_days(year(2024) / 1 / 15), sys_days(year(2024) / 3 / 10), sys_days(year(2024) / 7 / 1),
                     sys_days(year(2024) / 11 / 3)}) {
      for (int hour = 0; hour < 24; ++hour) {
        const auto at = sys_seconds(day) + hours(hour);
        if (x->get_info(at).offset != y->get_info(at).offset) return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// An answer counted in days names the zone of its days, and it is the one
// zone of the workspace: the setting when there is one, else the zone the
// registry says the workspace keeps. Each route is asked once.
// query_data's retention, as the MCP server sends it to the engine, over
// the events the engine built: each cohort's people who did the returning
// event in each week, period 0 among them, held against the same count by
// hand. Its days are the warehouse's UTC days whatever the workspace's zone.
// u5 signed up on Monday November 4 and never purchased: the week of its
// cohort counted it retained. Again after a second upload and sync.
TEST_P(BuiltAnswersInZone, QueryDataRetentionIsTheCountByHand) {
  open_and_build();
  const nlohmann::ordered_json asked = {
      {"birthEvent", "signup"}, {"returnEvent", "purchase"}, {"retentionGrain", "week"}, {"retentionPeriods", 4}};
  const char* from = "2024-03-04";
  const char* to = "2024-11-10";
  auto compiled = tarvo_engine::mcp::query_data::compile_retention_query(asked, from, to, {});
  ASSERT_TRUE(compiled) << compiled.error();
  const std::string by_hand = fmt::format(
      "WITH born AS (SELECT COALESCE(vuid, user_id) AS p, date_trunc('week', min(\"timestamp\")) AS week "
      "FROM models.events WHERE event_name = 'signup' AND COALESCE(vuid, user_id) IS NOT NULL "
      "AND \"timestamp\" >= DATE '{0}' AND \"timestamp\" < DATE '{1}' + INTERVAL 1 DAY GROUP BY 1), "
      "periods AS (SELECT DISTINCT born.week, k.range AS k FROM born, range(0, 5) AS k "
      "WHERE born.week + k.range * INTERVAL 7 DAY <= date_trunc('week', DATE '{1}')) "
      "SELECT strftime(periods.week, '%Y-%m-%d'), (SELECT count(*) FROM born WHERE born.week = periods.week), "
      "periods.k, (SELECT count(*) FROM born WHERE born.week = periods.week AND EXISTS (SELECT 1 FROM models.events e "
      "WHERE COALESCE(e.vuid, e.user_id) = born.p AND e.event_name = 'purchase' AND e.\"timestamp\" >= DATE '{0}' "
      "AND date_trunc('week', e.\"timestamp\") = periods.week + periods.k * INTERVAL 7 DAY)) "
      "FROM periods ORDER BY 1, 3",
      from, to);
  auto walk_once = [&](const char* when) {
    SCOPED_TRACE(when);
    auto r = call("POST", "/v1/query", tarvo_engine::mcp::query_data::local_query_body(compiled->sql, 1000).dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto answer = Json::parse(r.body);
    std::vector<std::string> mine;
    for (const auto& row : answer["rows"]) {
      ASSERT_GE(row.size(), 4u) << row.dump();
      mine.push_back(cell(row[0]) + "|" + cell(row[1]) + "|" + cell(row[2]) + "|" + cell(row[3]));
    }
    const auto theirs = hand(by_hand);
    EXPECT_EQ(mine, theirs);
    EXPECT_NE(std::find(theirs.begin(), theirs.end(), "2024-11-04|1|0|0"), theirs.end())
        << "u5's cohort of one, who never purchased";
  };
  walk_once("first sync");
  sync_csv(first_source(), test::kBuiltEventsCsvLater);
  walk_once("after a later sync");
}

TEST_P(BuiltAnswersInZone, EachRouteNamesTheZoneOfItsDays) {
  open_and_build();
  auto registry = Json::parse(call("GET", "/v1/semantic/registry").body);
  const auto kept = registry["document"]["workspace"].value("timezone", std::string());
  const std::string expected = GetParam().empty() ? kept : GetParam();
  EXPECT_EQ(kept, expected) << "the registry's zone of the workspace";
  std::vector<std::string> asked;
  for (const auto& q : questions()) {
    auto route = q.target.substr(0, q.target.rfind('/'));
    if (std::find(asked.begin(), asked.end(), route) != asked.end()) continue;
    asked.push_back(route);
    auto r = call("POST", q.target, q.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto named = named_zone(Json::parse(r.body));
    // the answer did not say which zone its days are in
    EXPECT_TRUE(named) << q.target << " does not name the zone its days are counted in";
    if (named) {
      EXPECT_TRUE(same_clocks(*named, expected)) << q.target << " names " << *named << ", not " << expected;
    }
  }
}

// A cohort of a retention table: its first day, its size and the people
// retained in the periods where anyone is (none in the others).
struct Cohort {
  const char* date;
  int size;
  std::map<int, int> retained;
};

// The rows of a retention table of `periods` periods, as cohort, period,
// size, retained users and retention %.
std::vector<std::string> retention_rows(const std::vector<Cohort>& cohorts, int periods) {
  std::vector<std::string> out;
  for (const auto& c : cohorts)
    for (int k = 0; k <= periods; ++k) {
      const int n = k == 0 ? c.size : c.retained.contains(k) ? c.retained.at(k) : 0;
      out.push_back(
          fmt::format("{}|{}|{}|{}|{}", c.date, k, c.size, n, cell(Json(std::round(n * 10000.0 / c.size) / 100))));
    }
  std::sort(out.begin(), out.end());
  return out;
}

// Retention tables as the engine answers them, every row of each: by day
// across the autumn clock change (u5's signup at 04:30 UTC on November 4 is
// November 3 in New York), by week from Monday and from Sunday (u1's
// purchase at 03:30 UTC on Sunday November 3 is Saturday evening in New
// York), by month, quarter and year; counted on the period and on or after
// it. In Kolkata the days are those of UTC but one: u3's purchase at 20:00
// UTC on March 13 is March 14 there, two days after the signup. a2 and a4
// have an anonymous id alone, which the mapping does not read: they are
// nobody's events.
TEST_P(BuiltAnswersInZone, RetentionTablesHoldTheirAnswers) {
  open_and_build();
  struct Case {
    const char* name;
    std::string days;
    const char* grain;
    int periods;
    const char* type;
    std::vector<Cohort> new_york;
    std::vector<Cohort> utc;
    std::vector<Cohort> kolkata = {};  // none: as in UTC
  };
  const std::string sundays = R"("timeRange": {"start": "2024-03-04", "end": "2024-11-10", "startOfWeek": "sunday"})";
  std::map<int, int> every_week;  // u1 on or after the week of the Saturday before the change, 34
  for (int k = 1; k <= 34; ++k) every_week[k] = 1;
  std::map<int, int> every_week_after = every_week;  // the week of the Sunday of the change, 35
  every_week_after[35] = 1;
  const std::vector<Case> cases = {
      {"days of March, on",
       range("2024-03-09", "2024-03-13"),
       "day",
       3,
       "on",
       {{"2024-03-09", 1, {{1, 1}}}, {"2024-03-11", 1, {{1, 1}}}, {"2024-03-12", 1, {{1, 1}}}},
       {{"2024-03-09", 1, {{1, 1}}}, {"2024-03-11", 1, {{1, 1}}}, {"2024-03-12", 1, {{1, 1}}}},
       {{"2024-03-09", 1, {{1, 1}}}, {"2024-03-11", 1, {{1, 1}}}, {"2024-03-12", 1, {{2, 1}}}}},
      {"days of March, on or after",
       range("2024-03-09", "2024-03-13"),
       "day",
       3,
       "on_or_after",
       {{"2024-03-09", 1, {{1, 1}}}, {"2024-03-11", 1, {{1, 1}}}, {"2024-03-12", 1, {{1, 1}}}},
       {{"2024-03-09", 1, {{1, 1}}}, {"2024-03-11", 1, {{1, 1}}}, {"2024-03-12", 1, {{1, 1}}}},
       {{"2024-03-09", 1, {{1, 1}}}, {"2024-03-11", 1, {{1, 1}}}, {"2024-03-12", 1, {{1, 1}, {2, 1}}}}},
      {"days of November, on or after",
       range("2024-11-01", "2024-11-05"),
       "day",
       2,
       "on_or_after",
       {{"2024-11-03", 2, {}}},
       {{"2024-11-03", 1, {}}, {"2024-11-04", 1, {}}}},
      {"weeks from Monday, on",
       range("2024-03-04", "2024-11-10"),
       "week",
       35,
       "on",
       {{"2024-03-04", 1, {{34, 1}}}, {"2024-03-11", 2, {}}, {"2024-10-28", 2, {}}},
       {{"2024-03-04", 1, {{34, 1}}}, {"2024-03-11", 2, {}}, {"2024-10-28", 1, {}}, {"2024-11-04", 1, {}}}},
      {"weeks from Sunday, on or after",
       sundays,
       "week",
       35,
       "on_or_after",
       {{"2024-03-03", 1, every_week}, {"2024-03-10", 2, {}}, {"2024-11-03", 2, {}}},
       {{"2024-03-03", 1, every_week_after}, {"2024-03-10", 2, {}}, {"2024-11-03", 2, {}}}},
      {"months, on",
       range("2024-03-01", "2024-11-30"),
       "month",
       8,
       "on",
       {{"2024-03-01", 3, {{8, 1}}}, {"2024-11-01", 2, {}}},
       {{"2024-03-01", 3, {{8, 1}}}, {"2024-11-01", 2, {}}}},
      {"quarters, on or after",
       range("2024-01-01", "2024-12-31"),
       "quarter",
       3,
       "on_or_after",
       {{"2024-01-01", 3, {{1, 1}, {2, 1}, {3, 1}}}, {"2024-10-01", 2, {}}},
       {{"2024-01-01", 3, {{1, 1}, {2, 1}, {3, 1}}}, {"2024-10-01", 2, {}}}},
      // A range that ends inside its last period: the last cohort is of the
      // people whose first signup is on or before the range's last day. u3's
      // on March 12 and, but in New York, u5's on November 4 came after it.
      {"weeks ending on a Monday, on",
       range("2024-03-04", "2024-03-11"),
       "week",
       1,
       "on",
       {{"2024-03-04", 1, {}}, {"2024-03-11", 1, {}}},
       {{"2024-03-04", 1, {}}, {"2024-03-11", 1, {}}}},
      {"a month ending on its third, on",
       range("2024-11-01", "2024-11-03"),
       "month",
       1,
       "on",
       {{"2024-11-01", 2, {}}},
       {{"2024-11-01", 1, {}}}},
      {"years, on",
       range("2024-01-01", "2024-12-31"),
       "year",
       1,
       "on",
       {{"2024-01-01", 5, {}}},
       {{"2024-01-01", 5, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/v1/query/execute",
                  report(c.days, "retention",
                         fmt::format(R"("config": {{"cohortEvent": "signup", "returningEvent": "purchase",
                             "granularity": "{}", "periods": {}, "retentionType": "{}"}})",
                                     c.grain, c.periods, c.type)));
    ASSERT_EQ(r.status, 200u) << r.body;
    auto answer = Json::parse(r.body);
    auto named = named_zone(answer);
    ASSERT_TRUE(named);
    const bool new_york = same_clocks(*named, "America/New_York");
    const bool kolkata = same_clocks(*named, "Asia/Kolkata");
    // Without a setting the engine counts in the machine's zone, which these answers know only as UTC.
    if (!new_york && !kolkata && !same_clocks(*named, "UTC")) GTEST_SKIP() << "days counted in " << *named;
    const auto& cohorts = new_york ? c.new_york : kolkata && !c.kolkata.empty() ? c.kolkata : c.utc;
    auto rows = keys({"cohort_date", "period", "cohort_size", "retained_users", "retention_pct"})(answer);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, retention_rows(cohorts, c.periods)) << *named;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, BuiltAnswersInZone, ::testing::Values("America/New_York", "", "Asia/Kolkata"),
                         [](const auto& info) {
                           return info.param.empty()             ? std::string("NoSetting")
                                  : info.param == "Asia/Kolkata" ? std::string("Kolkata")
                                                                 : std::string("NewYork");
                         });

// The same questions in zones whose days stand far from UTC's: fourteen
// hours ahead (a local day ends before UTC's begins), and Lord Howe Island,
// whose clocks move half an hour at its changes.
class BuiltAnswersInFarZone : public BuiltAnswersInZone {};

TEST_P(BuiltAnswersInFarZone, WhatTheEngineAnswersRight) {
  open_and_build();
  walk(questions(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Zones, BuiltAnswersInFarZone, ::testing::Values("Pacific/Kiritimati", "Australia/Lord_Howe"),
                         [](const auto& info) {
                           return info.param == "Pacific/Kiritimati" ? std::string("Kiritimati")
                                                                     : std::string("LordHowe");
                         });

// An uploaded ad row counts on the day its date names, however the date is
// written: an offset says in which zone the source kept that day, and moves
// no spend to another one. 2024-03-10T00:00:00+14:00 was taken for the
// instant it names, so its spend counted on March 9 in every answer, in
// Kiritimati too, and 23:30 at -11:00 counted on March 11; a zone named
// instead of an offset says the same, where it failed the ads model's every
// read. The workspace's zone plays no part in an ad row's day: fourteen
// hours ahead, none, and eleven behind. The hand answer reads the day off
// the uploaded text.
class BuiltAdDays : public BuiltAnswersInZone {};

TEST_P(BuiltAdDays, AnAdRowCountsOnTheDayItsDateIsWrittenFor) {
  open_in_zone();
  const std::string file =
      "date,platform,spend\n"
      "2024-03-10T00:00:00+14:00,google_ads,1.00\n"
      "2024-03-10T23:30:00-11:00,google_ads,2.00\n"
      "2024-03-09T20:00:00Z,google_ads,4.00\n"
      "2024-03-11,google_ads,8.00\n"
      "2024-03-11 23:59:59,meta_ads,16.00\n"
      "2024-03-10T02:30:00,meta_ads,32.00\n"
      "2024-03-11 22:00:00 America/New_York,meta_ads,256.00\n";
  const auto source = add_csv_source(file, "Ads", "ads");
  ASSERT_FALSE(source.empty());
  Json mapping{{"inputType", "source"},
               {"sourceId", source},
               {"tableName", raw_table(source)},
               {"name", "Ad rows"},
               {"dataType", "ad_data"},
               {"columnMapping", {{"v_date", "date"}, {"v_ad_platform", "platform"}, {"v_spend", "spend"}}}};
  const auto mapped = call("POST", "/v1/semantic-mappings", mapping.dump());
  ASSERT_EQ(mapped.status, 201u) << mapped.body;
  const auto table = sqltext::qualified("raw", raw_table(source));
  auto per_day = [](const std::string& day, const std::string& spend, const std::string& rows) {
    return fmt::format(
        "SELECT CAST(day AS VARCHAR) || '|' || CAST(spend AS VARCHAR) FROM (SELECT {} AS day, CAST(sum({}) AS DOUBLE) "
        "AS spend FROM {} GROUP BY 1) ORDER BY 1",
        day, spend, rows);
  };
  const std::string written_days = per_day("CAST(left(trim(date), 10) AS DATE)", "CAST(spend AS DOUBLE)", table);
  const std::string preview =
      R"({"from":"2024-03-08","to":"2024-03-13","grain":"day","definition":{"version":2,"reportType":"segmentation",)"
      R"("measures":[{"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum",)"
      R"("property":"spend"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})";
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2)
      sync_csv(source,
               file + "2024-03-12T00:15:00+09:00,meta_ads,64.00\n2024-03-13T05:00:00+05:30,google_ads,128.00\n");
    EXPECT_EQ(hand(per_day("CAST(v_date AS DATE)", "v_spend", "models.ads")), hand(written_days));
    const auto r = call("POST", "/v1/metrics/preview", preview);
    ASSERT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> answered;
    for (const auto& p : Json::parse(r.body).value("series", Json::array())) {
      if (p["value"].is_number() && p["value"].get<double>() != 0)
        answered.push_back(p["date"].get<std::string>().substr(0, 10) + "|" + cell(p["value"]));
    }
    std::vector<std::string> by_hand;
    for (const auto& line : hand(written_days)) {
      const auto bar = line.find('|');
      by_hand.push_back(line.substr(0, bar + 1) + cell(Json(std::stod(line.substr(bar + 1)))));
    }
    EXPECT_EQ(answered, by_hand) << r.body.substr(0, 4000);
    EXPECT_EQ(answered.front(), "2024-03-09|4");
    EXPECT_EQ(answered.at(1), "2024-03-10|35");
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, BuiltAdDays, ::testing::Values("Pacific/Kiritimati", "", "Pacific/Pago_Pago"),
                         [](const auto& info) {
                           return info.param.empty()                   ? std::string("NoSetting")
                                  : info.param == "Pacific/Kiritimati" ? std::string("Kiritimati")
                                                                       : std::string("PagoPago");
                         });

// Funnels over events uploaded, mapped and built as a user's are, around
// the spring change of St. John's and New York (05:30 and 07:00 UTC on March
// 10), then uploaded again with rows changed and gone. f1 buys 23:59 after
// signing up, across the change; f2 exactly a day after; f3 a second past
// the day (a second before it in the second upload); f4 passes the three
// steps in two and a half hours; f5 signs up late on March 11 UTC (the 12th
// in Kiritimati) and buys after the range; f6 signs up late on March 8 UTC
// (the 9th in Kiritimati); f7 has an anonymous id alone; f8's purchase is of
// the pro plan; f9 buys before signing up; f13's first signup does not
// lead to its purchase within the day, its second does; f14 signs up in
// Canada and buys in the US; f15's signup has no plan. The second upload takes away
// f10's purchase and every row of f11, moves f1's signup to the pro plan and
// adds f12.
constexpr const char* kFunnelHeader = "user_id,anonymous_id,event,happened_at,plan,country,age,value\n";
constexpr const char* kFunnelKept =
    "f2,,signup,2024-03-09T23:00:00Z,pro,CA,,\nf2,,page_view,2024-03-10T01:00:00Z,,CA,,\n"
    "f2,,purchase,2024-03-10T23:00:00Z,,CA,,5.00\n"
    "f1,,page_view,2024-03-09T13:00:00Z,,US,,\nf1,,purchase,2024-03-10T11:59:00Z,,US,,5.00\n"
    "f3,,signup,2024-03-10T06:00:00Z,pro,US,,\n"
    "f4,,signup,2024-03-10T02:00:00Z,free,US,,\nf4,,page_view,2024-03-10T03:00:00Z,,US,,\n"
    "f4,,purchase,2024-03-10T04:30:00Z,,US,,5.00\n"
    "f5,,signup,2024-03-11T20:00:00Z,free,US,,\nf5,,purchase,2024-03-12T08:00:00Z,,US,,5.00\n"
    "f6,,signup,2024-03-08T23:00:00Z,pro,US,,\nf6,,purchase,2024-03-09T10:00:00Z,,US,,5.00\n"
    ",a7,signup,2024-03-10T10:00:00Z,free,CA,,\n,a7,page_view,2024-03-10T11:00:00Z,,CA,,\n"
    ",a7,purchase,2024-03-10T12:00:00Z,,CA,,5.00\n"
    "f8,,signup,2024-03-10T15:00:00Z,free,CA,,\nf8,,purchase,2024-03-10T16:00:00Z,pro,CA,,5.00\n"
    "f9,,purchase,2024-03-10T09:00:00Z,,US,,5.00\nf9,,signup,2024-03-10T10:00:00Z,free,US,,\n"
    "f10,,signup,2024-03-09T16:00:00Z,free,US,,\n"
    "f13,,signup,2024-03-09T10:00:00Z,free,US,,\nf13,,signup,2024-03-10T20:00:00Z,pro,US,,\n"
    "f13,,purchase,2024-03-11T10:00:00Z,,US,,5.00\n"
    "f14,,signup,2024-03-10T13:00:00Z,free,CA,,\nf14,,purchase,2024-03-10T14:00:00Z,,US,,5.00\n"
    "f15,,signup,2024-03-10T18:00:00Z,,US,,\nf15,,purchase,2024-03-10T19:00:00Z,,US,,5.00\n";
constexpr const char* kFunnelFirst =
    "f1,,signup,2024-03-09T12:00:00Z,free,US,,\nf3,,purchase,2024-03-11T06:00:01Z,,US,,5.00\n"
    "f10,,purchase,2024-03-10T10:00:00Z,,US,,5.00\n"
    "f11,,signup,2024-03-10T08:00:00Z,pro,US,,\nf11,,purchase,2024-03-10T09:00:00Z,,US,,5.00\n";
constexpr const char* kFunnelSecond =
    "f1,,signup,2024-03-09T12:00:00Z,pro,US,,\nf3,,purchase,2024-03-11T05:59:59Z,,US,,5.00\n"
    "f12,,signup,2024-03-11T01:00:00Z,free,US,,\nf12,,page_view,2024-03-11T02:00:00Z,,US,,\n"
    "f12,,purchase,2024-03-11T03:00:00Z,,US,,5.00\n";

// One funnel question: its config and the further members of its query,
// and by hand the steps' conditions on an event `x` (the first the entry),
// the window as an interval, the condition every event must meet and
// whether it is broken down by plan.
struct FunnelCase {
  std::string name;
  std::vector<std::string> steps;
  std::string window, window_sql;
  std::string config_steps, rest;
  std::string every = "true";
  bool by_plan = false;
  std::string counting = "unique_users";
  // The counted unit of an event `x`: its person, or its person and the
  // value held constant.
  std::string unit = "x.person";
};

// By hand over `e`: an attempt from each entry of the range, each later step
// the earliest event of the unit after the step before, within the window
// from the entry. A unit counts its first attempt, or counting every entry
// the first that got furthest, under the plan of its first entry; per step
// (and plan) the units that reached it, as "step|users|median seconds from
// the step before".
std::string funnel_by_hand(const FunnelCase& c) {
  const std::regex alias("\\bx\\.");
  auto as = [&](const std::string& text, const char* x) {
    return std::regex_replace(text, alias, std::string(x) + ".");
  };
  auto cond = [&](std::size_t i, const char* x) {
    return fmt::format("({}) AND ({}) AND {} IS NOT NULL", as(c.steps[i], x), as(c.every, x), as(c.unit, x));
  };
  const std::size_t n = c.steps.size();
  std::string sql = fmt::format(
      ", s1 AS (SELECT DISTINCT {0} AS unit, x.\"timestamp\" AS entered, x.\"timestamp\" AS at, "
      "COALESCE(x.plan, '(none)') AS label FROM e AS x {1} AND {2})",
      c.unit, kMarch2, cond(0, "x"));
  for (std::size_t i = 1; i < n; ++i)
    sql += fmt::format(
        ",\ns{0} AS (SELECT p.unit, p.entered, min(y.\"timestamp\") AS at FROM s{1} AS p JOIN e AS y ON {2} = p.unit "
        "AND {3} AND y.\"timestamp\" > p.at AND y.\"timestamp\" <= p.entered + {4} GROUP BY p.unit, p.entered)",
        i + 1, i, as(c.unit, "y"), cond(i, "y"), c.window_sql);
  std::string joined = "s1.unit, s1.entered, arg_min(s1.label, s1.entered) OVER (PARTITION BY s1.unit) AS label";
  std::string from = "s1", reached = "1";
  for (std::size_t i = 1; i <= n; ++i) {
    joined += fmt::format(", s{0}.at AS at{0}", i);
    if (i > 1) {
      from += fmt::format(" LEFT JOIN s{0} ON s{0}.unit = s1.unit AND s{0}.entered = s1.entered", i);
      reached = fmt::format("CASE WHEN s{0}.at IS NOT NULL THEN {0} ELSE {1} END", i, reached);
    }
  }
  sql += fmt::format(
      ",\nattempts AS (SELECT {0}, {1} AS reached FROM {2}),\n"
      "counted AS (SELECT * FROM attempts QUALIFY row_number() OVER (PARTITION BY unit ORDER BY {3}) = 1)",
      joined, reached, from, c.counting == "total_entries" ? "reached DESC, entered" : "entered");
  std::string all;
  for (std::size_t i = 1; i <= n; ++i)
    all += fmt::format(
        "{0}SELECT {1}{2} AS step, count(*) FILTER (WHERE reached >= {2}), round(median({3}) FILTER "
        "(WHERE reached >= {2}), 2) FROM counted{4}",
        all.empty() ? "" : " UNION ALL ", c.by_plan ? "label, " : "", i,
        i == 1 ? "0" : fmt::format("epoch(at{}) - epoch(at{})", i, i - 1), c.by_plan ? " GROUP BY label" : "");
  return fmt::format("{}\nSELECT * FROM ({}) AS funnel", sql, all);
}

class BuiltFunnels : public BuiltAnswersInZone {};

TEST_P(BuiltFunnels, FunnelsFollowASecondSyncThatChangesAndTakesAwayEvents) {
  open_in_zone();
  const auto source = add_csv_source(std::string(kFunnelHeader) + kFunnelKept + kFunnelFirst);
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  const std::string two = R"([{"id": "a", "eventName": "signup"}, {"id": "b", "eventName": "purchase"}])";
  const std::string day = R"({"value": 1, "unit": "day"})";
  const std::string plan_field = R"({"kind": "property", "entityId": "e", "property": "plan"})";
  const std::vector<FunnelCase> cases = {
      {"signup then purchase within a day",
       {"x.event_name = 'signup'", "x.event_name = 'purchase'"},
       day,
       "INTERVAL 1 DAY",
       two,
       ""},
      {"signup, page view, purchase within three hours",
       {"x.event_name = 'signup'", "x.event_name = 'page_view'", "x.event_name = 'purchase'"},
       R"({"value": 3, "unit": "hour"})",
       "INTERVAL 3 HOUR",
       R"([{"id": "a", "eventName": "signup"}, {"id": "v", "eventName": "page_view"},
           {"id": "b", "eventName": "purchase"}])",
       ""},
      {"by the plan of the entry",
       {"x.event_name = 'signup'", "x.event_name = 'purchase'"},
       day,
       "INTERVAL 1 DAY",
       two,
       fmt::format(R"(, "dimensions": [{{"id": "d", "field": {}}}])", plan_field),
       "true",
       true},
      {"of US events alone",
       {"x.event_name = 'signup'", "x.event_name = 'purchase'"},
       day,
       "INTERVAL 1 DAY",
       two,
       R"(, "filters": [{"id": "f", "field": {"kind": "property", "entityId": "e", "property": "country"},
           "operator": "eq", "value": "US"}])",
       "x.country = 'US'"},
      {"to a purchase of the pro plan",
       {"x.event_name = 'signup'", "x.event_name = 'purchase' AND x.plan = 'pro'"},
       day,
       "INTERVAL 1 DAY",
       fmt::format(R"([{{"id": "a", "eventName": "signup"}}, {{"id": "b", "eventName": "purchase", "filters": [
           {{"id": "p", "field": {}, "operator": "eq", "value": "pro"}}]}}])",
                   plan_field),
       ""},
      {"counting every entry",
       {"x.event_name = 'signup'", "x.event_name = 'purchase'"},
       day,
       "INTERVAL 1 DAY",
       two,
       "",
       "true",
       false,
       "total_entries"},
      {"counting every entry by plan",
       {"x.event_name = 'signup'", "x.event_name = 'purchase'"},
       day,
       "INTERVAL 1 DAY",
       two,
       fmt::format(R"(, "dimensions": [{{"id": "d", "field": {}}}])", plan_field),
       "true",
       true,
       "total_entries"},
      {"counting every entry of three steps",
       {"x.event_name = 'signup'", "x.event_name = 'page_view'", "x.event_name = 'purchase'"},
       R"({"value": 3, "unit": "hour"})",
       "INTERVAL 3 HOUR",
       R"([{"id": "a", "eventName": "signup"}, {"id": "v", "eventName": "page_view"},
           {"id": "b", "eventName": "purchase"}])",
       "",
       "true",
       false,
       "total_entries"},
      {"a signup then another within two days",
       {"x.event_name = 'signup'", "x.event_name = 'signup'"},
       R"({"value": 2, "unit": "day"})",
       "INTERVAL 2 DAY",
       R"([{"id": "a", "eventName": "signup"}, {"id": "b", "eventName": "signup"}])",
       ""},
      {"in one country throughout",
       {"x.event_name = 'signup'", "x.event_name = 'purchase'"},
       day,
       "INTERVAL 1 DAY",
       two,
       "",
       "true",
       false,
       "unique_users",
       "x.person || '|' || x.country"},
  };
  auto ask = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto body = fmt::format(
          R"({{"spec": {{"version": 2, "id": "q", {}, "reportType": "funnel", "config": {{"steps": {},
              "conversionWindow": {}, "counting": "{}"{}}}{}}}}})",
          range("2024-03-09", "2024-03-11"), c.config_steps, c.window, c.counting,
          c.unit == "x.person" ? ""
                               : R"(, "holdConstant": {"kind": "property", "entityId": "e", "property": "country"})",
          c.rest);
      auto r = call("POST", "/v1/query/execute", body);
      ASSERT_EQ(r.status, 200u) << body << "\n" << r.body;
      const auto answer = Json::parse(r.body);
      const std::string used = counted_zone(answer, GetParam());
      auto mine = (c.by_plan ? keys({"breakdown", "step", "users", "median_seconds_from_previous"})
                             : keys({"step", "users", "median_seconds_from_previous"}))(answer);
      std::vector<std::string> theirs;
      for (const auto& line : hand(over_events(used, funnel_by_hand(c)))) {
        std::string out, part;
        std::stringstream in(line);
        while (std::getline(in, part, '|')) out += (out.empty() ? "" : "|") + plain_number(part);
        theirs.push_back(out);
      }
      std::ranges::sort(mine);
      std::ranges::sort(theirs);
      EXPECT_EQ(mine, theirs) << "zone " << used << "\n" << body << "\n" << r.body;
    }
  };
  ask();
  sync_csv(source, std::string(kFunnelHeader) + kFunnelKept + kFunnelSecond);
  ASSERT_EQ(hand_one("SELECT count(*) FROM models.events WHERE user_id IN ('f10', 'f11')"), "1");
  ask();
}

INSTANTIATE_TEST_SUITE_P(Zones, BuiltFunnels,
                         ::testing::Values("", "Pacific/Kiritimati", "America/St_Johns", "Pacific/Pago_Pago"),
                         [](const auto& info) {
                           if (info.param.empty()) return std::string("NoSetting");
                           std::string name = info.param.substr(info.param.find('/') + 1);
                           std::erase(name, '_');
                           return name;
                         });

// The revenue per local day in `zone` of the purchases in `table` (raw
// uploaded rows, all text), from March 9 to 13, and its total.
std::string uploaded_revenue(const std::string& table, const std::string& zone) {
  const std::string day = local_day(zone);
  const std::string where = fmt::format(
      "FROM {} WHERE event = 'purchase' AND {} BETWEEN DATE '2024-03-09' AND DATE '2024-03-13'", table, day);
  return fmt::format(
      "SELECT CAST({0} AS VARCHAR), sum(CAST(value AS DECIMAL(38, 9))) {1} GROUP BY 1\n"
      "UNION ALL SELECT 'total', sum(CAST(value AS DECIMAL(38, 9))) {1}",
      day, where);
}

void BuiltAnswers::expect_revenue_of(const std::string& table, const std::string& zone) {
  auto r = call("POST", "/v1/metrics/revenue/evaluate", R"({"from":"2024-03-09","to":"2024-03-13","grain":"day"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto answer = Json::parse(r.body);
  auto mine = series(answer);
  auto theirs = plain_values(hand(uploaded_revenue(table, counted_zone(answer, zone))));
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(mine, theirs) << r.body;
}

// A saved metric follows the rows that a later upload and sync add: the
// second sync rebuilds models.events, and the metric evaluated again sums
// the new purchases too. The hand answer reads the uploaded rows themselves,
// so that an events table left as the first sync built it cannot agree with
// itself.
// A grouping's regex rules over the events the engine builds from an upload:
// each event's label against DuckDB's own full match of the same pattern,
// after a first and a second sync. "U|D.*" took every country beginning
// with U ("US") when the anchors held only the first and last alternatives.
TEST_F(BuiltAnswers, AGroupingsRegexRulesMatchTheWholeValue) {
  open();
  build();
  auto listed = call("GET", "/v1/computed-properties");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  std::string id;
  const Json properties = Json::parse(listed.body)["data"];
  for (const auto& p : properties)
    if (p["name"] == "Default Channel Grouping") id = p["id"];
  ASSERT_FALSE(id.empty()) << listed.body;
  auto rule = [](const char* channel, const char* type, const char* pattern) {
    return Json{
        {"id", std::string(channel) + "-c"},
        {"name", channel},
        {"conditionGroups", Json::array({Json{{"id", std::string(channel) + "-g"},
                                              {"conditions", Json::array({Json{{"id", std::string(channel) + "-k"},
                                                                               {"property", "country"},
                                                                               {"conditionType", type},
                                                                               {"value", pattern}}})}}})}};
  };
  Json config{{"dimension", "channel"},
              {"channels", Json::array({rule("Listed", "matches regex", "U|D.*"),
                                        rule("Elsewhere", "does not match regex", "F|U.")})}};
  auto changed = call("PATCH", "/v1/computed-properties/" + id, Json{{"config", config}}.dump());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["status"], "live") << changed.body;
  const std::string country = "json_extract_string(properties, '$.country')";
  const std::string shown = "SELECT coalesce(" + country +
                            ", '-'), coalesce(channel, '-'), count(*) FROM models.default_channel_grouping GROUP BY "
                            "ALL ORDER BY ALL";
  const std::string by_hand = "SELECT coalesce(" + country + ", '-'), CASE WHEN regexp_full_match(" + country +
                              ", 'U|D.*') THEN 'Listed' WHEN NOT regexp_full_match(" + country +
                              ", 'F|U.') THEN 'Elsewhere' ELSE '-' END, count(*) FROM models.events GROUP BY ALL "
                              "ORDER BY ALL";
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(first_source(), test::kBuiltEventsCsvLater);
    EXPECT_EQ(hand(shown), hand(by_hand));
    EXPECT_EQ(hand_one("SELECT count(*) FROM models.default_channel_grouping WHERE " + country +
                       " = 'US' AND channel = 'Listed'"),
              "0");
  }
}

// A blocking check that fails on the uploaded events holds back the
// metrics over them: the metrics list still answers, each such metric with
// the check's sentence as its reason and its targets unavailable for it. A
// target with a value failed the whole list with the block's 403, so not
// even the metrics over other data could be listed.
TEST_F(BuiltAnswers, AMetricsListStandsWhenABlockedMetricHasATarget) {
  open();
  build();
  const auto source = first_source();
  const auto made = call("POST", "/v1/data-quality/checks",
                         Json{{"sourceId", source},
                              {"table", raw_table(source)},
                              {"name", "rows"},
                              {"kind", "row_count"},
                              {"config", {{"threshold", "= 999"}, {"on_failure", "block"}}}}
                             .dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string check = Json::parse(made.body)["id"];
  ASSERT_EQ(call("POST", "/v1/data-quality/checks/" + check + "/run").status, 200u);
  const auto target = call("POST", "/v1/metrics/revenue/targets",
                           R"({"cadence":"monthly","targetType":"cumulative","targetValue":50})");
  ASSERT_EQ(target.status, 201u) << target.body;
  ASSERT_EQ(call("POST", "/v1/metrics", R"({"id":"draft","name":"Draft"})").status, 201u);
  const std::string blocked = "This data is blocked by check \"rows\". A passing check restores access.";
  EXPECT_EQ(call("POST", "/v1/metrics/revenue/evaluate", "{}").status, 403u);
  const auto list = call("GET", "/v1/metrics");
  ASSERT_EQ(list.status, 200u) << list.body;
  const auto listed = Json::parse(list.body);
  std::map<std::string, Json> by_id;
  for (const auto& item : listed["data"]) by_id[item["id"].get<std::string>()] = item;
  ASSERT_EQ(by_id.size(), 3u) << list.body;
  EXPECT_EQ(by_id["draft"]["summary"]["reason"], "Metric has no definition yet.");
  for (const char* id : {"revenue", "us_revenue"}) {
    SCOPED_TRACE(id);
    const auto& summary = by_id[id]["summary"];
    EXPECT_EQ(summary["computable"], false);
    EXPECT_EQ(summary["reason"], blocked);
  }
  const auto& targets = by_id["revenue"]["summary"]["targets"];
  ASSERT_EQ(targets.size(), 1u) << targets.dump();
  EXPECT_EQ(targets[0]["status"], "unavailable");
  EXPECT_EQ(targets[0]["reason"], blocked);
}

TEST_F(BuiltAnswers, AMetricFollowsALaterSync) {
  open({{"time_zone", "America/New_York"}});
  build();
  auto source = first_source();
  const auto table = sqltext::qualified("raw", raw_table(source));
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(source, test::kBuiltEventsCsvLater);
    EXPECT_EQ(hand_one("SELECT count(*) FROM " + table), sync == 1 ? "18" : "21") << "the upload replaces the rows";
    // after a later sync models.events kept the rows of the first
    EXPECT_EQ(hand_one("SELECT count(*) FROM models.events"), hand_one("SELECT count(*) FROM " + table));
    // After the second sync the metric still summed the first sync's rows
    // (25.29, not 32.49): the later sync did not rebuild models.events.
    expect_revenue_of(table, "America/New_York");
  }
}

// An uploaded row without an insert id keeps its event key when the same
// file is uploaded again, and when rows are added to it, though every sync
// stamps a new load time into its properties. A model stored from the
// Events model and merged by the key holds the events once: it gathered
// every upload's rows under new keys (36 where models.events had 18).
TEST_F(BuiltAnswers, AnUploadedRowKeepsItsEventKeyAcrossUploads) {
  open();
  build();
  const auto source = first_source();
  const auto table = sqltext::qualified("raw", raw_table(source));
  auto made = call("POST", "/v1/models", Json{{"name", "Kept events"}, {"sql", "SELECT * FROM models.events"}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  auto stored = call("POST", "/v1/models/" + Json::parse(made.body)["id"].get<std::string>() + "/table",
                     R"({"writeMode":"merge","uniqueKeys":["event_key"]})");
  ASSERT_EQ(stored.status, 200u) << stored.body;
  const auto keys = [&] { return hand("SELECT event_key FROM models.events ORDER BY 1"); };
  const auto first = keys();
  ASSERT_EQ(first.size(), 18u);
  ASSERT_TRUE(first.front().starts_with("Uploaded events:h:")) << first.front();
  for (const auto* file : {&test::kBuiltEventsCsv, &test::kBuiltEventsCsvLater}) {
    SCOPED_TRACE(file == &test::kBuiltEventsCsv ? "the same file again" : "three rows added");
    sync_csv(source, *file);
    const auto now = keys();
    EXPECT_EQ(std::to_string(now.size()), hand_one("SELECT count(*) FROM " + table));
    EXPECT_TRUE(std::ranges::includes(now, first)) << ::testing::PrintToString(now);
    EXPECT_EQ(hand("SELECT event_key FROM models.kept_events ORDER BY 1"), now);
  }
}

// An event time that cannot be read stops the source's rows from reaching
// the Events model. The mapping says why, from its saving on, and the rows
// the last good sync gave are kept; once the time is readable the mapping is
// clear again and the rows come in. The mapping used to answer with no
// drift while the source's events were missing.
TEST_F(BuiltAnswers, AnUnreadableTimeIsShownOnItsMapping) {
  open();
  const std::string header = "user_id,event,happened_at\n";
  const std::string good = header + "u1,purchase,2024-03-10T10:00:00Z\nu2,signup,2024-03-11T09:30:00+05:30\n";
  const std::map<std::string, std::string> columns{
      {"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "user_id"}};
  const auto source = add_csv_source(good);
  const auto mapping = map_events(source, columns);
  ASSERT_FALSE(mapping.empty());
  const auto table = sqltext::qualified("raw", raw_table(source));
  auto drift = [&](const std::string& id) { return drift_of(source, id); };
  auto events = [&] { return hand_one("SELECT count(*) FROM models.events"); };
  EXPECT_EQ(drift(mapping), nullptr);
  EXPECT_EQ(events(), "2");

  ASSERT_EQ(call("PUT", "/v1/sources/" + source + "/csv", good + "u3,purchase,yesterday\n", "text/csv").status, 200u);
  auto sync = call("POST", "/v1/sources/" + source + "/sync");
  ASSERT_EQ(sync.status, 202u) << sync.body;
  const std::string job = Json::parse(sync.body)["jobId"];
  ASSERT_EQ(job_ended(source, job), "completed");
  const auto lines = job_lines(job);
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("Could not add \u201cUploaded events\u201d to the Events model") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  auto why = drift(mapping);
  ASSERT_TRUE(why.is_string()) << why.dump();
  EXPECT_NE(why.get<std::string>().find("\"yesterday\""), std::string::npos) << why;
  EXPECT_EQ(why.get<std::string>().find('\n'), std::string::npos) << why;
  EXPECT_EQ(events(), "2") << "the rows of the last good sync stay";

  // A mapping saved over such rows says so in its answer.
  const auto other = add_csv_source(header + "u4,purchase,1710064800\n", "Epoch times", "epoch");
  Json body{{"inputType", "source"}, {"sourceId", other},   {"tableName", raw_table(other)},
            {"name", "Epoch"},       {"dataType", "event"}, {"columnMapping", Json(columns)}};
  auto created = call("POST", "/v1/semantic-mappings", body.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_TRUE(Json::parse(created.body)["driftError"].is_string()) << created.body;

  sync_csv(source, good + "u3,purchase,2024-03-12T08:00:00Z\n");
  EXPECT_EQ(drift(mapping), nullptr);
  EXPECT_EQ(events(), hand_one("SELECT count(*) FROM " + table));
  EXPECT_EQ(events(), "3");
}

// Properties that are no JSON in one row leave that row without properties;
// every event of the upload is built, where the one row stopped them all.
// Held against the uploaded rows by hand, before and after a second upload,
// the times on both sides of New York's spring clock change.
TEST_P(BuiltAnswersInZone, PropertiesThatAreNoJsonLeaveOnlyTheirRowWithout) {
  open_in_zone();
  const std::string file = R"csv(user_id,event,happened_at,props
u1,purchase,2026-03-08T06:30:00Z,"{""plan"":""pro""}"
u2,signup,2026-03-08T07:30:00Z,{not json
u3,purchase,2026-03-08 01:30:00,[1]
)csv";
  const auto source = add_csv_source(file);
  const auto mapping = map_events(
      source, {{"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "user_id"}, {"properties", "props"}});
  ASSERT_FALSE(mapping.empty());
  EXPECT_EQ(drift_of(source, mapping), nullptr);
  const auto table = sqltext::qualified("raw", raw_table(source));
  auto by_hand = [&] {
    return hand_one(fmt::format(
        "SELECT string_agg(user_id || '=' || CASE WHEN json_valid(props) AND json_type(props) = 'OBJECT' THEN "
        "CAST(CAST(props AS JSON) AS VARCHAR) ELSE '{{}}' END, ' ' ORDER BY user_id) FROM {}",
        table));
  };
  auto built = [&] {
    return hand_one(
        "SELECT string_agg(user_id || '=' || CAST(properties AS VARCHAR), ' ' ORDER BY user_id) FROM "
        "models.events");
  };
  EXPECT_EQ(built(), by_hand());
  EXPECT_EQ(built(), R"(u1={"plan":"pro"} u2={} u3={})");
  sync_csv(source, file + R"csv(u4,signup,2026-03-08T03:30:00-05:00,"{""n"":2}")csv" + "\n");
  EXPECT_EQ(hand_one("SELECT count(*) FROM models.events"), "4");
  EXPECT_EQ(built(), by_hand());
}

// A row-count drift of exactly a check's percent is on its bound: a table of
// 107 uploaded rows against one of 100 is 7 %, which failed "at most 7" as a
// hair above it; a second upload of one row more fails it. Held against the
// two tables' counts by hand, compared in whole numbers.
TEST_F(BuiltAnswers, ARowCountDriftOfExactlyItsBoundPasses) {
  open();
  auto rows = [](int n) {
    std::string file = "user_id,event,happened_at\n";
    for (int i = 0; i < n; ++i) file += fmt::format("u{},signup,2026-03-08T0{}:30:00Z\n", i, i % 10);
    return file;
  };
  const auto reference = add_csv_source(rows(100), "Reference", "reference");
  const auto subject = add_csv_source(rows(107), "Subject", "subject");
  ASSERT_FALSE(reference.empty());
  ASSERT_FALSE(subject.empty());
  const auto ref_table = sqltext::qualified("raw", raw_table(reference));
  const auto made = call("POST", "/v1/data-quality/checks",
                         Json{{"sourceId", subject},
                              {"table", raw_table(subject)},
                              {"name", "near the reference"},
                              {"kind", "delta_row_count"},
                              {"config", {{"ref_subject_id", "raw." + raw_table(reference)}, {"tolerance_pct", 7}}}}
                             .dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = Json::parse(made.body)["id"];
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(subject, rows(108));
    const auto ran = call("POST", "/v1/data-quality/checks/" + id + "/run");
    ASSERT_EQ(ran.status, 200u) << ran.body;
    const auto checks = Json::parse(call("GET", "/v1/sources/" + subject + "/data-quality").body)["data"];
    ASSERT_EQ(checks.size(), 1u) << checks.dump();
    const auto& newest = checks[0]["results"][0];
    const long long n = std::stoll(hand_one("SELECT count(*) FROM " + sqltext::qualified("raw", raw_table(subject))));
    const long long r = std::stoll(hand_one("SELECT count(*) FROM " + ref_table));
    EXPECT_EQ(newest["status"], std::abs(n - r) * 100 <= 7 * r ? "passed" : "failed") << newest.dump();
    EXPECT_EQ(newest["status"], sync == 1 ? "passed" : "failed") << newest.dump();
  }
}

// The same for the ads: a day or an amount that cannot be read keeps the
// last good Ads table, and the mapping whose rows hold it says why, where
// the save and the sync answered as if all was well. Once it reads, the
// mapping is clear and the table holds the new rows.
TEST_F(BuiltAnswers, AnUnreadableAdValueIsShownOnItsMapping) {
  open();
  const std::string header = "date,platform,spend\n";
  const std::string good = header + "2024-03-10,google_ads,10.50\n";
  const auto source = add_csv_source(good, "Ads", "ads");
  Json body{{"inputType", "source"},
            {"sourceId", source},
            {"tableName", raw_table(source)},
            {"name", "Ad rows"},
            {"dataType", "ad_data"},
            {"columnMapping", {{"v_date", "date"}, {"v_ad_platform", "platform"}, {"v_spend", "spend"}}}};
  auto created = call("POST", "/v1/semantic-mappings", body.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string mapping = Json::parse(created.body)["id"];
  auto drift = [&] { return drift_of(source, mapping); };
  auto spend = [&] { return hand_one("SELECT CAST(sum(v_spend) AS DOUBLE) FROM tarvo.ads"); };
  EXPECT_EQ(drift(), nullptr);
  EXPECT_EQ(spend(), "10.5");
  // Another source whose changes keep the built-in models but build no ads.
  const auto other = add_csv_source("user_id,event,happened_at\nu1,signup,2024-03-10T10:00:00Z\n", "Other", "other");

  int renames = 0;
  for (const char* bad : {"03/09/2026,google_ads,5\n", "2024-03-11,google_ads,\"1,234.50\"\n"}) {
    SCOPED_TRACE(bad);
    sync_csv(source, good + bad);
    const auto why = drift();
    ASSERT_TRUE(why.is_string()) << why.dump();
    EXPECT_EQ(why.get<std::string>().find('\n'), std::string::npos) << why;
    EXPECT_EQ(spend(), "10.5") << "the last good table stays";
    // A keeping that builds no ads leaves the drift: the rows were not read.
    ASSERT_EQ(call("PATCH", "/v1/sources/" + other, Json{{"name", "Other " + std::to_string(++renames)}}.dump()).status,
              200u);
    EXPECT_TRUE(drift().is_string()) << "a rename of another source cleared it";
  }

  sync_csv(source, good + "2024-03-11,google_ads,4.25\n");
  EXPECT_EQ(drift(), nullptr);
  EXPECT_EQ(spend(), hand_one("SELECT CAST(sum(CAST(spend AS DOUBLE)) AS DOUBLE) FROM " +
                              sqltext::qualified("raw", raw_table(source))));
  EXPECT_EQ(spend(), "14.75");
}

// A removed source leaves qel's events and the metrics over them at once.
// Its mapping goes with it, and the Events model kept its events until some
// other source synced (or the engine started again): a user who removed a
// source still saw its revenue. The hand answer reads the other source's
// uploaded rows, after its first sync and after a second one; with the last
// event source gone there is no Events model.
TEST_P(BuiltAnswersInZone, ARemovedSourcesEventsLeaveTheMetricsAtOnce) {
  open_and_build();
  auto first = first_source();
  const std::string shop =
      "user_id,anonymous_id,event,happened_at,plan,country,age,value\n"
      "u9,,signup,2024-03-10T16:00:00Z,pro,US,30,\n"
      "u9,,purchase,2024-03-11T15:00:00Z,pro,US,30,2.50\n"
      "u9,,purchase,2024-03-13T01:00:00Z,pro,US,30,4.25\n";
  const auto other = add_csv_source(shop, "Shop events", "shop_events");
  ASSERT_FALSE(other.empty());
  ASSERT_FALSE(map_events(other).empty());
  const auto table = sqltext::qualified("raw", raw_table(other));
  ASSERT_EQ(hand_one("SELECT count(*) FROM models.events"), "21");

  auto removed = call("DELETE", "/v1/sources/" + first);
  ASSERT_EQ(removed.status, 204u) << removed.body;
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(other, shop + "u9,,purchase,2024-03-10T03:30:00Z,pro,US,30,1.25\n");
    EXPECT_EQ(hand("SELECT DISTINCT source_id FROM models.events"), std::vector<std::string>{other});
    EXPECT_EQ(hand_one("SELECT count(*) FROM models.events"), hand_one("SELECT count(*) FROM " + table));
    expect_revenue_of(table, GetParam());
  }

  removed = call("DELETE", "/v1/sources/" + other);
  ASSERT_EQ(removed.status, 204u) << removed.body;
  EXPECT_EQ(hand_one("SELECT count(*) FROM duckdb_views() WHERE schema_name = 'models' AND view_name = 'events'"), "0");
  EXPECT_EQ(hand_one("SELECT count(*) FROM tarvo.canonical_events"), "0");
}

// The same for a source whose rows reach the events through a model of
// them: the model is left reading nothing and its last good events stayed
// in Events and in the revenue, however many other syncs came after. They
// leave with the source; the model says in one sentence what it lacks, and
// so does its mapping.
TEST_P(BuiltAnswersInZone, ARemovedSourcesEventsThroughAModelLeaveToo) {
  open_and_build();
  auto first = first_source();
  const auto first_table = sqltext::qualified("raw", raw_table(first));
  const std::string shop =
      "user_id,event,happened_at,value\n"
      "u9,purchase,2024-03-11T15:00:00Z,2.50\n"
      "u9,purchase,2024-03-13T01:00:00Z,4.25\n";
  const auto other = add_csv_source(shop, "Shop events", "shop_events");
  ASSERT_FALSE(other.empty());
  const auto model =
      model_mapped("Shop rows", "SELECT * FROM " + sqltext::qualified("raw", raw_table(other)),
                   {{"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "user_id"}, {"value", "value"}});
  ASSERT_FALSE(model.empty());
  ASSERT_EQ(hand_one("SELECT count(*) FROM models.events"),
            hand_one("SELECT (SELECT count(*) FROM " + first_table + ") + 2"));

  auto removed = call("DELETE", "/v1/sources/" + other);
  ASSERT_EQ(removed.status, 204u) << removed.body;
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(first, test::kBuiltEventsCsvLater);
    EXPECT_EQ(hand("SELECT DISTINCT source_id FROM models.events"), std::vector<std::string>{first});
    EXPECT_EQ(hand_one("SELECT count(*) FROM models.events"), hand_one("SELECT count(*) FROM " + first_table));
    expect_revenue_of(first_table, GetParam());
  }
  const Json after = Json::parse(call("GET", "/v1/models/" + model).body);
  EXPECT_EQ(after["status"], "invalid");
  ASSERT_TRUE(after["error"].is_string()) << after.dump();
  EXPECT_EQ(after["error"].get<std::string>().find('\n'), std::string::npos) << after["error"];
  EXPECT_EQ(after["error"].get<std::string>().find("Did you mean"), std::string::npos) << after["error"];
}

// Ads that came through a model of a removed source leave too, and hold the
// other sources' new ad rows back no more: the part that cannot be read was
// taken for a drift, which keeps the last good Ads table for all of them.
TEST_F(BuiltAnswers, ARemovedSourcesAdsThroughAModelLeaveAndTheOthersFollowTheirSyncs) {
  open();
  const std::string header = "date,platform,spend\n";
  const std::string kept = header + "2024-03-10,google_ads,10.50\n";
  const auto direct = add_csv_source(kept, "Ads", "ads");
  Json body{{"inputType", "source"},
            {"sourceId", direct},
            {"tableName", raw_table(direct)},
            {"name", "Ad rows"},
            {"dataType", "ad_data"},
            {"columnMapping", {{"v_date", "date"}, {"v_ad_platform", "platform"}, {"v_spend", "spend"}}}};
  ASSERT_EQ(call("POST", "/v1/semantic-mappings", body.dump()).status, 201u);
  const auto other = add_csv_source(header + "2024-03-10,meta_ads,9.25\n", "More ads", "more_ads");
  ASSERT_FALSE(model_mapped("More ad rows", "SELECT * FROM " + sqltext::qualified("raw", raw_table(other)),
                            body["columnMapping"], "ad_data")
                   .empty());
  auto spend = [&] {
    return hand(
        "SELECT v_ad_platform || '|' || CAST(sum(v_spend) AS DOUBLE) FROM tarvo.ads GROUP BY v_ad_platform ORDER BY 1");
  };
  ASSERT_EQ(spend(), (std::vector<std::string>{"google_ads|10.5", "meta_ads|9.25"}));

  ASSERT_EQ(call("DELETE", "/v1/sources/" + other).status, 204u);
  EXPECT_EQ(spend(), (std::vector<std::string>{"google_ads|10.5"}));
  sync_csv(direct, kept + "2024-03-11,google_ads,1.00\n");
  EXPECT_EQ(spend(), hand("SELECT platform || '|' || CAST(sum(CAST(spend AS DOUBLE)) AS DOUBLE) FROM " +
                          sqltext::qualified("raw", raw_table(direct)) + " GROUP BY platform ORDER BY 1"));
  EXPECT_EQ(spend(), (std::vector<std::string>{"google_ads|11.5"}));
}

// A model's mapping saved under a source goes with that source, and the
// events it made leave with it, not at the next sync of another source.
TEST_F(BuiltAnswers, AModelsMappingSavedUnderASourceTakesItsEventsWithIt) {
  open();
  const auto rows =
      add_csv_source("user_id,event,happened_at,value\nu1,purchase,2024-03-11T15:00:00Z,2.50\n", "Rows", "rows");
  const auto owner =
      add_csv_source("user_id,event,happened_at,value\nu2,signup,2024-03-10T15:00:00Z,\n", "Owner", "owner");
  ASSERT_FALSE(
      model_mapped("Row events", "SELECT * FROM " + sqltext::qualified("raw", raw_table(rows)),
                   {{"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "user_id"}, {"value", "value"}},
                   "event", owner)
          .empty());
  ASSERT_EQ(hand_one("SELECT count(*) FROM models.events"), "1");
  ASSERT_EQ(call("DELETE", "/v1/sources/" + owner).status, 204u);
  EXPECT_EQ(hand_one("SELECT count(*) FROM duckdb_views() WHERE schema_name = 'models' AND view_name = 'events'"), "0")
      << "no mapping is left, so no Events model";
}

// An average order value read on the tables a sync builds, day by day and
// over forty years: a mean of exactly half a cent (49.50 and 19.99) rounds
// up, where DuckDB's double mean went down to 34.74, and a summer order of
// 1995 keeps its own day, where past 64 changes of the clock the zone's last
// offset stood for every later instant. The hand answer rounds the sum's
// cents over the count by the uploaded rows' own local days; the orders sit
// either side of New York's spring change.
TEST_P(BuiltAnswersInZone, AnAverageOfMoneyRoundsHalfACentUpOverAnyRange) {
  open_in_zone();
  const std::string file =
      "user_id,event,happened_at,value\n"
      "u1,order,2024-03-10T04:30:00Z,49.50\n"
      "u2,order,2024-03-10T07:30:00Z,19.99\n"
      "u3,order,1995-07-01T03:30:00Z,10.00\n";
  const auto source = add_csv_source(file, "Orders", "orders");
  ASSERT_FALSE(map_events(source).empty());
  ASSERT_NO_FATAL_FAILURE(save_order_mean());
  const auto table = sqltext::qualified("raw", raw_table(source));
  auto check = [&](const char* from, const char* to) {
    SCOPED_TRACE(fmt::format("{} to {}", from, to));
    auto r = call("POST", "/v1/metrics/aov/evaluate", Json{{"from", from}, {"to", to}, {"grain", "day"}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto answer = Json::parse(r.body);
    const std::string day = local_day(counted_zone(answer, GetParam()));
    auto theirs = order_means(table, day, from, to, 100);
    auto mine = series(answer);
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs) << r.body;
  };
  check("2024-03-09", "2024-03-10");
  EXPECT_EQ(
      Json::parse(call("POST", "/v1/metrics/aov/evaluate", R"({"from":"2024-03-09","to":"2024-03-10","grain":"day"})")
                      .body)["total"],
      34.75);
  check("1990-01-01", "2030-12-31");
  // A second sync adds an order on the summer day of 1995.
  sync_csv(source, file + "u4,order,1995-07-01T14:00:00Z,20.01\n");
  check("1990-01-01", "2030-12-31");
  check("1995-06-30", "1995-07-01");
}

// With a reporting currency, a mean of its amounts is answered to the
// currency's smallest unit (a Kuwaiti dinar's thousandths, where they were
// cut to cents); the days counted in the zone the answer names, across New
// York's spring change, and again after a second sync.
TEST_P(BuiltAnswersInZone, AMeanOfMoneyTakesTheReportingCurrencysPlaces) {
  std::map<std::string, std::string> settings{{"reporting_currency", "KWD"}};
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  // Means of 6.235 and of 0.125 and 0.001: thousandths, not cents.
  const std::string file =
      "user_id,event,happened_at,value\n"
      "u1,order,2024-03-10T04:30:00Z,12.345\n"
      "u2,order,2024-03-10T07:30:00Z,0.125\n"
      "u3,order,2024-03-11T12:00:00Z,0.125\n";
  const auto source = add_csv_source(file, "Orders", "orders");
  ASSERT_FALSE(map_events(source).empty());
  ASSERT_NO_FATAL_FAILURE(save_order_mean());
  const auto table = sqltext::qualified("raw", raw_table(source));
  auto check = [&] {
    auto r = call("POST", "/v1/metrics/aov/evaluate", R"({"from":"2024-03-09","to":"2024-03-12","grain":"day"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto answer = Json::parse(r.body);
    const std::string day = local_day(counted_zone(answer, GetParam()));
    auto theirs = order_means(table, day, "2024-03-09", "2024-03-12", 1000);
    auto mine = series(answer);
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs) << r.body;
  };
  check();
  // A second sync adds an order of a thousandth.
  sync_csv(source, file + "u4,order,2024-03-12T01:00:00Z,0.001\n");
  check();
}

// A saved ratio whose denominator is zero over the range has no total, not
// the sum of its days: four purchases and four refunds from March 9 to 11
// (across New York's spring change) answer the days 20, -50 and -20 and no
// total; a second sync's purchase makes the total 150 / 1 and leaves March
// 11 without a value. All after midday in the zone the days are counted in.
TEST_P(BuiltAnswersInZone, ARatioWithNoDenominatorOverTheRangeHasNoTotal) {
  open_in_zone();
  const std::string file = fmt::format(
      "user_id,event,happened_at,value\n"
      "u1,purchase,{},10.00\nu2,purchase,{},30.00\n"
      "u3,purchase,{},50.00\nu4,refund,{},\nu5,refund,{},\n"
      "u6,purchase,{},20.00\nu7,refund,{},\nu8,refund,{},\n",
      at_local("2024-03-09 12:00:00"), at_local("2024-03-09 13:00:00"), at_local("2024-03-10 12:00:00"),
      at_local("2024-03-10 13:00:00"), at_local("2024-03-10 14:00:00"), at_local("2024-03-11 12:00:00"),
      at_local("2024-03-11 13:00:00"), at_local("2024-03-11 14:00:00"));
  const auto source = add_csv_source(file, "Orders", "orders");
  ASSERT_FALSE(map_events(source).empty());
  auto saved = call("POST", "/v1/metrics", R"x({"id":"net","name":"Per net order","status":"active","definition":{
    "version":2,"reportType":"segmentation","measures":[
    {"kind":"event","id":"a","entityId":"e","eventName":"purchase","aggregation":"sum"},
    {"kind":"event","id":"b","entityId":"e","eventName":"purchase","aggregation":"count"},
    {"kind":"event","id":"c","entityId":"e","eventName":"refund","aggregation":"count"},
    {"kind":"formula","id":"f","expression":"A / (B - C)","missingValuePolicy":"zero"}],
    "metricOutput":{"kind":"measure","measureId":"f"}}})x");
  ASSERT_EQ(saved.status, 201u) << saved.body;
  const auto table = sqltext::qualified("raw", raw_table(source));
  auto check = [&](const std::vector<std::string>& expected) {
    auto r = call("POST", "/v1/metrics/net/evaluate", R"({"from":"2024-03-09","to":"2024-03-11","grain":"day"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto answer = Json::parse(r.body);
    const std::string day = local_day(counted_zone(answer, GetParam()));
    // The ratio by hand: no value where purchases less refunds is 0.
    const std::string ratio =
        "CAST(CASE WHEN count(*) FILTER (event = 'purchase') = count(*) FILTER (event = 'refund') THEN NULL ELSE "
        "COALESCE(sum(CAST(value AS DECIMAL(38, 9))) FILTER (event = 'purchase'), 0) / "
        "(count(*) FILTER (event = 'purchase') - count(*) FILTER (event = 'refund')) END AS DOUBLE)";
    const std::string where =
        fmt::format("FROM {} WHERE {} BETWEEN DATE '2024-03-09' AND DATE '2024-03-11'", table, day);
    auto theirs = hand(
        fmt::format("SELECT * FROM (SELECT CAST({0} AS VARCHAR) AS d, {1} AS v {2} GROUP BY 1) WHERE v IS NOT NULL\n"
                    "UNION ALL SELECT 'total', {1} {2}",
                    day, ratio, where));
    for (auto& line : theirs) {
      auto bar = line.find('|');
      const auto value = line.substr(bar + 1);
      line = line.substr(0, bar + 1) + (value == "-" ? "NULL" : plain_number(value));
    }
    auto mine = series(answer);
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs) << r.body;
    EXPECT_EQ(mine, expected) << r.body;
  };
  check({"2024-03-09|20", "2024-03-10|-50", "2024-03-11|-20", "total|NULL"});
  sync_csv(source, file + "u9,purchase," + at_local("2024-03-11 12:30:00") + ",40.00\n");
  check({"2024-03-09|20", "2024-03-10|-50", "total|150"});
}

// A saved metric of the people who meet a rule counts, for the range's
// total, the people who meet it over the whole range, held against the same
// count by hand on uploaded, mapped and built events, in every zone and
// after a second upload. Where nobody met it over the range the total was
// the sum of the periods' counts: r1 buys twice in January and twice in
// March, each pair within 3 days, so January and March count r1 but the
// range does not, and the total was 2; the second upload adds r2, who buys
// twice in February and once more on March 25, and the total was 3, and r3,
// whose two purchases are three days apart only in New York's days, across
// its spring change, meets it there alone. A rule
// nobody meets at all (5 purchases) had no total, where it is 0.
TEST_P(BuiltAnswersInZone, AQualifiedMetricsTotalCountsThoseWhoQualifyOverTheRange) {
  open_in_zone();
  const std::string header = "user_id,anonymous_id,event,happened_at,plan,country,age,value\n";
  const std::string first =
      "r1,,purchase,2024-01-10T12:00:00Z,,,,1.00\nr1,,purchase,2024-01-12T12:00:00Z,,,,1.00\n"
      "r1,,purchase,2024-03-20T12:00:00Z,,,,1.00\nr1,,purchase,2024-03-21T12:00:00Z,,,,1.00\n";
  const std::string later =
      "r2,,purchase,2024-02-10T12:00:00Z,,,,1.00\nr2,,purchase,2024-02-11T12:00:00Z,,,,1.00\n"
      "r2,,purchase,2024-03-25T12:00:00Z,,,,1.00\n"
      // Three days apart in New York, across its spring change (22:30 on
      // Sunday 10 March, daylight time), four in UTC.
      "r3,,purchase,2024-03-07T12:00:00Z,,,,1.00\nr3,,purchase,2024-03-11T02:30:00Z,,,,1.00\n";
  const auto source = add_csv_source(header + first);
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  struct Rule {
    const char* id;
    const char* qualification;
    const char* having;  // the rule by hand, over `e`'s rows of one person
  } rules[] = {{"back", R"({"kind":"return_within","days":3})",
                "count(*) >= 2 AND datediff('day', min(local_day), max(local_day)) <= 3"},
               {"five", R"({"kind":"event_count","minimum":5})", "count(*) >= 5"}};
  std::vector<Question> asked;
  for (const auto& rule : rules) {
    auto saved = call("POST", "/v1/metrics",
                      fmt::format(R"({{"id":"{}","name":"{}","status":"active","definition":{{"version":2,
      "reportType":"segmentation","measures":[{{"kind":"event","id":"m1","entityId":"e","eventName":"purchase",
      "aggregation":"count","memberQualification":{}}}],"metricOutput":{{"kind":"measure","measureId":"m1"}}}}}})",
                                  rule.id, rule.id, rule.qualification));
    ASSERT_EQ(saved.status, 201u) << saved.body;
    const std::string rows =
        "FROM e WHERE event_name = 'purchase' AND local_day BETWEEN DATE '2024-01-01' AND DATE '2024-03-31'";
    asked.push_back(
        {fmt::format("{} by month", rule.id), fmt::format("/v1/metrics/{}/evaluate", rule.id),
         R"({"from":"2024-01-01","to":"2024-03-31","grain":"month"})", series,
         fmt::format("SELECT CAST(month AS VARCHAR), count(*) FROM (SELECT CAST(date_trunc('month', local_day) "
                     "AS DATE) AS month, person {0} GROUP BY 1, 2 HAVING {1}) GROUP BY 1\n"
                     "UNION ALL SELECT 'total', count(*) FROM (SELECT person {0} GROUP BY 1 HAVING {1})",
                     rows, rule.having)});
  }
  walk(asked, GetParam());
  sync_csv(source, header + first + later);
  walk(asked, GetParam());
}

// An over-time statistic takes each period's own value: the people who
// bought in the period, each once, and a ratio of the period's sums. Days
// were added up instead, so u1's three purchases in one week counted three
// buyers, and a month's click-through rate was the sum of its days' rates
// (0.1 for March, where its clicks over its impressions are 0.011). u2
// buys late on the Sunday of New York's spring change, which is the next
// week's Monday in UTC and in Kolkata; u4 on the last evening of March,
// which is April in Kolkata. The hand answer takes every period from the
// one of the first day to the one of the last, none without rows left out.
TEST_P(BuiltAnswersInZone, AnOverTimeStatisticTakesEachPeriodsOwnValue) {
  open_in_zone();
  const std::string file =
      "user_id,event,happened_at,value\n"
      "u3,purchase,2024-02-20T12:00:00Z,4.00\n"
      "u1,purchase,2024-03-04T12:00:00Z,10.00\nu1,purchase,2024-03-05T12:00:00Z,12.00\n"
      "u1,purchase,2024-03-08T12:00:00Z,8.00\nu2,purchase,2024-03-09T12:00:00Z,5.00\n"
      "u2,purchase,2024-03-11T03:30:00Z,7.00\nu1,purchase,2024-03-12T12:00:00Z,3.00\n"
      "u5,signup,2024-03-12T13:00:00Z,\nu3,purchase,2024-03-20T12:00:00Z,6.00\n"
      "u4,purchase,2024-03-31T23:30:00Z,9.00\nu3,purchase,2024-04-02T12:00:00Z,2.00\n";
  const auto events = add_csv_source(file, "Orders", "orders");
  ASSERT_FALSE(map_events(events).empty());
  const auto ads = add_csv_source(
      "date,platform,clicks,impressions,spend\n2024-02-20,google_ads,10,1000,5.00\n"
      "2024-02-21,google_ads,30,1000,20.00\n2024-03-05,google_ads,5,100,10.00\n"
      "2024-03-06,google_ads,40,4000,30.00\n2024-03-11,google_ads,2,50,4.00\n2024-04-02,google_ads,9,300,18.00\n",
      "Ads", "ads");
  Json mapping{{"inputType", "source"},
               {"sourceId", ads},
               {"tableName", raw_table(ads)},
               {"name", "Ad rows"},
               {"dataType", "ad_data"},
               {"columnMapping",
                {{"v_date", "date"},
                 {"v_ad_platform", "platform"},
                 {"v_clicks", "clicks"},
                 {"v_impressions", "impressions"},
                 {"v_spend", "spend"}}}};
  const auto mapped = call("POST", "/v1/semantic-mappings", mapping.dump());
  ASSERT_EQ(mapped.status, 201u) << mapped.body;
  const auto buyers = call("POST", "/v1/metrics", R"({"id":"buyers","name":"Buyers","status":"active","definition":{
    "version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",
    "eventName":"purchase","aggregation":"unique_users"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})");
  ASSERT_EQ(buyers.status, 201u) << buyers.body;
  const std::string ad_rows = fmt::format(
      "(SELECT CAST(date AS DATE) AS day, CAST(clicks AS DOUBLE) AS clicks, CAST(impressions AS DOUBLE) AS "
      "impressions, CAST(spend AS DOUBLE) AS spend FROM {})",
      sqltext::qualified("raw", raw_table(ads)));
  constexpr const char* kFrom = "2024-02-19";
  constexpr const char* kTo = "2024-04-14";
  // The statistic over every period of the range of `value` over the rows
  // of `rows`, whose day is `day`, inside the range.
  auto by_period = [&](const char* statistic, const char* period, const std::string& value, const std::string& rows,
                       const char* day) {
    return fmt::format(
        "SELECT {0}(COALESCE(v, 0)) FROM (SELECT CAST(gs AS DATE) AS p FROM generate_series(date_trunc('{1}', "
        "DATE '{2}'), date_trunc('{1}', DATE '{3}'), INTERVAL 1 {1}) AS t(gs))\n"
        "LEFT JOIN (SELECT CAST(date_trunc('{1}', {4}) AS DATE) AS p, {5} AS v FROM {6} WHERE {4} BETWEEN DATE "
        "'{2}' AND DATE '{3}' GROUP BY 1) USING (p)",
        statistic, period, kFrom, kTo, day, value, rows);
  };
  const std::string purchases = "(SELECT * FROM e WHERE event_name = 'purchase')";
  auto preview = [&](const char* grain, const std::string& measure) {
    return fmt::format(R"({{"from":"{}","to":"{}","grain":"{}","definition":{{"version":2,)"
                       R"("reportType":"segmentation","measures":[{}],"metricOutput":{{"kind":"measure",)"
                       R"("measureId":"m1"}}}}}})",
                       kFrom, kTo, grain, measure);
  };
  struct Case {
    std::string name, target, body, hand;
  } cases[] = {
      {"monthly most buyers, by month", "/v1/metrics/preview",
       preview("month", R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase",)"
                        R"("aggregation":"unique_users","overTime":{"statistic":"max","period":"month"}})"),
       by_period("max", "month", "count(DISTINCT person)", purchases, "local_day")},
      {"weekly buyers on average, by day", "/v1/metrics/preview",
       preview("day", R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase",)"
                      R"("aggregation":"unique_users","overTime":{"statistic":"avg","period":"week"}})"),
       by_period("avg", "week", "count(DISTINCT person)", purchases, "local_day")},
      {"weekly purchases at most, by month", "/v1/metrics/preview",
       preview("month", R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase",)"
                        R"("aggregation":"count","overTime":{"statistic":"max","period":"week"}})"),
       by_period("max", "week", "count(*)", purchases, "local_day")},
      {"monthly average order at most, by week", "/v1/metrics/preview",
       preview("week", R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase",)"
                       R"("aggregation":"avg","overTime":{"statistic":"max","period":"month"}})"),
       by_period("max", "month", "round(avg(value) * 100) / 100", purchases, "local_day")},
      {"saved buyers metric, weekly on average, by month", "/v1/metrics/preview",
       preview("month", R"({"kind":"metric","id":"m1","metricId":"buyers",)"
                        R"("overTime":{"statistic":"avg","period":"week"}})"),
       by_period("avg", "week", "count(DISTINCT person)", purchases, "local_day")},
      {"monthly click-through rate at most, by month", "/v1/metrics/preview",
       preview("month", R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"ctr",)"
                        R"("overTime":{"statistic":"max","period":"month"}})"),
       by_period("max", "month", "sum(clicks) / sum(impressions)", ad_rows, "day")},
      {"monthly cost per click at most, by day", "/v1/metrics/preview",
       preview("day", R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"cpc",)"
                      R"("overTime":{"statistic":"max","period":"month"}})"),
       by_period("max", "month", "sum(spend) / sum(clicks)", ad_rows, "day")},
      {"weekly spend on average, by month", "/v1/metrics/preview",
       preview("month", R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum",)"
                        R"("property":"spend","overTime":{"statistic":"avg","period":"week"}})"),
       by_period("avg", "week", "sum(spend)", ad_rows, "day")},
      {"governed monthly most buyers", "/v1/metrics/query-data",
       fmt::format(R"({{"measures":[{{"event":"purchase","agg":"users","over_time":{{"statistic":"max",)"
                   R"("period":"month"}}}}],"time_range":{{"from":"{}","to":"{}"}}}})",
                   kFrom, kTo),
       by_period("max", "month", "count(DISTINCT person)", purchases, "local_day")},
  };
  auto ask_all = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto r = call("POST", c.target, c.body);
      ASSERT_EQ(r.status, 200u) << c.body << "\n" << r.body;
      const auto answer = Json::parse(r.body);
      const Json mine = c.target == "/v1/metrics/preview" ? answer.value("total", Json())
                                                          : answer["rows"].at(0).at(answer["rows"][0].size() - 1);
      const auto theirs = hand_one(over_events(counted_zone(answer, GetParam()), c.hand));
      ASSERT_TRUE(mine.is_number()) << r.body;
      EXPECT_NEAR(mine.get<double>(), std::stod(theirs), 1e-9) << "hand: " << theirs << "\n" << r.body.substr(0, 4000);
    }
  };
  ask_all();
  // A second upload: another buyer just before New York's clocks go
  // forward, and a buyer of the first week again in the third.
  sync_csv(events, file + "u6,purchase,2024-03-10T06:30:00Z,11.00\nu2,purchase,2024-03-19T12:00:00Z,1.00\n");
  {
    SCOPED_TRACE("after a second upload");
    ask_all();
  }
}

// An over-time statistic of amounts of money is answered in cents, as a sum
// of money is: each day's mean order was rounded to the cent but the mean
// of the days was not (2.8214285714285716 for 2.82), and the highest week's
// median refund was 5.015 for 5.02. The orders' day means are 9.00333 (to
// 9.00), 7, 3.50 and 20 over the fourteen days; the refunds' first week
// has the median of 5.01 and 5.02.
TEST_P(BuiltAnswersInZone, AnOverTimeStatisticOfMoneyIsAnsweredInCents) {
  open_in_zone();
  const auto events = add_csv_source(
      "user_id,event,happened_at,value\n"
      "u1,purchase,2024-03-04T10:00:00Z,10.00\nu2,purchase,2024-03-04T12:00:00Z,12.01\n"
      "u3,purchase,2024-03-04T14:00:00Z,5.00\nu1,purchase,2024-03-06T12:00:00Z,7.00\n"
      "u2,purchase,2024-03-12T12:00:00Z,3.50\nu3,purchase,2024-03-15T12:00:00Z,20.00\n"
      "u1,refund,2024-03-05T12:00:00Z,5.01\nu2,refund,2024-03-06T12:00:00Z,5.02\n"
      "u3,refund,2024-03-13T12:00:00Z,1.00\n",
      "Orders", "orders");
  ASSERT_FALSE(map_events(events).empty());
  const auto saved = call("POST", "/v1/metrics", R"({"id":"order_mean","name":"Average order","status":"active",
    "definition":{"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",
    "eventName":"purchase","aggregation":"avg","property":"value"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})");
  ASSERT_EQ(saved.status, 201u) << saved.body;
  constexpr const char* kFrom = "2024-03-04";
  constexpr const char* kTo = "2024-03-17";
  // The statistic over every period of the range of `value` over the named
  // event's rows, to the cent.
  auto in_cents = [&](const char* statistic, const char* period, const char* value, const char* event) {
    return fmt::format(
        "SELECT round({0}(COALESCE(v, 0)), 2) FROM (SELECT CAST(gs AS DATE) AS p FROM generate_series("
        "date_trunc('{1}', DATE '{2}'), date_trunc('{1}', DATE '{3}'), INTERVAL 1 {1}) AS t(gs))\n"
        "LEFT JOIN (SELECT CAST(date_trunc('{1}', local_day) AS DATE) AS p, {4} AS v FROM e WHERE event_name = '{5}' "
        "AND local_day BETWEEN DATE '{2}' AND DATE '{3}' GROUP BY 1) USING (p)",
        statistic, period, kFrom, kTo, value, event);
  };
  auto preview = [&](const char* grain, const std::string& measure) {
    return fmt::format(R"({{"from":"{}","to":"{}","grain":"{}","definition":{{"version":2,)"
                       R"("reportType":"segmentation","measures":[{}],"metricOutput":{{"kind":"measure",)"
                       R"("measureId":"m1"}}}}}})",
                       kFrom, kTo, grain, measure);
  };
  const char* day_mean = "round(avg(value) * 100) / 100";
  struct Case {
    std::string name, target, body, hand;
  } cases[] = {
      {"daily average order on average, by week", "/v1/metrics/preview",
       preview("week", R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"avg",)"
                       R"("property":"value","overTime":{"statistic":"avg","period":"day"}})"),
       in_cents("avg", "day", day_mean, "purchase")},
      {"weekly median refund at most, by day", "/v1/metrics/preview",
       preview("day", R"({"kind":"event","id":"m1","entityId":"e","eventName":"refund","aggregation":"median",)"
                      R"("property":"value","overTime":{"statistic":"max","period":"week"}})"),
       in_cents("max", "week", "median(value)", "refund")},
      {"saved average order metric, daily on average", "/v1/metrics/preview",
       preview("day", R"({"kind":"metric","id":"m1","metricId":"order_mean",)"
                      R"("overTime":{"statistic":"avg","period":"day"}})"),
       in_cents("avg", "day", day_mean, "purchase")},
      {"governed daily average order on average", "/v1/metrics/query-data",
       fmt::format(R"({{"measures":[{{"event":"purchase","agg":"avg","property":"value","over_time":)"
                   R"({{"statistic":"avg","period":"day"}}}}],"time_range":{{"from":"{}","to":"{}"}}}})",
                   kFrom, kTo),
       in_cents("avg", "day", day_mean, "purchase")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = call("POST", c.target, c.body);
    ASSERT_EQ(r.status, 200u) << c.body << "\n" << r.body;
    const auto answer = Json::parse(r.body);
    const Json mine = c.target == "/v1/metrics/preview" ? answer.value("total", Json()) : answer["rows"].at(0).at(0);
    const auto theirs = hand_one(over_events(counted_zone(answer, GetParam()), c.hand));
    ASSERT_TRUE(mine.is_number()) << r.body;
    EXPECT_NEAR(mine.get<double>(), std::stod(theirs), 1e-9) << "hand: " << theirs << "\n" << r.body.substr(0, 4000);
  }
}

// A time written with a UTC offset is the instant it names, in the events
// and in the metrics over them; the offset was dropped, so that
// 2024-03-11T03:30:00+05:30 counted as 03:30 UTC, five and a half hours
// late, on March 11 rather than March 10 in New York.
// An alert's preview reads a day without a purchase as a sum of 0, which a
// "below" rule is for: each of its days holds the uploaded purchases of that
// day, 0 where there are none, before and after a second upload fills one.
// The purchases are at noon of the zone the days are counted in.
TEST_P(BuiltAnswersInZone, AnAlertPreviewReadsADayWithoutSalesAsZero) {
  open_in_zone();
  auto noon = [&](int back) { return at_local(local_today_less(back) + std::chrono::hours(12)); };
  const std::string file = "user_id,event,happened_at,value\nu1,purchase," + noon(2) + ",10.00\nu2,purchase," +
                           noon(4) + ",2.50\nu2,purchase," + noon(4) + ",1.25\n";
  const auto [source, table] = sales_with_revenue(file);
  ASSERT_FALSE(HasFailure());
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(source, file + "u3,purchase," + noon(3) + ",4.00\n");
    auto r = call("POST", "/v1/metrics/revenue/alerts/test",
                  R"({"conditionKind":"threshold","operator":"below","value":1,"period":"day"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto answer = Json::parse(r.body);
    ASSERT_TRUE(answer["computable"].get<bool>()) << r.body;
    ASSERT_EQ(answer["points"].size(), 30u) << r.body;
    std::vector<std::string> got, want;
    for (const auto& p : answer["points"]) {
      const std::string day = p["periodStart"];
      got.push_back(fmt::format("{}|{}|{}", day, p["value"].dump(), p["outcome"].get<std::string>()));
      const auto sum =
          hand_one(fmt::format("SELECT CAST(COALESCE(sum(CAST(value AS DECIMAL(18, 2))), 0) AS DOUBLE) FROM {} WHERE "
                               "{} = DATE '{}'",
                               table, local_day(counted_zone(answer, days_zone())), day));
      const double v = std::stod(sum);
      want.push_back(fmt::format("{}|{}|{}", day, Json(v).dump(), v < 1 ? "firing" : "ok"));
    }
    EXPECT_EQ(got, want);
  }
}

// A rise of exactly an alert's percent is no rise of more than it: 2.40 one
// day and 3.00 the next is 25 %, which reads as a hair above 25 in binary;
// a cent more after a second upload is above it. The outcome of the later
// day is held against the two days' sums by hand, compared in whole cents.
TEST_P(BuiltAnswersInZone, AnAlertOfAPercentRiseIsExactAtItsBound) {
  open_in_zone();
  auto noon = [&](int back) { return at_local(local_today_less(back) + std::chrono::hours(12)); };
  const std::string file = "user_id,event,happened_at,value\nu1,purchase," + noon(3) + ",1.40\nu2,purchase," + noon(3) +
                           ",1.00\nu1,purchase," + noon(2) + ",3.00\n";
  const auto [source, table] = sales_with_revenue(file);
  ASSERT_FALSE(HasFailure());
  const std::string later = date::format("%Y-%m-%d", local_today_less(2));
  const std::string earlier = date::format("%Y-%m-%d", local_today_less(3));
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(source, file + "u3,purchase," + noon(2) + ",0.01\n");
    auto r = call("POST", "/v1/metrics/revenue/alerts/test",
                  R"({"conditionKind":"change","operator":"rises","value":25,"changeUnit":"percent",)"
                  R"("changeBaseline":"previous_period","period":"day"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto answer = Json::parse(r.body);
    std::optional<std::string> outcome;
    for (const auto& p : answer["points"])
      if (p["periodStart"] == later) outcome = p["outcome"].get<std::string>();
    ASSERT_TRUE(outcome) << r.body;
    auto cents = [&](const std::string& day) {
      return std::stoll(hand_one(
          fmt::format("SELECT CAST(COALESCE(sum(CAST(value AS DECIMAL(18, 2))), 0) * 100 AS BIGINT) FROM {} WHERE "
                      "{} = DATE '{}'",
                      table, local_day(counted_zone(answer, days_zone())), day)));
    };
    const long long before = cents(earlier), after = cents(later);
    ASSERT_EQ(before, 240);
    EXPECT_EQ(*outcome, (after - before) * 100 > 25 * before ? "firing" : "ok") << after;
    EXPECT_EQ(*outcome, sync == 1 ? "ok" : "firing");
  }
}

TEST_P(BuiltAnswersInZone, TimesWrittenWithAnOffsetCountAtTheirInstant) {
  open_in_zone();
  const std::string file =
      "user_id,anonymous_id,event,happened_at,plan,country,age,value\n"
      "u1,,signup,2024-03-09T12:00:00+01:00,pro,US,30,\n"
      "u1,,purchase,2024-03-11T03:30:00+05:30,pro,US,30,10.00\n"
      "u2,,purchase,2024-03-12T20:30:00-05:00,free,US,31,7.50\n"
      "u3,,purchase,2024-03-10T23:59:00Z,pro,DE,40,1.25\n"
      "u3,,purchase,2024-03-12 08:00:00,pro,DE,40,2.00\n";
  const auto source = add_csv_source(file, "Offsets", "offsets");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  ASSERT_EQ(call("POST", "/v1/metrics", kRevenue).status, 201u);
  const auto table = sqltext::qualified("raw", raw_table(source));
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(source, file + "u4,,purchase,2024-03-13T00:15:00+09:00,pro,JP,22,3.00\n");
    EXPECT_EQ(
        hand("SELECT CAST(\"timestamp\" AS VARCHAR) FROM models.events ORDER BY 1"),
        hand("SELECT CAST(CAST(CAST(CAST(happened_at AS VARCHAR) AS TIMESTAMPTZ) AS TIMESTAMP) AS VARCHAR) FROM " +
             table + " ORDER BY 1"));
    EXPECT_EQ(hand_one("SELECT CAST(\"timestamp\" AS VARCHAR) FROM models.events WHERE value = 10"),
              "2024-03-10 22:00:00");
    expect_revenue_of(table, GetParam());
  }
}

// Orders whose time, name and customer a stored model reads out of their
// JSON payloads, as DuckDB's JSON (json_extract) or as text
// (json_extract_string), count as the same events at the same instants. The
// JSON values were cast as they are written: the names and ids kept their
// quotes, so no order counted as order_paid, and the times dropped their
// offsets, so both 01:30 of New York's autumn change stood at 01:30 UTC.
TEST_P(BuiltAnswersInZone, OrdersReadFromJsonPayloadsCountAsTheirTextDoes) {
  open_in_zone();
  const std::string file =
      "id,payload\n"
      "1001,\"{\"\"created_at\"\":\"\"2026-03-08T02:30:00-05:00\"\",\"\"topic\"\":\"\"order_paid\"\","
      "\"\"customer\"\":{\"\"id\"\":\"\"cust-450789469\"\"}}\"\n"
      "1002,\"{\"\"created_at\"\":\"\"2026-11-01T01:30:00-04:00\"\",\"\"topic\"\":\"\"order_paid\"\","
      "\"\"customer\"\":{\"\"id\"\":\"\"cust-450789469\"\"}}\"\n"
      "1003,\"{\"\"created_at\"\":\"\"2026-11-01T01:30:00-05:00\"\",\"\"topic\"\":\"\"order_paid\"\","
      "\"\"customer\"\":{\"\"id\"\":\"\"cust-207119551\"\"}}\"\n"
      "1004,\"{\"\"created_at\"\":\"\"2026-11-01T06:45:00Z\"\",\"\"topic\"\":\"\"refund_created\"\","
      "\"\"customer\"\":{\"\"id\"\":207119551}}\"\n"
      "1005,\"{\"\"created_at\"\":\"\"2026-03-09 12:00:00\"\",\"\"topic\"\":\"\"checkout_started\"\","
      "\"\"customer\"\":null}\"\n";
  struct Form {
    const char* name;
    const char* read;
  };
  const Form forms[] = {{"JSON", "json_extract"}, {"text", "json_extract_string"}};
  const auto source = add_csv_source(file, "Orders", "orders");
  ASSERT_FALSE(source.empty());
  const auto table = sqltext::qualified("raw", raw_table(source));
  for (const auto& form : forms) {
    const auto sql = fmt::format(
        "SELECT id, {0}(CAST(payload AS JSON), '$.created_at') AS created_at, {0}(CAST(payload AS JSON), '$.topic') "
        "AS topic, {0}(CAST(payload AS JSON), '$.customer.id') AS customer FROM {1}",
        form.read, table);
    ASSERT_FALSE(model_mapped(fmt::format("Orders {}", form.name), sql,
                              {{"event_name", "topic"}, {"timestamp", "created_at"}, {"user_id", "customer"}})
                     .empty());
  }
  ASSERT_EQ(hand_one("SELECT typeof(created_at) FROM models.orders_json LIMIT 1"), "JSON");

  const std::string payload = "CAST(payload AS JSON)";
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    // Each mapping's events have keys that begin with its name.
    const auto events = "FROM models.events WHERE starts_with(event_key, " +
                        sqltext::literal(fmt::format("Orders {}:", form.name)) + ")";
    EXPECT_EQ(hand("SELECT event_name, count(*) " + events + " GROUP BY 1 ORDER BY 1"),
              hand(fmt::format("SELECT json_extract_string({}, '$.topic'), count(*) FROM {} GROUP BY 1 ORDER BY 1",
                               payload, table)));
    EXPECT_EQ(hand_one("SELECT count(*) " + events + " AND event_name = 'order_paid'"), "3");
    EXPECT_EQ(hand("SELECT CAST(\"timestamp\" AS VARCHAR) || ' ' || COALESCE(user_id, '-') " + events + " ORDER BY 1"),
              hand(fmt::format("SELECT CAST(CAST(CAST(json_extract_string({0}, '$.created_at') AS TIMESTAMPTZ) AS "
                               "TIMESTAMP) AS VARCHAR) || ' ' || COALESCE(json_extract_string({0}, '$.customer.id'), "
                               "'-') FROM {1} ORDER BY 1",
                               payload, table)));
    EXPECT_EQ(hand("SELECT CAST(\"timestamp\" AS VARCHAR) " + events +
                   " AND \"timestamp\" < TIMESTAMP '2026-11-01 06:45:00' ORDER BY 1"),
              (std::vector<std::string>{"2026-03-08 07:30:00", "2026-03-09 12:00:00", "2026-11-01 05:30:00",
                                        "2026-11-01 06:30:00"}));
  }
  // The governed count reads both forms' events.
  auto counted = call("POST", "/v1/metrics/query-data",
                      R"({"measures":[{"event":"order_paid","agg":"count"}],)"
                      R"("time_range":{"from":"2026-03-01","to":"2026-11-30"}})");
  ASSERT_EQ(counted.status, 200u) << counted.body;
  EXPECT_EQ(arrays(Json::parse(counted.body)),
            hand(fmt::format("SELECT 2 * count(*) FROM {} WHERE json_extract_string({}, '$.topic') = 'order_paid'",
                             table, payload)))
      << counted.body;
}

// A computed property's days between two times written with offsets counts
// the days between their instants, in UTC whatever the workspace's zone, as
// hand SQL over the uploaded file reads them; after a second sync too. The
// rows straddle New York's spring change and Kolkata's midnight.
TEST_P(BuiltAnswersInZone, DaysBetweenTimesWrittenWithAnOffsetCountsTheirInstants) {
  open_in_zone();
  const std::string file =
      "user_id,event,happened_at,value,opened,closed\n"
      "u1,purchase,2024-03-09T12:00:00Z,1,2024-03-09T23:30:00-05:00,2024-03-10T04:30:00Z\n"
      "u2,purchase,2024-03-10T12:00:00Z,2,2024-03-10T01:30:00-05:00,2024-03-10T03:30:00-04:00\n"
      "u3,purchase,2024-03-11T12:00:00Z,3,2024-03-11T00:10:00+05:30,2024-03-11T05:00:00+05:30\n"
      "u4,purchase,2024-03-12T12:00:00Z,4,2024-03-12 08:00:00,2024-03-14\n";
  const auto source = add_csv_source(file, "Stays", "stays");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  auto created = call("POST", "/v1/computed-properties",
                      Json{{"name", "Open days"},
                           {"config",
                            {{"kind", "formula"},
                             {"dimension", "open_days"},
                             {"propertySource", "events"},
                             {"formula", {{"expression", "days_between(opened, closed)"}}}}}}
                          .dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string view = Json::parse(created.body)["viewName"];
  const auto table = sqltext::qualified("raw", raw_table(source));
  const auto instant = [](const char* column) {
    return fmt::format("CAST(CAST(CAST({} AS VARCHAR) AS TIMESTAMPTZ) AS TIMESTAMP)", column);
  };
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2)
      sync_csv(source,
               file + "u5,purchase,2024-03-13T12:00:00Z,5,2024-03-13T22:00:00-08:00,2024-03-14T07:00:00+01:00\n");
    EXPECT_EQ(hand(fmt::format(
                  "SELECT CAST(CAST(value AS DOUBLE) AS VARCHAR) || ':' || CAST(open_days AS VARCHAR) FROM models.{} "
                  "ORDER BY value",
                  sqltext::identifier(view))),
              hand(fmt::format("SELECT CAST(CAST(value AS DOUBLE) AS VARCHAR) || ':' || CAST(date_diff('day', "
                               "CAST({} AS DATE), CAST({} AS DATE)) AS VARCHAR) FROM {} ORDER BY CAST(value AS DOUBLE)",
                               instant("opened"), instant("closed"), table)));
    EXPECT_EQ(hand_one(fmt::format("SELECT open_days FROM models.{} WHERE value = 1", sqltext::identifier(view))), "0")
        << "one instant written two ways";
  }
}

// One event's properties in the catalog are those its own rows carry, with
// the full list cached or not, also when the source's newest 20,000 rows are
// all of another event; and after a second sync.
TEST_F(BuiltAnswers, TheCatalogListsARareEventsOwnProperties) {
  open();
  std::string file = "user_id,event,happened_at,value,coupon,page\n";
  file += "u0,purchase,2024-03-01T10:00:00Z,5,SPRING,\n";
  for (int i = 0; i < 20'001; ++i)
    file += fmt::format("u{},page_view,2024-03-02T{:02}:{:02}:{:02}Z,,,/p{}\n", i % 7, i / 3600, i / 60 % 60, i % 60,
                        i % 9);
  const auto source = add_csv_source(file, "Site", "site");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  auto listed = [&] {
    auto r = call("GET", "/v1/catalog/event-properties?event=purchase");
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> out;
    const auto answer = Json::parse(r.body);
    for (const auto& p : answer["data"]) out.push_back(p["property"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The purchase's own keys as the Events model holds them.
  auto hand_keys = [&] {
    return hand(
        "SELECT DISTINCT k FROM (SELECT unnest(json_keys(properties)) AS k FROM models.events WHERE "
        "event_name = 'purchase') ORDER BY k");
  };
  const auto keys = hand_keys();
  ASSERT_NE(std::ranges::find(keys, "coupon"), keys.end()) << "the purchase's own key";
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(source, file + "u9,purchase,2024-03-01T11:00:00Z,6,FALL,\n");
    EXPECT_EQ(listed(), hand_keys());
    ASSERT_EQ(call("GET", "/v1/catalog/event-properties").status, 200u);  // the full list read and cached
    EXPECT_EQ(listed(), hand_keys()) << "with the full list cached";
    // The MCP server's event and property answers read the same.
    auto client = tarvo_engine::mcp::EngineClient::create(served->socket()).value().acting_as("t");
    auto get = [&](Json arguments) {
      auto outcome = test::await(
          *runtime_, tarvo_engine::mcp::tools::get_item(client, tarvo_engine::mcp::JsonValue(std::move(arguments))));
      EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
      return outcome ? outcome->get() : Json();
    };
    std::vector<std::string> told;
    const auto event = get({{"kind", "event"}, {"id", "purchase"}});
    for (const auto& p : event["properties"]) told.push_back(p["name"]);
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, hand_keys());
    EXPECT_EQ(get({{"kind", "property"}, {"id", "event:purchase/prop:coupon"}})["name"], "coupon");
  }
}

// A paused source's mapped table is no part of qel's events: a pause takes
// its events out of the Events model and the metrics at once, and a resume
// brings them back at once. Both once waited for some later upkeep: events
// of a paused source stayed until another source synced or the engine
// started again, and after that a resume left them out until the source's
// own next sync. After the resume a second sync adds rows as usual.
TEST_P(BuiltAnswersInZone, APauseTakesASourcesEventsOutAndAResumeBringsThemBack) {
  open_and_build();
  auto source = first_source();
  const auto table = sqltext::qualified("raw", raw_table(source));
  const auto events = [&] {
    return hand_one("SELECT count(*) FROM duckdb_views() WHERE schema_name = 'models' AND view_name = 'events'");
  };
  auto paused = call("PATCH", "/v1/sources/" + source, R"({"state":"paused"})");
  ASSERT_EQ(paused.status, 200u) << paused.body;
  EXPECT_EQ(events(), "0");
  EXPECT_EQ(hand_one("SELECT count(*) FROM tarvo.canonical_events"), "0");

  auto resumed = call("PATCH", "/v1/sources/" + source, R"({"state":"active"})");
  ASSERT_EQ(resumed.status, 200u) << resumed.body;
  ASSERT_EQ(events(), "1");
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(source, test::kBuiltEventsCsvLater);
    EXPECT_EQ(hand_one("SELECT count(*) FROM models.events"), hand_one("SELECT count(*) FROM " + table));
    expect_revenue_of(table, GetParam());
  }
}

// Retention tables follow the rows a later upload and sync add (u6 signs
// up on March 12 and purchases the same day; u3 purchases again on March
// 13), in New York and in the zone a workspace without a setting counts
// in. The hand answer reads the uploaded rows themselves, in the zone the
// answer names: each person's cohort is the first local day they signed
// up inside the range, and a period holds the cohort's people who purchased
// on that day ("on") or on some later one ("on or after"). Returns are
// watched until the last cohort's last period is over (March 16 for three
// periods of days to March 13): u3's purchase late on March 13 UTC is
// March 14 in Kolkata, after the range, and still a return.
TEST_P(BuiltAnswersInZone, RetentionFollowsALaterSync) {
  open_and_build();
  auto source = first_source();
  const auto table = sqltext::qualified("raw", raw_table(source));
  const std::string days = range("2024-03-09", "2024-03-13");
  std::map<std::string, std::vector<std::string>> first;
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(source, test::kBuiltEventsCsvLater);
    for (const char* type : {"on", "on_or_after"}) {
      SCOPED_TRACE(type);
      auto r = call("POST", "/v1/query/execute",
                    report(days, "retention",
                           fmt::format(R"("config": {{"cohortEvent": "signup", "returningEvent": "purchase",
                               "granularity": "day", "periods": 3, "retentionType": "{}"}})",
                                       type)));
      ASSERT_EQ(r.status, 200u) << r.body;
      auto answer = Json::parse(r.body);
      auto named = named_zone(answer);
      ASSERT_TRUE(named);
      // The periods whose day lies inside the range, of cohorts with anyone in them.
      std::vector<std::string> mine;
      for (const auto& line : keys({"cohort_date", "period", "cohort_size", "retained_users"})(answer)) {
        auto first = line.find('|'), second = line.find('|', first + 1), third = line.find('|', second + 1);
        const int period = std::stoi(line.substr(first + 1, second - first - 1));
        const int size = std::stoi(line.substr(second + 1, third - second - 1));
        if (size == 0 || std::stoi(line.substr(8, 2)) + period > 13) continue;
        mine.push_back(line);
      }
      const auto zone = sqltext::literal(*named);
      const bool on = std::string_view(type) == "on";
      auto theirs = hand(fmt::format(
          "WITH e AS (SELECT NULLIF(user_id, '') AS person, event,\n"
          "    CAST(timezone({0}, timezone('UTC', CAST(happened_at AS TIMESTAMP))) AS DATE) AS day FROM {1}),\n"
          "c AS (SELECT person, min(day) AS day FROM e WHERE event = 'signup' AND person IS NOT NULL\n"
          "    AND day BETWEEN DATE '2024-03-09' AND DATE '2024-03-13' GROUP BY 1),\n"
          "p AS (SELECT * FROM (VALUES (0), (1), (2), (3)) AS t(period))\n"
          "SELECT CAST(c.day AS VARCHAR), p.period, (SELECT count(*) FROM c AS d WHERE d.day = c.day),\n"
          "  CASE WHEN p.period = 0 THEN (SELECT count(*) FROM c AS d WHERE d.day = c.day)\n"
          "       ELSE count(DISTINCT b.person) END\n"
          "FROM c CROSS JOIN p LEFT JOIN e AS b ON b.person = c.person AND b.event = 'purchase'\n"
          "  AND {2} AND b.day <= DATE '2024-03-16'\n"
          "WHERE c.day + p.period <= DATE '2024-03-13'\n"
          "GROUP BY c.day, p.period",
          zone, table, on ? "b.day = c.day + p.period" : "b.day >= c.day + p.period"));
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(mine, theirs) << "zone " << *named << "\n" << r.body.substr(0, 4000);
      // u6 joined a cohort: the table after the second sync is not the first one's.
      if (sync == 1)
        first[type] = mine;
      else
        EXPECT_NE(mine, first[type]);
    }
  }
}

// A range that ends inside its last week or month: its last cohort holds
// those whose first signup in the range is on or before its last day, held
// against SQL by hand on the tables two syncs build. The weeks run across
// the March clock change; in New York u5's November 4 signup (04:30 UTC) is
// November 3, inside the month's range, and u6, who the second sync brings,
// signs up on March 12, after the week's.
TEST_P(BuiltAnswersInZone, RetentionOfARangeEndingInsideAPeriodFollowsALaterSync) {
  open_and_build();
  auto source = first_source();
  const auto table = sqltext::qualified("raw", raw_table(source));
  struct Case {
    const char* grain;
    const char* start;
    const char* end;
  } cases[] = {{"week", "2024-03-04", "2024-03-11"}, {"month", "2024-11-01", "2024-11-03"}};
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(source, test::kBuiltEventsCsvLater);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.grain);
      auto r = call("POST", "/v1/query/execute",
                    report(range(c.start, c.end), "retention",
                           fmt::format(R"("config": {{"cohortEvent": "signup", "returningEvent": "purchase",
                               "granularity": "{}", "periods": 1, "retentionType": "on"}})",
                                       c.grain)));
      ASSERT_EQ(r.status, 200u) << r.body;
      auto answer = Json::parse(r.body);
      auto named = named_zone(answer);
      ASSERT_TRUE(named);
      std::vector<std::string> mine;
      for (const auto& line : keys({"cohort_date", "period", "cohort_size", "retained_users"})(answer)) {
        auto first = line.find('|'), second = line.find('|', first + 1), third = line.find('|', second + 1);
        if (std::stoi(line.substr(second + 1, third - second - 1)) > 0) mine.push_back(line);
      }
      auto theirs = hand(fmt::format(
          "WITH e AS (SELECT NULLIF(user_id, '') AS person, event,\n"
          "    CAST(timezone({0}, timezone('UTC', CAST(happened_at AS TIMESTAMP))) AS DATE) AS day FROM {1}),\n"
          "c AS (SELECT person, CAST(date_trunc({2}, min(day)) AS DATE) AS cohort FROM e WHERE event = 'signup'\n"
          "    AND person IS NOT NULL AND day BETWEEN DATE '{3}' AND DATE '{4}' GROUP BY 1),\n"
          "p AS (SELECT * FROM (VALUES (0), (1)) AS t(period))\n"
          "SELECT CAST(c.cohort AS VARCHAR), p.period, (SELECT count(*) FROM c AS d WHERE d.cohort = c.cohort),\n"
          "  CASE WHEN p.period = 0 THEN (SELECT count(*) FROM c AS d WHERE d.cohort = c.cohort)\n"
          "       ELSE count(DISTINCT b.person) END\n"
          "FROM c CROSS JOIN p LEFT JOIN e AS b ON b.person = c.person AND b.event = 'purchase'\n"
          "  AND CAST(date_trunc({2}, b.day) AS DATE) = CAST(c.cohort + p.period * INTERVAL 1 {5} AS DATE)\n"
          "GROUP BY c.cohort, p.period",
          sqltext::literal(*named), table, sqltext::literal(c.grain), c.start, c.end,
          std::string_view(c.grain) == "week" ? "WEEK" : "MONTH"));
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(mine, theirs) << "zone " << *named << "\n" << r.body.substr(0, 4000);
    }
  }
}

// The kit's WooCommerce shop, in a workspace that reports in the shop's
// currency (EUR). Its revenue per day is the paid orders' totals
// (processing and completed; an order refunded in full is no revenue) less
// what was refunded of them, by the New York day they were paid, read from
// the synced orders themselves; its order totals are JSON numbers in the
// events' properties.
class BuiltShop : public BuiltAnswers {
 protected:
  // Opens the workspace with `settings` stored and syncs the shop.
  void open_shop(std::map<std::string, std::string> settings) {
    open(std::move(settings), true);
    EXPECT_FALSE(add_shop().empty());
  }
  // The shop's questions.
  std::vector<Question> shop_questions();
};

std::vector<Question> BuiltShop::shop_questions() {
  const auto raw = hand_one(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = 'raw' AND table_name LIKE "
      "'woocommerce%orders'");
  EXPECT_FALSE(raw.empty());
  if (raw.empty()) return {};
  // The kit dates its orders back from today.
  const auto from = hand_one("SELECT CAST(current_date - 60 AS VARCHAR)");
  const auto to = hand_one("SELECT CAST(current_date + 1 AS VARCHAR)");
  const auto days = range(from.c_str(), to.c_str());
  const auto governed_days = fmt::format(R"("time_range":{{"from":"{}","to":"{}"}})", from, to);
  const auto in_days =
      fmt::format("WHERE local_day BETWEEN DATE {} AND DATE {}", sqltext::literal(from), sqltext::literal(to));
  const std::string paid_day =
      "CAST(timezone('America/New_York', timezone('UTC', CAST(CAST(date_paid_gmt AS VARCHAR) AS TIMESTAMP))) AS "
      "DATE)";
  // Each refund is listed under the order with a negative total.
  const auto refunded = fmt::format(
      "refunded AS (SELECT o.id, sum(-CAST(r.value->>'total' AS DECIMAL(38, 9))) AS amount\n"
      "  FROM {} AS o, json_each(o.refunds) AS r GROUP BY o.id)\n",
      sqltext::qualified("raw", raw));
  const auto paid_revenue = fmt::format(
      "SELECT CAST({0} AS VARCHAR), sum(CAST(CAST(o.total AS VARCHAR) AS DECIMAL(38, 9)) - COALESCE(f.amount, 0))\n"
      "FROM {1} AS o LEFT JOIN refunded AS f ON f.id = o.id\n"
      "WHERE o.status IN ('processing', 'completed') AND {0} BETWEEN DATE {2} AND DATE {3} GROUP BY 1",
      paid_day, sqltext::qualified("raw", raw), sqltext::literal(from), sqltext::literal(to));
  const auto revenue = ", " + refunded + paid_revenue;
  EXPECT_FALSE(hand("WITH " + refunded + paid_revenue).empty()) << "the kit's shop has paid orders";
  const std::string total = "TRY_CAST(json_extract_string(properties, '$.total') AS DECIMAL(38, 9))";
  auto total_is = [&](const std::string& op, int value) {
    return events_query(days, fmt::format(R"("measures": [{{"kind": "event", "id": "n", "entityId": "e",
        "eventName": "purchase", "aggregation": "count", "filters": [{{"id": "f", "field": {{"kind": "property",
        "entityId": "e", "property": "total"}}, "operator": "{}", "value": {}}}]}}])",
                                          op, value));
  };
  return {
      // Every day's revenue came out 0 (the shop's events carried their total
      // as source_value in EUR and no value, although EUR is the reporting
      // currency), and the refunded order's day was a purchase day.
      {"governed revenue per day", "/v1/metrics/query-data",
       R"({"measures":[{"event":"purchase","agg":"sum","property":"value"}],"granularity":"day",)" + governed_days +
           "}",
       arrays, revenue},
      // Every day's revenue came out NULL, for the same reason.
      {"revenue per day", "/v1/query/execute",
       events_query(days, R"("dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}}],
          "measures": [{"kind": "event", "id": "v", "entityId": "e", "eventName": "purchase", "aggregation": "sum",
                        "property": "value"}])"),
       keys({"day", "v"}), revenue},
      // The refunded order was counted as a purchase.
      {"governed purchases", "/v1/metrics/query-data",
       R"({"measures":[{"event":"purchase","agg":"count"}],)" + governed_days + "}", arrays,
       fmt::format("SELECT count(*) FROM {} WHERE status IN ('processing', 'completed') AND {} BETWEEN DATE {} AND "
                   "DATE {}",
                   sqltext::qualified("raw", raw), paid_day, sqltext::literal(from), sqltext::literal(to))},
      {"orders of a total of exactly 42", "/v1/query/execute", total_is("eq", 42), keys({"n"}),
       fmt::format("SELECT count(*) FROM e {} AND event_name = 'purchase' AND {} = 42", in_days, total)},
      {"orders of a total of 50 or more", "/v1/query/execute", total_is("gte", 50), keys({"n"}),
       fmt::format("SELECT count(*) FROM e {} AND event_name = 'purchase' AND {} >= 50", in_days, total)},
      {"governed orders of a total of exactly 42", "/v1/metrics/query-data",
       R"({"measures":[{"event":"purchase","agg":"count"}],"filters":[{"field":"total","op":"eq","value":42}],)" +
           governed_days + "}",
       arrays, fmt::format("SELECT count(*) FROM e {} AND event_name = 'purchase' AND {} = 42", in_days, total)},
  };
}

TEST_F(BuiltShop, WhatTheEngineAnswersRight) {
  open_shop({{"time_zone", "America/New_York"}, {"reporting_currency", "EUR"}});
  walk(shop_questions(), "America/New_York");
}

// A reporting currency chosen after the first sync, in the settings, makes
// the shop's totals in it revenue at once: its events are built again in
// it, without a sync. (They were not built again: every day's revenue came
// out 0, and NULL on the query road.)
TEST_F(BuiltShop, TheRevenueFollowsAReportingCurrencyChosenLater) {
  open_shop({{"time_zone", "America/New_York"}});
  auto chosen = call("PATCH", "/v1/settings", R"({"reportingCurrency":"EUR"})");
  ASSERT_EQ(chosen.status, 200u) << chosen.body;
  walk(shop_questions(), "America/New_York");
}

// So does a stored model over the events: the change of currency runs the
// stored models that read qel's models, as a sync does. (It kept the
// revenue of the old currency, NULL here, until the next sync.)
TEST_F(BuiltShop, AStoredModelOverTheEventsFollowsAReportingCurrencyChosenLater) {
  open_shop({{"time_zone", "America/New_York"}});
  auto made = call("POST", "/v1/models",
                   Json{{"name", "Revenue"},
                        {"sql",
                         "SELECT count(*) AS orders, sum(value) AS revenue FROM models.events WHERE "
                         "event_name = 'purchase'"}}
                       .dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const Json model = Json::parse(made.body);
  const std::string id = model["id"];
  const std::string stored = "models." + sqltext::identifier(model["slug"].get<std::string>());
  ASSERT_EQ(call("POST", "/v1/models/" + id + "/table", R"({"writeMode":"replace"})").status, 200u);
  auto revenue = [&] { return hand_one("SELECT CAST(revenue AS VARCHAR) FROM " + stored); };
  auto settled = [&](const std::string& want) {
    for (int i = 0; i < 6000; ++i) {
      const bool table = hand_one(
                             "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'models' AND "
                             "table_type = 'BASE TABLE' AND table_name = " +
                             sqltext::literal(model["slug"].get<std::string>())) == "1";
      auto job = tarvo_engine::control::active_model_job(state_->control(), id);
      if (table && job && !*job && revenue() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(settled("NULL")) << "no currency: the events have no value";
  auto chosen = call("PATCH", "/v1/settings", R"({"reportingCurrency":"EUR"})");
  ASSERT_EQ(chosen.status, 200u) << chosen.body;
  const auto events = hand_one("SELECT CAST(sum(value) AS VARCHAR) FROM models.events WHERE event_name = 'purchase'");
  ASSERT_NE(events, "NULL");
  EXPECT_TRUE(settled(events)) << revenue() << " against " << events;
}

}  // namespace
namespace {
// The registry lists events and saved metrics under opaque keys; the
// governed road asked by a key answers what it answers when asked by the
// name the key stands for.
TEST_F(BuiltAnswers, ARegistryKeyAsksWhatItsNameAsks) {
  open();
  build();
  const auto document = Json::parse(call("GET", "/v1/semantic/registry").body)["document"];
  std::string metric, event;
  for (const auto& [key, entity] : document["entities"].items())
    if (entity.value("source_id", Json()) == "us_revenue") metric = key;
  for (const auto& [key, e] : document["events"].items())
    if (e.value("name", Json()) == "signup") event = key;
  ASSERT_FALSE(metric.empty()) << document.dump();
  ASSERT_FALSE(event.empty()) << document.dump();
  const std::string march = R"(],"time_range":{"from":"2024-03-09","to":"2024-03-13"}})";
  struct Case {
    std::string by_name, by_key;
  } cases[] = {
      {R"({"metric":"us_revenue"})", fmt::format(R"({{"metric":"{}"}})", metric)},
      {R"({"metric":"us_revenue"})", fmt::format(R"({{"metric":"metric:{}"}})", metric)},
      // an event asked by its key was read as an event of that name: 0 signups
      {R"({"event":"signup","agg":"count"})", fmt::format(R"({{"event":"{}","agg":"count"}})", event)},
  };
  for (const auto& c : cases) {
    auto named = call("POST", "/v1/metrics/query-data", R"({"measures":[)" + c.by_name + march);
    auto keyed = call("POST", "/v1/metrics/query-data", R"({"measures":[)" + c.by_key + march);
    ASSERT_EQ(named.status, 200u) << named.body;
    EXPECT_EQ(keyed.status, 200u) << keyed.body;
    EXPECT_EQ(arrays(Json::parse(keyed.body)), arrays(Json::parse(named.body))) << c.by_key << "\n" << keyed.body;
  }
}

}  // namespace
