// Report and series answers over HTTP: rows grouped by the requested
// dimensions in the three row shapes, daily series per id, and the
// refusals of both.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit_http.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;

constexpr const char* kSheet = R"(
provider: analytix
docs: https://docs.analytix.test
hosts: [api.analytix.test]
errors: {body: {message: "{{ message }}"}, unknown_params: refuse}
endpoints:
  report:
    get: /v1/report
    docs: d
    fixture: stats
    report:
      dimensions: dimension
      allowed: [campaign, date, device]
      metrics: metric
      allowed_metrics: [clicks, ctr]
      sum: [clicks, impressions]
      ratio: {ctr: [clicks, impressions]}
      mean: {cost: impressions}
  report_values:
    get: /v1/report_values
    docs: d
    fixture: stats
    report: {dimensions: dimension, allowed: [campaign, date], metrics: metric, allowed_metrics: [clicks, ctr, views],
             value_objects: true, sum: [clicks, impressions], ratio: {ctr: [clicks, impressions]}}
  report_headers:
    get: /v1/report_headers
    docs: d
    fixture: stats
    report: {dimensions: dimension, allowed: [campaign, device], metrics: metric, allowed_metrics: [clicks], value_objects: true,
             sum: [clicks]}
    envelope: {dimensions: "{{ param_lists.dimension | default([]) }}", metricHeaders: "{{ param_named.metric }}", first: "{{ params.dimension }}", rowCount: "{{ total }}"}
  report_keys:
    get: /v1/report_keys
    docs: d
    fixture: stats
    report: {dimensions: dimension, allowed: [campaign, device], keys: keys, sum: [clicks]}
  big_values:
    get: /v1/big_values
    docs: d
    fixture: big
    report: {dimensions: dimension, allowed: [campaign], metrics: metric, allowed_metrics: [clicks], value_objects: true,
             sum: [clicks]}
  big_rows:
    get: /v1/big_rows
    docs: d
    fixture: big
    report: {dimensions: dimension, allowed: [campaign], sum: [clicks]}
  series:
    get: /v1/series
    docs: d
    fixture: stats
    params: [ids, metrics]
    filter: {field: date, format: date, ops: {since: gte, until: lte}}
    envelope: {items: "{{ records }}", days: "{{ days }}"}
    series:
      ids: ids
      max_ids: 3
      key: campaign
      max_days: 7
      groups: metrics
      metrics: {basic: [clicks, cost], reach: [impressions, clicks]}
      item: {id: "{{ id }}", data: "{{ metrics }}", days: "{{ days }}"}
  unix_series:
    get: /v1/unix_series
    docs: d
    fixture: hits
    params: [ids]
    filter: {field: at.ts, format: unix, ops: {from: gte, to: lte}}
    envelope: "{{ records }}"
    series: {ids: ids, max_ids: 2, key: campaign, metrics: {basic: [n]}, item: {id: "{{ id }}", n: "{{ metrics.n }}"}}
  no_filter_series:
    get: /v1/nf
    docs: d
    fixture: stats
    params: [ids]
    envelope: "{{ records }}"
    series: {ids: ids, max_ids: 2, key: campaign, metrics: {}, item: "{{ id }}"}
  broken_item:
    get: /v1/broken
    docs: d
    fixture: stats
    params: [ids]
    filter: {field: date, format: date, ops: {since: gte, until: lte}}
    envelope: "{{ records }}"
    series: {ids: ids, max_ids: 2, key: campaign, metrics: {}, item: "{{ nope( }}"}
)";

const kit_http::Fixtures kStats{
    {"stats", Json::parse(R"([
      {"campaign": "c1", "date": "2024-01-01", "device": "m", "clicks": 1.5, "impressions": 10, "cost": "12"},
      {"campaign": "c1", "date": "2024-01-03", "device": "d", "clicks": 1.5, "impressions": 10, "cost": 3},
      {"campaign": 5, "date": "2024-01-02", "device": "m", "clicks": 0.1, "impressions": 0, "cost": "abc"},
      {"campaign": "5", "date": "2024-01-02", "device": "m", "clicks": 0.2, "impressions": 0}
    ])")},
    {"big", Json::parse(R"([{"campaign": "a", "clicks": 1e308}, {"campaign": "a", "clicks": 1e308}])")},
    {"hits", Json::parse(R"([
      {"campaign": "c1", "at": {"ts": 1704067300}, "n": "2.5"},
      {"campaign": "c1", "at": {"ts": 1704067400}, "n": 1},
      {"campaign": "c1", "at": {"ts": 1704067500.5}, "n": 7},
      {"campaign": "c1", "at": {"ts": 1704153600}, "n": 100},
      {"campaign": "c1", "at": {"ts": -9223372036854775808}, "n": 1000}
    ])")}};

class KitReportTest : public ::testing::Test {
 protected:
  std::string body(const std::string& target) const { return kit_.send(target).body; }
  Kit kit_{kSheet, kStats};
};

TEST_F(KitReportTest, RowsInEachShape) {
  struct Case {
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases{
      // The number 5 and the text 5 are one group; whole sums are integers, ratios and means never are.
      {"/v1/report?dimension=campaign",
       R"([{"campaign":"c1","clicks":3,"impressions":20,"ctr":0.15,"cost":7.5},)"
       R"({"campaign":"5","clicks":0.30000000000000004,"impressions":0,"ctr":0.0,"cost":0.0}])"},
      {"/v1/report", R"([{"clicks":3.3000000000000003,"impressions":20,"ctr":0.165,"cost":7.5}])"},
      {"/v1/report_values?dimension=date&metric=clicks&metric=ctr&metric=views",
       R"([{"dimensionValues":[{"value":"20240101"}],"metricValues":[{"value":"1.5"},{"value":"0.15"},{"value":"0"}]},)"
       R"({"dimensionValues":[{"value":"20240103"}],"metricValues":[{"value":"1.5"},{"value":"0.15"},{"value":"0"}]},)"
       R"({"dimensionValues":[{"value":"20240102"}],"metricValues":[{"value":"0.30000000000000004"},{"value":"0.0"},)"
       R"({"value":"0"}]}])"},
      {"/v1/report_values", R"([{"dimensionValues":[],"metricValues":[]}])"},
      // A sum that overflows is null, and its text "null".
      {"/v1/big_values?dimension=campaign&metric=clicks",
       R"([{"dimensionValues":[{"value":"a"}],"metricValues":[{"value":"null"}]}])"},
      {"/v1/big_rows?dimension=campaign", R"([{"campaign":"a","clicks":null}])"},
      {"/v1/report_keys?dimension=campaign&dimension=device",
       R"([{"keys":["c1","m"],"clicks":1.5},{"keys":["c1","d"],"clicks":1.5},{"keys":["5","m"],)"
       R"("clicks":0.30000000000000004}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.target), c.body) << c.target;
}

// An answer that echoes the parameters sees each one's first value and all
// its values in the order asked.
TEST_F(KitReportTest, EnvelopesEchoEveryValueOfAParameter) {
  auto echoed = Json::parse(body("/v1/report_headers?dimension=device&metric=clicks&dimension=campaign"));
  EXPECT_EQ(echoed["dimensions"], Json::parse(R"(["device", "campaign"])"));
  EXPECT_EQ(echoed["metricHeaders"], Json::parse(R"([{"name": "clicks"}])"));
  EXPECT_EQ(echoed["first"], "device");
  EXPECT_EQ(echoed["rowCount"], 3);
  EXPECT_EQ(Json::parse(body("/v1/report_headers"))["dimensions"], Json::array());
}

// Objects that an envelope template gives list their members in their own
// order; the series answers are compared as values.
TEST_F(KitReportTest, DailySeriesPerId) {
  struct Case {
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases{
      // clicks, cost, impressions; a text that is no number does not count.
      {"/v1/series?ids=c1,%205&metrics=basic,reach&since=2024-01-01&until=2024-01-03",
       R"({"items":[{"id":"c1","data":{"clicks":[1.5,0,1.5],"cost":[12,0,3],"impressions":[10,0,10]},"days":3},)"
       R"({"id":"5","data":{"clicks":[0,0.30000000000000004,0],"cost":null,"impressions":[0,0,0]},"days":3}],"days":3})"},
      {"/v1/series?ids=,,nobody&metrics=reach&since=2024-01-02&until=2024-01-08",
       R"({"items":[{"id":"nobody","data":{"impressions":null,"clicks":null},"days":7}],"days":7})"},
      // Unix bounds of the first and last second of one day: one day; a float time is left out.
      {"/v1/unix_series?ids=c1&from=1704067200&to=1704153599", R"([{"id":"c1","n":[3.5]}])"},
      // Without a metrics parameter in the sheet every group counts.
      {"/v1/unix_series?ids=c1,x&from=1704067200&to=1704326399",
       R"([{"id":"c1","n":[3.5,100,0]},{"id":"x","n":null}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::json::parse(body(c.target)), nlohmann::json::parse(c.body)) << c.target;
  }
}

TEST_F(KitReportTest, RefusedRequestsAreViolations) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/v1/report?dimension=country&metric=cost", "analytix has no dimension country"},
      {"/v1/report?dimension=date&metric=cost", "analytix has no metric cost"},
      {"/v1/series?since=2024-01-01&until=2024-01-02", "series takes 1 to 3 ids in ids, got 0"},
      {"/v1/series?ids=a,b&ids=c,d&since=2024-01-01&until=2024-01-02", "series takes 1 to 3 ids in ids, got 4"},
      {"/v1/series?ids=c1&since=2024-01-01", "series needs both ends of its time range"},
      {"/v1/series?ids=c1&since=2024-01-05&until=2024-01-03", "series spans -1 days; it takes 1 to 7"},
      {"/v1/series?ids=c1&since=2024-01-01&until=2024-01-08", "series spans 8 days; it takes 1 to 7"},
      {"/v1/series?ids=c1&metrics=basic,bogus&since=2024-01-01&until=2024-01-02", "analytix has no metric group bogus"},
      {"/v1/nf?ids=c1", "no_filter_series: a series needs the endpoint's time filter"},
      {"/v1/unix_series?ids=c1&from=1704153600&to=1704067200",
       "unix_series spans 0 days; it takes 1 to 9223372036854775807"},
  };
  for (const auto& [target, message] : cases) {
    auto got = kit_.send(target);
    EXPECT_EQ(got.status, 422) << target;
    EXPECT_EQ(got.json(), (Json{{"message", message}})) << target;
  }
  auto broken = kit_.send("/v1/broken?ids=c1&since=2024-01-01&until=2024-01-02").json()["message"].get<std::string>();
  EXPECT_TRUE(broken.starts_with("broken_item: the series item: ")) << broken;
}

}  // namespace
