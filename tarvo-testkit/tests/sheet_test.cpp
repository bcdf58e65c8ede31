// The provider sheet: every block's keys, defaults and refusals.
#include "testkit/sheet/sheet.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tarvo_testkit::sheet;

constexpr const char* kHead =
    "provider: Acme\n"
    "docs: https://docs.acme.test\n"
    "hosts: [api.acme.test]\n"
    "errors: {body: {message: \"{{ message }}\"}, unknown_params: refuse}\n"
    "endpoints:\n"
    "  e:\n";

// A sheet whose one endpoint `e` holds `block`, each of its lines indented
// under the endpoint; the block's first line is line 7.
std::string with_endpoint(const std::string& block) {
  std::string out = kHead;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\n', pos);
    if (end == std::string::npos) end = block.size();
    out += "    " + block.substr(pos, end - pos) + "\n";
    pos = end + 1;
  }
  return out;
}

Sheet read_ok(const std::string& text) {
  auto r = Sheet::read(text);
  EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error());
  return r ? std::move(*r) : Sheet{};
}

const Endpoint& endpoint_of(const Sheet& s) { return s.endpoints.at(0).second; }

struct Case {
  std::string text;
  std::string error;
};

void expect_refusals(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = Sheet::read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(SheetRead, TopLevelReadsWithDefaults) {
  auto s = read_ok(std::string(kHead) + "    {get: /items, docs: d, envelope: {items: x}}\n");
  EXPECT_EQ(s.provider, "Acme");
  EXPECT_EQ(s.hosts, std::vector<std::string>{"api.acme.test"});
  EXPECT_FALSE(s.port);
  EXPECT_FALSE(s.violation_status);
  EXPECT_FALSE(s.sign_in);
  EXPECT_FALSE(s.auth.query);
  EXPECT_FALSE(s.auth.refused);
  EXPECT_TRUE(s.headers.empty());
  EXPECT_TRUE(s.styles.empty());
  EXPECT_EQ(s.errors.body->dump(), R"({"message":"{{ message }}"})");
  EXPECT_EQ(s.errors.unknown_params, Unknown::Refuse);
  auto t = read_ok(
      "provider: 42\ndocs: d\nhosts: ~\nport: 8080\nviolation_status: ~\nsign_in: ~\nauth: ~\nheaders: ~\n"
      "errors: {body: ~, unknown_params: record}\nstyles: ~\nendpoints: ~\n");
  EXPECT_EQ(t.provider, "42");
  EXPECT_TRUE(t.hosts.empty());
  EXPECT_EQ(t.port, 8080);
  EXPECT_TRUE(t.errors.body->is_null());
  EXPECT_EQ(t.errors.unknown_params, Unknown::Record);
  EXPECT_TRUE(t.endpoints.empty());
  for (const char* null_auth : {"nULL", "Null", "~", "{}", ""}) {
    auto u = read_ok(std::string(kHead) + "    {}\nauth: " + null_auth + "\n");
    EXPECT_FALSE(u.auth.query || u.auth.header || u.auth.refused || u.auth.client_credentials || u.auth.basic)
        << null_auth;
  }
}

TEST(SheetRead, TopLevelRefusals) {
  expect_refusals({
      {"~\n", "missing field `provider`"},
      {"", "the file ends before any document: missing field `provider`"},
      {"# nothing\n", "the file ends before any document: missing field `provider`"},
      {"provider: a\nendpoints: {}\n", "missing field `docs` at line 2 column 1"},
      {"provider: a\ndocs: d\nhosts: []\nendpoints: {}\n", "missing field `errors` at line 4 column 1"},
      {"provider: a\ndocs: d\nhosts: []\nerrors: ~\nendpoints: {}\n",
       "errors: missing field `body` at line 4 column 1"},
      {"provider: a\ndocs: d\nhosts: []\nerrors: {body: x}\nendpoints: {}\n",
       "errors: missing field `unknown_params` at line 4 column 10"},
      {"provider: a\ndocs: d\nhosts: []\nerrors: {body: x, unknown_params: Refuse}\nendpoints: {}\n",
       "errors.unknown_params: unknown variant `Refuse`, expected one of refuse, record at line 4 column 35"},
      {"provider: a\ndocs: d\nhosts: []\nerrors: {body: x, unknown_params: refuse}\n",
       "missing field `endpoints` at line 4 column 1"},
      {"provider: ~\n", "provider: invalid type: null, expected a string at line 1 column 11"},
      {"provider: a\nport: 70000\n", "port: invalid value: integer `70000`, expected u16 at line 2 column 7"},
      {"provider: a\nPort: 1\n",
       "Port: unknown field `Port`, expected one of provider, docs, hosts, port, violation_status, sign_in, auth, "
       "headers, errors, bigquery, styles, endpoints at line 2 column 1"},
      {"provider: a\nhosts: api.acme.test\n",
       "hosts: invalid type: string \"api.acme.test\", expected a sequence at line 2 column 8"},
      {"provider: a\nauth: ''\n", "auth: invalid type: string \"\", expected a mapping at line 2 column 7"},
      {"provider: a\nauth: []\n", "auth: invalid type: sequence, expected a mapping at line 2 column 7"},
      {"provider: a\nauth: 'null'\n", "auth: invalid type: string \"null\", expected a mapping at line 2 column 7"},
      {"provider: a\nauth: !!str\n", "auth: invalid type: string \"\", expected a mapping at line 2 column 7"},
      {"provider: a\nauth: 5\n", "auth: invalid type: integer `5`, expected a mapping at line 2 column 7"},
      {"provider: a\nprovider: b\n", "duplicate mapping key: provider at line 2 column 1"},
  });
}

TEST(SheetRead, AuthAndHeaderBlocks) {
  auto s = read_ok(
      "provider: a\ndocs: d\nhosts: []\nerrors: {body: x, unknown_params: refuse}\nendpoints: {}\n"
      "auth:\n  header: X-Key\n  schemes: [Bearer, Token]\n  basic: true\n"
      "  refused: {status: 401, message: Token expired, code: 7}\n"
      "  client_credentials:\n    post: /oauth/token\n    docs: d\n    expires_in: -1\n"
      "    answer: {scope: read, token_type: bearer}\n    refused: {status: 400, body: ~}\n"
      "headers:\n  X-Version: {equals: \"2024\", refused: {status: 400}}\n");
  EXPECT_EQ(s.auth.header, "X-Key");
  EXPECT_EQ(s.auth.schemes, (std::vector<std::string>{"Bearer", "Token"}));
  EXPECT_TRUE(s.auth.basic);
  EXPECT_EQ(s.auth.refused->status, 401);
  EXPECT_EQ(s.auth.refused->fields->dump(), R"({"message":"Token expired","code":7})");
  const auto& cc = *s.auth.client_credentials;
  EXPECT_EQ(cc.expires_in, -1);
  EXPECT_EQ(cc.answer.at(0).first, "scope");
  EXPECT_EQ(cc.answer.at(1).first, "token_type");
  EXPECT_TRUE(cc.refused.body->is_null());
  EXPECT_FALSE(cc.basic);
  EXPECT_EQ(s.headers.at(0).second.equals, "2024");
  EXPECT_EQ(s.headers.at(0).second.refused.fields->dump(), "{}");

  const std::string head = "provider: a\ndocs: d\nhosts: []\nerrors: {body: x, unknown_params: refuse}\n";
  expect_refusals({
      {head + "auth: {Query: k}\n",
       "auth.Query: unknown field `Query`, expected one of query, header, schemes, basic, refused, "
       "client_credentials, refresh_token, oidc_signin, service_account at line 5 column 8"},
      {head + "auth: {answer: {}}\n",
       "auth.answer: unknown field `answer`, expected one of query, header, schemes, basic, refused, "
       "client_credentials, refresh_token, oidc_signin, service_account at line 5 column 8"},
      {head + "auth: {basic: yes}\n",
       "auth.basic: invalid type: string \"yes\", expected a boolean at line 5 column 15"},
      {head + "auth: {client_credentials: {}}\n", "auth.client_credentials: missing field `post` at line 5 column 28"},
      {head + "auth:\n  client_credentials: {post: /t, docs: d, expires_in: 1}\n",
       "auth.client_credentials: missing field `refused` at line 6 column 43"},
      {head + "auth:\n  client_credentials: {post: /t, docs: d, expires_in: 1.5}\n",
       "auth.client_credentials.expires_in: invalid type: floating point `1.5`, expected i64 at line 6 column 55"},
      {head + "auth:\n  client_credentials: {post: /t, docs: d, expires_in: 1, refused: {status: 400, error: x}}\n",
       "auth.client_credentials.refused.error: unknown field `error`, expected one of status, body at line 6 "
       "column 81"},
      {head + "auth:\n  client_credentials: {post: /t, docs: d, expires_in: 1, refused: {status: 400}}\n",
       "auth.client_credentials.refused: missing field `body` at line 6 column 68"},
      {head + "auth: {refused: {Status: 401}}\n", "auth.refused: missing field `status` at line 5 column 18"},
      {head + "auth: {refused: {status: 401, status: 402}}\n", "duplicate mapping key: status at line 5 column 31"},
      {head + "headers:\n  X-Version: ~\n", "headers.X-Version: missing field `equals` at line 5 column 1"},
      {head + "headers:\n  X-Version: {equals: a}\n", "headers.X-Version: missing field `refused` at line 6 column 15"},
  });
}

TEST(SheetRead, EndpointReadsEveryKey) {
  auto s = read_ok(with_endpoint(R"(get: /items/{id}
style: [paged]
docs: https://docs.acme.test/items
kind: object
fixture: items
params: [fields, "expand*"]
required: [account]
filters:
  status: {field: state, json: "", all: any, absent_omits: [archived]}
  zeta: {field: z}
  alpha: {field: a}
filter: {field: meta.updated, format: iso, ops: {until: lt, since: gte}}
paging: {style: page, param: page, size_default: 20, size_max: 100}
order: {by: created}
envelope: {data: "{{ records }}", more: false}
where: {id: "{id}"}
missing: {status: 404, message: no such item}
parent: {param: id, fixture: accounts, key: id, missing: {status: 404}}
expandable: [customer]
embeds:
  lines: {fixture: lines, key: order_id, size: 0, envelope: ~}
report: {dimensions: dims, allowed: [], ratio: {ctr: [clicks, impressions]}, mean: {cpc: clicks}}
series: {ids: ids, max_ids: 5, key: campaign, max_days: -1, metrics: {basic: [clicks]}, item: {id: "{{ id }}"}}
hands_out: token
handed_only: true
body_params: false)"));
  const Endpoint& e = endpoint_of(s);
  EXPECT_EQ(e.get, "/items/{id}");
  EXPECT_FALSE(e.post);
  EXPECT_EQ(e.kind, Kind::Object);
  EXPECT_EQ(e.params, (std::vector<std::string>{"fields", "expand*"}));
  ASSERT_EQ(e.filters.size(), 3u);
  EXPECT_EQ(e.filters[0].second.json, "");
  EXPECT_EQ(e.filters[1].first, "zeta");
  EXPECT_EQ(e.filters[2].first, "alpha");
  EXPECT_FALSE(e.filters[1].second.json);
  EXPECT_EQ(e.filter->format, TimeFormat::Iso);
  EXPECT_EQ(e.filter->ops.at(0), (std::pair<std::string, Bound>{"until", Bound::Lt}));
  EXPECT_EQ(e.paging->style, PagingStyle::Page);
  EXPECT_FALSE(e.paging->id);
  EXPECT_FALSE(e.paging->size_refused);
  EXPECT_FALSE(e.paging->as_asked);
  EXPECT_FALSE(e.order->newest_first);
  EXPECT_EQ((*e.envelope)->dump(), R"({"data":"{{ records }}","more":false})");
  EXPECT_EQ(e.missing->fields->dump(), R"({"message":"no such item"})");
  EXPECT_TRUE(e.embeds.at(0).second.envelope->is_null());
  EXPECT_EQ(e.report->ratio.at(0).second, (Ratio{"clicks", "impressions"}));
  EXPECT_FALSE(e.report->metrics);
  EXPECT_EQ(e.series->max_days, -1);
  EXPECT_FALSE(e.series->groups);
  ASSERT_EQ(e.series->metrics.size(), 1u);
  EXPECT_EQ(e.series->metrics[0].second, std::vector<std::string>{"clicks"});
  EXPECT_TRUE(e.handed_only);
  EXPECT_TRUE(e.takes("expand[customer]"));
  EXPECT_TRUE(e.takes("since"));
  EXPECT_TRUE(e.takes("page"));
  EXPECT_TRUE(e.takes("account"));
  EXPECT_TRUE(e.takes("id"));
  EXPECT_TRUE(e.takes("dims"));
  EXPECT_FALSE(e.takes("limit"));
  EXPECT_FALSE(e.takes("expan"));

  for (const char* empty : {"{}", "~"}) {
    auto t = read_ok(std::string(kHead) + "    " + empty + "\n");
    const Endpoint& n = endpoint_of(t);
    EXPECT_FALSE(n.get || n.post || n.docs || n.kind || n.envelope || n.paging || n.graphql || n.export_);
    EXPECT_TRUE(n.params.empty() && n.filters.empty() && n.where.empty() && n.style.empty());
    EXPECT_FALSE(n.body_params || n.handed_only);
  }
  auto nulls = read_ok(with_endpoint("params: ~\nfilters: ~\nget: ~\nkind: ~\npaging: ~\nreport_job: ~\nexport: ~"));
  EXPECT_TRUE(endpoint_of(nulls).params.empty());
  EXPECT_FALSE(endpoint_of(nulls).report_job);
}

// The keys of lists that are not one JSON value a page: JSON lines, pages
// counted from another number, and paging sessions.
// A series names the request parameter that picks its metric groups under
// `groups`, and lists the groups themselves, each with its record fields,
// under `metrics`, which every series gives.
TEST(SheetRead, SeriesGroupsNameTheParameterAndMetricsTheGroups) {
  Sheet s = read_ok(
      with_endpoint("series: {ids: i, max_ids: 2, key: k, groups: metric_groups, metrics: {zeta: [b, a], alpha: "
                    "[c]}, item: 1}"));
  const Endpoint& e = endpoint_of(s);
  ASSERT_TRUE(e.series);
  EXPECT_EQ(e.series->groups, "metric_groups");
  ASSERT_EQ(e.series->metrics.size(), 2u);
  EXPECT_EQ(e.series->metrics[0].first, "zeta");
  EXPECT_EQ(e.series->metrics[0].second, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(e.series->metrics[1].first, "alpha");

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {with_endpoint("series: {ids: i, max_ids: 1, key: k, item: 1}"),
       "endpoints.e.series: missing field `metrics` at line 7 column 42"},
      {with_endpoint("series: {ids: i, max_ids: 1, key: k, groups: {g: [a]}, metrics: {}, item: 1}"),
       "endpoints.e.series.groups: invalid type: map, expected a string at line 7 column 50"},
      {with_endpoint("series: {ids: i, max_ids: 1, key: k, metrics: g, item: 1}"),
       "endpoints.e.series.metrics: invalid type: string \"g\", expected a map at line 7 column 51"},
  };
  for (const auto& c : cases) {
    auto r = Sheet::read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(SheetRead, LinesFirstPageAndSession) {
  auto s = read_ok(
      with_endpoint("get: /engage\ndocs: d\nenvelope: x\nlines: true\n"
                    "paging: {style: page, param: page, first: 0, session: session_id, size_default: 2, size_max: 9}"));
  const Endpoint& e = endpoint_of(s);
  EXPECT_TRUE(e.lines);
  EXPECT_EQ(e.paging->first, 0u);
  EXPECT_EQ(e.paging->session, "session_id");
  EXPECT_TRUE(e.takes("session_id"));

  auto plain =
      read_ok(with_endpoint("get: /x\ndocs: d\nenvelope: x\npaging: {style: page, param: p, "
                            "size_default: 1, size_max: 1, session: ~}"));
  EXPECT_FALSE(endpoint_of(plain).lines);
  EXPECT_EQ(endpoint_of(plain).paging->first, 1u);
  EXPECT_FALSE(endpoint_of(plain).paging->session);
}

TEST(SheetRead, EndpointRefusals) {
  expect_refusals({
      {with_endpoint("Get: /x"),
       "endpoints.e.Get: unknown field `Get`, expected one of get, post, style, docs, kind, fixture, params, "
       "required, filters, filter, paging, order, envelope, answer_headers, refreshed, retention, where, missing, "
       "parent, "
       "expandable, "
       "embeds, graphql, report_job, report_poll, export, body_params, report, series, gaql, bigquery, hands_out, "
       "handed_only, "
       "lines, hidden, withheld, logic_trees at line 7 column 5"},
      {with_endpoint("lines: ~"), "endpoints.e.lines: invalid type: null, expected a boolean at line 7 column 12"},
      {with_endpoint("docs: a\ndocs: b"), "duplicate mapping key: docs at line 8 column 5"},
      {with_endpoint("kind: many"),
       "endpoints.e.kind: unknown variant `many`, expected one of object, list at line 7 column 11"},
      {with_endpoint("body_params: ~"),
       "endpoints.e.body_params: invalid type: null, expected a boolean at line 7 column 18"},
      {with_endpoint("params: fields"),
       "endpoints.e.params: invalid type: string \"fields\", expected a sequence at line 7 column 13"},
      {with_endpoint("filters: {status: ~}"), "endpoints.e.filters.status: missing field `field` at line 7 column 5"},
      {with_endpoint("filters: {status: {Field: s}}"),
       "endpoints.e.filters.status.Field: unknown field `Field`, expected one of field, json, all, absent_omits, "
       "restli "
       "at line 7 column 24"},
      {with_endpoint("filters: {status: {field: s, absent_omits: archived}}"),
       "endpoints.e.filters.status.absent_omits: invalid type: string \"archived\", expected a sequence at line 7 "
       "column 48"},
      {with_endpoint("filter: {format: iso}"), "endpoints.e.filter: missing field `field` at line 7 column 14"},
      {with_endpoint("filter: {field: t, format: iso}"), "endpoints.e.filter: missing field `ops` at line 7 column 24"},
      {with_endpoint("filter: {field: t, format: ISO, ops: {}}"),
       "endpoints.e.filter.format: unknown variant `ISO`, expected one of unix, date, iso, unix_ms at line 7 column "
       "32"},
      {with_endpoint("filter: {field: t, format: iso, ops: {since: ge}}"),
       "endpoints.e.filter.ops.since: unknown variant `ge`, expected one of gt, gte, lt, lte at line 7 column 50"},
      {with_endpoint("filter: {field: t, format: \" iso\", ops: {}}"),
       "endpoints.e.filter.format: unknown variant ` iso`, expected one of unix, date, iso, unix_ms at line 7 column "
       "32"},
      {with_endpoint("paging: {}"), "endpoints.e.paging: missing field `style` at line 7 column 13"},
      {with_endpoint("paging: {style: page}"), "endpoints.e.paging: missing field `param` at line 7 column 14"},
      {with_endpoint("paging: {style: page, param: p}"),
       "endpoints.e.paging: missing field `size_default` at line 7 column 27"},
      {with_endpoint("paging: {style: page, param: p, size_default: 1}"),
       "endpoints.e.paging: missing field `size_max` at line 7 column 37"},
      {with_endpoint("paging: {style: 2, param: p}"),
       "endpoints.e.paging.style: unknown variant `2`, expected one of after_id, offset, page, time_cursor, "
       "before_time at "
       "line 7 column 21"},
      {with_endpoint("paging: {style: page, param: ~}"),
       "endpoints.e.paging.param: invalid type: null, expected a string at line 7 column 34"},
      {with_endpoint("paging: {style: page, param: p, size_default: -1, size_max: 2}"),
       "endpoints.e.paging.size_default: invalid value: integer `-1`, expected u64 at line 7 column 51"},
      {with_endpoint("paging: {style: page, param: p, size_default: 1, size_max: 2.5}"),
       "endpoints.e.paging.size_max: invalid type: floating point `2.5`, expected u64 at line 7 column 64"},
      {with_endpoint("paging: {style: page, param: p, limit: 1}"),
       "endpoints.e.paging.limit: unknown field `limit`, expected one of style, param, id, size_param, "
       "size_default, size_max, as_asked, size_refused, first, session, reach, most at line 7 column 37"},
      {with_endpoint("paging: {style: page, param: p, size_default: 1, size_max: 2, first: -1}"),
       "endpoints.e.paging.first: invalid value: integer `-1`, expected u64 at line 7 column 74"},
      {with_endpoint("paging: {style: page, param: p, size_default: 1, size_max: 2, session: [s]}"),
       "endpoints.e.paging.session: invalid type: sequence, expected a string at line 7 column 76"},
      {with_endpoint("order: {by: x, direction: up}"),
       "endpoints.e.order.direction: unknown field `direction`, expected one of by, newest_first, param, unknown, "
       "words, unasked, then at "
       "line 7 column 20"},
      {with_endpoint("embeds: {lines: ~}"), "endpoints.e.embeds.lines: missing field `fixture` at line 7 column 5"},
      {with_endpoint("embeds: {lines: {Fixture: l}}"),
       "endpoints.e.embeds.lines.Fixture: unknown field `Fixture`, expected one of fixture, key, size, envelope at "
       "line 7 column 22"},
      {with_endpoint("embeds: {lines: {fixture: l, key: k, size: -1, envelope: x}}"),
       "endpoints.e.embeds.lines.size: invalid value: integer `-1`, expected u64 at line 7 column 48"},
      {with_endpoint("parent: {fixture: f, key: k, missing: {status: 404}}"),
       "endpoints.e.parent: missing field `param` at line 7 column 34"},
      {with_endpoint("parent: {param: p, fixture: f, key: k, missing: ~}"),
       "endpoints.e.parent.missing: missing field `status` at line 7 column 44"},
      {with_endpoint("report: {}"), "endpoints.e.report: missing field `dimensions` at line 7 column 13"},
      {with_endpoint("report: {dimensions: d}"), "endpoints.e.report: missing field `allowed` at line 7 column 14"},
      {with_endpoint("report: {dimensions: d, Allowed: []}"),
       "endpoints.e.report.Allowed: unknown field `Allowed`, expected one of dimensions, allowed, metrics, "
       "allowed_metrics, value_objects, keys, sum, ratio, mean at line 7 column 29"},
      {with_endpoint("report: {dimensions: d, allowed: [], ratio: {ctr: [clicks]}}"),
       "endpoints.e.report.ratio.ctr: invalid length 1, expected a list of two fields (numerator, denominator) at "
       "line 7 column 55"},
      {with_endpoint("series: {}"), "endpoints.e.series: missing field `ids` at line 7 column 13"},
      {with_endpoint("series: {ids: i, max_ids: 1, key: k, metrics: {}}"),
       "endpoints.e.series: missing field `item` at line 7 column 42"},
      {with_endpoint("series: {ids: i, max_id: 1}"),
       "endpoints.e.series.max_id: unknown field `max_id`, expected one of ids, max_ids, key, max_days, groups, "
       "metrics, item at line 7 column 22"},
      {with_endpoint("series: {ids: i, max_ids: 1.5}"),
       "endpoints.e.series.max_ids: invalid type: floating point `1.5`, expected u64 at line 7 column 31"},
  });
}

TEST(SheetRead, GraphqlExportReportJobAndSignIn) {
  auto s = read_ok(with_endpoint("post: /graphql\ngraphql:\n  roots:\n    b: ~\n    a: {kind: bulk_run, args: [id]}\n"
                                 "  size_max: 18446744073709551615\n  extensions: {b: 1, a: 2}\n"
                                 "  bulk: {download: \"https://f.test/{n}\", typenames: ~}") +
                   "  exp:\n    post: /export\n    export: {fixture: f, columns: ~, download: \"/x/{n}\", answer: ~}\n"
                   "  job:\n    post: /jobs\n    report_job:\n      kind: report.kind\n      fixtures: {daily: stats}\n"
                   "      columns: report.columns\n      start: {year: s.y, month: s.m, day: s.d}\n"
                   "      end: {day: e.d, month: e.m, year: e.y}\n      day: date\n      answer: {id: \"{{ id }}\"}\n"
                   "      download: /files/{n}\n"
                   "  poll:\n    post: /poll\n    report_poll: {id: job.id, answer: ~}\n"
                   "sign_in: {service: acme, token_prefix: acme-, expires_in: 3600, refresh: 'keep'}\n");
  const auto& g = *s.endpoints.at(0).second.graphql;
  EXPECT_EQ(g.roots.at(0).first, "b");
  EXPECT_EQ(g.roots.at(0).second.kind, RootKind::Connection);
  EXPECT_FALSE(g.roots.at(0).second.fixture);
  EXPECT_EQ(g.roots.at(1).second.kind, RootKind::BulkRun);
  EXPECT_EQ(g.size_max, 18446744073709551615ull);
  EXPECT_EQ((*g.extensions)->dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(g.bulk->running_polls, 1u);
  EXPECT_TRUE(g.bulk->typenames.empty());
  const auto& x = *s.endpoints.at(1).second.export_;
  EXPECT_TRUE(x.columns.empty());
  EXPECT_TRUE(x.answer->is_null());
  EXPECT_EQ(x.not_ready, 0u);
  const auto& j = *s.endpoints.at(2).second.report_job;
  EXPECT_EQ(j.end.year, "e.y");
  EXPECT_TRUE(j.header.empty());
  EXPECT_FALSE(j.footer);
  EXPECT_TRUE(s.endpoints.at(3).second.report_poll->answer->is_null());
  EXPECT_EQ(s.sign_in->refresh, Refresh::Keep);
  EXPECT_FALSE(s.sign_in->refused);

  const std::string head = "provider: a\ndocs: d\nhosts: []\nerrors: {body: x, unknown_params: refuse}\n";
  expect_refusals({
      {with_endpoint("graphql: {}"), "endpoints.e.graphql: missing field `roots` at line 7 column 14"},
      {with_endpoint("graphql: {roots: {}}"), "endpoints.e.graphql: missing field `size_max` at line 7 column 15"},
      {with_endpoint("graphql: {roots: {}, size_max: -1}"),
       "endpoints.e.graphql.size_max: invalid value: integer `-1`, expected u64 at line 7 column 36"},
      {with_endpoint("graphql: {roots: {}, size_max: 18446744073709551616}"),
       "endpoints.e.graphql.size_max: invalid value: floating point `18446744073709551616`, expected u64 at line 7 "
       "column 36"},
      {with_endpoint("graphql: {Extensions: 1}"),
       "endpoints.e.graphql.Extensions: unknown field `Extensions`, expected one of roots, size_max, extensions, "
       "bulk at line 7 column 15"},
      {with_endpoint("graphql: {roots: {a: {kind: edge}}, size_max: 1}"),
       "endpoints.e.graphql.roots.a.kind: unknown variant `edge`, expected one of connection, object, bulk_run, "
       "bulk_cancel, node at line 7 column 33"},
      {with_endpoint("graphql: {roots: {}, size_max: 1, bulk: {}}"),
       "endpoints.e.graphql.bulk: missing field `download` at line 7 column 45"},
      {with_endpoint("graphql: {roots: {}, size_max: 1, bulk: {download: x}}"),
       "endpoints.e.graphql.bulk: missing field `typenames` at line 7 column 46"},
      {with_endpoint("graphql: {roots: {}, size_max: 1, bulk: {download: x, typenames: {}, running_polls: "
                     "4294967296}}"),
       "endpoints.e.graphql.bulk.running_polls: invalid value: integer `4294967296`, expected u32 at line 7 column "
       "89"},
      {with_endpoint("export: {not_ready: 1}"), "endpoints.e.export: missing field `fixture` at line 7 column 14"},
      {with_endpoint("export: {fixture: f, columns: [], download: d, answer: 1, notready: 1}"),
       "endpoints.e.export.notready: unknown field `notready`, expected one of fixture, columns, download, answer, "
       "not_ready at line 7 column 63"},
      {with_endpoint("report_job: {kind: k, fixtures: {}, columns: c, start: {year: y, month: m, day: d}, end: {year: "
                     "y, month: m, day: d}, day: d, answer: ~}"),
       "endpoints.e.report_job: missing field `download` at line 7 column 131"},
      {with_endpoint("report_job: {fixtures: {}}"), "endpoints.e.report_job: missing field `kind` at line 7 column 18"},
      {with_endpoint("report_job: {kind: ~}"),
       "endpoints.e.report_job.kind: invalid type: null, expected a string at line 7 column 24"},
      {with_endpoint("report_job: {kind: k, fixtures: {}, columns: c, start: {year: y, month: m}}"),
       "endpoints.e.report_job.start: missing field `day` at line 7 column 70"},
      {with_endpoint("report_job: {kind: k, fixtures: {}, columns: c, start: }"),
       "endpoints.e.report_job.start: missing field `year` at line 7 column 53"},
      {with_endpoint("report_job: {kind: k, title: t}"),
       "endpoints.e.report_job.title: unknown field `title`, expected one of kind, fixtures, columns, start, end, "
       "start_text, end_text, not_after_today, today_zone, retention_days, day, answer, download, header, footer, "
       "scope, format, allowed_columns "
       "at line 7 column 27"},
      {with_endpoint("report_poll: {id: x}"), "endpoints.e.report_poll: missing field `answer` at line 7 column 19"},
      {head + "endpoints: {}\nsign_in: {}\n", "sign_in: missing field `service` at line 6 column 10"},
      {head + "endpoints: {}\nsign_in: {service: s, expires_in: 1}\n",
       "sign_in: missing field `token_prefix` at line 6 column 23"},
      {head + "endpoints: {}\nsign_in: {service: s, token_prefix: p, expires_in: 1, refresh: Keep}\n",
       "sign_in.refresh: unknown variant `Keep`, expected one of rotate, keep, refuse at line 6 column 64"},
      {head + "endpoints: {}\nsign_in: {service: s, token_prefix: p, expires_in: 1, refresh: ~}\n",
       "sign_in.refresh: invalid type: null, expected one of rotate, keep, refuse at line 6 column 64"},
      {head + "endpoints: {}\nsign_in: {service: s, token_prefix: p, expires_in: ~}\n",
       "sign_in.expires_in: invalid type: null, expected i64 at line 6 column 52"},
      {head + "endpoints: {}\nsign_in: {Service: s}\n",
       "sign_in.Service: unknown field `Service`, expected one of service, token_prefix, expires_in, refresh, "
       "refused, signing at line 6 column 11"},
  });
}

TEST(SheetRead, MergeKeysLayAnchoredKeysIntoAnEndpoint) {
  auto s = read_ok(std::string(kHead) +
                   "    &common {docs: d, envelope: {items: x}}\n"
                   "  f:\n    <<: *common\n    get: /f\n    docs: own\n");
  const Endpoint& f = s.endpoints.at(1).second;
  EXPECT_EQ(f.get, "/f");
  EXPECT_EQ(f.docs, "own");
  EXPECT_TRUE(f.envelope);
}

TEST(SheetRead, DepthIsCountedInJsonValuesToo) {
  auto nested = [](int levels) {
    // The top mapping, endpoints and e make three levels.
    std::string v;
    for (int i = 3; i < levels; ++i) v += "[";
    for (int i = 3; i < levels; ++i) v += "]";
    return std::string(kHead) + "    envelope: " + v + "\n";
  };
  EXPECT_TRUE(Sheet::read(nested(64)));
  auto r = Sheet::read(nested(65));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("budget breached: nesting depth 65 (limit 64) at line 7")) << r.error();
}

class SheetLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tk_sheet_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& text) {
    std::ofstream(dir_ / "provider.yaml", std::ios::binary) << text;
    return dir_ / "provider.yaml";
  }
  std::filesystem::path dir_;
};

TEST_F(SheetLoad, StylesLieUnderTheEndpointsOwnKeys) {
  auto p = write(
      "provider: a\ndocs: d\nhosts: []\nerrors: {body: x, unknown_params: refuse}\n"
      "styles:\n  listed: {docs: style-docs, params: [a], envelope: {items: x}, body_params: true}\n"
      "  later: {docs: later-docs, params: [b], where: {k: v}}\n"
      "endpoints:\n  e: {get: /e, style: [listed, later], params: [c], where: {k: w}}\n"
      "  f: {get: /f, style: [listed], docs: own}\n");
  auto s = Sheet::load(p);
  ASSERT_TRUE(s) << s.error().chain();
  const Endpoint& e = s->endpoints.at(0).second;
  EXPECT_EQ(e.docs, "later-docs");
  EXPECT_EQ(e.params, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(e.where.at(0).second, "w");
  EXPECT_TRUE(e.body_params);
  EXPECT_EQ(s->endpoints.at(1).second.docs, "own");
}

TEST_F(SheetLoad, OnlyAListAnswersInLines) {
  struct Case {
    const char* endpoint;
    const char* problem;  // none: the sheet loads
  } cases[] = {
      {"{get: /e, docs: d, envelope: x, lines: true}", nullptr},
      {"{get: /e, docs: d, style: [lined], envelope: x}", nullptr},
      {"{get: /e, docs: d, kind: object, lines: true}", "endpoints.e: only a list answers in lines"},
      {"{post: /e, docs: d, lines: true, graphql: {roots: {a: {}}, size_max: 1}}",
       "endpoints.e: only a list answers in lines"},
      {"{post: /e, docs: d, envelope: x, style: [lined], export: {fixture: f, columns: [], download: x, answer: ~}}",
       "endpoints.e: only a list answers in lines"},
  };
  for (const auto& c : cases) {
    auto p = write(std::string("provider: a\ndocs: d\nhosts: []\nerrors: {body: x, unknown_params: refuse}\n"
                               "styles: {lined: {lines: true}}\nendpoints:\n  e: ") +
                   c.endpoint + "\n");
    auto s = Sheet::load(p);
    if (!c.problem) {
      ASSERT_TRUE(s) << c.endpoint << ": " << s.error().chain();
      EXPECT_TRUE(s->endpoints.at(0).second.lines);
    } else {
      ASSERT_FALSE(s) << c.endpoint;
      EXPECT_EQ(s.error().chain(), p.string() + ":\n" + c.problem);
    }
  }
}

TEST_F(SheetLoad, ReportsEveryProblemOfTheCompletedEndpoints) {
  auto p = write(
      "provider: a\ndocs: d\nhosts: []\nerrors: {body: x, unknown_params: refuse}\n"
      "endpoints:\n  both: {get: /a, post: /a, docs: d, kind: object}\n  none: {docs: d, kind: object}\n"
      "  bare: {get: /b, style: [gone]}\n  odd: {get: /o, docs: d, kind: object, order: {newest_first: true}}\n");
  auto s = Sheet::load(p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), p.string() +
                                   ":\nendpoints.both: give get or post\nendpoints.none: give get or post\n"
                                   "endpoints.bare.style: no style gone\n"
                                   "endpoints.bare: name the provider's docs page (docs:)\n"
                                   "endpoints.bare: a list needs an envelope\n"
                                   "endpoints.odd.order: give by or param");
  // An endpoint's own problems come in one order: its docs, its path, its
  // envelope.
  auto q = write(
      "provider: a\ndocs: d\nhosts: []\nerrors: {body: x, unknown_params: refuse}\n"
      "endpoints:\n  blank: {kind: list}\n");
  auto blank = Sheet::load(q);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().chain(), q.string() +
                                       ":\nendpoints.blank: name the provider's docs page (docs:)\n"
                                       "endpoints.blank: give get or post\n"
                                       "endpoints.blank: a list needs an envelope");
  auto r = write("provider: a\n");
  auto t = Sheet::load(r);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().chain(), r.string() + ": missing field `docs` at line 1 column 1");
  auto u = Sheet::load(dir_ / "absent.yaml");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().chain(),
            "reading " + (dir_ / "absent.yaml").string() + ": No such file or directory (os error 2)");
}

}  // namespace

TEST(SheetGlob, OneStarAtMost) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*", "", true},         {"*", "anything", true},  {"page*", "page", true},   {"page*", "page[size]", true},
      {"page*", "pag", false}, {"ab*ba", "aba", false},  {"ab*ba", "abba", true},   {"a*b*", "axb*", true},
      {"a*b*", "axbx", false}, {"limit", "limit", true}, {"limit", "Limit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(SheetTakes, NamesAnEndpointReads) {
  auto sheet = Sheet::read(with_endpoint(
      "get: /x\ndocs: d\nenvelope: {}\nparams: ['filter[*]']\nwhere: {account: '{account}', shop: '{{shop}}', "
      "owner: 'user}'}\npaging: {style: page, param: p, size_param: limit, size_default: 1, size_max: 1, session: "
      "sid}"));
  ASSERT_TRUE(sheet) << sheet.error();
  const Endpoint& e = sheet->endpoints.front().second;
  struct Case {
    const char* name;
    bool taken;
  } cases[] = {
      {"filter[state]", true}, {"filter", false}, {"account", true}, {"shop", true}, {"user", true},
      {"owner", false},        {"limit", true},   {"p", true},       {"sid", true},
  };
  for (const auto& c : cases) EXPECT_EQ(e.takes(c.name), c.taken) << c.name;
}
