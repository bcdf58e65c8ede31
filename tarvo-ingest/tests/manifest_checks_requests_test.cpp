#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/http/hosts.hpp"
#include "ingest/http/url.hpp"
#include "ingest/manifest/checks/request_checks.hpp"
#include "ingest/manifest/manifest.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using Lines = std::vector<std::string>;

constexpr const char* kHead =
    "connector: shop\nversion: 1\ndisplay_name: Shop\nstream_defaults: {fetch_method: cursor_rest}\n";

// A sound HTTP source; each case below changes one thing of it.
constexpr const char* kSound =
    "hosts: [api.shop.test]\n"
    "setup: {sections: [], fields: []}\n"
    "check: {request: {url: /me}}\n"
    "streams:\n"
    "  orders: {display_name: Orders, request: {url: 'https://api.shop.test/v1/orders'}, output: {schema: s}}\n";

Manifest read(std::string_view body) {
  auto m = Manifest::parse(fmt::format("{}{}", kHead, body));
  EXPECT_TRUE(m) << m.error().text();
  return m ? std::move(*m) : Manifest{};
}

std::string stream_with(std::string_view request) {
  return fmt::format(
      "hosts: [api.shop.test]\nsetup: {{sections: [], fields: []}}\ncheck: {{request: {{url: /me}}}}\n"
      "limits: {{budgets: {{api: {{key: k, rules: [{{requests: 10, per: minute}}]}}}}}}\n"
      "streams:\n  orders: {{display_name: Orders, request: {}, output: {{schema: s}}}}\n",
      request);
}

}  // namespace

TEST(ManifestRequestChecks, SoundManifestHasNoProblems) {
  auto m = read(kSound);
  EXPECT_EQ(checks::check_requests(m), Lines{});
  EXPECT_EQ(checks::check_hosts_and_kinds(m), Lines{});
}

TEST(ManifestRequestChecks, EachRequestRuleBrokenAlone) {
  struct Case {
    const char* request;
    Lines expected;
  };
  const Case cases[] = {
      {"{method: GET, url: /v1, budget: api}", {}},
      {"{method: POST, url: /v1, json: {a: 1}}", {}},
      {"{method: DELETE, url: /v1}", {"streams.orders.request.method: DELETE is only for what a destination removes"}},
      {"{method: DELETE, url: /v1, json: {a: 1}}",
       {"streams.orders.request.method: DELETE is only for what a destination removes",
        "streams.orders.request.json: a JSON body needs method: POST"}},
      {"{url: /v1, json: [1]}", {"streams.orders.request.json: a JSON body needs method: POST"}},
      {"{method: POST, url: /v1, json: {a: 1}, form: {b: c}}",
       {"streams.orders.request.json: a request has form fields or a JSON body, not both"}},
      {"{method: POST, url: /v1, form: {b: c}}", {}},
      {"{url: /v1, budget: other}", {"streams.orders.request.budget: no budget named other in limits.budgets"}},
      {"{url: 'https://evil.test/v1'}", {"streams.orders.request.url: host evil.test is not in hosts"}},
  };
  for (const auto& c : cases) {
    auto m = read(stream_with(c.request));
    EXPECT_EQ(checks::check_requests(m), c.expected) << c.request;
  }
}

TEST(ManifestRequestChecks, UrlHostIsReadFromTheAuthority) {
  struct Case {
    const char* url;
    std::optional<std::string> host;  // none: not checked
  };
  const Case cases[] = {
      {"https://API.Example.test:8443/v1", "API.Example.test"},
      {"https://api.example.test?x=1", "api.example.test"},
      {"https://{{ config.domain }}/v1", std::nullopt},
      {"https://{% if x %}a{% endif %}.test/v1", std::nullopt},
      {"{{ config.base }}/v1", std::nullopt},
      {"/v1/orders", std::nullopt},
      {"http:no-slashes", ""},
      // What the HTTP client would call, not what the text seems to say.
      {"HTTPS://evil.test/v1", "evil.test"},
      {"  https://evil.test/v1", "evil.test"},
      {"https://user:pw@evil.test/v1", "evil.test"},
      {"https://evil.test#.api.example.test/v1", "evil.test"},
      {"https://evil.test\\.api.example.test/v1", "evil.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::checked_host(c.url), c.host) << c.url;
}

TEST(ManifestRequestChecks, UrlHostIsTheOneTheClientCalls) {
  struct Case {
    const char* url;
    const char* problem;  // "": allowed by hosts [good.test, 127.0.0.1]
  };
  const Case cases[] = {
      {"https://evil@good.test/v1", ""},
      {"HTTPS://GOOD.TEST/v1", ""},
      // The run holds "good.test." to the hosts as written.
      {"HTTPS://GOOD.TEST./v1", "u.url: host GOOD.TEST. is not in hosts"},
      {"https://good.test?@evil.test", ""},
      {"https://good.test@evil.test/v1", "u.url: host evil.test is not in hosts"},
      {"https://evil.test#@good.test", "u.url: host evil.test is not in hosts"},
      // Read otherwise by the client than as written: refused.
      {"https://good.test\\@evil.test/v1", "u.url: host good.test is not in hosts"},
      {"https://%67ood.test/v1", "u.url: host %67ood.test is not in hosts"},
      {"https://0x7f.1/v1", "u.url: host 0x7f.1 is not in hosts"},
      {"https://good.test:99999/v1", "u.url: host good.test is not in hosts"},
      {"https://[::1]/v1", "u.url: host [::1] is not in hosts"},
      {"https://good.test/v1/{{ id }}?q={{ q }}", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    checks::check_url_host("u", c.url, {"good.test", "127.0.0.1"}, problems);
    EXPECT_EQ(problems, c.problem[0] ? std::vector<std::string>{c.problem} : std::vector<std::string>{}) << c.url;
  }
}

TEST(ManifestRequestChecks, HostPatterns) {
  struct Case {
    const char* host;
    std::vector<std::string> patterns;
    bool allowed;
  };
  const Case cases[] = {
      {"a.shop.example.test", {"*.shop.example.test"}, true},
      {"x.a.shop.example.test", {"*.shop.example.test"}, true},
      {"shop.example.test", {"*.shop.example.test"}, false},
      {"evilshop.example.test", {"*.shop.example.test"}, false},
      {"API.Example.test", {"api.example.test"}, true},
      {"api.example.test", {"API.EXAMPLE.TEST"}, true},
      // A trailing dot is part of the name, as the run compares it.
      {"api.example.test.", {"api.example.test"}, false},
      {"api.example.test", {"API.EXAMPLE.TEST."}, false},
      {"api.example.test", {"other.test", "api.example.test"}, true},
      {"api.example.test", {}, false},
      {"", {""}, true},
      {"a.test", {""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::host_allowed(c.host, c.patterns), c.allowed) << c.host;
}

// A URL the check lets through is one the run calls, and one it refuses is
// one the run would refuse: otherwise a connector that validates fails every
// sync with "not in its hosts".
TEST(ManifestRequestChecks, HostsAreAdmittedAsTheRunAdmitsThem) {
  struct Case {
    const char* url;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"https://api.example.test/v1", {"api.example.test"}},
      {"https://API.Example.test:8443/v1", {"api.example.test"}},
      {"https://a.shop.test/v1", {"*.shop.test"}},
      {"https://shop.test/v1", {"*.shop.test"}},
      {"https://user@api.example.test/v1", {"api.example.test"}},
      {"https://api.example.test./v1", {"api.example.test"}},
      {"https://api.example.test/v1", {"api.example.test."}},
      {"https://a.shop.test./v1", {"*.shop.test"}},
      {"https://a.shop.test/v1", {"*.shop.test."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    checks::check_url_host("u", c.url, c.hosts, problems);
    auto url = tarvo_ingest::http::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(problems.empty(), tarvo_ingest::files::may_call(*url, c.hosts, {})) << c.url << " " << c.hosts[0];
  }
}

TEST(ManifestRequestChecks, EveryDescribedRequestIsWalkedInOrder) {
  auto m = read(
      "hosts: [api.shop.test]\n"
      "setup:\n"
      "  sections: []\n"
      "  fields: []\n"
      "  options:\n"
      "    shops: {parent: {request: {url: 'https://p.test/o'}}, request: {url: 'https://o.test/o'},"
      " value: v, label: l}\n"
      "auth: {type: oauth2, service: shop, account: {request: {url: 'https://a.test/me'}, values: {}}}\n"
      "check: {request: {url: 'https://c.test/me'}}\n"
      "streams:\n"
      "  orders:\n"
      "    display_name: Orders\n"
      "    request: {url: 'https://s.test/x'}\n"
      "    incremental: {start: '2024-01-01', seed: {request: {url: 'https://seed.test/x'}}}\n"
      "    lookup: {batch: 1, id: id, request: {url: 'https://l.test/x'}, into: d, results: '', whole: true, key: k}\n"
      "    parent: {request: {url: 'https://pa.test/x'}}\n"
      "    output: {schema: s}\n"
      "verification:\n"
      "  - {name: a, label: A, streams: [orders], request: {url: 'https://v.test/x'}, local: q, tolerance: 0,"
      " metrics: {spend: {request: {url: 'https://m.test/x'}}}}\n"
      "  - {name: b, label: B, streams: [orders], local: q, metrics: {}, tolerance: 0}\n");
  std::vector<std::string> paths;
  for (const auto& r : checks::request_list(m)) paths.push_back(r.path);
  EXPECT_EQ(paths,
            (Lines{"check.request", "auth.account.request", "streams.orders.request",
                   "streams.orders.incremental.seed.request", "streams.orders.lookup.request",
                   "streams.orders.parent.request", "verification[0].request", "verification[0].metrics.spend.request",
                   "setup.options.shops.request", "setup.options.shops.parent.request"}));
  EXPECT_EQ(
      checks::check_requests(m),
      (Lines{"check.request.url: host c.test is not in hosts", "auth.account.request.url: host a.test is not in hosts",
             "streams.orders.request.url: host s.test is not in hosts",
             "streams.orders.incremental.seed.request.url: host seed.test is not in hosts",
             "streams.orders.lookup.request.url: host l.test is not in hosts",
             "streams.orders.parent.request.url: host pa.test is not in hosts",
             "verification[0].request.url: host v.test is not in hosts",
             "verification[0].metrics.spend.request.url: host m.test is not in hosts",
             "setup.options.shops.request.url: host o.test is not in hosts",
             "setup.options.shops.parent.request.url: host p.test is not in hosts"}));
}

TEST(ManifestRequestChecks, OneVerificationCheckIsCalledVerification) {
  auto m = read(
      "hosts: [api.shop.test]\nsetup: {sections: [], fields: []}\n"
      "verification: {name: a, label: A, streams: [], request: {url: /x, method: DELETE}, local: q, metrics: {}, "
      "tolerance: 0}\n");
  EXPECT_EQ(checks::check_requests(m),
            Lines{"verification.request.method: DELETE is only for what a destination removes"});
}

TEST(ManifestRequestChecks, HostListAndHttpSourceRules) {
  struct Case {
    const char* body;
    Lines expected;
  };
  const Case cases[] = {
      {"hosts: []\nsetup: {sections: [], fields: []}\ncheck: {request: {url: /me}}\n"
       "streams: {orders: {display_name: O, request: {url: /o}, output: {schema: s}}}\n",
       {"hosts: at least one host"}},
      {"hosts: ['{{ config.site_url | host }}', '{{ config.site }}', '{{ site | host }}']\n"
       "setup: {sections: [], fields: []}\ncheck: {request: {url: /me}}\n"
       "streams: {orders: {display_name: O, request: {url: /o}, output: {schema: s}}}\n",
       {"hosts: {{ config.site }} must name a setup value's host, such as {{ config.site_url | host }}",
        "hosts: {{ site | host }} must name a setup value's host, such as {{ config.site_url | host }}"}},
      {"hosts: [a.test]\nsetup: {sections: [], fields: []}\ncheck: {request: {url: /me}}\n",
       {"streams: at least one stream"}},
      {"hosts: [a.test]\nsetup: {sections: [], fields: []}\n"
       "streams: {orders: {display_name: O, request: {url: /o}, output: {schema: s}}}\n",
       {"check: a request that tests the connection"}},
      {"hosts: [a.test]\nsetup: {sections: [], fields: []}\ncheck: {request: {url: /me}}\n"
       "streams:\n"
       "  orders: {display_name: O, output: {schema: s}}\n"
       "  rows: {display_name: R, bigquery_query: {project: p, sql: q}, output: {schema: s}}\n"
       "  docs: {display_name: D, request: {url: /d}, collection: {}, output: {schema: s}}\n",
       {"streams.orders.request: a stream needs a request",
        "streams.docs.collection: only a database source (database) reads collections"}},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::check_hosts_and_kinds(read(c.body)), c.expected) << c.body;
}

TEST(ManifestRequestChecks, SourceReadInPlace) {
  const char* sound =
      "in_place: bigquery\nhosts: [bigquery.googleapis.com]\n"
      "setup:\n  sections: []\n  fields:\n"
      "    - {key: service_account_json, label: K, kind: secret, sensitive: true, section: s}\n"
      "    - {key: project_id, label: P, kind: text, section: s}\n"
      "    - {key: dataset_id, label: D, kind: text, section: s}\n";
  EXPECT_EQ(checks::check_hosts_and_kinds(read(sound)), Lines{});

  auto m = read(
      "in_place: bigquery\nhosts: [bigquery.googleapis.com]\n"
      "auth: {type: bearer, token: t}\n"
      "check: {request: {url: /me}}\n"
      "setup:\n  sections: []\n  fields:\n"
      // A secret field is sensitive without saying so; a text one is not.
      "    - {key: service_account_json, label: K, kind: text, section: s}\n"
      "    - {key: project_id, label: P, kind: text, sensitive: true, section: s}\n"
      "streams: {orders: {display_name: O, request: {url: /o}, output: {schema: s}}}\n"
      "models: [{key: m, name: M, sql: 'SELECT 1'}]\n");
  EXPECT_EQ(checks::check_hosts_and_kinds(m),
            (Lines{"streams: a source read in place (bigquery) has none",
                   "check: a source read in place (bigquery) is checked by the engine",
                   "models, verification: a source read in place (bigquery) has no tables of its own",
                   "auth: a source read in place (bigquery) signs in with its setup fields",
                   "setup.fields.service_account_json: in_place bigquery needs it sensitive",
                   "setup.fields.project_id: in_place bigquery needs it not sensitive",
                   "setup.fields: in_place bigquery needs a field dataset_id"}));
}

TEST(ManifestRequestChecks, DatabaseSource) {
  const char* sound =
      "database: csv\nsetup:\n  sections: []\n  fields: [{key: table_name, label: T, kind: text, section: s}]\n"
      "streams: {rows: {display_name: R, collection: {}, incremental: {start: '', cursor_field: at, "
      "lookback_days: 2}, output: {schema: s}}}\n";
  EXPECT_EQ(checks::check_hosts_and_kinds(read(sound)), Lines{});

  EXPECT_EQ(
      checks::check_hosts_and_kinds(read("database: csv\nhosts: [a.test]\nsetup: {sections: [], fields: []}\n"
                                         "streams: {rows: {display_name: R, collection: {}, output: {schema: s}}}\n")),
      (Lines{"hosts: a database source (csv) calls no HTTP host",
             "setup.fields: database csv needs a field table_name"}));

  auto m = read(
      "database: mongodb\nin_place: bigquery\n"
      "auth: {type: bearer, token: t}\ncheck: {request: {url: /me}}\n"
      "setup:\n  sections: []\n  fields:\n"
      "    - {key: connection_string, label: C, kind: text, section: s}\n"
      "    - {key: database, label: D, kind: text, section: s}\n"
      "    - {key: service_account_json, label: K, kind: text, sensitive: true, section: s}\n"
      "    - {key: project_id, label: P, kind: text, section: s}\n"
      "    - {key: dataset_id, label: D, kind: text, section: s}\n"
      "verification: [{name: a, label: A, streams: [], local: q, metrics: {}, tolerance: 0}]\n"
      "streams:\n"
      "  a: {display_name: A, output: {schema: s}}\n"
      "  b: {display_name: B, collection: {name: users}, request: {url: /x}, sync: {modes: [full_refresh]},"
      " incremental: {start: '', max_lookback_days: 3}, output: {schema: s}}\n"
      "  c: {display_name: C, collection: {cursor_field: at}, incremental: {start: x, window: {step_days: 1}},"
      " output: {schema: s}}\n");
  EXPECT_EQ(checks::check_hosts_and_kinds(m),
            (Lines{
                "streams: a source read in place (bigquery) has none",
                "check: a source read in place (bigquery) is checked by the engine",
                "models, verification: a source read in place (bigquery) has no tables of its own",
                "auth: a source read in place (bigquery) signs in with its setup fields",
                "in_place: a database source (mongodb) imports its data",
                "check: a database source (mongodb) is checked by the engine",
                "auth: a database source (mongodb) signs in with its setup fields",
                "verification: not for a database source (mongodb)",
                "setup.fields.connection_string: database mongodb needs it sensitive",
                "setup.fields: database mongodb needs a field collections",
                "streams: a database source (mongodb) has one template stream, made into one per collection",
                "streams.a.collection: a database stream reads a collection",
                "streams.b.collection: the template names no collection; the source's settings do",
                "streams.b: a database stream has no request, paging, transform or sync modes; the engine reads the "
                "collection and makes hosted's row",
                "streams.b.incremental: a collection is read as one window from its cursor; only start and "
                "lookback_days",
                "streams.c.collection: the template names no collection; the source's settings do",
                "streams.c.incremental: a collection is read as one window from its cursor; only start and "
                "lookback_days",
            }));
}
