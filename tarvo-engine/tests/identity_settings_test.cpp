// Adding ID systems, the trust order and the per-value record cap, each
// refusal leaving the control database as it was.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/identity.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/sources.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "engine/identity_graph/refusal.hpp"
#include "engine/identity_graph/trust.hpp"
#include "support/clock_race.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::identity_graph {
namespace {

// The first eight characters, 1a2b3c4d, come back in the key shopify_1a2b3c4d_click_id, which a
// case below expects to be taken already. Changing this ID means changing that case too.
constexpr const char* kShop = "1a2b3c4d-9999-0000-0000-000000000000";
constexpr const char* kLake = "5e6f7a8b-0000-0000-0000-000000000000";

class IdentitySettings : public control::test::ControlFixture {
 protected:
  // Both sources are stored before each test body runs. They differ in connector, and the trust
  // tests rely on that: the Shop source is accepted in the order, the Lake source is not.
  void SetUp() override {
    ControlFixture::SetUp();
    source(kShop, "Shop", "shopify");
    source(kLake, "Lake", "bigquery_source");  // read in place: no part in identity
  }
  // A failed ASSERT_TRUE returns from this helper only, so SetUp carries on, but GoogleTest then
  // skips the test body because the failure is fatal.
  void source(const std::string& id, const std::string& name, const std::string& connector) {
    ASSERT_TRUE(
        control::sources::insert_source(db(), id, name, connector, nlohmann::ordered_json::object(), std::nullopt));
  }
  // Reads the rows back through the control layer, so tests compare what was stored and not only
  // what add_id_system returned. A failed read makes value() throw, which fails the test.
  std::vector<control::IdentityIdSystem> stored() { return control::identity_id_systems(db()).value(); }
};

TEST_F(IdentitySettings, AddingAnIdSystemRefusesEachBadBodyWithItsSentence) {
  // This row gives the duplicate-key case something to collide with. It must go in before the
  // snapshot, or the final comparison would count it as a change.
  ASSERT_TRUE(add_id_system(db(), {.name = "Loyalty card", .key = "loyalty", .kind = "shared"}));
  const auto before = stored();
  std::string long_name(81, 'a');
  // Each body has one fault and is otherwise acceptable, so the sentence returned shows which
  // check refused it. Key "Loyalty" fails on its capital letter, not as a duplicate of the stored
  // "loyalty".
  struct Case {
    NewIdSystem body;
    std::string error;
  } cases[] = {
      {{.name = "  \t ", .key = "member", .kind = "shared"}, "Name must be 1 to 80 characters."},
      {{.name = long_name, .key = "member", .kind = "shared"}, "Name must be 1 to 80 characters."},
      {{.name = "Member", .key = "Loyalty", .kind = "shared"}, "Key must be snake_case and start with a letter."},
      {{.name = "Member", .key = "1member", .kind = "shared"}, "Key must be snake_case and start with a letter."},
      {{.name = "Member", .key = "mem-ber", .kind = "shared"}, "Key must be snake_case and start with a letter."},
      {{.name = "Member", .key = "", .kind = "shared"}, "Key must be snake_case and start with a letter."},
      {{.name = "Member", .key = std::string(65, 'm'), .kind = "shared"},
       "Key must be snake_case and start with a letter."},
      {{.name = "Member", .key = "email", .kind = "shared"},
       "email is a built-in identifier type. Choose another key."},
      {{.name = "Member", .key = "onesignal_id", .kind = "shared"},
       "onesignal_id is a built-in identifier type. Choose another key."},
      {{.name = "Member", .key = "loyalty", .kind = "shared"}, "An ID system with the key loyalty already exists."},
      {{.name = "Member", .key = "shopify_1a2b3c4d_click_id", .kind = "shared"},
       "An ID system with the key shopify_1a2b3c4d_click_id already exists."},
      {{.name = "Member", .key = "member", .kind = "other"}, "Choose what the ID is."},
      {{.name = "Member", .key = "member", .kind = "record"}, "Choose the source this ID belongs to."},
      {{.name = "Member", .key = "member", .kind = "device", .source_id = "nope"}, "Source ID nope is not connected."},
      {{.name = "Member", .key = "member", .kind = "shared", .normalisation = "upper"},
       "Choose how values are written."},
  };
  // The ASSERT_FALSE has to come before error(), which may not be called on an expected that holds
  // a value.
  for (const auto& c : cases) {
    auto r = add_id_system(db(), c.body);
    ASSERT_FALSE(r) << c.body.key;
    EXPECT_EQ(r.error().message(), c.error) << c.body.name << " / " << c.body.key;
  }
  // One comparison after the loop covers all the cases: a row added or altered by any refused body
  // makes the lists differ.
  EXPECT_EQ(stored(), before);
}

TEST_F(IdentitySettings, AnAddedSystemIsStoredTrimmedWithItsOwnRules) {
  // A device system does not keep the normalisation it was given: "email" goes in and "exact" is
  // stored. Its source is kept, and kLake is accepted here although the trust order refuses it.
  auto device = add_id_system(
      db(), {.name = "  Kiosk  ", .key = "kiosk_id", .kind = "device", .normalisation = "email", .source_id = kLake});
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(*device,
            (control::IdentityIdSystem{
                .key = "kiosk_id", .name = "Kiosk", .kind = "device", .normalisation = "exact", .source_id = kLake}));
  // The name is 33 characters plus 47, exactly 80, but four of them take two bytes in UTF-8,
  // making 84 bytes. It passes only if the limit counts characters and not bytes.
  auto shared = add_id_system(db(), {.name = "Ünïcødé name of eighty characters" + std::string(47, 'x'),
                                     .key = "member_no",
                                     .kind = "shared",
                                     .normalisation = "e164_phone",
                                     .source_id = kShop});
  ASSERT_TRUE(shared) << shared.error().message();
  // A shared system belongs to no source, so the kShop passed in is dropped without a refusal,
  // while its normalisation is kept.
  EXPECT_EQ(shared->source_id, std::nullopt);
  EXPECT_EQ(shared->normalisation, "e164_phone");
  auto plain = add_id_system(db(), {.name = "Plain", .key = "plain", .kind = "shared"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->normalisation, "exact");
  auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  // kiosk_id is both the first key added and the first alphabetically, so this check holds for
  // either row order.
  EXPECT_EQ(rows[0], *device);
  // A newly added key is offered at once and can no longer be added again.
  EXPECT_TRUE(system_for_key(id_systems(db()).value(), "member_no"));
  EXPECT_EQ(add_id_system(db(), {.name = "Again", .key = "member_no", .kind = "shared"}).error().message(),
            "An ID system with the key member_no already exists.");
}

// Two adds of one key at once: one is stored, the other is told the key
// exists as a later add is. The key was checked before and inserted after
// the other add, which failed on SQLite's uniqueness, answered as a 500.
TEST_F(IdentitySettings, TwoAddsOfOneKeyAtOnceStoreOneAndTellTheOther) {
  const NewIdSystem cases[] = {
      {.name = "Loyalty", .key = "loyalty", .kind = "shared", .normalisation = "email"},
      {.name = "Member", .key = "member_no", .kind = "record", .source_id = kShop},
  };
  for (const auto& body : cases) {
    // The rival has the same key but another name, so the stored row shows which of the two adds
    // won.
    NewIdSystem rival = body;
    rival.name = body.name + " too";
    // Stays empty until the rival add has run, which lets the test tell "never ran" from "ran and
    // was refused".
    std::optional<std::expected<control::IdentityIdSystem, errs::Error>> other;
    ::test::AtFirstClockRead at_insert(db(), [&] { other = add_id_system(db(), rival); });
    auto first = add_id_system(db(), body);
    at_insert.join();
    // If the rival never ran, there was no race to judge, and reading its result below would be
    // invalid.
    ASSERT_TRUE(at_insert.fired() && other) << body.key;
    // Either add may win; the test only requires that exactly one does.
    ASSERT_NE(first.has_value(), other->has_value()) << body.key;
    const auto& refused = first ? *other : first;
    EXPECT_TRUE(is_refusal(refused.error())) << refused.error().chain();
    EXPECT_EQ(refused.error().message(), fmt::format("An ID system with the key {} already exists.", body.key));
    // The first star opens the optional, the second the expected inside it.
    const auto& stored_one = first ? *first : **other;
    // Rows are filtered by key because the second round still finds the first round's loyalty row
    // in the table.
    std::vector<control::IdentityIdSystem> same;
    for (const auto& s : stored())
      if (s.key == body.key) same.push_back(s);
    EXPECT_EQ(same, std::vector<control::IdentityIdSystem>{stored_one}) << body.key;
  }
}

TEST_F(IdentitySettings, ExtraSystemsAreTheMappedKeysThatStillNameASystem) {
  ASSERT_TRUE(add_id_system(db(), {.name = "Loyalty", .key = "loyalty", .kind = "shared", .normalisation = "email"}));
  auto row = [](const char* id, const char* column, const char* system) {
    return control::IdentityMapping{.id = id,
                                    .source_id = kShop,
                                    .table_schema = "raw",
                                    .table_name = "shop_orders",
                                    .column_name = column,
                                    .id_system = system};
  };
  ASSERT_TRUE(control::insert_identity_mappings(
      db(), {row("m1", "phone", "phone"), row("m2", "mail", "email"), row("m3", "card", "loyalty"),
             row("m4", "other_mail", "email"), row("m5", "gone", "vanished_system")}));
  // Five mappings give three choices: email is mapped twice but listed once, and vanished_system
  // names no system and is left out. The result is in key order, not mapping order, and loyalty
  // carries the normalisation it was added with.
  EXPECT_EQ(extra_systems(db()).value(),
            (std::vector<IdSystemChoice>{
                {"email", "shared", "email"}, {"loyalty", "shared", "email"}, {"phone", "shared", "e164_phone"}}));
}

TEST_F(IdentitySettings, TrustWeighsByPlaceAndKeepsTheLaterPlaceOfARepeat) {
  EXPECT_TRUE(trust(db()).value().empty());
  std::vector<std::string> twelve;
  // Twelve names, s00 to s11, run past the tenth place, where the weights reach their floor.
  for (int i = 0; i < 12; ++i) twelve.push_back(fmt::format("s{:02}", i));
  ASSERT_TRUE(control::set_setting(db(), "identity_trust", nlohmann::json(twelve).dump()));
  auto weights = trust(db()).value();
  // The size is checked first because operator[] on a map inserts a missing key with 0, which
  // would let the s10 and s11 checks pass for absent names.
  ASSERT_EQ(weights.size(), 12u);
  // Each place costs 10 from a start of 100: place 9 gives 10, place 10 gives 0, and place 11
  // stays at 0 instead of going to -10.
  EXPECT_EQ(weights["s00"], 100);
  EXPECT_EQ(weights["s01"], 90);
  EXPECT_EQ(weights["s09"], 10);
  EXPECT_EQ(weights["s10"], 0);
  EXPECT_EQ(weights["s11"], 0);
  ASSERT_TRUE(control::set_setting(db(), "identity_trust", R"(["a","b","c","a"])"));
  // "a" stands at places 0 and 3, and the later one counts: 100 - 30 = 70. The repeat still takes
  // up a place.
  EXPECT_EQ(trust(db()).value(), (std::map<std::string, std::int64_t>{{"a", 70}, {"b", 90}, {"c", 80}}));
  // One item that is not a string empties the whole order; the valid "a" is not kept.
  ASSERT_TRUE(control::set_setting(db(), "identity_trust", R"(["a", 1])"));
  EXPECT_TRUE(trust(db()).value().empty());
}

TEST_F(IdentitySettings, SavingTheTrustOrderTakesOnlySourcesInIdentity) {
  ASSERT_TRUE(save_trust(db(), {kShop}));
  EXPECT_EQ(control::setting(db(), "identity_trust").value(), fmt::format(R"(["{}"])", kShop));
  // kLake is a stored source but takes no part in identity, and it gets the same sentence as an ID
  // that does not exist.
  for (const std::string& bad : {std::string(kLake), std::string("nope")}) {
    // The valid kShop comes first, so a save that wrote entries before checking them all would
    // show up in the stored text.
    auto r = save_trust(db(), {kShop, bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("Source ID {} is not connected.", bad));
    EXPECT_EQ(control::setting(db(), "identity_trust").value(), fmt::format(R"(["{}"])", kShop));
  }
  ASSERT_TRUE(save_trust(db(), {kShop, kShop}));  // repeats are kept as given
  EXPECT_EQ(control::setting(db(), "identity_trust").value(), fmt::format(R"(["{0}","{0}"])", kShop));
  // An empty order is allowed and is stored as an empty JSON array.
  ASSERT_TRUE(save_trust(db(), {}));
  EXPECT_EQ(control::setting(db(), "identity_trust").value(), "[]");
}

TEST_F(IdentitySettings, TheCapReadsOnlyWholeNumbersInRange) {
  EXPECT_EQ(cap(db()).value(), 100u);
  // Values out of range fall back to the default of 100 and are not clamped: "1001" reads as 100,
  // not 1000. A leading plus is accepted, while trailing text or a number too large to parse is
  // not.
  struct Case {
    const char* stored;
    std::uint32_t read;
  } cases[] = {{"+250", 250}, {"2", 2},     {"1000", 1000}, {"1001", 100},
               {"1", 100},    {"abc", 100}, {"", 100},      {"+", 100},
               {"-", 100},    {"-5", 100},  {"12x", 100},   {"99999999999999999999999", 100}};
  for (const auto& c : cases) {
    // Written straight to the setting because save_cap refuses numbers out of range and takes no
    // text.
    ASSERT_TRUE(control::set_setting(db(), "identity_max_records_per_value", c.stored));
    EXPECT_EQ(cap(db()).value(), c.read) << '"' << c.stored << '"';
  }
}

TEST_F(IdentitySettings, SavingTheCapRefusesOutsideTwoToAThousand) {
  // 250 differs from the default of 100, so the later check can tell a kept value from a fallback.
  ASSERT_TRUE(save_cap(db(), 250));
  for (std::uint64_t bad : {0ull, 1ull, 1001ull, 1ull << 40}) {
    auto r = save_cap(db(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Max records per shared value must be from 2 to 1000.");
  }
  EXPECT_EQ(cap(db()).value(), 250u);
  // Both ends of the range are accepted, and the setting holds the number as plain decimal text.
  for (std::uint64_t good : {2ull, 1000ull}) {
    ASSERT_TRUE(save_cap(db(), good));
    EXPECT_EQ(control::setting(db(), "identity_max_records_per_value").value(), std::to_string(good));
  }
}

}  // namespace
}  // namespace tarvo_engine::identity_graph
