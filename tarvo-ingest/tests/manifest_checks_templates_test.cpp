/*
 * Pins down which names the templates and bare expressions of a connector manifest may read in
 * each place, and the problem lines given for the rest. A case is YAML text appended to a shared
 * head, parsed by Manifest::parse and handed to checks::check_templates with a new Templates;
 * template_problems does this for all tests but the one that needs its own setup fields. Apart
 * from the syntax error test, results are compared as whole vectors, so a change in wording,
 * number or order of the lines breaks them. The head ends inside the setup field list, so the
 * indentation of a case decides whether it adds a field, extends setup or starts a top-level key.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/checks/template_names.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/template/templates.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using tarvo_ingest::template_::Templates;

// The head every case shares: one sensitive and one plain setup field.
constexpr const char* kHead =
    "connector: shop\nversion: 1\ndisplay_name: Shop\nhosts: [api.example.test]\n"
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields:\n"
    "    - {key: api_key, label: Key, kind: secret, sensitive: true, section: main}\n"
    "    - {key: region, label: Region, kind: text, section: main}\n";

// A stream with the given extra keys.
std::string stream(std::string_view name, std::string_view extra) {
  // Doubled braces come out of fmt as single YAML braces, while `extra` goes in as an argument, so
  // the `{{ ... }}` of its templates stays as written. With name `a` and extra `request: {url:
  // /x}` the line is `  a: {display_name: X, fetch_method: cursor_rest, output: {schema: shop/x},
  // request: {url: /x}}`. An empty `extra` adds no comma. The two leading spaces put the line
  // under a `streams:` key.
  return fmt::format("  {}: {{display_name: X, fetch_method: cursor_rest, output: {{schema: shop/x}}{}{}}}\n", name,
                     extra.empty() ? "" : ", ", extra);
}

// Returns the problem lines for the head followed by `rest`. `rest` must continue the head's YAML:
// four spaces and a dash add a setup field, two spaces add a key to setup, and no indent starts a
// new section.
std::vector<std::string> template_problems(std::string_view rest) {
  // Both texts are arguments of a plain format string, because their own braces would otherwise be
  // taken for format fields.
  auto m = Manifest::parse(fmt::format("{}{}", kHead, rest));
  // The error text is only read when the check fails, since gtest evaluates the streamed part on
  // failure alone.
  EXPECT_TRUE(m) << m.error().text();
  // EXPECT_TRUE does not stop the function and ASSERT_TRUE cannot be used in one that returns a
  // value, so this return is what keeps a failed parse from being dereferenced below. The marker
  // line then shows up in the caller's comparison.
  if (!m) return {"<did not parse>"};
  Templates templates;
  return checks::check_templates(*m, templates);
}

using Lines = std::vector<std::string>;

}  // namespace

// One manifest that reads names where they belong: `secrets` in a header and in auth, `error` and
// `status` in an error message, `config` and `cursor` in a request, `parent` in a child stream,
// `partition` in a stream with each, and `record` in a records filter. A rule that becomes too
// strict for one of these places shows here as an extra line.
TEST(ManifestTemplateNames, SoundTemplatesPass) {
  auto found = template_problems(
      "http: {base_url: 'https://api.example.test', headers: {Authorization: 'Bearer {{ secrets.api_key }}'}}\n"
      "auth: {type: api_key, in: header, name: key, value: '{{ secrets.api_key }}'}\n"
      "errors: {rules: [{status: [429], category: rate_limit, wait_seconds: \"headers['retry-after']\","
      " message: '{{ error }} ({{ status }})'}]}\n"
      "streams:\n" +
      stream("orders", "request: {url: '/v1/{{ config.region }}/orders', params: {since: '{{ cursor }}'}}") +
      stream("items", "parent: {stream: orders}, request: {url: '/v1/orders/{{ parent.id }}'}") +
      stream("shards",
             "each: {values: [a, b]}, request: {url: '/v1/{{ partition }}'},"
             " records: {filter: 'record.active'}"));
  EXPECT_EQ(found, Lines{});
}

TEST(ManifestTemplateNames, NamesOutOfPlace) {
  struct Case {
    const char* yaml;
    // The order counts. Unknown names within one text come sorted, so `{{ body }}{{ attempt }}`
    // gives `attempt` before `body`, while the keys under records.add come as written, `kind`
    // before `at`. For inner_pages the request is reported before the token, although the token is
    // written first.
    Lines lines;
  } cases[] = {
      {"streams:\n  orders: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " request: {url: '/v1?k={{ secrets.api_key }}'}}\n",
       {"streams.orders.request.url: `secrets` may be read only in auth and headers"}},
      {"http: {headers: {X-Region: '{{ secrets.region }}'}}\n",
       {"http.headers.X-Region: secrets.region is not a sensitive setup field"}},
      {"streams:\n  items: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " request: {url: '/v1/{{ parent.id }}'}}\n",
       {"streams.items.request.url: `parent` may be read only in the request of a stream with a parent"}},
      {"streams:\n  items: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " parent: {stream: orders}, records: {when: 'parent.done'}}\n",
       {"streams.items.records.when: `parent` may be read only in the request of a stream with a parent"}},
      {"streams:\n  items: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " paginator: {type: cursor, token: '{{ parent.next }}'}}\n",
       {"streams.items.paginator.token: `parent` may be read only in the request of a stream with a parent"}},
      {"vars: {day: '{{ partition }}'}\n", {"vars.day: `partition` may be read only in a stream with each"}},
      {"vars: {day: '{{ slice.start }}'}\n",
       {"vars.day: `slice` may be read only in the request of a stream whose windows read in slices"}},
      {"vars: {day: '{{ lookup.ids }}'}\n", {"vars.day: `lookup` may be read only in a lookup's request"}},
      {"vars: {day: '{{ record.id }}'}\n", {"vars.day: `record` may be read only in an options list's choices"}},
      {"streams:\n  s: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " inner_pages: {list: a, token: '{{ rec.next }}', items: b, request: {url: '/v1/{{ records }}'}, next: ''}}\n",
       {"streams.s.inner_pages.request.url: unknown name `records`",
        "streams.s.inner_pages.token: unknown name `rec`"}},
      // The keys a page sets on its records read the page, not a record.
      {"streams:\n  s: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " records: {add: {kind: '{{ record.kind }}', at: '{{ pages.token }}'}}}\n",
       {"streams.s.records.add.kind: `record` may be read only in an options list's choices",
        "streams.s.records.add.at: unknown name `pages`"}},
      {"vars: {day: '{{ body }}{{ attempt }}'}\n",
       {"vars.day: unknown name `attempt`", "vars.day: unknown name `body`"}},
      {"errors: {default_message: '{{ error }} {{ config.x }}'}\n", {"errors.default_message: unknown name `config`"}},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the streamed YAML tells which row
  // it was.
  for (const auto& c : cases) EXPECT_EQ(template_problems(c.yaml), c.lines) << c.yaml;
}

// The counterpart of the refusals above: the same scoped names, each now inside the scope that
// grants it, must give no line at all. When a scope is changed, both tests need a look, since one
// catches a rule that is too wide and the other a rule that is too narrow.
TEST(ManifestTemplateNames, ScopedNamesPassInTheirScopes) {
  const char* cases[] = {
      // A lookup's request reads `lookup`; a sliced stream's request reads `slice`.
      "streams:\n  s: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
      " lookup: {batch: 5, id: id, results: '', request: {url: '/v1?ids={{ lookup.ids }}'}, into: d}}\n",
      "streams:\n  s: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
      " request: {url: '/v1?from={{ slice.start }}'}, incremental: {start: '2024-01-01',"
      " window: {step_days: 1, split: {when: 'true', slices: {key: '{{ record.id }}', rows: 10}}}}}\n",
      // Anything under a stream with each may read `partition`.
      "streams:\n  s: {display_name: X, fetch_method: cursor_rest, output: {schema: s}, each: {values: [a]},"
      " incremental: {start: '{{ partition }}'}}\n",
      // A child stream's paginator turns its pages in its request's context.
      "streams:\n  s: {display_name: X, fetch_method: cursor_rest, output: {schema: s}, parent: {stream: orders},"
      " paginator: {type: cursor, token: '{{ parent.next if page.records else \"\" }}', params: {after: '{{ page.token "
      "}}'}}}\n",
      // `record` belongs to a records filter.
      "streams:\n  s: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
      " records: {filter: 'record.active'}}\n",
      // The keys a page sets on its records read its answer and its token.
      "streams:\n  s: {display_name: X, fetch_method: cursor_rest, output: {schema: s}, each: {values: [a]},"
      " records: {add: {placement: \"{{ page.token or response.request.placement }}\", part: '{{ partition }}'}}}\n",
      // A record's further pages read the record, and their request the page's token.
      "streams:\n  s: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
      " inner_pages: {list: a.edges, token: '{{ record.a.next }}', items: data.a.edges,"
      " request: {url: '/v1/{{ record.id }}?after={{ page.token }}'}, next: '{{ response.next }}'}}\n",
      // Only `secrets.<name>` is held to the sensitive fields: a source's
      // secrets also keep what its sign-in stored, such as its tokens.
      "http: {headers: {X-Token: \"{{ secrets['access_token'] }}\", X-Pin: '{{ secrets[\"pin\"] }}'}}\n",
  };
  for (const auto* yaml : cases) EXPECT_EQ(template_problems(yaml), Lines{}) << yaml;
}

// A scoped name belongs to its own stream or list: a stream whose name
// begins with another's, and a dot, does not read the other's names.
TEST(ManifestTemplateNames, ScopesBelongToTheirOwnStreamOrList) {
  // The refused texts have paths that begin like a place where the name is allowed. In the first
  // row `streams.ads.daily.request.url` starts with `streams.ads.`, and `ads` has each, so a plain
  // prefix comparison would let `ads.daily` read `partition`. In the third, the stream
  // `ads.lookup.request.x` has a path that starts with `streams.ads.lookup.request.`, just like
  // the lookup request of `ads`. The last row does the same with two options lists under setup.
  struct Case {
    const char* yaml;
    Lines lines;
  } cases[] = {
      {"streams:\n"
       "  ads: {display_name: X, fetch_method: cursor_rest, output: {schema: s}, each: {values: [a]}}\n"
       "  ads.daily: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " request: {url: '/v1/{{ partition }}'}}\n",
       {"streams.ads.daily.request.url: `partition` may be read only in a stream with each"}},
      {"streams:\n"
       "  ads: {display_name: X, fetch_method: cursor_rest, output: {schema: s}, parent: {stream: p}}\n"
       "  ads.request.x: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " request: {url: '/v1/{{ parent.id }}'}}\n",
       {"streams.ads.request.x.request.url: `parent` may be read only in the request of a stream with a parent"}},
      {"streams:\n"
       "  ads: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " lookup: {batch: 5, id: id, results: '', request: {url: /v1}, into: d}}\n"
       "  ads.lookup.request.x: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " request: {url: '/v1/{{ lookup.ids }}'}}\n",
       {"streams.ads.lookup.request.x.request.url: `lookup` may be read only in a lookup's request"}},
      {"streams:\n"
       "  ads: {display_name: X, fetch_method: cursor_rest, output: {schema: s}, request: {url: /v1},"
       " incremental: {start: '2024-01-01', window: {step_days: 1, split: {when: 'true',"
       " slices: {key: '{{ record.id }}', rows: 10}}}}}\n"
       "  ads.request.x: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " request: {url: '/v1/{{ slice.start }}'}}\n",
       {"streams.ads.request.x.request.url: `slice` may be read only in the request of a stream whose windows read in "
        "slices"}},
      {"streams:\n"
       "  ads.inner_pages.x: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " request: {url: '/v1/{{ record.id }}'}}\n",
       {"streams.ads.inner_pages.x.request.url: `record` may be read only in an options list's choices"}},
      {"  options:\n"
       "    a: {parent: {request: {url: /p}}, request: {url: '/o/{{ parent.id }}'}, value: v, label: l}\n"
       "    a.request.x: {request: {url: '/o/{{ parent.id }}'}, value: v, label: l}\n",
       {"setup.options.a.request.x.request.url: `parent` may be read only in the request of a stream with a parent"}},
  };
  for (const auto& c : cases) EXPECT_EQ(template_problems(c.yaml), c.lines) << c.yaml;
}

// Covers the values that differ by auth type. A `secrets.<name>` must be a sensitive setup field,
// so `secrets.token` fails because the head declares no such field and `secrets.region` because
// that field is plain. No such test applies to `config.user`, which passes although the head has
// no field `user`. Being under auth is not enough for `secrets` either: token_url refuses even the
// sensitive `api_key`.
TEST(ManifestTemplateNames, SignInValuesByKind) {
  struct Case {
    const char* auth;
    // A parameter that holds a list is reported under its key without an index: the second entry
    // of `t` gives `auth.exchange.request.params.t`. Texts inside a JSON body do carry their
    // index, as the request parts test shows.
    Lines lines;
  } cases[] = {
      {"{type: bearer, token: '{{ secrets.token }}'}", {"auth.token: secrets.token is not a sensitive setup field"}},
      {"{type: basic, username: '{{ config.user }}', password: '{{ secrets.region }}'}",
       {"auth.password: secrets.region is not a sensitive setup field"}},
      {"{type: client_credentials, token_url: '{{ secrets.api_key }}', client_id: a, client_secret: b}",
       {"auth.token_url: `secrets` may be read only in auth and headers"}},
      {"{type: refresh_token, token_url: u, client_id: a, refresh_token: '{{ secrets.api_key }}',"
       " scope: '{{ nope }}'}",
       {"auth.scope: unknown name `nope`"}},
      {"{type: oauth2, service: shop, exchange: {when: '{{ ok }}', request: {url: '/x',"
       " params: {t: ['{{ config.a }}', '{{ bad }}']}}, token: t}}",
       {"auth.exchange.when: unknown name `ok`", "auth.exchange.request.params.t: unknown name `bad`"}},
  };
  for (const auto& c : cases) {
    // The row holds only the value of `auth`, so the key and the closing newline are added here.
    // The row's own braces are untouched because it is passed as an argument.
    EXPECT_EQ(template_problems(fmt::format("auth: {}\n", c.auth)), c.lines) << c.auth;
  }
}

// Writes out a whole manifest because the shared head sets `sensitive: true` on its secret field,
// which would hide what is tested: `kind: secret` alone must leave the parsed field sensitive.
TEST(ManifestTemplateNames, ASecretFieldIsReadAsASecretWithoutSayingSensitive) {
  auto m = Manifest::parse(
      "connector: shop\nversion: 1\ndisplay_name: Shop\nhosts: [api.example.test]\n"
      "setup:\n"
      "  sections: [{key: main, title: Main}]\n"
      "  fields: [{key: token, label: Token, kind: secret, section: main}]\n"
      "auth: {type: bearer, token: '{{ secrets.token }}'}\n");
  // Must be an ASSERT, as the lines below dereference `m`.
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->setup.fields[0].sensitive);
  Templates templates;
  // The flag set during parsing has to reach the template check too; without it `secrets.token`
  // would be reported as not a sensitive setup field.
  EXPECT_EQ(checks::check_templates(*m, templates), Lines{});
}

// Gives each place its own unknown letter, so the position of every line in the result can be
// traced back to the text that caused it.
TEST(ManifestTemplateNames, RequestPartsAreCheckedInOrder) {
  // The check's expectation comes first, then each request's url, params,
  // form, headers and the texts of its JSON body.
  auto found = template_problems(
      "check: {request: {url: '/me?{{ a }}'}, expect: 'response.ok and b', message: '{{ c }}'}\n"
      "streams:\n" +
      stream("s",
             "request: {method: POST, url: '/{{ d }}', params: {p: '{{ e }}'}, form: {f: '{{ f }}'},"
             " headers: {H: '{{ secrets.region }}'}, json: {q: ['{{ g }}', 1, true], n: null}}"));
  // Only the unknown part of an expression is named: `response.ok and b` gives a line for `b`
  // alone. In the JSON body the path follows keys and list positions from zero, so the text in `q`
  // is `json.q.0`, and the number, the boolean and the null beside it give no line.
  EXPECT_EQ(found, (Lines{
                       "check.expect: unknown name `b`",
                       "check.message: unknown name `c`",
                       "check.request.url: unknown name `a`",
                       "streams.s.request.url: unknown name `d`",
                       "streams.s.request.params.p: unknown name `e`",
                       "streams.s.request.form.f: unknown name `f`",
                       "streams.s.request.headers.H: secrets.region is not a sensitive setup field",
                       "streams.s.request.json.q.0: unknown name `g`",
                   }));
}

// These values are bare expressions without `{{ }}`, and the names they may read depend on the
// kind of rule. `path` is open to an error rule's `when` but not to its wait, `now` is open to the
// wait but not to the `when`, and a slow-down rule reads neither.
TEST(ManifestTemplateNames, ExpressionsOfRules) {
  struct Case {
    const char* yaml;
    // Names sort within one expression, so `body.x and attempt > 1` reports `attempt` first. For a
    // slow-down rule the range of wait_seconds is reported before its `when`. A stream's
    // records.when refuses `partition` even though the stream has each, and the wording differs
    // from the refusal for a stream without each.
    Lines lines;
  } cases[] = {
      {"errors: {rules: [{when: 'body.x and attempt > 1', category: server}]}\n",
       {"errors.rules.0.when: reads attempt; an error rule reads status, response, headers, error and path",
        "errors.rules.0.when: reads body; an error rule reads status, response, headers, error and path"}},
      {"errors: {rules: [{status: [429], category: rate_limit, wait_seconds: 'path'}]}\n",
       {"errors.rules.0.wait_seconds: reads path; a rule's wait reads status, response, headers, error and now"}},
      // A wait may count to a reset time from now; a slow-down may not.
      {"errors: {rules: [{status: [429], category: rate_limit, wait_seconds: \"headers.reset | int - (now | "
       "unix_ms | int) // 1000\"}]}\nlimits: {slow_down: [{when: 'now', wait_seconds: 1}]}\n",
       {"limits.slow_down.0.when: reads now; an answer's rule reads status, response, headers and error"}},
      {"limits: {slow_down: [{when: 'status == 429', wait_seconds: 1}, {when: 'cfg', wait_seconds: 0}]}\n",
       {"limits.slow_down.1.wait_seconds: must be at least 1",
        "limits.slow_down.1.when: reads cfg; an answer's rule reads status, response, headers and error"}},
      // The error rules' waits are read before the slow-down rules.
      {"errors: {rules: [{status: [429], category: rate_limit, wait_seconds: 'path'}]}\n"
       "limits: {slow_down: [{when: 'cfg', wait_seconds: 1}]}\n",
       {"errors.rules.0.wait_seconds: reads path; a rule's wait reads status, response, headers, error and now",
        "limits.slow_down.0.when: reads cfg; an answer's rule reads status, response, headers and error"}},
      // Rule 1 then rule 2 for one error rule, and nothing for the absent `when`.
      {"errors: {rules: [{category: server, wait_seconds: '5'}]}\n",
       {"errors.rules.0: needs status or when", "errors.rules.0.wait_seconds: only for category rate_limit"}},
      {"streams:\n  s: {display_name: X, fetch_method: cursor_rest, output: {schema: s},"
       " each: {values: [a]}, records: {when: 'partition and record.x'}}\n",
       {"streams.s.records.when: `partition` may be read only in a stream's requests",
        "streams.s.records.when: `record` may be read only in an options list's choices"}},
      {"paginators: {p: {type: page, param: page, stop_when: 'secrets.x'}}\n",
       {"paginators.p.stop_when: `secrets` may be read only in auth and headers"}},
  };
  for (const auto& c : cases) EXPECT_EQ(template_problems(c.yaml), c.lines) << c.yaml;
}

// Every text has its own letter, so the expected list shows the order in which the places are
// visited.
TEST(ManifestTemplateNames, PaginatorsAndStreamValues) {
  // Stream values are checked while the paginators are gathered, so they
  // come before every paginator's templates.
  auto found = template_problems(
      "paginators: {next: {type: next_url, from: '{{ a }}'}}\n"
      "streams:\n" +
      stream("s",
             "paginator: {type: cursor, token: '{{ b }}', params: {c: '{{ c }}'}},"
             " incremental: {start: '{{ d }}', window: {step_days: 1, zone: '{{ e }}'}},"
             " transform: {columns: {t: {from: x, wall_clock_zone: '{{ f }}',"
             " columns: {u: {from: y, wall_clock_zone: '{{ g }}'}}}}}"));
  // The columns of a transform are followed down into nested columns, hence the path
  // `columns.t.columns.u`. A paginator's parameters are reported without a `params` step: `c` is
  // `streams.s.paginator.c`, unlike a request's `request.params.p`.
  EXPECT_EQ(found, (Lines{
                       "streams.s.incremental.start: unknown name `d`",
                       "streams.s.incremental.window.zone: unknown name `e`",
                       "streams.s.transform.columns.t.wall_clock_zone: unknown name `f`",
                       "streams.s.transform.columns.t.columns.u.wall_clock_zone: unknown name `g`",
                       "paginators.next.from: unknown name `a`",
                       "streams.s.paginator.token: unknown name `b`",
                       "streams.s.paginator.c: unknown name `c`",
                   }));
}

// A text that cannot be parsed has no names to look up, so `nope`, which would be unknown in a
// well-formed template, must not add a second line.
TEST(ManifestTemplateNames, SyntaxErrorIsOneProblem) {
  auto found = template_problems("vars: {v: '{{ config. }} {{ nope }}'}\n");
  // Stops the test here on an empty result, since `found[0]` is read next.
  ASSERT_EQ(found.size(), 1u);
  // Only the path is compared, because the rest of the line is the template engine's wording.
  EXPECT_TRUE(found[0].starts_with("vars.v: ")) << found[0];
  EXPECT_EQ(found[0].find("unknown name"), std::string::npos) << found[0];
}

// The path is part of the line, so the same unknown `x` in streams `a` and `b` stays two separate
// problems and must not be merged by name.
TEST(ManifestTemplateNames, SameFaultTwiceIsReportedTwice) {
  auto found = template_problems("streams:\n" + stream("a", "request: {url: '{{ x }}'}") +
                                 stream("b", "request: {url: '{{ x }}'}"));
  EXPECT_EQ(found, (Lines{"streams.a.request.url: unknown name `x`", "streams.b.request.url: unknown name `x`"}));
}

// Runs places the other tests leave out: defaults of setup fields, options lists with and without
// a parent, and a JSON body that is one text instead of a mapping.
TEST(ManifestTemplateNames, SetupDefaultsOptionsRequestsAndTextBodies) {
  // Continues the head's field list, then its setup section.
  auto found = template_problems(
      "    - {key: since, label: S, kind: date, section: main, default: '{{ now }}{{ bogus }}'}\n"
      "    - {key: count, label: C, kind: text, section: main, default: 3}\n"
      "  options:\n"
      "    nested: {parent: {request: {url: /p}}, request: {url: '/a/{{ parent.id }}'}, value: v, label: l}\n"
      "    plain: {request: {url: '/b/{{ parent.id }}'}, value: v, label: l}\n"
      "streams:\n" +
      stream("s", "request: {method: POST, url: /q, json: '{{ body }}'}"));
  // In the `since` default `now` is accepted and only `bogus` is named; the numeric default 3
  // gives no line. A body that is a single text ends its path at `json`, with no key or index.
  // Options lists come after the streams, and only `plain` is refused `parent`, as `nested`
  // declares one.
  EXPECT_EQ(found, (Lines{
                       "setup.fields.since.default: unknown name `bogus`",
                       "streams.s.request.json: unknown name `body`",
                       "setup.options.plain.request.url: `parent` may be read only in the request of a stream with a "
                       "parent",
                   }));
}

// Tries the slice both after and before a plain subscript, `[1, :]` and `[:, 2]`, so a check that
// looks at one position only would fail.
TEST(ManifestTemplateNames, SliceAmongSubscriptsInASetupDefaultIsAProblem) {
  // Such a default once passed every check and crashed the engine when the
  // connector's setup fields were built from it.
  auto found = template_problems(
      "    - {key: since, label: S, kind: date, section: main, default: '{{ now[1, :] }}'}\n"
      "    - {key: until, label: U, kind: date, section: main, default: '{{ now[:, 2] }}'}\n");
  // Unlike the other syntax error test, this one fixes the full message, including the place in
  // brackets.
  EXPECT_EQ(found, (Lines{
                       "setup.fields.since.default: syntax error: a slice cannot be one of several subscripts (in "
                       "<string>:1)",
                       "setup.fields.until.default: syntax error: a slice cannot be one of several subscripts (in "
                       "<string>:1)",
                   }));
}
