// The write tools of the approval road carried out end to end on a served
// engine, through an MCP session: each asked for, approved by the person at
// the app, carried out once, and its effect read back from the engine's own
// records; an approval spent once and never applied to another change.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/social_store.hpp"
#include "engine/social/publish.hpp"
#include "fake_provider.hpp"
#include "served_fixture.hpp"
#include "social_fakes.hpp"
#include "support/mcp_session.hpp"

namespace {

using Json = nlohmann::ordered_json;

// A workspace connector with one stream, saved as a draft.
const char* const kConnector =
    "connector: shop_api\nversion: 1\ndisplay_name: Shop Api\ndescription: Orders\ncategory: payment\n"
    "hosts: [api.example.test]\n"
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields: [{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}]\n"
    "auth: {type: bearer, token: '{{ secrets.api_key }}'}\n"
    "http: {base_url: 'https://api.example.test'}\n"
    "check: {request: {url: /me}}\n"
    "streams:\n"
    "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders}, records: {path: data}, "
    "output: {schema: shop_api/orders, unique_keys: [id]}}\n";

class McpApprovedWrites : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start();
    serve();
    auto added =
        call("POST", "/v1/sources", Json{{"connector", "csv_upload"}, {"values", {{"table_name", "leads"}}}}.dump());
    ASSERT_EQ(added.status, 201u) << added.body;
    source = Json::parse(added.body)["source"]["id"];
    auto renamed = call("PATCH", "/v1/sources/" + source, Json{{"name", "Shop"}}.dump());
    ASSERT_EQ(renamed.status, 200u) << renamed.body;
    mcp = std::make_unique<test::McpSession>(*runtime_, dir_.path());
    mcp->initialize();
  }
  void TearDown() override {
    mcp.reset();
    ServedFixture::TearDown();
  }

 public:
  // The rows of the tables below reach these through the fixture they are given.
  using ServedFixture::job_ended;
  using ServedFixture::served;
  using ServedFixture::state_;
  Json read(const std::string& target) {
    auto r = call("GET", target);
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  unsigned status(const std::string& target) { return call("GET", target).status; }
  std::string made(const std::string& target, const Json& body) {
    auto r = call("POST", target, body.dump());
    EXPECT_EQ(r.status, 201u) << target << ": " << r.body;
    return r.status == 201 ? Json::parse(r.body)["id"].get<std::string>() : std::string();
  }
  std::string decision_status(const std::string& decision) {
    Json listed = read("/v1/decisions");
    for (const auto& d : listed["data"]) {
      if (d["id"] == decision) return d["status"];
    }
    return "-";
  }
  rt::http::Response decide(const std::string& decision, const std::string& how) {
    auto r = rt::http::request_unix(served->socket(), "POST", "/v1/decisions/" + decision + "/" + how, "",
                                    {{"x-qel-approval-key", state_->approval_key()}});
    EXPECT_TRUE(r);
    return r ? *r : rt::http::Response{.status = 0};
  }
  // The first call's decision, approved at the app.
  std::string approved(const std::string& tool, const Json& arguments) {
    Json asked = mcp->tool_answer(tool, arguments);
    EXPECT_EQ(asked["status"], "pending") << tool << ": " << asked.dump();
    std::string d = asked["decision_id"].is_string() ? asked["decision_id"].get<std::string>() : std::string();
    EXPECT_EQ(decide(d, "approve").status, 200u) << tool;
    return d;
  }
  static Json with_decision(Json arguments, const std::string& decision) {
    arguments["decision_id"] = decision;
    return arguments;
  }
  std::vector<Json> models_named(const std::string& name) {
    std::vector<Json> found;
    Json listed = read("/v1/models");
    for (const auto& m : listed["data"]) {
      if (m["name"] == name) found.push_back(m);
    }
    return found;
  }

  std::string source;
  std::unique_ptr<test::McpSession> mcp;
  // What a row's set-up expects its change to have made.
  std::string expected;
};

// One change of the approval road: what it acts on, the call, and what the
// engine's records and the answer show once it has run.
struct Road {
  std::string tool;
  // Makes what the change acts on; gives the call's arguments.
  std::function<Json(McpApprovedWrites&)> arrange;
  // Checks the records and the answer after the one approved run.
  std::function<void(McpApprovedWrites&, const Json& arguments, const Json& answer)> check;
  // The refusal of a replay when the change left nothing to plan again (the
  // item gone, its revision moved on): planning refuses it before the spent
  // decision is asked for. None gives the decision's own refusal.
  std::function<std::string(const Json& arguments)> gone = nullptr;
};

TEST_F(McpApprovedWrites, EachApprovedChangeIsMadeAsPlannedAndOnce) {
  const std::vector<Road> roads = {
      {"save_model",
       [](McpApprovedWrites&) {
         return Json{{"name", "Big orders"}, {"sqlQuery", "SELECT 1 AS n"}, {"description", "Orders over 100"}};
       },
       [](McpApprovedWrites& t, const Json&, const Json& answer) {
         auto saved = t.models_named("Big orders");
         ASSERT_EQ(saved.size(), 1u);
         EXPECT_EQ(saved[0]["sql"], "SELECT 1 AS n");
         EXPECT_EQ(saved[0]["description"], "Orders over 100");
         EXPECT_EQ(answer.dump(), Json({{"kind", "model"},
                                        {"id", saved[0]["id"]},
                                        {"name", "Big orders"},
                                        {"view", "models." + saved[0]["slug"].get<std::string>()},
                                        {"valid", true},
                                        {"created", true}})
                                      .dump());
       }},
      {"update_model",
       [](McpApprovedWrites& t) {
         std::string id = t.made("/v1/models", {{"name", "Orders"}, {"sql", "SELECT 1 AS n"}, {"description", "All"}});
         return Json{{"modelId", id}, {"name", "Orders kept"}, {"sqlQuery", "SELECT 2 AS n"}};
       },
       [](McpApprovedWrites& t, const Json& arguments, const Json& answer) {
         std::string id = arguments["modelId"];
         Json model = t.read("/v1/models/" + id);
         EXPECT_EQ(model["name"], "Orders kept");
         EXPECT_EQ(model["sql"], "SELECT 2 AS n");
         EXPECT_EQ(model["description"], "All") << "what the call did not name stays";
         EXPECT_EQ(answer["id"], id);
         EXPECT_EQ(answer["name"], "Orders kept");
         EXPECT_EQ(answer["created"], false);
       }},
      {"update_model",
       [](McpApprovedWrites& t) {
         // Named by its view: the change is made under the model's own id.
         std::string id = t.made("/v1/models", {{"name", "Refunds"}, {"sql", "SELECT 1 AS n"}});
         t.expected = id;
         return Json{{"modelId", "models." + t.read("/v1/models/" + id)["slug"].get<std::string>()},
                     {"description", "Money back"}};
       },
       [](McpApprovedWrites& t, const Json&, const Json& answer) {
         Json model = t.read("/v1/models/" + t.expected);
         EXPECT_EQ(model["name"], "Refunds");
         EXPECT_EQ(model["description"], "Money back");
         EXPECT_EQ(model["sql"], "SELECT 1 AS n");
         EXPECT_EQ(answer["id"], t.expected);
         EXPECT_EQ(answer["view"], "models." + model["slug"].get<std::string>());
       }},
      {"delete_model",
       [](McpApprovedWrites& t) {
         return Json{{"modelId", t.made("/v1/models", {{"name", "Old orders"}, {"sql", "SELECT 1 AS n"}})}};
       },
       [](McpApprovedWrites& t, const Json& arguments, const Json& answer) {
         std::string id = arguments["modelId"];
         EXPECT_EQ(t.status("/v1/models/" + id), 404u);
         EXPECT_EQ(
             answer.dump(),
             Json({{"kind", "model"}, {"id", id}, {"deleted", true}, {"message", "Deleted model Old orders."}}).dump());
       },
       [](const Json& arguments) {
         std::string id = arguments["modelId"];
         return "No model found for \"" + id + "\" (No model with this id.). Use find_items to get a current id.";
       }},
      {"delete_task",
       [](McpApprovedWrites& t) {
         return Json{{"taskId", t.made("/v1/tasks", {{"title", "Call Ana"}})}};
       },
       [](McpApprovedWrites& t, const Json& arguments, const Json& answer) {
         std::string id = arguments["taskId"];
         Json task = t.read("/v1/tasks/" + id);
         EXPECT_TRUE(task["trashedAt"].is_string()) << task.dump();
         EXPECT_EQ(answer.dump(),
                   Json({{"kind", "task"},
                         {"id", id},
                         {"trashed", true},
                         {"message", "Moved task Call Ana to the Trash. The user can restore it in qel."}})
                       .dump());
       }},
      {"delete_report",
       [](McpApprovedWrites& t) {
         return Json{{"reportId", t.made("/v1/reports/saved", {{"name", "Weekly"}})}};
       },
       [](McpApprovedWrites& t, const Json& arguments, const Json& answer) {
         std::string id = arguments["reportId"];
         EXPECT_EQ(t.status("/v1/reports/saved/" + id), 404u);
         EXPECT_EQ(
             answer.dump(),
             Json({{"kind", "report"}, {"id", id}, {"deleted", true}, {"message", "Deleted report Weekly."}}).dump());
       },
       [](const Json&) { return std::string("No saved report with this id."); }},
      {"map_model_semantics",
       [](McpApprovedWrites& t) {
         std::string id =
             t.made("/v1/models", {{"name", "Members"}, {"sql", "SELECT 'u1' AS uid, 'ana@example.com' AS mail"}});
         return Json{
             {"modelId", id}, {"dataType", "user"}, {"userIdColumn", "uid"}, {"properties", {{"email", "mail"}}}};
       },
       [](McpApprovedWrites& t, const Json& arguments, const Json& answer) {
         std::string id = arguments["modelId"];
         Json saved = t.read("/v1/models/" + id + "/user-mapping");
         EXPECT_EQ(saved["mapping"]["columnMapping"], (Json{{"user_id", "uid"}, {"email", "mail"}})) << saved.dump();
         EXPECT_TRUE(saved["mapping"]["sourceId"].is_null()) << saved.dump();
         EXPECT_EQ(answer["kind"], "model");
         EXPECT_EQ(answer["id"], id);
         EXPECT_EQ(answer["dataType"], "user");
         EXPECT_EQ(answer["mapping"], saved["mapping"]);
         EXPECT_EQ(answer["identity"], saved["identity"]) << answer.dump() << "\n" << saved.dump();
         EXPECT_EQ(answer["message"], "Mapped model Members's rows as customers.");
       }},
      {"cancel_run",
       [](McpApprovedWrites& t) {
         // A sync queued in its row that no task of this engine runs yet.
         auto queued = t.state_->control().with([&](sqlite::Connection& c) {
           return c.exec("INSERT INTO jobs (id, source_id, kind, status, trigger, created_at) VALUES ('job-1', '" +
                         t.source + "', 'source_sync', 'queued', 'manual', '2026-01-01T00:00:00Z')");
         });
         EXPECT_TRUE(queued) << queued.error().chain();
         return Json{{"jobId", "job-1"}};
       },
       [](McpApprovedWrites& t, const Json&, const Json& answer) {
         EXPECT_EQ(t.read("/v1/jobs/job-1")["status"], "canceled");
         EXPECT_EQ(answer["action"], "cancel") << answer.dump();
         EXPECT_EQ(answer["id"], "job-1");
         EXPECT_EQ(answer["state"], "cancelling");
         EXPECT_EQ(answer["message"], "Asked the job to stop.");
       },
       [](const Json&) {
         return std::string("Job job-1 is canceled; only a queued or running job can be cancelled.");
       }},
      {"delete_post",
       [](McpApprovedWrites& t) {
         EXPECT_TRUE(tarvo_engine::control::set_setting(t.state_->control(), "social_enabled", "on"));
         Json saved = t.mcp->tool_answer("save_post", {{"text", "Hello"}});
         return Json{{"postId", saved["id"]}, {"expected_revision", saved["revision"]}};
       },
       [](McpApprovedWrites& t, const Json& arguments, const Json& answer) {
         std::string id = arguments["postId"];
         EXPECT_EQ(t.status("/v1/social/posts/" + id), 404u);
         EXPECT_EQ(answer.dump(), Json({{"kind", "post"}, {"id", id}, {"deleted", true}}).dump());
       },
       [](const Json& arguments) {
         std::string id = arguments["postId"];
         return "No post found for \"" + id + "\" (No post " + id + ".). Use find_items to get a current id.";
       }},
      {"save_source",
       [](McpApprovedWrites& t) {
         return Json{{"appId", "app-src-" + t.source}, {"name", "Shop copy"}, {"scheduleMinutes", 60}};
       },
       [](McpApprovedWrites& t, const Json&, const Json& answer) {
         Json listed = t.read("/v1/sources");
         std::vector<Json> copies;
         for (const auto& s : listed["data"]) {
           if (s["name"] == "Shop copy") copies.push_back(s);
         }
         ASSERT_EQ(copies.size(), 1u) << listed.dump();
         EXPECT_EQ(copies[0]["connector"], "csv_upload");
         EXPECT_EQ(copies[0]["scheduleMinutes"], 60);
         EXPECT_EQ(answer["source"], copies[0]) << "the engine's answer, as it gave it";
       }},
      {"publish_connector",
       [](McpApprovedWrites& t) {
         Json schemas = {{"shop_api/orders", R"([{"name": "id", "type": "INT64"}])"}};
         t.mcp->tool_answer("save_connector", {{"id", "shop_api"}, {"yaml", kConnector}, {"schemas", schemas}});
         return Json{{"id", "shop_api"}};
       },
       [](McpApprovedWrites& t, const Json&, const Json& answer) {
         Json connector = t.read("/v1/workspace-connectors/shop_api");
         EXPECT_EQ(connector["latestPublishedVersion"], 1) << connector.dump();
         EXPECT_EQ(connector["hasDraft"], false);
         EXPECT_EQ(answer["id"], "shop_api") << "the engine's answer, as it gave it: " << answer.dump();
         EXPECT_EQ(answer["version"], 1);
         EXPECT_EQ(answer["status"], "published");
         EXPECT_EQ(answer["sha256"], connector["latestPublished"]["sha256"]);
       },
       [](const Json&) { return std::string("Workspace connector \"shop_api\" has no saved draft to publish."); }},
      {"schedule_post",
       [](McpApprovedWrites& t) {
         EXPECT_TRUE(tarvo_engine::control::set_setting(t.state_->control(), "social_enabled", "on"));
         auto channel =
             tarvo_engine::control::social::save_social_channel(t.state_->control(), "mastodon", "Ana", "@Ana", "Ana");
         EXPECT_TRUE(channel);
         Json saved =
             t.mcp->tool_answer("save_post", {{"text", "Hello"}, {"channels", {{{"channel_id", channel->id}}}}});
         EXPECT_EQ(saved["problems"], Json::array()) << saved.dump();
         // An hour ahead, written with an offset of its own.
         auto at = date::floor<std::chrono::seconds>(t.state_->control().now() + std::chrono::hours(1));
         t.expected = date::format("%FT%TZ", at);
         return Json{{"postId", saved["id"]},
                     {"expected_revision", saved["revision"]},
                     {"at", date::format("%FT%T+02:00", at + std::chrono::hours(2))}};
       },
       [](McpApprovedWrites& t, const Json& arguments, const Json& answer) {
         std::string id = arguments["postId"];
         Json post = t.read("/v1/social/posts/" + id);
         EXPECT_EQ(post["status"], "scheduled") << post.dump();
         EXPECT_EQ(post["scheduledAt"], t.expected);
         EXPECT_EQ(answer["id"], id) << answer.dump();
         EXPECT_EQ(answer["status"], "scheduled");
         EXPECT_EQ(answer["scheduled_at"], post["scheduledAt"]);
         EXPECT_EQ(answer["revision"], post["revision"]);
       },
       [](const Json&) { return std::string("This post changed since that revision. Read it again with get_item."); }},
      {"execute_app_operation",
       [](McpApprovedWrites& t) {
         // The person at the app lets AI tools change what the source's app holds.
         auto granted = rt::http::request_unix(
             t.served->socket(), "PATCH", "/v1/apps/app-src-" + t.source, Json{{"agentAccess", "read_write"}}.dump(),
             {{"Content-Type", "application/json"}, {"x-qel-approval-key", t.state_->approval_key()}});
         EXPECT_TRUE(granted && granted->status == 200u);
         return Json{{"appId", "app-src-" + t.source}, {"operation", "sync_source"}};
       },
       [](McpApprovedWrites& t, const Json&, const Json& answer) {
         Json record = t.read("/v1/sources/" + t.source);
         ASSERT_TRUE(record["lastJobId"].is_string()) << record.dump();
         EXPECT_EQ(answer.dump(), Json({{"sourceId", t.source}, {"job", {{"jobId", record["lastJobId"]}}}}).dump())
             << "the engine's answer, as it gave it";
         EXPECT_NE(t.job_ended(t.source, record["lastJobId"]), "still running");
       }},
      {"sync_source",
       [](McpApprovedWrites& t) {
         return Json{{"sourceId", t.source}};
       },
       [](McpApprovedWrites& t, const Json&, const Json& answer) {
         Json record = t.read("/v1/sources/" + t.source);
         ASSERT_TRUE(record["lastJobId"].is_string()) << record.dump();
         EXPECT_EQ(answer.dump(), Json({{"action", "sync"},
                                        {"kind", "source"},
                                        {"id", t.source},
                                        {"state", "active"},
                                        {"message", "Started a sync of Shop."},
                                        {"job", {{"id", record["lastJobId"]}, {"status", "queued"}}}})
                                      .dump());
         EXPECT_NE(t.job_ended(t.source, record["lastJobId"]), "still running");
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.tool);
    Json arguments = road.arrange(*this);
    std::string d = approved(road.tool, arguments);
    Json done = mcp->tool_answer(road.tool, with_decision(arguments, d));
    road.check(*this, arguments, done);
    EXPECT_EQ(decision_status(d), "used");
    // The approval is spent: a replay is refused and changes nothing more.
    EXPECT_EQ(mcp->tool_error(road.tool, with_decision(arguments, d)),
              road.gone ? road.gone(arguments)
                        : "Decision " + d + " has already run. Ask for a new approval to run it again.");
    road.check(*this, arguments, done);
  }
}

// A project goes to the Trash with the to-dos it held when the person
// approved it; one added since is not trashed unseen.
TEST_F(McpApprovedWrites, AProjectIsTrashedWithTheItemsItWasApprovedWith) {
  std::string project = made("/v1/tasks", {{"title", "Launch"}, {"kind", "project"}});
  std::string item = made("/v1/tasks", {{"title", "Write copy"}, {"projectId", project}});
  const Json arguments = {{"taskId", project}};
  std::string d = approved("delete_task", arguments);
  std::string later = made("/v1/tasks", {{"title", "Book venue"}, {"projectId", project}});
  EXPECT_EQ(mcp->tool_error("delete_task", with_decision(arguments, d)),
            "Decision " + d +
                " approved this change before it changed. Call the tool again without decision_id to ask for "
                "approval of it as it is now.");
  for (const auto& id : {project, item, later}) EXPECT_TRUE(read("/v1/tasks/" + id)["trashedAt"].is_null()) << id;
  EXPECT_EQ(decision_status(d), "approved");

  ASSERT_EQ(call("DELETE", "/v1/tasks/" + later).status / 100, 2u);
  Json done = mcp->tool_answer("delete_task", with_decision(arguments, d));
  EXPECT_EQ(done["trashed"], true) << done.dump();
  for (const auto& id : {project, item}) EXPECT_TRUE(read("/v1/tasks/" + id)["trashedAt"].is_string()) << id;
  EXPECT_EQ(decision_status(d), "used");
}

// An approval given for one item never acts on another of its kind.
TEST_F(McpApprovedWrites, AnApprovalForOneItemDoesNotActOnAnother) {
  struct Case {
    std::string tool, key, collection;
    Json one, another;
  } cases[] = {
      {"delete_report", "reportId", "/v1/reports/saved", {{"name", "Weekly"}}, {{"name", "Weekly"}}},
      {"delete_task", "taskId", "/v1/tasks", {{"title", "Call Ana"}}, {{"title", "Call Ana"}}},
      {"delete_model",
       "modelId",
       "/v1/models",
       {{"name", "Orders"}, {"sql", "SELECT 1 AS n"}},
       {{"name", "Returns"}, {"sql", "SELECT 1 AS n"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    std::string approved_for = made(c.collection, c.one);
    std::string other = made(c.collection, c.another);
    std::string d = approved(c.tool, {{c.key, approved_for}});
    EXPECT_EQ(mcp->tool_error(c.tool, {{c.key, other}, {"decision_id", d}}),
              "Decision " + d + " approved another action. Call the exact tool and arguments it was approved for.");
    EXPECT_EQ(status(c.collection + "/" + other), 200u);
    Json left = read(c.collection + "/" + other);
    EXPECT_FALSE(left.contains("trashedAt") && left["trashedAt"].is_string()) << left.dump();
    EXPECT_EQ(decision_status(d), "approved");
  }
}

// A post published with approval goes out to its network once.
class McpApprovedPublish : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    test::EngineOptions options{.settings = {{"social_enabled", "on"}}};
    options.overrides.social_bases = fake.bases();
    options.keychain = keychain;
    start(std::move(options));
    serve();
    mcp = std::make_unique<test::McpSession>(*runtime_, dir_.path());
    mcp->initialize();
  }
  void TearDown() override {
    mcp.reset();
    ServedFixture::TearDown();
  }
  Json post(const std::string& id) { return Json::parse(call("GET", "/v1/social/posts/" + id).body); }

  test::social::FakeNetworks fake;
  std::shared_ptr<test::social::RefusingKeychain> keychain = std::make_shared<test::social::RefusingKeychain>();
  std::unique_ptr<test::McpSession> mcp;
};

TEST_F(McpApprovedPublish, APostPublishedWithApprovalGoesOutOnce) {
  auto connected =
      call("POST", "/v1/social/channels",
           Json{{"network", "mastodon"}, {"fields", {{"server", "mastodon.example"}, {"token", "ma-token"}}}}.dump());
  ASSERT_EQ(connected.status, 200u) << connected.body;
  std::string channel = Json::parse(connected.body)["id"];
  Json saved = mcp->tool_answer("save_post", {{"text", "Fresh bread at 7"}, {"channels", {{{"channel_id", channel}}}}});
  std::string id = saved["id"];
  const Json arguments = {{"postId", id}, {"expected_revision", saved["revision"]}};
  Json asked = mcp->tool_answer("publish_post", arguments);
  ASSERT_EQ(asked["status"], "pending") << asked.dump();
  std::string d = asked["decision_id"];
  auto approve = rt::http::request_unix(served->socket(), "POST", "/v1/decisions/" + d + "/approve", "",
                                        {{"x-qel-approval-key", state_->approval_key()}});
  ASSERT_TRUE(approve && approve->status == 200u);
  EXPECT_EQ(fake.count("POST /api/v1/statuses"), 0u) << "nothing goes out before the approved call";

  Json repeated = arguments;
  repeated["decision_id"] = d;
  Json done = mcp->tool_answer("publish_post", repeated);
  EXPECT_EQ(done["kind"], "post") << done.dump();
  EXPECT_EQ(done["id"], id);
  EXPECT_EQ(done["status"], "scheduled") << "due now, for the publisher's next pass";
  // The scheduler's pass, each post published on this thread.
  tarvo_engine::social::publish::Publisher inline_publisher;
  inline_publisher.start = [](std::function<void()> work) {
    work();
    return true;
  };
  tarvo_engine::social::publish::tick(*state_, state_->control().now(), inline_publisher);
  Json sent = post(id);
  EXPECT_EQ(sent["status"], "published") << sent.dump();
  ASSERT_EQ(fake.count("POST /api/v1/statuses"), 1u);
  EXPECT_EQ(Json::parse(fake.calls("POST /api/v1/statuses")[0].body)["status"], "Fresh bread at 7");

  EXPECT_EQ(mcp->tool_error("publish_post", repeated),
            "This post changed since that revision. Read it again with get_item.");
  EXPECT_EQ(fake.count("POST /api/v1/statuses"), 1u);
}

}  // namespace
namespace {

// A destination file whose one action creates a contact.
const std::string kCrm =
    "destination: crm_hub\nversion: 1\ndisplay_name: CRM Hub\nhosts: [api.crm.test]\n"
    "http: {base_url: 'https://api.crm.test'}\nsetup: {sections: [], fields: []}\ncheck: {request: {url: /me}}\n"
    "objects:\n  contacts:\n    label: Contacts\n    modes: [full_refresh]\n    resend: safe\n"
    "    fields: {email: {label: Email}}\n    batch: {rows: 10}\n    request: {method: POST, url: /contacts/batch}\n"
    "    body: {rows_at: rows, row: {email: {field: email}}}\n"
    "actions:\n  create_contact:\n    label: Create contact\n    safety: mutating\n    inputs:\n"
    "      email: {label: Email, required: true}\n"
    "    request: {method: POST, url: /contacts, json: {email: '{{ inputs.email }}'}}\n";

// An approved change the far side refuses is told as failed, once.
class McpApprovedAction : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    test::EngineOptions options;
    options.overrides.connector_bases["crm_hub"] = provider_.base_url();
    start(options);
    serve();
    provider_.script(
        [](const test_support::Call&) { return test_support::Reply::json(422, R"({"error":"Email taken"})"); });
    ASSERT_EQ(call("PUT", "/v1/custom-destinations/crm_hub", Json{{"yaml", kCrm}}.dump()).status, 200u);
    auto added = state_->control().with([](sqlite::Connection& c) {
      return c.exec(
          "INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES ('d1', 'CRM', "
          "'crm_hub', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    });
    ASSERT_TRUE(added) << added.error().chain();
    mcp = std::make_unique<test::McpSession>(*runtime_, dir_.path());
    mcp->initialize();
  }
  void TearDown() override {
    mcp.reset();
    ServedFixture::TearDown();
  }
  std::string decision_status(const std::string& decision) {
    Json listed = Json::parse(call("GET", "/v1/decisions").body);
    for (const auto& d : listed["data"]) {
      if (d["id"] == decision) return d["status"];
    }
    return "-";
  }

  test_support::FakeProvider provider_;
  std::unique_ptr<test::McpSession> mcp;
};

TEST_F(McpApprovedAction, AnApprovedActionTheProviderRefusesIsToldAsFailedAndSpent) {
  Json arguments = {{"integrationId", "d1"}, {"action", "create_contact"}, {"inputs", {{"email", "a@example.com"}}}};
  Json asked = mcp->tool_answer("run_destination_action", arguments);
  ASSERT_EQ(asked["status"], "pending") << asked.dump();
  std::string d = asked["decision_id"];
  auto approve = rt::http::request_unix(served->socket(), "POST", "/v1/decisions/" + d + "/approve", "",
                                        {{"x-qel-approval-key", state_->approval_key()}});
  ASSERT_TRUE(approve && approve->status == 200u);
  EXPECT_EQ(provider_.call_count(), 0u) << "nothing is sent before the approved call";

  arguments["decision_id"] = d;
  EXPECT_EQ(mcp->tool_error("run_destination_action", arguments), R"(CRM Hub returned 422: {"error":"Email taken"})");
  EXPECT_EQ(provider_.call_count(), 1u);
  EXPECT_EQ(decision_status(d), "used") << "the approval was spent on the one try";
  EXPECT_EQ(mcp->tool_error("run_destination_action", arguments),
            "Decision " + d + " has already run. Ask for a new approval to run it again.");
  EXPECT_EQ(provider_.call_count(), 1u);
}

}  // namespace
