/*
 * Checks how connector texts turn into loaded connectors and how catalogs combine built-in, draft
 * and workspace connectors. Most tests build a manifest text with text_of, load it directly or
 * through a Catalog made from a small built-in table, and compare ids, digests and exact error
 * texts. A Catalog builds its list at the first read, so drafts have to be loaded before that, and
 * the schemas of a drafts folder go to a sink that accepts one call. Table schemas for the sample
 * streams come from a listener that opens a scope around each test of this file. The test that
 * loads drafts through the engine's own catalog runs in a separate process, because that state is
 * set once.
 */
#include "ingest/catalog/catalog.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/catalog/connector.hpp"
#include "ingest/catalog/drafts.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/template/time.hpp"
#include "support/own_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvo_ingest;
using catalog::BuiltinText;
using catalog::Catalog;
using catalog::Connector;
using Json = nlohmann::ordered_json;

// A small sound manifest named `name`; `fields` and `more` add setup fields
// (YAML flow maps, one per line) and top-level sections.
std::string text_of(std::string_view name, std::vector<std::string> fields = {}, std::string_view more = "",
                    std::string_view streams = "") {
  // The api_key field comes first in every text, so the extra fields start at index 1 of
  // setup.fields, which the field tests count on.
  std::string f = "    - {key: api_key, label: Key, kind: secret, sensitive: true, section: main}\n";
  for (const auto& x : fields) f += fmt::format("    - {}\n", x);
  // Doubled braces belong to the format string and come out single, while the arguments are
  // inserted untouched, so callers write YAML and templates with their normal braces. `more` lands
  // right after the field list and replaces the default auth section: a caller that passes it
  // brings its own auth, and may start with lines indented by two spaces to continue the setup
  // section. `streams` continues the streams section after orders and needs that same indentation.
  return fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Shop\n"
      "hosts: [api.example.test]\n"
      "setup:\n"
      "  sections: [{{key: main, title: Main}}]\n"
      "  fields:\n{1}"
      "{2}"
      "http: {{base_url: 'https://api.example.test'}}\n"
      "check: {{request: {{url: /me}}}}\n"
      "streams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}},"
      " output: {{schema: shop/orders, unique_keys: [id]}}}}\n{3}",
      name, f, more.empty() ? "auth: {type: api_key, in: header, name: X-Key, value: '{{ secrets.api_key }}'}\n" : more,
      streams);
}

// The fixtures' table schemas, seen by every check on the test thread while
// a test of this file runs. The other files of the test executable check
// against schemas of their own, so the scope is opened per test here.
class FixtureSchemas : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    // The test is matched by the end of its source path, so renaming this file means changing this
    // text too. Otherwise the scope would no longer open and shop/orders would not be provided
    // here.
    if (std::string_view(info.file()).ends_with("catalog_test.cpp")) {
      scope_ = std::make_unique<schema::ScopedInlineSchemas>(
          schema::SchemaTexts{{"shop/orders", R"([{"name": "id", "type": "STRING"}])"},
                              {"shop/refunds", R"([{"name": "id", "type": "STRING"}])"}});
    }
  }
  // Runs after tests of other files as well, where scope_ is null and the reset does nothing.
  void OnTestEnd(const ::testing::TestInfo&) override { scope_.reset(); }

 private:
  std::unique_ptr<schema::ScopedInlineSchemas> scope_;
};
// The initializer of this constant runs before main starts the tests, which is what registers the
// listener in time. Append hands ownership to the test framework, so nothing here deletes the
// object.
const bool kFixtureSchemas = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FixtureSchemas);
  return true;
}();

// A failed load is reported without ending the test, and the caller then goes on with an empty
// Connector. Asserts on sizes that follow keep it from indexing into that.
Connector load(const std::string& text) {
  auto c = Connector::load_inferring(text, {});
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : Connector{};
}

// A temporary drafts folder, removed with everything in it at the end.
class Folder {
 public:
  void write(const fs::path& relative, std::string_view text) const {
    fs::create_directories((root() / relative).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // a load follows. Binary mode keeps the bytes as given, which the digest comparison of a draft
    // relies on.
    std::ofstream(root() / relative, std::ios::binary) << text;
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

// A schema sink that is set once, like the engine's, but private to a test.
struct Sink {
  std::vector<schema::DraftSchema> entries;
  bool set = false;
  // The returned function holds a pointer to this Sink, so the Sink has to stay in place and
  // outlive the Catalog using it. The tests declare it before the Catalog, which makes it the
  // later of the two to be destroyed.
  Catalog::SchemaSink fn() {
    return [this](std::vector<schema::DraftSchema> e) -> std::expected<void, errs::Error> {
      // A refused second call leaves the entries of the first as they were.
      if (set) return std::unexpected(errs::Error("a drafts folder is loaded already"));
      set = true;
      entries = std::move(e);
      return {};
    };
  }
};

std::vector<std::string> names(const catalog::ConnectorList& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c->manifest.connector);
  return out;
}

// Namespace-scope variables of one source file are initialized in order of declaration, so these
// texts must stay above kBuiltins, which is made from them.
const std::string kAlpha = text_of("alpha");
const std::string kBeta = text_of("beta");
const std::string kGamma = text_of("gamma");
const BuiltinText kBuiltins[] = {{"alpha", kAlpha}, {"beta", kBeta}, {"gamma", kGamma}};

}  // namespace

TEST(Connector, DigestCoversTheWholeText) {
  // Known SHA-256 answers. The third message is 56 bytes: with one padding byte and the 8-byte
  // length that makes 65, one more than a 64-byte block holds.
  EXPECT_EQ(catalog::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(catalog::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks: the padding spills into a second one.
  EXPECT_EQ(catalog::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  auto a = load(kAlpha);
  // A YAML comment changes no setting, so a different digest here shows that it is taken over the
  // raw text and not over the parsed manifest.
  auto b = load(kAlpha + "# a comment\n");
  EXPECT_EQ(a.sha256, catalog::sha256_hex(kAlpha));
  EXPECT_NE(a.sha256, b.sha256);
  EXPECT_FALSE(a.draft);
}

TEST(Connector, LoadGivesTheProblemsOfParseAndCheck) {
  // The unclosed bracket fails in the parser, while the next text is valid YAML and fails in the
  // check, because its field names a section that text_of does not declare. Both come back through
  // the same problems list.
  auto unread = Connector::load_inferring("connector: [", {});
  ASSERT_FALSE(unread);
  EXPECT_FALSE(unread.error().problems.empty());
  auto unchecked = Connector::load_inferring(text_of("alpha", {"{key: t, label: T, kind: text, section: gone}"}), {});
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().problems, std::vector<std::string>{"setup.fields.t: section gone is not declared"});
}

TEST(Connector, FieldDefaultsRenderTextOnly) {
  auto c = load(
      text_of("alpha", {"{key: since, label: Since, kind: text, section: main, required: false, default: '{{ now }}'}",
                        "{key: days, label: D, kind: text, section: main, required: false, default: 30}",
                        "{key: ids, label: I, kind: list, section: main, required: false, run_only: true}"}));
  // The check refuses a default that does not read, so only a manifest
  // taken unchecked can hold one; it is shown as written.
  auto broken = manifest::Manifest::parse(
      text_of("alpha", {"{key: broken, label: B, kind: text, section: main, required: false, default: '{{ now'}"}));
  ASSERT_TRUE(broken) << broken.error().text();
  // The loaded fields are api_key, since, days, ids. Index 1 of the other manifest is its field
  // after api_key, and inserting it at position 2 gives api_key, since, broken, days, ids, the
  // order the checks below index.
  c.manifest.setup.fields.insert(c.manifest.setup.fields.begin() + 2, broken->setup.fields[1]);
  auto fields = c.fields();
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].key, "api_key");
  EXPECT_TRUE(fields[0].sensitive);
  ASSERT_TRUE(fields[1].default_value);
  const auto now = fields[1].default_value->get<std::string>();
  // The rendered time differs from run to run, so its form is checked instead: a UTC offset and a
  // readable RFC 3339 time.
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_TRUE(template_::parse_rfc3339(now)) << now;
  EXPECT_EQ(*fields[2].default_value, Json("{{ now"));
  // A default that is not text keeps its JSON type: the number 30, not the string "30".
  EXPECT_EQ(*fields[3].default_value, Json(30));
  EXPECT_TRUE(fields[4].run_only);
}

TEST(Connector, StreamsFollowTheManifest) {
  auto c = load(text_of("alpha", {}, "",
                        "  refunds: {display_name: Refunds, default: false,"
                        " fetch_method: cursor_rest, request: {url: /v1/refunds},"
                        " output: {schema: shop/refunds, table_suffix: money_back, load: append}}\n"));
  auto s = c.streams();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, "orders");
  EXPECT_EQ(s[0].display_name, "Orders");
  // The orders stream states no table_suffix, default or load, so these checks pin what stands in:
  // the stream's own name, enabled, and Merge. The refunds stream states all three and gets them
  // back as written.
  EXPECT_EQ(s[0].table_suffix, "orders");
  EXPECT_EQ(s[0].schema, "shop/orders");
  EXPECT_EQ(s[0].unique_keys, std::vector<std::string>{"id"});
  EXPECT_TRUE(s[0].default_enabled);
  EXPECT_EQ(s[0].load, manifest::Load::Merge);
  EXPECT_FALSE(s[0].requires_access);
  EXPECT_EQ(s[1].table_suffix, "money_back");
  EXPECT_FALSE(s[1].default_enabled);
  EXPECT_EQ(s[1].load, manifest::Load::Append);
}

namespace {

// A connector whose account field is picked from a list read at sign-in.
Connector chooser() {
  // The first line of `more` is indented to fall under setup, where options_from finds the list
  // named accounts. The auth section has to be given as well, since passing `more` drops the
  // default one.
  return load(text_of("alpha",
                      {"{key: account_id, label: Account, kind: choice, section: main, options_from: accounts}"},
                      "  options:\n"
                      "    accounts: {request: {url: /accounts}, value: '{{ record.id }}', label: '{{ record.name }}',"
                      " details: {time_zone: '{{ record.tz }}', currency: '{{ record.cur }}'}}\n"
                      "auth: {type: oauth2, service: google}\n"));
}

setup::Choice choice(std::string value, Json details) {
  return {std::move(value), "Label", std::make_shared<const Json>(std::move(details))};
}

}  // namespace

TEST(Connector, PrepareJudgesListFieldsAgainstNoOptions) {
  auto c = chooser();
  // The same values pass in the next test, where prepare_chosen gets a list that holds 123. Here
  // no list is given, so the picked value matches nothing.
  auto split = c.prepare(Json{{"api_key", "k"}, {"account_id", "123"}});
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().kind, error::ErrorKind::Config);
}

TEST(Connector, PreparePickedChoiceBringsItsDetails) {
  auto c = chooser();
  // Two choices share the value 123 and the first one wins: the result has EUR and the first one's
  // time zone, and nothing of the second.
  catalog::ChosenLists chosen = {{"account_id",
                                  {choice("123", Json{{"time_zone", "Europe/Tallinn"}, {"currency", "EUR"}}),
                                   choice("123", Json{{"currency", "USD"}})}}};
  auto picked = c.prepare_chosen(Json{{"api_key", "k"}, {"account_id", "123"}}, chosen);
  ASSERT_TRUE(picked) << picked.error().message;
  // The first half of the result holds the plain values with the choice's details added after
  // them, the second half the sensitive ones. This JSON type keeps insertion order, so comparing
  // the dumps checks the key order too.
  EXPECT_EQ(picked->first.dump(), R"({"account_id":"123","time_zone":"Europe/Tallinn","currency":"EUR"})");
  EXPECT_EQ(picked->second.dump(), R"({"api_key":"k"})");

  chosen["account_id"].push_back(choice("456", Json::object()));
  auto other = c.prepare_chosen(Json{{"api_key", "k"}, {"account_id", "456"}}, chosen);
  ASSERT_TRUE(other) << other.error().message;
  // This choice has no details, so no time zone or currency is added.
  EXPECT_EQ(other->first.dump(), R"({"account_id":"456"})");
}

TEST(Catalog, BuiltInsInTableOrder) {
  Sink sink;
  Catalog cat(kBuiltins, sink.fn());
  EXPECT_FALSE(cat.ready()) << "nothing is built before the first read";
  const auto& list = cat.bundled();
  EXPECT_TRUE(cat.ready());
  ASSERT_TRUE(list) << list.error().chain();
  EXPECT_EQ(names(*list), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(&cat.bundled(), &list);  // built once, handed out without copies
  ASSERT_TRUE(cat.find("beta"));
  EXPECT_EQ(cat.find("beta")->manifest.connector, "beta");
  // Ids match exactly: neither another case nor a prefix finds a connector.
  EXPECT_FALSE(cat.find("Beta"));
  EXPECT_FALSE(cat.find("bet"));
  for (const auto& c : *list) EXPECT_TRUE(c->builtin) << c->manifest.connector;
}

TEST(Catalog, BrokenBuiltInFailsTheList) {
  const std::string broken = text_of("beta", {"{key: t, label: T, kind: text, section: gone}"});
  const BuiltinText builtins[] = {{"alpha", kAlpha}, {"beta", broken}};
  Sink sink;
  Catalog cat(builtins, sink.fn());
  ASSERT_FALSE(cat.bundled());
  EXPECT_TRUE(cat.ready()) << "a list that failed is built too";
  EXPECT_EQ(cat.bundled().error().message(),
            "bundled connector beta is invalid:\nsetup.fields.t: section gone is not declared");
  // The text of alpha is sound, but one broken built-in fails the whole list, so there is nothing
  // to find it in. With a drafts folder loaded the outcome differs: the broken one is dropped and
  // the rest stay.
  EXPECT_FALSE(cat.find("alpha"));
}

TEST(Catalog, LoadDraftsRefusals) {
  Folder folder;
  {
    Sink sink;
    // This catalog is separate because find counts as the first read and closes it to drafts for
    // good. The folder is given a connectors directory, so being late is the one reason left for
    // the refusal, and the successful load further down needs that directory too.
    Catalog cat(kBuiltins, sink.fn());
    (void)cat.find("alpha");
    folder.write("connectors/x/connector.yaml", kAlpha);
    auto late = cat.load_drafts(folder.root());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "drafts load before the connectors are first read");
    EXPECT_FALSE(sink.set);
  }
  Sink sink;
  Catalog cat(kBuiltins, sink.fn());
  auto empty = cat.load_drafts("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "drafts folder ");
  // The path is empty, so the message stops after "drafts folder ". The chain is compared by
  // length alone, which leaves the wording of the cause open.
  EXPECT_GE(empty.error().chain().size(), std::string("drafts folder : ").size());

  auto bare = folder.root() / "bare";
  // A schemas folder alone is not enough: the connectors folder is what the load insists on.
  fs::create_directories(bare / "schemas");
  auto missing = cat.load_drafts(bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("{} has no connectors folder: a drafts folder is laid out like engine/ "
                        "(connectors/<id>/connector.yaml, schemas/)",
                        bare.string()));
  EXPECT_FALSE(sink.set);  // nothing recorded before the folder checks pass

  // Failures before the schemas are recorded leave room for a later load.
  auto ok = cat.load_drafts(folder.root());
  // The one draft sits in folder x but says connector: alpha. Such a mismatch belongs in the
  // report's failed list and does not fail the load itself.
  ASSERT_TRUE(ok) << ok.error().chain();
  auto again = cat.load_drafts(folder.root());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a drafts folder is loaded already");
}

TEST(Catalog, LoadDraftsReplacesAppendsAndReports) {
  Folder f;
  f.write("connectors/beta/connector.yaml", text_of("beta") + "# the draft\n");
  f.write("connectors/my_source/connector.yaml", text_of("my_source"));
  f.write("connectors/a/connector.yaml", text_of("b"));
  f.write("connectors/broken/connector.yaml", text_of("broken", {"{key: t, label: T, kind: text, section: gone}"}));
  // A folder without connector.yaml is passed over: it shows up neither among the loaded
  // connectors nor among the failures.
  f.write("connectors/empty_dir/notes.md", "no manifest here");
  f.write("schemas/x/y.json", R"([{"name": "id", "type": "INT64"}])");
  f.write("schemas/x.json", "[{");
  f.write("schemas/z.json", R"([{"name": "id", "type": "WHAT"}])");
  f.write("schemas/notes.txt", "ignored");
  Sink sink;
  Catalog cat(kBuiltins, sink.fn());
  auto loaded = cat.load_drafts(f.root());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->folder, f.root());
  EXPECT_EQ(loaded->connectors, (std::vector<std::string>{"beta", "my_source"}));
  EXPECT_EQ(loaded->schemas, 1u);
  // Schema failures come first, then connector failures, each group in path order: x.json and
  // z.json, then a and broken. One bad file does not stop the others from loading.
  ASSERT_EQ(loaded->failed.size(), 4u);
  EXPECT_EQ(loaded->failed[0].id, "schemas/x.json");
  EXPECT_EQ(loaded->failed[0].error, "schema file schemas/x.json: reading a schema file");
  EXPECT_EQ(loaded->failed[1].id, "schemas/z.json");
  EXPECT_TRUE(loaded->failed[1].error.starts_with("schema file schemas/z.json: column id")) << loaded->failed[1].error;
  EXPECT_EQ(loaded->failed[2].id, "a");
  EXPECT_EQ(loaded->failed[2].error, "the folder is a, but the file says connector: b");
  EXPECT_EQ(loaded->failed[3].id, "broken");
  EXPECT_EQ(loaded->failed[3].error, "setup.fields.t: section gone is not declared");

  // Entries keep path order, component by component (x/y before x.json),
  // bad ones with their message.
  ASSERT_EQ(sink.entries.size(), 3u);
  // The key is the path below schemas without its extension. The text file gets no entry, so four
  // files give three.
  EXPECT_EQ(sink.entries[0].key, "x/y");
  EXPECT_EQ(sink.entries[0].text.value_or(""), R"([{"name": "id", "type": "INT64"}])");
  EXPECT_EQ(sink.entries[1].key, "x");
  // A bad schema keeps its entry, with the error in place of the text, so that a later lookup can
  // answer with the reason.
  ASSERT_FALSE(sink.entries[1].text);
  EXPECT_EQ(sink.entries[1].text.error(), "schema file schemas/x.json: reading a schema file");
  EXPECT_EQ(sink.entries[2].key, "z");

  // The draft takes the built-in's place; drafts of new names follow.
  const auto& list = cat.bundled();
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (std::vector<std::string>{"alpha", "beta", "gamma", "my_source"}));
  // The digest includes the added comment line, which proves that the draft's text is in beta's
  // place and not the shipped one.
  EXPECT_EQ((*list)[1]->sha256, catalog::sha256_hex(text_of("beta") + "# the draft\n"));
  EXPECT_EQ(cat.find("my_source"), (*list)[3]);
  // Only the shipped texts count as built in, not a draft in a built-in's place.
  std::vector<bool> shipped;
  for (const auto& c : *list) shipped.push_back(c->builtin);
  EXPECT_EQ(shipped, (std::vector<bool>{true, false, true, false}));
}

TEST(Catalog, BuiltInThatNoLongerLoadsIsLeftOut) {
  Folder f;
  // The empty connectors folder is needed for the load to be accepted at all.
  fs::create_directories(f.root() / "connectors");
  const std::string broken = text_of("beta", {"{key: t, label: T, kind: text, section: gone}"});
  const BuiltinText builtins[] = {{"alpha", kAlpha}, {"beta", broken}};
  Sink sink;
  Catalog cat(builtins, sink.fn());
  auto loaded = cat.load_drafts(f.root());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  // The report names the dropped built-in with the prefix "built-in", which keeps it apart from a
  // failed draft of the same id.
  ASSERT_EQ(loaded->failed.size(), 1u);
  EXPECT_EQ(loaded->failed[0].id, "built-in beta");
  EXPECT_EQ(loaded->failed[0].error,
            "the built-in beta doesn't load with this folder's schemas, so it is left out:\n"
            "setup.fields.t: section gone is not declared");
  ASSERT_TRUE(cat.bundled());
  EXPECT_EQ(names(*cat.bundled()), std::vector<std::string>{"alpha"});
}

TEST(Catalog, EngineDraftSchemasShadowLookups) {
  // The engine's own catalog records the folder's schemas for every lookup,
  // once per process: in a process of its own, so that no other test of this
  // binary (or an earlier repetition) has loaded drafts into it first.
  test::in_own_process([] {
    Folder f;
    fs::create_directories(f.root() / "connectors");
    f.write("schemas/catalog_test/bad.json", "not json");
    f.write("schemas/catalog_test/good.json", R"([{"name": "id", "type": "STRING"}])");
    auto loaded = catalog::load_drafts(f.root());
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(loaded->schemas, 1u);
    // Looking up the bad file gives its recorded error, worded as in the sink entries above, while
    // the good one gives its text as written.
    auto bad = schema::schema_text("catalog_test/bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "schema file schemas/catalog_test/bad.json: reading a schema file");
    EXPECT_EQ(schema::schema_text("catalog_test/good").value_or(""), R"([{"name": "id", "type": "STRING"}])");
    auto again = catalog::load_drafts(f.root());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "a drafts folder is loaded already");
  });
}

TEST(WorkspaceCatalog, RefusesBuiltInNamesAndKeepsTheLatest) {
  catalog::WorkspaceCatalog ws;
  auto builtin =
      ws.upsert(load(text_of("google_ads")), {{"catalog_test_ws/ads", R"([{"name":"id","type":"STRING"}])"}});
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().kind, error::ErrorKind::Config);
  EXPECT_EQ(builtin.error().message, "Workspace connector id 'google_ads' conflicts with a built-in connector.");
  // The refusal comes before anything is recorded: neither the connector nor the schema passed
  // with it is kept.
  EXPECT_FALSE(schema::workspace_schemas().get("catalog_test_ws/ads"));
  EXPECT_TRUE(ws.workspace_connectors().empty());

  ASSERT_TRUE(ws.upsert(load(text_of("b")), {}));
  ASSERT_TRUE(ws.upsert(load(text_of("a")), {{"catalog_test_ws/a", R"([{"name":"id","type":"STRING"}])"}}));
  const auto second = text_of("ab") + "# second\n";
  // The ids go in as b, a, ab and ab again, and are listed as a, ab, b. The second upsert of ab
  // replaces the first instead of adding a fourth entry, which the digest of the second text
  // confirms.
  ASSERT_TRUE(ws.upsert(load(text_of("ab")), {}));
  ASSERT_TRUE(ws.upsert(load(second), {}));
  // Schemas are read back through schema::workspace_schemas() and not through `ws`, so the keys
  // used here should stay distinct from those of other tests.
  EXPECT_EQ(schema::workspace_schemas().get("catalog_test_ws/a").value_or(""), R"([{"name":"id","type":"STRING"}])");
  auto all = ws.workspace_connectors();
  std::vector<std::string> order;
  for (const auto& c : all) order.push_back(c->manifest.connector);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(all[1]->sha256, catalog::sha256_hex(second));
}
