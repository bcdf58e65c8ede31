// The built-in Google Analytics 4 (BigQuery) connector added through the
// served engine, its BigQuery a loopback imitation: each day of the export
// is one query job whose day travels as a query parameter, the events and
// the user data land their tables, and a second sync reads the last days
// again without landing anything twice.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/running/running_jobs.hpp"
#include "fake_bigquery.hpp"
#include "google_token_endpoint.hpp"
#include "served_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The same name is used to point the connector at the fake BigQuery and to add the source. If the
// two differed, the override would not apply to the source under test.
constexpr const char* kConnector = "google_analytics_4_bigquery";

using test::days_ago;

// Reads a year-month-day text and counts the hour from midnight UTC, giving microseconds since the
// Unix epoch. For 1970-01-02 and hour 1 that is 25 hours, or 90000000000.
std::int64_t micros(const std::string& day, int hour) {
  int y = 0, m = 0, d = 0;
  std::sscanf(day.c_str(), "%d-%d-%d", &y, &m, &d);
  auto date = std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  auto t = std::chrono::sys_days(date) + std::chrono::hours(hour);
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The values a query was given, by parameter name.
std::map<std::string, std::string> parameters(const Json& query) {
  std::map<std::string, std::string> out;
  // A query without parameters gives an empty map, which the size checks of the callers then see
  // as a count other than one.
  if (!query.contains("queryParameters")) return out;
  for (const auto& p : query["queryParameters"]) {
    // A value that is not a string is kept as an empty text rather than dropped, so the parameter
    // still counts in the size of the map.
    out[p["name"]] = p["parameterValue"]["value"].is_string() ? p["parameterValue"]["value"].get<std::string>() : "";
  }
  return out;
}

// A cell list in BigQuery's row form; null for a missing value.
Json row(std::initializer_list<std::optional<std::string>> cells) {
  Json f = Json::array();
  // A cell list of "a" and a missing value becomes {"f":[{"v":"a"},{"v":null}]}. Cells carry no
  // names, so their order alone ties them to the schema.
  for (const auto& c : cells) f.push_back(Json{{"v", c ? Json(*c) : Json(nullptr)}});
  return Json{{"f", f}};
}

// The export's rows as the connector's query selects them ("[GA4] BigQuery
// Export schema"): a day's events, and the users whose data changed that day.
class Ga4Export {
 public:
  // Four events on three days and two users on one day: these are the row counts the sync test
  // expects. Days are relative to today, so they stay inside the range from the test's start date.
  // The member initializers have already run when this body starts, so the row maps are ready to
  // fill.
  Ga4Export() {
    add_event(days_ago(5), 9, "page_view", "1187.16", "https://kit-shop.example/", std::nullopt);
    add_event(days_ago(5), 10, "purchase", "1187.16", "https://kit-shop.example/checkout", "59.9");
    add_event(days_ago(3), 14, "session_start", "2231.40", "https://kit-shop.example/trail", std::nullopt);
    add_event(days_ago(1), 8, "page_view", "2231.40", "https://kit-shop.example/", std::nullopt);
    add_user(days_ago(2), "1187.16", "59.9");
    add_user(days_ago(2), "2231.40", std::nullopt);
  }

  std::optional<test_support::BigQueryResult> answer(const Json& query) const {
    const std::string sql = query.value("query", "");
    auto params = parameters(query);
    // The day is expected as the single parameter. A query with none or several gets a default
    // result, without the fields and rows set below, instead of a guess at which value is the day.
    if (params.size() != 1) return test_support::BigQueryResult{};
    const std::string day = params.begin()->second;
    // The SQL text decides the table: a query that names the users' wildcard table gets users, and
    // any other gets events. The schema and the rows below both follow this one choice, so they
    // cannot disagree.
    const bool users = sql.find("pseudonymous_users_*") != std::string::npos;
    test_support::BigQueryResult r;
    // The schema is set before the rows are looked up, so a day without rows still answers with
    // its columns and an empty row list.
    r.fields = (users ? user_fields : event_fields).dump();
    const auto& rows = users ? user_rows : event_rows;
    // A lookup by find leaves the map unchanged, which this const method needs, and a day that is
    // not in the map is a normal case: most days of the test's range have no users.
    if (auto it = rows.find(day); it != rows.end()) {
      for (const auto& x : it->second) r.rows.push_back(x.dump());
    }
    return r;
  }

 private:
  void add_event(const std::string& day, int hour, const std::string& name, const std::string& user,
                 const std::string& page, std::optional<std::string> revenue) {
    // The event's time goes into both its id and its time cell, so it is worked out once.
    auto t = std::to_string(micros(day, hour));
    // The id is built from user, time and name, and the row is stored once at construction. Both
    // syncs therefore read the same id for the same event, which the check for doubled rows
    // depends on. The number is padded with zeros to at least 16 hex digits.
    auto id = fmt::format("{:016x}", std::hash<std::string>{}(user + t + name));
    // The 33 cells must stand in the order of event_fields, as nothing else links them. An event
    // with revenue also gets a transaction id and an item; without it, the transaction and revenue
    // cells are null and the items are an empty list.
    event_rows[day].push_back(row({id,
                                   day,
                                   t,
                                   name,
                                   user,
                                   std::nullopt,
                                   std::to_string(micros(days_ago(30), 12)),
                                   "1735000000",
                                   "1",
                                   page,
                                   std::nullopt,
                                   "WEB",
                                   "9876543210",
                                   "desktop",
                                   "Macintosh",
                                   "Safari",
                                   "Germany",
                                   "Berlin",
                                   "Berlin",
                                   "google",
                                   "organic",
                                   "(organic)",
                                   "google",
                                   "cpc",
                                   "spring_sale",
                                   "Cj0KCQiA",
                                   std::nullopt,
                                   revenue ? "T-1001" : std::optional<std::string>(),
                                   revenue,
                                   revenue,
                                   R"([{"key":"ga_session_id","value":{"int_value":1735000000}}])",
                                   "[]",
                                   revenue ? R"([{"item_id":"SKU-1","price":59.9}])" : "[]"}));
  }
  void add_user(const std::string& day, const std::string& user, std::optional<std::string> revenue) {
    // The 19 cells follow the order of user_fields. A user without revenue gets a null first
    // purchase date but "0" for revenue and purchases, so both a null and a zero pass through the
    // sync.
    user_rows[day].push_back(
        row({user, "9876543210", std::to_string(micros(day, 18)), std::to_string(micros(days_ago(30), 12)),
             revenue ? std::optional(days_ago(5)) : std::nullopt, "desktop", "Macintosh", "Germany", "Berlin",
             revenue.value_or("0"), revenue ? "1" : "0", "3", "2", "0.42", "0.1", R"([{"id":"12","name":"Buyers"}])",
             "[]", day, day}));
  }

  static Json fields(std::initializer_list<std::pair<const char*, const char*>> list) {
    Json out = Json::array();
    // The columns are declared nullable because the rows do contain nulls, such as the user id and
    // the page referrer of each event.
    for (const auto& [n, t] : list) out.push_back(Json{{"name", n}, {"type", t}, {"mode", "NULLABLE"}});
    return out;
  }

  // Numbers, dates and times are declared with their own types although the cells are texts, as in
  // BigQuery's JSON answers. A column added here needs a cell at the same position in add_event.
  Json event_fields = fields({{"event_id", "STRING"},
                              {"event_date", "DATE"},
                              {"event_time", "TIMESTAMP"},
                              {"event_name", "STRING"},
                              {"user_pseudo_id", "STRING"},
                              {"user_id", "STRING"},
                              {"user_first_touch_time", "TIMESTAMP"},
                              {"ga_session_id", "INTEGER"},
                              {"ga_session_number", "INTEGER"},
                              {"page_location", "STRING"},
                              {"page_referrer", "STRING"},
                              {"platform", "STRING"},
                              {"stream_id", "STRING"},
                              {"device_category", "STRING"},
                              {"operating_system", "STRING"},
                              {"browser", "STRING"},
                              {"country", "STRING"},
                              {"region", "STRING"},
                              {"city", "STRING"},
                              {"first_user_source", "STRING"},
                              {"first_user_medium", "STRING"},
                              {"first_user_campaign", "STRING"},
                              {"source", "STRING"},
                              {"medium", "STRING"},
                              {"campaign", "STRING"},
                              {"gclid", "STRING"},
                              {"event_value_in_usd", "FLOAT"},
                              {"transaction_id", "STRING"},
                              {"purchase_revenue", "FLOAT"},
                              {"purchase_revenue_in_usd", "FLOAT"},
                              {"event_params", "STRING"},
                              {"user_properties", "STRING"},
                              {"items", "STRING"}});
  // The same positional rule holds between this list and add_user.
  Json user_fields = fields({{"pseudo_user_id", "STRING"},
                             {"stream_id", "STRING"},
                             {"last_active_time", "TIMESTAMP"},
                             {"first_touch_time", "TIMESTAMP"},
                             {"first_purchase_date", "DATE"},
                             {"device_category", "STRING"},
                             {"operating_system", "STRING"},
                             {"country", "STRING"},
                             {"city", "STRING"},
                             {"ltv_revenue_in_usd", "FLOAT"},
                             {"ltv_purchases", "INTEGER"},
                             {"ltv_sessions", "INTEGER"},
                             {"ltv_engaged_sessions", "INTEGER"},
                             {"purchase_score_7d", "FLOAT"},
                             {"churn_score_7d", "FLOAT"},
                             {"audiences", "STRING"},
                             {"user_properties", "STRING"},
                             {"occurrence_date", "DATE"},
                             {"last_updated_date", "DATE"}});
  // The key is the day as days_ago writes it, and answer looks it up with the text of the query
  // parameter. The two forms have to be identical, or the day would look empty.
  std::map<std::string, std::vector<Json>> event_rows;
  std::map<std::string, std::vector<Json>> user_rows;
};

class Ga4BigQuerySource : public test::ServedFixture {
 protected:
  void SetUp() override {
    // The base fixture is set up first. The fake gets its dataset and its answers before the
    // engine starts, and the engine is told the fake's address through the options it starts with.
    ServedFixture::SetUp();
    bq.dataset("analytics_412345678");
    // The lambda reads the exported member through this. That member is declared before the fake,
    // so it is destroyed after it and outlives the callback stored there.
    bq.result_when([this](const Json& query) { return exported.answer(query); });
    test::EngineOptions options;
    options.overrides.connector_bases[kConnector] = bq.base_url();
    start(options);
    serve();
  }

  // Returns the row count of each landed table by stream. Comparing the whole map therefore also
  // fails on an extra or a missing stream, not just on a wrong count.
  std::map<std::string, std::int64_t> rows_by_stream(const std::string& id, std::string* events_table = nullptr) {
    std::map<std::string, std::int64_t> rows;
    auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body);
    for (const auto& t : tables["data"]) {
      rows[t["stream"]] = t["rows"];
      // The caller needs the table's name for the preview request, and the name comes from the
      // engine's own answer, so the test does not assume how it is formed.
      if (events_table && t["stream"] == "ga4_events") *events_table = t["name"];
    }
    return rows;
  }

  Ga4Export exported;
  test_support::TestServiceAccount account;
  // The project id is the one the tests put into the source's values, and the token is the one the
  // refusal test's successful token reply hands out.
  test_support::FakeBigQuery bq{"kit-shop-analytics", "ya29.fake"};
};

TEST_F(Ga4BigQuerySource, EachDayIsAQueryWithItsDayAsAParameterAndASecondSyncLandsNothingTwice) {
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", kConnector},
                         {"values",
                          {{"service_account_json", account.key_json()},
                           {"project_id", "kit-shop-analytics"},
                           {"dataset_id", "analytics_412345678"},
                           {"start_date", days_ago(6)}}}}
                        .dump());
  // This check stops the test, because the parsing below needs the source and the job id of a
  // successful answer.
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  // The row counts are read after the job has ended, so they do not race with the sync that lands
  // them.
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  std::string events;
  EXPECT_EQ(rows_by_stream(id, &events), (std::map<std::string, std::int64_t>{{"ga4_events", 4}, {"ga4_users", 2}}));

  // One query a day and stream, from the start day to today; the day is a
  // parameter, the SQL the same text for every day.
  auto first = bq.queries();
  // Sets drop repeats, so their sizes tell how many different days and SQL texts were sent, while
  // the size of the query list tells how many queries ran.
  std::set<std::string> days;
  std::set<std::string> texts;
  for (const auto& q : first) {
    EXPECT_EQ(q.value("parameterMode", ""), "NAMED") << q.dump();
    // The default given here is true, so a query that leaves the flag out fails as well. BigQuery
    // itself reads a missing flag as legacy SQL, which has no named parameters.
    EXPECT_EQ(q.value("useLegacySql", true), false);
    auto p = parameters(q);
    // The count has to be one before the first parameter is read below; an empty map has no first
    // element.
    ASSERT_EQ(p.size(), 1u) << q.dump();
    days.insert(p.begin()->second);
    texts.insert(q.value("query", ""));
    EXPECT_EQ(q.value("query", "").find(p.begin()->second), std::string::npos) << "the day is not in the SQL";
    EXPECT_NE(q.value("query", "").find("`kit-shop-analytics.analytics_412345678."), std::string::npos);
  }
  // Two texts mean one per stream. If the day were written into the SQL, there would be one text
  // for each day and stream instead.
  EXPECT_EQ(texts.size(), 2u);
  // From six days ago to today, both included, makes 7 days, and with two streams 14 queries. Days
  // without rows are queried too.
  EXPECT_EQ(days.size(), 7u);
  EXPECT_TRUE(days.contains(days_ago(6)) && days.contains(days_ago(0)));
  EXPECT_EQ(first.size(), 14u);

  // The row counts say nothing about the contents, so the preview looks for an event name and a
  // campaign, two cells far apart in the row.
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + events + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("purchase"), std::string::npos) << preview.body;
  EXPECT_NE(preview.body.find("spring_sale"), std::string::npos) << preview.body;

  // The second sync reads the last days again, as the export rewrites them:
  // every event and user stays one row.
  auto again = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  EXPECT_EQ(job_ended(id, Json::parse(again.body)["jobId"]), "completed");
  // The counts stay at 4 and 2 although the day with an event from yesterday was read a second
  // time, so rows read again replace the ones already there.
  EXPECT_EQ(rows_by_stream(id), (std::map<std::string, std::int64_t>{{"ga4_events", 4}, {"ga4_users", 2}}));
  // The fake's list holds the queries of both syncs, the older ones first. The copy in first keeps
  // the length from before the second sync, and the loop starts there to see just the new ones.
  auto all = bq.queries();
  ASSERT_GT(all.size(), first.size());
  std::set<std::string> reread;
  for (std::size_t i = first.size(); i < all.size(); ++i) reread.insert(parameters(all[i]).begin()->second);
  EXPECT_TRUE(reread.contains(days_ago(1))) << "the settling days are read again";
  EXPECT_FALSE(reread.contains(days_ago(6))) << "days before them are not";
  // A completed job can still be held as running for a moment, so the test waits for the source to
  // be released before teardown. The wait ends after at most 2000 rounds of 5 ms, about 10
  // seconds, and does not fail the test itself.
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

}  // namespace

namespace {

// A service account without access to the export, and a key Google no
// longer takes: the source is not added, and the answer says why.
TEST_F(Ga4BigQuerySource, RefusalsGiveTheirSentences) {
  // Both refusals send this same request, so the different answers come from what the fake is told
  // to reply and not from the input.
  auto add = [&] {
    return call("POST", "/v1/sources",
                Json{{"connector", kConnector},
                     {"values",
                      {{"service_account_json", account.key_json()},
                       {"project_id", "kit-shop-analytics"},
                       {"dataset_id", "analytics_412345678"},
                       {"start_date", days_ago(2)}}}}
                    .dump());
  };
  // The token exchange fails first, before any query. Google's status 400 appears inside the
  // sentence, while the engine's own answer to the caller is 422.
  bq.token_reply(
      test_support::Reply::json(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"));
  auto revoked = add();
  EXPECT_EQ(revoked.status, 422u) << revoked.body;
  EXPECT_EQ(Json::parse(revoked.body)["error"],
            "Google refused the service account key for Google Analytics 4 (BigQuery) (400): "
            "{\"error\":\"invalid_grant\",\"error_description\":\"Invalid JWT Signature.\"}");

  // The token reply is put back to a success; otherwise the second request would stop at the key
  // again and not reach the dataset's refusal.
  bq.token_reply(
      test_support::Reply::json(200, R"({"access_token":"ya29.fake","expires_in":3599,"token_type":"Bearer"})"));
  // The denial now comes from BigQuery itself. Its message has to reappear word for word inside
  // the parentheses of the engine's sentence, followed by the roles the account needs.
  bq.result({.error_status = 403,
             .error_message = "Access Denied: Dataset kit-shop-analytics:analytics_412345678: Permission "
                              "bigquery.datasets.get denied on dataset kit-shop-analytics:analytics_412345678."});
  auto denied = add();
  EXPECT_EQ(denied.status, 422u) << denied.body;
  EXPECT_EQ(Json::parse(denied.body)["error"],
            "Google refused access to the export (Access Denied: Dataset kit-shop-analytics:analytics_412345678: "
            "Permission bigquery.datasets.get denied on dataset kit-shop-analytics:analytics_412345678.). The service "
            "account needs BigQuery Data Viewer on the dataset and BigQuery Job User on the project.");
  // Checked after both attempts, so a source left behind by either refusal would show up here.
  auto listed = Json::parse(call("GET", "/v1/sources").body);
  EXPECT_TRUE(listed["data"].empty()) << listed.dump();
}

}  // namespace
