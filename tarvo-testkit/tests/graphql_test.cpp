// What the kit reads of a GraphQL query and of a search text, the pages it
// writes, and the JSON lines of bulk results.
#include "testkit/graphql/graphql.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/graphql/bulk.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace tarvo_testkit::graphql;

TEST(GraphqlParse, RootFieldAndArguments) {
  struct Case {
    std::string query;
    Json variables;
    std::string root;
    Json args;
  };
  const std::vector<Case> cases{
      {"query Orders($n: Int) { orders(first: $n, after: \"kit:7\") { edges { node { id } } } }",
       {{"n", 5}},
       "orders",
       {{"first", 5}, {"after", "kit:7"}}},
      {"{ shop }", nullptr, "shop", Json::object()},
      {"{ a(x: 1 y: 2) }", nullptr, "a", {{"x", 1}, {"y", 2}}},
      {"{ a(status: OPEN, flag: true, none: null) }",
       nullptr,
       "a",
       {{"status", "OPEN"}, {"flag", true}, {"none", nullptr}}},
      {"{ a(v: $missing) }", {{"other", 1}}, "a", {{"v", nullptr}}},
      {"{ a(x: 1, y: 3, x: 2) }", nullptr, "a", {{"x", 2}, {"y", 3}}},
      {"{ a(t: \"\\ttab\", n: -1.5e3) }", nullptr, "a", {{"t", "\ttab"}, {"n", -1500.0}}},
      {"{ a: orders(first: 1) }", nullptr, "a", Json::object()},
      {"# comment\n{ # another\n  orders # x\n (first: 2) }", nullptr, "orders", {{"first", 2}}},
  };
  for (const auto& c : cases) {
    auto q = parse(c.query, c.variables);
    ASSERT_TRUE(q) << c.query << ": " << q.error();
    EXPECT_EQ(q->root, c.root) << c.query;
    EXPECT_EQ(*q->args, c.args) << c.query;
  }
}

TEST(GraphqlParse, RefusalTexts) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"orders", "the query has no selection set ({ \u2026 })"},
      {"{}", "the query has no root field"},
      {"{ ...F }", "the query has no root field"},
      {"# {\n{ shop }", "the query has no root field"},
      {"{ a(x: 1,, y: 2) }", "an argument has no name"},
      {"{ a(x: 1", "an argument has no name"},
      {"{ a(x: \"\"\"b\"\"\") }", "an argument has no name"},
      {"{ a(x) }", "the argument x has no value"},
      {"{ a(x: [1]) }", "an argument value is not one the kit reads"},
      {"{ a(x: \"open) }", "a string is not closed"},
      {"{ a(x: \"\\q\") }", "\"\\q\" is not a string"},
      {"{ a(x: $) }", "a variable has no name"},
      {"{ a(x: 1e+5) }", "1e is not a number"},
      {"{ a(x: 01) }", "01 is not a number"},
      {"{ a(x: -) }", "- is not a number"},
  };
  for (const auto& [query, text] : cases) {
    auto q = parse(query, nullptr);
    ASSERT_FALSE(q) << query;
    EXPECT_EQ(q.error(), text) << query;
  }
}

TEST(GraphqlParse, LabelNamesAnInnerQuery) {
  EXPECT_EQ(label(*parse("mutation { bulkOperationRunQuery(query: \"{ orders { id } }\") { id } }", nullptr)),
            "bulkOperationRunQuery/orders");
  EXPECT_EQ(label(*parse("{ orders(query: \"status:open\") { id } }", nullptr)), "orders");
}

TEST(GraphqlPages, ConnectionAndCursors) {
  EXPECT_EQ(
      connection("orders", {{{"id", "o1"}}, {{"id", "o2"}}}, {"o1", "o2"}, true).dump(),
      R"({"data":{"orders":{"edges":[{"cursor":"kit:o1","node":{"id":"o1"}},{"cursor":"kit:o2","node":{"id":"o2"}}],)"
      R"("pageInfo":{"hasNextPage":true,"endCursor":"kit:o2"}}}})");
  EXPECT_EQ(connection("orders", {}, {}, false).dump(),
            R"({"data":{"orders":{"edges":[],"pageInfo":{"hasNextPage":false,"endCursor":null}}}})");
  EXPECT_EQ(cursor_id("kit:"), "");
  EXPECT_EQ(cursor_id("kit:o1"), "o1");
  EXPECT_EQ(cursor_id("KIT:o1"), std::nullopt);
  EXPECT_EQ(cursor_id("kit"), std::nullopt);
}

TEST(GraphqlSearch, TermsAndRefusals) {
  auto terms = search(
      "updated_at:>=2024-01-01 AND created_at:<'2024-02-01T00:00:00Z' and a:>2024-01-01T10:00:00+02:00 "
      "b:<=\"2024-01-02\"\u00A0c:2024-01-03T00:00:00.5Z");
  ASSERT_TRUE(terms) << terms.error();
  ASSERT_EQ(terms->size(), 5u);
  EXPECT_EQ((*terms)[0].field, "updated_at");
  EXPECT_EQ((*terms)[0].cmp, Compare::Ge);
  EXPECT_EQ((*terms)[0].at.seconds, 1704067200);
  EXPECT_EQ((*terms)[1].cmp, Compare::Lt);
  EXPECT_EQ((*terms)[1].at.seconds, 1706745600);
  EXPECT_EQ((*terms)[2].cmp, Compare::Gt);
  EXPECT_EQ((*terms)[2].at.seconds, 1704067200 + 8 * 3600);
  EXPECT_EQ((*terms)[3].cmp, Compare::Le);
  EXPECT_EQ((*terms)[4].cmp, Compare::Eq);
  EXPECT_EQ((*terms)[4].at.nanos, 500'000'000u);
  EXPECT_TRUE(search("")->empty());
  EXPECT_TRUE(search(" \t ")->empty());

  const std::vector<std::pair<std::string, std::string>> refused{
      {"status:open", "status: open is not a time"},
      {"a:>=2024-01-01 OR b:<2024-02-01", "OR is not field:value"},
      {"a:''", "a:  is not a time"},
      {"note:'two words' x:2024-01-01", "note: two words is not a time"},
  };
  for (const auto& [text, message] : refused) {
    auto got = search(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), message) << text;
  }
}

TEST(GraphqlBulkLines, ChildConnectionsBecomeLinesOfTheirOwn) {
  const Json order = Json::parse(R"({"id": "o1", "lineItems": {"edges": [{"node": {"id": "l1"}}, {"node": {"id": "l2",
      "parts": {"edges": [{"node": {"id": "p1"}}]}}}, {"cursor": "c"}]}, "note": "n", "total": 5, "tags": {"nodes": []}})");
  std::vector<Json> out;
  bulk_lines(order, std::nullopt, std::nullopt, {{"lineItems", "LineItem"}, {"parts", "Part"}, {"tags", "Tag"}}, out);
  std::vector<std::string> lines;
  for (const auto& l : out) lines.push_back(l.dump());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":"o1","tags":{"nodes":[]},"note":"n","total":5})",
                       R"({"id":"l1","__parentId":"o1","__typename":"LineItem"})",
                       R"({"id":"l2","__parentId":"o1","__typename":"LineItem"})",
                       R"({"id":"p1","__parentId":"l2","__typename":"Part"})",
                       "null",
                   }));

  out.clear();
  bulk_lines(Json::parse(R"({"id": 5, "lineItems": {"edges": [{"node": {"id": "l1", "__typename": "X"}}]}})"),
             std::nullopt, std::nullopt, {{"lineItems", "LineItem"}}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].dump(), R"({"id":"l1","__typename":"LineItem"})");
  EXPECT_EQ(bulk_number("gid://shopify/BulkOperation/+3"), 3u);
  EXPECT_EQ(bulk_number("gid://shopify/BulkOperation/-3"), std::nullopt);
}

}  // namespace
