// Fuzz target: a provider request as the connector test kit's server reads
// and answers it. The input is "METHOD TARGET", header lines "name: value",
// a blank line and the body.
#include "fuzz/target.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/kit.hpp"
#include "rt/http_server.hpp"
#include "testkit/serve/request.hpp"
#include "testkit/serve/server.hpp"
#include "testkit/serve/shared.hpp"

namespace {

using namespace tarvo_testkit;

constexpr std::string_view kSheet = R"(
provider: fuzzshop
docs: d
hosts: [api.fuzz.test]
auth: {query: key, refused: {status: 401, message: "bad key {{ token }}"}}
headers:
  X-Version: {equals: "2", refused: {status: 400, message: "version {{ value }}"}}
errors: {body: {error: "{{ message }}"}, unknown_params: refuse}
endpoints:
  items:
    get: /items
    docs: d
    envelope: {data: "{{ records }}", next: "{{ next }}", q: "{{ query }}"}
    paging: {style: after_id, param: after, size_param: limit, size_default: 2, size_max: 5,
             size_refused: {status: 400, message: "limit {{ value }}"}}
    filters: {status: {field: status, all: any}, "tag*": {field: tag, json: v}}
    filter: {field: updated, format: iso, ops: {since: gte, until: lt}}
  item: {get: "/items/{id}", docs: d, kind: object, fixture: items, where: {id: "{id}"}}
  pages: {get: /pages, docs: d, fixture: items, envelope: "{{ records }}", paging: {style: page, param: page, size_default: 2, size_max: 2}}
  offsets: {post: /offsets, docs: d, fixture: items, body_params: true, envelope: "{{ records }}", paging: {style: offset, param: offset, size_default: 2, size_max: 9}}
  times: {get: /times, docs: d, fixture: items, envelope: "{{ records }}", paging: {style: time_cursor, param: from, id: updated, size_default: 2, size_max: 2}}
  lines: {get: /lines, docs: d, fixture: items, lines: true, envelope: "{{ records | map(attribute='status') }}",
          filter: {field: updated, format: iso, ops: {since: gte}},
          paging: {style: page, param: page, first: 0, session: sid, size_default: 2, size_max: 2}}
  nested: {get: /nested, docs: d, fixture: items, envelope: "{{ records }}", paging: {style: after_id, param: after, id: meta.key, size_default: 2, size_max: 2}}
)";

}  // namespace

void fuzz::run_one(std::string_view input) {
  auto request = fuzz::kit::read_request(input);

  // A fresh kit per input, so that nothing piles up across inputs.
  records::Records records("UTC", nullptr, 2, {1767225600, 0});
  std::vector<nlohmann::ordered_json> items;
  for (int i = 1; i <= 5; ++i) {
    items.push_back({{"id", "it_" + std::to_string(i)},
                     {"status", i % 2 ? "paid" : "open"},
                     {"tag", i % 3 ? "a" : "b"},
                     {"updated", "2025-0" + std::to_string(i) + "-01T00:00:00Z"},
                     {"meta", {{"key", "k_" + std::to_string(i)}}}});
  }
  records.insert("items", records::Fixture::list(std::move(items)));
  static const sheet::Sheet base_sheet = fuzz::kit::read_sheet(kSheet);
  auto shared = std::make_shared<serve::Shared>(base_sheet, rules::RulesFile{}, std::move(records),
                                                serve::Settings{.secrets = {"s3cret"}});
  shared->issue_key();
  // One paging session as a first page would have handed it out, so that
  // later pages can bring back a session the kit knows.
  shared->with_state([](serve::KitState& s) { s.sessions.push_back("fuzzshop-kit-session--0001"); });
  auto response = fuzz::kit::answer(*shared, request);
  // The Basic decoder is read only for sheets that ask for it; try it on
  // every input's headers as well.
  serve::Pairs headers;
  for (const auto& h : request.headers) headers.emplace_back(h.name, h.value);
  if (auto basic = serve::basic_credentials(headers)) response.body += basic->first;
  volatile std::size_t size = response.body.size() + response.status;
  (void)size;
}
