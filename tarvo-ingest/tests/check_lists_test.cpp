#include "ingest/catalog/check_lists.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/manifest.hpp"

namespace {

using namespace tarvo_ingest;
using catalog::TemplateEntry;
using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

constexpr const char* kHead =
    "connector: shop\nversion: 1\ndisplay_name: Shop\nhosts: [api.example.test]\n"
    "http: {base_url: 'https://api.example.test'}\n";

manifest::Manifest read(std::string_view rest) {
  auto m = manifest::Manifest::parse(std::string(kHead) + std::string(rest));
  EXPECT_TRUE(m) << m.error().text();
  return m ? std::move(*m) : manifest::Manifest{};
}

// Each stream stands for one list: orders reads per partition, orders_daily
// has a parent, a lookup and windows read in slices, items splits windows
// without slices.
constexpr const char* kStreams =
    "streams:\n"
    "  orders: {display_name: O, fetch_method: cursor_rest, request: {url: /o}, each: {values: [x]}, output: {schema: "
    "s/o}}\n"
    "  orders_daily: {display_name: D, fetch_method: cursor_rest, request: {url: /d}, parent: {stream: orders},"
    " lookup: {batch: 1, id: id, request: {url: /l}, into: d, results: '', whole: true, key: k},"
    " incremental: {start: x, window: {step_days: 1, split: {when: 'response.total > 10',"
    " slices: {key: '{{ slice.start }}', rows: 10}}}}, output: {schema: s/d}}\n"
    "  items: {display_name: I, fetch_method: cursor_rest, request: {url: /i},"
    " incremental: {start: x, window: {step_days: 1, split: {on_status: [400]}}}, output: {schema: s/i}}\n";

constexpr const char* kNoSetup = "setup: {sections: [], fields: []}\n";

constexpr const char* kSetup =
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields: [{key: account_id, label: A, kind: choice, section: main, options_from: accounts}]\n"
    "  options:\n"
    "    plain: {request: {url: /p}, value: '{{ record.id }}', label: '{{ record.name }}'}\n"
    "    accounts: {request: {url: /a}, value: '{{ record.id }}', label: '{{ record.name }}',"
    " parent: {request: {url: /b}}, details: {account_id: '{{ record.id }}', time_zone: '{{ record.tz }}'}}\n"
    "auth: {type: oauth2, service: shop, account: {request: {url: /me}, values: {currency: '{{ response.cur }}'}}}\n";

}  // namespace

TEST(CheckLists, PrefixesByStreamShape) {
  auto m = read(std::string(kSetup) + kStreams);
  EXPECT_EQ(catalog::parent_request_paths(m),
            (Lines{"streams.orders_daily.request.", "setup.options.accounts.request."}));
  EXPECT_EQ(catalog::lookup_request_paths(m), Lines{"streams.orders_daily.lookup.request."});
  EXPECT_EQ(catalog::each_paths(m), Lines{"streams.orders."});
  EXPECT_EQ(catalog::slice_request_paths(m), Lines{"streams.orders_daily.request."});
  // The dot ends the prefix, so a longer stream name does not match it.
  EXPECT_FALSE(std::string("streams.orders_daily.request.params.p").starts_with(catalog::each_paths(m)[0]));
  EXPECT_TRUE(std::string("streams.orders.request.params.p").starts_with(catalog::each_paths(m)[0]));
}

TEST(CheckLists, PlainManifestHasNoPrefixes) {
  auto m = read(
      std::string(kNoSetup) +
      "streams:\n  orders: {display_name: O, fetch_method: cursor_rest, request: {url: /o}, output: {schema: s/o}}\n");
  EXPECT_TRUE(catalog::parent_request_paths(m).empty());
  EXPECT_TRUE(catalog::lookup_request_paths(m).empty());
  EXPECT_TRUE(catalog::each_paths(m).empty());
  EXPECT_TRUE(catalog::slice_request_paths(m).empty());
  EXPECT_TRUE(catalog::named_paginators(m).empty());
  EXPECT_TRUE(catalog::kept_names(m).empty());
}

TEST(CheckLists, NamedPaginatorsInDeclarationOrder) {
  auto m = read(
      std::string(kNoSetup) +
      "paginators: {pages: {type: page, param: page}, alpha: {type: page, param: p}}\n"
      "streams:\n  orders: {display_name: O, fetch_method: cursor_rest, request: {url: /o}, output: {schema: s/o}}\n");
  auto p = catalog::named_paginators(m);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].path, "paginators.pages");
  EXPECT_EQ(p[1].path, "paginators.alpha");
  EXPECT_EQ(p[0].paginator, &m.paginators[0].second);
  EXPECT_EQ(p[1].paginator, &m.paginators[1].second);
}

TEST(CheckLists, KeptNamesFromChoicesThenSignIn) {
  auto m = read(std::string(kSetup) + kStreams);
  EXPECT_EQ(catalog::kept_names(m), (Lines{"account_id", "time_zone", "currency"}));
  // Account values count only for an oauth2 sign-in.
  auto bearer = read(std::string(kNoSetup) + "auth: {type: bearer, token: x}\n" + kStreams);
  EXPECT_TRUE(catalog::kept_names(bearer).empty());
}

TEST(CheckLists, NamesOutsideARule) {
  const std::set<std::string> names = {"path", "page", "status", "headers"};
  EXPECT_EQ(catalog::names_outside_error_rule(names), Lines{"page"});
  EXPECT_EQ(catalog::names_outside_answer_rule(names), (Lines{"page", "path"}));
  EXPECT_TRUE(catalog::names_outside_answer_rule({"status", "response", "headers", "error"}).empty());
  EXPECT_TRUE(catalog::names_outside_error_rule({}).empty());
}

TEST(CheckLists, TemplatesOfAValue) {
  const auto params = Json::parse(R"({"b": "{{ x }}", "a": {"ids": ["one", "{{ two }}", 3, null, true]}})");
  EXPECT_EQ(catalog::map_templates(params, "streams.s.request.params"),
            (std::vector<TemplateEntry>{{"streams.s.request.params.b", "{{ x }}"},
                                        {"streams.s.request.params.a.ids.0", "one"},
                                        {"streams.s.request.params.a.ids.1", "{{ two }}"}}));
  EXPECT_EQ(catalog::list_templates(Json::parse(R"(["p", ["q"]])"), "k"),
            (std::vector<TemplateEntry>{{"k.0", "p"}, {"k.1.0", "q"}}));
  EXPECT_EQ(catalog::value_templates(Json("t"), "k"), (std::vector<TemplateEntry>{{"k", "t"}}));
  for (const auto& none : {Json(nullptr), Json(1), Json(2.5), Json(false), Json::array(), Json::object()}) {
    EXPECT_TRUE(catalog::value_templates(none, "k").empty()) << none.dump();
  }
}

TEST(CheckLists, LeadingName) {
  struct Case {
    std::string_view text;
    std::string_view name;
  } cases[] = {
      {"api_key }}", "api_key"}, {"-x", ""}, {"", ""}, {"Token2_b.c", "Token2_b"}, {"caf\xC3\xA9", "caf"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::leading_name(c.text), c.name) << c.text;
}
