#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/paginator.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/template/templates.hpp"

namespace {

using nlohmann::json;
using tarvo_ingest::error::ErrorKind;
using tarvo_ingest::manifest::PageLocation;
using tarvo_ingest::manifest::PaginatorSpec;
using tarvo_ingest::paginate::Page;
using tarvo_ingest::template_::Templates;

const Templates& templates() {
  static const Templates t;
  return t;
}

PaginatorSpec spec(auto kind) {
  PaginatorSpec p;
  p.kind = std::move(kind);
  return p;
}

PaginatorSpec next_url_spec(std::string from) {
  PaginatorSpec::NextUrl k;
  k.from = std::move(from);
  return spec(std::move(k));
}

PaginatorSpec cursor_spec(std::string token, std::optional<std::string> stop_when = std::nullopt) {
  PaginatorSpec::Cursor k;
  k.token = std::move(token);
  k.stop_when = std::move(stop_when);
  return spec(std::move(k));
}

PaginatorSpec page_spec(std::uint64_t start, std::optional<std::string> size_param, std::optional<std::uint64_t> size,
                        std::optional<std::string> stop_when = std::nullopt) {
  PaginatorSpec::Page k;
  k.param = "page";
  k.start = start;
  k.size_param = std::move(size_param);
  k.size = size;
  k.stop_when = std::move(stop_when);
  return spec(std::move(k));
}

PaginatorSpec offset_spec(std::uint64_t limit, PageLocation location = PageLocation::Query,
                          std::optional<std::string> stop_when = std::nullopt) {
  PaginatorSpec::Offset k;
  k.param = "offset";
  k.limit_param = "limit";
  k.limit = limit;
  k.location = location;
  k.stop_when = std::move(stop_when);
  return spec(std::move(k));
}

// The next page, or none; fails the test on an error.
std::optional<Page> next(const Page& page, const PaginatorSpec* p, const json& response, std::uint64_t records,
                         const json& context = json::object()) {
  auto r = page.next(p, jinja::Value::from_json(response), records, jinja::Value(json{{"id", 9}}.dump()),
                     jinja::Value::from_json(context), templates());
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::nullopt;
}

TEST(Pagination, EachKindDecidesWhetherAPageFollows) {
  auto next_url = next_url_spec("{{ response.paging.next or '' }}");
  auto cursor = cursor_spec("{{ response.next }}", "response.done");
  auto page = page_spec(1, "per_page", 100, "response.last");
  auto offset = offset_spec(10000);
  auto fetched_token = cursor_spec("{{ page.fetched if page.records >= 25000 else '' }}");
  struct Case {
    const char* name;
    const PaginatorSpec* p;
    json response;
    std::uint64_t records;
    std::optional<Page> expected;
  } cases[] = {
      {"next_url follows the link",
       &next_url,
       {{"paging", {{"next", " https://x.test/p2 "}}}},
       5,
       Page{.url = "https://x.test/p2", .number = 1, .fetched = 5}},
      {"next_url without next", &next_url, {{"paging", json::object()}}, 5, std::nullopt},
      {"next_url without paging", &next_url, json::object(), 5, std::nullopt},
      {"cursor takes the token", &cursor, {{"next", "abc"}}, 3, Page{.token = "abc", .number = 1, .fetched = 3}},
      {"cursor with a blank token", &cursor, {{"next", "  "}}, 3, std::nullopt},
      {"cursor stop_when wins over a token", &cursor, {{"next", "abc"}, {"done", true}}, 3, std::nullopt},
      {"full page leads on", &page, json::object(), 100, Page{.number = 1, .fetched = 100}},
      {"short page ends before stop_when", &page, {{"last", "not a bool"}}, 99, std::nullopt},
      {"page stop_when", &page, {{"last", true}}, 100, std::nullopt},
      {"full offset page", &offset, json::object(), 10000, Page{.number = 1, .fetched = 10000}},
      {"short offset page", &offset, json::object(), 9999, std::nullopt},
      {"a token of records fetched", &fetched_token, json::object(), 25000,
       Page{.token = "25000", .number = 1, .fetched = 25000}},
      {"fewer than 25000 records end it", &fetched_token, json::object(), 24999, std::nullopt},
      {"no paginator", nullptr, {{"next", "abc"}}, 3, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(next(Page{}, c.p, c.response, c.records), c.expected) << c.name;
}

// An empty page ends a read by page numbers or offsets without rendering
// their templates. A link or a token the answer names leads on from an
// empty one (the Graph API sends empty pages before more when it filters
// for privacy, and those days were lost for good); nothing named, the page
// just read named again, or a template that cannot be rendered without a
// record ends the read as the empty page did.
TEST(Pagination, AnEmptyPageEndsTheReadUnlessTheAnswerNamesAnotherPage) {
  // Templates that would fail if rendered.
  PaginatorSpec counted[] = {
      page_spec(1, std::nullopt, std::nullopt, "1 +"),
      offset_spec(0, PageLocation::Query, "1 +"),
  };
  for (const auto& p : counted) EXPECT_EQ(next(Page{}, &p, {{"paging", {{"next", "p2"}}}}, 0), std::nullopt);

  auto next_url = next_url_spec("{{ response.paging.next or '' }}");
  auto meta = cursor_spec("{{ response.paging.cursors.after if response.paging.next else '' }}");
  auto of_last = cursor_spec("{{ page.last.id.x if response.more else '' }}");
  auto fetched = cursor_spec("{{ page.fetched }}");
  const json named{{"paging", {{"next", "https://x.test/p2"}, {"cursors", {{"after", "E0"}}}}}};
  struct Case {
    const char* name;
    const PaginatorSpec* p;
    Page current;
    json response;
    std::optional<Page> expected;
  } cases[] = {
      {"a link", &next_url, Page{}, named, Page{.url = "https://x.test/p2", .number = 1}},
      {"a link from the root after the first page",
       &next_url,
       Page{},
       {{"paging", {{"next", "/p2"}}}},
       Page{.url = "/p2", .number = 1}},
      {"no link", &next_url, Page{}, {{"paging", json::object()}}, std::nullopt},
      {"the link just read", &next_url, Page{.url = "https://x.test/p2", .number = 1}, named, std::nullopt},
      {"a token", &meta, Page{}, named, Page{.token = "E0", .number = 1}},
      {"no token", &meta, Page{}, {{"paging", {{"cursors", {{"after", "E0"}}}}}}, std::nullopt},
      {"the token just sent", &meta, Page{.token = "E0", .number = 1}, named, std::nullopt},
      {"the records fetched, unchanged", &fetched, Page{.token = "40", .number = 2, .fetched = 40}, json::object(),
       std::nullopt},
      {"a template that needs a record", &of_last, Page{}, {{"more", true}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(next(c.current, c.p, c.response, 0), c.expected) << c.name;
}

TEST(Pagination, TemplatesSeeThePageAndTheCallersContext) {
  auto p = next_url_spec(
      "{{ base }}?n={{ page.number }}&t={{ page.token }}&f={{ page.fetched }}&r={{ page.records }}"
      "&last={{ page.last }}&r2={{ response.x }}");
  Page current{.token = "tok", .number = 2, .fetched = 20};
  auto r = next(current, &p, {{"x", 7}}, 10, {{"base", "/items"}, {"page", "replaced"}, {"response", "replaced"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "/items?n=2&t=tok&f=30&r=10&last={\"id\":9}&r2=7");
  EXPECT_EQ(r->token, std::nullopt);
  EXPECT_EQ(r->number, 3u);
  EXPECT_EQ(r->fetched, 30u);
}

TEST(Pagination, TemplateErrorsEndTheRead) {
  auto bad_token = cursor_spec("{{ response.next | nope }}");
  auto r = Page{}.next(&bad_token, jinja::Value::from_json(json{{"next", "a"}}), 1, jinja::Value::none(),
                       jinja::Value(), templates());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Config);
  EXPECT_TRUE(r.error().message.starts_with("template `{{ response.next | nope }}`: unknown filter"))
      << r.error().message;

  auto bad_stop = page_spec(1, std::nullopt, std::nullopt, "response.a ==");
  auto s = Page{}.next(&bad_stop, jinja::Value::none(), 1, jinja::Value::none(), jinja::Value(), templates());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("condition `response.a ==`: syntax error")) << s.error().message;
}

TEST(Pagination, PageStateTravelsInTheQueryOrTheBody) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  using Fields = std::vector<std::pair<std::string, std::uint64_t>>;
  auto page = page_spec(1, "per_page", 50);
  auto page_no_size = page_spec(0, "per_page", std::nullopt);
  auto offset = offset_spec(100);
  auto offset_json = offset_spec(10000, PageLocation::Json);
  auto cursor = cursor_spec("{{ response.next }}");
  auto next_url = next_url_spec("{{ response.next }}");
  struct Case {
    const char* name;
    const PaginatorSpec* p;
    std::uint64_t number;
    Params params;
    Fields fields;
  } cases[] = {
      {"page from 1", &page, 0, {{"page", "1"}, {"per_page", "50"}}, {}},
      {"third page", &page, 2, {{"page", "3"}, {"per_page", "50"}}, {}},
      {"size_param without size", &page_no_size, 4, {{"page", "4"}}, {}},
      {"offsets", &offset, 0, {{"offset", "0"}, {"limit", "100"}}, {}},
      {"offset 200", &offset, 2, {{"offset", "200"}, {"limit", "100"}}, {}},
      {"offsets in the body", &offset_json, 0, {}, {{"offset", 0}, {"limit", 10000}}},
      {"cursor", &cursor, 3, {}, {}},
      {"next_url", &next_url, 3, {}, {}},
      {"none", nullptr, 3, {}, {}},
  };
  for (const auto& c : cases) {
    Page state{.number = c.number};
    EXPECT_EQ(Page::params(state, c.p), c.params) << c.name;
    EXPECT_EQ(Page::json_fields(state, c.p), c.fields) << c.name;
  }
}

}  // namespace
