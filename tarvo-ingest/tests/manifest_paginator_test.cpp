/*
 * Decodes small YAML manifests and checks how a paginator reads, both as an entry of the
 * `paginators` table and as the value of a stream's `paginator` key. Two local structs copy just
 * enough of the manifest's layout for error paths to read like `paginators.p`. Helpers wrap a
 * fragment in that layout and hand back the decoded value, while the refusal tests compare the
 * complete problem line. The last test calls the inline decoder directly on a tree.
 */
#include <gtest/gtest.h>

#include "ingest/manifest/paginator.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using manifest_test::decode_yaml;
using manifest_test::problem;

struct Stream {
  std::optional<PaginatorRef> paginator;
};
struct Doc {
  decode::OrderedMap<PaginatorSpec> paginators;
  decode::OrderedMap<Stream> streams;
};
// The Tag argument only selects the overload. The table is a function-local static, built on the
// first call, so the returned reference stays valid afterwards.
const decode::Struct<Stream>& decode_shape(decode::Tag<Stream>) {
  static const auto s =
      decode::Struct<Stream>("StreamSpec", decode::Unknown::Refuse).optional("paginator", &Stream::paginator);
  return s;
}
const decode::Struct<Doc>& decode_shape(decode::Tag<Doc>) {
  static const auto s = decode::Struct<Doc>("Manifest", decode::Unknown::Refuse)
                            .defaulted("paginators", &Doc::paginators)
                            .defaulted("streams", &Doc::streams);
  return s;
}

// The body lands inside a flow mapping, so it must be flow-style YAML. EXPECT_TRUE does not stop
// the test: after a failed decode the caller goes on with a default PaginatorSpec.
PaginatorSpec named(std::string_view body) {
  auto doc = decode_yaml<Doc>(std::string("paginators: {p: ") + std::string(body) + "}");
  EXPECT_TRUE(doc) << body << ": " << doc.error();
  return doc ? doc->paginators.at(0).second : PaginatorSpec{};
}

// nullopt has two sources, a null paginator and a failed decode; the failure recorded by
// EXPECT_TRUE tells them apart.
std::optional<PaginatorRef> reference(std::string_view value) {
  auto doc = decode_yaml<Doc>(std::string("streams: {s: {paginator: ") + std::string(value) + "}}");
  EXPECT_TRUE(doc) << value << ": " << doc.error();
  return doc ? doc->streams.at(0).second.paginator : std::nullopt;
}

}  // namespace

TEST(PaginatorSpec, KindsTakeTheirDefaults) {
  auto p = std::get<PaginatorSpec::Page>(named("{type: page, param: page}").kind);
  EXPECT_EQ(p.start, 1u);
  EXPECT_FALSE(p.size_param || p.size || p.stop_when);
  EXPECT_EQ(p.location, PageLocation::Query);
  // An explicit 0 must survive and not fall back to the default of 1.
  p = std::get<PaginatorSpec::Page>(named("{type: page, param: page, start: 0, size: null}").kind);
  EXPECT_EQ(p.start, 0u);
  EXPECT_FALSE(p.size);

  auto c = std::get<PaginatorSpec::Cursor>(named("{type: cursor, token: t}").kind);
  EXPECT_TRUE(c.params.empty() && c.form.empty() && c.json.empty());
  EXPECT_FALSE(c.stop_when);

  // The same paginator with `type` first and last: the tag may follow the fields, so decoding
  // cannot rely on meeting it first.
  auto a = named("{type: offset, param: offset, limit_param: limit, limit: 10000}");
  auto b = named("{param: offset, limit_param: limit, limit: 10000, type: offset}");
  EXPECT_EQ(std::get<PaginatorSpec::Offset>(a.kind).limit, 10000u);
  EXPECT_EQ(std::get<PaginatorSpec::Offset>(b.kind).limit_param, "limit");

  for (const char* loc : {"json", "{json: null}", "{json: {}}"}) {
    auto o = named(std::string("{type: offset, param: o, limit_param: l, limit: 1, location: ") + loc + "}");
    EXPECT_EQ(std::get<PaginatorSpec::Offset>(o.kind).location, PageLocation::Json) << loc;
  }
  // In list form the first element picks the kind and the others fill its fields by position;
  // `same_path` is left off and becomes false.
  auto n = std::get<PaginatorSpec::NextUrl>(named("[next_url, \"{{ response.next }}\"]").kind);
  EXPECT_FALSE(n.same_path);
}

TEST(PaginatorSpec, ReferencesByNameOrInPlace) {
  auto r = reference("page");
  ASSERT_TRUE(r && r->name());
  EXPECT_EQ(*r->name(), "page");
  EXPECT_FALSE(reference("null"));
  // An integer tag counts the kinds from 0 in the order next_url, cursor, page, offset, so 2 means
  // page. The in-place form takes it, while the same map under `paginators` is refused in the
  // cases below.
  r = reference("{type: 2, param: p}");
  ASSERT_TRUE(r && r->inline_spec());
  EXPECT_EQ(r->inline_spec()->type_name(), "page");
  r = reference("{type: cursor, token: t, json: {variables.after: \"{{ page.token }}\"}}");
  ASSERT_TRUE(r && r->inline_spec());
  EXPECT_EQ(std::get<PaginatorSpec::Cursor>(r->inline_spec()->kind).json.at(0).first, "variables.after");
}

TEST(PaginatorSpec, RefusesWithTheExactLine) {
  // Four different mistakes in the table end in this one text; the inner reason, such as the
  // missing `from`, does not reach the line.
  const std::string untagged = "streams.s.paginator: data did not match any variant of untagged enum PaginatorRef";
  struct Case {
    const char* yaml;
    std::string line;
  } cases[] = {
      {"paginators: {p: {type: pages}}",
       "paginators.p.type: unknown variant `pages`, expected one of `next_url`, `cursor`, `page`, `offset`"},
      {"paginators: {p: {type: 2, param: p}}",
       "paginators.p.type: invalid type: integer `2`, expected variant identifier"},
      {"paginators: {p: {param: p}}", "paginators.p: missing field `type`"},
      {"paginators: {p: []}", "paginators.p: missing field `type`"},
      {"paginators: {p: page}",
       "paginators.p: invalid type: string \"page\", expected internally tagged enum PaginatorSpec"},
      {"paginators: {p: {type: next_url}}", "paginators.p: missing field `from`"},
      {"paginators: {p: {type: next_url, from: f, extra: 1}}",
       "paginators.p: unknown field `extra`, expected `from` or `same_path`"},
      {"paginators: {p: {type: page, param: p, x: 1}}",
       "paginators.p: unknown field `x`, expected one of `param`, `start`, `size_param`, `size`, `location`, "
       "`stop_when`"},
      {"paginators: {p: {type: offset, param: o, limit: 1}}", "paginators.p: missing field `limit_param`"},
      {"paginators: {p: {type: offset, limit: 1}}", "paginators.p: missing field `param`"},
      {"paginators: {p: {type: offset, param: o, limit_param: l, limit: -1}}",
       "paginators.p: invalid value: integer `-1`, expected u64"},
      {"paginators: {p: {type: offset, param: o, limit_param: l, limit: 100.0}}",
       "paginators.p: invalid type: floating point `100.0`, expected u64"},
      {"paginators: {p: {type: offset, param: o, limit_param: l, limit: 1, location: body}}",
       "paginators.p: unknown variant `body`, expected `query` or `json`"},
      {"paginators: {p: {type: offset, param: o, limit_param: l, limit: 1, location: {query: null, json: null}}}",
       "paginators.p: invalid value: map, expected map with a single key"},
      {"paginators: {p: {type: offset, param: o, limit_param: l, limit: 1, location: [json]}}",
       "paginators.p: invalid type: sequence, expected string or map"},
      {"paginators: {p: {type: offset, param: o, limit_param: l, limit: 1, location: 1}}",
       "paginators.p: invalid type: integer `1`, expected string or map"},
      {"paginators: {p: {type: cursor, token: t, params: {c: [a]}}}",
       "paginators.p: invalid type: sequence, expected a string"},
      {"paginators: {p: {type: next_url, from: f, same_path: \"true\"}}",
       "paginators.p: invalid type: string \"true\", expected a boolean"},
      {"paginators: {p: [page, page, 1]}",
       "paginators.p: invalid length 2, expected struct variant PaginatorSpec::Page with 6 elements"},
      {"paginators: {p: [next_url, f, false, x]}", "paginators.p: invalid length 3, expected 2 elements in sequence"},
      {"paginators: {p: [cursor, t, {}, {}]}",
       "paginators.p: invalid length 4, expected struct variant PaginatorSpec::Cursor with 5 elements"},
      {"streams: {s: {paginator: {type: next_url}}}", untagged},
      {"streams: {s: {paginator: 5}}", untagged},
      {"streams: {s: {paginator: {type: 7}}}", untagged},
      {"streams: {s: {paginator: [page, page, 1]}}", untagged},
  };
  // A bad tag value is reported at `paginators.p.type`, a problem inside the chosen kind at
  // `paginators.p`. In the struct variant messages the length is the position of the first missing
  // element without a fallback, not counting the tag: `[page, page, 1]` fills `param` and `start`
  // and stops at 2, `size_param`; `[cursor, t, {}, {}]` fills three, lets the fourth default and
  // stops at 4.
  for (const auto& c : cases) EXPECT_EQ(problem<Doc>(c.yaml), c.line) << c.yaml;
}

// Called directly, the decoder gives the reason that the untagged reference hides for the same
// `{type: 7}`. The path is `type` alone because decoding starts at the root of this tree.
TEST(PaginatorSpec, InlineKindIndexOutOfRange) {
  auto tree = read_tree("{type: 7}");
  ASSERT_TRUE(tree);
  decode::Context c(decode::Dialect::Tree);
  PaginatorSpec p;
  EXPECT_FALSE(decode_inline_paginator(c, *tree, p));
  EXPECT_EQ(c.error().problem_line(), "type: invalid value: integer `7`, expected variant index 0 <= i < 4");
}
