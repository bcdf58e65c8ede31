// Fuzz target: the kit's answers beyond plain lists as its router reads
// them: report job submits and polls with their JSON bodies, export starts,
// the downloads of the files both make, report and series parameters, and
// expand parameters of records with embeds. The input is "METHOD TARGET",
// header lines "name: value", a blank line and the body; every input runs
// against a kit that already holds one report job and one export, so polls
// and downloads find something.
#include "fuzz/target.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/kit.hpp"
#include "rt/http_server.hpp"
#include "testkit/serve/server.hpp"

namespace {

using namespace tarvo_testkit;

constexpr std::string_view kSheet = R"(
provider: fuzzjobs
docs: d
hosts: [api.fuzz.test]
errors: {body: {error: "{{ message }}"}, unknown_params: record}
endpoints:
  submit:
    post: /reports
    docs: d
    report_job:
      kind: report.type
      fixtures: {DAY: days, NONE: nothing}
      columns: report.columns
      start: {year: from.y, month: from.m, day: from.d}
      end: {year: to.y, month: to.m, day: to.d}
      day: date
      answer: {id: "{{ id }}"}
      download: https://files.fuzz.test/r/{n}.zip
      header: ["{{ kind }} {{ rows }}", "{{ ( }}"]
      footer: "end"
  status:
    post: /reports/status
    docs: d
    report_poll: {id: id, answer: {id: "{{ id }}", url: "{{ url }}"}}
  export:
    post: /exports
    docs: d
    export: {fixture: days, columns: [date, n, s], download: "https://files.fuzz.test/e/{n}.gz", answer: {url: "{{ url }}"},
             not_ready: 1}
  report:
    get: /report
    docs: d
    fixture: days
    report: {dimensions: dim, allowed: [date, s, n], metrics: metric, allowed_metrics: [n, r, m, x], value_objects: false,
             keys: keys, sum: [n], ratio: {r: [n, s]}, mean: {m: n}}
  values:
    get: /values
    docs: d
    fixture: days
    report: {dimensions: dim, allowed: [date, s], metrics: metric, allowed_metrics: [n, x], value_objects: true, sum: [n]}
  series:
    get: /series
    docs: d
    fixture: days
    params: [ids, groups]
    filter: {field: date, format: iso, ops: {from: gte, to: lt}}
    paging: {style: offset, param: offset, size_param: limit, size_default: 2, size_max: 5}
    envelope: {items: "{{ records }}", days: "{{ days }}"}
    series: {ids: ids, max_ids: 4, key: s, max_days: 400, groups: groups, metrics: {g: [n, s]}, item: {id: "{{ id }}", m: "{{ metrics }}"}}
  embeds:
    get: /embeds
    docs: d
    fixture: days
    params: ["expand[*]"]
    expandable: [data.child, list.item, s]
    embeds: {kids: {fixture: days, key: n, size: 1, envelope: {data: "{{ records }}", more: "{{ more }}", p: "{{ parent }}"}}}
)";

}  // namespace

void fuzz::run_one(std::string_view input) {
  records::Records records("UTC", nullptr, 2, {1767225600, 0});
  records.insert("days", records::Fixture::list({{{"date", "2025-01-01"}, {"n", 1}, {"s", "a,\"b\""}},
                                                 {{"date", "2025-01-02T10:00:00Z"}, {"n", 2.5}, {"s", "1e3"}},
                                                 {{"date", 20250103}, {"child", {{"id", 1}}}},
                                                 {{"id", "x"}, {"list", {{{"item", {{"id", "i"}}}}, 3}}},
                                                 nlohmann::ordered_json("plain")}));
  static const sheet::Sheet base_sheet = fuzz::kit::read_sheet(kSheet);
  auto shared = std::make_shared<serve::Shared>(base_sheet, rules::RulesFile{}, std::move(records));
  rt::http::Request setup;
  setup.method = "POST";
  setup.target = "/reports";
  setup.body = R"({"report":{"type":"DAY","columns":["date","n","s"]},"from":{"y":2025,"m":1,"d":1},)"
               R"("to":{"y":2025,"m":1,"d":2}})";
  (void)fuzz::kit::answer(*shared, setup);
  setup.target = "/exports";
  setup.body.clear();
  (void)fuzz::kit::answer(*shared, setup);
  auto response = fuzz::kit::answer(*shared, fuzz::kit::read_request(input));
  volatile std::size_t size = response.body.size() + response.status;
  (void)size;
}
