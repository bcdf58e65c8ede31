#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_file_fixture.hpp"
#include "ingest/destination/destination_file.hpp"
#include "support/temp_dir.hpp"

namespace {

using tarvo_ingest::destination::DestinationFile;

constexpr const char* kTop = destination_test::kFileTop;

// One object that loads, with `extra` keys added to it.
std::string object(std::string_view name, std::string_view extra = "") {
  return fmt::format(
      "  {}:\n"
      "    label: Users\n"
      "    modes: [full_refresh, hash_diff]\n"
      "    resend: safe\n"
      "    key: email\n"
      "    fields: {{email: {{label: Email}}, name: {{label: Name}}}}\n"
      "    batch: {{rows: 10}}\n"
      "    request: {{method: POST, url: /users}}\n"
      "    body: {{rows_at: rows, row: {{email: {{field: email}}, name: {{field: name}}}}}}\n"
      "{}",
      name, extra);
}

std::string users(std::string_view extra = "") { return object("users", extra); }

std::string file_with(std::string_view objects) { return fmt::format("{}objects:\n{}", kTop, objects); }

std::vector<std::string> problems(std::string_view text) {
  auto loaded = DestinationFile::load(text);
  if (loaded) return {};
  return loaded.error().problems;
}

}  // namespace

TEST(DestinationLoading, SmallFileLoadsWithItsDigest) {
  auto text = file_with(users());
  auto loaded = DestinationFile::load(text);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->id(), "acme");
  EXPECT_FALSE(loaded->custom);
  EXPECT_EQ(loaded->digest.size(), 64u);
  ASSERT_EQ(loaded->objects.size(), 1u);
  EXPECT_EQ(loaded->objects[0].first, "users");
  auto custom = DestinationFile::load_custom(text);
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->custom);
  EXPECT_EQ(custom->digest, loaded->digest);
}

TEST(DestinationLoading, EarlyStepsGiveOneProblem) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"- a\n- b\n", "a destination file is a YAML mapping"},
      {fmt::format("version: 1\ndisplay_name: Acme\nsetup: {{sections: [], fields: []}}\nobjects:\n{}", users()),
       "destination: missing"},
      {fmt::format("{}objects: {{}}\n", kTop), "destination must define at least one object or action"},
      {fmt::format("{}streams: {{s: {{display_name: S, fetch_method: snapshot, request: {{url: /s}}, output: {{schema: "
                   "local/s}}}}}}\nobjects:\n{}",
                   kTop, users("    require_one_of: [nope]\n")),
       "a destination file has objects/actions, not streams or in_place"},
      {"destination: acme\nversion: 1\nsetup: {sections: [], fields: []}\nobjects: {}\n",
       ".: missing field `display_name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(c.text), std::vector<std::string>{c.problem}) << c.text;
}

TEST(DestinationLoading, EmptyStreamListPasses) {
  auto loaded = DestinationFile::load(fmt::format("{}streams: {{}}\nobjects:\n{}", kTop, users()));
  EXPECT_TRUE(loaded) << loaded.error().text();
}

TEST(DestinationLoading, ObjectFaultsAreReportedAtTheirPlaces) {
  struct Case {
    std::string objects;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      // Two objects with the same fault give one problem each, in file order.
      {users("    require_one_of: [email]\n") + object("more", "    require_one_of: [email]\n"),
       {"objects.users.require_one_of: name two fields or more (one is `required`)",
        "objects.more.require_one_of: name two fields or more (one is `required`)"}},
      {users("    operation: {label: Mode, choices: {}}\n"),
       {"objects.users.operation.choices: name at least one choice"}},
      {users("    lookup: {request: {method: POST, url: /find}, body: {rows_at: q, row: {field: email}},\n"
             "             found: {path: r, field: email, answer: email, id: id}, missing: gone}\n"),
       {"objects.users.body.row: a lookup needs {lookup: true} in the row"}},
      // Refusals name their rows one way: by index, by matching, or by
      // their place among entries that pass `where`.
      {users("    response: {rejected: {path: errors}}\n"),
       {"objects.users.response.rejected: give index, matching with row paths, or where"}},
      {users("    response: {rejected: {path: errors, index: i, matching: {answer: a, row: [email]}}}\n"),
       {"objects.users.response.rejected: give index, matching with row paths, or where"}},
      {users("    response: {rejected: {path: events, where: {path: '', equals: failed}}}\n"),
       {"objects.users.response.rejected.where.path: empty"}},
      {users("    response: {rejected: {path: events, where: {path: status, equals: failed}}}\n"), {}},
      {users("    response: {rejected: {path: events, index: i, where: {path: status, equals: failed}}}\n"), {}},
      {users("    row_is_key: true\n"), {"objects.users.row_is_key: not with key"}},
      // A target's requests: the list is made with a POST and read with a
      // GET, and its status texts read only the status answer.
      {users("    target:\n"
             "      label: Audience\n"
             "      options: lists\n"
             "      create: {request: {method: GET, url: /c, json: {a: '{{ nope }}'}}, id: ''}\n"
             "      status:\n"
             "        request: {method: POST, url: '/s/{{ row }}'}\n"
             "        match_rate: '{{ vars.x }}'\n"
             "        size_min: '{{ '\n"
             "        size_max: '{{ response.a }}'\n"),
       {"objects.users.target.options: no setup.options list lists",
        "objects.users.target.create.request.method: a list is made with POST",
        "objects.users.target.create.request.json.a: unknown name `nope`",
        "objects.users.target.status.request.method: a status is read with GET",
        "objects.users.target.status.request.url: unknown name `row`",
        "objects.users.target.status.match_rate: reads only response, target and config",
        "objects.users.target.status.size_min: syntax error: unexpected end of input, expected end of variable block "
        "(in <string>:1)",
        "objects.users.target.create.id: empty"}},
      {users("    operation:\n"
             "      label: Mode\n"
             "      choices: {a: {label: A, remove_missing: true, finish: {method: GET, url: /f, json: {x: '{{ row "
             "}}'}}}}\n"),
       {"objects.users.operation: remove_missing needs the object's remove",
        "objects.users.operation.choices.a.finish.method: a finish request is a POST",
        "objects.users.operation.choices.a.finish.json.x: unknown name `row`"}},
      {users("    remove: {request: {method: GET, url: /r, json: {a: 1}}}\n"),
       {"objects.users.remove.request: the body is `body`, not json or form",
        "objects.users.remove.request.method: a batch is sent with POST or DELETE"}},
      {users("    response:\n"
             "      receipt: {id: i, request: {method: POST, url: '/r/{{ receipt.id }}/{{ row }}'}, status: s,\n"
             "                pending: [P], failures: f, count: c, reason: r, polls: 0, wait_seconds: 1}\n"),
       {"objects.users.response.receipt.polls: at least 1",
        "objects.users.response.receipt.request.method: a status is read with GET",
        "objects.users.response.receipt.request: unknown name `row`"}},
      // A lookup's own rules, each at its place; with both `missing` and
      // `create` given the create request is still checked.
      {users("    lookup:\n"
             "      request: {method: GET, url: /l}\n"
             "      body: {single: true, row: {e: {field: nope}, p: {position: true}}}\n"
             "      found: {path: r, field: nope, answer: a, id: id}\n"
             "      missing: gone\n"
             "      create: {request: {method: GET, url: /c}, body: {rows_at: x, row: {l: {lookup: true}}}}\n"),
       {"objects.users.body.row: a lookup needs {lookup: true} in the row",
        "objects.users.lookup.request.method: a batch is sent with POST or DELETE",
        "objects.users.lookup.body: a lookup sends rows under rows_at",
        "objects.users.lookup.found.field: no field nope", "objects.users.lookup.body.row.e: no field nope",
        "objects.users.lookup.body.row: a lookup row has no lookup or position",
        "objects.users.lookup: give missing or create",
        "objects.users.lookup.create.request.method: a batch is sent with POST or DELETE",
        "objects.users.lookup.create.body.row: a created row has no ID to look up"}},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(file_with(c.objects)), c.problems) << c.objects;
}

TEST(DestinationLoading, UnlistedHostIsRefusedWhereItIsWritten) {
  auto text = file_with(users()) +
              "actions:\n"
              "  ping: {label: Ping, request: {method: POST, url: 'https://evil.test/ping', budget: none}}\n";
  EXPECT_EQ(problems(text), (std::vector<std::string>{"actions.ping.request.url: evil.test is not in hosts",
                                                      "actions.ping.request.budget: no limit budget named none"}));
  // A host that is a template, and a relative URL, are left to the run.
  auto templated =
      file_with(users()) + "actions:\n  ping: {label: Ping, request: {url: 'https://{{ config.host }}/x'}}\n";
  EXPECT_TRUE(problems(templated).empty());
}

TEST(DestinationLoading, ActionRequestReadsOnlyItsInputsAndTheJobsNames) {
  // An input the action does not declare, or a name nothing gives, went out
  // as nothing: `POST /ping/` with `{"a":"1"}`.
  struct Case {
    std::string request;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"{method: POST, url: '/ping/{{ inputs.c }}', json: {a: '{{ inputs.a }}', b: '{{ inputs.b }}', "
       "y: '{{ nothing.here }}'}}",
       {"actions.ping.request.url: no input c", "actions.ping.request.json.b: no input b",
        "actions.ping.request.json.y: unknown name `nothing`"}},
      {"{url: '/p', params: {q: '{{ inputs[\"d\"] }}', many: ['{{ inputs.a }}', '{{ window.start }}']}}",
       {"actions.ping.request.params.q: no input d", "actions.ping.request.params.many: unknown name `window`"}},
      {"{url: '/p?k={{ secrets.key }}', headers: {X-Trace: '{{ inputs.e }}'}}",
       {"actions.ping.request.url: unknown name `secrets`", "actions.ping.request.headers.X-Trace: no input e"}},
      {"{method: POST, url: '/p', form: {f: '{{ session.id }}'}}",
       {"actions.ping.request.form.f: unknown name `session`"}},
      {"{method: POST, url: '/p', json: {list: ['{{ inputs.a }}', {deep: '{{ inputs.z | upper }}'}]}}",
       {"actions.ping.request.json.list.1.deep: no input z"}},
      {"{method: POST, url: '/p', json: {bad: '{{ inputs.a '}}", {"actions.ping.request.json.bad: "}},
      // What the run gives an action: the job's names, the inputs, the
      // idempotency key, and in headers the secrets.
      {"{method: POST, url: '/ping/{{ inputs.a }}/{{ config.region }}', params: {at: '{{ now }}', s: '{{ source.id "
       "}}'}, headers: {Authorization: 'Bearer {{ secrets.token }}', Idempotency-Key: '{{ idempotency_key }}'}, "
       "json: {a: '{{ inputs.a }}', all: '{{ inputs }}', v: '{{ vars.base }}', "
       "set: '{% set inputs = {\"q\": 1} %}{{ inputs.q }}', loop: '{% for i in [1] %}{{ i.x }}{% endfor %}'}}",
       {}},
      // The map's methods read the inputs whole.
      {"{method: POST, url: '/p', json: {g: '{{ inputs.get(\"a\", \"x\") }}', k: '{{ inputs.keys() | join(\",\") }}', "
       "i: '{% for k, v in inputs.items() %}{{ k }}{% endfor %}', v: '{{ inputs.values() | list }}'}}",
       {}},
  };
  for (const auto& c : cases) {
    auto text = file_with(users()) +
                "actions:\n  ping:\n    label: Ping\n    inputs: {a: {label: A}}\n    request: " + c.request + "\n";
    auto found = problems(text);
    if (c.problems.size() == 1 && c.problems[0].ends_with(": ")) {
      ASSERT_EQ(found.size(), 1u) << c.request;
      EXPECT_TRUE(found[0].starts_with(c.problems[0])) << found[0];
      continue;
    }
    EXPECT_EQ(found, c.problems) << c.request;
  }
}

TEST(DestinationLoading, RowTemplatesReadOnlyTheNamesARowIsRenderedWith) {
  // A row's values reach it through field nodes; `row` and `fields` are
  // given to no template, so these went out as "" and "id-" in every row.
  struct Case {
    std::string extra;  // more members of the row
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"account: '{{ row.email }}'", {"objects.users.body.row.account: unknown name `row`"}},
      {"who: {all_of: {id: 'id-{{ fields.email }}'}}", {"objects.users.body.row.who.all_of.id: unknown name `fields`"}},
      {"tags: [a, '{{ secrets.key }}']", {"objects.users.body.row.tags.1: unknown name `secrets`"}},
      {"bad: '{{ config.x '", {"objects.users.body.row.bad: "}},
      {"from: '{{ config.region }}/{{ vars.base }}/{{ settings.list }}/{{ now }}/{{ target.id }}/{{ session.id }}', "
       "plain: text, n: 3",
       {}},
  };
  for (const auto& c : cases) {
    auto text =
        file_with(fmt::format("  users:\n"
                              "    label: Users\n"
                              "    modes: [full_refresh]\n"
                              "    resend: safe\n"
                              "    fields: {{email: {{label: Email}}}}\n"
                              "    batch: {{rows: 10}}\n"
                              "    request: {{method: POST, url: /users}}\n"
                              "    body: {{rows_at: rows, row: {{email: {{field: email}}, {}}}}}\n",
                              c.extra));
    auto found = problems(text);
    if (c.problems.size() == 1 && c.problems[0].ends_with(": ")) {
      ASSERT_EQ(found.size(), 1u) << c.extra;
      EXPECT_TRUE(found[0].starts_with(c.problems[0])) << found[0];
      continue;
    }
    EXPECT_EQ(found, c.problems) << c.extra;
  }
}

TEST(DestinationLoading, TwoFaultyChoicesAreReportedOncePerChoice) {
  auto choice = [](std::string_view name) {
    return fmt::format("        {}: {{label: X, request: {{method: GET, url: '/x?{{{{ secrets.k }}}}'}}}}\n", name);
  };
  auto text = file_with(users("    operation:\n      label: Mode\n      choices:\n" + choice("a") + choice("b")));
  EXPECT_EQ(problems(text), (std::vector<std::string>{
                                "objects.users.operation.choices.a.request.method: a batch is sent with POST or DELETE",
                                "objects.users.operation.choices.a.request.url: unknown name `secrets`",
                                "objects.users.operation.choices.b.request.method: a batch is sent with POST or DELETE",
                                "objects.users.operation.choices.b.request.url: unknown name `secrets`",
                            }));
}

TEST(DestinationLoading, FromPathReportsAnUnreadableFile) {
  auto loaded = DestinationFile::load_from_path("/nonexistent/destination.yaml");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "reading /nonexistent/destination.yaml: No such file or directory");
}

TEST(DestinationLoading, CustomFolderListsItsFilesInPathOrder) {
  test::TempDir dir;
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  write(dir.path() / "b" / "destination.yaml", file_with(users()));
  write(dir.path() / "a.yml", "not: [a destination");
  write(dir.path() / "c.txt", file_with(users()));
  std::filesystem::create_directories(dir.path() / "d");
  auto found = tarvo_ingest::destination::load_custom_dir(dir.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, dir.path() / "a.yml");
  EXPECT_FALSE(found[0].second);
  EXPECT_EQ(found[1].first, dir.path() / "b" / "destination.yaml");
  ASSERT_TRUE(found[1].second) << found[1].second.error().text();
  EXPECT_TRUE(found[1].second->custom);
  EXPECT_TRUE(tarvo_ingest::destination::load_custom_dir(dir.path() / "missing").empty());
}
