// The setup of a new source that reads BigQuery in place, checked before
// anything is asked of Google, and the value its default name is made of.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/in_place/in_place.hpp"
#include "google_token_endpoint.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace in_place = tarvo_engine::in_place;

TEST(InPlaceSetup, PrepareChecksTheProjectTheDatasetAndTheKey) {
  test_support::TestServiceAccount account("reader@shop-data.iam.gserviceaccount.com");
  const Json key = account.key_json();
  const std::string project =
      "Invalid project ID format. Must be 6-30 characters: lowercase letters, digits, and hyphens";
  const std::string dataset =
      "Invalid dataset ID format. Must start with a letter or underscore and contain only letters, numbers, and "
      "underscores";
  struct Case {
    Json config;
    Json secrets;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"project_id", " shop-data "}, {"dataset_id", " orders_2024 "}}, {{"service_account_json", key}}, ""},
      {{{"project_id", "shop-data"}, {"dataset_id", "  "}}, {{"service_account_json", key}}, ""},
      {{{"project_id", "shop-data"}, {"dataset_id", 7}}, {{"service_account_json", key}}, ""},
      {{{"project_id", "abcdef"}, {"dataset_id", "_x"}}, {{"service_account_json", key}}, ""},
      {{{"project_id", std::string(30, 'a')}}, {{"service_account_json", key}}, ""},
      {{{"project_id", "example.com:shop-data"}}, {{"service_account_json", key}}, project},
      {{{"project_id", "Shop/../x"}}, {{"service_account_json", key}}, project},
      {{{"project_id", "shop-"}}, {{"service_account_json", key}}, project},
      {{{"project_id", "abcde"}}, {{"service_account_json", key}}, project},
      {{{"project_id", "abcdef-"}}, {{"service_account_json", key}}, project},
      {{{"project_id", "1abcdef"}}, {{"service_account_json", key}}, project},
      {{{"project_id", "my_project"}}, {{"service_account_json", key}}, project},
      {{{"project_id", "shop-data"}, {"dataset_id", "orders; DROP"}}, {{"service_account_json", key}}, dataset},
      {{{"project_id", "shop-data"}, {"dataset_id", "9x"}}, {{"service_account_json", key}}, dataset},
      {{{"project_id", "shop-data"}}, Json::object(), "Invalid JSON format."},
      {{{"project_id", "shop-data"}}, {{"service_account_json", "{not json"}}, "Invalid JSON format."},
      {{{"project_id", "shop-data"}},
       {{"service_account_json", R"({"type":"user"})"}},
       "JSON must have type \"service_account\"."},
      {{{"project_id", "shop-data"}},
       {{"service_account_json", R"({"type":"service_account","project_id":"p"})"}},
       "Service account JSON is missing required fields (project_id, private_key, client_email)."},
      {Json::object(),
       {{"service_account_json", R"({"type":"service_account"})"}},
       "Enter the Project ID: the service account key doesn't name its project."},
      {{{"project_id", "   "}},
       Json::object(),
       "Enter the Project ID: the service account key doesn't name its project."},
  };
  for (auto c : cases) {
    auto done = in_place::prepare(c.config, c.secrets);
    if (!c.error.empty()) {
      ASSERT_FALSE(done) << c.config.dump();
      EXPECT_EQ(done.error().status(), 400) << c.config.dump();
      EXPECT_EQ(done.error().message, c.error) << c.config.dump();
      continue;
    }
    ASSERT_TRUE(done) << c.config.dump() << ": " << done.error().message;
    EXPECT_EQ(c.config["client_email"], account.client_email()) << "the place of its table lists names the reader";
    EXPECT_FALSE(c.config["project_id"].get<std::string>().starts_with(" "));
    if (c.config.contains("dataset_id")) {
      EXPECT_TRUE(c.config["dataset_id"] == "orders_2024" || c.config["dataset_id"] == "_x") << c.config.dump();
    }
  }
}

// A setup without a project reads the project its key names.
TEST(InPlaceSetup, ABlankProjectIsTheOneTheKeyNames) {
  test_support::TestServiceAccount account;
  auto key = Json::parse(account.key_json());
  key["project_id"] = "my-project-123";
  for (Json config : {Json::object(), Json{{"project_id", "  "}}, Json{{"project_id", nullptr}}}) {
    Json secrets{{"service_account_json", key.dump()}};
    auto done = in_place::prepare(config, secrets);
    ASSERT_TRUE(done) << config.dump() << ": " << done.error().message;
    EXPECT_EQ(config["project_id"], "my-project-123");
    EXPECT_EQ(in_place::place(config), "bigquery/my-project-123//" + account.client_email());
  }
}

// A blank project is taken from a key that names one even when the key
// cannot be used, and the key check then says why: a key too large to use
// was said not to name its project.
TEST(InPlaceSetup, AKeyThatNamesItsProjectButCannotBeUsedSaysWhy) {
  test_support::TestServiceAccount account;
  auto key = Json::parse(account.key_json());
  key["project_id"] = "my-project-123";
  auto large = key;
  large["notes"] = std::string(131'072, 'x');
  auto user = key;
  user["type"] = "user";
  struct Case {
    Json key;
    std::string error;
  } cases[] = {
      {large, "Service account JSON is too large."},
      {user, "JSON must have type \"service_account\"."},
  };
  for (const auto& c : cases) {
    Json config = Json::object();
    Json secrets{{"service_account_json", c.key.dump()}};
    auto done = in_place::prepare(config, secrets);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_EQ(config["project_id"], "my-project-123") << c.error;
  }
}

TEST(InPlaceSetup, AKeyEnteredAsAnObjectIsKeptAsItsText) {
  test_support::TestServiceAccount account;
  Json config{{"project_id", "shop-data"}};
  Json secrets{{"service_account_json", Json::parse(account.key_json())}};
  ASSERT_TRUE(in_place::prepare(config, secrets));
  ASSERT_TRUE(secrets["service_account_json"].is_string());
  EXPECT_EQ(Json::parse(secrets["service_account_json"].get<std::string>()), Json::parse(account.key_json()));
}

TEST(InPlaceSetup, AWholeProjectIsNamedAfterTheProject) {
  EXPECT_EQ(in_place::name_value({{"project_id", "shop-data"}}),
            (std::pair<std::string, Json>("dataset_id", "shop-data")));
  EXPECT_EQ(in_place::name_value({{"project_id", "shop-data"}, {"dataset_id", "orders"}}), std::nullopt);
  EXPECT_EQ(in_place::name_value(Json::object()), std::nullopt);
}

}  // namespace
