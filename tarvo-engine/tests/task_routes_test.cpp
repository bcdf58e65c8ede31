// The to-do routes on a served engine: a to-do made from a title, a stale
// revision, today's list with a repeating to-do's new occurrence, the
// acting party from its header, and bad inputs refused with their sentence
// and nothing stored.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/api/requests.hpp"
#include "engine/control/control_db.hpp"
#include "served_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;

class TaskRoutes : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start();
    serve();
  }
  rt::http::Response send(std::string_view method, const std::string& target, const std::string& body,
                          std::vector<rt::http::Header> headers = {}) {
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    auto r = rt::http::request_unix(served->socket(), method, target, body, headers);
    EXPECT_TRUE(r) << target;
    return r ? *r : rt::http::Response{.status = 0};
  }
  Json json(const rt::http::Response& r) { return Json::parse(r.body, nullptr, false); }
  // Rows of the to-do tables, to show that a refusal stored nothing.
  std::string stored() {
    std::string out;
    for (const char* table : {"tasks", "task_events", "task_checklist_items", "task_tag_links"}) {
      out += std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
    }
    out += std::to_string(count("SELECT COALESCE(SUM(revision), 0) FROM tasks"));
    return out;
  }
  std::int64_t count(const std::string& sql) {
    return state_->control().with([&](sqlite::Connection& c) -> std::int64_t {
      auto st = c.prepare(sql);
      if (!st || !st->step().value_or(false)) return -1;
      return st->column_int64(0).value_or(-1);
    });
  }
};

TEST_F(TaskRoutes, ATitleMakesAnInboxToDoAndAStaleRevisionIsRefused) {
  auto made = send("POST", "/v1/tasks", R"({"title":"Call Ana"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  auto t = json(made);
  EXPECT_EQ(t["kind"], "todo");
  EXPECT_EQ(t["list"], "inbox");
  EXPECT_EQ(t["status"], "open");
  EXPECT_EQ(t["position"], 1);
  EXPECT_EQ(t["revision"], 1);
  const std::string id = t["id"];
  auto events = json(call("GET", "/v1/tasks/" + id + "/events"))["data"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["eventType"], "created");
  EXPECT_EQ(events[0]["payload"], Json::object());
  EXPECT_EQ(events[0]["actorType"], "user");
  EXPECT_EQ(json(call("GET", "/v1/tasks?view=inbox"))["data"][0]["id"], id);

  auto first = send("PATCH", "/v1/tasks/" + id, R"({"title":"Call Ana back","expectedRevision":1})");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(json(first)["revision"], 2);
  auto again = send("PATCH", "/v1/tasks/" + id, R"({"title":"Call Bo","expectedRevision":1})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(json(again)["error"], "This task changed since it was opened. Reload it and try again.");
  EXPECT_EQ(json(call("GET", "/v1/tasks/" + id))["title"], "Call Ana back");

  EXPECT_EQ(call("DELETE", "/v1/tasks/" + id).status, 204u);
  auto gone = call("DELETE", "/v1/tasks/" + id);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(json(gone)["error"], "no task " + id);
  EXPECT_EQ(call("POST", "/v1/tasks/empty-trash").status, 204u);
}

TEST_F(TaskRoutes, TodaysListShowsARepeatingToDosNewOccurrence) {
  auto made = send("POST", "/v1/tasks?today=2026-03-10",
                   R"({"title":"Water plants","list":"anytime","repeat":{"type":"fixed","unit":"day","every":1}})");
  ASSERT_EQ(made.status, 201u) << made.body;
  EXPECT_EQ(json(made)["whenDate"], "2026-03-10");
  EXPECT_EQ(json(made)["repeat"], Json::parse(R"({"type":"fixed","unit":"day","every":1,"anchor":"2026-03-10"})"));
  auto today = json(call("GET", "/v1/tasks?view=today&today=2026-03-11"))["data"];
  std::vector<std::string> days;
  for (const auto& t : today) days.push_back(t["title"].get<std::string>() + "@" + t["whenDate"].get<std::string>());
  EXPECT_EQ(days, (std::vector<std::string>{"Water plants@2026-03-10", "Water plants@2026-03-11"}));
  EXPECT_EQ(today[1]["createdBy"], "system");
  EXPECT_EQ(today[1]["repeatTemplateId"], json(made)["repeatTemplateId"]);
  auto sidebar = json(call("GET", "/v1/tasks/sidebar?today=2026-03-11"));
  EXPECT_EQ(sidebar["today"], 2);
  auto found = json(call("GET", "/v1/tasks/search?q=plants"))["data"];
  EXPECT_EQ(found.size(), 3u) << "the occurrences, never the template";
  for (int i = 0; i < 32; ++i) send("POST", "/v1/tasks", R"({"title":"bulk"})");
  EXPECT_EQ(json(call("GET", "/v1/tasks/search?q=bulk"))["data"].size(), 30u);
  EXPECT_EQ(json(call("GET", "/v1/tasks/search?q=bulk&limit=31&other=1"))["data"].size(), 31u);
}

TEST_F(TaskRoutes, WithoutTodayTheDayIsTheClocksInTheMachinesZone) {
  served.reset();
  start({.machine_zone = [] { return std::optional<std::string>("Europe/Paris"); }});
  state_->control().set_clock([] {
    using namespace std::chrono;
    return sys_days{year{2026} / 3 / 9} + hours{23} + minutes{30};
  });
  // Asked through the router: the restarted engine is not served.
  auto made = ask("POST", "/v1/tasks", R"({"title":"Late","evening":true})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(made.status, 201u) << made.body;
  EXPECT_EQ(json(made)["whenDate"], "2026-03-10") << "00:30 in Paris";
  EXPECT_EQ(json(made)["createdAt"], "2026-03-09T23:30:00Z");
}

TEST_F(TaskRoutes, TheActorHeaderNamesWhoActed) {
  struct Case {
    std::vector<rt::http::Header> headers;
    const char* type;
    Json id;
  } cases[] = {
      {{{"x-qel-actor", "agent:  Claude "}}, "agent", "Claude"},
      {{{"X-Qel-Actor", "agent:\tCodex\t"}}, "agent", "Codex"},
      {{{"x-qel-actor", "agent:" + std::string(100, 'n')}}, "agent", std::string(100, 'n')},
      {{{"x-qel-actor", "agent:"}}, "user", nullptr},
      {{{"x-qel-actor", "agent:   "}}, "user", nullptr},
      {{{"x-qel-actor", "Agent:Claude"}}, "user", nullptr},
      {{{"x-qel-actor", "claude"}}, "user", nullptr},
      // An AI tool whose name is not ASCII is still an AI tool; one whose
      // name is not text is one without a name.
      {{{"x-qel-actor", "agent:Cl\xc3\xa9o"}}, "agent", "Cl\xc3\xa9o"},
      {{{"x-qel-actor", "agent:Cl\xe9o"}}, "agent", "AI client"},
      {{}, "user", nullptr},
  };
  for (const auto& c : cases) {
    auto made = send("POST", "/v1/tasks", R"({"title":"x"})", c.headers);
    ASSERT_EQ(made.status, 201u) << made.body;
    EXPECT_EQ(json(made)["createdBy"], c.type);
    auto events = json(call("GET", "/v1/tasks/" + json(made)["id"].get<std::string>() + "/events"))["data"];
    EXPECT_EQ(events[0]["actorType"], c.type) << (c.headers.empty() ? "" : c.headers[0].value);
    EXPECT_EQ(events[0]["actorId"], c.id) << (c.headers.empty() ? "" : c.headers[0].value);
  }
  // The one reader keeps the workspace connectors' text form, cut at 80.
  rt::http::Request long_name;
  long_name.headers = {{"x-qel-actor", "agent:" + std::string(100, 'n')}};
  EXPECT_EQ(tarvo_engine::api::actor_name(long_name), "agent:" + std::string(80, 'n'));
}

TEST_F(TaskRoutes, BadInputsAreRefusedWithTheirSentenceAndNothingStored) {
  auto project = json(send("POST", "/v1/tasks", R"({"kind":"project","title":"Launch"})"));
  const std::string id = project["id"];
  auto before = stored();
  struct Case {
    const char* method;
    std::string target, body;
    unsigned status;
    std::string answer;  // the JSON error, or the start and part of the plain refusal
  } cases[] = {
      {"GET", "/v1/tasks?view=Inbox", "", 400, R"(unknown list "Inbox")"},
      {"GET", "/v1/tasks?view=area:", "", 400, R"(unknown list "area:")"},
      {"GET", "/v1/tasks?view=Inbox&today=2026-02-30", "", 400, R"(unknown list "Inbox")"},
      {"GET", "/v1/tasks?view=today&today=2026-02-30", "", 400,
       R"(today must be a day as YYYY-MM-DD, not "2026-02-30")"},
      {"POST", "/v1/tasks?today=2026-02-30", R"({"title":"x","kind":"bogus"})", 400,
       R"(today must be a day as YYYY-MM-DD, not "2026-02-30")"},
      {"POST", "/v1/tasks/reorder", R"({"ids":[")" + id + R"("],"order":"Today"})", 400,
       R"(order is list or today, not "Today")"},
      {"PATCH", "/v1/tasks/" + id, R"({"status":"completed","children":"maybe"})", 400,
       R"(children is complete or cancel, not "maybe")"},
      {"POST", "/v1/tasks", R"({"title":"x","due":"2026-03-01"})", 422,
       "Failed to deserialize the JSON body into the target type|unknown field `due`, expected one of `kind`, "
       "`title`, `notes`, `list`, `whenDate`, `evening`, `deadline`, `areaId`, `projectId`, `headingId`, `tagIds`, "
       "`checklist`, `status`, `assignee`, `repeat`"},
      {"PATCH", "/v1/tasks/" + id, R"({"kind":"todo"})", 422, "unknown field `kind`"},
      {"PATCH", "/v1/tasks/" + id, R"({"repeat":{"type":"fixed","unit":"day","every":1,"hour":2}})", 422,
       "unknown field `hour`"},
      {"POST", "/v1/tasks", R"({})", 422, "missing field `title`"},
      {"POST", "/v1/tasks/reorder", R"({"id":[]})", 422, "unknown field `id`, expected `ids` or `order`"},
      {"GET", "/v1/tasks", "", 400, "Failed to deserialize query string"},
      {"GET", "/v1/tasks/search?q=x&limit=-1", "", 400, "Failed to deserialize query string"},
      {"PATCH", "/v1/tasks/" + id, R"({"whenDate":"soon"})", 400,
       R"(whenDate must be a day as YYYY-MM-DD, not "soon")"},
      {"PATCH", "/v1/tasks/nope", R"({})", 404, "no task nope"},
      {"POST", "/v1/task-tags", R"({"title":"  "})", 400, "a tag needs a title"},
      {"POST", "/v1/task-areas/reorder", R"({"ids":["nope"]})", 404, "no area nope"},
      {"GET", "/v1/task-areas", "", 405, ""},
      {"POST", "/v1/tasks", R"({"title":")" + std::string(2'097'152, 'x') + "\"}", 413,
       "Failed to buffer the request body"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    auto parsed = json(r);
    if (!parsed.is_discarded() && parsed.contains("error")) {
      EXPECT_EQ(parsed["error"], c.answer) << c.target;
    } else {
      auto bar = c.answer.find('|');
      EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, bar == std::string::npos ? c.answer.size() : bar)) ||
                  r.body.find(c.answer) != std::string::npos)
          << r.body;
      if (bar != std::string::npos) {
        EXPECT_NE(r.body.find(c.answer.substr(bar + 1)), std::string::npos) << r.body;
      }
    }
    EXPECT_EQ(stored(), before) << c.method << " " << c.target << " " << c.body;
  }
}

TEST_F(TaskRoutes, AreasAndTagsAreArrangedThroughTheirRoutes) {
  auto tag = send("POST", "/v1/task-tags", R"({"title":"Work"})");
  ASSERT_EQ(tag.status, 201u) << tag.body;
  auto child =
      send("POST", "/v1/task-tags", R"({"title":"Calls","parentId":")" + json(tag)["id"].get<std::string>() + "\"}");
  ASSERT_EQ(child.status, 201u) << child.body;
  const std::string child_id = json(child)["id"];
  EXPECT_EQ(json(send("PATCH", "/v1/task-tags/" + child_id, "{}"))["parentId"], json(tag)["id"]);
  EXPECT_EQ(json(send("PATCH", "/v1/task-tags/" + child_id, R"({"parentId":null})"))["parentId"], nullptr);
  EXPECT_EQ(json(call("GET", "/v1/task-tags"))["data"].size(), 2u);
  auto area = send("POST", "/v1/task-areas", R"({"title":"Home"})");
  ASSERT_EQ(area.status, 201u) << area.body;
  const std::string area_id = json(area)["id"];
  auto tagged = send("PATCH", "/v1/task-areas/" + area_id, R"({"tagIds":[")" + child_id + "\"]}");
  EXPECT_EQ(json(tagged)["tagIds"], Json::array({child_id}));
  EXPECT_EQ(json(send("PATCH", "/v1/task-areas/" + area_id, R"({"title":"House"})"))["tagIds"],
            Json::array({child_id}));
  auto chore = json(send("POST", "/v1/tasks", R"({"title":"Mow","areaId":")" + area_id + "\"}"));
  auto deleted = send("DELETE", "/v1/task-areas/" + area_id, "", {{"x-qel-actor", "agent:Claude"}});
  EXPECT_EQ(deleted.status, 204u) << deleted.body;
  auto events = json(call("GET", "/v1/tasks/" + chore["id"].get<std::string>() + "/events"))["data"];
  EXPECT_EQ(events.back()["eventType"], "trashed");
  EXPECT_EQ(events.back()["actorId"], "Claude");
  EXPECT_EQ(json(call("GET", "/v1/tasks?view=trash"))["data"].size(), 1u);
  EXPECT_EQ(send("DELETE", "/v1/task-tags/" + child_id, "").status, 204u);
  EXPECT_EQ(send("DELETE", "/v1/task-tags/" + child_id, "").status, 404u);
}

}  // namespace
