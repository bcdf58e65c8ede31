/*
 * Exercises checks::check_verification, which judges the `verification` section of a manifest, by
 * making small edits to one sound check. check_yaml applies the edits and writes the check as
 * YAML, read adds one or more such checks to a shared manifest and parses it, and problems_of
 * returns the resulting lines. The base has one stream with windows and two without, one paginator
 * and one model, and the cases refer to these by name. The last test calls checks::problems
 * instead, to see where these lines fall among those of the other checks.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/manifest/checks/frame.hpp"
#include "ingest/manifest/checks/verification_checks.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/template/templates.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using Lines = std::vector<std::string>;

// `stats` is read in windows; `orders` is not incremental at all and
// `plain` is incremental without windows.
constexpr const char* kBase =
    "connector: shop\nversion: 1\ndisplay_name: Shop\n"
    "hosts: [api.example.test]\n"
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields: [{key: api_key, label: Key, kind: secret, sensitive: true, section: main}]\n"
    "auth: {type: api_key, in: header, name: X-Key, value: '{{ secrets.api_key }}'}\n"
    "http: {base_url: 'https://api.example.test'}\n"
    "check: {request: {url: /me}}\n"
    "paginators: {pages: {type: page, param: page}}\n"
    "streams:\n"
    "  stats: {display_name: Stats, fetch_method: cursor_rest, request: {url: /v1/stats},"
    " incremental: {cursor_field: day, window: {step_days: 1}}, output: {schema: shop/stats}}\n"
    "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders},"
    " output: {schema: shop/orders}}\n"
    "  plain: {display_name: Plain, fetch_method: cursor_rest, request: {url: /v1/plain},"
    " incremental: {cursor_field: updated}, output: {schema: shop/plain}}\n"
    "models:\n"
    "  - {key: daily, name: Daily, sql: 'SELECT * FROM tables.stats'}\n";

// A sound check as key -> YAML value, in the order written.
using Keys = std::vector<std::pair<std::string, std::string>>;

// Builds a new list on each call, so the edits of one case cannot leak into the next. Values are
// raw YAML, which is why the SQL text carries its own single quotes: its `{{ }}` would otherwise
// be read as a YAML mapping.
Keys sound_check() {
  return {{"name", "spend"},
          {"label", "Spend"},
          {"streams", "[stats]"},
          {"request", "{url: '/reports/{{ config.account }}', params: {from: '{{ window.first }}'}}"},
          {"day", "date"},
          {"metrics", "{spend: {from: spend}}"},
          {"local", "'SELECT day, SUM(spend) FROM {{ tables.stats }} GROUP BY day'"},
          {"tolerance", "0.02"}};
}

// The sound check with `changes` applied: a value replaces the key's (or is
// added at the end), an empty value removes the key.
std::string check_yaml(const Keys& changes) {
  // Edits are applied in turn to a copy of the sound check. `{{"day", ""}, {"latest_settled_day",
  // "true"}}` drops `day` and puts `latest_settled_day` last, while `{{"tolerance", "0"}}` changes
  // the value in place.
  auto keys = sound_check();
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    // An empty string means removal, so a case that wants an empty YAML value has to write it out,
    // such as `[]` or `{}`. Removing a key that is not there does nothing.
    if (value.empty()) {
      if (it != keys.end()) keys.erase(it);
    } else if (it != keys.end()) {
      it->second = value;
    } else {
      keys.emplace_back(key, value);
    }
  }
  std::string out = "{";
  // `out` holds just the opening brace before the first key, so a size of 1 means no comma is
  // needed yet.
  for (const auto& [key, value] : keys) out += (out.size() > 1 ? ", " : "") + key + ": " + value;
  return out + "}";
}

// Each string becomes one item of the `verification` list, in the order given, and that order
// decides the index used in the problem lines.
Manifest read(const std::vector<std::string>& checks) {
  std::string text = std::string(kBase) + "verification:\n";
  for (const auto& c : checks) text += "  - " + c + "\n";
  auto m = Manifest::parse(text);
  EXPECT_TRUE(m) << m.error().text();
  // After a failed parse the EXPECT above has already marked the test as failed; the empty
  // manifest only gives the caller something to go on with.
  return m ? std::move(*m) : Manifest{};
}

Lines problems_of(const std::vector<std::string>& checks) {
  tarvo_ingest::template_::Templates templates;
  return checks::check_verification(read(checks), templates);
}

}  // namespace

// Variations that must stay free of problems, many of them at the edge of a rule. A tolerance of 0
// and a `last_days` of 1 are the lowest values allowed, and a metric may count rows instead of
// naming a `from`. When each metric has its own request, the check's `request` and `day` have to
// go, and `latest_settled_day` becomes allowed.
TEST(VerificationChecks, SoundChecksHaveNoProblems) {
  const std::vector<Keys> sound = {
      {},
      {{"tolerance", "0"}},
      {{"paginator", "pages"}, {"records", "{path: data}"}},
      {{"request",
        "{url: /r, params: {p: '{{ page.next }}', list: ['{{ vars.a }}', '{{ now }}']},"
        " headers: {X-Key: '{{ secrets.api_key }}'}, json: {q: ['{{ source.id }}', 1, true]}}"}},
      {{"request", ""},
       {"day", ""},
       {"latest_settled_day", "true"},
       {"metrics",
        "{a: {from: x, request: {url: '/a/{{ window.first }}', headers: {K: '{{ secrets.k }}'}}},"
        " b: {from: y, request: {url: /b}}}"}},
      {{"metrics", "{rows: {count: true, streams: [stats]}}"}, {"last_days", "1"}, {"settling_days", "2"}},
      {{"local", "'SELECT * FROM {{ models.daily }} WHERE day >= {{ window.first }}'"}},
      {{"parts", "{from: kind, values: [{provider: a, local: a, label: A, streams: [stats]}]}"}},
  };
  for (const auto& changes : sound) {
    const auto yaml = check_yaml(changes);
    // Streams the whole generated check, since the edits alone would not show what was parsed.
    EXPECT_EQ(problems_of({yaml}), Lines{}) << yaml;
  }
}

// A row edits the sound check and lists all the lines that follow, including side effects. With a
// request on metric `a` but not on `b`, the mix is reported and so are `request` and `day`,
// because the sound check still has both. Something named twice is reported once: two joins on
// `models.weekly` give a single line.
TEST(VerificationChecks, EachRuleGivesItsLine) {
  struct Case {
    Keys changes;
    // Empty here does not mean that no problem is expected. It marks the row whose line is the
    // template engine's own text, which the loop checks by count and path only.
    Lines expected;
  };
  const std::vector<Case> cases = {
      {{{"streams", "[]"}}, {"verification.streams: needs at least one stream"}},
      {{{"streams", "[stats, nope]"}}, {"verification.streams: no stream named nope"}},
      {{{"streams", "[orders, stats, plain]"}},
       {"verification.streams: orders has no windows, so there are no days to check",
        "verification.streams: plain has no windows, so there are no days to check"}},
      {{{"metrics", "{}"}}, {"verification.metrics: needs at least one metric"}},
      {{{"metrics", "{a: {from: x, count: true}, b: {}}"}},
       {"verification.metrics.a: give from, or count: true", "verification.metrics.b: give from, or count: true"}},
      {{{"metrics", "{a: {from: x, streams: [stats, orders]}}"}},
       {"verification.metrics.a.streams: orders is not one of the check's streams"}},
      // Mixed metrics: the check-level keys that are given are named too.
      {{{"metrics", "{a: {from: x, request: {url: /a}}, b: {from: y}}"}},
       {"verification.metrics: every metric has its own request, or none does",
        "verification.request: not with metrics that have their own request",
        "verification.day: not with metrics that have their own request"}},
      {{{"request", ""},
        {"day", ""},
        {"day_unix_time", "true"},
        {"parts", "{from: kind, values: [{provider: a, local: a, label: A, streams: [stats]}]}"},
        {"paginator", "nowhere"},
        {"metrics", "{a: {count: true, request: {url: /a}}}"}},
       {"verification.paginator: not with metrics that have their own request",
        "verification.parts: not with metrics that have their own request",
        "verification.day_unix_time: not with metrics that have their own request",
        "verification.metrics.a: a metric with its own request reads from, not count: true",
        "verification.paginator: no paginator named nowhere"}},
      {{{"request", ""}}, {"verification.request: needed unless every metric has its own"}},
      {{{"day", ""}, {"latest_settled_day", "true"}},
       {"verification.day: needed with the check's request",
        "verification.latest_settled_day: only with metrics that have their own request"}},
      {{{"last_days", "0"}, {"settling_days", "0"}},
       {"verification.last_days: at least 1", "verification.settling_days: at least 1, today"}},
      {{{"tolerance", "1"}}, {"verification.tolerance: a fraction from 0 up to 1"}},
      {{{"tolerance", "-0.1"}}, {"verification.tolerance: a fraction from 0 up to 1"}},
      {{{"request",
         "{url: '/r/{{ cursor }}', params: {a: ['{{ parent.id }}'], b: '{{ secrets.k }}'},"
         " headers: {K: '{{ record.x }}'}, json: {q: {r: ['{{ lookup.y }}']}}}"}},
       {"verification.request.url: unknown name `cursor`", "verification.request.params.a: unknown name `parent`",
        "verification.request.params.b: unknown name `secrets`",
        "verification.request.headers.K: unknown name `record`",
        "verification.request.json.q.r.0: unknown name `lookup`"}},
      {{{"request", ""},
        {"day", ""},
        {"metrics", "{a: {from: x, request: {url: '/a/{{ page.next }}', headers: {K: '{{ secrets.k }}'}}}}"}},
       {"verification.metrics.a.request.url: unknown name `page`"}},
      {{{"request", "{url: '/r/{{ config.a '}"}}, {}},  // a syntax error: the engine's text, checked below
      {{{"local", "'SELECT {{ config.x }} FROM models.daily JOIN models.weekly JOIN models.weekly'"}},
       {"verification.local: unknown name `config`", "verification.local: no model with key weekly"}},
      {{{"parts",
         "{from: kind, values: [{provider: a, local: a, label: A, streams: [stats, orders]},"
         " {provider: b, local: b, label: B, streams: []}]}"}},
       {"verification.parts.values.0.streams: orders is not one of the check's streams",
        "verification.parts.values.1.streams: needs the streams that report it"}},
      {{{"paginator", "nowhere"}}, {"verification.paginator: no paginator named nowhere"}},
  };
  for (const auto& c : cases) {
    const auto yaml = check_yaml(c.changes);
    const auto found = problems_of({yaml});
    if (c.expected.empty()) {
      // Ends the test unless there is exactly one line, which makes reading `found[0]` below
      // valid.
      ASSERT_EQ(found.size(), 1u) << yaml;
      EXPECT_TRUE(found[0].starts_with("verification.request.url: ")) << found[0];
    } else {
      EXPECT_EQ(found, c.expected) << yaml;
    }
  }
}

// A lone check is reported as `verification.`, but with several the path carries an index from
// zero, as in `verification[1].`. The first and second check are both named `spend`, and only the
// later one is reported for it. The third is renamed `rows` so that it adds nothing but its
// settling_days line.
TEST(VerificationChecks, SeveralChecksAreIndexedAndNamedOnce) {
  const auto first = check_yaml({});
  const auto second = check_yaml({{"tolerance", "2"}});
  const auto third = check_yaml({{"name", "rows"}, {"settling_days", "0"}});
  EXPECT_EQ(problems_of({first, second, third}), (Lines{"verification[1].name: spend is another check's name too",
                                                        "verification[1].tolerance: a fraction from 0 up to 1",
                                                        "verification[2].settling_days: at least 1, today"}));
}

// Goes through checks::problems with one fault in the verification section and one in the account
// details, to fix that the verification line comes first.
TEST(VerificationChecks, RunBetweenOptionsAndAccountDetails) {
  auto m = read({check_yaml({{"streams", "[nope]"}})});
  // The account detail is added to the parsed manifest directly, not through the YAML. Its label
  // is filled in and its section is one that the base declares, which leaves the key as the fault.
  m.setup.account_details.push_back({});
  m.setup.account_details.back().key = "nope";
  m.setup.account_details.back().label = "N";
  m.setup.account_details.back().section = "main";
  tarvo_ingest::template_::Templates templates;
  // The list names the output schemas of the base's three streams.
  const auto found = checks::problems(m, templates, {"shop/stats", "shop/orders", "shop/plain"});
  // Two lines exactly: one more would mean that the base itself has a problem, and one fewer would
  // make the reads below run past the end.
  ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(found);
  EXPECT_EQ(found[0], "verification.streams: no stream named nope");
  EXPECT_TRUE(found[1].starts_with("setup.account_details.0.key: ")) << found[1];
}
