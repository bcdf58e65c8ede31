// The routes of workspace memories: list, save by key, delete by id or key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/control_db.hpp"

namespace {

using Json = nlohmann::ordered_json;

class MemoryRoutes : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
  }
  rt::http::Response post(const std::string& body) {
    return ask("POST", "/v1/memories", body, {{"Content-Type", "application/json"}});
  }
  Json listed() { return Json::parse(ask("GET", "/v1/memories").body)["data"]; }
};

TEST_F(MemoryRoutes, SavingOneKeyTwiceKeepsOneMemory) {
  EXPECT_EQ(listed(), Json::array());
  auto first = post(R"({"key": "tone", "content": "Be brief."})");
  ASSERT_EQ(first.status, 200u) << first.body;
  auto second = post(R"({"key": "  tone ", "value": " Be very brief. ", "category": "  "})");
  ASSERT_EQ(second.status, 200u) << second.body;
  Json a = Json::parse(first.body), b = Json::parse(second.body);
  EXPECT_EQ(b["id"], a["id"]);
  EXPECT_EQ(b["createdAt"], a["createdAt"]);
  EXPECT_EQ(b["content"], "Be very brief.");
  EXPECT_EQ(b["category"], "general");
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0], b);
}

TEST_F(MemoryRoutes, BadSavesAreRefusedAndStoreNothing) {
  struct Case {
    const char* body;
    unsigned status;
    const char* answer;  // the body's beginning
  } cases[] = {
      {R"({"key": "   ", "content": "x"})", 400, R"({"error":"Memory key cannot be empty."})"},
      {R"({"key": "", "content": " "})", 400, R"({"error":"Memory key cannot be empty."})"},
      {R"({"key": "k", "content": "  "})", 400, R"({"error":"Memory content cannot be empty."})"},
      {R"({"key": "k"})", 422, "Failed to deserialize the JSON body into the target type: missing field `content`"},
      {R"({"key": "k", "content": "a", "value": "b"})", 422,
       "Failed to deserialize the JSON body into the target type: value: duplicate field `content`"},
      {R"({"content": "a"})", 422, "Failed to deserialize the JSON body into the target type: missing field `key`"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.answer)) << c.body << " gave " << r.body;
  }
  // A text that is not JSON, broken inside a key the body does not name: it
  // was saved, or called a body without its content.
  for (const std::string body : {std::string(R"({"key": "k", "content": "c", "x": [1,)"),
                                 std::string(R"({"key": "k", "x": "a\q", "content": "c"})"),
                                 R"({"key": "k", "x": )" + std::string(200, '[') + std::string(200, ']') +
                                     R"(, "content": "c", "category": "work"})"}) {
    auto r = post(body);
    EXPECT_EQ(r.status, 400u) << body << " gave " << r.body;
    EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: x: ")) << body << " gave " << r.body;
  }
  EXPECT_EQ(listed(), Json::array());
}

// A memory given as the list of its values: the key and the content, then
// the category or not.
TEST_F(MemoryRoutes, AMemoryMayBeTheListOfItsValues) {
  struct Case {
    const char* body;
    const char* key;
    const char* content;
    const char* category;
  } cases[] = {
      {R"(["tone", "Be brief."])", "tone", "Be brief.", "general"},
      {R"(["pace", " Slow. ", "style"])", "pace", "Slow.", "style"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    ASSERT_EQ(r.status, 200u) << c.body << " gave " << r.body;
    auto m = Json::parse(r.body);
    EXPECT_EQ(m["key"], c.key) << c.body;
    EXPECT_EQ(m["content"], c.content) << c.body;
    EXPECT_EQ(m["category"], c.category) << c.body;
  }
  auto short_list = post(R"(["tone"])");
  EXPECT_EQ(short_list.status, 422u) << short_list.body;
  EXPECT_EQ(short_list.body,
            "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct MemoryInput "
            "with 3 elements at line 1 column 8");
  EXPECT_EQ(listed().size(), 2u);
}

// The content under either of its names, given twice, is refused as the
// content repeated; a body with neither misses it where the object ends.
TEST_F(MemoryRoutes, TheContentIsOneKeyUnderTwoNames) {
  for (const char* body :
       {R"({"key": "k", "value": "a", "value": "b"})", R"({"key": "k", "value": "a", "content": "b"})"}) {
    auto r = post(body);
    EXPECT_EQ(r.status, 422u) << body << " gave " << r.body;
    EXPECT_NE(r.body.find("duplicate field `content`"), std::string::npos) << body << " gave " << r.body;
  }
  auto missing = post(R"({"key": "k"})");
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: missing field `content` at line 1 column 12");
  EXPECT_EQ(listed(), Json::array());
}

TEST_F(MemoryRoutes, DeletesByIdOrKeyOnce) {
  std::string id = Json::parse(post(R"({"key": "a", "content": "one"})").body)["id"];
  post(R"({"key": "b", "content": "two"})");
  EXPECT_EQ(ask("DELETE", "/v1/memories/" + id).status, 204u);
  EXPECT_EQ(ask("DELETE", "/v1/memories/b").status, 204u);
  auto again = ask("DELETE", "/v1/memories/b");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"error":"Memory not found."})");
  EXPECT_EQ(listed(), Json::array());
}

TEST_F(MemoryRoutes, ADatabaseFailureOnSaveIsTheEngines) {
  ASSERT_TRUE(state_->control().with([](sqlite::Connection& c) { return c.exec("DROP TABLE workspace_memories"); }));
  auto r = post(R"({"key": "k", "content": "v"})");
  EXPECT_EQ(r.status, 500u) << r.body;
}

}  // namespace
