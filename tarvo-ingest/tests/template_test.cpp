#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/template/templates.hpp"
#include "jinja/value.hpp"

namespace {

using nlohmann::json;
using tarvo_ingest::error::ErrorKind;
using tarvo_ingest::template_::evaluate_expression;
using tarvo_ingest::template_::render_text;
using tarvo_ingest::template_::Templates;

const Templates& templates() {
  static const Templates t;
  return t;
}

// Renders and returns the text, or "error: <message>".
std::string render(std::string_view text, const json& context = json::object()) {
  auto r = render_text(templates(), text, context);
  return r ? *r : "error: " + r.error().message;
}

struct Case {
  const char* text;
  const char* expected;
};

void expect_cases(std::initializer_list<Case> cases, const json& context = json::object()) {
  for (const auto& c : cases) EXPECT_EQ(render(c.text, context), c.expected) << c.text;
}

TEST(Templates, TextsWithoutMarkupComeBackUncompiled) {
  expect_cases({
      {"/v1/items", "/v1/items"},
      {"{# just a comment #}", "{# just a comment #}"},
      {"stray }} braces", "stray }} braces"},
      {"", ""},
  });
}

TEST(Templates, CompileAndRenderFailuresAreConfigErrors) {
  auto r = render_text(templates(), "{{ 1 + }}", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Config);
  EXPECT_TRUE(r.error().message.starts_with("template `{{ 1 + }}`: syntax error")) << r.error().message;

  auto unknown = render_text(templates(), "{{ x | nope }}", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("template `{{ x | nope }}`: unknown filter"))
      << unknown.error().message;
}

TEST(Templates, UndefinedValuesChain) {
  json ctx = {{"response", {{"data", 1}}}};
  expect_cases({{"[{{ response.error.status }}]", "[]"}, {"{{ response.paging.next or '' }}", ""}}, ctx);
  auto hit = evaluate_expression(templates(), "response.error.status == 'RESOURCE_EXHAUSTED'", ctx);
  ASSERT_TRUE(hit);
  EXPECT_FALSE(*hit);
}

TEST(Templates, ExpressionsUseTheLanguagesTruth) {
  json ctx = {{"status", 429}, {"list", json::array()}, {"text", ""}, {"map", {{"a", 1}}}};
  struct ExprCase {
    const char* expr;
    bool expected;
  } cases[] = {
      {"status == 429", true}, {"status", true},   {"list", false}, {"text", false},
      {"map", true},           {"missing", false}, {"0", false},    {"none", false},
  };
  for (const auto& c : cases) {
    auto r = evaluate_expression(templates(), c.expr, ctx);
    ASSERT_TRUE(r) << c.expr << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.expr;
  }
  auto bad = evaluate_expression(templates(), "status ==", ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Config);
  EXPECT_TRUE(bad.error().message.starts_with("condition `status ==`: syntax error")) << bad.error().message;
}

// A text compiled once is rendered again with each call's own context, by the
// environment and by its copies; a text that failed to compile fails again.
TEST(Templates, KeptTextsRenderWithEachCallsContext) {
  Templates env;
  Templates copy = env;
  for (int i = 0; i < 3; ++i) {
    json ctx = {{"page", i}};
    EXPECT_EQ(*render_text(env, "/v1/items?page={{ page }}", ctx), "/v1/items?page=" + std::to_string(i));
    EXPECT_EQ(*render_text(copy, "/v1/items?page={{ page }}", ctx), "/v1/items?page=" + std::to_string(i));
    EXPECT_EQ(*evaluate_expression(env, "page > 0", ctx), i > 0);
    EXPECT_FALSE(render_text(env, "{{ page + }}", ctx));
  }
}

TEST(Templates, FuelRunsOut) {
  auto r = render_text(templates(), "{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}",
                       json::object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("engine ran out of fuel"), std::string::npos) << r.error().message;
}

TEST(Templates, TimesAreReadAsRfc3339OrDates) {
  json ctx = {{"n", 5}, {"list", json::array({1})}};
  expect_cases(
      {
          {"{{ '2024-05-01T23:30:00-02:00' | iso }}", "2024-05-02T01:30:00Z"},
          {"{{ '2024-05-01t10:00:00z' | iso }}", "2024-05-01T10:00:00Z"},
          {"{{ '2024-05-01T10:00:00.123456789123+05:30' | iso }}", "2024-05-01T04:30:00Z"},
          {"{{ '2024-05-01' | iso }}", "2024-05-01T00:00:00Z"},
          // The forms providers write besides RFC 3339: no offset (UTC),
          // "+0000", "+00", a space and a decimal comma, Unix seconds and
          // milliseconds.
          {"{{ '2024-05-01T10:00:00' | iso }}", "2024-05-01T10:00:00Z"},
          {"{{ '2014-07-11T04:03:52+0000' | iso }}", "2014-07-11T04:03:52Z"},
          {"{{ '2014-07-11T06:03:52+0200' | add_seconds(0) }}", "2014-07-11T04:03:52+00:00"},
          {"{{ '2014-07-11T01:03:52-03' | iso }}", "2014-07-11T04:03:52Z"},
          {"{{ '2014-07-11 04:03:52,25' | add_seconds(1) }}", "2014-07-11T04:03:53.250+00:00"},
          {"{{ '2017-03-22T16:28:08' | add_seconds(-1) | iso }}", "2017-03-22T16:28:07Z"},
          {"{{ '1405051432' | iso }}", "2014-07-11T04:03:52Z"},
          {"{{ '1405051432.5' | unix_ms }}", "1405051432500"},
          {"{{ '1405051432250' | add_seconds(0) }}", "2014-07-11T04:03:52.250+00:00"},
          {"{{ n | iso }}", "error: template `{{ n | iso }}`: invalid operation: 5 is not a time (in <string>:1)"},
          {"{{ '05/01/2024' | date }}",
           "error: template `{{ '05/01/2024' | date }}`: invalid operation: 05/01/2024 is not a time (in <string>:1)"},
          {"{{ '2024-05-01T10:00:00+05:3' | iso }}",
           "error: template `{{ '2024-05-01T10:00:00+05:3' | iso }}`: invalid operation: 2024-05-01T10:00:00+05:3 is "
           "not a time (in <string>:1)"},
          {"{{ '-1405051432' | iso }}",
           "error: template `{{ '-1405051432' | iso }}`: invalid operation: -1405051432 is not a time (in <string>:1)"},
          {"{{ '2024-02-30' | iso }}",
           "error: template `{{ '2024-02-30' | iso }}`: invalid operation: 2024-02-30 is not a time (in <string>:1)"},
          {"{{ missing | iso }}",
           "error: template `{{ missing | iso }}`: invalid operation:  is not a time (in <string>:1)"},
      },
      ctx);
}

TEST(Templates, DatesAndWallClocksInZones) {
  json ctx = {{"config", {{"time_zone", nullptr}}}};
  expect_cases(
      {
          {"{{ '2024-05-01T23:30:00-02:00' | date }}", "2024-05-02"},
          {"{{ '2024-05-01T23:30:00-02:00' | date('America/Sao_Paulo') }}", "2024-05-01"},
          {"{{ '2024-05-01' | wall_clock('America/New_York') }}", "2024-04-30 20:00:00"},
          {"{{ '2024-05-01' | date('America/New_York') }}", "2024-04-30"},
          {"{{ '2024-05-01T10:20:30.9Z' | wall_clock('') }}", "2024-05-01 10:20:30"},
          {"{{ '2024-05-01T10:20:30Z' | wall_clock(none) }}", "2024-05-01 10:20:30"},
          {"{{ '2024-05-01T10:20:30Z' | wall_clock(config.time_zone) }}", "2024-05-01 10:20:30"},
          {"{{ '2024-05-01T23:00:00Z' | date(config.time_zone or 'UTC') }}", "2024-05-01"},
          {"{{ '2024-05-01T23:00:00Z' | date('US/Samoa') }}", "2024-05-01"},
          {"{{ '2024-05-01T23:00:00Z' | date('Universal') }}", "2024-05-01"},
          {"{{ '2024-05-01' | date('Mars/Olympus') }}",
           "error: template `{{ '2024-05-01' | date('Mars/Olympus') }}`: invalid operation: Mars/Olympus is not a "
           "time zone (in <string>:1)"},
          {"{{ '2024-05-01' | date('localtime') }}",
           "error: template `{{ '2024-05-01' | date('localtime') }}`: invalid operation: localtime is not a time zone "
           "(in <string>:1)"},
          // Names match exactly: no case folding.
          {"{{ '2024-05-01' | wall_clock('america/new_york') }}",
           "error: template `{{ '2024-05-01' | wall_clock('america/new_york') }}`: invalid operation: "
           "america/new_york is not a time zone (in <string>:1)"},
      },
      ctx);
}

TEST(Templates, ShiftingTimes) {
  expect_cases({
      {"{{ '2024-05-01' | add_days(-1) }}", "2024-04-30T00:00:00+00:00"},
      {"{{ '2024-05-01' | add_days(-1) | date }}", "2024-04-30"},
      {"{{ '2024-05-01T00:00:00.5Z' | add_seconds(1) }}", "2024-05-01T00:00:01.500+00:00"},
      {"{{ '2024-05-01T00:00:00.000002Z' | add_seconds(0) }}", "2024-05-01T00:00:00.000002+00:00"},
      {"{{ '2024-05-01T00:00:00.000000007Z' | add_seconds(0) }}", "2024-05-01T00:00:00.000000007+00:00"},
      {"{{ '2024-05-01T00:00:00.5Z' | iso }}", "2024-05-01T00:00:00Z"},
      {"{{ '2024-03-10T12:00:00-05:00' | add_days('2') }}", "2024-03-12T17:00:00+00:00"},
      {"{{ '2024-05-01' | add_seconds(3600.9) }}", "2024-05-01T01:00:00+00:00"},
      // A microsecond either way, across a second and a day.
      {"{{ '2024-05-01T09:15:42.584171Z' | add_microseconds(1) }}", "2024-05-01T09:15:42.584172+00:00"},
      {"{{ '2024-05-01T09:15:42.999999+00:00' | add_microseconds(1) }}", "2024-05-01T09:15:43+00:00"},
      {"{{ '2024-05-01' | add_microseconds(-1) }}", "2024-04-30T23:59:59.999999+00:00"},
      {"{{ '2024-05-01T00:00:00.5Z' | add_microseconds(-2500000) }}", "2024-04-30T23:59:58+00:00"},
      {"{% set until_raw = '2024-05-01' | date | add_days(-1) | date %}{{ until_raw }}", "2024-04-30"},
  });
}

TEST(Templates, ShiftsBeyondTheLimitsFailWithoutCrashing) {
  for (const char* text : {
           "{{ '2024-05-01' | add_days(106751991168) }}",
           "{{ '2024-05-01' | add_days(-106751991167) }}",
           "{{ '2024-05-01' | add_seconds(9223372036854775) }}",
           "{{ '2024-05-01' | add_seconds(-9223372036854775807) }}",
           "{{ '9999-12-31T23:59:59Z' | add_days(106751991167) }}",
           "{{ '2024-05-01' | add_days('soon') }}",
       }) {
    auto r = render_text(templates(), text, json::object());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::Config);
    EXPECT_NE(r.error().message.find("invalid operation"), std::string::npos) << r.error().message;
  }
}

TEST(Templates, UnixMilliseconds) {
  expect_cases({
      {"{{ '1970-01-01T00:00:01.250Z' | unix_ms }}", "1250"},
      {"{{ '1969-12-31T23:59:59Z' | unix_ms }}", "-1000"},
      {"{{ '1969-12-31T23:59:59.9995Z' | unix_ms }}", "-1"},
      {"{{ '2024-05-01' | unix_ms }}", "1714521600000"},
      {"{{ '2024-05-01' | unix_ms | int // 1000 }}", "1714521600"},
  });
}

TEST(Templates, FilterArgumentsAreChecked) {
  struct ArgCase {
    const char* text;
    const char* kind;
  } cases[] = {
      {"{{ '2024-05-01' | date('UTC', 'UTC') }}", "too many arguments"},
      {"{{ '2024-05-01' | iso(1) }}", "too many arguments"},
      {"{{ '2024-05-01' | add_days }}", "missing argument"},
      {"{{ '2024-05-01' | add_seconds() }}", "missing argument"},
      {"{{ {} | values_of }}", "missing argument"},
      {"{{ 'a' | host('b') }}", "too many arguments"},
      {"{{ 'a' | link_next('b') }}", "too many arguments"},
  };
  for (const auto& c : cases) {
    auto r = render_text(templates(), c.text, json::object());
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(std::string("template `") + c.text + "`: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(std::string(": ") + c.kind), std::string::npos) << r.error().message;
  }
}

TEST(Templates, ValuesOfWalksDepthFirst) {
  json ctx = {
      {"nested", {{"id", {{"id", 5}}}}},
      {"rows", json::array({{{"id", 1}}, {{"id", 2}}})},
      {"text", R"({"id": 1})"},
      {"usage", {{"x-app", json::array({{{"call_count", 7}, {"other", {{"call_count", 9}}}}})}}},
  };
  expect_cases(
      {
          {"{{ nested | values_of('id') | tojson }}", R"([{"id": 5}, 5])"},
          {"{{ rows | values_of('id') | tojson }}", "[1, 2]"},
          {"{{ text | values_of('id') | tojson }}", "[]"},
          {"{{ missing | values_of('id') | tojson }}", "[]"},
          {"{{ usage | values_of('call_count') | tojson }}", "[7, 9]"},
          {"{{ rows | values_of('ID') | tojson }}", "[]"},
      },
      ctx);
}

TEST(Templates, HostOfAnAddress) {
  json ctx = {{"n", 5}};
  expect_cases(
      {
          {"{{ 'localhost:8080' | host }}", "localhost"},
          {"{{ 'Api.Shop.Test/x' | host }}", "api.shop.test"},
          {"{{ '  https://User:pw@Example.COM:443/path?q=1 ' | host }}", "example.com"},
          {"{{ 'http://[2001:DB8::1]:8080/' | host }}", "[2001:db8::1]"},
          {"{{ 'custom://Host.Example/x' | host }}", "host.example"},
          {"{{ '192.168.0.1:80' | host }}", "192.168.0.1"},
          {"{{ 'http://0x7F.1/' | host }}", "127.0.0.1"},
          {"{{ '1.2.3' | host }}", "1.2.0.3"},
          {"{{ 'Shop%2ETest' | host }}", "shop.test"},
          {"{{ '256.1.1.1' | host }}",
           "error: template `{{ '256.1.1.1' | host }}`: invalid operation: 256.1.1.1 is not an address (in "
           "<string>:1)"},
          {"{{ 'shop.123' | host }}",
           "error: template `{{ 'shop.123' | host }}`: invalid operation: shop.123 is not an address (in <string>:1)"},
          {"{{ '' | host }}",
           "error: template `{{ '' | host }}`: invalid operation:  is not an address (in <string>:1)"},
          {"{{ n | host }}", "error: template `{{ n | host }}`: invalid operation:  is not an address (in <string>:1)"},
          {"{{ 'https://' | host }}",
           "error: template `{{ 'https://' | host }}`: invalid operation: https:// is not an address (in <string>:1)"},
          {"{{ 'shop.test:99999' | host }}",
           "error: template `{{ 'shop.test:99999' | host }}`: invalid operation: shop.test:99999 is not an address (in "
           "<string>:1)"},
          {"{{ 'bad host.test' | host }}",
           "error: template `{{ 'bad host.test' | host }}`: invalid operation: bad host.test is not an address (in "
           "<string>:1)"},
          // The host the HTTP client calls, read as every host check reads it.
          {"{{ 'https://evil@Good.test' | host }}", "good.test"},
          {"{{ 'https://good.test@evil.test' | host }}", "evil.test"},
          {"{{ 'https://evil.test#@good.test' | host }}", "evil.test"},
          {"{{ 'https://%65vil.test/' | host }}", "evil.test"},
          {"{{ 'https://good.test./' | host }}", "good.test."},
          {"{{ 'https://good.test\\\\@evil.test' | host }}",
           "error: template `{{ 'https://good.test\\\\@evil.test' | host }}`: invalid operation: "
           "https://good.test\\@evil.test is not an address (in <string>:1)"},
          {"{{ 'https:\\\\\\\\evil.test' | host }}",
           "error: template `{{ 'https:\\\\\\\\evil.test' | host }}`: invalid operation: "
           "https:\\\\evil.test is not an address (in <string>:1)"},
      },
      ctx);
}

TEST(Templates, LinkNextFindsTheNextRelation) {
  struct LinkCase {
    const char* header;
    const char* expected;
  } cases[] = {
      {"<p2>; rel=next, <p9>; rel=last", "p2"},
      {"<p2>; rel=\"next\", <p9>; rel=\"last\"", "p2"},
      {"<p3>; REL=\"prev Next\"", "p3"},
      {"<p4>", ""},
      {"<p5; rel=next, <p6>; rel=next", "p6"},
      {"<p7>; title=x; rel=next", "p7"},
      {"<p8>; rel, <p9>; rel=next", "p9"},
      {"< p10 >; rel=next", "p10"},
      {"<>; rel=next", ""},
      {"", ""},
      // A target or a quoted value may hold commas and semicolons.
      {"<https://shop.test/orders.json?limit=2&fields=id,updated_at&page_info=a1>; rel=\"next\"",
       "https://shop.test/orders.json?limit=2&fields=id,updated_at&page_info=a1"},
      {"<p0?fields=id,name>; rel=\"previous\", <p2?fields=id,name>; rel=\"next\"", "p2?fields=id,name"},
      {"<p2;v=1>; title=\"Page 2, of 9; next\"; rel=next", "p2;v=1"},
      {"<p3>; title=\"say \\\"hi, there\\\"\"; rel=next", "p3"},
      {"<p4>; title=\"never closed, <p5>; rel=next", "p5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render("{{ link | link_next }}", json{{"link", c.header}}), c.expected) << c.header;
  }
  EXPECT_EQ(render("[{{ 5 | link_next }}]"), "[]");
}

TEST(Templates, NamesAreTheTopLevelVariablesRead) {
  auto names = templates().names("{{ config.site_url | host }}{% set x = 1 %}{{ x }}{{ window.start }}");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::set<std::string>{"config", "window"}));
  auto expr = templates().expression_names("response.error.status == 'X' and status > limit");
  ASSERT_TRUE(expr);
  EXPECT_EQ(*expr, (std::set<std::string>{"limit", "response", "status"}));
  auto bad = templates().names("{{ 1 + }}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("syntax error")) << bad.error().text();
  auto bad_expr = templates().expression_names("a ==");
  ASSERT_FALSE(bad_expr);
  EXPECT_NE(bad_expr.error().text().find("(in <expression>:1)"), std::string::npos) << bad_expr.error().text();
}

}  // namespace

namespace {

TEST(PlainTemplates, RenderAsTheEngineDoesOrLeaveTheTextToIt) {
  const nlohmann::ordered_json ctx = nlohmann::ordered_json::parse(
      R"({"config": {"account_id": "act_42", "size": 100, "big": 18446744073709551615, "rate": 2.5, "on": true,
          "none": null, "list": [1], "sub": {"id": "s-1"}}, "secrets": {"token": "t0k3n"}, "true": "shadow"})");
  struct PlainCase {
    const char* text;
    bool plain;  // rendered without the engine
  } cases[] = {
      {"/v1/items", true},
      {"{{ config.account_id }}", true},
      {"Bearer {{secrets.token}}", true},
      {"/v1/{{ config.account_id }}/x/{{ config.size }}", true},
      {"{{ config.sub.id }}-{{ config.size }}", true},
      {"stray }} braces", true},
      {"{{ config.rate }}", false},
      {"{{ config.on }}", false},
      {"{{ config.none }}", false},
      {"{{ config.list }}", false},
      {"{{ config.big }}", false},
      {"{{ config.sub }}", false},
      {"{{ config.missing }}", false},
      {"{{ missing.x }}", false},
      {"{{ config.account_id.x }}", false},
      {"{{ true }}", false},
      {"{{ config.account_id | upper }}", false},
      {"{{ config['account_id'] }}", false},
      {"{{- config.account_id }}", false},
      {"{{ config.account_id -}}", false},
      {"{% if 1 %}x{% endif %}", false},
      {"{# note #}{{ config.size }}", false},
      {"{{ config.size }}\n", false},
      {"{{ config.size ", false},
      {"{{ }}", false},
      // Where the marks and line breaks stand in the text.
      {"x{", true},
      {"{", true},
      {"a { b } c", true},
      {"a\nb", true},
      {"a\r\nb", true},
      {"{{ config.size }}\r", false},
      {"\n{{ config.size }}", false},
      {"{{ config.size }}{", true},
      {"{ {{ config.size }} }", true},
      {"{{ config.size }}{%", false},
      {"{{ config.size }}{#", false},
      {"{%", false},
      {"{ %", true},
      // A text with neither output nor block marks is taken as written, by
      // the engine too: a comment mark alone, a last line break.
      {"{# note #}", true},
      {"a{# note #}b", true},
      {"a\n", true},
      {"a\r\n", true},
  };
  for (const auto& c : cases) {
    auto plain = tarvo_ingest::template_::render_plain(templates(), c.text, ctx);
    EXPECT_EQ(plain.has_value(), c.plain) << c.text;
    auto engine = render_text(templates(), c.text, jinja::Value::from_json(ctx));
    if (plain) {
      ASSERT_TRUE(engine) << c.text;
      EXPECT_EQ(*plain, *engine) << c.text;
    }
  }
}

}  // namespace
