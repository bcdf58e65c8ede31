// Fuzz target: Rest.li 2.0 query values as the kit reads them: the input
// through `restli::parse` and `restli::day_text`, then as the dateRange,
// accounts and owner of requests to endpoints that filter by them.
#include "fuzz/target.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/kit.hpp"
#include "rt/http_server.hpp"
#include "testkit/restli/restli.hpp"
#include "testkit/serve/server.hpp"
#include "text/percent.hpp"

namespace {

using namespace tarvo_testkit;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kSheet = R"(
provider: fuzzli
docs: d
hosts: [li.test]
errors: {body: {message: "{{ message }}"}, unknown_params: refuse}
endpoints:
  stats:
    get: /rest/adAnalytics
    docs: d
    params: [q]
    filters: {accounts: {field: account, restli: ''}, owner: {field: account, restli: sponsoredAccount}}
    filter: {field: day, format: date, ops: {dateRange.start: gte, dateRange.end: lte}}
    envelope: {elements: '{{ records }}'}
)";

}  // namespace

void fuzz::run_one(std::string_view input) {
  if (auto v = restli::parse(input)) {
    volatile bool day = restli::day_text(*v).has_value();
    (void)day;
  }
  records::Records records("UTC", nullptr, 2, {1767225600, 0});
  records.insert("stats", records::Fixture::list({OJson{{"id", "s1"}, {"account", "urn:li:a:1"}, {"day", "2025-12-30"}},
                                                  OJson{{"id", "s2"}, {"day", 5}}, OJson("plain")}));
  static const sheet::Sheet base_sheet = fuzz::kit::read_sheet(kSheet);
  auto shared = std::make_shared<serve::Shared>(base_sheet, rules::RulesFile{}, std::move(records));
  std::string encoded = text::percent_encode(input);
  for (const char* name : {"dateRange", "accounts", "owner"}) {
    rt::http::Request request;
    request.method = "GET";
    request.target = std::string("/rest/adAnalytics?q=analytics&") + name + "=" + encoded;
    volatile std::size_t size = fuzz::kit::answer(*shared, request).body.size();
    (void)size;
  }
}
