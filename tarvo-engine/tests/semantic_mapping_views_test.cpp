#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/semantic_mappings/bodies.hpp"
#include "engine/semantic_mappings/contract.hpp"
#include "engine/semantic_mappings/views.hpp"

namespace tarvo_engine::semantic_mappings {
namespace {

using control::IdentityMapping;

TEST(SemanticMappingContract, RequiredFieldsByDataType) {
  using Mapping = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* data_type;
    Mapping mapping;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"user", {{"email", "e"}}, "People mapping requires: user_id (Customer key)."},
      {"user", {{"user_id", ""}}, nullptr},  // only the key counts
      {"event", {}, "Events mapping requires: event_name, timestamp."},
      {"event", {{"timestamp", "t"}}, "Events mapping requires: event_name."},
      {"event", {{"event_name", "=x"}}, "Events mapping requires: timestamp."},
      {"event", {{"timestamp", "t"}, {"event_name", "e"}}, nullptr},
      {"ad_data", {{"v_spend", "s"}}, "Aggregate Data (Ads) mapping requires: v_date."},
      {"ad_data", {{"v_date", "d"}}, nullptr},
      {"seo_data", {}, nullptr},
      {"social_data", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_contract(c.data_type, c.mapping);
    EXPECT_EQ(r ? "" : r.error().message(), c.error ? c.error : "") << c.data_type;
  }
}

IdentityMapping row(std::string id, std::optional<std::string> source, std::optional<std::string> model,
                    std::string schema, std::string table, std::string column) {
  return {.id = std::move(id),
          .source_id = std::move(source),
          .model_id = std::move(model),
          .table_schema = std::move(schema),
          .table_name = std::move(table),
          .column_name = std::move(column),
          .id_system = "email"};
}

TEST(SemanticMappingViews, IdentityListsOnlyTheSameOwnersRowsOfTheSameRelation) {
  std::vector<IdentityMapping> identity{
      row("1", "s1", std::nullopt, "raw", "users", "email"),
      row("2", "s2", std::nullopt, "raw", "users", "email"),  // another source, same table
      row("3", "s1", std::nullopt, "raw", "orders", "email"),
      row("4", std::nullopt, "m1", "raw", "users", "email"),
  };
  control::SemanticMapping people{.id = "p",
                                  .input_type = "source",
                                  .source_id = "s1",
                                  .table_schema = "raw",
                                  .table_name = "users",
                                  .data_type = "user",
                                  .column_mapping = {{"user_id", "id"}},
                                  .drift_error = "gone",
                                  .drift_at = "2026-01-01T00:00:00Z"};
  auto view = mapping_view(people, identity, "Shop");
  EXPECT_EQ(view.identity, (std::vector<IdentityColumn>{{"1", "email", "email"}}));
  EXPECT_EQ(view.owner_name, "Shop");
  EXPECT_EQ(view.drift_error, "gone");
  EXPECT_FALSE(view.legacy_user_mapping);

  auto events = people;
  events.data_type = "event";
  EXPECT_TRUE(mapping_view(events, identity, std::nullopt).identity.empty());

  auto on_model = people;  // no source: the model's own rows
  on_model.source_id.reset();
  on_model.model_id = "m1";
  EXPECT_EQ(mapping_view(on_model, identity, std::nullopt).identity,
            (std::vector<IdentityColumn>{{"4", "email", "email"}}));
  on_model.model_id.reset();  // neither: nothing matches
  EXPECT_TRUE(mapping_view(on_model, identity, std::nullopt).identity.empty());

  auto json = to_json(view);
  EXPECT_EQ(json.size(), 18u);
  EXPECT_EQ(json["userSystem"], nullptr);
  EXPECT_EQ(json["identity"][0], (nlohmann::ordered_json{{"id", "1"}, {"column", "email"}, {"idSystem", "email"}}));
}

TEST(SemanticMappingViews, TheLegacyViewOfAModelsUserMapping) {
  control::Model model{.id = "m1", .name = "Leads", .slug = "leads", .enabled = false};
  std::vector<IdentityMapping> identity{
      row("1", "s1", std::nullopt, "models", "leads", "mail"),
      row("2", std::nullopt, "m1", "models", "leads", "mail"),
      row("3", "s1", std::nullopt, "models", "other", "mail"),
  };
  control::UserMapping user{
      .model_id = "m1", .source_id = "s1", .column_mapping = {{"user_id", "id"}}, .key_system = "email"};
  auto view = legacy_view(model, user, identity);
  EXPECT_EQ(view.id, "user:m1");
  EXPECT_EQ(view.input_type, "model");
  EXPECT_EQ(view.table_schema, "models");
  EXPECT_EQ(view.table_name, "leads");
  EXPECT_EQ(view.name, "People");
  EXPECT_EQ(view.key_system, "email");
  EXPECT_FALSE(view.is_active);  // the model's switch
  EXPECT_TRUE(view.legacy_user_mapping);
  EXPECT_EQ(view.owner_name, "Leads");
  EXPECT_EQ(view.identity, (std::vector<IdentityColumn>{{"1", "mail", "email"}}));
  user.source_id.reset();
  EXPECT_EQ(legacy_view(model, user, identity).identity, (std::vector<IdentityColumn>{{"2", "mail", "email"}}));

  EXPECT_TRUE(legacy_id("user:m"));
  EXPECT_TRUE(legacy_id("user:"));  // an empty model id finds no model later
  EXPECT_FALSE(legacy_id("user"));
  EXPECT_FALSE(legacy_id("User:m1"));
}

}  // namespace
}  // namespace tarvo_engine::semantic_mappings

namespace tarvo_engine::semantic_mappings {
namespace {

TEST(SemanticMappingBodies, ReadWithTheirExactRefusals) {
  const std::string all_keys =
      "`inputType`, `sourceId`, `modelId`, `tableSchema`, `tableName`, `name`, `dataType`, `aggregateKind`, "
      "`columnMapping`, `keySystem`, `userSystem`, `identity`, `isActive`";
  struct Case {
    std::string body;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"inputType":"source","dataType":"event","columnMapping":{"b":"1","a":"2"}})", ""},
      {R"({"inputType":"source","dataType":"event"})", "missing field `columnMapping`"},
      {R"({"inputType":"source","dataType":"event","columnMapping":{},"foo":1})",
       "unknown field `foo`, expected one of " + all_keys},
      {R"({"inputType":"source","inputType":"model","dataType":"event","columnMapping":{}})",
       "duplicate field `inputType`"},
      {R"({"inputType":"source","dataType":"event","columnMapping":{"a":1}})", "invalid type"},
      {R"({"inputType":"source","dataType":"event","columnMapping":{},"identity":[{"column":"c"}]})",
       "missing field `idSystem`"},
      {R"({"inputType":"source","dataType":"event","columnMapping":{},"isActive":null,"sourceId":null})", ""},
  };
  for (const auto& c : cases) {
    auto r = decode::from_json<SaveMapping>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().detail();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().detail().find(c.error), std::string::npos) << r.error().detail();
    }
  }
  auto read =
      decode::from_json<SaveMapping>(R"({"inputType":"source","dataType":"event","columnMapping":{"b":"1","a":"2"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->column_mapping, (std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"a", "2"}}));
  EXPECT_TRUE(read->identity.empty());

  auto patch = decode::from_json<PatchMapping>(R"({"foo":1})");
  ASSERT_FALSE(patch);
  EXPECT_NE(patch.error().detail().find("unknown field `foo`, expected `isActive` or `name`"), std::string::npos)
      << patch.error().detail();
  auto empty = decode::from_json<PatchMapping>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->is_active);
  EXPECT_FALSE(empty->name);
}

// A canonical field named twice keeps its first place and the later column.
TEST(SemanticMappingBodies, AFieldNamedTwiceKeepsItsPlaceAndTakesTheLaterColumn) {
  auto read = decode::from_json<SaveMapping>(
      R"({"inputType":"source","dataType":"event","columnMapping":{"a":"1","b":"2","a":"3"}})");
  ASSERT_TRUE(read) << read.error().detail();
  EXPECT_EQ(read->column_mapping, (std::vector<std::pair<std::string, std::string>>{{"a", "3"}, {"b", "2"}}));
  auto wrong =
      decode::from_json<SaveMapping>(R"({"inputType":"source","dataType":"event","columnMapping":{"a":"1","a":null}})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().detail().find("columnMapping.a: invalid type: null, expected a string"), std::string::npos)
      << wrong.error().detail();
}

// In the list form a mapping may stop after its column mapping, and a pause
// or rename may leave off any of its values from the end.
TEST(SemanticMappingBodies, ListFormsMayLeaveOffTheirLastValues) {
  struct Case {
    const char* body;
    const char* error;  // empty: read
    bool patch;
  } cases[] = {
      {R"(["source","s",null,"raw","orders",null,"event",null,{"a":"b"}])", "", false},
      {R"(["source","s",null,"raw","orders",null,"event",null,{"a":"b"},"email"])", "", false},
      {R"(["source","s",null,"raw","orders",null,"event",null,{"a":"b"},null,null,[],true])", "", false},
      {R"(["source","s",null,"raw","orders",null,"event",null])",
       "invalid length 8, expected struct SaveMapping with 13 elements", false},
      {R"(["source","s",null,"raw","orders",null,"event",null,{},null,null,[],true,1])", "trailing characters", false},
      {"[]", "", true},
      {"[false]", "", true},
      {R"([false,"Paused"])", "", true},
      {R"([false,"Paused",1])", "trailing characters", true},
  };
  for (const auto& c : cases) {
    std::string error;
    if (c.patch) {
      auto r = decode::from_json<PatchMapping>(c.body);
      if (!r) error = r.error().detail();
    } else {
      auto r = decode::from_json<SaveMapping>(c.body);
      if (!r) error = r.error().detail();
    }
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(error, "") << c.body;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.body << " -> " << error;
    }
  }
  auto short_save = decode::from_json<SaveMapping>(R"(["source","s",null,"raw","orders",null,"event",null,{"a":"b"}])");
  ASSERT_TRUE(short_save);
  EXPECT_EQ(short_save->source_id, "s");
  EXPECT_EQ(short_save->column_mapping, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
  EXPECT_FALSE(short_save->key_system);
  EXPECT_TRUE(short_save->identity.empty());
  EXPECT_FALSE(short_save->is_active);
  auto pause = decode::from_json<PatchMapping>("[false]");
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->is_active, false);
  EXPECT_FALSE(pause->name);
}

}  // namespace
}  // namespace tarvo_engine::semantic_mappings
