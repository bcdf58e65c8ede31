#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/sections/http_limits.hpp"
#include "ingest/manifest/sections/reading_rules.hpp"
#include "ingest/manifest/yaml_node.hpp"

using namespace tarvo_ingest::manifest;

namespace {
std::string problem_of(std::string_view yaml) {
  auto tree = read_tree(yaml);
  EXPECT_TRUE(tree);
  auto r = read_section<ErrorsSpec>(*tree);
  return r ? std::string() : r.error();
}
}  // namespace

TEST(ReadingRules, OneProblemLineWithThePathFirst) {
  struct Case {
    const char* yaml;
    const char* problem;
  } cases[] = {
      // An error in the record itself stands at ".".
      {"5", ".: invalid type: integer `5`, expected struct ErrorsSpec"},
      {"[a, [], b, 1, c, d]", ".: invalid length 6, expected fewer elements in array"},
      // The first error wins: a wrong kind before an unknown key, and the other way round.
      {"{message_path: 1, Rules: []}", "message_path: invalid type: integer `1`, expected a string"},
      {"{Rules: [], message_path: 1}",
       "Rules: unknown field `Rules`, expected one of `message_path`, `rules`, "
       "`default_message`, `max_wait_seconds`, `on_success`"},
      {"{rules: [{category: auth}, {category: auth}, {category: x}]}",
       "rules[2].category: unknown variant `x`, expected one of `auth`, `credential`, `permission`, `config`, "
       "`validation`, `not_found`, `data`, `schema`, `rate_limit`, `server`, `timeout`, `transient`, `capacity`, "
       "`internal`, `canceled`, `empty`"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem_of(c.yaml), c.problem) << c.yaml;
  EXPECT_EQ(problem_of("{rules: [{category: {auth: null}}]}"), "");
}

TEST(ReadingRules, AnyJsonValueKeepsItsKind) {
  auto tree = read_tree("[1, -2, 2.5, 'x', true, null, {b: 1, a: 2}]");
  ASSERT_TRUE(tree);
  decode::Context c(decode::Dialect::Tree);
  std::shared_ptr<const nlohmann::ordered_json> out;
  ASSERT_TRUE(decode_any_json(c, *tree, out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->dump(), R"([1,-2,2.5,"x",true,null,{"b":1,"a":2}])");
  EXPECT_TRUE((*out)[0].is_number_unsigned());
  EXPECT_TRUE((*out)[1].is_number_integer());
}
