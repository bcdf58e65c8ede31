// Embedded children and expandable fields of list records over HTTP.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit_http.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;

constexpr const char* kSheet = R"(
provider: billy
docs: https://docs.billy.test
hosts: [api.billy.test]
errors: {body: {message: "{{ message }}"}, unknown_params: refuse}
endpoints:
  invoices:
    get: /v1/invoices
    docs: d
    params: ["expand[*]"]
    expandable: [data.customer, items.product, tags]
    embeds:
      lines: {fixture: invoice_lines, key: invoice, size: 2, envelope: {data: "{{ records }}", has_more: "{{ more }}", total_count: "{{ total }}"}}
      summary: {fixture: invoice_lines, key: invoice, size: 0, envelope: "{{ parent.lines.total_count }} for {{ parent.id }}, more {{ more }}"}
      broken: {fixture: invoice_lines, key: invoice, size: 1, envelope: "{{ nope( }}"}
      none: {fixture: missing_fixture, key: invoice, size: 5, envelope: "{{ total }}"}
)";

const kit_http::Fixtures kInvoices{{"invoices", Json::parse(R"([
      {"id": "in_1", "customer": {"id": "cus_1", "name": "A"}, "items": [{"product": {"id": "p1", "name": "P"}}, {"product": "p2"}],
       "tags": [{"id": "t"}]},
      {"id": "7", "customer": "cus_2"},
      {"customer": {"name": "no id"}}
    ])")},
                                   {"invoice_lines", Json::parse(R"([
      {"id": "l1", "invoice": "in_1", "$seed": 1},
      {"id": "l2", "invoice": "in_1"},
      {"id": "l3", "invoice": "in_1"},
      {"id": "l4", "invoice": 7},
      {"id": "l5", "invoice": null},
      {"id": "l6"}
    ])")}};

TEST(KitEmbedTest, RecordsCarryChildrenAndCollapseWhatIsNotExpanded) {
  Kit kit(kSheet, kInvoices);
  auto rows = kit.send("/v1/invoices").json();
  ASSERT_EQ(rows.size(), 3u);
  // Envelope objects come back as values; compare them as such.
  auto value = [](const Json& j) { return nlohmann::json::parse(j.dump()); };
  EXPECT_EQ(value(rows[0]["lines"]), nlohmann::json::parse(R"({"data": [{"id": "l1", "invoice": "in_1"},
      {"id": "l2", "invoice": "in_1"}], "has_more": true, "total_count": 3})"));
  // A later embed sees the earlier ones in its parent; size 0 lists none and has more.
  EXPECT_EQ(rows[0]["summary"], "3 for in_1, more True");
  EXPECT_EQ(rows[0]["broken"], nullptr);
  EXPECT_EQ(rows[0]["none"], 0);
  EXPECT_EQ(rows[0]["customer"], "cus_1");
  EXPECT_EQ(rows[0]["items"], Json::parse(R"([{"product": "p1"}, {"product": "p2"}])"));
  EXPECT_EQ(rows[0]["tags"], Json::parse(R"([{"id": "t"}])"));
  // The number 7 is the text 7; a record without id takes the children without a key.
  EXPECT_EQ(rows[1]["lines"]["total_count"], 1);
  EXPECT_EQ(rows[1]["customer"], "cus_2");
  EXPECT_EQ(rows[2]["lines"]["total_count"], 2);
  EXPECT_EQ(rows[2]["customer"], Json::parse(R"({"name": "no id"})"));

  auto expanded = kit.send("/v1/invoices?expand%5B%5D=data.customer&expand%5B1%5D=items.product").json();
  EXPECT_EQ(expanded[0]["customer"], Json::parse(R"({"id": "cus_1", "name": "A"})"));
  EXPECT_EQ(expanded[0]["items"][0]["product"], Json::parse(R"({"id": "p1", "name": "P"})"));

  auto refused = kit.send("/v1/invoices?expand[]=customer");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json(), (Json{{"message", "invoices cannot expand customer"}}));
}

}  // namespace
