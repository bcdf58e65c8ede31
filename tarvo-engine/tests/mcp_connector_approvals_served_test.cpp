// The approvals of the workspace-connector tools on a served engine, through
// an MCP session: what the person approved is what runs, down to the values
// that the decision itself may not keep.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "served_fixture.hpp"
#include "support/mcp_session.hpp"

namespace {

using Json = nlohmann::ordered_json;

// A connector whose one secret is its bearer token.
std::string manifest(const std::string& id) {
  // fmt reads single braces as placeholders, so every literal brace is doubled: the four around
  // `secrets.api_key` come out as two, which leaves a template in the YAML. The id fills both the
  // connector name and the schema prefix, so `shop_api` yields `shop_api/orders`, the key SetUp
  // gives its schema under.
  return fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Shop Api\ndescription: Orders\ncategory: payment\n"
      "hosts: [api.example.test]\n"
      "setup:\n"
      "  sections: [{{key: main, title: Main}}]\n"
      "  fields: [{{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}}]\n"
      "auth: {{type: bearer, token: '{{{{ secrets.api_key }}}}'}}\n"
      "http: {{base_url: 'https://api.example.test'}}\n"
      "check: {{request: {{url: /me}}}}\n"
      "streams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, records: {{path: "
      "data}}, output: {{schema: {0}/orders, unique_keys: [id]}}}}\n",
      id);
}

class McpConnectorApprovals : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start();
    // The capture copies the current handler before the assignment replaces it, so `inner` is the
    // engine's own handler and the wrapper does not call itself.
    handler_ = [inner = handler_, this](rt::http::Request&& req, rt::http::Reply reply) {
      {
        // The lock covers only the push, so it is not held while the engine handles the request.
        // The line is recorded first because `req` is moved from below.
        std::lock_guard lock(mutex);
        seen.push_back(req.method + " " + req.target);
      }
      inner(std::move(req), std::move(reply));
    };
    serve();
    mcp = std::make_unique<test::McpSession>(*runtime_, dir_.path());
    mcp->initialize();
    Json schemas = {{"shop_api/orders", R"([{"name": "id", "type": "INT64"}])"}};
    mcp->tool_answer("save_connector", {{"id", "shop_api"}, {"yaml", manifest("shop_api")}, {"schemas", schemas}});
  }
  void TearDown() override {
    // The session was built on `*runtime_`, so it goes before the base fixture is torn down.
    mcp.reset();
    ServedFixture::TearDown();
  }
  rt::http::Response decide(const std::string& decision, const std::string& how) {
    auto r = rt::http::request_unix(served->socket(), "POST", "/v1/decisions/" + decision + "/" + how, "",
                                    {{"x-qel-approval-key", state_->approval_key()}});
    EXPECT_TRUE(r);
    // A request that got no response fails the expectation and returns status 0, so a caller
    // comparing with 200 fails too instead of dereferencing an empty result.
    return r ? *r : rt::http::Response{.status = 0};
  }
  Json decision(const std::string& id) {
    Json listed = Json::parse(call("GET", "/v1/decisions").body);
    for (const auto& d : listed["data"]) {
      if (d["id"] == id) return d;
    }
    // An id that is not listed gives null, whose fields equal none of the expected strings.
    return Json();
  }
  // Counts requests as they reach the handler, whatever their outcome, and only on an exact match
  // of method and target.
  std::size_t inferences() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count(seen.begin(), seen.end(), "POST /v1/workspace-connectors/shop_api/infer-schema"));
  }

  std::mutex mutex;
  std::vector<std::string> seen;
  std::unique_ptr<test::McpSession> mcp;
};

// A decision keeps no secret value, so the arguments it holds match a repeat
// with any value in their place; the approval still holds the value it was
// asked with, and another is refused before anything runs.
TEST_F(McpConnectorApprovals, AnInferenceRunsOnlyWithTheSecretItWasApprovedWith) {
  auto asked_with = [](const std::string& key) { return Json{{"id", "shop_api"}, {"secrets", {{"api_key", key}}}}; };
  Json asked = mcp->tool_answer("infer_connector_schema", asked_with("sk-approved-1"));
  ASSERT_EQ(asked["status"], "pending") << asked.dump();
  const std::string d = asked["decision_id"];
  // `ordered_json` compares objects in key order, so `id` has to come before `secrets` here as
  // well.
  EXPECT_EQ(decision(d)["arguments"], (Json{{"id", "shop_api"}, {"secrets", {{"api_key", "[redacted]"}}}}));
  ASSERT_EQ(decide(d, "approve").status, 200u);

  const std::string changed = "Decision " + d +
                              " approved this change before it changed. Call the tool again without decision_id to "
                              "ask for approval of it as it is now.";
  // The last value differs from the approved one only by a trailing space, so a comparison that
  // trims would let it through.
  for (const std::string other : {"sk-other-2", "", "sk-approved-1 "}) {
    Json repeat = asked_with(other);
    repeat["decision_id"] = d;
    EXPECT_EQ(mcp->tool_error("infer_connector_schema", repeat), changed) << other;
    // A refused repeat does not use up the approval, which is why the same decision can still run
    // below.
    EXPECT_EQ(decision(d)["status"], "approved") << other;
  }
  EXPECT_EQ(inferences(), 0u) << "nothing ran with a secret that was not approved";

  Json repeat = asked_with("sk-approved-1");
  repeat["decision_id"] = d;
  Json ran = mcp->tool("infer_connector_schema", repeat);
  EXPECT_EQ(ran["isError"], false) << "the engine's answer to the inference comes back: " << ran.dump();
  EXPECT_EQ(decision(d)["status"], "used");
  EXPECT_EQ(inferences(), 1u);
}

}  // namespace
