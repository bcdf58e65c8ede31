// The canonical shapes offered to the mapping editor, built from the embedded
// role schemas: their fields in order, groups, flags, labels and descriptions.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/semantic/shapes.hpp"

namespace {

namespace s = tarvo_engine::semantic::shapes;
using Json = nlohmann::ordered_json;

std::vector<s::SemanticSchema> shapes() {
  auto all = s::schemas();
  EXPECT_TRUE(all) << all.error().chain();
  return all ? *all : std::vector<s::SemanticSchema>{};
}

std::vector<std::string> names(const s::SemanticSchema& shape) {
  std::vector<std::string> out;
  for (const auto& f : shape.fields) out.push_back(f.name);
  return out;
}

const s::FieldSpec& field(const s::SemanticSchema& shape, std::string_view name) {
  for (const auto& f : shape.fields) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << "no field " << name;
  static const s::FieldSpec none;
  return none;
}

TEST(CanonicalShapes, PeopleEventsAggregateDataInOrder) {
  auto all = shapes();
  ASSERT_EQ(all.size(), 3u);
  Json people = s::to_json(all[0]);
  people.erase("fields");
  EXPECT_EQ(people.dump(), R"({"dataType":"user","label":"People"})");
  EXPECT_EQ(all[1].label, "Events");
  EXPECT_EQ(all[2].label, "Aggregate Data");
  Json ad = s::to_json(all[2]);
  ad.erase("fields");
  EXPECT_EQ(ad.dump(),
            R"({"dataType":"ad_data","label":"Aggregate Data","aggregateKind":"ads","aggregateLabel":"Ads"})");
}

TEST(CanonicalShapes, PeopleFields) {
  auto people = shapes().at(0);
  EXPECT_EQ(names(people),
            (std::vector<std::string>{"user_id", "email", "phone", "first_name", "last_name", "full_name", "country",
                                      "region", "city", "postal_code", "created_at", "last_seen_at", "timestamp",
                                      "is_deleted", "device_id", "properties"}));
  for (const auto& f : people.fields) {
    EXPECT_EQ(f.group, f.name == "user_id" ? "Key" : "Profile") << f.name;
    EXPECT_EQ(f.required, f.name == "user_id") << f.name;
    EXPECT_FALSE(f.allow_constant) << f.name;
    EXPECT_EQ(f.allow_every_column, f.name == "properties") << f.name;
    EXPECT_TRUE(f.description) << f.name;
  }
  EXPECT_EQ(s::to_json(field(people, "user_id")).dump(),
            R"({"name":"user_id","label":"User ID","dataType":"string","group":"Key","required":true,"pinned":true,)"
            R"("allowConstant":false,"allowEveryColumn":false,"description":"The source's own customer record key )"
            R"((hosted's user mapping user_id): the Source Customer Table's record_key. Required."})");
  EXPECT_EQ(field(people, "created_at").data_type, "timestamp");
  EXPECT_TRUE(field(people, "created_at").pinned);
  EXPECT_EQ(field(people, "is_deleted").data_type, "boolean");
  EXPECT_EQ(field(people, "properties").data_type, "json");
  EXPECT_FALSE(field(people, "city").pinned);
}

TEST(CanonicalShapes, EventFieldsEndWithTheTwentyTwoAppended) {
  auto events = shapes().at(1);
  ASSERT_EQ(events.fields.size(), 29u);
  auto all = names(events);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 7),
            (std::vector<std::string>{"event_name", "timestamp", "user_id", "group_id", "insert_id", "idempotency_key",
                                      "properties"}));
  EXPECT_EQ(all[7], "value");
  EXPECT_EQ(all.back(), "page_title");
  const auto& name = field(events, "event_name");
  EXPECT_TRUE(name.required && name.pinned && name.allow_constant && !name.allow_every_column);
  EXPECT_EQ(name.description, "The name of the event (e.g. purchase, sign_up, email_sent).");
  EXPECT_TRUE(field(events, "timestamp").required);
  EXPECT_FALSE(field(events, "user_id").required);
  EXPECT_TRUE(field(events, "properties").allow_every_column);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(events.fields[i].group, "Core");
  EXPECT_EQ(s::to_json(field(events, "value")).dump(),
            R"({"name":"value","label":"Value","dataType":"float","group":"Value","required":false,"pinned":false,)"
            R"("allowConstant":false,"allowEveryColumn":false,"description":"Numeric monetary value in reporting )"
            R"(currency."})");
  EXPECT_EQ(field(events, "click_id_type").group, "Marketing");
  EXPECT_EQ(field(events, "referrer_url").label, "Referrer URL");
  EXPECT_EQ(field(events, "page_domain").description, "Page context where the event occurred.");
}

TEST(CanonicalShapes, AggregateDataFieldsAndGroups) {
  auto ads = shapes().at(2);
  ASSERT_EQ(ads.fields.size(), 48u);
  EXPECT_EQ(ads.fields.front().name, "insert_id");
  EXPECT_EQ(ads.fields.back().name, "v_attribution_keys");
  struct Case {
    const char* name;
    const char* group;
    const char* type;
  } cases[] = {{"v_date", "Core", "timestamp"},
               {"insert_id", "Core", "string"},
               {"v_ad_platform", "Core", "string"},
               {"v_spend", "Metrics", "float"},
               {"v_impressions", "Metrics", "integer"},
               {"v_currency_rate", "Dimensions", "float"},
               {"utm_adgroup", "UTMs", "string"},
               {"v_campaign_name", "Dimensions", "string"},
               {"v_attribution_keys", "Dimensions", "json"}};
  for (const auto& k : cases) {
    EXPECT_EQ(field(ads, k.name).group, k.group) << k.name;
    EXPECT_EQ(field(ads, k.name).data_type, k.type) << k.name;
  }
  for (const auto& f : ads.fields) {
    EXPECT_EQ(f.required, f.name == "v_date") << f.name;
    EXPECT_EQ(f.allow_constant, f.name == "v_ad_platform") << f.name;
    EXPECT_FALSE(f.allow_every_column) << f.name;
  }
  EXPECT_TRUE(field(ads, "v_campaign_name").pinned);
  EXPECT_FALSE(field(ads, "v_spend_local").pinned);
  EXPECT_FALSE(field(ads, "utm_source").description);
  EXPECT_FALSE(s::to_json(field(ads, "utm_source")).contains("description"));
  EXPECT_EQ(field(ads, "v_date").description, "Daily grain for the row.");
}

TEST(CanonicalShapes, FieldLabels) {
  struct Case {
    const char* name;
    const char* label;
  } cases[] = {{"user_id", "User ID"},
               {"v_campaign_name", "Campaign Name"},
               {"page_url", "Page URL"},
               {"v_dma", "DMA"},
               {"utm_source", "UTM Source"},
               {"v_destination_url_suffix", "Destination URL Suffix"},
               {"v_ad_name", "Ad Name"},
               {"v_", ""},
               {"a__b", "A  B"},
               {"v", "V"},
               {"_x", " X"}};
  for (const auto& k : cases) EXPECT_EQ(s::field_label(k.name), k.label) << k.name;
}

TEST(CanonicalShapes, DataTypesAndWhatCanBeMapped) {
  struct Case {
    const char* text;
    bool known;
    bool mappable;
  } cases[] = {{"user", true, true},         {"event", true, true},  {"ad_data", true, true}, {"seo_data", true, false},
               {"social_data", true, false}, {"User", false, false}, {"", false, false}};
  for (const auto& k : cases) {
    auto t = s::data_type_of(k.text);
    EXPECT_EQ(t.has_value(), k.known) << k.text;
    if (t) {
      EXPECT_EQ(s::mappable(*t), k.mappable) << k.text;
      EXPECT_EQ(s::text(*t), k.text);
    }
  }
  EXPECT_EQ(s::unsupported_data_type("seo_data"),
            "Unsupported semantic data type \"seo_data\". Choose People, Events, or Aggregate Data.");
}

TEST(CanonicalShapes, DescriptionsOfAnUnknownSchemaAreEmpty) {
  EXPECT_TRUE(s::field_descriptions("local/roles/none").empty());
  EXPECT_EQ(s::field_descriptions("local/roles/event").size(), 7u);
}

}  // namespace
