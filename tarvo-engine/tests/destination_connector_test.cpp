/*
 * Exercises destination lookup and BigQuery setup through their public calls. The lookup test
 * writes YAML definitions into a temporary directory and resolves ids against it, while the
 * BigQuery tests feed setup values to `prepare` and to the `setup` helpers beneath it. A
 * successful `prepare` yields a pair, with plain config first and secrets second; a refusal
 * carries a message and a status. Service account keys come from a generated test account, so
 * expected emails are read from that account or passed to it.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/destinations/connector.hpp"
#include "engine/destinations/setup.hpp"
#include "google_token_endpoint.hpp"
#include "support/temp_dir.hpp"

namespace tarvo_engine::destinations {
namespace {

using Json = nlohmann::ordered_json;

// Only the id varies, so two definitions differ in nothing else that could affect how they
// resolve. It is spliced in unquoted and must therefore be a plain YAML scalar.
std::string custom_file(const std::string& id) {
  return "destination: " + id +
         "\nversion: 1\ndisplay_name: Custom\nhosts: [api.acme.test]\n"
         "http: {base_url: 'https://api.acme.test'}\nsetup: {sections: [], fields: []}\ncheck: {request: {url: /me}}\n"
         "objects:\n  users:\n    label: Users\n    modes: [full_refresh, hash_diff]\n    resend: safe\n"
         "    key: email\n    fields: {email: {label: Email}, name: {label: Name}}\n    batch: {rows: 10}\n"
         "    request: {method: POST, url: /users}\n"
         "    body: {rows_at: rows, row: {email: {field: email}, name: {field: name}}}\n";
}

void write(const std::filesystem::path& p, const std::string& text) {
  // Needed for nested paths such as braze/destination.yaml, since opening an ofstream does not
  // create directories.
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // caller starts a lookup.
  std::ofstream(p) << text;
}

TEST(DestinationConnector, IdsResolveBigQueryThenBuiltInsThenCustomFiles) {
  test::TempDir dir;
  // Reuses a built-in id on purpose: the later check that `custom` is false shows that the
  // built-in wins over this file.
  write(dir.path() / "braze" / "destination.yaml", custom_file("braze"));
  write(dir.path() / "acme.yaml", custom_file("acme"));
  // The unclosed bracket makes this invalid YAML.
  write(dir.path() / "broken.yml", "destination: [");

  auto bq = DestinationConnector::from_id("bigquery");
  ASSERT_TRUE(bq);
  EXPECT_TRUE(bq->is_bigquery());
  EXPECT_EQ(bq->file(), nullptr);
  // Ids match case-sensitively.
  EXPECT_FALSE(DestinationConnector::from_id("BigQuery"));
  // Without a directory argument, the lookup does not see the definitions written above.
  EXPECT_FALSE(DestinationConnector::from_id("acme"));

  auto braze = DestinationConnector::from_id_in("braze", dir.path());
  ASSERT_TRUE(braze && braze->file());
  EXPECT_FALSE(braze->file()->custom);
  auto acme = DestinationConnector::from_id_in("acme", dir.path());
  ASSERT_TRUE(acme && acme->file());
  EXPECT_TRUE(acme->file()->custom);
  EXPECT_EQ(acme->id(), "acme");
  EXPECT_EQ(acme->info().role, "destination");
  EXPECT_FALSE(DestinationConnector::from_id_in("nothing", dir.path()));

  // Three files were written but two entries are expected, so loading must leave one out without
  // failing as a whole. Only the count is checked, not which entries they are.
  EXPECT_EQ(DestinationConnector::load_custom_in(dir.path()).size(), 2u);
  EXPECT_TRUE(DestinationConnector::load_custom_in(dir.path() / "missing").empty());
  // A path to a regular file, even a valid definition, gives an empty result just as a missing
  // directory does.
  EXPECT_TRUE(DestinationConnector::load_custom_in(dir.path() / "acme.yaml").empty());
}

TEST(DestinationConnector, BigQuerySetupKeepsTheKeysEmailAndTheKeyAmongTheSecrets) {
  test_support::TestServiceAccount account;
  auto bq = DestinationConnector::from_id("bigquery");
  ASSERT_TRUE(bq);
  // The key goes in as a parsed object here and as a string in the refusal cases below, so
  // `prepare` has to take both forms. The spaces around the project id must be trimmed.
  Json values{{"service_account_json", Json::parse(account.key_json())},
              {"project_id", " my-gcp-project "},
              {"dataset_id", "shop"}};
  auto prepared = bq->prepare(values);
  ASSERT_TRUE(prepared) << prepared.error().message;
  // `ordered_json` compares objects in insertion order, so the key order of the config is checked
  // too, with `client_email` last.
  EXPECT_EQ(prepared->first,
            (Json{{"project_id", "my-gcp-project"}, {"dataset_id", "shop"}, {"client_email", account.client_email()}}));
  ASSERT_TRUE(prepared->second["service_account_json"].is_string());
  // Both sides are parsed again so that whitespace differences in the stored text do not matter.
  EXPECT_EQ(Json::parse(prepared->second["service_account_json"].get<std::string>()), Json::parse(account.key_json()));

  // Each case breaks one value and keeps the others valid, so the message can be tied to that
  // value. The first key lacks only `client_email`, yet the message names all three required
  // fields.
  struct Case {
    Json values;
    std::string message;
  } cases[] = {
      {{{"service_account_json", R"({"type":"service_account","project_id":"p","private_key":"k"})"},
        {"project_id", "my-gcp-project"},
        {"dataset_id", "shop"}},
       "Service account JSON is missing required fields (project_id, private_key, client_email)."},
      {{{"service_account_json", account.key_json()}, {"project_id", "Bad"}, {"dataset_id", "shop"}},
       "Invalid project ID format. Must be 6-30 characters: lowercase letters, digits, and hyphens."},
      {{{"service_account_json", account.key_json()}, {"project_id", "my-gcp-project"}, {"dataset_id", "9x"}},
       "Invalid dataset ID format. Must start with a letter or underscore and contain only letters, numbers, and "
       "underscores."},
  };
  for (const auto& c : cases) {
    auto refused = bq->prepare(c.values);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().status(), 400);
  }
}

TEST(BigQuerySetup, IdRulesAndTheDescription) {
  // Covers both length limits: "abcdef" has 6 characters and the last id has 30. The refused list
  // below starts with 5 and 31.
  for (const char* ok : {"my-gcp-project", "abcdef", "a23456789012345678901234567890"}) {
    EXPECT_TRUE(setup::project_id_valid(ok)) << ok;
  }
  for (const char* bad :
       {"abcde", "a234567890123456789012345678901", "1abcdef", "-abcdef", "abcdef-", "abcDef", "abc_def"}) {
    EXPECT_FALSE(setup::project_id_valid(bad)) << bad;
  }
  for (const char* ok : {"my_dataset", "_x", "a", "Shop9"}) EXPECT_TRUE(setup::dataset_id_valid(ok)) << ok;
  // An empty id is refused, while the single letter "a" above passes.
  for (const char* bad : {"", "9a", "a-b", "a.b"}) EXPECT_FALSE(setup::dataset_id_valid(bad)) << bad;

  auto info = setup::info();
  EXPECT_EQ(tarvo_ingest::setup::to_json(info), tarvo_ingest::setup::to_json(setup::info()));
  EXPECT_EQ(info.id, "bigquery");
  EXPECT_EQ(info.display_name, "Google BigQuery");
  EXPECT_EQ(info.role, "destination");
  ASSERT_EQ(info.fields.size(), 3u);
  EXPECT_EQ(info.fields[0].key, "service_account_json");
  EXPECT_TRUE(info.fields[0].sensitive);
  EXPECT_EQ(info.fields[1].key, "project_id");
  EXPECT_EQ(info.fields[2].key, "dataset_id");
}

// `check_config` edits its first argument in place, taking the email from the key in the second.
// With no key it must fail before changing anything, which the final comparison confirms.
TEST(BigQuerySetup, CheckConfigReplacesTheEmailOrLeavesTheSetupAlone) {
  test_support::TestServiceAccount account("push@proj-1.iam.gserviceaccount.com");
  Json config{{"client_email", "old@x"}};
  ASSERT_TRUE(setup::check_config(config, Json{{"service_account_json", account.key_json()}}));
  EXPECT_EQ(config["client_email"], "push@proj-1.iam.gserviceaccount.com");
  Json untouched{{"project_id", "p"}};
  auto missing = setup::check_config(untouched, Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Invalid JSON format.");
  EXPECT_EQ(untouched, (Json{{"project_id", "p"}}));
}

}  // namespace
}  // namespace tarvo_engine::destinations
