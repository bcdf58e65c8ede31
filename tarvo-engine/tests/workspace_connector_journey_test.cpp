// A connector author's day on the engine's own routes: a draft with a key,
// paged orders and a cursor is checked, run, inferred and published; a
// source of it syncs twice; a second version renames a column, adds a
// stream and keeps its place by another field, and the source syncs on.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "fake_provider.hpp"
#include "served_fixture.hpp"
#include "support/mcp_session.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace sources = tarvo_engine::control::sources;

const char* kKey = "sk-journey-4242";

// The manifest's parts; each version puts them together.
const char* kHead =
    "connector: journey_shop\nversion: 1\ndisplay_name: Journey Shop\ndescription: Orders of a shop\n"
    "category: payment\nhosts: [api.journey.test]\n"
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields: [{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}]\n"
    "auth: {type: bearer, token: '{{ secrets.api_key }}'}\n"
    "http: {base_url: 'https://api.journey.test'}\n"
    "check: {request: {url: /me}}\n"
    "paginators:\n"
    "  after: {type: cursor, token: '{{ response.next }}', params: {after: '{{ page.token }}'}, "
    "stop_when: not response.has_more}\n"
    "streams:\n";

std::string orders_stream(const std::string& cursor_field, const std::string& transform = "") {
  return fmt::format(
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders, params: {{field: "
      "{0}, since: '{{{{ cursor | default(\"\", true) }}}}'}}}}, records: {{path: data}}, paginator: after, "
      "incremental: {{cursor_field: {0}}}, {1}output: {{schema: journey_shop/orders, unique_keys: [id]}}}}\n",
      cursor_field, transform);
}

const char* kRefunds =
    "  refunds: {display_name: Refunds, fetch_method: cursor_rest, request: {url: /v1/refunds}, records: {path: "
    "data}, output: {schema: journey_shop/refunds, unique_keys: [id]}}\n";

std::string version_one() { return std::string(kHead) + orders_stream("updated_at"); }
std::string version_two() {
  return std::string(kHead) +
         orders_stream("modified_at",
                       "transform: {record: true, exclude: [total], columns: {amount: {from: total}}}, ") +
         kRefunds;
}

Json schemas_one() {
  return Json{{"journey_shop/orders", R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"},
      {"name": "updated_at", "type": "STRING"}])"}};
}
Json schemas_two() {
  return Json{{"journey_shop/orders", R"([{"name": "id", "type": "INT64"}, {"name": "amount", "type": "INT64"},
      {"name": "updated_at", "type": "STRING"}, {"name": "modified_at", "type": "STRING"}])"},
              {"journey_shop/refunds", R"([{"name": "id", "type": "INT64"}, {"name": "order_id", "type": "INT64"}])"}};
}

struct Order {
  int id;
  int total;
  std::string updated_at;
  std::string modified_at;
};

class ConnectorAuthorJourney : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    orders = {{1, 10, "2026-12-01T00:00:00Z", "2026-12-01T01:00:00Z"},
              {2, 20, "2026-12-02T00:00:00Z", "2026-12-02T01:00:00Z"},
              {3, 30, "2026-12-03T00:00:00Z", "2026-12-03T01:00:00Z"}};
    provider.script([this](const test_support::Call& c) { return answer(c); });
    test::EngineOptions options;
    options.overrides.connector_bases["journey_shop"] = provider.base_url();
    start(options);
    serve();
  }

  // The shop pages its orders two at a time, after an order number, and
  // answers those whose `field` is at or after `since`.
  test_support::Reply answer(const test_support::Call& c) {
    if (c.header("authorization") != std::string("Bearer ") + kKey)
      return test_support::Reply::json(401, Json{{"error", "bad key " + c.header("authorization")}}.dump());
    if (c.path == "/me") return test_support::Reply::json(200, R"({"ok":true})");
    if (c.path == "/v1/refunds") return test_support::Reply::json(200, R"({"data":[{"id":7,"order_id":2}]})");
    if (c.path != "/v1/orders") return test_support::Reply{.status = 404};
    auto param = [&](const std::string& name) {
      for (std::size_t at = 0; at < c.query.size();) {
        std::size_t end = c.query.find('&', at);
        if (end == std::string::npos) end = c.query.size();
        const std::string pair = c.query.substr(at, end - at);
        if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
        at = end + 1;
      }
      return std::string();
    };
    std::lock_guard lock(mutex);
    asked.push_back(c.query);
    const std::string field = param("field");
    std::string since = param("since");
    for (const auto& [coded, plain] : {std::pair{"%3A", ":"}, std::pair{"%2B", "+"}}) {
      for (std::size_t p; (p = since.find(coded)) != std::string::npos;) since.replace(p, 3, plain);
    }
    const std::string after = param("after");
    Json data = Json::array();
    std::vector<Order> matching;
    for (const auto& o : orders) {
      const std::string& at = field == "modified_at" ? o.modified_at : o.updated_at;
      if (at >= since && (after.empty() || o.id > std::stoi(after))) matching.push_back(o);
    }
    const bool more = matching.size() > 2;
    if (more) matching.resize(2);
    for (const auto& o : matching)
      data.push_back(
          Json{{"id", o.id}, {"total", o.total}, {"updated_at", o.updated_at}, {"modified_at", o.modified_at}});
    Json body{{"data", data}, {"has_more", more}};
    if (more) body["next"] = std::to_string(matching.back().id);
    return test_support::Reply::json(200, body.dump());
  }

  std::vector<std::string> take_asked() {
    std::lock_guard lock(mutex);
    return std::exchange(asked, {});
  }

  Json body_of(const rt::http::Response& r, unsigned status) {
    EXPECT_EQ(r.status, status) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  Json save(const std::string& yaml, const Json& schemas) {
    return body_of(
        call("PUT", "/v1/workspace-connectors/journey_shop/draft", Json{{"yaml", yaml}, {"schemas", schemas}}.dump()),
        200);
  }
  std::string sync(const std::string& id) {
    auto started = call("POST", "/v1/sources/" + id + "/sync");
    EXPECT_EQ(started.status, 202u) << started.body;
    const std::string job = Json::parse(started.body)["jobId"];
    EXPECT_EQ(job_ended(id, job), "completed");
    return job;
  }
  // The source's orders table, as the app's query reads it.
  Json rows(const std::string& id, const std::string& stream, const std::string& order = "id") {
    auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
    for (const auto& t : tables) {
      if (t["stream"] != stream && !t["name"].get<std::string>().ends_with(stream)) continue;
      auto read =
          call("POST", "/v1/query",
               Json{{"sql", fmt::format("SELECT * FROM raw.\"{}\" ORDER BY {}", t["name"].get<std::string>(), order)}}
                   .dump());
      EXPECT_EQ(read.status, 200u) << read.body;
      return Json::parse(read.body);
    }
    ADD_FAILURE() << "no table of " << stream << ": " << tables.dump();
    return Json();
  }
  // The columns of the connector's own fields, less the loader's.
  static std::vector<std::string> column_names(const Json& answer) {
    std::vector<std::string> names;
    for (const auto& c : answer["columns"]) {
      if (!c["name"].get<std::string>().starts_with("_")) names.push_back(c["name"]);
    }
    return names;
  }
  Json states(const std::string& id) {
    auto s = sources::stream_states(state_->control(), id);
    EXPECT_TRUE(s);
    Json out = Json::object();
    if (s) {
      for (const auto& st : *s)
        out[st.stream] =
            Json{{"field", st.watermark_field.value_or("(none)")}, {"watermark", st.watermark.value_or("(none)")}};
    }
    return out;
  }

  // One call of a connector tool, as an AI tool makes it through
  // `tarvo-engine mcp`: the tool's answer as JSON, or its refusal's text.
  Json tool(const std::string& name, const Json& arguments) {
    auto run = test::run_mcp_binary(dir_, {"--workspace", dir_.path().string()}, test::one_call(name, arguments));
    EXPECT_EQ(run.status, 0) << run.out;
    Json result = test::call_result(run.out);
    EXPECT_EQ(result["isError"], false) << name << ": " << result.dump();
    return Json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
  }
  // The tool's call asked for approval, approved by the user, then made again.
  Json approved_tool(const std::string& name, Json arguments, const std::string& title) {
    const Json asked = tool(name, arguments);
    if (!asked.is_object() || !asked.contains("decision_id")) return asked;
    const std::string decision = asked["decision_id"];
    auto listed = Json::parse(call("GET", "/v1/decisions").body)["data"];
    std::string titles;
    for (const auto& d : listed) {
      if (d["id"] == decision) titles = d["title"];
    }
    EXPECT_EQ(titles, title) << listed.dump();
    auto r = rt::http::request_unix(served->socket(), "POST", "/v1/decisions/" + decision + "/approve", "",
                                    {{"x-qel-approval-key", state_->approval_key()}});
    EXPECT_TRUE(r && r->status == 200u) << (r ? r->body : "");
    arguments["decision_id"] = decision;
    return tool(name, arguments);
  }

  test_support::FakeProvider provider;
  std::mutex mutex;
  std::vector<Order> orders;
  std::vector<std::string> asked;
};

// The mistakes an author makes each get a sentence naming where they are;
// the good draft is valid.
TEST_F(ConnectorAuthorJourney, TheChecksNameEachMistake) {
  const std::string good = version_one();
  auto swap = [&](std::string_view from, std::string_view to, std::string yaml = "") {
    if (yaml.empty()) yaml = good;
    yaml.replace(yaml.find(from), from.size(), to);
    return yaml;
  };
  struct Case {
    const char* what;
    std::string yaml;
    Json problems;
  } cases[] = {
      {"an address on plain http", swap("'https://api.journey.test'", "'http://api.journey.test'"),
       Json{"http.base_url: workspace connectors must use https:// (got 'http://api.journey.test')."}},
      {"a local host", swap("hosts: [api.journey.test]", "hosts: [localhost]"),
       Json{"hosts: 'localhost' is not allowed (local or metadata hostname)."}},
      {"an address by number",
       swap("url: /v1/orders,", "url: 'https://10.0.0.7/v1/orders',",
            swap("hosts: [api.journey.test]", "hosts: [api.journey.test, 10.0.0.7]")),
       Json{"hosts: '10.0.0.7' is not allowed (IP address literal).",
            "streams.orders.request.url: host '10.0.0.7' is not allowed (IP address literal)."}},
      {"a template left open", swap("'{{ secrets.api_key }}'", "'{{ secrets.api_key '"),
       Json{"auth.token: syntax error: unexpected end of input, expected end of variable block (in <string>:1)"}},
      {"no output", swap(", output: {schema: journey_shop/orders, unique_keys: [id]}", ""),
       Json{"streams.orders: missing field `output`"}},
      {"a cursor the table lacks", swap("cursor_field: updated_at}", "cursor_field: changed_at}"),
       Json{"streams.orders.incremental.cursor_field: changed_at is not a column of journey_shop/orders"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = body_of(
        call("POST", "/v1/workspace-connectors/validate", Json{{"yaml", c.yaml}, {"schemas", schemas_one()}}.dump()),
        200);
    EXPECT_EQ(checked["ok"], false) << checked.dump();
    EXPECT_EQ(checked["problems"], c.problems) << checked.dump();
  }
  auto checked = body_of(
      call("POST", "/v1/workspace-connectors/validate", Json{{"yaml", good}, {"schemas", schemas_one()}}.dump()), 200);
  EXPECT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_EQ(checked["streams"], Json::array({"orders"}));
}

TEST_F(ConnectorAuthorJourney, FromDraftToASecondVersion) {
  // Drafted, and its schema inferred with a key given once.
  auto saved = save(version_one(), Json{{"journey_shop/orders", R"([{"name": "id", "type": "INT64"},
      {"name": "updated_at", "type": "STRING"}])"}});
  ASSERT_EQ(saved["valid"], true) << saved.dump();
  auto inferred = body_of(call("POST", "/v1/workspace-connectors/journey_shop/infer-schema",
                               Json{{"secrets", {{"api_key", kKey}}}, {"apply", true}}.dump()),
                          200);
  EXPECT_EQ(inferred["ok"], true) << inferred.dump();
  EXPECT_EQ(inferred["applied"], true) << inferred.dump();
  EXPECT_EQ(inferred.dump().find(kKey), std::string::npos);
  take_asked();
  // The author's own schema is the one published.
  ASSERT_EQ(save(version_one(), schemas_one())["valid"], true);
  auto published = body_of(call("POST", "/v1/workspace-connectors/journey_shop/publish"), 200);
  EXPECT_EQ(published["version"], 1);

  // A source of it syncs all the pages, then only what changed.
  auto added = body_of(
      call("POST", "/v1/sources", Json{{"connector", "journey_shop"}, {"values", {{"api_key", kKey}}}}.dump()), 201);
  const std::string id = added["source"]["id"];
  ASSERT_EQ(job_ended(id, added["jobId"]), "completed");
  EXPECT_EQ(take_asked(), (std::vector<std::string>{"field=updated_at", "field=updated_at&after=2"}));
  EXPECT_EQ(rows(id, "orders")["rows"].size(), 3u);
  EXPECT_EQ(states(id)["orders"], (Json{{"field", "updated_at"}, {"watermark", "2026-12-03T00:00:00+00:00"}}));
  {
    std::lock_guard lock(mutex);
    orders[1].total = 25;
    orders[1].updated_at = "2026-12-04T00:00:00Z";
    orders[1].modified_at = "2026-12-04T01:00:00Z";
    orders.push_back({4, 40, "2026-12-05T00:00:00Z", "2026-12-05T01:00:00Z"});
  }
  sync(id);
  auto asked_second = take_asked();
  ASSERT_EQ(asked_second.size(), 2u) << testing::PrintToString(asked_second);
  EXPECT_TRUE(asked_second[0].starts_with("field=updated_at&since=2026-12-03")) << asked_second[0];
  auto second = rows(id, "orders");
  EXPECT_EQ(column_names(second), (std::vector<std::string>{"id", "total", "updated_at"})) << second.dump();
  EXPECT_EQ(second["rows"].size(), 4u) << second.dump();
  EXPECT_EQ(states(id)["orders"]["watermark"], "2026-12-05T00:00:00+00:00");

  // The second version, run as a draft with the source's key: nothing of
  // the source changes.
  ASSERT_EQ(save(version_two(), schemas_two())["valid"], true);
  const Json before_states = states(id);
  const Json before_rows = rows(id, "orders");
  const auto jobs_before = Json::parse(call("GET", "/v1/sources/" + id).body)["lastJobId"];
  auto ran = approved_tool("run_connector_draft", {{"id", "journey_shop"}, {"sourceId", id}},
                           "Run draft of connector journey_shop against Journey Shop (all streams; up to 10000 "
                           "provider requests, may spend provider quota)");
  EXPECT_EQ(ran["ok"], true) << ran.dump();
  EXPECT_EQ(ran["rowsByStream"], (Json{{"orders", 4}, {"refunds", 1}})) << ran.dump();
  EXPECT_EQ(ran.dump().find(kKey), std::string::npos);
  auto inferred_two = body_of(call("POST", "/v1/workspace-connectors/journey_shop/infer-schema",
                                   Json{{"sourceId", id}, {"apply", false}}.dump()),
                              200);
  EXPECT_EQ(inferred_two["ok"], true) << inferred_two.dump();
  EXPECT_EQ(inferred_two["streams"]["orders"]["addedFields"], Json::array()) << inferred_two.dump();
  EXPECT_EQ(inferred_two["applied"], false);
  EXPECT_EQ(states(id), before_states);
  EXPECT_EQ(rows(id, "orders")["rows"], before_rows["rows"]);
  EXPECT_EQ(Json::parse(call("GET", "/v1/sources/" + id).body)["lastJobId"], jobs_before);
  take_asked();

  // Published and synced: the renamed column holds every order's amount,
  // the new stream lands, and the place is kept by the new field.
  auto published_two = approved_tool("publish_connector", {{"id", "journey_shop"}},
                                     "Publish workspace connector Journey Shop (journey_shop) as v2");
  EXPECT_EQ(published_two["version"], 2) << published_two.dump();
  sync(id);
  auto third_asked = take_asked();
  ASSERT_FALSE(third_asked.empty());
  EXPECT_EQ(third_asked[0], "field=modified_at") << "a place kept by another field starts over";
  auto third = rows(id, "orders");
  // The column the version no longer writes stays, empty in rewritten rows.
  EXPECT_EQ(column_names(third), (std::vector<std::string>{"id", "total", "updated_at", "amount", "modified_at"}));
  EXPECT_EQ(third["rows"], Json::parse(R"([["1",null,"2026-12-01T00:00:00Z","10","2026-12-01T01:00:00Z"],
      ["2",null,"2026-12-04T00:00:00Z","25","2026-12-04T01:00:00Z"],
      ["3",null,"2026-12-03T00:00:00Z","30","2026-12-03T01:00:00Z"],
      ["4",null,"2026-12-05T00:00:00Z","40","2026-12-05T01:00:00Z"]])"))
      << third.dump();
  EXPECT_EQ(rows(id, "refunds")["rows"].size(), 1u);
  EXPECT_EQ(states(id)["orders"], (Json{{"field", "modified_at"}, {"watermark", "2026-12-05T01:00:00+00:00"}}));
  // The key still signs the source's requests, which go on from the new place.
  sync(id);
  auto fourth_asked = take_asked();
  ASSERT_FALSE(fourth_asked.empty());
  EXPECT_TRUE(fourth_asked[0].starts_with("field=modified_at&since=2026-12-05")) << fourth_asked[0];
  // Nothing the engine wrote holds the key in plain text.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "engine.sock") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kKey), std::string::npos) << entry.path();
  }
}

// An AI tool infers the schema of a connector that has only published
// versions, as the route does: the tool refused it, saying the connector
// had no published version.
TEST_F(ConnectorAuthorJourney, AnAiToolInfersTheSchemaOfAPublishedConnector) {
  ASSERT_EQ(save(version_one(), schemas_one())["valid"], true);
  body_of(call("POST", "/v1/workspace-connectors/journey_shop/publish"), 200);
  auto inferred = approved_tool("infer_connector_schema", {{"id", "journey_shop"}, {"secrets", {{"api_key", kKey}}}},
                                "Infer live schema for connector journey_shop from live journey_shop API (all "
                                "streams; 1 sample page per stream)");
  EXPECT_EQ(inferred["ok"], true) << inferred.dump();
  EXPECT_EQ(inferred["applied"], true) << inferred.dump();
  EXPECT_EQ(inferred["streams"]["orders"]["addedFields"], Json::parse(R"([{"name":"modified_at","type":"TIMESTAMP"}])"))
      << inferred.dump();
  auto detail = body_of(call("GET", "/v1/workspace-connectors/journey_shop"), 200);
  EXPECT_EQ(detail["hasDraft"], true) << "the inference made a draft of the published version";
  EXPECT_EQ(detail["latestPublishedVersion"], 1);
}

// A draft of a connector whose versions were all retired is not run with a
// source's credentials until it is published again, and the refusal says
// so: it told the author to publish it once, as though it never had been.
TEST_F(ConnectorAuthorJourney, ARunOfADraftAfterARetirementSaysToPublishAgain) {
  ASSERT_EQ(save(version_one(), schemas_one())["valid"], true);
  body_of(call("POST", "/v1/workspace-connectors/journey_shop/publish"), 200);
  auto added = body_of(
      call("POST", "/v1/sources", Json{{"connector", "journey_shop"}, {"values", {{"api_key", kKey}}}}.dump()), 201);
  const std::string id = added["source"]["id"];
  ASSERT_EQ(job_ended(id, added["jobId"]), "completed");
  EXPECT_EQ(body_of(call("POST", "/v1/workspace-connectors/journey_shop/retire"), 200)["retiredVersions"], 1);
  ASSERT_EQ(save(version_two(), schemas_two())["valid"], true);
  take_asked();
  for (const char* route : {"draft-run", "infer-schema"}) {
    SCOPED_TRACE(route);
    auto refused = body_of(
        call("POST", fmt::format("/v1/workspace-connectors/journey_shop/{}", route), Json{{"sourceId", id}}.dump()),
        409);
    EXPECT_EQ(refused["error"],
              "Publish journey_shop again before running its draft with a source's credentials: its published "
              "versions were retired.");
  }
  EXPECT_TRUE(take_asked().empty()) << "the provider is not asked";
  EXPECT_EQ(body_of(call("GET", "/v1/workspace-connectors/journey_shop"), 200)["hasDraft"], true);
}

// The approval of an AI tool's publication names the number the version
// gets: after a retirement that is the one after the retired version, where
// the approval named the first, and the user approved "v1" to get v2.
TEST_F(ConnectorAuthorJourney, APublicationAfterARetirementIsApprovedUnderItsNumber) {
  ASSERT_EQ(save(version_one(), schemas_one())["valid"], true);
  body_of(call("POST", "/v1/workspace-connectors/journey_shop/publish"), 200);
  EXPECT_EQ(body_of(call("POST", "/v1/workspace-connectors/journey_shop/retire"), 200)["retiredVersions"], 1);
  ASSERT_EQ(save(version_one(), schemas_one())["valid"], true);
  auto published = approved_tool("publish_connector", {{"id", "journey_shop"}},
                                 "Publish workspace connector Journey Shop (journey_shop) as v2");
  EXPECT_EQ(published["version"], 2) << published.dump();
}

}  // namespace
