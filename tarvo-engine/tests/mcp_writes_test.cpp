// The write tools' dispatcher, argument checks, plans and their carrying
// out, on a recording stub of the engine API.
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "contracts/timestamp.hpp"
#include "engine/mcp/catalogue.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/descriptions.hpp"
#include "engine/mcp/tool_calls.hpp"
#include "engine/mcp/writes/at_once.hpp"
#include "engine/mcp/writes/checks.hpp"
#include "engine/mcp/writes/dashboards.hpp"
#include "engine/mcp/writes/destination_actions.hpp"
#include "engine/mcp/writes/digest.hpp"
#include "engine/mcp/writes/dispatch.hpp"
#include "engine/mcp/writes/encode.hpp"
#include "engine/mcp/writes/plan.hpp"
#include "engine/mcp/writes/post_tools.hpp"
#include "engine/mcp/writes/schedule.hpp"
#include "rt/task.hpp"
#include "support/mcp_session.hpp"
#include "support/process.hpp"

namespace {

using namespace tarvo_engine::mcp;
using test::await;
using test::Json;

// The waiting tools' descriptions must hold this text word for word: the table test looks for it
// with find and expects it exactly where the tool's road is not AtOnce. Rewording the approval
// sentence in the descriptions means rewording it here too, and the byte lengths in that test with
// it.
const std::string kApproval =
    "The user approves it in the qel app: the first call returns a `decision_id`; once approved, call again with the "
    "same arguments and `decision_id`.";

// A read of an optional text as one word, for comparing in tables.
template <class T>
std::string told(const std::expected<std::optional<T>, std::string>& read) {
  // Each of the three outcomes has its own prefix, so an empty text, shown as "text: ", cannot be
  // mistaken for an absent one, shown as "none", nor for a refusal. The outer level is the refusal
  // and must be looked at before the optional inside it is read.
  if (!read) return "refused: " + read.error();
  if (!*read) return "none";
  return "text: " + std::string(**read);
}

// Runs the write tools against a stub engine on a Unix socket in a temporary folder. A test fills
// `answers`, calls serve(), acts through dispatch() or plan(), then compares what came back and
// what the stub recorded, in order. Tests that need a late, cut or unread answer build their own
// StubEngine or a bare listener on the same socket path instead of calling serve().
class McpWrites : public ::testing::Test {
 protected:
  // The folder has to exist before anything binds the socket in it, since bind creates the socket
  // file but not its directories. The runtime comes up here, while the engine stays unset until a
  // test asks for one, so a test can choose who listens.
  void SetUp() override {
    runtime = rt::Runtime::create({.workers = 4}).value();
    std::filesystem::create_directories(folder());
  }
  // The engine goes first because it was built on this runtime; shutting the runtime down under a
  // live stub would leave it holding a runtime that no longer runs. Resetting is harmless in tests
  // that made no stub, as the pointer is then null.
  void TearDown() override {
    engine.reset();
    runtime->shutdown();
  }
  std::filesystem::path folder() const { return t.path() / "ws"; }
  std::filesystem::path socket() const { return folder() / "engine.sock"; }
  // A listener on the engine's socket that the test answers by hand; -1 when
  // it could not be made.
  int listen_in_place_of_the_engine() const {
    // bind fails on a path that already exists, and closing a listener does not remove its socket
    // file. The test that opens a new listener in each of its rounds depends on this removal.
    std::filesystem::remove(socket());
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and `addr` was zeroed, so the path stays
    // terminated. A path longer than that would be cut and the client would look for another file,
    // which is why the socket's folder and name are kept short.
    std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
    // Once listen succeeds, the kernel lets a client connect and start writing before anybody
    // calls accept. The test of a change whose time ran out depends on that: it accepts nothing,
    // and the client still connects and begins to send.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 4) != 0) {
      ::close(listener);
      return -1;
    }
    return listener;
  }
  // A new client for each call, under a fixed name that shows up in two places the tests compare:
  // the actor header "agent:Claude Code" on a recorded decision, and the agent id that a task's
  // assignee "me" turns into.
  EngineClient client() const { return EngineClient::create(socket()).value().acting_as("Claude Code"); }

  // The stub answers "METHOD path" (the whole target), then "METHOD route",
  // else 200 {}.
  void serve() {
    // The handler looks in `answers` when a request comes, not when the stub is made, so a test
    // may add or replace answers after serve() and the next call meets them. Several tests do so
    // between two calls, for instance to turn a 201 into a 400.
    engine = std::make_unique<test::StubEngine>(
        *runtime, socket(), [this](const rt::http::Request& req, rt::http::Reply reply) {
          // The whole target goes first so that a query can have an answer of its own: "GET
          // /v1/tasks?view=project:p1" is found as it stands, while a target whose query has no
          // entry falls back to the answer kept for its route.
          auto it = answers.find(req.method + " " + req.target);
          if (it == answers.end()) it = answers.find(req.method + " " + std::string(route(req.target)));
          // A request nobody prepared succeeds with an empty object, so a stray one would not fail
          // a test by itself. That is why the tests also compare the list of requests sent. It
          // also lets a decision's use pass without an entry for it.
          if (it == answers.end()) return reply(rt::http::Response::json(200, "{}"));
          reply(rt::http::Response::json(it->second.first, it->second.second));
        });
  }
  // Takes the full road of a tool call: decision_id, the tool's road, the plan or the act, and the
  // answer. It blocks the test's thread until the call has ended, so requests read afterwards are
  // complete. Without `chat` the call counts as coming from outside a chat.
  writes::WriteOutcome dispatch(const std::string& tool, Json arguments, std::optional<std::string> chat = {}) {
    return await(*runtime, writes::dispatch(client(), tool, JsonValue(std::move(arguments)), std::move(chat)));
  }
  // A connector saved whole through `with`: far more than a socket's
  // buffers hold, so its write is still going on while the engine stops
  // reading or closes.
  writes::WriteOutcome save_a_large_connector(const EngineClient& with) {
    // 16 << 20 is 16,777,216 bytes of yaml. The size is what matters: with a small body the write
    // would be finished in the socket's buffer at once, and the client could not be caught halfway
    // through sending.
    return await(*runtime,
                 writes::dispatch(with, "save_connector",
                                  JsonValue(Json{{"id", "shop"}, {"yaml", std::string(16 << 20, 'a')}}), std::nullopt));
  }
  // The client's sentence for a save whose time ran out.
  static std::string save_timed_out() {
    // The seconds come from timeout_for on the route, not from the short limit a test gives its
    // own client. A client made with 200 ms therefore still names the route's standard number of
    // seconds, and the tests can compare the full sentence without waiting that long.
    return fmt::format(
        "PUT /v1/workspace-connectors/shop/draft took longer than {} s, so qel-desktop stopped waiting. qel may be "
        "busy with a sync, a report or another query; try again in a moment.",
        timeout_for("/v1/workspace-connectors/shop/draft"));
  }
  // Stops at the plan: the reads a plan needs are sent, but no decision is recorded or used and
  // the change itself is not asked for. decision_id is not taken out on this road either, as that
  // is the dispatcher's work, so tests pass the plain arguments.
  writes::Planned plan(const std::string& tool, const Json& arguments) {
    return await(*runtime, writes::plan_write(client(), tool, arguments));
  }
  // The body of the one request sent to `route`.
  Json only_body(const std::string& route) const {
    // Fails the test when the count is not one, yet still returns, because gtest's ASSERT macros
    // cannot be used in a function that returns a value. With no request at all it gives a null
    // Json, so the caller's comparisons fail instead of reading past the end.
    auto to = engine->requests_to(route);
    EXPECT_EQ(to.size(), 1u) << route;
    return to.empty() ? Json() : Json::parse(to[0].body);
  }
  // Method and target in the order the stub received them. Comparing this whole list shows in one
  // step what was read, what was changed, in which order, and that nothing else was asked.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : engine->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Members are destroyed in reverse order, and the order here counts on it: the engine goes
  // before the `answers` its handler reads and before the runtime it runs on, and the temporary
  // folder with the socket goes last.
  test::TempDir t;
  std::unique_ptr<rt::Runtime> runtime;
  std::map<std::string, std::pair<unsigned, std::string>> answers;
  std::unique_ptr<test::StubEngine> engine;
};

// take_decision_id does two things at once: it reads the id and removes the key from the
// arguments. The key goes even when its value is refused, and null counts as no id given. A blank
// text is refused, with Unicode spaces counted as blank, but an id with other characters keeps its
// outer spaces: " x " stays " x ".
TEST(McpWriteChecks, DecisionIdForms) {
  const std::string bad = "decision_id must be the id a previous call returned.";
  struct Case {
    Json value;
    std::string taken;
  } cases[] = {
      {nullptr, "none"},
      {"", "refused: " + bad},
      {"  ", "refused: " + bad},
      {"\u3000\t", "refused: " + bad},
      {42, "refused: " + bad},
      {true, "refused: " + bad},
      {Json::array(), "refused: " + bad},
      {Json::object(), "refused: " + bad},
      {" x ", "text:  x "},
  };
  for (const auto& c : cases) {
    // decision_id is placed first to show how it is removed: the last key moves into the gap
    // instead of the others closing up. From decision_id, a, b the result is b, a. The dump is
    // compared because equality of objects may not tell one key order from another.
    Json arguments = {{"decision_id", c.value}, {"a", 1}, {"b", 2}};
    EXPECT_EQ(told(writes::take_decision_id(arguments)), c.taken) << c.value.dump();
    EXPECT_EQ(arguments.dump(), R"({"b":2,"a":1})") << "the last key takes its place, whatever the form";
  }
  Json absent = {{"a", 1}};
  EXPECT_EQ(told(writes::take_decision_id(absent)), "none");
  // When decision_id is itself the last key, nothing has to move and the others keep their order.
  Json last = {{"a", 1}, {"b", 2}, {"decision_id", "d"}};
  EXPECT_EQ(told(writes::take_decision_id(last)), "text: d");
  EXPECT_EQ(last.dump(), R"({"a":1,"b":2})");
  Json alone = {{"decision_id", "d"}};
  EXPECT_EQ(told(writes::take_decision_id(alone)), "text: d");
  // Taking the sole key leaves an empty object, not null, so the checks that follow still have an
  // object to look through.
  EXPECT_EQ(alone, Json::object());
}

// Covers the helpers the planners share: `only` for unexpected keys, `required` for texts that
// must be there, `text` for optional ones, and `revision` for expected_revision. Their sentences
// go to the AI tool as they are, so they are compared in full.
TEST(McpWriteChecks, TheFourChecks) {
  // The unexpected key is named whether it stands before or after an allowed one, and names match
  // by exact case: jobid is refused where jobId is allowed. An empty list of names accepts nothing
  // but an empty object.
  Json args = {{"force", true}, {"jobId", "j"}};
  EXPECT_EQ(writes::only(args, {"jobId"}).error(), "force isn't an argument here.");
  EXPECT_EQ(writes::only(Json{{"jobId", "j"}, {"force", 1}}, {"jobId"}).error(), "force isn't an argument here.");
  EXPECT_EQ(writes::only(Json{{"a", 1}}, {}).error(), "a isn't an argument here.");
  EXPECT_TRUE(writes::only(Json::object(), {}));
  EXPECT_EQ(writes::only(Json{{"jobid", 1}}, {"jobId"}).error(), "jobid isn't an argument here.");

  // Absent, null and blank all read as "is required", with the no-break space and the line
  // separator counted as blank, while a value of another type reads as "must be a string". An
  // accepted value comes back untrimmed, as " j 1 " shows; trimming is left to the callers that
  // want it.
  struct Required {
    Json value;
    std::expected<std::string, std::string> read;
  } required[] = {
      {nullptr, std::unexpected(std::string("jobId is required."))},
      {"", std::unexpected(std::string("jobId is required."))},
      {" \t\u00A0\u2028", std::unexpected(std::string("jobId is required."))},
      {7, std::unexpected(std::string("jobId must be a string."))},
      {Json::object(), std::unexpected(std::string("jobId must be a string."))},
      {" j 1 ", std::string(" j 1 ")},
  };
  for (const auto& c : required) {
    const Json arguments{{"jobId", c.value}};
    auto got = writes::required(arguments, "jobId");
    // Stops the test on a mismatch, since the branches below read either the value or the error of
    // `got` and reading the wrong one of an expected is not allowed.
    ASSERT_EQ(got.has_value(), c.read.has_value()) << c.value.dump();
    if (got) {
      EXPECT_EQ(std::string(*got), *c.read);
    } else {
      EXPECT_EQ(got.error(), c.read.error()) << c.value.dump();
    }
  }
  EXPECT_EQ(writes::required(Json::object(), "jobId").error(), "jobId is required.");

  // An optional text differs from a required one on blanks: null and absent are both "none", but
  // "" is a text that was given. update_model needs this difference, where an empty name is a
  // change and a null one is not.
  EXPECT_EQ(told(writes::text(Json{{"name", nullptr}}, "name")), "none");
  EXPECT_EQ(told(writes::text(Json::object(), "name")), "none");
  EXPECT_EQ(told(writes::text(Json{{"name", ""}}, "name")), "text: ");
  EXPECT_EQ(writes::text(Json{{"name", false}}, "name").error(), "name must be a string.");

  const std::string refused = "expected_revision is required: the post's revision from get_item.";
  // The cases are written as JSON text because the form of the number decides: 12 is accepted,
  // while 12.0 and 1e0 parse as floating point and are refused although they are whole. The limits
  // are those of a signed 64-bit integer: 9223372036854775807 passes and one more is refused. The
  // lowest value comes from numeric_limits, as its digits without the sign do not fit the type.
  struct Revision {
    const char* text;
    std::expected<std::int64_t, std::string> read;
  } revisions[] = {
      {R"({"expected_revision": 12})", 12},
      {R"({"expected_revision": -3})", -3},
      {R"({"expected_revision": 0})", 0},
      {R"({"expected_revision": 9223372036854775807})", 9223372036854775807},
      {R"({"expected_revision": -9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({"expected_revision": 9223372036854775808})", std::unexpected(refused)},
      {R"({"expected_revision": 18446744073709551615})", std::unexpected(refused)},
      {R"({"expected_revision": 3.0})", std::unexpected(refused)},
      {R"({"expected_revision": 12.0})", std::unexpected(refused)},
      {R"({"expected_revision": 1e0})", std::unexpected(refused)},
      {R"({"expected_revision": "12"})", std::unexpected(refused)},
      {R"({"expected_revision": null})", std::unexpected(refused)},
      {R"({"expected_revision": true})", std::unexpected(refused)},
      {R"({})", std::unexpected(refused)},
  };
  for (const auto& c : revisions) EXPECT_EQ(writes::revision(Json::parse(c.text)), c.read) << c.text;
}

// segment makes an id fit for one path segment by percent-encoding. Letters, digits, "-" and "_"
// stay; the dot and the tilde are encoded too, so "../x" becomes "%2E%2E%2Fx" and cannot climb out
// of its route. Encoding goes by UTF-8 byte, so "é" gives two escapes. Spaces are encoded, not
// trimmed.
TEST(McpWriteChecks, OneSegmentIds) {
  EXPECT_EQ(writes::segment("5f0c9a2e-1b7d-4c1e-9f00-aa11bb22cc33"), "5f0c9a2e-1b7d-4c1e-9f00-aa11bb22cc33");
  EXPECT_EQ(writes::segment("a_B-9"), "a_B-9");
  EXPECT_EQ(writes::segment("a/b?c"), "a%2Fb%3Fc");
  EXPECT_EQ(writes::segment(" x "), "%20x%20");
  EXPECT_EQ(writes::segment("../x#%~"), "%2E%2E%2Fx%23%25%7E");
  EXPECT_EQ(writes::segment("é"), "%C3%A9");
}

// Holds three sources to one another for each write tool: its description, its input schema in the
// catalogue, and its road. A tool whose road waits for approval must say so in its description and
// take a decision_id; a tool that acts at once must say it needs no approval and declare no
// decision_id.
TEST(McpWriteChecks, DescriptionsAndSchemasOfTheWriteTools) {
  // The numbers are byte lengths, since size() of a string view counts bytes and not characters.
  // Any edit to a description changes its number, so the text cannot change unnoticed. A new write
  // tool needs a row here, and the count of waiting tools below may have to grow with it.
  const std::vector<std::pair<std::string, std::size_t>> lengths = {
      {"sync_source", 312},
      {"pause_source", 226},
      {"resume_source", 201},
      {"sync_integration", 364},
      {"pause_integration", 255},
      {"resume_integration", 230},
      {"cancel_run", 219},
      {"save_model", 293},
      {"update_model", 376},
      {"delete_model", 338},
      {"map_model_semantics", 827},
      {"save_task", 202},
      {"update_task", 395},
      {"delete_task", 241},
      {"save_post", 253},
      {"update_post", 230},
      {"schedule_post", 312},
      {"publish_post", 292},
      {"delete_post", 346},
      {"save_connector", 183},
      {"run_connector_draft", 450},
      {"infer_connector_schema", 496},
      {"publish_connector", 318},
      {"save_custom_destination", 212},
      {"run_destination_action", 411},
      {"save_report", 386},
      {"update_report", 397},
      {"duplicate_report", 131},
      {"delete_report", 238},
      {"present_dashboard", 401},
      {"edit_dashboard_presentation", 285},
      {"save_memory", 152},
      {"delete_memory", 80},
      {"execute_app_operation", 431},
      {"save_source", 290},
      {"save_destination", 295},
  };
  auto tools = tool_list().value();
  std::map<std::string, Json> schemas;
  // Schemas are gathered by tool name first, because the table is not in the catalogue's order. A
  // tool absent from the catalogue would give a null schema here and fail at the decision_id check
  // if it waits for approval.
  for (const auto& tool : *tools) schemas[tool.get()["name"]] = tool.get()["inputSchema"];
  std::size_t approval = 0;
  for (const auto& [name, length] : lengths) {
    auto text = writes::description(name);
    ASSERT_TRUE(text) << name;
    EXPECT_EQ(text->size(), length) << name;
    EXPECT_EQ(text->find('\n'), std::string_view::npos) << name;
    EXPECT_TRUE(text->ends_with(".")) << name;
    auto how = writes::road(name);
    ASSERT_TRUE(how) << name;
    // DirectThenApproval counts as waiting too: such a tool may act directly on some calls, but on
    // others it hands out a decision and so must accept its id on the next call.
    bool waits = *how != writes::Road::AtOnce;
    EXPECT_EQ(text->find(kApproval) != std::string_view::npos, waits) << name;
    EXPECT_EQ(schemas[name]["properties"].contains("decision_id"), waits) << name;
    if (waits) {
      ++approval;
      EXPECT_EQ(schemas[name]["properties"]["decision_id"]["type"], "string") << name;
    } else {
      // The first letter is left out so that the phrase is found both at the start of a sentence,
      // "Needs", and inside one, "needs".
      EXPECT_NE(text->find("eeds no approval."), std::string_view::npos) << name;
    }
  }
  // 23 of the 36 rows wait for approval; the other 13 act at once and are listed by name in the
  // test that gives each of them a decision_id.
  EXPECT_EQ(approval, 23u);
  for (const auto& [name, length] : lengths) {
    EXPECT_TRUE(is_write_tool(name)) << name;
    // These two tools decide by the operation asked for: what needs no approval runs on the first
    // call, the rest gets a decision like the other waiting tools.
    bool direct = name == "run_destination_action" || name == "execute_app_operation";
    EXPECT_EQ(writes::road(name) == writes::Road::DirectThenApproval, direct) << name;
  }
  // road matches exact names, so a capital, a trailing space, an empty name and a tool that reads
  // data all have no road.
  for (const char* none : {"Save_task", "save_task ", "", "query_data"}) EXPECT_FALSE(writes::road(none)) << none;
}

// What the catalogue tells an AI tool about each argument of the job, app
// and chat presentation tools.
TEST(McpWriteChecks, ArgumentDescriptionsInTheCatalogue) {
  struct Case {
    std::string tool, argument, description;
  } cases[] = {
      {"cancel_run", "jobId", "The job ID to cancel"},
      {"cancel_run", "decision_id",
       "Decision ID returned by a previous call. After approval in the qel app, call the exact same tool and "
       "arguments with this ID; the action runs once."},
      {"execute_app_operation", "appId", "The app ID from list_apps."},
      {"execute_app_operation", "operation",
       "Operation name from list_app_operations (e.g. list_tables, sync_source, or a destination action name)."},
      {"execute_app_operation", "params", "Optional operation parameters matching the operation's inputSchema."},
      {"execute_app_operation", "dryRun",
       "When true, previews the operation without mutating external state (needs no approval)."},
      {"save_source", "appId", "The connected app ID from list_apps whose Keychain credentials will be reused."},
      {"save_source", "name", "Optional display name for the new source."},
      {"save_source", "scheduleMinutes", "Optional sync cadence in minutes."},
      {"save_destination", "appId", "The connected app ID from list_apps whose Keychain credentials will be reused."},
      {"save_destination", "name", "Optional display name for the new destination."},
      {"present_dashboard", "title", "Concise title for the inline chart or multi-card presentation."},
      {"present_dashboard", "description", "Optional subtitle or key takeaway shown above the cards."},
      {"present_dashboard", "cards",
       "One or more chart, funnel, retention_triangle, table, kpi_row, markdown_note, or custom_module cards. Cards "
       "accept a validated `query_ref` from `query_data` directly or a `querySpec`."},
      {"present_dashboard", "context", "Optional dashboard context (`dateRange`, `comparison`, `filters`)."},
      {"present_dashboard", "config",
       "Optional full dashboard config object (`{ cards, context }`) if not passing top-level `cards`."},
      {"edit_dashboard_presentation", "presentationId",
       "The presentationId returned by an earlier `present_dashboard` call."},
      {"edit_dashboard_presentation", "title", "Optional new title for the presentation."},
      {"edit_dashboard_presentation", "description", "Optional updated subtitle/takeaway."},
      {"edit_dashboard_presentation", "cards", "Optional full replacement cards array."},
      {"edit_dashboard_presentation", "context",
       "Optional updated dashboard context (`dateRange`, `comparison`, `filters`)."},
      {"edit_dashboard_presentation", "config", "Optional full replacement config object."},
      {"edit_dashboard_presentation", "add_card",
       "Append one new card (accepts `query_ref` or `querySpec`) without overwriting existing cards."},
      {"edit_dashboard_presentation", "update_card", "Update an existing card matched by `id`."},
      {"edit_dashboard_presentation", "remove_card_id", "Remove an existing card by its `id`."},
      {"edit_dashboard_presentation", "reorder_card_ids", "New ordering of card IDs."},
  };
  auto tools = tool_list().value();
  // Keyed by tool and then by argument name, so each case below can look its argument up directly.
  // The sizes checked at the end need these maps to hold what the catalogue declares and nothing
  // more.
  std::map<std::string, Json> properties;
  for (const auto& tool : *tools) properties[tool.get()["name"]] = tool.get()["inputSchema"]["properties"];
  for (const auto& c : cases) {
    const Json& argument = properties[c.tool][c.argument];
    // The "(none)" default makes an argument that has a schema but no description fail with a
    // readable difference. The texts are compared whole because an AI tool chooses its arguments
    // by them.
    EXPECT_EQ(argument.value("description", std::string("(none)")), c.description) << c.tool << " " << c.argument;
  }
  // The presentation tools declare these arguments and no others.
  EXPECT_EQ(properties["present_dashboard"].size(), 5u);
  // Ten: presentationId, the five that present_dashboard takes as well, and four that change
  // single cards: add_card, update_card, remove_card_id and reorder_card_ids. An argument added to
  // either tool needs a row above and a new count.
  EXPECT_EQ(properties["edit_dashboard_presentation"].size(), 10u);
}

// Fixes the order of the dispatcher's first steps: a malformed decision_id is refused before
// anything else, then a well-formed one on a tool that acts at once, and then come the argument
// checks. All of it happens before any request, which the empty list of sent requests proves.
TEST_F(McpWrites, DecisionIdIsReadFirstAndAtOnceToolsRefuseOne) {
  serve();
  // Each call also carries an argument no tool knows, so the expected sentence shows which check
  // came first. The four tools cover the three roads: two act at once, one waits for approval and
  // one may act directly.
  for (Json bad : {Json(""), Json("  "), Json(42), Json(true), Json::array(), Json::object()}) {
    for (const char* tool : {"save_task", "pause_source", "run_destination_action", "save_memory"}) {
      auto got = dispatch(tool, {{"decision_id", bad}, {"nonsense", 1}});
      EXPECT_EQ(got.error(), "decision_id must be the id a previous call returned.") << tool << bad.dump();
    }
  }
  // The 13 tools that act at once. Their road is checked next to the refusal, so moving a tool to
  // another road fails here as well as in the table of descriptions.
  const char* at_once[] = {"save_task",
                           "update_task",
                           "save_post",
                           "update_post",
                           "save_connector",
                           "save_custom_destination",
                           "save_report",
                           "update_report",
                           "duplicate_report",
                           "present_dashboard",
                           "edit_dashboard_presentation",
                           "save_memory",
                           "delete_memory"};
  for (const char* tool : at_once) {
    EXPECT_EQ(writes::road(tool), writes::Road::AtOnce) << tool;
    // The arguments are wrong too, yet the answer speaks of the decision_id: an AI tool that sends
    // an id where none is needed learns that first.
    auto got = dispatch(tool, {{"wrong", Json::array()}, {"decision_id", "d1"}});
    EXPECT_EQ(got.error(), std::string(tool) + " needs no approval: call it without decision_id.");
  }
  EXPECT_TRUE(sent().empty()) << "nothing is asked before these refusals";
  // The planner never sees decision_id, and meets the last key in its place.
  EXPECT_EQ(dispatch("pause_source", {{"decision_id", nullptr}, {"a", 1}, {"b", 2}}).error(),
            "b isn't an argument here.");
  // A well-formed id does not excuse wrong arguments: the plan is refused before the decision is
  // used, so the approval is not spent on a call that cannot run.
  EXPECT_EQ(dispatch("cancel_run", {{"decision_id", "d1"}, {"jobId", "j"}, {"force", true}}).error(),
            "force isn't an argument here.");
  EXPECT_TRUE(sent().empty());
}

TEST_F(McpWrites, ToolsOfFamiliesThatCannotActAnswerBeforeAnyRequest) {
  serve();
  // Goes by the table of tools that cannot act yet, which may be empty; the loop then checks
  // nothing and the count of acting tools below carries the test. The arguments are the same for
  // each tool, whether it takes integrationId or not, so this answer has to come before the
  // argument checks.
  for (const auto& row : writes::unserved_families()) {
    std::string tool(row.tool);
    for (Json args : {Json{{"integrationId", "d1"}}, Json{{"integrationId", "d1"}, {"decision_id", "x"}}}) {
      // A tool that acts at once refuses a decision id first, as it always does.
      bool at_once = writes::road(tool) == writes::Road::AtOnce && args.contains("decision_id");
      EXPECT_EQ(dispatch(tool, args).error(),
                tool + (at_once ? " needs no approval: call it without decision_id."
                                : " is not available yet in this qel engine. Nothing was changed."));
    }
  }
  // Every other write tool acts.
  std::size_t acting = 0;
  auto listed = tool_list().value();
  // Goes through the catalogue and not the table, so a write tool in neither group would be
  // noticed. The inner `listed` says whether the tool is in the unserved table and hides the tool
  // list of the same name outside the loop.
  for (const auto& entry : *listed) {
    std::string tool = entry.get()["name"];
    if (!is_write_tool(tool)) continue;
    bool listed = false;
    for (const auto& row : writes::unserved_families()) listed = listed || row.tool == tool;
    // Checked in both directions: a tool in the table must get a sentence from unserved, and a
    // tool outside it must get none.
    EXPECT_EQ(writes::unserved(tool) == std::nullopt, !listed) << tool;
    acting += listed ? 0 : 1;
  }
  // The same number as the rows of the table of descriptions, so a write tool added to the
  // catalogue makes this count differ until both tests know it.
  EXPECT_EQ(acting, 36u);
  EXPECT_EQ(writes::unserved("save_destination"), std::nullopt) << "a destination made from an app is served";
  EXPECT_EQ(writes::unserved("map_model_semantics"), std::nullopt) << "a model's User mapping is served";
  EXPECT_EQ(writes::unserved("pause_source"), std::nullopt);
  EXPECT_TRUE(sent().empty());
  // The planner knows the tools that wait for approval and no others. A tool that acts at once
  // gets the same answer as a misspelt one, and names match by exact case. An empty name leaves
  // two spaces in the sentence.
  EXPECT_EQ(plan("save_task", Json::object()).error(), "qel has no tool save_task on this Mac.");
  EXPECT_EQ(plan("Cancel_run", Json::object()).error(), "qel has no tool Cancel_run on this Mac.");
  EXPECT_EQ(plan("", Json::object()).error(), "qel has no tool  on this Mac.");
}

// Follows one approval from start to end. The first call reads the source, makes the plan and
// records a decision; the repeat with its id reads and plans again, marks the decision used, and
// then sends the change. The answers are compared as dumps, so the order of their keys is part of
// what is checked.
TEST_F(McpWrites, FirstCallRecordsADecisionAndRepeatUsesItThenActs) {
  answers["GET /v1/sources/src-1"] = {200, R"({"id":"src-1","name":"Shop","state":"active"})"};
  answers["POST /v1/decisions"] = {201, R"({"id":"d-1","status":"pending"})"};
  serve();
  auto first = dispatch("pause_source", {{"sourceId", "src-1"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(
      first->get().dump(),
      Json({{"decision_id", "d-1"},
            {"decisionId", "d-1"},
            {"status", "pending"},
            {"approve_url", "qel://approvals/d-1"},
            {"message",
             "\"Pause source Shop\" needs approval in the qel app on this Mac. Ask the user to approve it there (a "
             "notification and a sheet show it; qel://approvals/d-1 opens it), then call this exact tool and "
             "arguments again with decision_id."}})
          .dump());
  // Read before the second first call below, because only_body expects exactly one request to the
  // route; later decisions are picked by index. The arguments recorded here hold no decision_id,
  // which lets the repeat match them.
  Json body = only_body("/v1/decisions");
  EXPECT_EQ(body["tool"], "pause_source");
  EXPECT_EQ(body["arguments"], (Json{{"sourceId", "src-1"}}));
  EXPECT_EQ(body["title"], "Pause source Shop");
  EXPECT_TRUE(body["chat"].is_null());
  EXPECT_EQ(body["planDigest"].get<std::string>().size(), 64u);
  std::vector<std::string> keys;
  // The order of the keys on the wire is fixed here, apart from their values.
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tool", "arguments", "title", "chat", "planDigest"}));
  EXPECT_EQ(engine->requests_to("/v1/decisions")[0].all("x-qel-actor"), std::vector<std::string>{"agent:Claude Code"});

  // A chat changes how the user is asked, so the message speaks of a card in the chat instead of a
  // sheet in the app. The decision carries the chat's id, and approve_url stays the same.
  auto chat = dispatch("pause_source", {{"sourceId", "src-1"}}, "c1");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->get()["message"],
            "\"Pause source Shop\" needs the user's approval: it shows as a card with Approve and Reject in this chat. "
            "Tell the user and stop; qel tells you when they decide.");
  EXPECT_EQ(chat->get()["approve_url"], "qel://approvals/d-1");
  EXPECT_EQ(Json::parse(engine->requests_to("/v1/decisions")[1].body)["chat"], "c1");

  // The id stands first among the arguments this time. Its place does not matter: it is taken out
  // before the plan is made and before the arguments are sent along with the use.
  auto done = dispatch("pause_source", {{"decision_id", "d-1"}, {"sourceId", "src-1"}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->get().dump(), Json({{"action", "pause"},
                                      {"kind", "source"},
                                      {"id", "src-1"},
                                      {"state", "inactive"},
                                      {"message", "Paused Shop: it no longer syncs on its schedule."}})
                                    .dump());
  Json used = only_body("/v1/decisions/d-1/use");
  EXPECT_EQ(used["tool"], "pause_source");
  EXPECT_EQ(used["arguments"], (Json{{"sourceId", "src-1"}}));
  // The digest of the repeat comes from a plan made anew from a second read of the source. It
  // equals the recorded one because title, request and pins came out the same; had the source been
  // renamed in between, the title and with it the digest would differ.
  EXPECT_EQ(used["planDigest"], body["planDigest"]) << "the same plan gives the same digest";
  auto patches = engine->requests_to("/v1/sources/src-1");
  // The route has both the reads and the change, so the last request is the one to look at. The
  // engine is told "paused" while the AI tool's answer calls the same state "inactive".
  ASSERT_EQ(patches.back().method, "PATCH");
  EXPECT_EQ(patches.back().body, R"({"state":"paused"})");
  // Two requests for each first call and three for the repeat. The use comes before the PATCH, so
  // a decision the engine does not accept leaves the source as it was.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/sources/src-1", "POST /v1/decisions", "GET /v1/sources/src-1",
                                              "POST /v1/decisions", "GET /v1/sources/src-1",
                                              "POST /v1/decisions/d-1/use", "PATCH /v1/sources/src-1"}));
}

// A call canceled while the engine marks its decision used still carries
// out the approved action: the cancel spent the approval and nothing was
// done, and a new call was told that the decision "has already run".
TEST_F(McpWrites, ACallCanceledWhileItsDecisionIsUsedStillActs) {
  // The stub's handler fills `held` while the test's thread is polling for it, so both go through
  // the mutex. Keeping the reply unanswered is what holds the call at the moment its decision is
  // being used.
  std::mutex mutex;
  std::optional<rt::http::Reply> held;
  // Replaces serve(), which cannot withhold an answer. The request that uses the decision is kept
  // waiting; any other gets a saved model, so the only thing the call can hang on is the use.
  engine =
      std::make_unique<test::StubEngine>(*runtime, socket(), [&](const rt::http::Request& req, rt::http::Reply reply) {
        if (req.target == "/v1/decisions/d-1/use") {
          std::lock_guard lock(mutex);
          held.emplace(std::move(reply));
          return;
        }
        reply(rt::http::Response::json(201, R"({"id":"m-1","name":"Leads","status":"valid"})"));
      });
  // Started as a task of its own so that the test's thread stays free to cancel it; dispatch() of
  // the fixture would block until the call had ended.
  auto task = rt::spawn_abortable(
      *runtime, writes::dispatch(client(), "save_model",
                                 JsonValue(Json{{"decision_id", "d-1"}, {"name", "Leads"}, {"sqlQuery", "SELECT 1"}}),
                                 std::nullopt));
  // Waits until the use has reached the engine. A cancel before that moment would stop a call that
  // had spent nothing, which is another case than the one meant here.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return held.has_value();
  }));
  // The order matters: the cancel comes first and the engine's answer after it. If the answer came
  // first, the call might already be past the point where a cancel could do harm, and the test
  // would pass without showing anything.
  task.abort_handle().abort();
  {
    std::lock_guard lock(mutex);
    (*held)(rt::http::Response::json(200, R"({"id":"d-1","status":"used"})"));
  }
  // Polls because the save now runs on without a caller waiting for it. What the canceled task
  // itself returns is not looked at; the request for the model is the proof.
  EXPECT_TRUE(test::eventually([&] { return engine->requests_to("/v1/models").size() == 1; }))
      << "the approved model was saved";
  // Joined before the test ends, so the task no longer runs when the local mutex and `held` go out
  // of scope.
  await(*runtime, task.join());
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /v1/decisions/d-1/use", "POST /v1/models"}));
}

// A change whose answer never comes in time may still have been made by the
// engine: the tool says it is not known, not that it failed and may simply be
// asked for again, which could make it twice.
TEST_F(McpWrites, AChangeWhoseAnswerNeverCameIsToldAsNotKnown) {
  // `held` is both the request the stub leaves unanswered and the start of the expected sentence,
  // so it must match the method and target exactly, ids included.
  struct Case {
    std::string tool;
    Json arguments;
    std::string held;  // "METHOD target" of the change left unanswered
  };
  // The cases cover the ways a change is sent: two approved plans, three tools that act at once,
  // and an app operation that runs directly. The last case also sets up the dry run after the
  // loop, which posts to the same target.
  const std::vector<Case> cases = {
      {"save_model", {{"decision_id", "d-1"}, {"name", "Leads"}, {"sqlQuery", "SELECT 1"}}, "POST /v1/models"},
      {"pause_source", {{"decision_id", "d-1"}, {"sourceId", "src-1"}}, "PATCH /v1/sources/src-1"},
      {"save_task", {{"title", "Call Ada"}}, "POST /v1/tasks"},
      {"save_memory", {{"key", "tone"}, {"value", "plain"}}, "POST /v1/memories"},
      {"update_report", {{"reportId", "r-1"}, {"name", "Weekly"}}, "PATCH /v1/reports/saved/r-1"},
      {"execute_app_operation", {{"appId", "app-1"}, {"operation", "send"}}, "POST /v1/apps/app-1/execute"},
  };
  std::mutex mutex;
  std::vector<rt::http::Reply> held;
  std::string holding;
  answers["GET /v1/sources/src-1"] = {200, R"({"id":"src-1","name":"Shop","state":"active"})"};
  answers["GET /v1/reports/saved/r-1"] = {200, R"({"id":"r-1","name":"Old","config":{}})"};
  // requiresApproval is false so that the operation is sent on the first call. Otherwise the tool
  // would record a decision and the change to be left unanswered would not be sent.
  answers["GET /v1/apps/app-1/operations"] = {200, R"({"operations":[{"name":"send","requiresApproval":false}]})"};
  engine =
      std::make_unique<test::StubEngine>(*runtime, socket(), [&](const rt::http::Request& req, rt::http::Reply reply) {
        {
          std::lock_guard lock(mutex);
          // Requests other than the held one are answered at once, so the reads and the use of the
          // decision go through and the time can run out on the change alone.
          if (req.method + " " + req.target == holding) {
            held.push_back(std::move(reply));
            return;
          }
        }
        auto it = answers.find(req.method + " " + req.target);
        if (it == answers.end()) return reply(rt::http::Response::json(200, "{}"));
        reply(rt::http::Response::json(it->second.first, it->second.second));
      });
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      holding = c.held;
    }
    std::string route(c.held.substr(c.held.find(' ') + 1));
    // The limit is set by route: 200 ms for the change, 10 s for the rest, so a slow machine does
    // not time out on an earlier step. pause_source reads the source on the route it then patches,
    // so that read has 200 ms too, but it is answered straight away.
    auto quick = EngineClient::create(socket(), [route](std::string_view r) {
                   return std::chrono::milliseconds(r == route ? 200 : 10000);
                 }).value();
    // The stub's record grows over the cases, so each case counts from here.
    auto before = engine->requests().size();
    auto done = await(*runtime, writes::dispatch(quick, c.tool, JsonValue(c.arguments), std::nullopt));
    ASSERT_FALSE(done) << c.tool;
    // The seconds are the route's standard ones from timeout_for, although this client gave up
    // after 200 ms. `held` supplies the method and target, so the AI tool learns which change is
    // in doubt.
    EXPECT_EQ(done.error(), fmt::format("{} took longer than {} s, so qel-desktop stopped waiting before qel said "
                                        "whether it made the change. Check with get_item or find_items whether it "
                                        "did before you call again, so that it is not made twice.",
                                        c.held, timeout_for(route)))
        << c.tool;
    std::size_t sent = 0;
    auto requests = engine->requests();
    // The sum of strings is built before the comparison, and its true or false is added as 1 or 0.
    for (auto i = before; i < requests.size(); ++i) sent += requests[i].method + " " + requests[i].target == c.held;
    // A repeat by the client itself would be the double change the sentence warns of, so a
    // timed-out change must have been sent exactly once.
    EXPECT_EQ(sent, 1u) << c.tool << ": the change is asked for once";
    std::lock_guard lock(mutex);
    // The replies are kept until the call has returned, so the connection stays open and silent
    // and the client's own limit is what ends the wait. They are let go before the next case.
    held.clear();
  }
  // A dry run changes nothing, so its lost answer is only slow.
  auto quick = EngineClient::create(socket(), [](std::string_view r) {
                 return std::chrono::milliseconds(r == "/v1/apps/app-1/execute" ? 200 : 10000);
               }).value();
  auto dry =
      await(*runtime, writes::dispatch(quick, "execute_app_operation",
                                       JsonValue(Json{{"appId", "app-1"}, {"operation", "send"}, {"dryRun", true}}),
                                       std::nullopt));
  ASSERT_FALSE(dry);
  EXPECT_THAT(dry.error(), ::testing::EndsWith("try again in a moment."));
  std::lock_guard lock(mutex);
  held.clear();
}

// So is one whose answer breaks off after the engine took the request.
TEST_F(McpWrites, AChangeWhoseAnswerBrokeOffIsToldAsNotKnown) {
  int listener = listen_in_place_of_the_engine();
  ASSERT_GE(listener, 0);
  std::string taken;
  // Started before the call, because dispatch blocks this thread until someone has dealt with the
  // connection. One read is enough, as its first bytes are all that is looked at.
  std::thread cut([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    auto n = ::read(conn, buffer, sizeof buffer);
    if (n > 0) taken.assign(buffer, static_cast<std::size_t>(n));
    ::close(conn);
  });
  auto done = dispatch("save_task", {{"title", "Call Ada"}});
  // Joined before `taken` is read, which the thread writes without a lock, and before any ASSERT
  // can leave the test: destroying a thread that is still joinable ends the whole program.
  cut.join();
  ::close(listener);
  // The space after the path makes sure that the target ends there and is not a longer one that
  // starts alike.
  EXPECT_THAT(taken, ::testing::StartsWith("POST /v1/tasks "));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "The qel engine's answer to POST /v1/tasks broke off before qel said whether it made the change. Check "
            "with get_item or find_items whether it did before you call again, so that it is not made twice.");
}

// One the engine closed on before it was all written cannot have been made,
// so it keeps the client's own sentence.
TEST_F(McpWrites, AChangeNotAllWrittenKeepsItsSentence) {
  int listener = listen_in_place_of_the_engine();
  ASSERT_GE(listener, 0);
  // Accepts and closes without reading. The 16 MiB body cannot have gone into the buffers, so the
  // client's write fails partway and it knows that the engine did not get a whole request.
  std::thread cut([&] { ::close(::accept(listener, nullptr, nullptr)); });
  auto done = save_a_large_connector(client());
  cut.join();
  ::close(listener);
  ASSERT_FALSE(done);
  // The part in parentheses is the system's reason, which can differ with the moment the close is
  // noticed, so the start and the end are compared and the middle is left open. The advice to try
  // again is right here because nothing was made.
  EXPECT_THAT(done.error(), ::testing::StartsWith("The qel engine's answer broke off ("));
  EXPECT_THAT(done.error(), ::testing::EndsWith("Check that the qel app is open, then try again."));
}

// So does one whose time ran out before it was all written: an engine that
// reads nothing of it has not acted on it.
TEST_F(McpWrites, AChangeWhoseTimeRanOutBeforeItWasAllWrittenKeepsItsSentence) {
  int listener = listen_in_place_of_the_engine();
  ASSERT_GE(listener, 0);
  // Nobody accepts the connection. The client connects through the listener's queue, fills the
  // buffer and then waits to write more until its 200 ms, given to all routes, are over.
  auto quick = EngineClient::create(socket(), [](std::string_view) { return std::chrono::milliseconds(200); }).value();
  auto done = save_a_large_connector(quick);
  ::close(listener);
  ASSERT_FALSE(done);
  // The plain timeout sentence, without the advice to look first: how much was written decides
  // which of the two an AI tool gets, not merely that the time ran out.
  EXPECT_EQ(done.error(), save_timed_out());
}

// And one the engine stopped reading before it was all written, whose time
// ran out waiting for an answer that never came: the engine took no whole
// request to act on.
TEST_F(McpWrites, AChangeNotAllReadWhoseAnswerNeverCameKeepsItsSentence) {
  int listener = listen_in_place_of_the_engine();
  ASSERT_GE(listener, 0);
  // Keeps the connection open until the client has given up. Were it closed earlier, the client
  // would see a broken-off answer instead of running out of time.
  std::promise<void> answered;
  // The future is moved into the thread while the promise stays here. Shutting down the reading
  // side makes the client's further writes fail, yet the other direction stays open, so the client
  // sees neither an answer nor an end of one and has to wait out its limit.
  std::thread stop_reading([&, given_up = answered.get_future()] {
    int conn = ::accept(listener, nullptr, nullptr);
    ::shutdown(conn, SHUT_RD);
    given_up.wait();
    ::close(conn);
  });
  auto quick = EngineClient::create(socket(), [](std::string_view) { return std::chrono::milliseconds(300); }).value();
  auto done = save_a_large_connector(quick);
  // Set after the save has returned, never before, and followed by the join. The thread would
  // otherwise wait on the future forever.
  answered.set_value();
  stop_reading.join();
  ::close(listener);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), save_timed_out());
}

// A change all written when its time runs out may have been made, however
// close the two come: whenever the engine read the whole request, the AI
// tool is told to look first.
TEST_F(McpWrites, AChangeAllWrittenAsItsTimeRanOutIsToldAsNotKnown) {
  const std::string look = "Check with get_item or find_items whether it did before you call again";
  // Counts the rounds in which the whole request arrived, so the test can tell a pass from a run
  // where each round was skipped.
  int whole = 0;
  // Three limits with 150 rounds each, 450 in all, around the time a small request takes to be
  // written. Some rounds end before the request is whole and others after it.
  for (int ms : {0, 1, 2}) {
    for (int round = 0; round < 150; ++round) {
      int listener = listen_in_place_of_the_engine();
      ASSERT_GE(listener, 0);
      // Reads what comes until the client gives up and closes.
      std::string taken;
      // This local thread hides the fixture's `engine`, which the test does not start. It takes in
      // whatever arrives until the client closes, and does not answer, so the client's limit ends
      // the call in each round.
      std::thread engine([&] {
        int conn = ::accept(listener, nullptr, nullptr);
        // With a limit this short the client may give up before it connects. accept would then
        // wait for good; shutting the listener down after the call wakes it with an error, and the
        // thread ends here so that it can be joined.
        if (conn < 0) return;
        char buffer[4096];
        for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;)
          taken.append(buffer, static_cast<std::size_t>(n));
        ::close(conn);
      });
      auto quick =
          EngineClient::create(socket(), [ms](std::string_view) { return std::chrono::milliseconds(ms); }).value();
      auto done =
          await(*runtime, writes::dispatch(quick, "save_task", JsonValue(Json{{"title", "Call Ada"}}), std::nullopt));
      ::shutdown(listener, SHUT_RDWR);
      ::close(listener);
      // Joined before the ASSERT and before `taken` is read, as the thread writes it without a
      // lock and must not be joinable when the round's scope ends.
      engine.join();
      ASSERT_FALSE(done);
      // The request is taken apart by hand to learn whether it came whole: the blank line ends the
      // head, and Content-Length gives the size of the body after it. Without either, the request
      // was cut in its head and the round says nothing.
      auto head_end = taken.find("\r\n\r\n");
      auto length_at = taken.find("Content-Length: ");
      if (head_end == std::string::npos || length_at == std::string::npos) continue;
      // 4 is the length of the blank line's mark and 16 that of "Content-Length: ". With 140 bytes
      // received and head_end at 116, the body has 140 - 116 - 4 = 20 bytes, and the round counts
      // if the header also says 20. A shorter body means that the request was not whole, and
      // either sentence is allowed.
      if (taken.size() - head_end - 4 != std::stoul(taken.substr(length_at + 16))) continue;
      ++whole;
      EXPECT_NE(done.error().find(look), std::string::npos) << ms << " ms: " << done.error();
    }
  }
  // Without this, a machine on which no request ever arrived whole would pass with nothing
  // checked.
  EXPECT_GT(whole, 0);
}

TEST_F(McpWrites, ARefusedUseOrPlanChangesNothing) {
  answers["GET /v1/sources/src-1"] = {200, R"({"name":"Shop"})"};
  // The key holds the id as it goes over the wire: "a/b?c" is one encoded segment, so its slash
  // and question mark do not become part of the route or a query.
  answers["POST /v1/decisions/a%2Fb%3Fc/use"] = {
      409, R"({"error":"Decision a/b?c is still waiting for approval in the qel app."})"};
  answers["GET /v1/sources/gone"] = {404, R"({"error":"No source with this id."})"};
  serve();
  // The engine's own sentence reaches the AI tool unchanged, and no PATCH follows the refused use.
  EXPECT_EQ(dispatch("pause_source", {{"sourceId", "src-1"}, {"decision_id", "a/b?c"}}).error(),
            "Decision a/b?c is still waiting for approval in the qel app.");
  // The plan is made before the decision is used. The source is gone, so the call ends at the read
  // and decision d2 is not spent. The answer wraps the engine's sentence with the id that was
  // asked for and the advice to find a current one.
  EXPECT_EQ(dispatch("pause_source", {{"sourceId", "gone"}, {"decision_id", "d2"}}).error(),
            "No source found for \"gone\" (No source with this id.). Use find_items to get a current id.");
  // The id keeps its spaces, which go out as %20x%20. The use has no prepared answer, so the
  // stub's default success lets the resume go on.
  auto spaced = dispatch("resume_source", {{"sourceId", "src-1"}, {"decision_id", " x "}});
  EXPECT_TRUE(spaced);
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/sources/src-1", "POST /v1/decisions/a%2Fb%3Fc/use",
                                              "GET /v1/sources/gone", "GET /v1/sources/src-1",
                                              "POST /v1/decisions/%20x%20/use", "PATCH /v1/sources/src-1"}));
  // The engine's answer to the first call must name the decision.
  answers["POST /v1/decisions"] = {201, R"({"status":"pending"})"};
  answers["GET /v1/sources/src-1"] = {200, R"({"name":"Shop"})"};
  // The decision was accepted with a 201 but has no id. The AI tool could not repeat the call
  // without one, so this is told as a failure instead of a decision to approve.
  EXPECT_EQ(dispatch("pause_source", {{"sourceId", "src-1"}}).error(),
            "The qel engine recorded no decision id; nothing was changed.");
  answers["POST /v1/decisions"] = {400, R"({"error":"A decision needs a tool and a title."})"};
  EXPECT_EQ(dispatch("pause_source", {{"sourceId", "src-1"}}).error(), "A decision needs a tool and a title.");
}

// The client itself refuses these paths, whatever the tool, so the user's decision cannot be made
// through it. The refusal comes before a connection is used: there is no HTTP status and the stub
// has seen nothing.
TEST_F(McpWrites, TheClientNeverAsksToApproveOrDeny) {
  serve();
  // The same two actions in other spellings: with a query, in capitals, with %6F for the letter o,
  // and with a doubled slash. The check has to look at the path the way a lenient server might
  // read it and not at the plain text alone.
  const char* paths[] = {"/v1/decisions/d1/approve", "/v1/decisions/d1/deny",      "/v1/decisions/d1/approve?x=1",
                         "/v1/decisions/d1/APPROVE", "/v1/decisions/d1/appr%6Fve", "/v1//decisions/d1/deny",
                         "/v1/Decisions/d1/deny"};
  for (const char* path : paths) {
    auto post = await(*runtime, client().post(path, JsonValue(Json::object())));
    ASSERT_FALSE(post) << path;
    EXPECT_EQ(post.error().message,
              "An AI tool cannot approve or reject a decision: the user does that in the qel app.");
    EXPECT_FALSE(post.error().status);
    EXPECT_FALSE(await(*runtime, client().get(path))) << path;
    EXPECT_FALSE(await(*runtime, client().patch(path, JsonValue(Json::object())))) << path;
  }
  EXPECT_TRUE(sent().empty());
  // The refusal is not a search for the word. Here "approve" is a decision's id and the action is
  // `use`, and in the next path the encoded slash keeps "d1/approve" within one segment, so
  // neither asks to approve anything. Segments therefore have to be split before they are decoded.
  EXPECT_TRUE(await(*runtime, client().post("/v1/decisions/approve/use", JsonValue(Json::object()))));
  EXPECT_TRUE(await(*runtime, client().post("/v1/decisions/d1%2Fapprove", JsonValue(Json::object()))));
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(McpWrites, SourceAndDestinationPlans) {
  // The stored states and names are odd on purpose. An empty name is still a name, while a number
  // or an absent one gives way to the id. Of the states, exactly "paused" reads as inactive in an
  // answer; "Paused", null and none read as active.
  answers["GET /v1/sources/src-1"] = {200, R"({"name":"Shop","state":"paused"})"};
  answers["GET /v1/sources/s2"] = {200, R"({"name":"","state":"active"})"};
  answers["GET /v1/sources/s3"] = {200, R"({"name":7,"state":"Paused"})"};
  answers["GET /v1/sources/s4"] = {200, R"({"state":null})"};
  answers["GET /v1/destinations/dst-9"] = {200, R"({"name":"Warehouse export","state":"paused"})"};
  answers["GET /v1/destinations/nope"] = {404, R"({"error":"No destination with this id."})"};
  answers["GET /v1/sources/%20a%2F%2E%2E%3Fb%23%25%20"] = {200, R"({"name":"Odd"})"};
  serve();
  struct Case {
    std::string tool;
    Json arguments;
    std::string title, method, path, body, answer;
  } cases[] = {
      {"pause_source",
       {{"sourceId", "src-1"}},
       "Pause source Shop",
       "PATCH",
       "/v1/sources/src-1",
       R"({"state":"paused"})",
       R"({"action":"pause","kind":"source","id":"src-1","state":"inactive","message":"Paused Shop: it no longer syncs on its schedule."})"},
      {"resume_source",
       {{"sourceId", "src-1"}},
       "Resume source Shop",
       "PATCH",
       "/v1/sources/src-1",
       R"({"state":"active"})",
       R"({"action":"resume","kind":"source","id":"src-1","state":"active","message":"Resumed Shop: it syncs on its schedule again."})"},
      {"sync_source",
       {{"sourceId", "src-1"}},
       "Sync source Shop",
       "POST",
       "/v1/sources/src-1/sync",
       "{}",
       R"({"action":"sync","kind":"source","id":"src-1","state":"inactive","message":"Started a sync of Shop."})"},
      {"sync_source",
       {{"sourceId", "s2"}},
       "Sync source ",
       "POST",
       "/v1/sources/s2/sync",
       "{}",
       R"({"action":"sync","kind":"source","id":"s2","state":"active","message":"Started a sync of ."})"},
      {"sync_source",
       {{"sourceId", "s3"}},
       "Sync source s3",
       "POST",
       "/v1/sources/s3/sync",
       "{}",
       R"({"action":"sync","kind":"source","id":"s3","state":"active","message":"Started a sync of s3."})"},
      {"pause_source",
       {{"sourceId", "s4"}},
       "Pause source s4",
       "PATCH",
       "/v1/sources/s4",
       R"({"state":"paused"})",
       R"({"action":"pause","kind":"source","id":"s4","state":"inactive","message":"Paused s4: it no longer syncs on its schedule."})"},
      {"resume_integration",
       {{"integrationId", "dst-9"}},
       "Resume destination Warehouse export",
       "PATCH",
       "/v1/destinations/dst-9",
       R"({"state":"active"})",
       R"({"action":"resume","kind":"destination","id":"dst-9","state":"active","message":"Resumed Warehouse export: it syncs on its schedule again."})"},
      {"sync_integration",
       {{"integrationId", "dst-9"}},
       "Sync destination Warehouse export",
       "POST",
       "/v1/destinations/dst-9/sync",
       "{}",
       R"({"action":"sync","kind":"destination","id":"dst-9","state":"inactive","message":"Started a sync of Warehouse export."})"},
      {"pause_source",
       {{"sourceId", " a/..?b#% "}},
       "Pause source Odd",
       "PATCH",
       "/v1/sources/%20a%2F%2E%2E%3Fb%23%25%20",
       R"({"state":"paused"})",
       R"({"action":"pause","kind":"source","id":" a/..?b#% ","state":"inactive","message":"Paused Odd: it no longer syncs on its schedule."})"},
  };
  // Plans are looked at without being carried out. A sync leaves the state as it was read, so a
  // paused source stays "inactive" in its answer, whereas pause and resume state the result to
  // come. Pausing a source that is already paused is planned like any other.
  for (const auto& c : cases) {
    auto p = plan(c.tool, c.arguments);
    ASSERT_TRUE(p) << c.tool << ": " << p.error();
    EXPECT_EQ(p->title, c.title) << c.tool;
    // request_of turns the operation into the method, path and body it will be sent as, without
    // sending it.
    auto r = writes::request_of(p->operation);
    EXPECT_EQ(r.method, c.method) << c.title;
    EXPECT_EQ(r.path, c.path) << c.title;
    EXPECT_EQ(r.body.get().dump(), c.body) << c.title;
    EXPECT_EQ(p->operation.answer.get().dump(), c.answer) << c.title;
  }
  // The odd id reached one route only, as one segment.
  EXPECT_EQ(engine->requests_to("/v1/sources/%20a%2F%2E%2E%3Fb%23%25%20").size(), 1u);

  struct Refusal {
    std::string tool;
    Json arguments;
    std::string error;
  } refusals[] = {
      {"pause_source", {{"sourceId", "src-1"}, {"integrationId", "d"}}, "integrationId isn't an argument here."},
      {"pause_integration", {{"sourceId", "s"}, {"integrationId", "d"}}, "sourceId isn't an argument here."},
      {"pause_source", {{"integrationId", "d"}}, "integrationId isn't an argument here."},
      {"sync_source", Json::object(), "sourceId is required."},
      {"sync_source", {{"sourceId", nullptr}}, "sourceId is required."},
      {"sync_source", {{"sourceId", "  "}}, "sourceId is required."},
      {"sync_source", {{"sourceId", 42}}, "sourceId must be a string."},
      {"sync_integration", Json::object(), "integrationId is required."},
      {"sync_source", {{"other", 1}}, "other isn't an argument here."},
  };
  // The refused calls below must leave this count as it is: a wrong argument is found without
  // asking the engine whether the source exists.
  std::size_t before = engine->requests().size();
  for (const auto& c : refusals) EXPECT_EQ(plan(c.tool, c.arguments).error(), c.error) << c.arguments.dump();
  EXPECT_EQ(engine->requests().size(), before) << "the arguments are checked before any read";
  // The integration tools speak of a destination in their refusals, although their argument is
  // called integrationId.
  EXPECT_EQ(plan("pause_integration", {{"integrationId", "nope"}}).error(),
            "No destination found for \"nope\" (No destination with this id.). Use find_items to get a current id.");
}

// A job is read before its cancel is planned, and its status decides: queued, running and pending
// can be cancelled. Any other status text is quoted in the refusal, and a status that is absent or
// not a text is told as "finished".
TEST_F(McpWrites, CancelRunPlans) {
  answers["GET /v1/jobs/j-run"] = {200, R"({"status":"running"})"};
  answers["GET /v1/jobs/j-queue"] = {200, R"({"status":"queued"})"};
  answers["GET /v1/jobs/j-pend"] = {200, R"({"status":"pending"})"};
  answers["GET /v1/jobs/j-done"] = {200, R"({"status":"succeeded"})"};
  answers["GET /v1/jobs/j-none"] = {200, R"({"id":"j-none"})"};
  answers["GET /v1/jobs/j-num"] = {200, R"({"status":3})"};
  answers["GET /v1/jobs/j-gone"] = {404, R"({"error":"No job with this id."})"};
  answers["GET /v1/jobs/a%2Fb%3Fc"] = {200, R"({"status":"running"})"};
  serve();
  for (const char* id : {"j-run", "j-queue", "j-pend", "a/b?c"}) {
    auto p = plan("cancel_run", {{"jobId", id}});
    ASSERT_TRUE(p) << id << ": " << p.error();
    // The title shows the id as the user knows it, "a/b?c", while the path below has it as one
    // encoded segment.
    EXPECT_EQ(p->title, fmt::format("Cancel job {}", id));
    EXPECT_EQ(p->operation.kind, writes::WriteKind::PipelinePost);
    EXPECT_EQ(p->operation.path, fmt::format("/v1/jobs/{}/cancel", writes::segment(id)));
    EXPECT_EQ(p->operation.body.get(), Json::object());
    // The state is "cancelling", not cancelled: the engine is asked to stop the job, and the
    // answer does not claim that it already has.
    EXPECT_EQ(p->operation.answer.get().dump(), Json({{"action", "cancel"},
                                                      {"kind", "job"},
                                                      {"id", id},
                                                      {"state", "cancelling"},
                                                      {"message", "Asked the job to stop."}})
                                                    .dump());
  }
  struct Refusal {
    Json arguments;
    std::string error;
  } refusals[] = {
      {{{"jobId", "j-run"}, {"force", true}}, "force isn't an argument here."},
      {{{"jobId", "   "}}, "jobId is required."},
      {{{"jobId", 7}}, "jobId must be a string."},
      {{{"jobId", "j-done"}}, "Job j-done is succeeded; only a queued or running job can be cancelled."},
      {{{"jobId", "j-none"}}, "Job j-none is finished; only a queued or running job can be cancelled."},
      {{{"jobId", "j-num"}}, "Job j-num is finished; only a queued or running job can be cancelled."},
      {{{"jobId", "j-gone"}},
       "No job found for \"j-gone\" (No job with this id.). Use find_items to get a current id."},
  };
  // The argument refusals come before the job is read: j-run could be cancelled, yet the extra
  // `force` stops the plan.
  for (const auto& c : refusals) EXPECT_EQ(plan("cancel_run", c.arguments).error(), c.error) << c.arguments.dump();
}

// Calls perform directly with operations built by hand, past planner and decision. It shows for
// each kind which request goes out and where the answer comes from: prepared in the plan, made
// from id and label, shaped from the engine's reply, or that reply itself.
TEST_F(McpWrites, PlansAreCarriedOutOnceAndAnswered) {
  answers["POST /v1/p/text"] = {202, R"({"jobId":"job-7","status":"running"})"};
  answers["POST /v1/p/number"] = {202, R"({"jobId":7})"};
  answers["PATCH /v1/p/patch"] = {200, R"({"lots":"of data"})"};
  answers["PUT /v1/models/m%2F1/user-mapping"] = {200, R"({"mapping":{"userIdColumn":"id"}})"};
  answers["POST /v1/p/fail"] = {409, R"({"error":"The job has ended."})"};
  answers["POST /v1/p/raw"] = {200, R"({"ran":true})"};
  serve();
  // Takes the operation by value, so `post` can be changed and run again after each call.
  auto run = [&](writes::WriteOperation op) { return await(*runtime, writes::perform(client(), std::move(op))); };
  auto prepared = [] { return writes::pipeline_answer("sync", "source", "s1", "active", "Started a sync of Shop."); };
  // A started job is added to the prepared answer when the reply has a textual jobId. Its status
  // is given as "queued" whatever the engine said; here the engine said "running".
  writes::WriteOperation post{.kind = writes::WriteKind::PipelinePost, .path = "/v1/p/text", .body = Json::object()};
  post.answer = prepared();
  EXPECT_EQ(
      run(post)->get().dump(),
      R"({"action":"sync","kind":"source","id":"s1","state":"active","message":"Started a sync of Shop.","job":{"id":"job-7","status":"queued"}})");
  // A job already in the answer is replaced where it stands, so it keeps its place as the first
  // key.
  post.answer.get() = Json{{"job", "old"}, {"action", "sync"}};
  EXPECT_EQ(run(post)->get().dump(), R"({"job":{"id":"job-7","status":"queued"},"action":"sync"})");
  post.path = "/v1/p/number";
  post.answer = prepared();
  // jobId 7 is a number and not a text, so no job is added and the prepared answer goes out as it
  // was.
  EXPECT_EQ(run(post)->get(), prepared());
  post.path = "/v1/p/fail";
  auto failed = run(post);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The job has ended.");

  // For a PATCH the reply's content is passed over: "lots" does not turn up in the answer.
  writes::WriteOperation patch{.kind = writes::WriteKind::PipelinePatch, .path = "/v1/p/patch"};
  patch.body = Json{{"state", "paused"}};
  patch.answer = prepared();
  EXPECT_EQ(run(patch)->get(), prepared());

  // The path is built from the id, with "m/1" encoded as one segment. The mapping is taken from
  // the engine's reply, and identity is null because the reply has none.
  writes::WriteOperation map{.kind = writes::WriteKind::MapModelAsCustomers, .id = "m/1", .label = "Orders"};
  map.body = Json{{"userIdColumn", "id"}};
  EXPECT_EQ(
      run(map)->get().dump(),
      R"({"kind":"model","id":"m/1","dataType":"user","mapping":{"userIdColumn":"id"},"identity":null,"message":"Mapped model Orders's rows as customers."})");

  // A task is trashed with a PATCH and not deleted, so the answer can say that the user may
  // restore it. The model and the report below are deleted and make no such promise.
  writes::WriteOperation trash{.kind = writes::WriteKind::TrashTask, .id = "t 1", .label = "Call Ada"};
  EXPECT_EQ(
      run(trash)->get().dump(),
      R"({"kind":"task","id":"t 1","trashed":true,"message":"Moved task Call Ada to the Trash. The user can restore it in qel."})");
  writes::WriteOperation model{.kind = writes::WriteKind::DeleteModel, .id = "m1", .label = "Orders"};
  EXPECT_EQ(run(model)->get().dump(), R"({"kind":"model","id":"m1","deleted":true,"message":"Deleted model Orders."})");
  writes::WriteOperation report{.kind = writes::WriteKind::DeleteReport, .id = "r1", .label = "Weekly"};
  EXPECT_EQ(run(report)->get().dump(),
            R"({"kind":"report","id":"r1","deleted":true,"message":"Deleted report Weekly."})");
  // The revision goes into the query. Zero is a revision like any other and must not be taken for
  // an absent one, and the negative value in the next run shows that the sign is kept.
  writes::WriteOperation post_delete{.kind = writes::WriteKind::DeleteSocialPost, .id = "p1", .revision = 0};
  EXPECT_EQ(run(post_delete)->get().dump(), R"({"kind":"post","id":"p1","deleted":true})");
  post_delete.revision = -3;
  run(post_delete);
  writes::WriteOperation raw{.kind = writes::WriteKind::EnginePost, .path = "/v1/p/raw"};
  raw.body = Json{{"a", 1}};
  EXPECT_EQ(run(raw)->get().dump(), R"({"ran":true})");
  writes::WriteOperation create{.kind = writes::WriteKind::CreateModel};
  create.body = Json{{"name", "x"}};
  // `shape` turns the engine's reply into the tool's answer. The stub has no entry for this route,
  // so the reply it gets is the empty object.
  create.shape = [](const JsonValue& reply) { return JsonValue(Json{{"shaped", reply.get()}}); };
  EXPECT_EQ(run(create)->get().dump(), R"({"shaped":{}})");
  writes::WriteOperation update{.kind = writes::WriteKind::UpdateModel, .id = "m1"};
  // No shape is set here and the result is not looked at; the run is there for its request,
  // compared in the list below.
  update.body = Json{{"name", "y"}};
  run(update);
  writes::WriteOperation social{.kind = writes::WriteKind::SocialPostAction, .path = "/v1/social/posts/p1/post-now"};
  social.body = Json{{"expectedRevision", 2}};
  run(social);

  auto requests = engine->requests();
  // One line per request with its body, fifteen in all and in the order they were run. The failing
  // one appears once, so it was not tried again. DELETE lines end in a space because they have no
  // body.
  std::vector<std::string> seen;
  for (const auto& r : requests) seen.push_back(r.method + " " + r.target + " " + r.body);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /v1/p/text {}",
                      "POST /v1/p/text {}",
                      "POST /v1/p/number {}",
                      "POST /v1/p/fail {}",
                      R"(PATCH /v1/p/patch {"state":"paused"})",
                      R"(PUT /v1/models/m%2F1/user-mapping {"userIdColumn":"id"})",
                      R"(PATCH /v1/tasks/t%201 {"trashed":true})",
                      "DELETE /v1/models/m1 ",
                      "DELETE /v1/reports/saved/r1 ",
                      "DELETE /v1/social/posts/p1?expectedRevision=0 ",
                      "DELETE /v1/social/posts/p1?expectedRevision=-3 ",
                      R"(POST /v1/p/raw {"a":1})",
                      R"(POST /v1/models {"name":"x"})",
                      R"(PATCH /v1/models/m1 {"name":"y"})",
                      R"(POST /v1/social/posts/p1/post-now {"expectedRevision":2})",
                  }));
}

// load_editable_model answers with the stored model or the reason it cannot be changed. Two marks
// make a model fixed: a tarvoModel that is not null, even when it is false, and otherwise a
// sourceId. A model with both gets the first sentence, as "kept" shows.
TEST_F(McpWrites, EditableModels) {
  answers["GET /v1/models/m1"] = {200, R"({"id":"m1","name":"Orders"})"};
  answers["GET /v1/models/kept"] = {200, R"({"id":"kept","tarvoModel":false,"sourceId":"s1"})"};
  answers["GET /v1/models/shipped"] = {200, R"({"id":"shipped","sourceId":"s1","tarvoModel":null})"};
  answers["GET /v1/models/models.orders_view"] = {404, R"({"error":"No model with this id."})"};
  answers["GET /v1/models"] = {200, R"({"data":[{"id":"m9","slug":"orders_view"}]})"};
  answers["GET /v1/models/none"] = {404, R"({"error":"No model with this id."})"};
  serve();
  auto load = [&](Json args) { return await(*runtime, writes::load_editable_model(client(), args)); };
  EXPECT_EQ(load({{"modelId", "m1"}})->get()["name"], "Orders");
  EXPECT_EQ(load({{"modelId", "kept"}}).error(),
            "qel keeps this model in step with your sources; it cannot be changed or deleted.");
  EXPECT_EQ(load({{"modelId", "shipped"}}).error(),
            "This model comes with its source; it goes when the source is removed.");
  // No model has this text as its id, so the first read gives a 404. The part after "models." is
  // then looked for among the slugs of the model list, and the model found there, m9, is the one
  // to be changed.
  EXPECT_EQ(load({{"modelId", "models.orders_view"}})->get()["id"], "m9");
  EXPECT_EQ(load({{"modelId", "none"}}).error(),
            "No model found for \"none\" (No model with this id.). Use find_items to get a current id.");
  EXPECT_EQ(load({{"modelId", " "}}).error(), "modelId is required.");
  EXPECT_EQ(load({{"modelId", 1}}).error(), "modelId must be a string.");
  // Null counts as absent for both marks, so a model whose fields are present but null can be
  // edited.
  EXPECT_TRUE(writes::editable(Json{{"tarvoModel", nullptr}, {"sourceId", nullptr}}));
}

// Two ways of keeping an approval: recorded_arguments is what the decision shows and stores, with
// secrets replaced, and plan_digest is what ties the approval to one exact plan. What the first
// leaves out must still count in the second.
TEST(McpWriteDigests, WhatADecisionRecordsAndBindsTo) {
  Json args = {{"id", "c1"}, {"secrets", {{"token", "sk-live-1"}, {"pass", 7}}}, {"config", {{"a", 1}}}};
  // The names of the secrets stay and each value is replaced, whatever its type: the number 7 is
  // redacted as well. Redaction goes by tool: the same arguments under run_connector_draft are
  // recorded unchanged.
  EXPECT_EQ(writes::recorded_arguments("infer_connector_schema", args).dump(),
            R"({"id":"c1","secrets":{"token":"[redacted]","pass":"[redacted]"},"config":{"a":1}})");
  EXPECT_EQ(writes::recorded_arguments("run_connector_draft", args), args);
  // A secret given in another shape than an object is not kept as written either.
  EXPECT_EQ(writes::recorded_arguments("infer_connector_schema", Json{{"secrets", "x"}}),
            (Json{{"secrets", "[redacted]"}}));
  // Null means that no secrets were given, so there is nothing to hide and it stays null.
  EXPECT_EQ(writes::recorded_arguments("infer_connector_schema", Json{{"secrets", nullptr}}),
            (Json{{"secrets", nullptr}}));

  writes::WritePlan plan;
  plan.title = "Pause source Shop";
  plan.operation.kind = writes::WriteKind::PipelinePatch;
  plan.operation.path = "/v1/sources/s1";
  plan.operation.body = Json{{"state", "paused"}, {"b", {{"y", 1}, {"x", 2}}}};
  std::string digest = writes::plan_digest("pause_source", plan);
  EXPECT_EQ(digest.size(), 64u);
  // Copies the base plan, changes one part and digests it again, so a difference can come from
  // that part alone.
  auto changed = [&](auto change) {
    writes::WritePlan other = plan;
    change(other);
    return writes::plan_digest("pause_source", other);
  };
  EXPECT_EQ(changed([](auto& p) {
              p.operation.body = Json{{"b", {{"x", 2}, {"y", 1}}}, {"state", "paused"}};
            }),
            digest)
      << "key order plays no part";
  // The prepared answer has no part in the digest, as it changes nothing in what is sent. The
  // title, path, kind, body, pins and tool name each do, as the checks that follow show one by
  // one.
  EXPECT_EQ(changed([](auto& p) { p.operation.answer = Json{{"any", 1}}; }), digest);
  EXPECT_NE(changed([](auto& p) { p.title = "Pause source Shop 2"; }), digest);
  EXPECT_NE(changed([](auto& p) { p.operation.path = "/v1/sources/s2"; }), digest);
  EXPECT_NE(changed([](auto& p) { p.operation.kind = writes::WriteKind::PipelinePost; }), digest);
  EXPECT_NE(changed([](auto& p) { p.operation.body = Json{{"state", "active"}}; }), digest);
  EXPECT_NE(changed([](auto& p) { p.pins = Json{{"sha256", "abc"}}; }), digest);
  EXPECT_NE(writes::plan_digest("resume_source", plan), digest);
  // A secret's value, which the decision does not keep, is part of what runs:
  // the digest tells one apart from another, and holds no value as written.
  auto secret = [&](std::string value) {
    // Two plans that differ in the secret's value alone. Their recorded arguments would look the
    // same, so the digest is what stops an approval given for one value from being used with
    // another.
    writes::WritePlan p = plan;
    p.operation.body = Json{{"secrets", {{"token", value}}}};
    return writes::plan_digest("infer_connector_schema", p);
  };
  EXPECT_NE(secret("one"), secret("two"));
  EXPECT_EQ(secret("one"), secret("one"));
  // The digest is stored with the decision, so a value readable in it would undo the redaction.
  EXPECT_EQ(secret("sk-live-1").find("sk-live-1"), std::string::npos);
}

// A plan in one line: its title, its request and its pins.
std::string shown(const writes::Planned& plan) {
  // Refusals and plans come out as text, which lets one table hold both. A request without a body
  // and a plan without pins each show as null.
  if (!plan) return "refused: " + plan.error();
  auto r = writes::request_of(plan->operation);
  return fmt::format("{} | {} {} {} | {}", plan->title, r.method, r.path, r.body.get().dump(), plan->pins.get().dump());
}

// A connector's plan pins the sha256 of the draft it was made from, so an approval does not carry
// over to a draft saved later. The stored connectors differ in drafts, published versions and
// request caps, and the table shows what each gives in the title, the body and the pins.
TEST_F(McpWrites, ConnectorPlans) {
  answers["GET /v1/workspace-connectors/acme"] = {
      200,
      R"({"hasDraft":true,"maxRequestsPerRun":250,"displayName":"Acme CRM","latestPublishedVersion":3,"draft":{"sha256":"d1"},"latestPublished":{"sha256":"p1"}})"};
  // No draft but a published version: running a draft or publishing is refused, while inferring
  // the schema falls back to the published sha256.
  answers["GET /v1/workspace-connectors/old"] = {
      200, R"({"hasDraft":false,"isPublished":true,"latestPublished":{"sha256":"p9"},"maxRequestsPerRun":-1})"};
  // "true" as a text and 1 as a number do not count as true, so this connector has neither a draft
  // nor a published version.
  answers["GET /v1/workspace-connectors/none"] = {200, R"({"hasDraft":"true","isPublished":1})"};
  answers["GET /v1/workspace-connectors/gone"] = {404, R"({"error":"No workspace connector with this id."})"};
  // 2.0 is not taken as a version number because it parses as floating point, so the draft is
  // announced as v1.
  answers["GET /v1/workspace-connectors/a%2Fb%3Fc"] = {200, R"({"hasDraft":true,"latestPublishedVersion":2.0})"};
  // Retired versions keep their numbers: none is published, yet the draft
  // is the version after the highest; entries that are no whole number are
  // passed over.
  answers["GET /v1/workspace-connectors/retired"] = {
      200,
      R"({"hasDraft":true,"latestPublishedVersion":null,"versions":[{"version":0,"status":"draft"},{"version":3,"status":"retired"},{"version":1,"status":"retired"}]})"};
  // Of these entries the 1 alone counts, which makes the draft v2. The largest signed 64-bit
  // number is passed over as well: no version could follow it without overflowing.
  answers["GET /v1/workspace-connectors/odd"] = {
      200,
      R"({"hasDraft":true,"latestPublishedVersion":1,"versions":["x",{"version":"9"},{"version":7.5},{"version":9223372036854775807},{"version":1}]})"};
  const std::pair<std::string, std::string> caps[] = {
      {"cap0", "0"}, {"capf", "2.5"}, {"capt", "\"5\""}, {"capn", "null"}, {"capm", "-4"}};
  // The doubled braces are fmt's way of writing a plain one. Each cap gets a connector and a
  // source that names it, because a draft run is refused when the source belongs to another
  // connector.
  for (const auto& [id, cap] : caps) {
    answers["GET /v1/workspace-connectors/" + id] = {200,
                                                     fmt::format(R"({{"hasDraft":true,"maxRequestsPerRun":{}}})", cap)};
    answers["GET /v1/sources/s-" + id] = {200, fmt::format(R"({{"connector":"{}"}})", id)};
  }
  answers["GET /v1/sources/s1"] = {200, R"({"connector":"acme","name":"Acme prod"})"};
  answers["GET /v1/sources/other"] = {200, R"({"connector":"shop","name":"Shop"})"};
  // A source that names no connector is refused like one that names another, and the sentence
  // shows the value as null.
  answers["GET /v1/sources/bare"] = {200, R"({"name":"Bare"})"};
  answers["GET /v1/sources/lost"] = {404, R"({"error":"No source with this id."})"};
  serve();
  // The two parts the draft-run cases share: the title up to its list of streams, and from the
  // cap's unit to the request's path. The cap stands between them because it is money or quota the
  // user is agreeing to.
  const std::string run = "Run draft of connector acme against Acme prod (";
  const std::string quota =
      "provider requests, may spend provider quota) | POST /v1/workspace-connectors/acme/draft-run ";
  struct Case {
    std::string tool;
    Json args;
    std::string plan;
  } cases[] = {
      {"run_connector_draft",
       {{"id", " acme "}, {"sourceId", "s1 "}},
       run + "all streams; up to 250 " + quota + R"({"sourceId":"s1","sha256":"d1"} | {"sha256":"d1"})"},
      {"run_connector_draft",
       {{"id", "acme"}, {"sourceId", "s1"}, {"streams", {"a", "b", 3}}},
       run + "a, b; up to 250 " + quota + R"({"sourceId":"s1","streams":["a","b",3],"sha256":"d1"} | {"sha256":"d1"})"},
      {"run_connector_draft",
       {{"id", "acme"}, {"sourceId", "s1"}, {"streams", Json::array()}},
       run + "; up to 250 " + quota + R"({"sourceId":"s1","streams":[],"sha256":"d1"} | {"sha256":"d1"})"},
      {"run_connector_draft",
       {{"id", "acme"}, {"sourceId", "s1"}, {"streams", nullptr}},
       run + "all streams; up to 250 " + quota + R"({"sourceId":"s1","sha256":"d1"} | {"sha256":"d1"})"},
      {"run_connector_draft",
       {{"id", "acme"}, {"sourceId", "s1"}, {"streams", "a"}},
       "refused: streams must be a list of stream names."},
      {"run_connector_draft",
       {{"id", "acme"}, {"sourceId", "s1"}, {"maxRequestsPerRun", 5}},
       "refused: maxRequestsPerRun isn't an argument here."},
      {"run_connector_draft", {{"id", "acme"}}, "refused: sourceId is required."},
      {"run_connector_draft",
       {{"id", "acme"}, {"sourceId", "other"}},
       R"(refused: Source "other" uses connector "shop", not "acme".)"},
      {"run_connector_draft",
       {{"id", "acme"}, {"sourceId", "bare"}},
       R"(refused: Source "bare" uses connector null, not "acme".)"},
      {"run_connector_draft",
       {{"id", "acme"}, {"sourceId", "lost"}},
       R"(refused: No source found for "lost" (No source with this id.). Use find_items to get a current id.)"},
      {"run_connector_draft",
       {{"id", "old"}, {"sourceId", "s1"}},
       R"(refused: Workspace connector "old" has no saved draft.)"},
      {"run_connector_draft",
       {{"id", "gone"}, {"sourceId", "s1"}},
       "refused: No connector found for \"gone\" (No workspace connector with this id.). Use find_items to get a "
       "current id."},
      {"run_connector_draft",
       {{"id", "cap0"}, {"sourceId", "s-cap0"}},
       "Run draft of connector cap0 against s-cap0 (all streams; up to 0 provider requests, may spend provider "
       "quota) | POST /v1/workspace-connectors/cap0/draft-run {\"sourceId\":\"s-cap0\"} | {\"sha256\":null}"},
      {"infer_connector_schema",
       {{"id", "acme"}},
       "Infer live schema for connector acme from live acme API (all streams; 1 sample page per stream) | POST "
       "/v1/workspace-connectors/acme/infer-schema {\"sha256\":\"d1\"} | {\"sha256\":\"d1\"}"},
      // Setup values that are no object are refused, a secret above all:
      // it was recorded in the decision as written, then dropped.
      {"infer_connector_schema",
       {{"id", "old"}, {"config", {1}}},
       "refused: config must be an object of setup values."},
      {"infer_connector_schema",
       {{"id", "old"}, {"secrets", "S3CRET"}},
       "refused: secrets must be an object of setup values."},
      {"infer_connector_schema",
       {{"id", "old"}, {"sourceId", "  "}, {"config", {{"x", 1}}}, {"secrets", {{"api_key", "k"}}}, {"apply", "false"}},
       "Infer live schema for connector old from live old API (all streams; 1 sample page per stream) | POST "
       "/v1/workspace-connectors/old/infer-schema "
       "{\"config\":{\"x\":1},\"secrets\":{\"api_key\":\"k\"},\"sha256\":\"p9\"} | "
       "{\"sha256\":\"p9\"}"},
      {"infer_connector_schema",
       {{"id", "acme"}, {"sourceId", 7}, {"apply", false}, {"secrets", nullptr}},
       "Infer live schema for connector acme from live acme API (all streams; 1 sample page per stream) | POST "
       "/v1/workspace-connectors/acme/infer-schema {\"apply\":false,\"sha256\":\"d1\"} | {\"sha256\":\"d1\"}"},
      {"infer_connector_schema",
       {{"id", "acme"}, {"sourceId", " s1"}, {"streams", {"x"}}},
       "Infer live schema for connector acme from Acme prod (x; 1 sample page per stream) | POST "
       "/v1/workspace-connectors/acme/infer-schema {\"sourceId\":\"s1\",\"streams\":[\"x\"],\"sha256\":\"d1\"} | "
       "{\"sha256\":\"d1\"}"},
      {"infer_connector_schema",
       {{"id", "acme"}, {"sourceId", "other"}},
       R"(refused: Source other uses connector "shop", not acme.)"},
      {"infer_connector_schema",
       {{"id", "none"}},
       R"(refused: Workspace connector "none" has no saved draft or published version.)"},
      {"publish_connector",
       {{"id", "acme"}},
       // The publication names the approved draft, which the engine holds it to.
       R"(Publish workspace connector Acme CRM (acme) as v4 | POST /v1/workspace-connectors/acme/publish {"sha256":"d1"} | {"sha256":"d1"})"},
      {"publish_connector",
       {{"id", "a/b?c"}},
       R"(Publish workspace connector a/b?c (a/b?c) as v1 | POST /v1/workspace-connectors/a%2Fb%3Fc/publish {} | {"sha256":null})"},
      {"publish_connector",
       {{"id", "retired"}},
       R"(Publish workspace connector retired (retired) as v4 | POST /v1/workspace-connectors/retired/publish {} | {"sha256":null})"},
      {"publish_connector",
       {{"id", "odd"}},
       R"(Publish workspace connector odd (odd) as v2 | POST /v1/workspace-connectors/odd/publish {} | {"sha256":null})"},
      {"publish_connector", {{"id", "old"}}, R"(refused: Workspace connector "old" has no saved draft to publish.)"},
      {"publish_connector", {{"id", "acme"}, {"sourceId", "s1"}}, "refused: sourceId isn't an argument here."},
  };
  // Ids are trimmed. Null streams mean all of them, while an empty list is sent as it is and
  // leaves the title's place for names blank. A cap of 0 is kept, not replaced by the default. For
  // the schema, a blank or numeric sourceId counts as none, and `apply` is passed on as a boolean
  // but dropped as the text "false".
  for (const auto& c : cases) EXPECT_EQ(shown(plan(c.tool, c.args)), c.plan) << c.tool << c.args.dump();
  // A cap that is no whole number of zero or more is the default.
  for (const char* id : {"capf", "capt", "capn", "capm"}) {
    // The caps here are 2.5, "5", null and -4. Each gives the default of 10000 in the title.
    EXPECT_THAT(shown(plan("run_connector_draft", {{"id", id}, {"sourceId", std::string("s-") + id}})),
                ::testing::HasSubstr("up to 10000 provider requests"))
        << id;
  }
  // Refused arguments send nothing; the source is read after the draft check.
  auto before = sent().size();
  plan("run_connector_draft", {{"id", "acme"}, {"maxRequestsPerRun", 5}, {"sourceId", "s1"}});
  plan("run_connector_draft", {{"id", "old"}, {"sourceId", "s1"}});
  auto after = sent();
  // One read for two calls: the first was refused at its arguments, and the second stopped at the
  // connector without a draft, before its source s1 was read.
  EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()),
            (std::vector<std::string>{"GET /v1/workspace-connectors/old"}));
}

// Each request sent, with its body.
std::vector<std::string> with_bodies(const test::StubEngine& engine, std::size_t from = 0) {
  // `from` is a count taken earlier, so a test can look at what one call sent out of a longer
  // record. A request without a body ends in a space, which the expected lines must have too.
  std::vector<std::string> out;
  auto requests = engine.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    out.push_back(requests[i].method + " " + requests[i].target + " " + requests[i].body);
  }
  return out;
}

// The answer, or the refusal, as one line.
std::string told(const writes::WriteOutcome& outcome) {
  // Same form of refusal as the template of the same name at the top, so tables can mix answers
  // and refusals in one column.
  return outcome ? outcome->get().dump() : "refused: " + outcome.error();
}

TEST_F(McpWrites, ToolsThatActAtOnce) {
  answers["PUT /v1/workspace-connectors/acme/draft"] = {200, R"({"id":"acme","draft":{"version":1}})"};
  answers["PUT /v1/workspace-connectors/gone/draft"] = {404, R"({"error":"No such connector."})"};
  answers["POST /v1/tasks"] = {201, R"({"id":"t1","title":"Call","status":"open","revision":1,"extra":1})"};
  answers["PATCH /v1/tasks/missing"] = {404, R"({"error":"No task with this id."})"};
  answers["POST /v1/memories"] = {201, R"({"id":"m1","key":"k"})"};
  answers["DELETE /v1/memories/gone"] = {404, R"({"error":"No memory with this id or key."})"};
  serve();
  const std::string assignee = R"(refused: assignee is "me", an agent's name, or null.)";
  // An empty `answer` means that it is not compared, for rows that are about the request. An empty
  // `request` is a claim of its own: nothing may have been sent.
  struct Case {
    std::string tool;
    Json args;
    std::string answer;
    std::string request;  // the one request sent, none when refused
  } cases[] = {
      {"save_connector",
       {{"id", " acme "}, {"yaml", " a: 1\n"}},
       R"({"id":"acme","draft":{"version":1}})",
       R"(PUT /v1/workspace-connectors/acme/draft {"yaml":" a: 1\n","schemas":{}})"},
      {"save_connector",
       {{"fixtures", Json::object()}, {"schemas", nullptr}, {"yaml", "y"}, {"id", "acme"}},
       R"({"id":"acme","draft":{"version":1}})",
       R"(PUT /v1/workspace-connectors/acme/draft {"yaml":"y","schemas":{},"fixtures":{}})"},
      {"save_connector",
       {{"id", "acme"}, {"yaml", "y"}, {"schemas", {{"s.json", 1}}}, {"fixtures", nullptr}},
       R"({"id":"acme","draft":{"version":1}})",
       R"(PUT /v1/workspace-connectors/acme/draft {"yaml":"y","schemas":{"s.json":1}})"},
      {"save_connector",
       {{"id", "acme"}, {"yaml", "y"}, {"schemas", Json::array()}},
       "refused: schemas must be an object mapping schema paths to JSON strings.",
       ""},
      {"save_connector",
       {{"id", "acme"}, {"yaml", "y"}, {"fixtures", "x"}},
       "refused: fixtures must be a JSON object.",
       ""},
      {"save_connector", {{"id", "acme"}, {"yaml", "   "}}, "refused: yaml is required.", ""},
      {"save_connector",
       {{"id", "acme"}, {"yaml", "y"}, {"version", 2}},
       "refused: version isn't an argument here.",
       ""},
      {"save_connector",
       {{"id", "gone"}, {"yaml", "y"}},
       R"(refused: No connector found for "gone" (No such connector.). Use find_items to get a current id.)",
       R"(PUT /v1/workspace-connectors/gone/draft {"yaml":"y","schemas":{}})"},
      {"save_task",
       {{"assignee", "me"}, {"title", "Call"}},
       R"({"kind":"task","id":"t1","title":"Call","status":"open","list":null,"when_date":null,"assignee":null,"revision":1,"created":true})",
       R"(POST /v1/tasks {"title":"Call","assignee":{"type":"agent","id":"Claude Code"}})"},
      {"save_task",
       {{"title", "Call"}, {"assignee", " Me "}},
       "",
       R"(POST /v1/tasks {"title":"Call","assignee":{"type":"agent","id":"Me"}})"},
      {"save_task", {{"title", "Call"}, {"assignee", "  "}}, assignee, ""},
      {"save_task", {{"title", "Call"}, {"assignee", 7}}, assignee, ""},
      {"update_task",
       {{"taskId", "a/b?c.."}, {"assignee", nullptr}, {"expected_revision", 3}},
       "",
       R"(PATCH /v1/tasks/a%2Fb%3Fc%2E%2E {"assignee":null,"expectedRevision":3})"},
      {"update_task",
       {{"taskId", "missing"}, {"status", "completed"}},
       R"(refused: No task found for "missing" (No task with this id.). Use find_items to get a current id.)",
       R"(PATCH /v1/tasks/missing {"status":"completed"})"},
      {"save_memory",
       {{"key", " target_roas "}, {"value", " 4x \n"}},
       R"({"id":"m1","key":"k"})",
       R"(POST /v1/memories {"key":"target_roas","content":"4x","category":"general"})"},
      {"delete_memory", {{"memoryId", "a..b"}}, "refused: Invalid memoryId.", ""},
      {"delete_memory", {{"memoryId", "x/y"}}, "refused: Invalid memoryId.", ""},
      {"delete_memory", {{"memoryId", " x?y "}}, R"({"deleted":true,"memoryId":"x?y"})", "DELETE /v1/memories/x%3Fy "},
      {"delete_memory", {{"memoryId", "gone"}}, "refused: No memory with this id or key.", "DELETE /v1/memories/gone "},
  };
  // What the rows show: yaml goes out with its spaces, schemas default to an empty object, and
  // null fixtures are left out. The assignee "me" becomes the calling client's name, while " Me "
  // is trimmed and taken as an agent called Me. A memory's key and value are trimmed and its
  // category defaults to general. A task's answer keeps a fixed set of fields, with null for those
  // the engine left out and without `extra`.
  for (const auto& c : cases) {
    auto from = engine->requests().size();
    auto got = dispatch(c.tool, c.args);
    if (!c.answer.empty()) {
      EXPECT_EQ(told(got), c.answer) << c.tool << c.args.dump();
    }
    auto sent_now = with_bodies(*engine, from);
    // Comparing the whole list also catches a second request, such as a read before the change,
    // which these tools do not make here.
    EXPECT_EQ(sent_now, c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request})
        << c.tool << c.args.dump();
  }
  EXPECT_TRUE(engine->requests_to("/v1/decisions").empty()) << "none of these asks for approval";
}

// Plans of the tools that remove something or change a model, followed by three of them carried
// out. Names in titles come from what the engine has stored, with the id in their place when the
// stored name is absent or not a text.
TEST_F(McpWrites, RemovalAndModelPlans) {
  answers["GET /v1/tasks/t%2F1"] = {200, R"({"title":"Call Ada","trashed":true})"};
  answers["GET /v1/tasks/t2"] = {200, R"({"title":7})"};
  answers["GET /v1/tasks/gone"] = {404, R"({"error":"No task with this id."})"};
  answers["GET /v1/tasks/p1"] = {200, R"({"title":"Launch","kind":"project"})"};
  // The answer for the project's items is kept under the full target with its query, since GET
  // /v1/tasks alone would be a different list. The engine gives t9 before h1 and the pins come out
  // sorted, h1 before t9, so a mere change in the list's order leaves the digest as it was.
  answers["GET /v1/tasks?view=project:p1"] = {200,
                                              R"({"data":[{"id":"t9","kind":"todo"},{"id":"h1","kind":"heading"}]})"};
  // The stored id differs from the one asked for. The plan deletes r-1, the id in the engine's
  // answer. The next report has no id in its answer, so the one asked for is used, with its dot
  // encoded.
  answers["GET /v1/reports/saved/r1"] = {200, R"({"id":"r-1","name":"Weekly"})"};
  answers["GET /v1/reports/saved/r%2E2"] = {200, R"({})"};
  answers["GET /v1/reports/saved/gone"] = {404, R"({"error":"No saved report with this id."})"};
  answers["GET /v1/models/models.orders_view"] = {404, R"({"error":"No model with this id."})"};
  answers["GET /v1/models"] = {200, R"({"data":[{"id":"m9","slug":"orders_view"}]})"};
  answers["GET /v1/models/m1"] = {200, R"({"id":"m1","name":"Orders","tarvoModel":false})"};
  serve();
  struct Case {
    std::string tool;
    Json args;
    std::string plan;
  } cases[] = {
      {"delete_task",
       {{"taskId", "t/1"}},
       R"(Move task Call Ada to the Trash | PATCH /v1/tasks/t%2F1 {"trashed":true} | null)"},
      {"delete_task", {{"taskId", "t2"}}, R"(Move task t2 to the Trash | PATCH /v1/tasks/t2 {"trashed":true} | null)"},
      {"delete_task",
       {{"taskId", "gone"}},
       R"(refused: No task found for "gone" (No task with this id.). Use find_items to get a current id.)"},
      {"delete_task", {{"taskId", "t2"}, {"force", true}}, "refused: force isn't an argument here."},
      // A project's approval holds the items it held: one added since
      // changes what the call would do.
      {"delete_task",
       {{"taskId", "p1"}},
       R"(Move task Launch to the Trash | PATCH /v1/tasks/p1 {"trashed":true} | {"items":["h1","t9"]})"},
      {"delete_report", {{"reportId", " r1 "}}, "Delete report Weekly | DELETE /v1/reports/saved/r-1 null | null"},
      {"delete_report", {{"reportId", "r.2"}}, "Delete report r.2 | DELETE /v1/reports/saved/r%2E2 null | null"},
      {"delete_report", {{"reportId", "../settings"}}, "refused: Invalid reportId."},
      {"delete_report", {{"reportId", "a/b"}}, "refused: Invalid reportId."},
      {"delete_report", {{"reportId", "gone"}}, "refused: No saved report with this id."},
      {"save_model",
       {{"name", " Orders "}, {"sqlQuery", "select 1"}},
       R"(Save model  Orders  | POST /v1/models {"name":" Orders ","description":null,"sql":"select 1"} | null)"},
      {"save_model", {{"title", "x"}, {"sql", "y"}}, "refused: title isn't an argument here."},
      {"save_model", {{"name", "x"}, {"sqlQuery", " "}, {"description", 1}}, "refused: sqlQuery is required."},
      {"save_model", {{"name", "x"}, {"sqlQuery", "s"}, {"description", 1}}, "refused: description must be a string."},
      {"update_model",
       {{"modelId", "models.orders_view"}, {"name", nullptr}, {"sqlQuery", "select 2"}},
       R"(Update model m9 | PATCH /v1/models/m9 {"sql":"select 2"} | null)"},
      {"update_model",
       {{"modelId", "models.orders_view"}, {"name", ""}},
       R"(Update model m9 | PATCH /v1/models/m9 {"name":""} | null)"},
      {"update_model", {{"modelId", "models.orders_view"}}, "refused: Pass name, description or sqlQuery to change."},
      {"update_model",
       {{"modelId", "m1"}, {"name", "New"}},
       "refused: qel keeps this model in step with your sources; it cannot be changed or deleted."},
      {"delete_model", {{"modelId", "models.orders_view"}}, "Delete model m9 | DELETE /v1/models/m9 null | null"},
      {"delete_model", {{"modelId", "m9"}, {"name", "x"}}, "refused: name isn't an argument here."},
  };
  // Order counts in the refusals: an unknown key comes before a missing one, and a blank sqlQuery
  // before a description of the wrong type. In update_model a null name is no change and an empty
  // one is, so {"name":""} is sent, while no change at all is refused.
  for (const auto& c : cases) EXPECT_EQ(shown(plan(c.tool, c.args)), c.plan) << c.tool << c.args.dump();
  auto before = sent().size();
  plan("save_model", {{"name", "x"}, {"sqlQuery", "select 1"}});
  EXPECT_EQ(sent().size(), before) << "a new model is planned without a read";

  // Carried out once approved, each answers as its kind does.
  answers["PATCH /v1/models/m9"] = {200, R"({"id":"m9","name":"Orders","slug":"orders_view","status":"valid"})"};
  answers["POST /v1/models"] = {201, R"({"id":"m10","name":"x","status":"invalid"})"};
  EXPECT_EQ(
      told(dispatch("update_model", {{"decision_id", "d"}, {"modelId", "models.orders_view"}, {"sqlQuery", "s"}})),
      R"({"kind":"model","id":"m9","name":"Orders","view":"models.orders_view","valid":true,"created":false})");
  // The reply has no slug, so the view's name ends after "models.", and a model whose SQL is
  // invalid is still reported as created.
  EXPECT_EQ(told(dispatch("save_model", {{"decision_id", "d"}, {"name", "x"}, {"sqlQuery", "s"}})),
            R"({"kind":"model","id":"m10","name":"x","view":"models.","valid":false,"created":true})");
  // The repeat reads the report again to make the plan, which is where the name in the message and
  // the id r-1 come from.
  EXPECT_EQ(told(dispatch("delete_report", {{"reportId", "r1"}, {"decision_id", "d"}})),
            R"({"kind":"report","id":"r-1","deleted":true,"message":"Deleted report Weekly."})");
}

TEST_F(McpWrites, AppOperationsDirectlyOrOnceApproved) {
  // Three ways an operation can speak of approval: false, true, and not at all. The last is
  // treated as needing it, so an engine that leaves the field out does not open a direct road.
  answers["GET /v1/apps/app-7/operations"] = {
      200,
      R"({"appName":"Acme Store","agentAccess":"read_write","operations":[{"name":"list_tables","requiresApproval":false},{"name":"sync_source","requiresApproval":true},{"name":"bare"}]})"};
  // The access levels a change is refused for: none stated reads as turned off, "read" as read
  // only, and "READ_WRITE" in capitals as read only too, since just the exact "read_write" lets a
  // change through.
  answers["GET /v1/apps/off/operations"] = {200, R"({"appName":"Off shop","operations":[]})"};
  answers["GET /v1/apps/ro/operations"] = {200, R"({"agentAccess":"read"})"};
  answers["GET /v1/apps/caps/operations"] = {200, R"({"appName":"Caps","agentAccess":"READ_WRITE"})"};
  answers["GET /v1/apps/app-7"] = {200, R"({"app":{"name":"Acme Store"}})"};
  answers["GET /v1/apps/bare"] = {200, R"({})"};
  answers["POST /v1/apps/app-7/execute"] = {200, R"({"ran":true})"};
  answers["POST /v1/decisions"] = {201, R"({"id":"d-1"})"};
  serve();
  const std::string execute = "POST /v1/apps/app-7/execute ";
  struct Direct {
    Json args;
    std::string answer;
    std::vector<std::string> sent;
  } direct[] = {
      {{{"appId", " app-7 "}, {"operation", "list_tables"}},
       R"({"ran":true})",
       {"GET /v1/apps/app-7/operations ",
        execute + R"({"operation":"list_tables","params":{},"dryRun":false,"approved":false})"}},
      {{{"appId", "app-7"}, {"operation", "sync_source"}, {"dryRun", true}, {"params", nullptr}},
       R"({"ran":true})",
       {"GET /v1/apps/app-7/operations ",
        execute + R"({"operation":"sync_source","params":null,"dryRun":true,"approved":false})"}},
      {{{"appId", "app-7"}, {"operation", "List_tables"}},
       "refused: App app-7 has no operation `List_tables`.",
       {"GET /v1/apps/app-7/operations "}},
      {{{"appId", "a..b"}}, "refused: operation is required.", {}},
      {{{"appId", "a..b"}, {"operation", "x"}}, "refused: Invalid appId.", {}},
      {{{"appId", "app-7"}, {"operation", "x"}, {"approved", true}}, "refused: approved isn't an argument here.", {}},
  };
  // A direct call reads the operations and then sends one request with approved: false. A dry run
  // takes this road even for an operation that needs approval. Params are {} when absent but stay
  // null when null was given. Operation names match by exact case, and a missing operation is
  // refused before a bad appId.
  for (const auto& c : direct) {
    auto from = engine->requests().size();
    EXPECT_EQ(told(dispatch("execute_app_operation", c.args)), c.answer) << c.args.dump();
    EXPECT_EQ(with_bodies(*engine, from), c.sent) << c.args.dump();
  }
  // An operation that needs approval, or says nothing of it, waits for it.
  for (const char* op : {"sync_source", "bare"}) {
    auto asked = dispatch("execute_app_operation", {{"appId", "app-7"}, {"operation", op}, {"dryRun", false}});
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->get()["decision_id"], "d-1");
    // The name in the title is the app's, so the user is not asked to approve something for a bare
    // id.
    EXPECT_EQ(Json::parse(engine->requests_to("/v1/decisions").back().body)["title"],
              fmt::format("Run `{}` on Acme Store", op));
  }
  auto from = engine->requests().size();
  auto approved =
      dispatch("execute_app_operation",
               {{"decision_id", "d-1"}, {"appId", "app-7"}, {"operation", "sync_source"}, {"dryRun", true}});
  EXPECT_EQ(told(approved), R"({"ran":true})");
  // The plan's three reads come before the decision is used. Among the arguments sent with the
  // use, dryRun stands first because it was the last key and took the place of decision_id. The
  // digest is read back from the request itself, as this test is about the order of requests and
  // not its value.
  EXPECT_EQ(
      with_bodies(*engine, from),
      (std::vector<std::string>{
          "GET /v1/apps/app-7/operations ", "GET /v1/apps/app-7 ", "GET /v1/custom-destinations ",
          R"(POST /v1/decisions/d-1/use {"tool":"execute_app_operation","arguments":{"dryRun":true,"appId":"app-7","operation":"sync_source"},)" +
              std::string(R"("planDigest":")") +
              Json::parse(engine->requests_to("/v1/decisions/d-1/use").at(0).body)["planDigest"].get<std::string>() +
              R"("})",
          execute + R"({"operation":"sync_source","params":{},"dryRun":false,"approved":true})"}));

  struct Case {
    std::string tool;
    Json args;
    std::string plan;
  } cases[] = {
      {"execute_app_operation",
       {{"appId", "app-7"}, {"operation", "sync_source"}},
       "Run `sync_source` on Acme Store | " + execute +
           R"({"operation":"sync_source","params":{},"dryRun":false,"approved":true} | {"operation":{"name":"sync_source","requiresApproval":true},"agentAccess":"read_write"})"},
      {"execute_app_operation",
       {{"appId", "app-7"}, {"operation", "gone"}, {"params", {1}}},
       "Run `gone` on Acme Store | " + execute +
           R"({"operation":"gone","params":[1],"dryRun":false,"approved":true} | {"operation":null,"agentAccess":"read_write"})"},
      {"execute_app_operation",
       {{"appId", "off"}, {"operation", "x"}},
       "refused: Agent access is turned off for Off shop. Enable Read or Read + Write in Data ▸ Apps."},
      {"execute_app_operation",
       {{"appId", "ro"}, {"operation", "x"}},
       "refused: ro is set to Read only. Switch Agent Access to Read + Write in Data ▸ Apps to allow `x`."},
      {"execute_app_operation",
       {{"appId", "caps"}, {"operation", "x"}},
       "refused: Caps is set to Read only. Switch Agent Access to Read + Write in Data ▸ Apps to allow `x`."},
      {"save_source",
       {{"appId", "app-7"}, {"name", "Orders"}, {"scheduleMinutes", 60}},
       R"(Create source Orders from app Acme Store | POST /v1/apps/app-7/sources {"name":"Orders","scheduleMinutes":60} | null)"},
      // 30.0 is 30 (as JSON Schema's integer has it); a schedule in another
      // form, or out of range, is refused before anyone approves it.
      {"save_source",
       {{"appId", "app-7"}, {"scheduleMinutes", 30.0}, {"name", ""}},
       R"(Create source  from app Acme Store | POST /v1/apps/app-7/sources {"name":"","scheduleMinutes":30} | null)"},
      {"save_source",
       {{"appId", "bare"}, {"scheduleMinutes", nullptr}},
       R"(Create source bare from app bare | POST /v1/apps/bare/sources {} | null)"},
      {"save_source",
       {{"appId", "bare"}, {"scheduleMinutes", -5}},
       "refused: Frequency must be between 15 minutes and 7 days."},
      {"save_source",
       {{"appId", "bare"}, {"scheduleMinutes", 10081}},
       "refused: Frequency must be between 15 minutes and 7 days."},
      {"save_source",
       {{"appId", "bare"}, {"scheduleMinutes", 30.5}},
       "refused: scheduleMinutes must be a whole number of minutes, from 15 to 10080."},
      {"save_source",
       {{"appId", "bare"}, {"scheduleMinutes", "30"}},
       "refused: scheduleMinutes must be a whole number of minutes, from 15 to 10080."},
      {"save_source", {{"appId", "app-7"}, {"name", 7}}, "refused: name must be a string."},
      {"save_source", {{"appId", "a/b"}}, "refused: Invalid appId."},
      {"save_destination",
       {{"appId", "app-7"}, {"name", "Warehouse"}},
       R"(Create destination Warehouse from app Acme Store | POST /v1/apps/app-7/destinations {"name":"Warehouse"} | null)"},
      {"save_destination",
       {{"appId", "app-7"}, {"scheduleMinutes", 60}},
       "refused: scheduleMinutes isn't an argument here."},
  };
  // The pins hold the operation's own entry and the app's access, so the digest changes when
  // either does. An operation the app does not list is pinned as null. A schedule may run from 15
  // to 10080 minutes, which is 7 x 24 x 60: 10081 is whole but out of range, 30.5 is not whole,
  // and each has its own sentence.
  for (const auto& c : cases) EXPECT_EQ(shown(plan(c.tool, c.args)), c.plan) << c.tool << c.args.dump();
}

// A report of `n` chart cards, each with SQL of its own.
Json report_of(std::size_t n) {
  // The SQL differs from card to card, so equal queries cannot be taken for one another when
  // probes are counted.
  Json cards = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    cards.push_back({{"id", fmt::format("c{}", i)},
                     {"kind", "chart"},
                     {"span", 6},
                     {"title", fmt::format("Card {}", i)},
                     {"querySpec", {{"sql", fmt::format("SELECT {} AS v", i)}}}});
  }
  return Json{{"id", "r1"}, {"name", "Weekly"}, {"config", {{"preset", "last_7_days"}, {"cards", std::move(cards)}}}};
}

// A probe is a query that tests a card's SQL before the report is saved. Fifty stored cards make
// needless ones easy to see: a rename, a move or a removal must send none, an added card one, and
// a new configuration one for each of its cards.
TEST_F(McpWrites, ReportWritesProbeOnlyWhatTheyChange) {
  answers["GET /v1/reports/saved/r1"] = {200, report_of(50).dump()};
  answers["POST /v1/query"] = {200, R"({"rows":[]})"};
  answers["PATCH /v1/reports/saved/r1"] = {200, R"({"id":"r1","name":"Renamed"})"};
  answers["POST /v1/reports/saved"] = {201, R"({"id":"r2"})"};
  serve();
  // Counts all probes since the start of the test, so the expected numbers add up: 0, 0, 1 and
  // then 1 + 2 = 3.
  auto probes = [&] { return engine->requests_to("/v1/query").size(); };
  EXPECT_EQ(told(dispatch("update_report", {{"reportId", " r1 "}, {"name", "Renamed"}})),
            R"({"id":"r1","name":"Renamed"})");
  EXPECT_EQ(probes(), 0u) << "a rename probes no stored card";
  // The last request on this route is the PATCH, as the stored report is read before it. The
  // configuration goes back whole and unchanged along with the new name.
  Json patched = Json::parse(engine->requests_to("/v1/reports/saved/r1").back().body);
  EXPECT_EQ(patched["name"], "Renamed");
  EXPECT_EQ(patched["config"], report_of(50)["config"]);

  dispatch("update_report", {{"reportId", "r1"}, {"reorder_card_ids", {"c49", "c3"}}, {"remove_card_id", "c7"}});
  EXPECT_EQ(probes(), 0u) << "moving and removing cards probes none";
  // The kind has spaces around it to show that it is trimmed before saving. The SQL ends in a line
  // comment to test how the probe wraps it.
  Json added = {{"id", "new"}, {"kind", " chart "}, {"querySpec", {{"sql", "SELECT 1 -- last"}}}};
  dispatch("update_report", {{"reportId", "r1"}, {"add_card", added}});
  ASSERT_EQ(probes(), 1u) << "only the added card is probed";
  // The card's SQL is put on lines of its own inside the subquery. Without the line break before
  // the closing parenthesis, the comment "-- last" would swallow the rest of the statement. LIMIT
  // 0 checks the query without fetching rows.
  EXPECT_EQ(Json::parse(engine->requests_to("/v1/query")[0].body)["sql"],
            "SELECT * FROM (\nSELECT 1 -- last\n) AS __tarvo_validate LIMIT 0");
  Json config = Json::parse(engine->requests_to("/v1/reports/saved/r1").back().body)["config"];
  EXPECT_EQ(config["cards"].back()["kind"], "chart");
  dispatch("update_report", {{"reportId", "r1"}, {"config", report_of(2)["config"]}});
  EXPECT_EQ(probes(), 3u) << "a new configuration probes each of its cards";
  EXPECT_EQ(told(dispatch("update_report", {{"reportId", "r1"}, {"name", 7}})), "refused: name must be a string.");
  EXPECT_EQ(told(dispatch("update_report", {{"reportId", "../x"}})), "refused: Invalid reportId.");

  auto from = engine->requests().size();
  // The name is trimmed, and what was not given is filled in: kind marketing, an empty description
  // and an empty configuration.
  dispatch("save_report", {{"name", " Weekly "}});
  // A blank name is left out of the request, as if none had been given, while " Copy " is trimmed
  // and sent.
  dispatch("duplicate_report", {{"reportId", "r1"}, {"name", "  "}});
  dispatch("duplicate_report", {{"reportId", "r1"}, {"name", " Copy "}});
  // The card is the number 1 and not an object. It is refused before any request, so the list
  // below has three entries for four calls.
  EXPECT_EQ(told(dispatch("save_report", {{"name", "x"}, {"config", {{"cards", {1}}}}})),
            "refused: Each card must be a JSON object.");
  EXPECT_EQ(with_bodies(*engine, from),
            (std::vector<std::string>{
                R"(POST /v1/reports/saved {"name":"Weekly","kind":"marketing","description":"","config":{}})",
                "POST /v1/reports/saved/r1/duplicate {}",
                R"(POST /v1/reports/saved/r1/duplicate {"name":"Copy"})",
            }));
}

// The tools below are whole but wait for their engine family: they are
// called here as the dispatcher will call them once it can act.
TEST_F(McpWrites, PostToolsOnceTheirFamilyActs) {
  // One channel has yet to publish and the other already has, each with a preview at the same
  // position. The titles of schedule and publish name @qel with "Hello" and leave out @old with
  // "Gone", so the user approves what will still be sent.
  const Json post = Json::parse(
      R"({"revision":3,"status":"draft","text":"Hello","channels":[{"handle":"@qel","network":"X","status":"draft"},{"handle":"@old","network":"X","status":"published"}],"previews":[{"text":"Hello"},{"text":"Gone"}]})");
  answers["GET /v1/social/posts/p%2F1"] = {200, post.dump()};
  // The same post with another status, to show that a revision that matches does not help once the
  // post is published.
  Json published = post;
  published["status"] = "published";
  answers["GET /v1/social/posts/done"] = {200, published.dump()};
  answers["GET /v1/social/posts/gone"] = {404, R"({"error":"No post with this id."})"};
  // The user's time zone, used for the time shown in the title. The request itself carries the
  // time in UTC.
  answers["GET /v1/settings"] = {200, R"({"timeZone":"Australia/Sydney"})"};
  answers["POST /v1/social/posts"] = {201, R"({"id":"p9","status":"draft","revision":1})"};
  answers["PATCH /v1/social/posts/a%3Fb"] = {404, R"({"error":"No post with this id."})"};
  serve();
  // A fixed clock puts the limit to the second: 09:00 at +11:00 is 22:00 UTC on the day before,
  // which is exactly now and is accepted, while one second earlier is refused. The machine's zone
  // is left empty so that no test depends on where it runs.
  writes::PostClocks clocks{
      .now = [] { return tarvo_contracts::timestamp::parse_rfc3339("2026-12-01T22:00:00Z")->utc; }, .machine_zone = {}};
  auto planned = [&](const std::string& tool, const Json& args) {
    return shown(await(*runtime, writes::plan_post(client(), tool, args, clocks)));
  };
  const std::string changed = "refused: This post changed since that revision. Read it again with get_item.";
  const std::string no_revision = "refused: expected_revision is required: the post's revision from get_item.";
  struct Case {
    std::string tool;
    Json args;
    std::string plan;
  } cases[] = {
      {"schedule_post",
       {{"postId", "p/1"}, {"expected_revision", 3}, {"at", "2026-12-02T09:00:00+11:00"}},
       "Schedule a post for 2 Dec 2026, 09:00 (Australia/Sydney)\n@qel on X: “Hello” | POST "
       "/v1/social/posts/p%2F1/schedule {\"at\":\"2026-12-01T22:00:00+00:00\",\"expectedRevision\":3} | null"},
      {"schedule_post",
       {{"postId", "p/1"}, {"expected_revision", 3}, {"at", "2026-12-01T21:59:59Z"}},
       "refused: at must be in the future."},
      {"schedule_post", {{"postId", "p/1"}, {"expected_revision", 2}, {"at", "soon"}}, changed},
      {"schedule_post", {{"postId", "p/1"}, {"expected_revision", 3.0}, {"at", "soon"}}, no_revision},
      {"publish_post", {{"postId", "p/1"}, {"expected_revision", "3"}}, no_revision},
      {"publish_post", {{"postId", "p/1"}, {"expected_revision", -1}}, changed},
      {"publish_post",
       {{"postId", "p/1"}, {"expected_revision", 3}},
       "Publish a post now\n@qel on X: “Hello” | POST /v1/social/posts/p%2F1/post-now {\"expectedRevision\":3} | null"},
      {"publish_post",
       {{"postId", "done"}, {"expected_revision", 3}},
       "refused: A published post can't be changed with publish_post."},
      {"publish_post",
       {{"postId", "gone"}, {"expected_revision", 3}},
       R"(refused: No post found for "gone" (No post with this id.). Use find_items to get a current id.)"},
      {"delete_post",
       {{"postId", "p/1"}, {"expected_revision", 3}},
       "Delete a post for good\n“Hello” | DELETE /v1/social/posts/p%2F1?expectedRevision=3 null | null"},
      {"delete_post",
       {{"postId", "p/1"}, {"expected_revision", 3}, {"at", "x"}},
       "refused: at isn't an argument here."},
  };
  // The revision is checked before the time: "soon" is no time at all, yet the answer is about the
  // revision. One that is not an integer, such as 3.0 or "3", is told as required, and an integer
  // other than the stored 3 is told as a post that has changed.
  for (const auto& c : cases) EXPECT_EQ(planned(c.tool, c.args), c.plan) << c.tool << c.args.dump();
  answers["GET /v1/settings"] = {200, R"({"timeZone":"Nowhere/At_all"})"};
  // The settings name a zone that does not exist and the clocks give no machine zone, so the title
  // falls back to UTC and says so. The same moment then reads as 22:00 of the day before.
  EXPECT_THAT(
      planned("schedule_post", {{"postId", "p/1"}, {"expected_revision", 3}, {"at", "2026-12-02T09:00:00+11:00"}}),
      ::testing::StartsWith("Schedule a post for 1 Dec 2026, 22:00 (UTC)\n"));

  // Goes to act_at_once directly, past the dispatcher's checks of the decision_id and of whether
  // the tool is served.
  auto at_once = [&](const std::string& tool, const Json& args) {
    return told(await(*runtime, writes::act_at_once(client(), tool, args)));
  };
  auto from = engine->requests().size();
  // Fields the engine's reply does not have are given as null, so the answer keeps the same keys
  // for each saved post.
  EXPECT_EQ(
      at_once("save_post", {{"text", "Hi"}}),
      R"({"kind":"post","id":"p9","status":"draft","scheduled_at":null,"revision":1,"what_each_channel_sends":null,"problems":null})");
  EXPECT_EQ(at_once("update_post", {{"postId", "a?b"}, {"expected_revision", 2}, {"text", "x"}}),
            R"(refused: No post found for "a?b" (No post with this id.). Use find_items to get a current id.)");
  EXPECT_EQ(with_bodies(*engine, from),
            (std::vector<std::string>{R"(POST /v1/social/posts {"text":"Hi"})",
                                      R"(PATCH /v1/social/posts/a%3Fb {"text":"x","expectedRevision":2})"}));
}

TEST_F(McpWrites, DestinationActionsOnceTheirFamilyActs) {
  answers["GET /v1/destinations/dst-1"] = {200, R"({"name":"CRM","connector":"hubspot"})"};
  answers["GET /v1/destinations/own"] = {200, R"({"name":"Pipedrive","connector":"pipedrive"})"};
  answers["GET /v1/destinations/bare"] = {200, R"({})"};
  // The same connector id appears three times. The entry with the source role does not count, and
  // of the two destination entries the first one does: "later", found in the second alone, is
  // refused as unknown.
  answers["GET /v1/connectors"] = {
      200,
      R"({"data":[{"id":"hubspot","role":"source","actions":[{"name":"sync"}]},{"id":"hubspot","role":"destination","actions":[{"name":"add_contact","label":"Add contact","safety":"mutating","requiresApproval":true},{"name":"lookup","requiresApproval":false}]},{"id":"hubspot","role":"destination","actions":[{"name":"later"}]},{"id":"pipedrive","role":"destination","actions":[{"name":"wipe","label":"Wipe","safety":"read_only","requiresApproval":false}]}]})"};
  answers["GET /v1/custom-destinations"] = {200, R"({"data":[{"id":"pipedrive"}]})"};
  answers["POST /v1/destinations/dst-1/actions/lookup"] = {200, R"({"ran":"lookup"})"};
  answers["PUT /v1/custom-destinations/pipedrive"] = {200, R"({"id":"pipedrive","objects":["person"]})"};
  answers["PUT /v1/custom-destinations/used"] = {409, R"({"error":"A sync uses this destination."})"};
  serve();
  // destination_direct has three outcomes: a refusal, an answer, or an empty optional, which means
  // that it sent no action and the call has to go on to the approval road.
  auto direct = [&](const Json& args) {
    auto got = await(*runtime, writes::destination_direct(client(), args));
    if (!got) return "refused: " + got.error();
    return *got ? (*got)->get().dump() : std::string("waits for approval");
  };
  const std::string reads = "GET /v1/destinations/dst-1 |GET /v1/connectors |GET /v1/custom-destinations ";
  auto from = engine->requests().size();
  EXPECT_EQ(direct({{"integrationId", " dst-1 "}, {"action", " lookup "}}), R"({"ran":"lookup"})");
  auto sent_now = with_bodies(*engine, from);
  ASSERT_EQ(sent_now.size(), 4u);
  // The three reads come first and the action is the fourth request. It is sent as approved, since
  // the connector says that this action needs no approval. Inputs default to an empty object and
  // the key to null.
  EXPECT_EQ(
      sent_now[3],
      R"(POST /v1/destinations/dst-1/actions/lookup {"inputs":{},"approved":true,"dryRun":false,"idempotencyKey":null})");
  EXPECT_EQ(direct({{"integrationId", "dst-1"}, {"action", "add_contact"}}), "waits for approval");
  // A dry run goes out directly even for an action that needs approval, marked approved: false.
  // Null inputs are passed on as null and not replaced by the default.
  EXPECT_EQ(direct({{"integrationId", "dst-1"}, {"action", "add_contact"}, {"dryRun", true}, {"inputs", nullptr}}),
            "{}");
  EXPECT_EQ(engine->requests().back().body, R"({"inputs":null,"approved":false,"dryRun":true,"idempotencyKey":null})");
  EXPECT_EQ(direct({{"integrationId", "dst-1"}, {"action", "later"}}),
            "refused: Destination CRM (hubspot) has no real-time action `later`.");
  // The destination has neither name nor connector, so its id stands in for the name and the
  // parentheses stay empty.
  EXPECT_EQ(direct({{"integrationId", "bare"}, {"action", "x"}}),
            "refused: Destination bare () has no real-time action `x`.");
  // A custom destination's file calls its own action read_only, unchecked: it
  // still waits for approval, and a dry run of it is sent unapproved.
  EXPECT_EQ(direct({{"integrationId", "own"}, {"action", "wipe"}}), "waits for approval");
  EXPECT_EQ(direct({{"integrationId", "own"}, {"action", "wipe"}, {"dryRun", true}}), "{}");
  EXPECT_EQ(engine->requests().back().body, R"({"inputs":{},"approved":false,"dryRun":true,"idempotencyKey":null})");

  struct Case {
    Json args;
    std::string plan;
  } cases[] = {
      {{{"integrationId", "dst-1"}, {"action", "add_contact"}, {"dryRun", "true"}, {"idempotencyKey", "k 1"}},
       "Run Add contact (mutating) on CRM | POST /v1/destinations/dst-1/actions/add_contact "
       R"({"inputs":{},"approved":true,"dryRun":false,"idempotencyKey":"k 1"} | {"action":{"name":"add_contact","label":"Add contact","safety":"mutating","requiresApproval":true}})"},
      {{{"integrationId", "dst-1"}, {"action", "lookup"}, {"dryRun", true}, {"inputs", {1}}},
       "Run lookup (mutating) on CRM | POST /v1/destinations/dst-1/actions/lookup "
       R"({"inputs":[1],"approved":true,"dryRun":true,"idempotencyKey":null} | {"action":{"name":"lookup","requiresApproval":false}})"},
      {{{"integrationId", "dst-1"}, {"action", "lookup"}, {"idempotencyKey", 7}},
       "refused: idempotencyKey must be a string."},
      {{{"integrationId", "dst-1"}, {"action", "later"}, {"idempotencyKey", 7}},
       "refused: Destination CRM (hubspot) has no real-time action `later`."},
      {{{"integrationId", "dst-1"}, {"action", "x"}, {"approved", true}}, "refused: approved isn't an argument here."},
  };
  // dryRun as the text "true" does not count as true. An action without a label is called by its
  // name, and one without a safety is shown as mutating, the more careful reading. The action is
  // looked up before idempotencyKey is checked, so an unknown action with a bad key is refused for
  // the action.
  for (const auto& c : cases) EXPECT_EQ(shown(plan("run_destination_action", c.args)), c.plan) << c.args.dump();

  auto at_once = [&](const Json& args) {
    return told(await(*runtime, writes::act_at_once(client(), "save_custom_destination", args)));
  };
  // The id is trimmed and the yaml is not, as its leading space is part of the text. The reply has
  // no name or actions, which the answer gives as null, and the message falls back to the id.
  EXPECT_EQ(
      at_once({{"id", " pipedrive "}, {"yaml", " destination: pipedrive\n"}}),
      R"({"saved":true,"id":"pipedrive","name":null,"objects":["person"],"actions":null,"message":"Saved custom destination pipedrive. It now appears under \"This workspace\" in Add Destination."})");
  EXPECT_EQ(Json::parse(engine->requests_to("/v1/custom-destinations/pipedrive").back().body),
            (Json{{"yaml", " destination: pipedrive\n"}}));
  // The engine's conflict sentence is passed on as it is, while a blank yaml is refused by the
  // tool itself.
  EXPECT_EQ(at_once({{"id", "used"}, {"yaml", "y"}}), "refused: A sync uses this destination.");
  EXPECT_EQ(at_once({{"id", "x"}, {"yaml", "  "}}), "refused: yaml is required.");
}

TEST_F(McpWrites, ChatDashboardsOnceTheirFamilyActs) {
  answers["POST /v1/chats/presentations"] = {
      201, R"({"id":"pr1","chatId":"c1","title":"Sales","config":{"cards":[{"id":"a"}]},"revision":1})"};
  // A presentation that belongs to chat c1, and below it one that belongs to none. The difference
  // decides who may edit them.
  answers["GET /v1/chats/presentations/pr1"] = {
      200, R"({"id":"pr1","chatId":"c1","title":"Sales","config":{"cards":[{"id":"a","kind":"chart"}]}})"};
  answers["GET /v1/chats/presentations/free"] = {200, R"({"id":"free","chatId":null,"config":{}})"};
  answers["PATCH /v1/chats/presentations/pr1"] = {200, R"({"id":"pr1","title":"Sales","revision":2.5})"};
  answers["PATCH /v1/chats/presentations/free"] = {200, R"({"title":"T","revision":4})"};
  serve();
  // Stands still at 7 ms after the epoch, so the ids made for cards without one can be foretold.
  const writes::WallClock clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(7)); };
  auto save = [&](std::optional<std::string> chat, const std::string& tool, const Json& args) {
    return told(await(*runtime, writes::save_presentation(client(), std::move(chat), tool, args, clock)));
  };
  EXPECT_EQ(
      save("c1", "present_dashboard", {{"title", " Sales "}, {"cards", {{{"title", "Revenue"}}}}}),
      R"({"id":"pr1","presentationId":"pr1","chatId":"c1","title":"Sales","description":null,"config":{"cards":[{"id":"a"}]},"revision":1,"savedReportId":null,"message":"Presented \"Sales\" (1 card) inline in chat."})");
  // The card came with a title alone. Its id is made of the clock's milliseconds and its position,
  // card-7-0, and kind and span get their defaults. The presentation's title is trimmed and its
  // description is an empty text.
  EXPECT_EQ(
      Json::parse(engine->requests_to("/v1/chats/presentations").back().body).dump(),
      R"({"chatId":"c1","title":"Sales","description":"","config":{"cards":[{"title":"Revenue","id":"card-7-0","kind":"chart","span":6}]}})");
  EXPECT_EQ(save({}, "present_dashboard", {{"title", "x"}, {"config", {{"cards", Json::array()}}}}),
            "refused: present_dashboard requires at least one card in `cards` or `config.cards`.");
  // A null config is refused and not taken as absent, unlike many optional arguments of the other
  // tools.
  EXPECT_EQ(save({}, "present_dashboard", {{"title", "x"}, {"config", nullptr}}),
            "refused: config must be a JSON object.");

  // Another chat's presentation is not this chat's to edit.
  auto from = engine->requests().size();
  EXPECT_EQ(save("c2", "edit_dashboard_presentation", {{"presentationId", "pr1"}, {"title", "Mine"}}),
            "refused: This presentation belongs to another chat.");
  // The presentation has to be read to learn whose it is, and the refusal stops there: no PATCH
  // follows.
  EXPECT_EQ(with_bodies(*engine, from), (std::vector<std::string>{"GET /v1/chats/presentations/pr1 "}));
  // The engine's revision 2.5 is no whole number, so the answer and the message say 1. The chat is
  // null because the reply to the PATCH does not name it, even though the stored presentation
  // does.
  EXPECT_EQ(
      save("c1", "edit_dashboard_presentation", {{"presentationId", " pr1 "}, {"remove_card_id", "a"}}),
      R"({"id":"pr1","presentationId":"pr1","chatId":null,"title":"Sales","description":null,"config":null,"revision":1,"savedReportId":null,"message":"Updated inline presentation \"Sales\" (revision 1)."})");
  // The body holds what the edit changed and nothing else: removing the one card gives an empty
  // list, and the title is not sent again.
  EXPECT_EQ(engine->requests().back().body, R"({"config":{"cards":[]}})");
  // Without a chat of its own the caller is not compared with the presentation's chat, so the edit
  // goes through. No clock is passed either, which leaves it at its default, as no new card needs
  // an id.
  EXPECT_EQ(
      told(await(*runtime, writes::save_presentation(client(), {}, "edit_dashboard_presentation",
                                                     Json{{"presentationId", "pr1"}, {"title", "Any"}}))),
      R"({"id":"pr1","presentationId":"pr1","chatId":null,"title":"Sales","description":null,"config":null,"revision":1,"savedReportId":null,"message":"Updated inline presentation \"Sales\" (revision 1)."})")
      << "outside a chat, as an outside AI tool";
  // The other half of the ownership rule: a presentation that belongs to no chat can be edited
  // from any, here c9.
  EXPECT_THAT(save("c9", "edit_dashboard_presentation", {{"presentationId", "free"}}),
              ::testing::HasSubstr(R"("revision":4)"))
      << "a presentation of no chat";
  EXPECT_EQ(save("c1", "edit_dashboard_presentation", {{"presentationId", "a/../b"}}),
            "refused: Invalid presentationId.");
}

TEST_F(McpWrites, CustomerMappingOnceItsFamilyActs) {
  // This model has a sourceId, which would keep it from being updated or deleted, yet its rows may
  // be mapped. Mapping therefore follows a rule of its own and not that of load_editable_model.
  answers["GET /v1/models/m1"] = {200, R"({"id":"m1","name":"Buyers","sourceId":"s1"})"};
  answers["GET /v1/models/m1/user-mapping"] = {
      200, R"({"mapping":null,"idSystems":[{"key":"buyers","kind":"record","modelId":"m1"}],"identity":[]})"};
  // An empty object is still not null, so it marks the model as one that qel keeps, just as false
  // does in the test of editable models.
  answers["GET /v1/models/kept"] = {200, R"({"id":"kept","tarvoModel":{}})"};
  serve();
  auto mapped = plan("map_model_semantics", {{"modelId", "m1"}, {"dataType", "user"}, {"userIdColumn", "buyer_id"}});
  ASSERT_TRUE(mapped) << shown(mapped);
  EXPECT_EQ(mapped->title, "Map model Buyers as customers");
  auto r = writes::request_of(mapped->operation);
  EXPECT_EQ(r.method + " " + r.path, "PUT /v1/models/m1/user-mapping");
  // The argument userIdColumn turns into the user_id entry of the mapping that is sent.
  EXPECT_EQ(r.body.get()["columnMapping"], (Json{{"user_id", "buyer_id"}}));
  // The refusal repeats the dataType that was asked for, so the AI tool can see which of its
  // arguments to change.
  EXPECT_EQ(shown(plan("map_model_semantics", {{"modelId", "m1"}, {"dataType", "event"}})),
            "refused: qel maps a model's rows as customers only (dataType \"user\"); event is not on this Mac.");
  EXPECT_EQ(shown(plan("map_model_semantics", {{"modelId", "kept"}, {"dataType", "user"}})),
            "refused: qel keeps this model in step with your sources; it has no mapping of its own.");
}

}  // namespace
