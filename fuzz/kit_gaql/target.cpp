// Fuzz target: Google Ads query-language text as the kit reads it: the
// input through `gaql::parse`, each condition judged against a row, the day
// bounds, the projection and the ordering, then as the `query` of a search
// the kit answers.
#include "fuzz/target.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/kit.hpp"
#include "rt/http_server.hpp"
#include "testkit/gaql/gaql.hpp"
#include "testkit/serve/server.hpp"

namespace {

using namespace tarvo_testkit;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kSheet = R"(
provider: fuzzads
docs: d
hosts: [ads.test]
errors: {body: {error: {message: "{{ message }}"}}, unknown_params: refuse}
endpoints:
  search:
    post: /v1/customers/{customer_id}/googleAds:search
    docs: d
    body_params: true
    params: [query, pageToken]
    where: {customer.id: customer_id}
    paging: {style: after_id, param: pageToken, size_default: 10000, size_max: 10000}
    gaql: {resources: {campaign: campaigns}, attributes: {campaign: campaign_list}}
    envelope: {results: '{{ records }}', nextPageToken: '{{ next }}', fieldMask: '{{ field_mask }}'}
    hidden: [id]
)";

}  // namespace

void fuzz::run_one(std::string_view input) {
  const OJson row = OJson::parse(R"({"id": "r1", "customer": {"id": "1"},
    "campaign": {"resourceName": "customers/1/campaigns/7", "id": "7", "name": "Brand"},
    "segments": {"date": "2026-12-03"}, "metrics": {"clicks": "12", "conversions": 1.5}})");
  if (auto q = gaql::parse(input)) {
    std::size_t n = 0;
    for (const auto& c : q->where) n += gaql::matches(c, row);
    (void)gaql::date_bounds(*q, "segments.date");
    n += gaql::project(row, q->select).size() + gaql::field_mask(q->select).size();
    std::vector<OJson> rows = {row, OJson{{"metrics", {{"clicks", "3"}}}}, OJson("plain")};
    gaql::order_and_limit(*q, rows);
    volatile std::size_t sink = n + rows.size();
    (void)sink;
  }
  (void)gaql::json_path(input);

  records::Records records("UTC", nullptr, 1, {1767225600, 0});
  records.insert("campaigns",
                 records::Fixture::list({row, OJson{{"id", "r2"}, {"customer", {{"id", "1"}}}}, OJson(3)}));
  records.insert("campaign_list", records::Fixture::list({row}));
  static const sheet::Sheet base_sheet = fuzz::kit::read_sheet(kSheet);
  auto shared = std::make_shared<serve::Shared>(base_sheet, rules::RulesFile{}, std::move(records));
  rt::http::Request request;
  request.method = "POST";
  request.target = "/v1/customers/1/googleAds:search";
  request.body = OJson{{"query", std::string(input)}}.dump(-1, ' ', false, OJson::error_handler_t::replace);
  volatile std::size_t size = fuzz::kit::answer(*shared, request).body.size();
  (void)size;
  request.body =
      OJson{{"query", std::string(input)}, {"pageToken", "r1"}}.dump(-1, ' ', false, OJson::error_handler_t::replace);
  size = fuzz::kit::answer(*shared, request).body.size();
  (void)size;
}
