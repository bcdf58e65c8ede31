// Fuzz target: what the connector test kit predicts from a connector's
// manifest and judges from its calls. The input is a manifest text, a line
// "--- calls", then one call a line ("GET /path?query"): the manifest's
// requests and fit problems against a fixed sheet, each call's labels, and
// the verdicts over the calls (query parameters "after" and "next" are the
// page tokens, "id" the served records, "from" and "to" the window, "gql"
// the GraphQL label).
#include "fuzz/target.hpp"

#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/manifest/manifest.hpp"
#include "testkit/connector/connector.hpp"
#include "testkit/rules/rules.hpp"
#include "testkit/serve/request.hpp"
#include "testkit/sheet/sheet.hpp"
#include "testkit/verdict/verdict.hpp"

namespace {

using namespace tarvo_testkit;

constexpr std::string_view kSheet = R"(provider: acme
docs: d
hosts: [api.acme.test]
auth: {query: key}
errors: {body: {message: '{{ message }}'}, unknown_params: refuse}
endpoints:
  items:
    get: /items
    docs: d
    envelope: {data: '{{ records }}'}
    params: ['filter[*]', state]
    paging: {style: after_id, param: after, size_param: limit, size_default: 2, size_max: 5}
    filter: {field: t, format: date, ops: {from: gte, to: lte}}
  item: {get: '/items/{id}', docs: d, kind: object, where: {id: '{id}'}}
  search: {post: /search, docs: d, envelope: {data: '{{ records }}'}, body_params: true, params: [q]}
  graph: {post: /graphql, docs: d, graphql: {size_max: 50, roots: {orders: {kind: connection}}}}
)";

constexpr std::string_view kRules = R"(expect: [{on: {endpoint: items}, params: {state: open}}]
scenarios: {slow: {rules: [{on: {endpoint: nowhere}, respond: {status: 429}}]}}
)";

std::optional<std::int64_t> number(const calls::Pairs& params, std::string_view name) {
  for (const auto& [n, v] : params) {
    std::int64_t out = 0;
    if (n == name && std::from_chars(v.data(), v.data() + v.size(), out).ec == std::errc()) return out;
  }
  return std::nullopt;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  static const sheet::Sheet sheet = [] {
    auto s = sheet::Sheet::read(kSheet);
    if (!s) throw std::logic_error("the target's sheet does not read: " + s.error());
    return std::move(*s);
  }();
  static const rules::RulesFile rules = [] {
    auto r = rules::RulesFile::read(kRules);
    if (!r) throw std::logic_error("the target's rules do not read: " + r.error());
    return std::move(*r);
  }();

  std::string_view manifest_text = input, call_text;
  if (auto cut = input.find("\n--- calls\n"); cut != std::string_view::npos) {
    manifest_text = input.substr(0, cut);
    call_text = input.substr(cut + 11);
  }
  std::vector<connector::ConnectorRequest> requests;
  volatile std::size_t seen = 0;
  if (auto manifest = tarvo_ingest::manifest::Manifest::parse(manifest_text)) {
    requests = connector::requests(*manifest);
    seen = seen + connector::fit_problems(sheet, rules, *manifest).size();
    for (const auto& name : connector::auth_secrets(manifest->auth)) seen = seen + name.size();
    for (const auto& r : requests) seen = seen + r.shape().size();
  }
  seen = seen + connector::keys_in(manifest_text, "secrets.").size();

  std::vector<calls::Call> calls;
  std::uint64_t n = 0;
  while (!call_text.empty() && calls.size() < 256) {
    auto end = call_text.find('\n');
    std::string_view line = call_text.substr(0, end);
    call_text = end == std::string_view::npos ? std::string_view() : call_text.substr(end + 1);
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view target = line.substr(blank + 1);
    auto q = target.find('?');
    calls::Call call;
    call.n = ++n;
    call.run = 1 + n % 2;
    call.method = std::string(line.substr(0, blank));
    call.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) call.params = serve::decode_form(target.substr(q + 1));
    for (const auto& [name, value] : call.params) {
      if (name == "gql") call.graphql = value;
    }
    call.labels = connector::labels(requests, call.method, call.path, call.params, call.graphql);
    if (auto found = sheet.endpoint_for(call.method, call.path)) call.endpoint = *found->name;
    for (const auto& [name, value] : call.params) {
      if (name == "after") call.page_in = value;
      if (name == "next") call.page_out = value;
      if (name == "id") call.served.push_back(value);
    }
    auto from = number(call.params, "from");
    auto to = number(call.params, "to");
    if (from || to) call.range = calls::Range{from, to};
    calls.push_back(std::move(call));
  }
  seen = seen + verdict::invariants(sheet, calls).size();
  (void)seen;
}
