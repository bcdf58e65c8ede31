/*
 * Checks the manifest values whose form is told by shape alone, with no tag: a limit rule, a
 * stream's `extends`, and a parameter. A value that fits no form gives one general message at the
 * value's own path. The last test covers the YAML tree beneath, whose marks count bytes.
 */
#include <gtest/gtest.h>

#include "ingest/manifest/untagged.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using manifest_test::decode_yaml;
using manifest_test::problem;

struct Doc {
  std::vector<LimitRule> rules;
  std::optional<StreamExtends> extends;
  std::optional<ParamValue> param;
};
const decode::Struct<Doc>& decode_shape(decode::Tag<Doc>) {
  // None of the keys is required, so a test can write just the one it is about.
  static const auto s = decode::Struct<Doc>("BudgetSpec", decode::Unknown::Refuse)
                            .defaulted("rules", &Doc::rules)
                            .optional("extends", &Doc::extends)
                            .optional("param", &Doc::param);
  return s;
}

}  // namespace

TEST(LimitRule, DecodesBothForms) {
  // The third rule puts `per` first and in map form, and uses 4294967295, the largest 32-bit
  // unsigned count.
  auto d = decode_yaml<Doc>(
      "rules: [{requests: 5, per: second}, {concurrent: 2}, {per: {hour: null}, requests: 4294967295}]");
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->rules.size(), 3u);
  EXPECT_EQ(d->rules[0], (LimitRule{LimitRule::Rate{5, Per::Second}}));
  EXPECT_EQ(d->rules[1], (LimitRule{LimitRule::Concurrent{2}}));
  EXPECT_EQ(d->rules[2], (LimitRule{LimitRule::Rate{4294967295u, Per::Hour}}));
}

TEST(LimitRule, EveryMisfitReadsTheUntaggedMessage) {
  // Among the misfits are a mix of both forms, a positional list, 5.0 for an integer, and
  // 4294967296, one past the limit.
  for (const char* rule : {"{requests: 5, per: second, concurrent: 1}", "{requests: 5}", "{requests: 5, per: week}",
                           "{requests: 5, per: {hour: {}}}", "{requests: 5, per: 2}", "{requests: 5, per: null}",
                           "{requests: -1, per: day}", "{requests: 4294967296, per: day}", "{requests: 5.0, per: day}",
                           "{}", "[5, second]", "{concurrent: 1, x: 2}", "5"}) {
    // A valid rule comes first, so the path must name index 1.
    EXPECT_EQ(problem<Doc>(std::string("rules: [{concurrent: 1}, ") + rule + "]"),
              "rules[1]: data did not match any variant of untagged enum LimitRule")
        << rule;
  }
}

TEST(StreamExtends, OneNameOrAList) {
  struct Case {
    // A lone name becomes a list of one, and an empty list is accepted.
    const char* value;
    std::vector<std::string> names;
  } cases[] = {{"ga4_report", {"ga4_report"}}, {"[a, b]", {"a", "b"}}, {"[]", {}}};
  for (const auto& c : cases) {
    auto d = decode_yaml<Doc>(std::string("extends: ") + c.value);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->extends->names, c.names) << c.value;
  }
  for (const char* bad : {"{a: b}", "[a, 5]", "5", "true"}) {
    EXPECT_EQ(problem<Doc>(std::string("extends: ") + bad),
              "extends: data did not match any variant of untagged enum StreamExtends")
        << bad;
  }
}

TEST(ParamValue, TextOrListOfTexts) {
  // The quotes make this text; the bare 100 below is a number and is refused.
  auto d = decode_yaml<Doc>("param: \"100\"");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->param, ParamValue{std::string("100")});
  d = decode_yaml<Doc>("param: [id, name]");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->param, (ParamValue{std::vector<std::string>{"id", "name"}}));
  for (const char* bad : {"100", "true", "[id, 1]", "{a: b}"}) {
    EXPECT_EQ(problem<Doc>(std::string("param: ") + bad),
              "param: data did not match any variant of untagged enum ParamValue")
        << bad;
  }
}

TEST(YamlTree, ColumnsBecomeBytesFromZero) {
  // "é" is two bytes but one YAML character.
  auto tree = read_tree("a: 1\nbé: [x, \"é\", y]\n");
  ASSERT_TRUE(tree);
  const auto& list = tree->entries()[1].value;
  // Lines count from 1 and columns from 0.
  EXPECT_EQ(tree->entries()[1].key_start, (decode::Mark{2, 0}));
  EXPECT_EQ(list.start, (decode::Mark{2, 5}));
  // `y` is the 14th character of its line, so column 13 in characters; the two `é` before it add a
  // byte each, giving 15.
  EXPECT_EQ(list.items()[2].start, (decode::Mark{2, 15}));
  EXPECT_EQ(list.items()[1].text(), "é");
  EXPECT_EQ(problem<Doc>("rules: [\n"), problem<Doc>("rules: [\n"));
  // The unclosed list is a YAML syntax error, so the text starts with `YAML: ` and not with a key
  // path.
  EXPECT_TRUE(problem<Doc>("rules: [\n").starts_with("YAML: "));
}
