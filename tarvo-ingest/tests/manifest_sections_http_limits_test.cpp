/*
 * Decodes the `http`, `limits`, `errors` and `check` sections of a manifest and checks their key
 * tables, defaults, values and refusals. A local document type holds the four at the top level,
 * and a helper turns YAML into it or records a failure. The first test compares what the decoder
 * knows with the keys declared for the manifest. The others read the sections empty, full, with
 * nulls, with mistakes and as lists, which shows where null, absence and a short list mean the
 * same and where they do not.
 */
#include <gtest/gtest.h>

#include "ingest/error/ingest_error.hpp"
#include "ingest/manifest/identifiers.hpp"
#include "ingest/manifest/sections/http_limits.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using manifest_test::decode_yaml;
using manifest_test::problem;
using tarvo_ingest::error::ErrorKind;

// The four sections where a manifest holds them, so that paths read as in
// a manifest's problems.
struct Doc {
  HttpSpec http;
  LimitsSpec limits;
  ErrorsSpec errors;
  // Optional, because a manifest without `check` must stay distinguishable from one that has it;
  // the other three exist with their defaults even when left out.
  std::optional<CheckSpec> check;
};

// `defaulted` and `optional` differ on null: `http: null` is refused as a wrong type, whereas
// `check: null` reads as no check.
const decode::Struct<Doc>& decode_shape(decode::Tag<Doc>) {
  static const auto s = decode::Struct<Doc>("Manifest", decode::Unknown::Refuse)
                            .defaulted("http", &Doc::http)
                            .defaulted("limits", &Doc::limits)
                            .defaulted("errors", &Doc::errors)
                            .optional("check", &Doc::check);
  return s;
}

// Moves the document out of the result. After a failed decode the test goes on with a default Doc,
// so later checks may fail too; the first message holds the cause.
Doc read(std::string_view yaml) {
  auto doc = decode_yaml<Doc>(yaml);
  EXPECT_TRUE(doc) << doc.error();
  return doc ? std::move(*doc) : Doc{};
}

}  // namespace

TEST(HttpLimitsSections, TablesFollowTheDeclaredKeys) {
  // The decoder tables and the declared lists are separate data, so a key added or renamed on one
  // side alone fails here.
  EXPECT_EQ(decode_shape(decode::Tag<HttpSpec>{}).keys(), section_keys(Section::HttpSpec));
  EXPECT_EQ(decode_shape(decode::Tag<LimitsSpec>{}).keys(), section_keys(Section::LimitsSpec));
  EXPECT_EQ(decode_shape(decode::Tag<BudgetSpec>{}).keys(), section_keys(Section::BudgetSpec));
  EXPECT_EQ(decode_shape(decode::Tag<SlowDownSpec>{}).keys(), section_keys(Section::SlowDownSpec));
  EXPECT_EQ(decode_shape(decode::Tag<ErrorsSpec>{}).keys(), section_keys(Section::ErrorsSpec));
  EXPECT_EQ(decode_shape(decode::Tag<ErrorRule>{}).keys(), section_keys(Section::ErrorRule));
  EXPECT_EQ(decode_shape(decode::Tag<CheckSpec>{}).keys(), section_keys(Section::CheckSpec));
  // ErrorKind is an enumeration, so its variant names are compared instead of keys; the declared
  // list goes by `Category`.
  EXPECT_EQ(decode_shape(decode::Tag<ErrorKind>{}).variants(), enumeration_names(Enumeration::Category));
}

TEST(HttpLimitsSections, LeftOutSectionsAndKeysTakeTheirDefaults) {
  // A section left out and a section written as an empty map have to give the same values.
  for (const char* yaml : {"{}", "{http: {}, limits: {}, errors: {}}"}) {
    Doc d = read(yaml);
    EXPECT_EQ(d.http.base_url, std::nullopt);
    EXPECT_TRUE(d.http.headers.empty());
    EXPECT_EQ(d.http.timeout_seconds, 300u);
    EXPECT_FALSE(d.http.gzip);
    EXPECT_EQ(d.http.budget, std::nullopt);
    EXPECT_TRUE(d.limits.budgets.empty());
    EXPECT_TRUE(d.limits.slow_down.empty());
    EXPECT_TRUE(d.errors.rules.empty());
    EXPECT_EQ(d.errors.message_path, std::nullopt);
    EXPECT_EQ(d.errors.max_wait_seconds, std::nullopt);
    EXPECT_FALSE(d.check);
  }
  // Setting one key leaves the defaults of its neighbours alone. The single quotes keep YAML from
  // treating the braces as flow mappings.
  Doc only_base = read("http: {base_url: 'https://a.example/{{ config.region }}'}");
  EXPECT_EQ(only_base.http.base_url, "https://a.example/{{ config.region }}");
  EXPECT_EQ(only_base.http.timeout_seconds, 300u);
  EXPECT_FALSE(read("check: null").check);
}

TEST(HttpLimitsSections, ReadsEveryKeyAsWritten) {
  Doc d = read(R"(
http:
  base_url: https://api.example.com
  headers: {X-B: "2", Accept: application/json}
  timeout_seconds: 60
  gzip: true
  budget: api
limits:
  budgets:
    api: {label: API calls, key: "{{ config.account }}", rules: [{requests: 100, per: minute}, {concurrent: 4}]}
    export: {key: proxy, rules: []}
  slow_down: [{when: "headers.remaining == '0'", wait_seconds: 18446744073709551615}]
errors:
  message_path: errors.0.message
  rules:
    - {status: [429, 503], when: "status > 0", category: rate_limit, message: "{{ error }}", wait_seconds: "60"}
    - {category: {not_found: null}}
  default_message: "Failed: {{ error }}"
  max_wait_seconds: 300
  on_success: "response.ok == false"
check:
  request: {url: /me}
  expect: "response.id | string == config.project_id"
  message: "PostHog returned project {{ response.id }}, expected {{ config.project_id }}."
)");
  EXPECT_EQ(d.http.headers, (Ordered<std::string>{{"X-B", "2"}, {"Accept", "application/json"}}));
  EXPECT_EQ(d.http.timeout_seconds, 60u);
  EXPECT_TRUE(d.http.gzip);
  EXPECT_EQ(d.http.budget, "api");

  ASSERT_EQ(d.limits.budgets.size(), 2u);
  EXPECT_EQ(d.limits.budgets[0].first, "api");
  EXPECT_EQ(d.limits.budgets[0].second.label, "API calls");
  EXPECT_EQ(d.limits.budgets[0].second.key, "{{ config.account }}");
  // The keys present pick the alternative: `requests` with `per` gives a Rate, `concurrent` alone
  // a Concurrent. The outer parentheses stop the macro from splitting the initializer at its
  // commas.
  EXPECT_EQ(d.limits.budgets[0].second.rules,
            (std::vector<LimitRule>{{LimitRule::Rate{100, Per::Minute}}, {LimitRule::Concurrent{4}}}));
  EXPECT_EQ(d.limits.budgets[1].second.label, std::nullopt);
  EXPECT_TRUE(d.limits.budgets[1].second.rules.empty());  // refused later, by the check
  ASSERT_EQ(d.limits.slow_down.size(), 1u);
  // The largest u64, 2^64 - 1, which would not come through a signed 64-bit integer or a double
  // unchanged.
  EXPECT_EQ(d.limits.slow_down[0].wait_seconds, 18446744073709551615u);

  EXPECT_EQ(d.errors.message_path, "errors.0.message");
  ASSERT_EQ(d.errors.rules.size(), 2u);
  EXPECT_EQ(d.errors.rules[0].status, (std::vector<std::uint16_t>{429, 503}));
  EXPECT_EQ(d.errors.rules[0].category, ErrorKind::RateLimit);
  // The wait of an error rule is text, so the manifest quotes the 60, while `wait_seconds` under
  // `slow_down` and `max_wait_seconds` are numbers.
  EXPECT_EQ(d.errors.rules[0].wait_seconds, "60");
  // The second rule gives nothing but a category, written as `{not_found: null}`, the map spelling
  // of the bare name. Its status list is therefore empty and `when` is unset.
  EXPECT_TRUE(d.errors.rules[1].status.empty());
  EXPECT_EQ(d.errors.rules[1].category, ErrorKind::NotFound);
  EXPECT_EQ(d.errors.rules[1].when, std::nullopt);
  EXPECT_EQ(d.errors.max_wait_seconds, 300u);
  EXPECT_EQ(d.errors.on_success, "response.ok == false");

  // Ends the test if there is no check, because the next lines dereference the optional.
  ASSERT_TRUE(d.check);
  EXPECT_EQ(d.check->request.url, "/me");
  EXPECT_EQ(d.check->expect, "response.id | string == config.project_id");
}

TEST(HttpLimitsSections, NullCountsAsLeftOutOnlyWhereSaid) {
  // These four keys hold optional values. Keys with a plain value refuse null, as
  // `timeout_seconds` and `headers` do in the cases below.
  Doc d = read("http: {base_url: null, budget: null}\nerrors: {message_path: null, max_wait_seconds: null}");
  EXPECT_EQ(d.http.base_url, std::nullopt);
  EXPECT_EQ(d.http.budget, std::nullopt);
  EXPECT_EQ(d.errors.message_path, std::nullopt);
  EXPECT_EQ(d.errors.max_wait_seconds, std::nullopt);
}

TEST(HttpLimitsSections, RefusesWithTheKeyPath) {
  // Paths go down to the offending key or element, counted from 0: the third rule's bad category
  // is `errors.rules[2].category`. A missing key has no place of its own, so the path stops at the
  // map that lacks it. With two missing, the first in key order is named: `{label: L}` lacks `key`
  // and `rules` and reports `key`.
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"http: null", "http: invalid type: unit value, expected struct HttpSpec"},
      {"limits: null", "limits: invalid type: unit value, expected struct LimitsSpec"},
      {"errors: null", "errors: invalid type: unit value, expected struct ErrorsSpec"},
      {"http: 5", "http: invalid type: integer `5`, expected struct HttpSpec"},
      {"http: {gzip: 'true'}", "http.gzip: invalid type: string \"true\", expected a boolean"},
      {"http: {timeout_seconds: '60'}", "http.timeout_seconds: invalid type: string \"60\", expected u64"},
      {"http: {timeout_seconds: -1}", "http.timeout_seconds: invalid value: integer `-1`, expected u64"},
      {"http: {timeout_seconds: 1.5}", "http.timeout_seconds: invalid type: floating point `1.5`, expected u64"},
      {"http: {timeout_seconds: null}", "http.timeout_seconds: invalid type: unit value, expected u64"},
      {"http: {headers: {Accept: 1}}", "http.headers.Accept: invalid type: integer `1`, expected a string"},
      {"http: {headers: null}", "http.headers: invalid type: unit value, expected a map"},
      {"http: {Base_url: x}",
       "http.Base_url: unknown field `Base_url`, expected one of `base_url`, `headers`, `timeout_seconds`, "
       "`gzip`, `budget`"},
      {"limits: {budget: {}}", "limits.budget: unknown field `budget`, expected `budgets` or `slow_down`"},
      {"limits: {slow_down: {when: x}}", "limits.slow_down: invalid type: map, expected a sequence"},
      {"limits: {budgets: {api: {label: L, rules: []}}}", "limits.budgets.api: missing field `key`"},
      {"limits: {budgets: {api: {label: L}}}", "limits.budgets.api: missing field `key`"},
      {"limits: {budgets: {api: {key: k}}}", "limits.budgets.api: missing field `rules`"},
      {"limits: {budgets: {api: {key: k, rules: [{requests: 1, per: minute}, {requests: 1}]}}}",
       "limits.budgets.api.rules[1]: data did not match any variant of untagged enum LimitRule"},
      {"limits: {budgets: {api: {key: k, rules: [{concurrent: 2, per: day}]}}}",
       "limits.budgets.api.rules[0]: data did not match any variant of untagged enum LimitRule"},
      {"limits: {slow_down: [{when: x}]}", "limits.slow_down[0]: missing field `wait_seconds`"},
      {"limits: {slow_down: [{}]}", "limits.slow_down[0]: missing field `when`"},
      {"errors: {rules: [{status: [429], category: rate_limit, wait_seconds: 60}]}",
       "errors.rules[0].wait_seconds: invalid type: integer `60`, expected a string"},
      {"errors: {rules: [{status: 429, category: server}]}",
       "errors.rules[0].status: invalid type: integer `429`, expected a sequence"},
      {"errors: {rules: [{status: [70000], category: server}]}",
       "errors.rules[0].status[0]: invalid value: integer `70000`, expected u16"},
      {"errors: {rules: [{category: server}, {category: auth}, {category: fatal}]}",
       "errors.rules[2].category: unknown variant `fatal`, expected one of `auth`, `credential`, `permission`, "
       "`config`, `validation`, `not_found`, `data`, `schema`, `rate_limit`, `server`, `timeout`, `transient`, "
       "`capacity`, `internal`, `canceled`, `empty`"},
      {"errors: {rules: [{status: [500]}]}", "errors.rules[0]: missing field `category`"},
      {"errors: {rules: [{category: {server: null, auth: null}}]}",
       "errors.rules[0].category: invalid value: map, expected map with a single key"},
      {"errors: {rules: [{category: 3}]}",
       "errors.rules[0].category: invalid type: integer `3`, expected string or map"},
      {"errors: {max_wait_seconds: -5}", "errors.max_wait_seconds: invalid value: integer `-5`, expected u64"},
      {"check: {}", "check: missing field `request`"},
      {"check: {request: {url: /me}, expect: true}", "check.expect: invalid type: boolean `true`, expected a string"},
  };
  // Numbers must fit their type: 70000 exceeds 65535, the top of a u16, and -1 is no u64. Quoted
  // or fractional numbers are not converted. A limit rule has to match one alternative exactly:
  // `requests` without `per` fits neither, nor does `concurrent` with an extra `per`.
  for (const auto& c : cases) EXPECT_EQ(problem<Doc>(c.yaml), c.error) << c.yaml;
}

TEST(HttpLimitsSections, ListFormLeavesOffOnlyTheKeysThatMayBeMissing) {
  // Elements fill keys by position. `http` can stop after `base_url` and `headers`, since the
  // three keys after them fall back. `errors` has to be written out to its fifth element, with
  // `max_wait_seconds` in fourth place.
  Doc d = read("http: [https://a.example, {A: b}]\nerrors: [null, [], null, 5, null]");
  EXPECT_EQ(d.http.base_url, "https://a.example");
  EXPECT_EQ(d.http.headers.size(), 1u);
  EXPECT_EQ(d.http.timeout_seconds, 300u);
  EXPECT_EQ(d.errors.max_wait_seconds, 5u);
  // `label` comes first and must be held open with null, although the map form may omit it.
  EXPECT_EQ(read("limits: {budgets: {api: [null, k, []]}}").limits.budgets[0].second.key, "k");

  // The length reported for a short list is the position of the first missing element without a
  // fallback. An empty error rule says 1: `status` at 0 defaults and `when` at 1 does not. `http:
  // []` stops at 0, because a list, unlike a map, cannot leave `base_url` out. Six elements for
  // `http` are one too many, and there 6 is the real count.
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"http: []", "http: invalid length 0, expected struct HttpSpec with 5 elements"},
      {"http: [a, {}, 1, true, b, extra]", "http: invalid length 6, expected fewer elements in array"},
      {"limits: {budgets: {api: [L]}}",
       "limits.budgets.api: invalid length 1, expected struct BudgetSpec with 3 elements"},
      {"errors: [path, []]", "errors: invalid length 2, expected struct ErrorsSpec with 5 elements"},
      {"errors: {rules: [[]]}", "errors.rules[0]: invalid length 1, expected struct ErrorRule with 5 elements"},
      {"errors: {rules: [[[500], null, server, null]]}",
       "errors.rules[0]: invalid length 4, expected struct ErrorRule with 5 elements"},
      {"limits: {slow_down: [[x]]}",
       "limits.slow_down[0]: invalid length 1, expected struct SlowDownSpec with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem<Doc>(c.yaml), c.error) << c.yaml;
  // An empty list leaves the two lists empty: both keys have defaults.
  EXPECT_TRUE(read("limits: []").limits.budgets.empty());
}
