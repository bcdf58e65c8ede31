// The MCP server's tool list, instructions and skills.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "engine/mcp/catalogue.hpp"
#include "engine/mcp/descriptions.hpp"
#include "engine/mcp/embedded.hpp"
#include "engine/mcp/skills.hpp"
#include "engine/mcp/tool_calls.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/workspace_safety/safety.hpp"
#include "support/mcp_session.hpp"
#include "support/process.hpp"
#include "text/utf8.hpp"

namespace {

using namespace tarvo_engine::mcp;
using test::Json;
using ::testing::HasSubstr;

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(McpCatalogue, FiftyToolsFourteenReadOnlyAtTheirPlacesWithTheirTexts) {
  auto tools = tool_list();
  ASSERT_TRUE(tools.has_value()) << tools.error().chain();
  ASSERT_EQ((*tools)->size(), 50u);
  const std::vector<std::size_t> read_places = {1, 2, 3, 4, 5, 25, 27, 31, 32, 35, 36, 43, 46, 47};
  const std::vector<std::size_t> lengths = {452, 749, 805, 973, 727, 304, 273, 218, 184, 219, 185, 144, 206, 201};
  std::size_t r = 0, writes = 0;
  for (std::size_t i = 0; i < 50; ++i) {
    const Json& tool = (**tools)[i].get();
    std::string name = tool["name"];
    bool read_only = tool["annotations"]["readOnlyHint"];
    bool is_read_place = r < read_places.size() && read_places[r] == i + 1;
    EXPECT_EQ(read_only, is_read_place) << name;
    EXPECT_EQ(read_only, !is_write_tool(name)) << name;
    EXPECT_FALSE(tool["annotations"].contains("idempotentHint")) << name;
    EXPECT_FALSE(tool.contains("outputSchema")) << name;
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false) << name;
    std::string description = tool["description"];
    if (is_read_place) {
      EXPECT_EQ(chars(description), lengths[r]) << name;
      ++r;
    } else {
      EXPECT_EQ(description, *writes::description(name)) << name;
      ++writes;
    }
  }
  EXPECT_EQ(r, 14u);
  EXPECT_EQ(writes, 36u);
  EXPECT_EQ((**tools)[0].get()["name"], "get_workspace");
  EXPECT_EQ((**tools)[49].get()["name"], "save_destination");
  EXPECT_EQ(std::string(*writes::description("cancel_run")).size(), 219u);
  for (const char* none : {"Cancel_run", "cancel_run ", "", "query_data"}) {
    EXPECT_FALSE(writes::description(none)) << none;
  }
  for (const char* none : {"Get_item", "get_item ", "", "save_task"}) EXPECT_FALSE(tools::description(none)) << none;
  EXPECT_EQ(std::string(*tools::description("query_data")).size(), 729u) << "the en dash is three bytes";
}

TEST(McpCatalogue, LoaderFailures) {
  struct Case {
    const char* text;
    const char* chain;
  } cases[] = {
      {R"({"name": "get_item"})", "reading engine/mcp/tools.json"},
      {"[1]", "reading engine/mcp/tools.json"},
      {R"([{"name": 5}])", "a tool without a name"},
      {R"([{"name": "foo", "inputSchema": {"type": "object"}}])", "foo is in tools.json but has no handler"},
      {R"([{"name": "get_item", "inputSchema": "x"}])", "reading tool get_item: inputSchema must be an object"},
  };
  for (const auto& c : cases) {
    auto list = tool_list_from(c.text);
    ASSERT_FALSE(list.has_value()) << c.text;
    EXPECT_THAT(list.error().chain(), HasSubstr(c.chain)) << c.text;
  }
  auto own = tool_list_from(R"([{"name": "get_item", "description": "mine", "inputSchema": {"type": "object"}}])");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((**own)[0].get()["description"], *tools::description("get_item"));
}

TEST(McpCatalogue, InstructionsAndAgentName) {
  auto info = server_info();
  EXPECT_EQ(info.instructions.size(), 5787u);
  EXPECT_EQ(sha256_hex(info.instructions).substr(0, 8), "bca62524");
  EXPECT_EQ(agent_name("c1", "Claude Code"), "qel Chat");
  EXPECT_EQ(agent_name(std::nullopt, "Claude Code"), "Claude Code");
  EXPECT_EQ(agent_name(std::nullopt, std::nullopt), "");
}

// The workspace-connectors skill teaches the manifest by an example: the
// example is one the validator takes, with its schema as the skill shows
// it. It taught keys the manifest never had (`secret: true`, `auth.kind`,
// streams as a list), and every manifest written from it was refused.
TEST(McpSkills, TheConnectorSkillsExampleValidates) {
  ASSERT_TRUE(skills::load().has_value());
  auto read = skills::read("skill://workspace-connectors/SKILL.md");
  ASSERT_TRUE(read.has_value());
  const std::string text = read->get()["text"];
  auto block = [&](std::string_view fence) {
    auto at = text.find(fence);
    if (at == std::string::npos) return std::string();
    at = text.find('\n', at) + 1;
    return text.substr(at, text.find("\n```", at) - at);
  };
  const std::string yaml = block("```yaml");
  ASSERT_FALSE(yaml.empty());
  auto listed = nlohmann::json::parse(block("```json"), nullptr, false);
  ASSERT_TRUE(listed.is_object()) << block("```json");
  tarvo_ingest::schema::SchemaTexts schemas;
  for (const auto& [path, schema] : listed.items()) schemas.emplace(path, schema.get<std::string>());
  auto checked = tarvo_ingest::workspace_safety::validate_workspace_connector(yaml, schemas);
  ASSERT_TRUE(checked) << fmt::format("{}", fmt::join(checked.error(), "\n"));
  EXPECT_EQ(checked->connector, "acme_orders");
  ASSERT_EQ(checked->streams.size(), 1u);
  EXPECT_EQ(checked->streams.begin()->first, "orders");
}

TEST(McpSkills, NineSkillsElevenResources) {
  ASSERT_TRUE(skills::load().has_value());
  const auto& all = skills::all();
  ASSERT_EQ(all.size(), 9u);
  std::vector<std::string> names;
  for (const auto& s : all) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"search-ads", "google-ads-review", "social-posts", "workspace-connectors",
                                             "analyze", "report", "measure", "data-apps", "bigquery-hygiene"}));
  Json resources = skills::resources().get();
  ASSERT_EQ(resources.size(), 11u);
  EXPECT_EQ(resources[0]["uri"], "skill://search-ads/SKILL.md");
  EXPECT_EQ(resources[0]["name"], "search-ads SKILL.md");
  EXPECT_EQ(resources[1]["uri"], "skill://search-ads/LICENSE");
  EXPECT_EQ(resources[1]["mimeType"], "text/plain");
  EXPECT_EQ(resources[4]["uri"], "skill://social-posts/SKILL.md");
  for (const auto& r : resources) {
    auto read = skills::read(r["uri"].get<std::string>());
    ASSERT_TRUE(read.has_value()) << r["uri"];
    EXPECT_EQ(r["size"], read->get()["text"].get<std::string>().size()) << r["uri"];
    EXPECT_EQ(r["mimeType"], read->get()["mimeType"]);
    EXPECT_FALSE(r.contains("title"));
  }
  std::string shared = skills::read("skill://search-ads/SKILL.md")->get()["text"];
  EXPECT_THAT(shared, HasSubstr("\n\n## In qel\n"));
  EXPECT_TRUE(shared.ends_with("(Data \u25B8 Add Source).")) << "no line feed at the end";
  EXPECT_EQ(skills::read("skill://search-ads/LICENSE")->get()["text"].get<std::string>().size(), 1062u);
  for (const char* none : {"skill://analyze/LICENSE", "skill://analyze/SKILL.md/", "skill://Analyze/SKILL.md"}) {
    EXPECT_FALSE(skills::read(none).has_value()) << none;
  }
  EXPECT_NE(skills::at("skill://analyze/SKILL.md"), nullptr);
  EXPECT_EQ(skills::at("skill://analyze/LICENSE"), nullptr);
  EXPECT_EQ(skills::named("Analyze"), nullptr);

  const auto* analyze = skills::named("analyze");
  Json detail = analyze->detail().get();
  EXPECT_EQ(detail["source"], "qel");
  EXPECT_EQ(detail["uri"], "skill://analyze/SKILL.md");
  std::string stored(embedded_text("skills/analyze/SKILL.md"));
  EXPECT_EQ(detail["instructions"], stored.substr(0, stored.size() - 1));
  std::string source = skills::named("google-ads-review")->detail().get()["source"];
  EXPECT_THAT(source, ::testing::MatchesRegex("[a-z-]+@[0-9a-f]{7}"));

  Json entry = skills::named("search-ads")->entry().get();
  EXPECT_EQ(entry["uri"], "skill://search-ads/SKILL.md");
  EXPECT_EQ(entry["frontmatter"]["name"], "search-ads");
  ASSERT_EQ(entry["files"].size(), 2u);
  EXPECT_EQ(entry["files"][0]["digest"], "sha256:" + sha256_hex(shared));
  EXPECT_EQ(analyze->entry().get()["files"].size(), 1u);
  // Every frontmatter holds the skill's own name and a description of one line.
  for (const auto& s : all) {
    EXPECT_FALSE(s.description.empty()) << s.name;
    EXPECT_EQ(s.description.find('\n'), std::string::npos) << s.name;
  }
}

TEST(McpSkills, FrontmatterReading) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> front;
  } cases[] = {
      {"---\nname: a\ndescription: \"quoted\"\n---\nbody", std::pair<std::string, std::string>{"a", "quoted"}},
      {"---\nname:\nname: a\ndescription: d\n---\n", std::nullopt},
      {"\n---\nname: a\ndescription: d\n---\n", std::nullopt},
      {"---\r\nname: a\ndescription: d\n---\n", std::nullopt},
      {"---\nnamespace: x\ndescription: d\n---\n", std::nullopt},
      {"---\nname: a\ndescription: d\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(skills::parse_frontmatter(c.text), c.front) << c.text;

  auto faulty = skills::build({{"analyze", "no frontmatter", std::nullopt}}, "", "");
  ASSERT_FALSE(faulty.has_value());
  EXPECT_EQ(faulty.error().message(), "engine/skills/analyze/SKILL.md has no frontmatter");
  auto misnamed = skills::build({{"analyze", "---\nname: other\ndescription: d\n---\n", std::nullopt}}, "", "");
  ASSERT_FALSE(misnamed.has_value());
  EXPECT_THAT(misnamed.error().message(), HasSubstr("a skill's name is its folder's"));
}

TEST(McpSkills, EntriesKeepTheExtensionsRules) {
  std::vector<JsonValue> built;
  for (const auto& s : skills::all()) built.push_back(s.entry());
  EXPECT_EQ(skills::entry_fault(built), std::nullopt);

  const std::string digest = "sha256:" + std::string(64, 'a');
  auto entry = [&](std::string name, std::string uri, Json files) {
    return JsonValue(Json{{"uri", uri}, {"frontmatter", {{"name", name}, {"description", "d"}}}, {"files", files}});
  };
  auto file = [&](std::string uri, std::string d) { return Json{{"uri", uri}, {"digest", d}, {"size", 1}}; };
  Json own = Json::array({file("skill://a/SKILL.md", digest)});
  struct Case {
    std::vector<JsonValue> entries;
    const char* fault;
  } cases[] = {
      {{entry("Analyze", "skill://Analyze/SKILL.md", own)}, "is not a skill's name"},
      {{entry("a--b", "skill://a--b/SKILL.md", own)}, "is not a skill's name"},
      {{entry("a", "skill://b/SKILL.md", own)}, "is listed at"},
      {{entry("a", "skill://a/SKILL.md", own), entry("a", "skill://a/SKILL.md", own)}, "listed twice"},
      {{entry("a", "skill://a/SKILL.md",
              Json::array({file("skill://a/SKILL.md", digest), file("skill://b/x", digest)}))},
       "is not in the folder"},
      {{entry("a", "skill://a/SKILL.md",
              Json::array({file("skill://a/SKILL.md", digest), file("skill://a/SKILL.md", digest)}))},
       "listed twice"},
      {{entry("a", "skill://a/SKILL.md", Json::array({file("skill://a/SKILL.md", "sha256:XYZ")}))}, "has no digest"},
      {{entry("a", "skill://a/SKILL.md", Json::array({file("skill://a/LICENSE", digest)}))},
       "does not list its SKILL.md"},
  };
  for (const auto& c : cases) {
    auto fault = skills::entry_fault(c.entries);
    ASSERT_TRUE(fault.has_value()) << c.fault;
    EXPECT_THAT(*fault, HasSubstr(c.fault));
  }
}

class McpServed : public ::testing::Test {
 protected:
  void SetUp() override { runtime = rt::Runtime::create({.workers = 4}).value(); }
  void TearDown() override { runtime->shutdown(); }
  test::TempDir t;
  std::unique_ptr<rt::Runtime> runtime;
};

TEST_F(McpServed, SkillsAndResourcesAnswerWithoutTheEngine) {
  test::McpSession mcp(*runtime, t.path() / "ws");
  mcp.initialize();
  EXPECT_EQ(mcp.request(1, "resources/list")["result"]["resources"].size(), 11u);
  EXPECT_EQ(mcp.request(2, "skills/list")["result"]["skills"].size(), 9u);
  Json read = mcp.request(3, "resources/read", {{"uri", "skill://analyze/SKILL.md"}})["result"]["contents"][0];
  EXPECT_EQ(read["mimeType"], "text/markdown");
  struct Case {
    const char* method;
    const char* uri;
    int code;
    std::string message;
  } cases[] = {
      {"resources/read", "skill://analyze/LICENSE", -32002, "skill://analyze/LICENSE"},
      {"skills/get", "skill://analyze/LICENSE", -32602, "skill://analyze/LICENSE is not the uri of a SKILL.md"},
      {"skills/get", "skill://analyze/SKILL.md?x", -32602, "skill://analyze/SKILL.md?x is not the uri of a SKILL.md"},
      {"skills/get", "skill://nothing/SKILL.md", -32602, "qel has no skill at skill://nothing/SKILL.md"},
  };
  int id = 10;
  for (const auto& c : cases) {
    Json error = mcp.request(id++, c.method, {{"uri", c.uri}})["error"];
    EXPECT_EQ(error["code"], c.code) << c.uri;
    EXPECT_EQ(error["message"], c.message) << c.uri;
  }
  EXPECT_EQ(mcp.request(20, "skills/get", {{"uri", "skill://report/SKILL.md"}})["result"]["skill"]["uri"],
            "skill://report/SKILL.md");
  // Under 2026-07-28 an unknown resource is an invalid parameter.
  Json modern = mcp.request(21, "resources/read", {{"uri", "skill://x/SKILL.md"}, {"_meta", test::modern_meta()}});
  EXPECT_EQ(modern["error"]["code"], -32602);
}

TEST_F(McpServed, TheExecutableOverPipes) {
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  auto run = test::run_mcp_binary(t, {"--workspace", (t.path() / "ws").string()}, input);
  EXPECT_EQ(run.status, 0);
  auto nl = run.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(Json::parse(run.out.substr(0, nl))["result"]["serverInfo"]["name"], "qel-desktop");
  EXPECT_EQ(Json::parse(run.out.substr(nl + 1))["result"]["tools"].size(), 50u);
  EXPECT_TRUE(run.out.ends_with("}\n")) << "nothing after the last answer";
}

}  // namespace
