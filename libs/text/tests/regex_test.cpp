#include "text/regex.hpp"

#include <gtest/gtest.h>

namespace {

using K = text::RegexFault::Kind;

TEST(Regex, ReadsWhatDuckDbReads) {
  const char* readable[] = {
      "id=(\\d+)", "(?:a)(b)", "[(]",  "\\(a",     "(?i)shop",         "^[a-zA-Z][a-zA-Z0-9+.-]*://",
      "a{1000}",   "x{,3}",    "\\pN", "(?P<n>a)", "caf\u00e9|\\x{e9}"};
  for (const char* p : readable) EXPECT_EQ(text::regex_fault(p), std::nullopt) << p;
}

TEST(Regex, NamesTheFaultAndItsPart) {
  struct Case {
    const char* pattern;
    text::RegexFault fault;
  } cases[] = {
      {"*", {K::RepeatArgument, "*"}},
      {"a|+", {K::RepeatArgument, "+"}},
      {"a{2000}", {K::RepeatSize, "{2000}"}},
      {"a{2,1}", {K::RepeatSize, "{2,1}"}},
      {"(a{100}){100}", {K::RepeatSize, "{100}"}},
      {"a**", {K::RepeatOp, "**"}},
      {"\\q", {K::BadEscape, "\\q"}},
      {"a\\", {K::TrailingBackslash, ""}},
      {"[z-a]", {K::BadClassOrRange, "z-a"}},
      {"[[:foo:]]", {K::BadClassOrRange, "[:foo:]"}},
      {"\\p{Foo}", {K::BadClassOrRange, "\\p{Foo}"}},
      {"[a", {K::MissingBracket, "[a"}},
      {"(a", {K::MissingParen, "(a"}},
      {"a)", {K::UnexpectedParen, "a)"}},
      {"(?x", {K::BadGroup, "(?x"}},
      {"(?P<>a)", {K::BadGroupName, "(?P<>"}},
      {"\xff", {K::BadUtf8, ""}},
  };
  for (const auto& c : cases) {
    auto f = text::regex_fault(c.pattern);
    ASSERT_TRUE(f) << c.pattern;
    EXPECT_EQ(f->kind, c.fault.kind) << c.pattern;
    EXPECT_EQ(f->fragment, c.fault.fragment) << c.pattern;
  }
}

}  // namespace
