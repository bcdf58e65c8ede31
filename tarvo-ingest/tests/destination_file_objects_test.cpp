/*
 * Checks how one object of a destination file is read from YAML, and how a whole file is split
 * before that reading. The object tests decode small texts as ObjectsPart and compare either the
 * resulting ObjectSpec or the full error text, so key order, paths and wording are all fixed here.
 * The document tests follow the load path: split_document yields a manifest mapping and a parts
 * mapping, and read_objects_part decodes the parts. Each test builds its own text, so they can run
 * in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_file_fixture.hpp"
#include "ingest/destination/file/document.hpp"
#include "ingest/destination/file/objects.hpp"
#include "ingest/manifest/identifiers.hpp"

namespace {

using namespace tarvo_ingest::destination;
using destination_test::object_problem;
using destination_test::read_object;
using manifest_test::problem;
using tarvo_ingest::manifest::Enumeration;
using tarvo_ingest::manifest::enumeration_names;
using tarvo_ingest::manifest::Section;
using tarvo_ingest::manifest::section_keys;

// The tail of the unknown-key message, with the object's 20 keys in the order that the list form
// uses. Adding or moving a key of ObjectSpec changes this text and the `with 20 elements` messages
// below.
const char* const kObjectKeys =
    "one of `label`, `description`, `modes`, `resend`, `fields`, `properties`, `key`, "
    "`row_is_key`, `target`, `remove`, `require_one_of`, `batch`, `request`, `body`, `response`, "
    "`operation`, `lookup`, `settings`, `fields_from`, `session`";

// The keys of a mapping, in written order.
std::vector<std::string> keys_of(const decode::Node& map) {
  std::vector<std::string> keys;
  for (const auto& e : map.entries()) keys.emplace_back(e.key);
  return keys;
}

}  // namespace

// Compares the decoder's table for a type with the names declared for the same section, so a key
// added or renamed on one side alone fails here. Mode and Resend are enumerations, so their
// accepted spellings are compared instead of keys.
TEST(DestinationObjects, TablesFollowTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<ObjectSpec>{}).keys(), section_keys(Section::ObjectSpec));
  EXPECT_EQ(decode_shape(decode::Tag<ObjectsPart>{}).keys(), section_keys(Section::ObjectsPart));
  EXPECT_EQ(decode_shape(decode::Tag<SessionSpec>{}).keys(), section_keys(Section::SessionSpec));
  EXPECT_EQ(decode_shape(decode::Tag<PropertiesSpec>{}).keys(), section_keys(Section::PropertiesSpec));
  EXPECT_EQ(decode_shape(decode::Tag<TextSpec>{}).keys(), section_keys(Section::TextSpec));
  EXPECT_EQ(decode_shape(decode::Tag<BatchSpec>{}).keys(), section_keys(Section::BatchSpec));
  EXPECT_EQ(decode_shape(decode::Tag<Mode>{}).variants(), enumeration_names(Enumeration::Mode));
  EXPECT_EQ(decode_shape(decode::Tag<Resend>{}).variants(), enumeration_names(Enumeration::Resend));
}

TEST(DestinationObjects, ObjectWithTheRequiredKeysTakesTheDefaults) {
  // A failed read is reported through EXPECT and then yields a default ObjectSpec, so a broken
  // fixture shows as one read error followed by mismatches below.
  ObjectSpec o = read_object("");
  EXPECT_EQ(o.label, "Users");
  EXPECT_EQ(o.description, "");
  EXPECT_EQ(o.modes, std::vector{Mode::FullRefresh});
  EXPECT_EQ(o.resend, Resend::Safe);
  EXPECT_EQ(o.properties, std::nullopt);
  EXPECT_EQ(o.key, std::nullopt);
  EXPECT_FALSE(o.row_is_key);
  // An optional counts as true when it holds a value, so a single part that is present fails the
  // line.
  EXPECT_FALSE(o.target || o.remove || o.operation || o.lookup || o.session || o.fields_from);
  EXPECT_TRUE(o.require_one_of.empty());
  EXPECT_TRUE(o.settings.empty());
  EXPECT_EQ(o.batch.rows, 10u);
  EXPECT_EQ(o.batch.bytes, std::nullopt);
  EXPECT_EQ(o.batch.parallel, std::nullopt);
  EXPECT_EQ(o.request.url, "/track");
  EXPECT_EQ(o.body.rows_at, "rows");
  EXPECT_FALSE(o.response.accepted || o.response.rejected || o.response.ok || o.response.receipt);
  EXPECT_TRUE(o.response.rejected_statuses.empty());
}

TEST(DestinationObjects, ObjectKeepsItsOptionalParts) {
  // The extra keys are indented four spaces because they follow `body` and must line up as keys of
  // `o`. They are an argument to fmt::format, not its pattern, so the double braces round
  // session.id reach the YAML unchanged.
  ObjectSpec o = read_object(
      "    key: email\n"
      "    properties: {label: Event Properties, text: {times: epoch_s}}\n"
      "    require_one_of: [email, phone]\n"
      "    fields_from: contact_fields\n"
      "    session:\n"
      "      open: {request: {method: POST, url: /jobs}, id: id}\n"
      "      commit: {method: POST, url: \"/jobs/{{ session.id }}/commit\"}\n");
  EXPECT_EQ(o.key, "email");
  // ASSERT rather than EXPECT, since the next lines dereference the optional and must not run when
  // it is empty.
  ASSERT_TRUE(o.properties);
  EXPECT_EQ(o.properties->label, "Event Properties");
  ASSERT_TRUE(o.properties->text);
  EXPECT_EQ(o.properties->text->times, TimeFormat::EpochS);
  EXPECT_EQ(o.require_one_of, (std::vector<std::string>{"email", "phone"}));
  EXPECT_EQ(o.fields_from, "contact_fields");
  ASSERT_TRUE(o.session);
  EXPECT_EQ(o.session->open.id, "id");
  ASSERT_TRUE(o.session->commit);
  EXPECT_EQ(o.session->commit->method, tarvo_ingest::manifest::Method::Post);

  // A written null reads like a key left out: the optional is empty and does not hold the text
  // `null`.
  ObjectSpec n = read_object("    key: null\n    fields_from: null\n");
  EXPECT_EQ(n.key, std::nullopt);
  EXPECT_EQ(n.fields_from, std::nullopt);
}

// The list form matches values to keys by position. When the values run out, places with a default
// are filled and reading stops at the first place without one. The reported length is that place's
// index counted from zero, not the number of values written.
TEST(DestinationObjects, ListFormNamesTheFirstMissingRequiredPlace) {
  // 14 values reach `body`; the later keys take their defaults.
  const std::string full =
      "O, '', [hash_diff], safe, {email: [Email]}, null, email, false, null, null, [], [1, null],"
      " {url: /x}, {}";
  // Seven values end at `key`, index 6. Places 7 to 10, `row_is_key` to `require_one_of`, have
  // defaults and `batch` at 11 has none, hence length 11. With `O` alone, `description` at 1 is
  // filled and `modes` at 2 is missing, hence length 2.
  struct Case {
    std::string values;
    const char* error;  // "" when the list reads
  } cases[] = {
      {full, ""},
      {"O, '', [hash_diff], safe, {email: [Email]}, null, email, false, null, null, [], [1, null],"
       " {url: /x}",
       "objects.o: invalid length 13, expected struct ObjectSpec with 20 elements"},
      {"O, '', [hash_diff], safe, {email: [Email]}, null, email",
       "objects.o: invalid length 11, expected struct ObjectSpec with 20 elements"},
      {"O", "objects.o: invalid length 2, expected struct ObjectSpec with 20 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(problem<ObjectsPart>(fmt::format("objects: {{o: [{}]}}", c.values)), c.error) << c.values;
}

// Each object holds a single key and lacks required ones, yet the error names the bad key. Given
// keys are checked before missing ones are reported, so a case needs nothing but its faulty key.
TEST(DestinationObjects, RefusesBadObjectsWithTheirPath) {
  // `bytes` may be left out by key but not by position: `[100]` stops at index 1, although `{rows:
  // 100}` reads in the batch test below. For u64, -1 is an invalid value because it is an integer
  // out of range, while 2.5 is an invalid type.
  struct Case {
    const char* keys;  // the object's only keys, as written
    std::string error;
  } cases[] = {
      {"mode: full_refresh", fmt::format("objects.o.mode: unknown field `mode`, expected {}", kObjectKeys)},
      {"resend: maybe", "objects.o.resend: unknown variant `maybe`, expected `safe` or `unsafe`"},
      {"modes: [full_refresh, upsert]",
       "objects.o.modes[1]: unknown variant `upsert`, expected one of `full_refresh`, "
       "`incremental`, `hash_diff`"},
      {"batch: {rows: -1}", "objects.o.batch.rows: invalid value: integer `-1`, expected u64"},
      {"batch: {rows: 2.5}", "objects.o.batch.rows: invalid type: floating point `2.5`, expected u64"},
      {"batch: {rows: 1, parallel: -2}", "objects.o.batch.parallel: invalid value: integer `-2`, expected u64"},
      {"batch: []", "objects.o.batch: invalid length 0, expected struct BatchSpec with 3 elements"},
      {"batch: [100]", "objects.o.batch: invalid length 1, expected struct BatchSpec with 3 elements"},
      {"row_is_key: \"true\"", "objects.o.row_is_key: invalid type: string \"true\", expected a boolean"},
      {"properties: []", "objects.o.properties: invalid length 0, expected struct PropertiesSpec with 3 elements"},
      {"properties: {label: P, text: []}",
       "objects.o.properties.text: invalid length 0, expected struct TextSpec with 1 element"},
      {"session: []", "objects.o.session: invalid length 0, expected struct SessionSpec with 2 elements"},
      {"require_one_of: email", "objects.o.require_one_of: invalid type: string \"email\", expected a sequence"},
  };
  // Doubled braces are fmt escapes and the innermost pair takes the keys, giving `objects: {o:
  // {resend: maybe}}`. In the check after the loop `batch` is named, and not `request` or `body`,
  // because it comes first in key order.
  for (const auto& c : cases)
    EXPECT_EQ(problem<ObjectsPart>(fmt::format("objects: {{o: {{{}}}}}", c.keys)), c.error) << c.keys;
  // The object's own missing keys, reported after its given keys are read.
  EXPECT_EQ(problem<ObjectsPart>("objects: {o: {label: O, modes: [], resend: safe, fields: {}}}"),
            "objects.o: missing field `batch`");
}

TEST(DestinationObjects, BatchReadsWithoutCapsAndInTheListForm) {
  struct Case {
    const char* batch;
    std::uint64_t rows;
    std::optional<std::uint64_t> bytes, parallel;
  } cases[] = {
      {"{rows: 100}", 100, std::nullopt, std::nullopt},
      {"{rows: 1, bytes: null, parallel: 10}", 1, std::nullopt, 10},
      {"[75, 4500000]", 75, 4500000, std::nullopt},
      {"[1, null, 10]", 1, std::nullopt, 10},
  };
  for (const auto& c : cases) {
    std::string yaml = destination_test::object_yaml("");
    // `{rows: 10}` is ten characters long, which is the count replaced. The search text must match
    // the fixture exactly: otherwise find returns npos and replace throws std::out_of_range.
    yaml.replace(yaml.find("{rows: 10}"), 10, c.batch);
    auto part = manifest_test::decode_yaml<ObjectsPart>(yaml);
    ASSERT_TRUE(part) << c.batch << ": " << part.error();
    const auto& b = part->objects[0].second.batch;
    EXPECT_EQ(b.rows, c.rows) << c.batch;
    EXPECT_EQ(b.bytes, c.bytes) << c.batch;
    EXPECT_EQ(b.parallel, c.parallel) << c.batch;
  }
}

// The name under `destination` becomes the manifest's `connector`, and a `connector` already in
// the file is dropped: `x` is gone and the third manifest value is `braze`. `objects` and
// `actions` move to a mapping of their own.
TEST(DestinationDocument, SplitsTheFileIntoManifestAndObjects) {
  auto doc = split_document(
      "version: 1\nconnector: x\ndisplay_name: Braze\ndestination: braze\n"
      "objects: {users: {label: U}}\nactions: {a: {label: A}}\n");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(keys_of(doc->manifest), (std::vector<std::string>{"version", "display_name", "connector"}));
  EXPECT_EQ(doc->manifest.entries()[2].value.text(), "braze");
  EXPECT_EQ(keys_of(doc->parts), (std::vector<std::string>{"objects", "actions"}));

  // With neither section written, parts still has both keys, and `objects` is an empty mapping
  // rather than null.
  auto bare = split_document("destination: braze\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(keys_of(bare->manifest), std::vector<std::string>{"connector"});
  EXPECT_EQ(keys_of(bare->parts), (std::vector<std::string>{"objects", "actions"}));
  EXPECT_TRUE(bare->parts.entries()[0].value.entries().empty());
  EXPECT_EQ(bare->parts.entries()[0].value.kind, decode::Kind::Mapping);
}

// `connector` does not stand in for `destination`, even though that is the name the key gets in
// the manifest.
TEST(DestinationDocument, RefusesFilesThatAreNotDestinations) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"- a\n- b\n", "a destination file is a YAML mapping"},
      {"just text\n", "a destination file is a YAML mapping"},
      {"connector: braze\nobjects: {}\n", "destination: missing"},
      {"objects: {}\n", "destination: missing"},
  };
  for (const auto& c : cases) {
    auto doc = split_document(c.yaml);
    ASSERT_FALSE(doc) << c.yaml;
    EXPECT_EQ(doc.error(), c.error) << c.yaml;
  }
  // The unclosed bracket is invalid YAML. Only the prefix is compared, so the test does not depend
  // on the rest of the message.
  auto broken = split_document("destination: [braze\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("YAML: ")) << broken.error();
}

TEST(DestinationDocument, ReadsObjectsAndActionsWithTheirPaths) {
  // An empty `objects` passes the split and is refused only by read_objects_part, so the result of
  // each step has to be checked.
  auto empty = split_document("destination: braze\nobjects: {}\n");
  ASSERT_TRUE(empty);
  auto none = read_objects_part(empty->parts);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "destination must define at least one object or action");

  auto good = split_document("destination: braze\n" + destination_test::object_yaml(""));
  ASSERT_TRUE(good) << good.error();
  auto read = read_objects_part(good->parts);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->objects.at(0).first, "o");

  // `users` lacks `label` and more, but the value of `batch` is decoded before that is noticed, so
  // the nested fault is the one reported.
  auto batchless = split_document("destination: braze\nobjects: {users: {batch: {}}}\n");
  ASSERT_TRUE(batchless);
  auto r = read_objects_part(batchless->parts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "objects.users.batch: missing field `rows`");

  auto action = split_document("destination: braze\nactions: {send: {label: Send}}\n");
  ASSERT_TRUE(action);
  auto a = read_objects_part(action->parts);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "actions.send: missing field `request`");
}

TEST(DestinationDocument, RefusesStreamsAndDropsProblemsThatDoNotApply) {
  // Either a stream count above zero or a true second argument is enough for the refusal, and
  // nullopt means there is nothing to refuse.
  EXPECT_EQ(refuse_streams(0, false), std::nullopt);
  EXPECT_EQ(refuse_streams(2, false), "a destination file has objects/actions, not streams or in_place");
  EXPECT_EQ(refuse_streams(0, true), "a destination file has objects/actions, not streams or in_place");

  // Five problems go in and two come back, in their given order. Both about contact_fields are
  // dropped because the object `contacts` names it in fields_from, and the one asking for a stream
  // is dropped too. `other` stays because no object names it.
  ObjectsPart parts;
  parts.objects.emplace_back("contacts", ObjectSpec{.fields_from = "contact_fields"});
  parts.objects.emplace_back("events", ObjectSpec{});
  auto left = applicable_manifest_problems(
      {"streams: at least one stream", "setup.options.contact_fields: no field reads it (options_from)",
       "setup.options.contact_fields: options are read once signed in, so only with auth oauth2",
       "setup.options.other: no field reads it (options_from)", "hosts: empty"},
      parts);
  EXPECT_EQ(left, (std::vector<std::string>{"setup.options.other: no field reads it (options_from)", "hosts: empty"}));
}
