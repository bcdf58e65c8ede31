// Fuzz target: GraphQL query text and search text as the kit reads them:
// the input through `graphql::parse` (with variables), `graphql::search` and
// `graphql::cursor_id`, then as the `query` of a request to a GraphQL
// endpoint with connections, searches and bulk operations, and as the text
// of a bulk query.
#include "fuzz/target.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/kit.hpp"
#include "rt/http_server.hpp"
#include "testkit/graphql/graphql.hpp"
#include "testkit/serve/server.hpp"

namespace {

using namespace tarvo_testkit;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kSheet = R"(
provider: fuzzql
docs: d
hosts: [shop.test]
errors: {body: {errors: [{message: "{{ message }}"}]}, unknown_params: refuse}
endpoints:
  graphql:
    post: /graphql
    docs: d
    graphql:
      size_max: 50
      extensions: {cost: 1}
      roots:
        orders: {kind: connection, search: {updated_at: updated_at, created_at: created}, args: [sortKey]}
        shop: {kind: object}
        bulkOperationRunQuery: {kind: bulk_run}
        bulkOperationCancel: {kind: bulk_cancel}
        node: {kind: node}
      bulk: {download: "https://s.test/b/{n}.jsonl", running_polls: 1, typenames: {orders: {lines: Line, parts: Part}}}
)";

void post(serve::Shared& shared, const OJson& body) {
  rt::http::Request request;
  request.method = "POST";
  request.target = "/graphql";
  request.body = body.dump(-1, ' ', false, OJson::error_handler_t::replace);
  auto response = fuzz::kit::answer(shared, request);
  volatile std::size_t size = response.body.size() + response.status;
  (void)size;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  const OJson variables{{"n", 2}, {"after", "kit:o1"}, {"q", "updated_at:>=2024-01-01"}, {"o", {{"a", 1}}}};
  if (auto q = graphql::parse(input, variables)) {
    volatile std::size_t n = graphql::label(*q).size() + q->args->size();
    (void)n;
  }
  if (auto terms = graphql::search(input)) {
    volatile std::size_t n = terms->size();
    (void)n;
  }
  (void)graphql::cursor_id(input);

  records::Records records("UTC", nullptr, 2, {1767225600, 0});
  records.insert("orders", records::Fixture::list({
                               OJson::parse(R"({"id":"o1","updated_at":"2024-01-01","lines":{"edges":[{"node":)"
                                            R"({"id":"l1","parts":{"edges":[{"node":{"id":"p1"}},{}]}}}]}})"),
                               OJson{{"id", "o2"}, {"updated_at", "2024-03-01T10:00:00+02:00"}, {"created", 5}},
                               OJson{{"id", 3}},
                               OJson("plain"),
                           }));
  records.insert("shop", records::Fixture::single({{"name", "s"}}));
  static const sheet::Sheet base_sheet = fuzz::kit::read_sheet(kSheet);
  auto shared = std::make_shared<serve::Shared>(base_sheet, rules::RulesFile{}, std::move(records));
  std::string text(input);
  post(*shared, OJson{{"query", text}, {"variables", variables}});
  // The input as a search, as a bulk query, and the job polled to its file.
  post(*shared, OJson{{"query", "{ orders(first: 2, query: $q) { id } }"}, {"variables", {{"q", text}}}});
  post(*shared, OJson{{"query", "mutation { bulkOperationRunQuery(query: $q) { id } }"}, {"variables", {{"q", text}}}});
  for (int i = 0; i < 2; ++i) post(*shared, OJson{{"query", "{ node(id: \"gid://shopify/BulkOperation/1\") { id } }"}});
  rt::http::Request download;
  download.method = "GET";
  download.target = "/b/1.jsonl";
  volatile std::size_t size = fuzz::kit::answer(*shared, download).body.size();
  (void)size;
}
