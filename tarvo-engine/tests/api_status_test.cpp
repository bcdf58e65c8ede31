// GET /v1/status and GET /v1/connectors over a fresh workspace, and the
// start-up of the engine state they report on.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <date/date.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "api_fixture.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/task_runs.hpp"
#include "engine/network/network.hpp"
#include "ingest/catalog/builtin_names.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/destination/destination_file.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"

namespace {

using namespace tarvo_engine;

class Status : public test::ApiFixture {
 protected:
  std::string started_at() const {
    return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(state_->started_at()));
  }
};

TEST_F(Status, KeysInOrderWithTheirValues) {
  start();
  auto r = ask("GET", "/v1/status");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  auto info = state_->workspace().info();
  auto expected =
      fmt::format(R"({{"version":"0.3.16","build":"20261213100558-7d5e05","pid":{},"startedAt":"{}",)"
                  R"("workspace":{{"id":"{}","createdAt":"{}","path":"{}","controlDb":"{}","warehouse":"{}"}},)"
                  R"("keepAwake":{{"mode":"while_running","holding":false}},"secretsItem":"vault:{}","revision":{},)"
                  R"("adsManagerEnabled":false}})",
                  ::getpid(), started_at(), info.id, info.created_at, info.path, info.control_db, info.warehouse,
                  info.id, state_->revision());
  EXPECT_EQ(r.body, expected);
  // The revision is the control database's change counter: a change moves it.
  auto before = state_->revision();
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "time_zone", "Europe/Paris"));
  EXPECT_GT(state_->revision(), before);
  EXPECT_THAT(info.created_at, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
}

TEST_F(Status, EachAnswerIsTheWholeAnswerOfItsOwnEngineState) {
  auto expected = [this] {
    auto info = state_->workspace().info();
    return fmt::format(R"({{"version":"0.3.16","build":"20261213100558-7d5e05","pid":{},"startedAt":"{}",)"
                       R"("workspace":{{"id":"{}","createdAt":"{}","path":"{}","controlDb":"{}","warehouse":"{}"}},)"
                       R"("keepAwake":{{"mode":"while_running","holding":false}},"secretsItem":"vault:{}",)"
                       R"("revision":{},"adsManagerEnabled":false}})",
                       ::getpid(), started_at(), info.id, info.created_at, info.path, info.control_db, info.warehouse,
                       info.id, state_->revision());
  };
  start();
  EXPECT_EQ(ask("GET", "/v1/status").body, expected());
  // A change moves the revision in the next answer; the rest stays.
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "time_zone", "Europe/Paris"));
  EXPECT_EQ(ask("GET", "/v1/status").body, expected());
  // Another workspace, with its own id and start, is answered as its own.
  const std::string first = state_->workspace().info().id;
  release_state();
  std::filesystem::remove_all(folder());
  start();
  ASSERT_NE(state_->workspace().info().id, first);
  EXPECT_EQ(ask("GET", "/v1/status").body, expected());
}

TEST_F(Status, FollowsTheControllerAndTheStoredSwitch) {
  struct Case {
    std::map<std::string, std::string> settings;
    bool drafts;
    std::vector<std::string> parts;
  } cases[] = {
      {{{"keep_awake", "always"}}, false, {R"("keepAwake":{"mode":"always","holding":true})"}},
      {{{"keep_awake", "off"}}, false, {R"("keepAwake":{"mode":"off","holding":false})"}},
      {{{"keep_awake", "Always"}}, false, {R"("keepAwake":{"mode":"while_running","holding":false})"}},
      {{{"ads_manager_enabled", "on"}}, false, {R"("adsManagerEnabled":true})"}},
      {{{"ads_manager_enabled", "On"}}, false, {R"("adsManagerEnabled":false})"}},
      {{{"ads_manager_enabled", "true"}}, false, {R"("adsManagerEnabled":false})"}},
      {{}, true, {R"("secretsItem":"vault:test:)"}},
  };
  for (const auto& c : cases) {
    slog::Capture cap(slog::Level::Warn);
    start({.draft_runs = c.drafts, .settings = c.settings});
    auto r = ask("GET", "/v1/status");
    for (const auto& part : c.parts) EXPECT_THAT(r.body, ::testing::HasSubstr(part));
    EXPECT_EQ(cap.records().size(), 0u) << cap.messages().front();
    // Each case starts from a workspace of its own settings.
    release_state();
    std::filesystem::remove_all(folder());
  }
}

TEST_F(Status, OfflineSinceComesAndGoes) {
  start();
  auto t = std::chrono::sys_seconds{std::chrono::seconds(1'797'000'000)};
  network::note(false, t);
  EXPECT_THAT(ask("GET", "/v1/status").body, ::testing::HasSubstr(R"("offlineSince":"2026-12-11T14:40:00Z",)"));
  network::note(true, t + std::chrono::seconds(5));
  EXPECT_THAT(ask("GET", "/v1/status").body, ::testing::Not(::testing::HasSubstr("offlineSince")));
}

TEST_F(Status, ModeChangesShowAtOnce) {
  start();
  state_->set_keep_awake_mode(power::KeepAwakeMode::Always);
  EXPECT_THAT(ask("GET", "/v1/status").body, ::testing::HasSubstr(R"("keepAwake":{"mode":"always","holding":true})"));
  state_->set_keep_awake_mode(power::KeepAwakeMode::Off);
  EXPECT_THAT(ask("GET", "/v1/status").body, ::testing::HasSubstr(R"("keepAwake":{"mode":"off","holding":false})"));
}

// The whole answer, byte for byte, after each change of something it
// reports, asked twice each time: the second answer is the first again, and
// the next change shows at once.
TEST_F(Status, TheWholeAnswerFollowsEachChangeOfWhatItReports) {
  start();
  struct Shown {
    std::string_view mode = "while_running";
    bool holding = false;
    std::string_view offline;  // empty: online
    bool ads = false;
  };
  auto expected = [this](const Shown& s) {
    auto info = state_->workspace().info();
    std::string offline = s.offline.empty() ? std::string() : fmt::format(R"(,"offlineSince":"{}")", s.offline);
    return fmt::format(R"({{"version":"0.3.16","build":"20261213100558-7d5e05","pid":{},"startedAt":"{}",)"
                       R"("workspace":{{"id":"{}","createdAt":"{}","path":"{}","controlDb":"{}","warehouse":"{}"}},)"
                       R"("keepAwake":{{"mode":"{}","holding":{}}},"secretsItem":"vault:{}",)"
                       R"("revision":{}{},"adsManagerEnabled":{}}})",
                       ::getpid(), started_at(), info.id, info.created_at, info.path, info.control_db, info.warehouse,
                       s.mode, s.holding, info.id, state_->revision(), offline, s.ads);
  };
  const auto t = std::chrono::sys_seconds{std::chrono::seconds(1'797'000'000)};
  auto& db = state_->control();
  struct Step {
    const char* what;
    std::function<void()> change;
    Shown shown;
  } steps[] = {
      {"as started", [] {}, {}},
      {"a job runs", [&] { state_->power().set_running(1); }, {.holding = true}},
      {"the job ends", [&] { state_->power().set_running(0); }, {}},
      {"always", [&] { state_->set_keep_awake_mode(power::KeepAwakeMode::Always); }, {"always", true}},
      {"offline", [&] { network::note(false, t); }, {"always", true, "2026-12-11T14:40:00Z"}},
      {"offline again later",
       [&] { network::note(false, t + std::chrono::seconds(9)); },
       {"always", true, "2026-12-11T14:40:00Z"}},
      {"online", [&] { network::note(true, t + std::chrono::seconds(10)); }, {"always", true}},
      {"offline since a second time",
       [&] { network::note(false, t + std::chrono::seconds(20)); },
       {"always", true, "2026-12-11T14:40:20Z"}},
      {"online at last", [&] { network::note(true, t + std::chrono::seconds(30)); }, {"always", true}},
      {"another setting",
       [&] { ASSERT_TRUE(control::set_setting(db, "time_zone", "Europe/Paris")); },
       {"always", true}},
      {"ads on",
       [&] { ASSERT_TRUE(control::set_setting(db, "ads_manager_enabled", "on")); },
       {"always", true, {}, true}},
      {"off", [&] { state_->set_keep_awake_mode(power::KeepAwakeMode::Off); }, {"off", false, {}, true}},
      {"ads off", [&] { ASSERT_TRUE(control::set_setting(db, "ads_manager_enabled", "off")); }, {"off"}},
      {"while running with posts",
       [&] {
         state_->set_keep_awake_mode(power::KeepAwakeMode::WhileRunning);
         state_->power().set_posts_scheduled(true);
       },
       {"while_running", true}},
      {"no posts", [&] { state_->power().set_posts_scheduled(false); }, {}},
  };
  auto before = state_->revision();
  for (const auto& step : steps) {
    step.change();
    for (int ask_again = 0; ask_again < 2; ++ask_again) {
      auto r = ask("GET", "/v1/status");
      ASSERT_EQ(r.status, 200u) << step.what;
      EXPECT_EQ(r.body, expected(step.shown)) << step.what << ", asked " << (ask_again + 1) << " times";
    }
  }
  EXPECT_EQ(state_->revision(), before + 3);
}

TEST_F(Status, StartUpFailsJobsLeftRunning) {
  {
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{folder()});
    ASSERT_TRUE(ws);
    auto r = (*ws)->control().with([](sqlite::Connection& c) {
      return c.exec(R"(INSERT INTO jobs (id, kind, status, trigger, created_at)
                       VALUES ('j1', 'source_sync', 'running', 'manual', '2026-01-01T00:00:00Z'))");
    });
    ASSERT_TRUE(r) << r.error().chain();
  }
  slog::Capture cap;
  start();
  EXPECT_EQ(cap.count("marked jobs interrupted by the last stop as failed"), 1u);
  for (const auto& rec : cap.records()) {
    if (rec.message == "marked jobs interrupted by the last stop as failed") {
      EXPECT_EQ(rec.level, slog::Level::Warn);
      EXPECT_THAT(rec.line, ::testing::HasSubstr("count=1"));
    }
  }
  cap.clear();
  start();  // nothing was left running this time
  EXPECT_EQ(cap.count("marked jobs interrupted by the last stop as failed"), 0u);
}

TEST_F(Status, StartUpFailsChatsAndQueuesPostsAgain) {
  {
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{folder()});
    ASSERT_TRUE(ws);
    auto r = (*ws)->control().with([](sqlite::Connection& c) {
      return c.exec(R"(
        INSERT INTO chats (id, title, engine, status, created_at, updated_at) VALUES
          ('c1', 'a', 'codex', 'running', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
          ('c2', 'b', 'codex', 'idle', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
        INSERT INTO social_posts (id, status, scheduled_at, created_at, updated_at) VALUES
          ('p1', 'publishing', '2026-01-02T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
          ('p2', 'draft', NULL, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');)");
    });
    ASSERT_TRUE(r) << r.error().chain();
  }
  slog::Capture cap;
  start();
  EXPECT_EQ(cap.count("posts interrupted by the last stop publish again"), 1u);
  for (const auto& rec : cap.records()) {
    if (rec.message == "posts interrupted by the last stop publish again") {
      EXPECT_EQ(rec.level, slog::Level::Warn);
      EXPECT_THAT(rec.line, ::testing::HasSubstr("count=1"));
    }
  }
  auto rows = state_->control().with([](sqlite::Connection& c) {
    std::vector<std::string> out;
    for (auto sql :
         {"SELECT id || ' ' || status || ' ' || coalesce(error, '-') || ' ' || updated_at FROM chats ORDER BY id",
          "SELECT id || ' ' || status FROM social_posts ORDER BY id",
          "SELECT post_id || ' ' || actor || ' ' || kind || ' ' || detail FROM social_post_events"}) {
      auto st = c.cached(sql);
      EXPECT_TRUE(st);
      while (st && *(*st)->step()) out.push_back(*(*st)->column_text(0));
    }
    return out;
  });
  EXPECT_THAT(rows, ::testing::ElementsAre("c1 error qel stopped while the AI was answering. 2026-01-01T00:00:00Z",
                                           "c2 idle - 2026-01-01T00:00:00Z", "p1 scheduled", "p2 draft",
                                           "p1 qel interrupted {}"));
  cap.clear();
  start();  // nothing is left to clean up
  EXPECT_EQ(cap.count("posts interrupted by the last stop publish again"), 0u);
}

// A to-do's run is recorded with its chat before the chat's first turn is
// claimed (for Claude Code after the key is read from the Keychain). A stop
// in between left an idle chat that never held a message, and its run read
// "done" for good although the AI never saw the to-do.
TEST_F(Status, AStartFailsAToDosRunWhoseChatNeverBegan) {
  struct Case {
    const char* run;
    const char* chat_status;
    bool messages;
    const char* status;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"never-began", "idle", false, "failed", "qel stopped before this run began."},
      {"answered", "idle", true, "done", std::nullopt},
      {"cut-off", "running", true, "failed", "qel stopped while the AI was answering."},
  };
  {
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{folder()});
    ASSERT_TRUE(ws);
    std::string sql =
        "INSERT INTO tasks (id, title, assignee_type, assignee_id, created_at, updated_at) VALUES "
        "('t1', 'Check spend', 'agent', 'qel Chat', 'x', 'x');";
    for (const auto& c : cases) {
      sql += fmt::format(
          "INSERT INTO chats (id, title, engine, status, created_at, updated_at) VALUES "
          "('chat-{0}', 'Check spend', 'claude', '{1}', 'x', 'x');"
          "INSERT INTO task_runs (id, task_id, chat_id, trigger, created_at) VALUES "
          "('{0}', 't1', 'chat-{0}', 'manual', '2026-03-01T09:30:00Z');",
          c.run, c.chat_status);
      if (c.messages) {
        sql += fmt::format(
            "INSERT INTO chat_messages (chat_id, role, text, created_at) VALUES ('chat-{}', 'user', 'Do it', 'x');",
            c.run);
      }
    }
    auto r = (*ws)->control().with([&](sqlite::Connection& conn) { return conn.exec(sql); });
    ASSERT_TRUE(r) << r.error().chain();
  }
  start();
  for (const auto& c : cases) {
    auto run = control::task_run(state_->control(), c.run);
    ASSERT_TRUE(run && *run) << c.run;
    EXPECT_EQ((*run)->status, c.status) << c.run;
    EXPECT_EQ((*run)->error, c.error) << c.run;
  }
  auto in_hand = control::run_in_hand(state_->control());
  ASSERT_TRUE(in_hand);
  EXPECT_FALSE(*in_hand);
  auto events = state_->control().with([](sqlite::Connection& conn) {
    std::vector<std::string> out;
    auto st = conn.cached(
        "SELECT event_type || ' ' || payload FROM task_events WHERE event_type = 'run_failed' ORDER BY created_at");
    EXPECT_TRUE(st);
    while (st && *(*st)->step()) out.push_back(*(*st)->column_text(0));
    return out;
  });
  EXPECT_THAT(events, ::testing::ElementsAre(R"(run_failed {"error":"qel stopped before this run began."})"));
  start();  // a run failed once is not failed again
  auto again = control::task_run(state_->control(), "never-began");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->error, "qel stopped before this run began.");
}

TEST_F(Status, AStartUpCleanUpThatFailsIsAnErrorAndStartUpGoesOn) {
  struct Case {
    const char* table;
    const char* message;
  } cases[] = {
      {"jobs", "could not mark interrupted jobs: "},
      {"social_posts", "could not resume interrupted posts: Database("},
      {"chats", "could not mark interrupted chats: "},
      {"task_runs", "could not fail the to-do runs the last stop cut off: "},
  };
  for (const auto& c : cases) {
    {
      auto ws = workspace::Workspace::open(workspace::WorkspacePaths{folder()});
      ASSERT_TRUE(ws) << ws.error().chain();
      auto r = (*ws)->control().with([&](sqlite::Connection& conn) {
        return conn.exec(fmt::format("PRAGMA foreign_keys = OFF; DROP TABLE {}", c.table));
      });
      ASSERT_TRUE(r) << r.error().chain();
    }
    slog::Capture cap(slog::Level::Error);
    start();
    auto records = cap.records();
    ASSERT_EQ(records.size(), 1u) << c.table;
    EXPECT_THAT(records[0].message, ::testing::StartsWith(c.message)) << c.table;
    EXPECT_THAT(records[0].message, ::testing::HasSubstr("no such table")) << c.table;
    EXPECT_EQ(ask("GET", "/v1/status").status, 200u) << c.table;
    release_state();
    std::filesystem::remove_all(folder());
  }
}

TEST_F(Status, ConnectorListIsADataEnvelopeOfTheBuiltins) {
  start();
  auto r = ask("GET", "/v1/connectors");
  EXPECT_EQ(r.status, 200u);
  auto body = nlohmann::ordered_json::parse(r.body);
  ASSERT_TRUE(body.at("data").is_array());
  std::vector<std::string> all, ids, want;
  for (const auto& c : body["data"]) all.push_back(c.at("id").get<std::string>());
  ASSERT_EQ(all.size(), 45u);
  // The sources first: every name of the catalog's table, in its order.
  ids.assign(all.begin(), all.begin() + 30);
  for (auto name : tarvo_ingest::catalog::kBuiltinNames) want.emplace_back(name);
  EXPECT_EQ(ids, want);
  // Then BigQuery and the fourteen built-in destination files, in the
  // built-in table's order.
  std::vector<std::string> destinations(all.begin() + 30, all.end());
  std::vector<std::string> files{"bigquery"};
  for (const auto& f : tarvo_ingest::destination::bundled()) files.push_back(f.id());
  EXPECT_EQ(destinations, files);
  for (std::size_t i = 30; i < all.size(); ++i) EXPECT_EQ(body["data"][i]["role"], "destination") << all[i];
  EXPECT_EQ(body["data"][30]["name"], "Google BigQuery");
  body["data"].erase(body["data"].begin() + 30, body["data"].end());
  // Every one is a catalog name, in the catalog's order, and none twice.
  std::vector<std::string> in_order;
  for (auto name : tarvo_ingest::catalog::kBuiltinNames) {
    if (std::find(ids.begin(), ids.end(), name) != ids.end()) in_order.emplace_back(name);
  }
  EXPECT_EQ(ids, in_order);
  // Each summary's keys in their order; a date default is filled in from now.
  for (const auto& c : body["data"]) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : c.items()) keys.push_back(k);
    ASSERT_GE(keys.size(), 8u) << c["id"];
    EXPECT_EQ(
        std::vector<std::string>(keys.begin(), keys.begin() + 8),
        (std::vector<std::string>{"id", "name", "description", "role", "category", "sections", "fields", "streams"}))
        << c["id"];
    if (c["id"] != "harvest") continue;
    EXPECT_EQ(c["name"], "Harvest");
    EXPECT_EQ(c["streams"].size(), 10u);
    for (const auto& f : c["fields"]) {
      if (f["key"] == "start_date") {
        EXPECT_THAT(f["default"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}"));
      }
    }
  }
}

TEST_F(Status, ConnectorListEndsWithTheWorkspacesCustomDestinationsThatLoad) {
  start();
  auto folder = state_->workspace().paths().destinations();
  std::filesystem::create_directories(folder / "acme");
  std::ofstream(folder / "acme" / "destination.yaml")
      << "destination: acme\nversion: 1\ndisplay_name: Acme\nhosts: [api.acme.test]\n"
         "http: {base_url: 'https://api.acme.test'}\nsetup: {sections: [], fields: []}\ncheck: {request: {url: /me}}\n"
         "objects:\n  users:\n    label: Users\n    modes: [full_refresh, hash_diff]\n    resend: safe\n"
         "    key: email\n    fields: {email: {label: Email}, name: {label: Name}}\n    batch: {rows: 10}\n"
         "    request: {method: POST, url: /users}\n"
         "    body: {rows_at: rows, row: {email: {field: email}, name: {field: name}}}\n";
  std::ofstream(folder / "broken.yaml") << "destination: [";
  auto r = ask("GET", "/v1/connectors");
  ASSERT_EQ(r.status, 200u);
  auto body = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(body["data"].size(), 46u);
  EXPECT_EQ(body["data"].back()["id"], "acme");
  EXPECT_EQ(body["data"].back()["role"], "destination");
}

// The workspace's published connectors come after the built-in
// destination files and before the custom destinations, by id, each as a
// source; a connector with only a draft, or whose versions were all
// retired, is not listed.
TEST_F(Status, ConnectorListHoldsThePublishedWorkspaceConnectors) {
  start();
  auto manifest = [](const std::string& id, const std::string& name) {
    return fmt::format(
        "connector: {0}\nversion: 1\ndisplay_name: {1}\ndescription: Orders\ncategory: payment\n"
        "hosts: [api.example.test]\n"
        "setup:\n  sections: [{{key: main, title: Main}}]\n"
        "  fields: [{{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}}]\n"
        "auth: {{type: bearer, token: '{{{{ secrets.api_key }}}}'}}\n"
        "http: {{base_url: 'https://api.example.test'}}\ncheck: {{request: {{url: /me}}}}\n"
        "streams:\n  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, "
        "records: {{path: data}}, output: {{schema: {0}/orders, unique_keys: [id]}}}}\n",
        id, name);
  };
  const std::vector<rt::http::Header> json{{"Content-Type", "application/json"}};
  auto save = [&](const std::string& id, const std::string& name) {
    nlohmann::ordered_json body{{"yaml", manifest(id, name)},
                                {"schemas", {{id + "/orders", R"([{"name": "id", "type": "INT64"}])"}}}};
    auto r = ask("PUT", "/v1/workspace-connectors/" + id + "/draft", body.dump(), json);
    ASSERT_EQ(r.status, 200u) << r.body;
  };
  auto post = [&](const std::string& id, const std::string& action) {
    auto r = ask("POST", "/v1/workspace-connectors/" + id + "/" + action, "", json);
    ASSERT_EQ(r.status, 200u) << r.body;
  };
  for (const char* id : {"zeta_api", "alpha_api", "gone_api"}) {
    save(id, std::string("Shop ") + id);
    post(id, "publish");
  }
  post("gone_api", "retire");
  save("draft_api", "Draft only");
  auto folder = state_->workspace().paths().destinations();
  std::filesystem::create_directories(folder / "acme");
  std::ofstream(folder / "acme" / "destination.yaml")
      << "destination: acme\nversion: 1\ndisplay_name: Acme\nhosts: [api.acme.test]\n"
         "http: {base_url: 'https://api.acme.test'}\nsetup: {sections: [], fields: []}\ncheck: {request: {url: /me}}\n"
         "objects:\n  users:\n    label: Users\n    modes: [full_refresh, hash_diff]\n    resend: safe\n"
         "    key: email\n    fields: {email: {label: Email}}\n    batch: {rows: 10}\n"
         "    request: {method: POST, url: /users}\n"
         "    body: {rows_at: rows, row: {email: {field: email}}}\n";

  auto r = ask("GET", "/v1/connectors");
  ASSERT_EQ(r.status, 200u);
  auto data = nlohmann::ordered_json::parse(r.body)["data"];
  ASSERT_EQ(data.size(), 48u) << r.body;
  std::vector<std::string> tail;
  for (std::size_t i = 45; i < data.size(); ++i) tail.push_back(data[i]["id"]);
  EXPECT_EQ(tail, (std::vector<std::string>{"alpha_api", "zeta_api", "acme"}));
  EXPECT_EQ(data[45]["name"], "Shop alpha_api");
  EXPECT_EQ(data[45]["role"], "source");
  EXPECT_EQ(data[45]["category"], "payment");
  EXPECT_EQ(data[45]["streams"][0]["name"], "orders");
  EXPECT_FALSE(data[45].contains("draft"));
}

}  // namespace
