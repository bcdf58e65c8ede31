#include "yaml/reader.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using yaml::Kind;
using yaml::Limits;
using yaml::Node;

std::string error_of(std::string_view text, const Limits& limits = {}) {
  auto r = yaml::read(text, limits);
  if (r) return "<read>";
  return r.error().message();
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CoreSchema, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"~", Kind::Null},
      {"null", Kind::Null},
      {"Null", Kind::Null},
      {"NULL", Kind::Null},
      {"", Kind::Null},
      {"true", Kind::Bool},
      {"True", Kind::Bool},
      {"TRUE", Kind::Bool},
      {"false", Kind::Bool},
      {"False", Kind::Bool},
      {"FALSE", Kind::Bool},
      {"tRUE", Kind::String},
      {"yes", Kind::String},
      {"no", Kind::String},
      {"on", Kind::String},
      {"off", Kind::String},
      {"Yes", Kind::String},
      {"OFF", Kind::String},
      {"y", Kind::String},
      {"nULL", Kind::String},
      {"42", Kind::Int},
      {"-17", Kind::Int},
      {"+5", Kind::Int},
      {"0x1F", Kind::Int},
      {"0o17", Kind::Int},
      {"08", Kind::Int},
      {"0b101", Kind::String},
      {"0o8", Kind::String},
      {"0x", Kind::String},
      {"-0x1", Kind::String},
      {"1_000", Kind::String},
      {"1.5", Kind::Float},
      {"-2.5e3", Kind::Float},
      {"1e3", Kind::Float},
      {".5", Kind::Float},
      {"1.", Kind::Float},
      {"+.inf", Kind::Float},
      {"-.Inf", Kind::Float},
      {".INF", Kind::Float},
      {".nan", Kind::Float},
      {".NaN", Kind::Float},
      {".NAN", Kind::Float},
      {"-.nan", Kind::String},
      {"1.2.3", Kind::String},
      {"e3", Kind::String},
      {"12:30", Kind::String},
      {"2024-01-01", Kind::String},
  };
  for (const auto& c : cases) {
    auto r = yaml::read(fmt::format("v: {}\n", c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    const Node* v = r->find("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, c.kind) << c.text;
    EXPECT_EQ(v->text, c.text);
  }
}

TEST(CoreSchema, NumbersAndBooleansCarryTheirValues) {
  struct Int {
    const char* text;
    bool negative;
    std::uint64_t magnitude;
  } ints[] = {
      {"42", false, 42},
      {"-17", true, 17},
      {"+5", false, 5},
      {"-0", false, 0},
      {"0x1F", false, 31},
      {"0o17", false, 15},
      {"0xFFFFFFFFFFFFFFFF", false, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551615", false, std::numeric_limits<std::uint64_t>::max()},
      {"-9223372036854775808", true, std::uint64_t{1} << 63},
  };
  for (const auto& c : ints) {
    auto r = yaml::read(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->kind, Kind::Int) << c.text;
    EXPECT_EQ(r->negative, c.negative) << c.text;
    EXPECT_EQ(r->magnitude, c.magnitude) << c.text;
  }
  EXPECT_EQ(yaml::read("-9223372036854775808")->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(yaml::read("-9223372036854775808")->as_u64(), std::nullopt);
  EXPECT_EQ(yaml::read("18446744073709551615")->as_i64(), std::nullopt);
  EXPECT_EQ(yaml::read("-3")->as_i64(), -3);

  struct Real {
    const char* text;
    double value;
  } reals[] = {
      {"1.5", 1.5},
      {"-2.5e3", -2500.0},
      {"+1.", 1.0},
      {".5", 0.5},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-.inf", -std::numeric_limits<double>::infinity()},
      // Beyond 64 bits an integer becomes the nearest float.
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
  };
  for (const auto& c : reals) {
    auto r = yaml::read(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->kind, Kind::Float) << c.text;
    EXPECT_EQ(r->real, c.value) << c.text;
  }
  EXPECT_TRUE(std::isnan(yaml::read(".nan")->real));
  EXPECT_TRUE(yaml::read("True")->boolean);
  EXPECT_FALSE(yaml::read("FALSE")->boolean);
}

TEST(CoreSchema, QuotedAndBlockScalarsAreAlwaysStrings) {
  auto r = yaml::read("a: 'true'\nb: \"42\"\nc: 'null'\nd: \"~\"\ne: ''\nf: |\n  0x1F\ng: >\n  yes\n");
  ASSERT_TRUE(r) << r.error().message();
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {{"a", "true"}, {"b", "42"}, {"c", "null"}, {"d", "~"}, {"e", ""}, {"f", "0x1F\n"}, {"g", "yes\n"}};
  for (const auto& c : cases) {
    const Node* v = r->find(c.key);
    ASSERT_NE(v, nullptr) << c.key;
    EXPECT_EQ(v->kind, Kind::String) << c.key;
    EXPECT_EQ(v->text, c.text) << c.key;
  }
}

TEST(CoreSchema, CoreTagsChooseTheKind) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"!!str 42", Kind::String}, {"!!str true", Kind::String},  {"! 12", Kind::String},
      {"!!int \"7\"", Kind::Int}, {"!!float 1", Kind::Float},    {"!!bool 'FALSE'", Kind::Bool},
      {"!!null ''", Kind::Null},  {"!!seq [1]", Kind::Sequence}, {"!!map {a: 1}", Kind::Mapping},
  };
  for (const auto& c : cases) {
    auto r = yaml::read(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->kind, c.kind) << c.text;
  }
  EXPECT_EQ(yaml::read("!!float 3")->real, 3.0);

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"!!bool yes", "\"yes\" is not a valid !!bool value at line 1 column 1, near \"!!bool yes\""},
      {"!!int 1.5", "\"1.5\" is not a valid !!int value at line 1 column 1, near \"!!int 1.5\""},
      {"!secret x", "unsupported tag !secret on a scalar at line 1 column 1, near \"!secret x\""},
      {"!!map [1]", "unsupported tag tag:yaml.org,2002:map on a sequence at line 1 column 1, near \"!!map [1]\""},
  };
  for (const auto& c : bad) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(Reader, KeepsOrderAndPositions) {
  auto r = yaml::read(
      "name: demo\n"
      "streams:\n"
      "  zeta:\n"
      "    url: \"x\"\n"
      "  alpha:\n"
      "    - 1\n"
      "    - [two, 3]\n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->kind, Kind::Mapping);
  EXPECT_EQ(r->mark, (yaml::Mark{1, 1}));
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0].key.text, "name");
  EXPECT_EQ(r->entries[0].value.mark, (yaml::Mark{1, 7}));
  const Node* streams = r->find("streams");
  ASSERT_NE(streams, nullptr);
  ASSERT_EQ(streams->entries.size(), 2u);
  EXPECT_EQ(streams->entries[0].key.text, "zeta");
  EXPECT_EQ(streams->entries[0].key.mark, (yaml::Mark{3, 3}));
  EXPECT_EQ(streams->entries[1].key.text, "alpha");
  const Node& url = *streams->entries[0].value.find("url");
  EXPECT_EQ(url.mark, (yaml::Mark{4, 10}));
  const Node& list = streams->entries[1].value;
  ASSERT_EQ(list.kind, Kind::Sequence);
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].mark, (yaml::Mark{6, 7}));
  EXPECT_EQ(list.items[1].mark, (yaml::Mark{7, 7}));
  EXPECT_EQ(list.items[1].items[1].mark, (yaml::Mark{7, 13}));
  EXPECT_EQ(list.items[1].items[1].magnitude, 3u);
}

TEST(Reader, EmptyTextsReadAsNull) {
  for (const char* text : {"", "# only a comment\n", "\xEF\xBB\xBF", "\n\n"}) {
    auto r = yaml::read(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->kind, Kind::Null) << text;
  }
}

TEST(Reader, SkipsALeadingByteOrderMark) {
  auto r = yaml::read(
      "\xEF\xBB\xBF"
      "a: 1\n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->entries[0].key.text, "a");
  EXPECT_EQ(r->entries[0].key.mark, (yaml::Mark{1, 1}));
}

TEST(Reader, RefusesMoreThanOneDocument) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a: 1\n---\nb: 2\n", "expected a single document, found a second one at line 2 column 1, near \"---\""},
      {"---\na: 1\n...\n---\n", "expected a single document, found a second one at line 4 column 1, near \"---\""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  // One document with its markers is fine.
  EXPECT_TRUE(yaml::read("---\na: 1\n...\n"));
}

TEST(Reader, RefusesRepeatedKeys) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "duplicate key \"a\" in a mapping at line 3 column 1, near \"a: 3\""},
      {"a: 1\n'a': 2\n", "duplicate key \"a\" in a mapping at line 2 column 1, near \"'a': 2\""},
      {"x: {k: 1, k: 2}\n", "duplicate key \"k\" in a mapping at line 1 column 11, near \"x: {k: 1, k: 2}\""},
      // Past the size where the mapping switches to a hash set.
      {repeat("- ", 0) +
           [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += fmt::format("k{}: {}\n", i, i);
             return s + "k7: again\n";
           }(),
       "duplicate key \"k7\" in a mapping at line 41 column 1, near \"k7: again\""},
      // Two merge keys in one mapping repeat the key <<.
      {"a: &a {x: 1}\nb: &b {y: 1}\nc:\n  <<: *a\n  <<: *b\n",
       "duplicate key \"<<\" in a mapping at line 5 column 3, near \"  <<: *b\""},
      // A key written twice is refused even when a merge sits between.
      {"a: &a {x: 1}\nc:\n  x: 2\n  <<: *a\n  x: 3\n",
       "duplicate key \"x\" in a mapping at line 5 column 3, near \"  x: 3\""},
      // A key that an alias repeats is refused where the alias stands, not
      // where its anchor was set.
      {"a: &k key\nkey: 1\n*k : 2\n", "duplicate key \"key\" in a mapping at line 3 column 1, near \"*k : 2\""},
      {"a: &k key\nb:\n  key: 1\n  *k : 2\n",
       "duplicate key \"key\" in a mapping at line 4 column 3, near \"  *k : 2\""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  // The same key in different mappings is not a repeat.
  EXPECT_TRUE(yaml::read("a: {k: 1}\nb: {k: 2}\n"));
}

TEST(Reader, RefusesCollectionsAsKeys) {
  EXPECT_EQ(error_of("? [a, b]\n: 1\n"),
            "mapping keys must be scalars, not sequences or mappings at line 1 column 3, near \"? [a, b]\"");
  EXPECT_EQ(error_of("a: &m {x: 1}\n? *m\n: 2\n"),
            "mapping keys must be scalars, not sequences or mappings at line 2 column 3, near \"? *m\"");
}

std::vector<std::string> keys_of(const Node& n) {
  std::vector<std::string> out;
  for (const auto& e : n.entries) out.push_back(e.key.text + "=" + e.value.text);
  return out;
}

TEST(Reader, ResolvesMergeKeys) {
  struct Case {
    const char* text;
    std::vector<std::string> entries;
  } cases[] = {
      // Keys written in the mapping win over merged ones, wherever they stand.
      {"base: &b {x: 1, y: 2}\nv:\n  y: 3\n  <<: *b\n  z: 4\n", {"y=3", "x=1", "z=4"}},
      {"base: &b {x: 1, y: 2}\nv:\n  <<: *b\n  y: 3\n", {"x=1", "y=3"}},
      // In a list of mappings an earlier one wins.
      {"p: &p {x: 1}\nq: &q {x: 2, w: 5}\nv:\n  <<: [*p, *q]\n", {"x=1", "w=5"}},
      // An inline mapping merges too.
      {"v: {<<: {a: 1}, b: 2}\n", {"a=1", "b=2"}},
      // A quoted << is an ordinary key.
      {"v: {'<<': {a: 1}}\n", {"<<="}},
  };
  for (const auto& c : cases) {
    auto r = yaml::read(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(keys_of(*r->find("v")), c.entries) << c.text;
  }
  for (const char* bad : {"v: {<<: 1}\n", "v: {<<: [{a: 1}, 2]}\n", "v: {<<: ~}\n", "l: &l [1]\nv: {<<: *l}\n"}) {
    const std::string line = std::string(bad).starts_with("l:") ? "2" : "1";
    EXPECT_TRUE(error_of(bad).starts_with(
        "the value of a merge key (<<) must be a mapping or a list of mappings at line " + line + " column 9"))
        << bad << ": " << error_of(bad);
  }
}

TEST(Reader, ResolvesAnchorsAndAliases) {
  auto r = yaml::read("base: &b\n  k: [1, 2]\ncopy: *b\nname: &n first\nlater: &n second\nuse: *n\n");
  ASSERT_TRUE(r) << r.error().message();
  const Node& copy = *r->find("copy");
  ASSERT_EQ(copy.kind, Kind::Mapping);
  ASSERT_EQ(copy.find("k")->items.size(), 2u);
  // The copy keeps the positions of the anchored node.
  EXPECT_EQ(copy.mark, r->find("base")->mark);
  // A redefined anchor means its latest node from there on.
  EXPECT_EQ(r->find("use")->text, "second");

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"a: *nowhere\n", "unknown anchor *nowhere at line 1 column 4, near \"a: *nowhere\""},
      {"a: &x [1, *x]\n", "alias *x refers to a node that contains it at line 1 column 11, near \"a: &x [1, *x]\""},
  };
  for (const auto& c : bad) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(Reader, ReportsSyntaxErrorsWithLineColumnAndExcerpt) {
  EXPECT_EQ(error_of("a: 1\nb: [1, 2\nc: 3\n"),
            "did not find expected ',' or ']' at line 3 column 2, near \"c: 3\" "
            "(while parsing a flow sequence at line 2 column 4)");
  EXPECT_EQ(error_of("key: \"unterminated\n"),
            "found unexpected end of stream at line 2 column 1 (while scanning a quoted scalar at line 1 column 6)");
  EXPECT_EQ(error_of("a: 1\n b: 2\n"),
            "mapping values are not allowed in this context at line 2 column 3, near \" b: 2\"");
  // The excerpt escapes what is not UTF-8, so the message itself is text.
  EXPECT_EQ(error_of("a: \xFF\n"), "invalid leading UTF-8 octet at line 1 column 4, near \"a: \\xFF\"");
  // Columns count characters, and the excerpt keeps them whole.
  EXPECT_EQ(error_of("é: 1\n é: 2\n"),
            "mapping values are not allowed in this context at line 2 column 3, near \" é: 2\"");
}

// Each limit, reached with a budget small enough for a few lines; the text
// goes on past the breach and ends in a syntax error, which must never be
// reached because reading stops at the breach.
TEST(Limits, EachLimitStopsReadingWhereItIsExceeded) {
  const std::string rest = repeat("- more\n", 10) + "- 'unterminated\n";
  struct Case {
    const char* kind;
    std::string head;
    Limits limits;
    const char* error;
  } cases[] = {
      {"depth", "- - - - x\n", {.depth = 3}, "budget breached: nesting depth 4 (limit 3) at line 1 column 7"},
      {"nodes", repeat("- 1\n", 5), {.nodes = 4}, "budget breached: nodes 5 (limit 4) at line 4 column 3"},
      {"events", repeat("- 1\n", 5), {.events = 6}, "budget breached: parser events 7 (limit 6) at line 4 column 3"},
      {"anchors",
       "- &a 1\n- &b 1\n- &c 1\n",
       {.anchors = 2},
       "budget breached: anchors 3 (limit 2) at line 3 column 3"},
      {"aliases",
       "- &a 1\n- *a\n- *a\n- *a\n",
       {.aliases = 2},
       "budget breached: aliases 3 (limit 2) at line 4 column 3"},
      {"aliases per anchor",
       "- &a 1\n- *a\n- *a\n- *a\n",
       {.alias_ratio_after = 3, .aliases_per_anchor = 1},
       "budget breached: aliases per anchor 3 aliases for 1 anchor (limit 1 per anchor) at line 4 column 3"},
      {"scalar bytes",
       "- abcdef\n- ghijkl\n",
       {.scalar_bytes = 10},
       "budget breached: scalar bytes 12 (limit 10) at line 2 column 3"},
      {"comment bytes",
       "- a # 12345\n- b # 12345\n",
       {.comment_bytes = 10},
       "budget breached: comment bytes 14 (limit 10) at line 3 column 3"},
      {"merge keys",
       "- {<<: {x: 1}}\n- {<<: {x: 1}}\n",
       {.merge_keys = 1},
       "budget breached: merge keys 2 (limit 1) at line 2 column 4"},
      {"recorded events",
       "- &a [1, 2, 3, 4, 5]\n",
       {.recorded_events = 5},
       "budget breached: recorded events 6 (limit 5) at line 1 column 19"},
      {"recorded bytes",
       "- &a [abc, def]\n",
       {.recorded_bytes = 5},
       "budget breached: recorded bytes 6 (limit 5) at line 1 column 12"},
      {"replayed events",
       "- &a [1, 2]\n- *a\n- *a\n",
       {.replayed_events = 5},
       "budget breached: replayed events 8 (limit 5) at line 3 column 3"},
      {"replay nesting",
       "- &a [1]\n- &b [*a]\n- &c [*b]\n- *c\n",
       {.replay_nesting = 2},
       "budget breached: replay nesting 3 (limit 2) at line 4 column 3"},
  };
  for (const auto& c : cases) {
    std::string message = error_of(c.head + rest, c.limits);
    EXPECT_TRUE(message.starts_with(c.error)) << c.kind << ": " << message;
    // Under the default limits the same text reads up to its syntax error.
    EXPECT_TRUE(yaml::read(c.head + repeat("- more\n", 10))) << c.kind;
    EXPECT_TRUE(error_of(c.head + rest).starts_with("found unexpected end of stream")) << c.kind;
  }
}

TEST(Limits, DefaultsAreTheLimitsOfEveryYamlFile) {
  Limits l;
  EXPECT_EQ(l.depth, 64u);
  EXPECT_EQ(l.nodes, 250'000u);
  EXPECT_EQ(l.events, 1'000'000u);
  EXPECT_EQ(l.anchors, 50'000u);
  EXPECT_EQ(l.aliases, 50'000u);
  EXPECT_EQ(l.alias_ratio_after, 100u);
  EXPECT_EQ(l.aliases_per_anchor, 10u);
  EXPECT_EQ(l.scalar_bytes, 67'108'864u);
  EXPECT_EQ(l.comment_bytes, 67'108'864u);
  EXPECT_EQ(l.merge_keys, 10'000u);
  EXPECT_EQ(l.recorded_events, 1'000'000u);
  EXPECT_EQ(l.recorded_bytes, 67'108'864u);
  EXPECT_EQ(l.replayed_events, 1'000'000u);
  EXPECT_EQ(l.replay_nesting, 64u);
}

std::string nested_lists(int depth) { return repeat("[", depth) + repeat("]", depth); }

TEST(Limits, DefaultLimitsAtTheirEdges) {
  EXPECT_TRUE(yaml::read(nested_lists(64)));
  EXPECT_TRUE(
      error_of(nested_lists(65)).starts_with("budget breached: nesting depth 65 (limit 64) at line 1 column 65"));
  // An alias that would carry the tree past the depth limit fails as well.
  std::string deep = fmt::format("a: &d {}\nb: {}*d{}\n", nested_lists(60), repeat("[", 4), repeat("]", 4));
  EXPECT_TRUE(error_of(deep).starts_with("budget breached: nesting depth 65 (limit 64)")) << error_of(deep);

  struct Case {
    const char* kind;
    std::string text;
    const char* error;
  } cases[] = {
      {"nodes", fmt::format("[{}0]", repeat("0,", 250'000)), "budget breached: nodes 250001 (limit 250000)"},
      {"anchors",
       [] {
         std::string s;
         for (int i = 0; i <= 50'000; ++i) s += fmt::format("- &a{} 0\n", i);
         return s;
       }(),
       "budget breached: anchors 50001 (limit 50000)"},
      {"aliases",
       [] {
         // Ten aliases for each anchor keep within the per-anchor rule.
         std::string s;
         for (int i = 0; i <= 5'000; ++i) s += fmt::format("- &a{} 0\n", i) + repeat(fmt::format("- *a{}\n", i), 10);
         return s;
       }(),
       "budget breached: aliases 50001 (limit 50000)"},
      {"aliases per anchor", "- &a 0\n" + repeat("- *a\n", 99) + "- *a\n",
       "budget breached: aliases per anchor 100 aliases for 1 anchor (limit 10 per anchor)"},
      {"merge keys", repeat("- {<<: {x: 1}}\n", 10'001), "budget breached: merge keys 10001 (limit 10000)"},
      {"recorded events",
       // Sixty anchors around one list hold its events sixty times over.
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += fmt::format("&r{} [", i);
         return s + repeat("0,", 20'000) + "0" + repeat("]", 60);
       }(),
       "budget breached: recorded events 1000"},
  };
  for (const auto& c : cases) {
    std::string message = error_of(c.text);
    EXPECT_TRUE(message.starts_with(c.error)) << c.kind << ": " << message;
  }
  // 99 aliases of one anchor are still within the per-anchor rule.
  EXPECT_TRUE(yaml::read("- &a 0\n" + repeat("- *a\n", 99)));
}

TEST(Limits, ScalarBytesCountAliasedCopies) {
  // One anchored 1 MiB text copied 64 times would hold 65 MiB of text; the
  // 63rd copy (with the two one-byte keys) is where it breaks.
  std::string text = "a: &big " + std::string(1 << 20, 'x') + "\nb: [" + repeat("*big, ", 64) + "]\n";
  EXPECT_TRUE(error_of(text).starts_with("budget breached: scalar bytes 67108866 (limit 67108864)"))
      << error_of(text).substr(0, 200);
}

TEST(Limits, BillionLaughsFailsWithinTheAliasLimits) {
  // Nine levels of ten aliases each: 80 aliases, 10^8 nodes when expanded.
  std::string deep = "lol0: &lol0 lol\n";
  for (int i = 1; i <= 9; ++i) {
    deep += fmt::format("lol{}: &lol{} [", i, i) + repeat(fmt::format("*lol{}, ", i - 1), 10) + "]\n";
  }
  std::string message = error_of(deep);
  EXPECT_TRUE(message.starts_with("budget breached: nodes")) << message;

  // The wide form, more than ten aliases per anchor, fails on the alias count.
  std::string wide = "lol0: &lol0 lol\n";
  for (int i = 1; i <= 9; ++i) {
    wide += fmt::format("lol{}: &lol{} [", i, i) + repeat(fmt::format("*lol{}, ", i - 1), 40) + "]\n";
  }
  message = error_of(wide);
  EXPECT_TRUE(message.starts_with("budget breached: aliases per anchor 100 aliases for 4 anchors")) << message;
}

TEST(Reader, RepeatedKeysCarryTheirKeyAndPlace) {
  auto doc = yaml::read("a: 1\nb:\n  k: 1\n  k: 2\n");
  ASSERT_FALSE(doc);
  const auto* dup = doc.error().find<yaml::DuplicateKey>();
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->key, "k");
  EXPECT_EQ(dup->mark, (yaml::Mark{4, 3}));
  EXPECT_EQ(yaml::read("a: [1\n").error().find<yaml::DuplicateKey>(), nullptr);
}

TEST(Reader, PlainUntaggedScalarsAreMarked) {
  auto doc = yaml::read("a: nULL\nb: 'nULL'\nc: !!str nULL\nd: 5\n");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->find("a")->plain);
  EXPECT_FALSE(doc->find("b")->plain);
  EXPECT_FALSE(doc->find("c")->plain);
  EXPECT_TRUE(doc->find("d")->plain);
}

TEST(Limits, CommentsAreCountedOnlyWhereTheyAre) {
  Limits none{.comment_bytes = 0};
  // A '#' inside a scalar is text, not a comment.
  for (const char* text : {"a: \"x # y\"\n", "b: c#d\n", "c: |\n  # text of the block\n", "d: 'x #'\n"}) {
    EXPECT_TRUE(yaml::read(text, none)) << text << ": " << error_of(text, none);
  }
  for (const char* text : {"a: 1 # c\n", "# c\na: 1\n", "c: | # header\n  text\n", "%YAML 1.2\n# c\n---\na: 1\n",
                           "[a, #c\n b]\n", "a: 1\n# trailing\n"}) {
    EXPECT_TRUE(error_of(text, none).starts_with("budget breached: comment bytes")) << text;
  }
  // Counted in bytes, not characters.
  EXPECT_TRUE(yaml::read("é: 1 # é\n", Limits{.comment_bytes = 4}));
  EXPECT_TRUE(error_of("é: 1 # éé\n", Limits{.comment_bytes = 4}).starts_with("budget breached: comment bytes 6"));
}

}  // namespace
