/*
 * Pins how a grouping config travels between JSON text and the GroupingConfig struct, what makes
 * it invalid, and what the default text holds. A case starts as raw JSON, goes through read, and
 * then on to write, write_pretty or check, with results compared as exact text, so key order and
 * error wording are fixed here too. Reading and checking are separate steps: a config can read
 * well and still fail check, which is why the check cases pass through must_read first. The tests
 * share no state, only two helpers that read or build JSON.
 */
#include <string>

#include <gtest/gtest.h>

#include "model/grouping/config.hpp"

namespace grouping = tarvo_model::grouping;

namespace {

// A failed read is reported together with the JSON and the reader's detail, and the caller then
// goes on with an empty config. It uses EXPECT because GoogleTest's ASSERT macros return without a
// value and cannot stand in a function that returns one.
grouping::GroupingConfig must_read(const std::string& json) {
  auto config = grouping::read(json);
  EXPECT_TRUE(config) << json << "\n" << (config ? "" : config.error().detail());
  return config ? std::move(*config) : grouping::GroupingConfig{};
}

// One channel holding one condition, with the parts a case changes.
std::string one_condition(const std::string& channel_name, const std::string& type, const std::string& property,
                          const std::string& group_operator = "OR", const std::string& op = "AND") {
  // The name, type and property are spliced in as JSON text, so callers bring their own quotes and
  // escapes, while the two operators are quoted here. Passing Ads without its quotes would give
  // text that no longer parses. A property given as "a\nb" in a raw string reaches the reader as a
  // JSON escape and becomes a real line break.
  return R"({"channels":[{"id":"c","name":)" + channel_name + R"(,"groupOperator":")" + group_operator +
         R"(","conditionGroups":[{"id":"g","operator":")" + op + R"(","conditions":[{"id":"k","property":)" + property +
         R"(,"conditionType":)" + type + "}]}]}]}";
}

}  // namespace

// Keys left out take their defaults on reading. On writing, dimension, propertySource and channels
// appear even when defaulted, while an absent catch-all, an absent direct channel and an empty
// domain list leave no key behind.
TEST(GroupingRead, FillsDefaultsAndWritesOnlyWhatIsThere) {
  auto c = must_read(R"({"channels":[]})");
  EXPECT_EQ(c.dimension, "channel");
  EXPECT_EQ(c.property_source, "events");
  EXPECT_FALSE(c.unmatched_channel);
  EXPECT_FALSE(c.direct_channel_id);
  EXPECT_TRUE(c.website_domains.empty());
  EXPECT_EQ(grouping::write(c), R"({"dimension":"channel","propertySource":"events","channels":[]})");

  // An unknown key is passed over, and a null eventName reads the same as a missing one. A missing
  // value is different: it is held as a JSON null and comes back as "value":null in the text
  // expected below.
  auto k = must_read(
      R"({"channels":[{"id":"a","name":"Ads","conditionGroups":[{"id":"g","conditions":[{"id":"k","property":"p","conditionType":"is set","eventName":null}]}]}],"unknown":1})");
  const auto& cond = k.channels[0].condition_groups[0].conditions[0];
  // A condition's default source is the singular event, while the config's own default is the
  // plural events. They are two settings with separate spellings.
  EXPECT_EQ(cond.property_source, "event");
  EXPECT_FALSE(cond.event_name);
  EXPECT_TRUE(cond.value.is_null());
  EXPECT_EQ(k.channels[0].group_operator, "OR");
  EXPECT_EQ(k.channels[0].condition_groups[0].op, "AND");
  EXPECT_EQ(
      grouping::write(k),
      R"({"dimension":"channel","propertySource":"events","channels":[{"id":"a","name":"Ads","groupOperator":"OR",)"
      R"("conditionGroups":[{"id":"g","operator":"AND","conditions":[{"id":"k","property":"p",)"
      R"("propertySource":"event","conditionType":"is set","value":null}]}]}]})");
}

// The values are ones that a careless round trip would lose or change: a name with outer spaces, a
// false flag, an empty label, and an object whose key b stands before a. Trimming names, sorting
// keys or dropping empty strings would break the comparison.
TEST(GroupingRead, KeepsEveryKeyThroughAWriteAndARead) {
  const std::string full =
      R"({"dimension":"source","propertySource":"events","channels":[{"id":"a","name":" Ads ","description":"paid",)"
      R"("groupOperator":"AND","conditionGroups":[{"id":"g","operator":"OR","conditions":[{"id":"k","property":"utm_source",)"
      R"("propertySource":"ads","eventName":"purchase","conditionType":"is in list","value":["x",{"b":2,"a":[1.5,true]},-3]}]}]}],)"
      R"("unmatchedChannel":{"enabled":false,"label":"","description":"rest"},"directChannelId":"a","websiteDomains":["shop.example"]})";
  auto c = must_read(full);
  EXPECT_EQ(grouping::write(c), full);
  // The pretty form may differ from the compact one in layout only, so reading it and writing it
  // compactly has to end at the same text.
  EXPECT_EQ(grouping::write(must_read(grouping::write_pretty(c))), full);
}

// A record may also be an array whose items are matched by position. A null stands for an absent
// optional, as with the channel's description, and trailing items with a default may be left off:
// the first condition here ends before its value, and the config before its last two keys.
TEST(GroupingRead, TakesRecordsAsArraysInKeyOrder) {
  auto c = must_read(
      R"(["src", "events", [["a", "Ads", null, "AND", [["g", "OR", [["k", "p", "event", null, "is set"]]]]]], [true, "Other"]])");
  EXPECT_EQ(c.dimension, "src");
  EXPECT_EQ(c.channels[0].condition_groups[0].conditions[0].condition_type, "is set");
  EXPECT_TRUE(c.unmatched_channel);
  // The condition stops before its required rule type: the count is the
  // index of the first required key missing.
  auto bad = grouping::read(R"({"channels":[["a","Ads",null,"OR",[["g","AND",[["k","p"]]]]]]})");
  ASSERT_FALSE(bad);
  // The positions are id 0, property 1, propertySource 2, eventName 3, conditionType 4 and value
  // 5. Only two items are given, but positions 2 and 3 can be filled without input, so the message
  // says 4 and not 2.
  EXPECT_EQ(bad.error().message, "invalid length 4, expected struct Condition with 6 elements");

  // The two forms can be mixed, here arrays inside an object. The channel ends after its name, so
  // its operator falls back to OR.
  auto ok = must_read(R"({"channels":[["a","Ads"]],"unmatchedChannel":[true,"Other"]})");
  EXPECT_EQ(ok.channels[0].group_operator, "OR");
  EXPECT_TRUE(ok.unmatched_channel->enabled);
  EXPECT_EQ(ok.unmatched_channel->label, "Other");
  EXPECT_FALSE(ok.unmatched_channel->description);

  auto k = must_read(R"({"channels":[["a","Ads",null,"OR",[["g","AND",[["k","p","user",null,"contains","x"]]]]]]})");
  const auto& cond = k.channels[0].condition_groups[0].conditions[0];
  EXPECT_EQ(cond.property_source, "user");
  EXPECT_EQ(cond.condition_type, "contains");
  EXPECT_EQ(cond.value.text(), "x");
}

// Texts are compared whole, so a change of wording in the reader shows up here. An empty array for
// the config reports 2 and not 0, since dimension and propertySource have defaults and channels,
// at index 2, is the first item required. A null dimension is refused although a missing one is
// filled in: null does not count as absent for a plain string.
TEST(GroupingRead, RefusesWithTheReadersWords) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({})", "missing field `channels`"},
      {R"({"channels":[],"channels":[]})", "duplicate field `channels`"},
      {R"({"channels":[],"unmatchedChannel":{"label":"x"}})", "missing field `enabled`"},
      {R"({"channels":[{"id":"a"}]})", "missing field `name`"},
      {R"({"channels":[],"dimension":null})", "invalid type: null, expected a string"},
      {R"({"channels":null})", "invalid type: null, expected a sequence"},
      {R"([])", "invalid length 2, expected struct GroupingConfig with 6 elements"},
      {R"({"channels":[["a"]]})", "invalid length 1, expected struct Channel with 5 elements"},
      {R"({"channels":[{"id":"a","name":"b","conditionGroups":[[]]}]})",
       "invalid length 0, expected struct ConditionGroup with 3 elements"},
      {R"({"channels":[],"unmatchedChannel":[true]})", "invalid length 1, expected struct Unmatched with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct GroupingConfig"},
      {R"({"channels":[5]})", "invalid type: integer `5`, expected struct Channel"},
  };
  for (const auto& c : cases) {
    auto r = grouping::read(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  // An array longer than its record is refused too.
  EXPECT_FALSE(grouping::read(R"({"channels":[],"unmatchedChannel":[true,"a",null,1]})"));
}

// The dimension and a condition's property follow different rules: a.b is refused as a dimension,
// while a.b2$ passes as a property, and neither may start with a digit. Clashes with event columns
// ignore case, so Value is refused, but operators, rule types and propertySource must match in
// exact case. A name of spaces alone counts as missing, yet messages print the name untrimmed, as
// in " Ads: ...".
TEST(GroupingCheck, NamesTheFirstFault) {
  struct Case {
    std::string json;
    const char* message;  // nullptr: passes
  } cases[] = {
      {R"({"channels":[]})", nullptr},
      {R"({"channels":[{"id":"c","name":"Ads"}]})", nullptr},
      {R"({"dimension":"channel_2","channels":[]})", nullptr},
      {R"({"dimension":"_x","channels":[]})", nullptr},
      {R"({"dimension":"my-dim","channels":[]})", "The property name must be letters, digits and underscores."},
      {R"({"dimension":"a.b","channels":[]})", "The property name must be letters, digits and underscores."},
      {R"({"dimension":"2nd","channels":[]})", "The property name must be letters, digits and underscores."},
      {R"({"dimension":"","channels":[]})", "The property name must be letters, digits and underscores."},
      {R"({"propertySource":"Events","channels":[]})", "qel classifies events only."},
      {R"({"dimension":"timestamp","channels":[]})",
       "Events already has a column timestamp; choose another property name."},
      {R"({"dimension":"event_name","channels":[]})",
       "Events already has a column event_name; choose another property name."},
      {R"({"dimension":"Value","channels":[]})", "Events already has a column Value; choose another property name."},
      {R"({"channels":[{"id":"c","name":"   "}]})", "Every group needs a name."},
      {R"({"channels":[{"id":"c","name":" Paid "}]})", nullptr},
      {one_condition(R"("Ads")", R"("is set")", R"("p")", "or"), "Ads: condition sets combine with AND or OR."},
      {one_condition(R"("Ads")", R"("is set")", R"("p")", "OR", "and"), "Ads: conditions combine with AND or OR."},
      {one_condition(R"("Ads")", R"("is between")", R"("p")"), "Ads: unknown rule type \"is between\"."},
      {one_condition(R"("Ads")", R"("Is Set")", R"("p")"), "Ads: unknown rule type \"Is Set\"."},
      {one_condition(R"(" Ads")", R"("say \"hi\"\\")", R"("p")"), " Ads: unknown rule type \"say \\\"hi\\\"\\\\\"."},
      {one_condition(R"("Ads")", R"("is set")", R"("utm source")"), "Ads: \"utm source\" is not a property name."},
      {one_condition(R"("Ads")", R"("is set")", R"("a.b2$")"), nullptr},
      {one_condition(R"("Ads")", R"("is set")", R"("$referrer")"), "Ads: \"$referrer\" is not a property name."},
      {one_condition(R"("Ads")", R"("is set")", R"("1a")"), "Ads: \"1a\" is not a property name."},
      {one_condition(R"("Ads")", R"("is set")", R"("")"), "Ads: \"\" is not a property name."},
      {one_condition(R"("Ads")", R"("is set")", R"("a'b")"), "Ads: \"a'b\" is not a property name."},
      {one_condition(R"("Ads")", R"("is set")", R"("a\nb")"), "Ads: \"a\\nb\" is not a property name."},
      // A bad type is named before a bad property of the same condition.
      {one_condition(R"("Ads")", R"("nope")", R"("bad name")"), "Ads: unknown rule type \"nope\"."},
      {R"({"channels":[],"unmatchedChannel":{"enabled":false,"label":""}})", nullptr},
      {R"({"channels":[],"unmatchedChannel":{"enabled":true,"label":"  "}})", "The catch-all group needs a name."},
      // Channels come before the catch-all, and the first channel's fault wins.
      {R"({"channels":[{"id":"c","name":""},{"id":"d","name":"D","groupOperator":"x"}],"unmatchedChannel":{"enabled":true,"label":""}})",
       "Every group needs a name."},
  };
  for (const auto& c : cases) {
    auto config = must_read(c.json);
    auto r = config.check();
    if (!c.message) {
      // GoogleTest evaluates the streamed part only when the expectation fails, so error() is not
      // called on a result that passed.
      EXPECT_TRUE(r) << c.json << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.message) << c.json;
    // The kind tells a fault found by check apart from one met while writing a rule's SQL, which
    // carries the kind Rule.
    EXPECT_EQ(r.error().kind, grouping::GroupingErrorKind::Check);
  }
}

// The default text must equal what write_pretty produces from it, so a change made by hand has to
// follow the writer's key order, spacing and line ends to the byte.
TEST(DefaultChannelGrouping, ReadsPassesAndWritesBackByteForByte) {
  auto text = grouping::default_channel_grouping_text();
  auto config = grouping::read(text);
  ASSERT_TRUE(config) << config.error().detail();
  EXPECT_TRUE(config->check());
  EXPECT_EQ(grouping::write_pretty(*config), text);
  EXPECT_EQ(config->dimension, "channel");
  // This is the id of the last channel listed below, the one named Direct. Renumbering that
  // channel means changing this key with it.
  EXPECT_EQ(config->direct_channel_id, "default-ch-88");
  ASSERT_TRUE(config->unmatched_channel);
  EXPECT_TRUE(config->unmatched_channel->enabled);
  EXPECT_EQ(config->unmatched_channel->label, "Other");
  EXPECT_EQ(config->unmatched_channel->description, "Catch-all group if none of the rules are matched");
  EXPECT_TRUE(config->website_domains.empty());

  const char* names[] = {"Google Ads",
                         "Facebook Ads",
                         "LinkedIn Ads",
                         "Twitter Ads",
                         "Microsoft Ads",
                         "Other Paid Ads",
                         "Email",
                         "SMS",
                         "Push Notifications",
                         "Affiliate",
                         "AI Assistants",
                         "Organic Search",
                         "Organic Social (Facebook)",
                         "Organic Social (LinkedIn)",
                         "Organic Social (Twitter)",
                         "Organic Social (Other)",
                         "Referral",
                         "Direct"};
  // Entry i here belongs to entry i of the names, so the two arrays must be edited together. The
  // numbers leave gaps: ahead of channel 6 come condition 2, group 3 and condition 4, as the
  // checks on the first channel show.
  const int ids[] = {6, 12, 16, 20, 24, 27, 39, 42, 45, 48, 62, 65, 70, 73, 76, 81, 85, 88};
  // This has to be an ASSERT, because the loop and the fixed indexes further down would run past
  // the end of a shorter list.
  ASSERT_EQ(config->channels.size(), 18u);
  for (std::size_t i = 0; i < 18; ++i) {
    const auto& ch = config->channels[i];
    EXPECT_EQ(ch.name, names[i]);
    EXPECT_EQ(ch.id, "default-ch-" + std::to_string(ids[i]));
    EXPECT_EQ(ch.group_operator, "OR");
    EXPECT_FALSE(ch.description);
  }
  const auto& google = config->channels[0];
  ASSERT_EQ(google.condition_groups.size(), 3u);
  EXPECT_EQ(google.condition_groups[0].id, "default-grp-3");
  EXPECT_EQ(google.condition_groups[0].conditions[1].id, "default-cond-2");
  EXPECT_EQ(google.condition_groups[1].conditions[0].id, "default-cond-4");
  EXPECT_EQ(google.condition_groups[2].id, "default-ad-grp-google");
  // Conditions from the ads source come out as FALSE on event rows, so this third group can match
  // ad rows only.
  EXPECT_EQ(google.condition_groups[2].conditions[0].property_source, "ads");
  const auto& organic = config->channels[11];
  // Index 11 is Organic Search; below, 6 is Email and 15 is Organic Social (Other). Inserting a
  // channel before them shifts these indexes as well as the two arrays above.
  EXPECT_EQ(organic.condition_groups[0].conditions[0].value.items().size(), 24u);
  EXPECT_EQ(organic.condition_groups[1].id, "default-utm-grp-google-organic");
  EXPECT_EQ(config->channels[6].condition_groups[0].conditions.size(), 10u);
  EXPECT_EQ(config->channels[15].condition_groups[0].conditions[0].value.items().size(), 19u);
  // The shipped text is written as the engine stores it, about 17,900 characters.
  EXPECT_GT(text.size(), 17000u);
  EXPECT_LT(text.size(), 19000u);
}
