/*
 * Looks schema texts up by key and checks which source answers when several could: a thread's
 * inline set, the drafts recorded for the process, the built-in table or the workspace registry.
 * Inline texts win over workspace ones, and drafts win over built-in ones. embedded parses the
 * text it finds into columns, bigquery_fields turns it into a field list, and schema_text tells
 * whether there is a text. Failures come back as values: message() is the outermost text, causes()
 * holds the reasons under it and chain() joins them with colons.
 */
#include "ingest/schema/schema_sources.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/schema/builtin_schemas.hpp"
#include "support/own_process.hpp"

namespace ts = tarvo_ingest::schema;

// The registry and the drafts slot live for the whole process, so every test
// uses keys of its own.

TEST(SchemaSources, UnknownKeyIsNamed) {
  auto t = ts::embedded("nobody/source/nothing");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().chain(), "no embedded schema nobody/source/nothing");
  // Both readers give the same words when no source has the key, with no "schema <key>" prefix,
  // since there is no text to blame.
  EXPECT_EQ(ts::bigquery_fields("nobody/source/nothing").error().chain(), "no embedded schema nobody/source/nothing");
}

TEST(SchemaSources, BuiltinTableHasItsKeysInOrder) {
  auto table = ts::builtin_schemas();
  // The count is fixed here, so adding or removing a built-in schema means changing this number
  // too.
  ASSERT_EQ(table.size(), 156u);
  // The strict comparison of neighbours also rules out duplicates: two equal keys side by side
  // would fail it.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].key, table[i].key);
  EXPECT_TRUE(ts::is_builtin_schema_key("stripe/source/charges"));
  EXPECT_TRUE(ts::is_builtin_schema_key("local/roles/event"));
  EXPECT_TRUE(ts::is_builtin_schema_key("x_ads/source/tweets"));
  // Keys match exactly, so a capital letter or a trailing slash makes a different key.
  EXPECT_FALSE(ts::is_builtin_schema_key("stripe/source/Charges"));
  EXPECT_FALSE(ts::is_builtin_schema_key("stripe/source/charges/"));
}

TEST(SchemaSources, WorkspaceSchemasReadAndWrapErrorsUnderTheirKey) {
  // put succeeds although two of the texts are unusable. They are not judged until embedded reads
  // them, which is where the errors below come from.
  ASSERT_TRUE(ts::workspace_schemas().put({
      {"ws/good", R"([{"name": "id", "type": "INT64"}])"},
      {"ws/bad_json", R"([{"name": "id"})"},
      {"ws/bad_type", R"([{"name": "id", "type": "UUID"}])"},
  }));
  auto good = ts::embedded("ws/good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->columns_sql_as(false), R"("id" BIGINT)");
  EXPECT_EQ(ts::embedded("ws/bad_type").error().chain(), "schema ws/bad_type: column id: unsupported column type UUID");
  // Only the message and the first cause are compared, which leaves any further wording of the
  // JSON parser free to change.
  auto bad = ts::embedded("ws/bad_json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "schema ws/bad_json");
  EXPECT_EQ(bad.error().causes().at(0), "reading a schema file");
  // A later put replaces a text.
  ASSERT_TRUE(ts::workspace_schemas().put({{"ws/good", R"([{"name": "id", "type": "STRING"}])"}}));
  // The lookup must read the new text. A parsed result kept from the first call would still give
  // BIGINT for id.
  EXPECT_EQ(ts::embedded("ws/good")->columns_sql_as(false), R"("id" VARCHAR)");
  EXPECT_EQ(ts::workspace_schemas().get("ws/good"), R"([{"name": "id", "type": "STRING"}])");
  // This key came with the first put and is still listed after the second, so put adds to the
  // registry and does not start it afresh.
  EXPECT_TRUE(ts::workspace_schemas().list().contains("ws/bad_type"));
}

TEST(SchemaSources, WorkspaceMayNotRegisterBuiltinKeys) {
  // One conflicting key refuses the whole call. The first entry is valid and is there to show that
  // it is not kept either.
  auto r = ts::workspace_schemas().put({
      {"ws/fine_but_refused_with_the_rest", "[]"},
      {"stripe/source/refunds", R"([{"name": "id", "type": "STRING"}])"},
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "Workspace connector schema 'stripe/source/refunds' conflicts with a built-in schema.");
  EXPECT_FALSE(ts::workspace_schemas().get("ws/fine_but_refused_with_the_rest"));
  // get reads the registry alone, so it finds nothing here even though the key is a built-in one.
  EXPECT_FALSE(ts::workspace_schemas().get("stripe/source/refunds"));
}

TEST(SchemaSources, InlineSchemasComeFirstAndStayOnTheirThread) {
  // The same key gets a different column name in each source, w for the workspace and i for
  // inline, so the name read back tells which one answered.
  ASSERT_TRUE(ts::workspace_schemas().put({{"inl/shared", R"([{"name": "w", "type": "DATE"}])"}}));
  {
    ts::ScopedInlineSchemas outer(ts::SchemaTexts{{"inl/shared", R"([{"name": "i", "type": "BOOL"}])"}});
    EXPECT_EQ(ts::embedded("inl/shared")->columns[0].name, "i");
    {
      ts::ScopedInlineSchemas inner(ts::SchemaTexts{{"inl/other", "[]"}});
      // The inner set replaces the outer one rather than adding to it.
      EXPECT_EQ(ts::embedded("inl/shared")->columns[0].name, "w");
      EXPECT_TRUE(ts::schema_text("inl/other"));
    }
    // The end of the inner scope brings the outer set back; it does not merely clear the inline
    // texts.
    EXPECT_EQ(ts::embedded("inl/shared")->columns[0].name, "i");
    std::string seen_elsewhere;
    // The thread runs while outer is still alive, yet sees the workspace text. join returns before
    // seen_elsewhere is read, so the two threads never touch it at once.
    std::thread([&] { seen_elsewhere = ts::embedded("inl/shared")->columns[0].name; }).join();
    EXPECT_EQ(seen_elsewhere, "w");
  }
  EXPECT_EQ(ts::embedded("inl/shared")->columns[0].name, "w");
  EXPECT_FALSE(ts::schema_text("inl/other"));
}

TEST(SchemaSources, DraftSchemasShadowBuiltinsAndReportUnusableFiles) {
  // The drafts are recorded once per process: in a process of its own, so
  // that no other test of this binary has recorded them first.
  test::in_own_process([] {
    // A key of the table whose schema this build does not deliver yet reads as such.
    auto builtins = tarvo_ingest::schema::builtin_schemas();
    // Which texts are empty depends on the build, so a key is searched for instead of written
    // down. When every text is present the check is skipped.
    auto undelivered = std::find_if(builtins.begin(), builtins.end(), [](const auto& b) { return b.text.empty(); });
    if (undelivered != builtins.end()) {
      auto missing = ts::schema_text(undelivered->key);
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().chain(),
                "the built-in schema " + std::string(undelivered->key) + " is not part of this build");
    }
    // A delivered one, until a draft of the same key shadows it.
    EXPECT_EQ(ts::embedded("stripe/source/coupons")->columns[0].name, "id");
    // Recording succeeds even though draft/broken carries an error in place of a text. That error
    // is held until its key is looked up.
    ASSERT_TRUE(ts::record_draft_schemas({
        {"stripe/source/coupons", R"([{"name": "code", "type": "STRING"}])"},
        {"draft/broken", std::unexpected("schema file schemas/draft/broken.json: reading a schema file")},
        {"draft/twice", R"([{"name": "first", "type": "STRING"}])"},
        {"draft/twice", R"([{"name": "second", "type": "STRING"}])"},
    }));
    EXPECT_EQ(ts::embedded("stripe/source/coupons")->columns[0].name, "code");
    EXPECT_EQ(ts::embedded("draft/broken").error().chain(),
              "schema file schemas/draft/broken.json: reading a schema file");
    // Of two drafts with one key the first is kept, unlike a workspace put, where the later text
    // wins.
    EXPECT_EQ(ts::embedded("draft/twice")->columns[0].name, "first");
    auto again = ts::record_draft_schemas({{"draft/late", "[]"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "a drafts folder is loaded already");
    // The refused call leaves nothing behind.
    EXPECT_FALSE(ts::schema_text("draft/late"));
  });
}

TEST(SchemaSources, BigqueryFieldsKeepFiveKeysInOrder) {
  ASSERT_TRUE(ts::workspace_schemas().put({{"bq/fields", R"([
    {"description": "", "mode": "NULLABLE", "type": "INT64", "name": "id", "policyTags": {"names": []}},
    {"name": "r", "type": "STRUCT", "description": "nested", "fields": [
      {"name": "a", "type": "STRING", "mode": ""}, "dropped", 5, {"name": "b", "type": "BOOL", "fields": "x"}]},
    {"name": "", "type": 7, "mode": null, "fields": []}
  ])"}}));
  // Keys come out as name, type, mode, description, fields, whatever their order in the text.
  // Empty strings are dropped, as with the description of id, while a null mode, a numeric type
  // and an empty fields array stay. Inside r, the items that are not objects are skipped, and b
  // loses its fields because "x" is not an array.
  auto f = ts::bigquery_fields("bq/fields");
  ASSERT_TRUE(f) << f.error().chain();
  EXPECT_EQ(
      f->dump(),
      R"([{"name":"id","type":"INT64","mode":"NULLABLE"},)"
      R"({"name":"r","type":"STRUCT","description":"nested","fields":[{"name":"a","type":"STRING"},{"name":"b","type":"BOOL"}]},)"
      R"({"type":7,"mode":null,"fields":[]}])");
}

TEST(SchemaSources, BigqueryFieldsRefuseWhatIsNotAnArrayOfObjects) {
  // At the top level an item that is not an object fails the whole schema, whereas inside a nested
  // fields list it is just skipped.
  ASSERT_TRUE(ts::workspace_schemas().put({{"bq/not_objects", R"([{"name": "a"}, 3])"}, {"bq/not_json", "[{"}}));
  for (const char* key : {"bq/not_objects", "bq/not_json"}) {
    auto f = ts::bigquery_fields(key);
    ASSERT_FALSE(f) << key;
    EXPECT_EQ(f.error().message(), std::string("schema ") + key);
    EXPECT_EQ(f.error().causes().size(), 1u) << key;
  }
  // Only the start of the cause is compared, so whatever follows it is not fixed by this test.
  EXPECT_TRUE(ts::bigquery_fields("bq/not_objects")
                  .error()
                  .causes()[0]
                  .starts_with("invalid type: integer `3`, expected a map"));
}
