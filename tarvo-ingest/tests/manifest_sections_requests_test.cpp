#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/identifiers.hpp"
#include "ingest/manifest/sections/requests.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using manifest_test::decode_yaml;
using manifest_test::problem;

// The sections under a stream of a manifest, so paths read as in its problems.
struct Stream {
  std::optional<FilesSpec> files;
  std::optional<LookupSpec> lookup;
};
using Doc = manifest_test::Streams<Stream>;

const decode::Struct<Stream>& decode_shape(decode::Tag<Stream>) {
  static const auto s = decode::Struct<Stream>("StreamSpec", decode::Unknown::Refuse)
                            .optional("files", &Stream::files)
                            .optional("lookup", &Stream::lookup);
  return s;
}

Stream read(std::string_view stream_yaml) { return manifest_test::stream_of<Stream>(stream_yaml); }
std::string refusal(std::string_view stream_yaml) { return manifest_test::stream_problem<Stream>(stream_yaml); }

using tarvo_ingest::columns::Paths;
using Texts = std::vector<std::string>;

}  // namespace

TEST(RequestSections, TablesFollowTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<FilesSpec>{}).keys(), section_keys(Section::FilesSpec));
  EXPECT_EQ(decode_shape(decode::Tag<LookupSpec>{}).keys(), section_keys(Section::LookupSpec));
  EXPECT_EQ(decode_shape(decode::Tag<InOrderSpec>{}).keys(), section_keys(Section::InOrderSpec));
}

TEST(RequestSections, ReadsFilesWithDefaults) {
  FilesSpec f = *read(
                     "{files: {url: image_url, key: [id, alt_id], hosts: [cdn.example.com, '*.fbcdn.net'], "
                     "types: {image/png: png, image/jpeg: jpg}, into: image}}")
                     .files;
  EXPECT_EQ(f.url, Paths{std::string("image_url")});
  EXPECT_EQ(f.key, (Paths{Texts{"id", "alt_id"}}));
  EXPECT_EQ(f.hosts, (Texts{"cdn.example.com", "*.fbcdn.net"}));
  EXPECT_EQ(f.types, (Ordered<std::string>{{"image/png", "png"}, {"image/jpeg", "jpg"}}));
  EXPECT_EQ(f.max_bytes, 26214400u);
  EXPECT_EQ(f.into, "image");

  // Empty hosts and types, and max_bytes 0, read: the check refuses them.
  FilesSpec listed = *read("{files: [u, k, [], {}, 0, image]}").files;
  EXPECT_EQ(listed.url, Paths{std::string("u")});
  EXPECT_TRUE(listed.hosts.empty());
  EXPECT_EQ(listed.max_bytes, 0u);
}

TEST(RequestSections, ReadsTheThreeKindsOfLookup) {
  LookupSpec keyed = *read(
                          "{lookup: {batch: 50, id: id, request: {method: POST, url: /batch, idempotent: true}, "
                          "results: data, key: id, values: items, value: v, next: cursor, "
                          "fail_when: 'response.error', into: extra}}")
                          .lookup;
  EXPECT_EQ(keyed.batch, 50u);
  EXPECT_EQ(keyed.id, "id");
  EXPECT_EQ(keyed.request.method, Method::Post);
  EXPECT_TRUE(keyed.request.idempotent);
  EXPECT_EQ(keyed.results, "data");
  EXPECT_EQ(keyed.key, "id");
  EXPECT_FALSE(keyed.in_order);
  EXPECT_EQ(keyed.values, "items");
  EXPECT_EQ(keyed.value, "v");
  EXPECT_FALSE(keyed.whole);
  EXPECT_FALSE(keyed.required);
  EXPECT_EQ(keyed.next, "cursor");
  EXPECT_EQ(keyed.fail_when, "response.error");
  EXPECT_EQ(keyed.into, "extra");

  LookupSpec ordered = *read(
                            "{lookup: {batch: 0, id: id, request: {url: /b}, results: '', "
                            "in_order: {status: code, body: body, retries: 4294967295}, key: null, "
                            "whole: true, required: true, into: d}}")
                            .lookup;
  EXPECT_EQ(ordered.batch, 0u);  // the check refuses it
  EXPECT_EQ(ordered.results, "");
  EXPECT_EQ(ordered.key, std::nullopt);
  ASSERT_TRUE(ordered.in_order);
  EXPECT_EQ(ordered.in_order->status, "code");
  EXPECT_EQ(ordered.in_order->body, "body");
  EXPECT_EQ(ordered.in_order->retries, 4294967295u);
  EXPECT_TRUE(ordered.whole);
  EXPECT_TRUE(ordered.required);

  // The list form: whole and required have defaults, but later keys do not.
  LookupSpec listed =
      *read("{lookup: [10, id, {url: /s}, hits, id, null, null, null, true, false, null, null, found]}").lookup;
  EXPECT_EQ(listed.batch, 10u);
  EXPECT_EQ(listed.request.url, "/s");
  EXPECT_TRUE(listed.whole);
  EXPECT_EQ(listed.into, "found");
}

TEST(RequestSections, RefusesWithTheKeyPath) {
  struct Case {
    const char* stream;
    const char* error;
  } cases[] = {
      {"{files: {url: u, key: k, hosts: [h], types: {}, max_bytes: -1, into: i}}",
       "streams.s.files.max_bytes: invalid value: integer `-1`, expected u64"},
      {"{files: {url: u, key: k, hosts: [h], types: {}, max_bytes: 1.5, into: i}}",
       "streams.s.files.max_bytes: invalid type: floating point `1.5`, expected u64"},
      {"{files: {url: 5, key: k, hosts: [h], types: {}, into: i}}",
       "streams.s.files.url: data did not match any variant of untagged enum Paths"},
      {"{files: {url: u, key: [k, 1], hosts: [h], types: {}, into: i}}",
       "streams.s.files.key: data did not match any variant of untagged enum Paths"},
      {"{files: {url: u, key: k, hosts: [h], types: {}}}", "streams.s.files: missing field `into`"},
      {"{files: {url: u, key: k, types: {}, into: i}}", "streams.s.files: missing field `hosts`"},
      {"{files: {url: u, key: k, hosts: [h], types: {image/png: 1}, into: i}}",
       "streams.s.files.types.image/png: invalid type: integer `1`, expected a string"},
      {"{files: [u, k, [h], {}, 10]}", "streams.s.files: invalid length 5, expected struct FilesSpec with 6 elements"},
      {"{files: {url: u, key: k, hosts: [h], types: {}, into: i, max: 1}}",
       "streams.s.files.max: unknown field `max`, expected one of `url`, `key`, `hosts`, `types`, `max_bytes`, "
       "`into`"},
      {"{lookup: {id: id, request: {url: /b}, results: '', into: d}}", "streams.s.lookup: missing field `batch`"},
      {"{lookup: {batch: -1, id: id, request: {url: /b}, results: '', into: d}}",
       "streams.s.lookup.batch: invalid value: integer `-1`, expected usize"},
      {"{lookup: {batch: 2.5, id: id, request: {url: /b}, results: '', into: d}}",
       "streams.s.lookup.batch: invalid type: floating point `2.5`, expected usize"},
      {"{lookup: {batch: 1, id: id, results: '', into: d}}", "streams.s.lookup: missing field `request`"},
      {"{lookup: {batch: 1, id: id, request: {url: /b}, into: d}}", "streams.s.lookup: missing field `results`"},
      {"{lookup: {batch: 1, id: id, request: {url: /b}, results: '', whole: null, into: d}}",
       "streams.s.lookup.whole: invalid type: unit value, expected a boolean"},
      {"{lookup: {batch: 1, id: id, request: {method: get, url: /b}, results: '', into: d}}",
       "streams.s.lookup.request.method: unknown variant `get`, expected one of `GET`, `POST`, `DELETE`"},
      {"{lookup: {batch: 1, id: id, request: {url: /b}, results: '', into: d, in_order: {status: s, body: b}}}",
       "streams.s.lookup.in_order: missing field `retries`"},
      {"{lookup: {batch: 1, id: id, request: {url: /b}, results: '', into: d, "
       "in_order: {status: s, body: b, retries: 4294967296}}}",
       "streams.s.lookup.in_order.retries: invalid value: integer `4294967296`, expected u32"},
      {"{lookup: {batch: 1, id: id, request: {url: /b}, results: '', into: d, in_order: [s, b]}}",
       "streams.s.lookup.in_order: invalid length 2, expected struct InOrderSpec with 3 elements"},
      {"{lookup: [10, id, {url: /s}, hits, id, null, null, null]}",
       "streams.s.lookup: invalid length 10, expected struct LookupSpec with 13 elements"},
      {"{lookup: {batch: 1, id: id, request: {url: /b}, results: '', into: d, inorder: {}}}",
       "streams.s.lookup.inorder: unknown field `inorder`, expected one of `batch`, `id`, `request`, `results`, "
       "`key`, `in_order`, `values`, `value`, `whole`, `required`, `next`, `fail_when`, `into`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.stream), c.error) << c.stream;
}
