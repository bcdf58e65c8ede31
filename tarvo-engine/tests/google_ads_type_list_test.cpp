#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_types/type_list.hpp"

namespace gt = tarvo_engine::google_ads_types;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* prefix = "GoogleAdsGoogleadsV23Resources__";

std::string res(const std::string& name) { return std::string(prefix) + name; }

// A discovery document in the shape Google publishes: a customers
// collection with mutate methods whose operations name the resource schemas.
Json discovery(Json schemas, Json collections = Json::object()) {
  Json doc = {{"kind", "discovery#restDescription"}, {"version", "v23"}};
  doc["resources"]["customers"]["resources"] = std::move(collections);
  doc["schemas"] = std::move(schemas);
  return doc;
}

// One mutate collection over `resource`, with the request and operation
// schemas it points at added to `schemas`.
void add_collection(Json& schemas, Json& collections, const std::string& collection, const std::string& resource,
                    const char* op = "create") {
  std::string request = "GoogleAdsGoogleadsV23Services__Mutate" + resource + "sRequest";
  std::string operation = "GoogleAdsGoogleadsV23Services__" + resource + "Operation";
  collections[collection]["methods"]["mutate"]["request"]["$ref"] = request;
  schemas[request]["properties"]["operations"] = {{"type", "array"}, {"items", {{"$ref", operation}}}};
  schemas[operation]["properties"][op]["$ref"] = res(resource);
}

gt::TypeList parsed(const Json& doc) {
  auto list = gt::parse(doc, "v23");
  EXPECT_TRUE(list.has_value()) << list.error().message();
  return list ? *list : gt::TypeList{};
}

}  // namespace

TEST(GoogleAdsTypeList, SnakeCase) {
  EXPECT_EQ(gt::snake("AdGroupAd"), "ad_group_ad");
  EXPECT_EQ(gt::snake("targetSearchNetwork"), "target_search_network");
  EXPECT_EQ(gt::snake("URL"), "u_r_l");
  EXPECT_EQ(gt::snake(""), "");
  EXPECT_EQ(gt::snake("a1B_c"), "a1_b_c");
}

// Each property of one editable resource, alone, and the fields it gives.
TEST(GoogleAdsTypeList, FieldWalkCases) {
  struct Case {
    const char* what;
    Json property;
    Json extra_schemas;  // schemas the property refers to
    std::string fields;  // the written fields of the resource
  };
  const Json nested = {
      {"properties",
       {{"targetSearch", {{"type", "boolean"}}}, {"budgetId", {{"type", "string"}, {"format", "int64"}}}}}};
  const std::vector<Case> cases = {
      {"a plain text",
       {{"type", "string"}},
       Json::object(),
       R"([{"path":"x_field","kind":"text","access":"editable"}])"},
      {"int64 text",
       {{"type", "string"}, {"format", "int64"}},
       Json::object(),
       R"([{"path":"x_field","kind":"integer","access":"editable"}])"},
      {"uint64 text",
       {{"type", "string"}, {"format", "uint64"}},
       Json::object(),
       R"([{"path":"x_field","kind":"integer","access":"editable"}])"},
      {"bytes",
       {{"type", "string"}, {"format", "byte"}},
       Json::object(),
       R"([{"path":"x_field","kind":"bytes","access":"editable"}])"},
      {"a date is text",
       {{"type", "string"}, {"format", "date"}},
       Json::object(),
       R"([{"path":"x_field","kind":"text","access":"editable"}])"},
      {"integer",
       {{"type", "integer"}, {"format", "int32"}},
       Json::object(),
       R"([{"path":"x_field","kind":"integer","access":"editable"}])"},
      {"number", {{"type", "number"}}, Json::object(), R"([{"path":"x_field","kind":"number","access":"editable"}])"},
      {"boolean",
       {{"type", "boolean"}},
       Json::object(),
       R"([{"path":"x_field","kind":"boolean","access":"editable"}])"},
      {"no type", Json::object(), Json::object(), R"([{"path":"x_field","kind":"object","access":"editable"}])"},
      {"output only",
       {{"type", "string"}, {"description", "  Output only. The id."}},
       Json::object(),
       R"([{"path":"x_field","kind":"text","access":"readOnly"}])"},
      {"immutable",
       {{"type", "string"}, {"description", "Immutable. The id."}},
       Json::object(),
       R"([{"path":"x_field","kind":"text","access":"createOnly"}])"},
      {"case matters",
       {{"type", "string"}, {"description", "output only. The id."}},
       Json::object(),
       R"([{"path":"x_field","kind":"text","access":"editable"}])"},
      {"an enumeration",
       {{"type", "string"}, {"enum", {"UNSPECIFIED", "UNKNOWN", "ENABLED", 3, "PAUSED"}}},
       Json::object(),
       R"([{"path":"x_field","kind":"choice","choices":["ENABLED","PAUSED"],"access":"editable"}])"},
      {"only unknowns",
       {{"type", "string"}, {"enum", {"UNSPECIFIED", "UNKNOWN"}}},
       Json::object(),
       R"([{"path":"x_field","kind":"choice","access":"editable"}])"},
      {"a list of texts",
       {{"type", "array"}, {"items", {{"type", "string"}}}},
       Json::object(),
       R"([{"path":"x_field","kind":"text","repeated":true,"access":"editable"}])"},
      {"a list without items",
       {{"type", "array"}},
       Json::object(),
       R"([{"path":"x_field","kind":"object","repeated":true,"access":"editable"}])"},
      {"a list of messages",
       {{"type", "array"}, {"items", {{"$ref", "Nested"}}}},
       {{"Nested", nested}},
       R"([{"path":"x_field","kind":"object","repeated":true,"access":"editable"}])"},
      {"a message flattened",
       {{"$ref", "Nested"}},
       {{"Nested", nested}},
       R"([{"path":"x_field.target_search","kind":"boolean","access":"editable"},)"
       R"({"path":"x_field.budget_id","kind":"integer","access":"editable"}])"},
      {"an immutable message",
       {{"$ref", "Nested"}, {"description", "Immutable. Settings."}},
       {{"Nested", nested}},
       R"([{"path":"x_field.target_search","kind":"boolean","access":"createOnly"},)"
       R"({"path":"x_field.budget_id","kind":"integer","access":"createOnly"}])"},
      {"an output-only message",
       {{"$ref", "Nested"}, {"description", "Output only. Settings."}},
       {{"Nested", nested}},
       R"([{"path":"x_field.target_search","kind":"boolean","access":"readOnly"},)"
       R"({"path":"x_field.budget_id","kind":"integer","access":"readOnly"}])"},
      {"empty properties", {{"$ref", "Empty"}}, {{"Empty", {{"properties", Json::object()}}}}, "[]"},
      {"no properties key",
       {{"$ref", "Bare"}},
       {{"Bare", {{"type", "object"}}}},
       R"([{"path":"x_field","kind":"object","access":"editable"}])"},
      {"a missing schema",
       {{"$ref", "Nowhere"}},
       Json::object(),
       R"([{"path":"x_field","kind":"object","access":"editable"}])"},
      // Its own schema is not walked again, and as an editable resource it is embedded.
      {"itself",
       {{"$ref", res("Thing")}},
       Json::object(),
       R"([{"path":"x_field","kind":"object","access":"editable"}],)"
       R"("embedded":[{"prefix":"x_field","resource":"thing"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json schemas = c.extra_schemas;
    Json collections = Json::object();
    schemas[res("Thing")]["properties"]["xField"] = c.property;
    add_collection(schemas, collections, "things", "Thing");
    auto list = parsed(discovery(schemas, collections));
    ASSERT_TRUE(list.resources.contains("thing"));
    std::string written = gt::to_json(list.resources.at("thing"));
    EXPECT_EQ(written, R"({"name":"thing","mutate":"things","fields":)" + c.fields + "}");
  }
}

TEST(GoogleAdsTypeList, DepthCycleAndEmbedded) {
  Json schemas = Json::object();
  Json collections = Json::object();
  // A chain of messages five deep: the fourth level is recorded as an object.
  for (int i = 1; i <= 5; ++i)
    schemas["Level" + std::to_string(i)]["properties"]["next"]["$ref"] = "Level" + std::to_string(i + 1);
  schemas["Level6"]["properties"]["leaf"]["type"] = "string";
  // Two messages that refer to each other.
  schemas["Ping"]["properties"]["pong"]["$ref"] = "Pong";
  schemas["Pong"]["properties"]["ping"]["$ref"] = "Ping";
  schemas[res("AdGroupAd")]["properties"] = {{"deep", {{"$ref", "Level1"}}},
                                             {"loop", {{"$ref", "Ping"}}},
                                             {"ad", {{"$ref", res("Ad")}}},
                                             {"ads", {{"type", "array"}, {"items", {{"$ref", res("Ad")}}}}},
                                             {"label", {{"$ref", res("Label")}}}};
  schemas[res("Ad")]["properties"]["finalUrls"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
  schemas[res("Label")]["properties"]["name"] = {{"type", "string"}};
  schemas[res("Ad_Nested")]["properties"]["skipped"] = {{"type", "string"}};
  add_collection(schemas, collections, "adGroupAds", "AdGroupAd");
  add_collection(schemas, collections, "ads", "Ad", "update");
  auto list = parsed(discovery(schemas, collections));
  EXPECT_EQ(list.format, 1u);
  EXPECT_EQ(list.api_version, "v23");
  EXPECT_FALSE(list.selectable.has_value());
  ASSERT_EQ(list.resources.size(), 3u);  // ad, ad_group_ad, label; the nested schema is skipped
  const auto& aga = list.resources.at("ad_group_ad");
  std::vector<std::string> paths;
  for (const auto& f : aga.fields) paths.push_back(f.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"deep.next.next.next", "loop.pong.ping", "ad.final_urls", "ads", "label.name"}));
  EXPECT_EQ(aga.field("deep.next.next.next")->kind, gt::FieldKind::Object);
  EXPECT_EQ(aga.embedded, (std::vector<gt::Embedded>{{"ad", "ad"}}));
  EXPECT_EQ(list.resources.at("ad").mutate, "ads");
  // A resource no mutate reaches is read only throughout, written with a null mutate.
  EXPECT_EQ(gt::to_json(list.resources.at("label")),
            R"({"name":"label","mutate":null,"fields":[{"path":"name","kind":"text","access":"readOnly"}]})");
  EXPECT_EQ(aga.field("label.name")->access, gt::FieldAccess::Editable);
  EXPECT_EQ(aga.field("nothing"), nullptr);
}

TEST(GoogleAdsTypeList, MutateTable) {
  Json schemas = Json::object();
  Json collections = Json::object();
  schemas[res("Customer")]["properties"]["id"] = {{"type", "string"}};
  schemas[res("Campaign")]["properties"]["name"] = {{"type", "string"}};
  schemas[res("Asset")]["properties"]["name"] = {{"type", "string"}};
  add_collection(schemas, collections, "campaigns", "Campaign");
  add_collection(schemas, collections, "campaignsLater", "Campaign");
  // A request without operations, and one whose operation names no schema.
  collections["assets"]["methods"]["mutate"]["request"]["$ref"] = "AssetRequest";
  schemas["AssetRequest"]["properties"]["customerId"] = {{"type", "string"}};
  collections["broken"]["methods"]["mutate"]["request"]["$ref"] = "BrokenRequest";
  schemas["BrokenRequest"]["properties"]["operations"]["items"]["$ref"] = "BrokenOp";
  schemas["BrokenOp"]["properties"]["create"]["$ref"] = res("Missing");
  Json doc = discovery(schemas, collections);
  // The customers collection itself takes the customer's operations.
  doc["resources"]["customers"]["methods"]["mutate"]["request"]["$ref"] = "CustomerRequest";
  doc["schemas"]["CustomerRequest"]["properties"]["operations"]["items"]["$ref"] = "CustomerOp";
  doc["schemas"]["CustomerOp"]["properties"]["update"]["$ref"] = res("Customer");
  auto list = parsed(doc);
  EXPECT_EQ(list.resources.at("customer").mutate, "customers");
  EXPECT_EQ(list.resources.at("campaign").mutate, "campaignsLater");
  EXPECT_EQ(list.resources.at("asset").mutate, std::nullopt);
}

TEST(GoogleAdsTypeList, BuildFailures) {
  Json usable = discovery({{res("Campaign"), {{"properties", {{"name", {{"type", "string"}}}}}}}});
  struct Case {
    Json doc;
    const char* version;
    const char* message;
  };
  Json other = usable;
  other["version"] = "v22";
  Json no_schemas = usable;
  no_schemas["schemas"] = Json::array();
  Json none = discovery({{"GoogleAdsGoogleadsV23Services__Thing", {{"type", "object"}}}});
  const std::vector<Case> cases = {
      {other, "v23", "Google returned the Google Ads types for another API version."},
      {usable, "V23", "Google returned the Google Ads types for another API version."},
      {Json::array(), "v23", "Google returned the Google Ads types for another API version."},
      {no_schemas, "v23", "The Google Ads type list has no schemas."},
      {none, "v23", "The Google Ads type list has no resources."},
  };
  for (const auto& c : cases) {
    auto list = gt::parse(c.doc, c.version);
    ASSERT_FALSE(list.has_value()) << c.message;
    EXPECT_EQ(list.error().chain(), c.message);
  }
  // A version that does not open with a to z goes into the prefix unchanged.
  Json upper = discovery({{"GoogleAdsGoogleadsV23Resources__Campaign", {{"type", "object"}}},
                          {"GoogleAdsGoogleads23bResources__Budget", {{"type", "object"}}}});
  upper["version"] = "23b";
  auto list = gt::parse(upper, "23b");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->resources.size(), 1u);
  EXPECT_TRUE(list->resources.contains("budget"));
}

TEST(GoogleAdsTypeList, JsonRoundTripAndLeniency) {
  gt::TypeList list;
  list.format = 1;
  list.api_version = "v23";
  list.selectable = std::set<std::string>{"campaign.status", "ad_group.name"};
  list.resources["campaign"] = {
      "campaign",
      "campaigns",
      {{"status", gt::FieldKind::Choice, {"ENABLED", "PAUSED"}, true, gt::FieldAccess::Editable},
       {"name", gt::FieldKind::Text, {}, false, gt::FieldAccess::CreateOnly}},
      {{"ad", "ad"}}};
  list.resources["budget"] = {"budget", std::nullopt, {}, {}};
  std::string text = gt::to_json(list);
  EXPECT_EQ(text, R"({"format":1,"apiVersion":"v23","resources":{"budget":{"name":"budget","mutate":null,"fields":[]},)"
                  R"("campaign":{"name":"campaign","mutate":"campaigns","fields":[{"path":"status","kind":"choice",)"
                  R"("choices":["ENABLED","PAUSED"],"repeated":true,"access":"editable"},{"path":"name","kind":"text",)"
                  R"("access":"createOnly"}],"embedded":[{"prefix":"ad","resource":"ad"}]}},)"
                  R"("selectable":["ad_group.name","campaign.status"]})");
  auto back = gt::read(text);
  ASSERT_TRUE(back.has_value()) << back.error().detail();
  EXPECT_EQ(*back, list);

  // Written without format or selectable, an unknown key beside: still a list.
  auto old = gt::read(R"({"apiVersion":"v22","resources":{"c":{"name":"c","fields":[)"
                      R"({"path":"p","kind":"integer","access":"readOnly"}]}},"extra":1})");
  ASSERT_TRUE(old.has_value()) << old.error().detail();
  EXPECT_EQ(old->format, 0u);
  EXPECT_FALSE(old->selectable.has_value());
  EXPECT_EQ(old->resources.at("c").mutate, std::nullopt);
}

TEST(GoogleAdsTypeList, ReadRefusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"resources":{}})", "missing field `apiVersion`"},
      {R"({"apiVersion":"v23","apiVersion":"v23","resources":{}})", "duplicate field `apiVersion`"},
      {R"({"apiVersion":"v23","resources":{"c":{"name":"c"}}})", "missing field `fields`"},
      {R"({"apiVersion":"v23","resources":{"c":{"name":"c","fields":[{"path":"p","kind":"text"}]}}})",
       "missing field `access`"},
      {R"({"apiVersion":"v23","resources":{"c":{"name":"c","fields":[],"embedded":[{"prefix":"a"}]}}})",
       "missing field `resource`"},
      {R"("list")", "invalid type: string \"list\", expected struct TypeList"},
      {R"({"apiVersion":"v23","resources":{"c":true}})", "invalid type: boolean `true`, expected struct ResourceType"},
      {R"({"apiVersion":"v23","resources":{"c":{"name":"c","fields":[1]}}})",
       "invalid type: integer `1`, expected struct FieldType"},
      {R"({"apiVersion":"v23","resources":{"c":{"name":"c","fields":[{"path":"p","kind":"date","access":"readOnly"}]}}})",
       "unknown variant `date`, expected one of `text`, `integer`, `number`, `boolean`, `choice`, `bytes`, `object`"},
      {R"({"apiVersion":"v23","resources":{"c":{"name":"c","fields":[{"path":"p","kind":"text","access":"hidden"}]}}})",
       "unknown variant `hidden`, expected one of `editable`, `createOnly`, `readOnly`"},
  };
  for (const auto& c : cases) {
    auto list = gt::read(c.json);
    ASSERT_FALSE(list.has_value()) << c.json;
    EXPECT_EQ(list.error().message, c.message) << c.json;
  }
}
