/*
 * Checks how a stream's request section turns from YAML into a RequestSpec: the defaults, the
 * values kept as written, the list form and the exact refusal lines. Most tests go through a
 * one-stream manifest, so error paths start with `streams.s.request`. The last one gives a bare
 * tree to the buffered decoder, whose rules and messages differ slightly from the direct route.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/request_spec.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using manifest_test::decode_yaml;
using manifest_test::problem;

// The request where the manifest holds one, under a named stream.
struct Stream {
  RequestSpec request;
};
using Doc = manifest_test::Streams<Stream>;

}  // namespace

namespace {
// Both unnamed blocks are the same namespace, so this overload sits beside `Stream`, where
// argument-dependent lookup on the Tag searches.
const decode::Struct<Stream>& decode_shape(decode::Tag<Stream>) {
  static const auto s =
      decode::Struct<Stream>("StreamSpec", decode::Unknown::Refuse).required("request", &Stream::request);
  return s;
}

// Takes the complete document and returns a copy of the first stream's request. A failed decode is
// recorded but does not end the test; the caller then goes on with a default RequestSpec.
RequestSpec request_of(std::string_view yaml) {
  auto doc = decode_yaml<Doc>(yaml);
  EXPECT_TRUE(doc) << doc.error();
  return doc ? doc->streams.at(0).second.request : RequestSpec{};
}
}  // namespace

TEST(RequestSpec, OnlyUrlTakesEveryDefault) {
  auto r = request_of("streams: {s: {request: {url: /v1/charges}}}");
  EXPECT_EQ(r.method, Method::Get);
  EXPECT_EQ(r.url, "/v1/charges");
  EXPECT_TRUE(r.params.empty());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.form.empty());
  EXPECT_EQ(r.json, nullptr);
  EXPECT_EQ(r.budget, std::nullopt);
  EXPECT_FALSE(r.idempotent);
}

TEST(RequestSpec, KeepsValuesAsWrittenAndInOrder) {
  // `{POST: null}` is the map spelling of the bare name `POST`. With `z` before `a`, and `b`
  // before `a` in `nested`, a container that sorts its keys would fail the checks below.
  auto r = request_of(R"(streams:
  s:
    request:
      method: {POST: null}
      url: "/search/{{ config.id }}"
      params: {z: "1", a: [x, y]}
      headers: {Accept: application/json, X-B: "2"}
      form: {include_all_users: "true", b: c}
      json: {query: q, maxResults: 100, neg: -3, f: 1.5, list: [true, null], nested: {b: 1, a: 2}}
      budget: api
      idempotent: true
)");
  EXPECT_EQ(r.method, Method::Post);
  EXPECT_EQ(r.url, "/search/{{ config.id }}");
  ASSERT_EQ(r.params.size(), 2u);
  EXPECT_EQ(r.params[0].first, "z");
  EXPECT_EQ(r.params[0].second, ParamValue{std::string("1")});
  EXPECT_EQ(r.params[1].first, "a");
  // The extra parentheses are for the preprocessor: braces do not protect the comma between "x"
  // and "y", so the macro would see three arguments.
  EXPECT_EQ(r.params[1].second, (ParamValue{std::vector<std::string>{"x", "y"}}));
  EXPECT_EQ(r.headers, (Ordered<std::string>{{"Accept", "application/json"}, {"X-B", "2"}}));
  EXPECT_EQ(r.form, (Ordered<std::string>{{"include_all_users", "true"}, {"b", "c"}}));
  // Ends the test if there is no body, because the lines below dereference the pointer.
  ASSERT_NE(r.json, nullptr);
  EXPECT_EQ(r.json->dump(),
            R"({"query":"q","maxResults":100,"neg":-3,"f":1.5,"list":[true,null],"nested":{"b":1,"a":2}})");
  EXPECT_TRUE((*r.json)["maxResults"].is_number_unsigned());
  // nlohmann counts an unsigned value as an integer too, so the unsigned check on 100 above is the
  // stricter one.
  EXPECT_TRUE((*r.json)["neg"].is_number_integer());
  EXPECT_EQ(r.budget, "api");
  EXPECT_TRUE(r.idempotent);
}

TEST(RequestSpec, NullJsonAndBudgetAreAbsentAPlainTextIsAStringBody) {
  // Null means absent for these two keys, whereas `method`, `url`, `params`, `headers` and
  // `idempotent` refuse it in the cases below.
  auto r = request_of("streams: {s: {request: {url: u, json: null, budget: null}}}");
  EXPECT_EQ(r.json, nullptr);
  EXPECT_EQ(r.budget, std::nullopt);
  r = request_of("streams: {s: {request: {url: u, json: hello}}}");
  ASSERT_NE(r.json, nullptr);
  EXPECT_EQ(r.json->dump(), R"("hello")");
}

TEST(RequestSpec, RefusesWithTheExactLine) {
  struct Case {
    const char* request;
    const char* line;
  } cases[] = {
      {"{method: get, url: u}",
       "streams.s.request.method: unknown variant `get`, expected one of `GET`, `POST`, `DELETE`"},
      {"{method: PUT, url: u}",
       "streams.s.request.method: unknown variant `PUT`, expected one of `GET`, `POST`, `DELETE`"},
      {"{method: null, url: u}", "streams.s.request.method: invalid type: unit value, expected string or map"},
      {"{method: 1, url: u}", "streams.s.request.method: invalid type: integer `1`, expected string or map"},
      // Straight in the tree a single-key method takes null only.
      {"{method: {GET: {}}, url: u}", "streams.s.request.method.GET: invalid type: map, expected unit"},
      {"{method: {GET: null, POST: null}, url: u}",
       "streams.s.request.method: invalid value: map, expected map with a single key"},
      {"{method: POST}", "streams.s.request: missing field `url`"},
      {"{url: u, body: x}",
       "streams.s.request.body: unknown field `body`, expected one of `method`, `url`, `params`, "
       "`headers`, `form`, `json`, `budget`, `idempotent`"},
      {"{url: 5}", "streams.s.request.url: invalid type: integer `5`, expected a string"},
      {"{url: null}", "streams.s.request.url: invalid type: unit value, expected a string"},
      {"{url: u, params: {limit: 100}}",
       "streams.s.request.params.limit: data did not match any variant of untagged enum ParamValue"},
      {"{url: u, params: {f: [a, 1]}}",
       "streams.s.request.params.f: data did not match any variant of untagged enum ParamValue"},
      {"{url: u, params: {f: true}}",
       "streams.s.request.params.f: data did not match any variant of untagged enum ParamValue"},
      {"{url: u, params: null}", "streams.s.request.params: invalid type: unit value, expected a map"},
      {"{url: u, headers: null}", "streams.s.request.headers: invalid type: unit value, expected a map"},
      {"{url: u, headers: {X-N: 5}}", "streams.s.request.headers.X-N: invalid type: integer `5`, expected a string"},
      {"{url: u, form: [a]}", "streams.s.request.form: invalid type: sequence, expected a map"},
      {"{url: u, idempotent: \"true\"}",
       "streams.s.request.idempotent: invalid type: string \"true\", expected a boolean"},
      {"{url: u, idempotent: null}", "streams.s.request.idempotent: invalid type: unit value, expected a boolean"},
      {"u", "streams.s.request: invalid type: string \"u\", expected struct RequestSpec"},
  };
  for (const auto& c : cases) {
    // The fragment becomes the request of stream `s`. A parameter must be text or a list of text:
    // `limit: 100` fails without quotes, and `[a, 1]` fails as a whole, so its path ends at `f`
    // and not at the element.
    std::string yaml = std::string("streams: {s: {request: ") + c.request + "}}";
    EXPECT_EQ(problem<Doc>(yaml), c.line) << c.request;
  }
}

TEST(RequestSpec, ListForm) {
  // For a list that is too short, the number is the position of the first missing element without
  // a fallback, not the count given. In `[]` the method at 0 defaults and `url` at 1 does not, so
  // it says 1; in `[GET, /u]` the three maps at 2 to 4 default and `json` at 5 does not, so it
  // says 5. With nine elements the number is the real count.
  struct Case {
    const char* list;
    const char* line;
  } cases[] = {
      {"[]", "streams.s.request: invalid length 1, expected struct RequestSpec with 8 elements"},
      {"[GET]", "streams.s.request: invalid length 1, expected struct RequestSpec with 8 elements"},
      {"[GET, /u]", "streams.s.request: invalid length 5, expected struct RequestSpec with 8 elements"},
      {"[GET, /u, {}, {}, {}]", "streams.s.request: invalid length 5, expected struct RequestSpec with 8 elements"},
      {"[GET, /u, {}, {}, {}, null]",
       "streams.s.request: invalid length 6, expected struct RequestSpec with 8 elements"},
      {"[GET, /u, {}, {}, {}, null, null, true, x]",
       "streams.s.request: invalid length 9, expected fewer elements in array"},
      {"[get, /u, {}, {}, {}, null, null]",
       "streams.s.request[0]: unknown variant `get`, expected one of `GET`, `POST`, `DELETE`"},
  };
  for (const auto& c : cases) {
    std::string yaml = std::string("streams: {s: {request: ") + c.list + "}}";
    // A wrong element is named by its position, as in `request[0]`, since a list carries no key
    // names.
    EXPECT_EQ(problem<Doc>(yaml), c.line) << c.list;
  }
  // Seven elements are the shortest list that reads: `json` and `budget` must be written even when
  // null, and `idempotent` at the end may be left off.
  auto r = request_of("streams: {s: {request: [GET, /u, {}, {}, {}, null, null]}}");
  EXPECT_EQ(r.url, "/u");
  EXPECT_EQ(r.json, nullptr);
  EXPECT_EQ(r.budget, std::nullopt);
  EXPECT_FALSE(r.idempotent);
  r = request_of("streams: {s: {request: [POST, /u, {a: b}, {}, {}, {x: 1}, api, true]}}");
  EXPECT_EQ(r.method, Method::Post);
  EXPECT_EQ(r.params.size(), 1u);
  EXPECT_EQ(r.budget, "api");
  EXPECT_TRUE(r.idempotent);
}

TEST(RequestSpec, BufferedRequestTakesAnEmptyMapMethodAndCountsInSequence) {
  // The direct route refuses an empty map after the method name with `expected unit`; the buffered
  // decoder takes it.
  auto tree = tarvo_ingest::manifest::read_tree("{method: {DELETE: {}}, url: /x}");
  ASSERT_TRUE(tree);
  decode::Context c(decode::Dialect::Tree);
  RequestSpec r;
  ASSERT_TRUE(decode_buffered_request(c, *tree, r)) << c.error().problem_line();
  EXPECT_EQ(r.method, Method::Delete);

  tree = tarvo_ingest::manifest::read_tree("[GET, /u, {}, {}, {}, null, null, true, x]");
  ASSERT_TRUE(tree);
  // A fresh Context keeps this error apart from the first decode. The path prints as `.` because
  // the problem lies at the root of the tree.
  decode::Context c2(decode::Dialect::Tree);
  EXPECT_FALSE(decode_buffered_request(c2, *tree, r));
  EXPECT_EQ(c2.error().problem_line(), ".: invalid length 9, expected 8 elements in sequence");
}
