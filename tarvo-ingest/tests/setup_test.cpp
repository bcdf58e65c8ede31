/*
 * Checks how split_setup turns the entries of a setup form into two JSON objects, plain values
 * first and secrets second, and how default_source_name builds a name from one entry. Most tests
 * are tables: field() makes a field, check() passes it through split_setup with a single entry and
 * renders the outcome as text, and each row compares that text. The remaining tests call
 * split_setup with several fields, to cover order, secrecy and which error is reported.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/setup/form.hpp"

namespace {

using nlohmann::ordered_json;
using tarvo_ingest::error::ErrorKind;
using tarvo_ingest::setup::default_source_name;
using tarvo_ingest::setup::Field;
using tarvo_ingest::setup::FieldKind;
using tarvo_ingest::setup::Rule;
using tarvo_ingest::setup::split_setup;

// The key v is the one check() stores and reads, so the two must stay in step.
Field field(FieldKind kind, const char* label = "Value") { return Field::make("v", label, kind, "main"); }

// A default is held through a pointer to a constant value, so copies of the pointer share one
// value that none of them can change.
std::shared_ptr<const ordered_json> json_value(ordered_json v) {
  return std::make_shared<const ordered_json>(std::move(v));
}

// "ok <stored value>" or "error <message>" for one field and one entry.
std::string check(const Field& f, const ordered_json& entered) {
  ordered_json values = ordered_json::object();
  // A discarded value leaves the key out altogether, which is a different input from a key holding
  // null.
  if (!entered.is_discarded()) values["v"] = entered;
  auto r = split_setup(std::span<const Field>(&f, 1), values);
  if (!r) {
    // Checked here so that every row expecting an error also covers its kind.
    EXPECT_EQ(r.error().kind, ErrorKind::Config);
    return "error " + r.error().message;
  }
  // The side is chosen by sensitive alone, so a Secret field has to set it in these tables;
  // otherwise its value would land in the second object and read as "absent".
  const auto& where = f.sensitive ? r->second : r->first;
  return where.contains("v") ? "ok " + where["v"].dump() : "absent";
}

// Marks an entry that was never sent. Null cannot serve for this, as it is tested as an entry of
// its own.
const ordered_json kMissing = ordered_json(ordered_json::value_t::discarded);

TEST(SetupForms, ValuesAreCheckedByKind) {
  // The first half of an option is the value to match and store, the second its label. Without
  // allow_custom the match is exact, so both "EU" and "eu " fail; with it, " EU " is trimmed and
  // stored as given.
  Field choice = field(FieldKind::Choice, "Region");
  choice.options = {{"us", "United States"}, {"eu", "Europe"}};
  Field custom = choice;
  custom.allow_custom = true;
  // Dates must exist as well as have the right shape: 2024-02-29 passes in a leap year, 2024-02-30
  // does not. JSON entered as text stays text after trimming, while an object stays an object. One
  // blank name refuses a whole list, but an empty list is accepted.
  struct Case {
    Field f;
    ordered_json entered;
    const char* expected;
  } cases[] = {
      {field(FieldKind::Text, "Site"), "  shop  ", R"(ok "shop")"},
      {field(FieldKind::Text, "Site"), 5, "error Site must be text."},
      {field(FieldKind::Date, "Start"), "2024-02-29", R"(ok "2024-02-29")"},
      {field(FieldKind::Date, "Start"), "2024-02-30", "error Start must be a date (YYYY-MM-DD)."},
      {field(FieldKind::Date, "Start"), "05/01/2024", "error Start must be a date (YYYY-MM-DD)."},
      {choice, "eu", R"(ok "eu")"},
      {choice, "EU", "error Region must be one of the choices."},
      {choice, "eu ", "error Region must be one of the choices."},
      {custom, " EU ", R"(ok "EU")"},
      {field(FieldKind::Toggle, "Sandbox"), "true", "error Sandbox must be on or off."},
      {field(FieldKind::Toggle, "Sandbox"), true, "ok true"},
      {field(FieldKind::Timezone, "Zone"), "America/Los_Angeles", R"(ok "America/Los_Angeles")"},
      {field(FieldKind::Timezone, "Zone"), "america/los_angeles",
       "error Zone must be a time zone name, such as America/Los_Angeles."},
      {field(FieldKind::Json, "Filter"), R"( {"a": 1} )", R"(ok "{\"a\": 1}")"},
      {field(FieldKind::Json, "Filter"), ordered_json{{"a", 1}}, R"(ok {"a":1})"},
      {field(FieldKind::Json, "Filter"), 5, "error Invalid JSON format."},
      {field(FieldKind::Json, "Filter"), "{not json", "error Invalid JSON format."},
      {field(FieldKind::List, "Accounts"), ordered_json::array({"a", "b"}), R"(ok ["a","b"])"},
      {field(FieldKind::List, "Accounts"), ordered_json::array(), "ok []"},
      {field(FieldKind::List, "Accounts"), ordered_json::array({"a", "  "}), "error Accounts must be a list of names."},
      {field(FieldKind::List, "Accounts"), "a,b", "error Accounts must be a list of names."},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.f, c.entered), c.expected) << c.entered.dump();
}

TEST(SetupForms, MissingValuesUseDefaultsOrAreRequired) {
  Field required = field(FieldKind::Text, "Site");
  Field with_default = required;
  // The padding shows that a default is trimmed just as an entry is.
  with_default.default_value = json_value("  default.test ");
  Field optional = required;
  optional.required = false;
  Field bad_default = field(FieldKind::Toggle, "Sandbox");
  // A default is judged by the field's kind too, so this one fails although nothing was entered.
  bad_default.default_value = json_value("yes");
  // A choice left empty takes its default; one of white space is judged.
  Field delimiter = field(FieldKind::Choice, "Delimiter");
  // The stored value for a tab is the word tab, so a real tab character is refused. If white space
  // counted as empty here, it would silently turn into the default comma.
  delimiter.options = {{",", "Comma (,)"}, {"tab", "Tab"}};
  delimiter.default_value = json_value(",");
  // For a required text field, blank, null and missing entries all end in the same error. An
  // optional field leaves its key out of the result and does not store an empty text.
  struct Case {
    Field f;
    ordered_json entered;
    const char* expected;
  } cases[] = {
      {required, "   ", "error Site is required."},
      {required, nullptr, "error Site is required."},
      {required, kMissing, "error Site is required."},
      {with_default, "   ", R"(ok "default.test")"},
      {optional, "   ", "absent"},
      {optional, kMissing, "absent"},
      {bad_default, kMissing, "error Sandbox must be on or off."},
      {delimiter, "", R"(ok ",")"},
      {delimiter, "\t", "error Delimiter must be one of the choices."},
      {delimiter, " ", "error Delimiter must be one of the choices."},
      {delimiter, "tab", R"(ok "tab")"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.f, c.entered), c.expected) << c.entered.dump();
}

TEST(SetupForms, RulesCheckTrimmedTexts) {
  Field token = field(FieldKind::Secret, "Token");
  // Makes check() look for the value among the secrets.
  token.sensitive = true;
  token.rule = Rule::length(32, "The token has 32 characters");
  Field dotted = token;
  // This message ends in a full stop and the one above does not. Both come out with exactly one.
  dotted.rule = Rule::length(32, "The token has 32 characters.");
  Field id = field(FieldKind::Text, "Customer id");
  id.rule = Rule::digits("Use digits only");
  Field flag = field(FieldKind::Toggle, "Flag");
  // A rule looks at text, so it is not applied to a toggle: true passes although it is not made of
  // digits.
  flag.rule = Rule::digits("Use digits only");
  Field project = field(FieldKind::Text, "Project");
  project.rule = Rule::check([](std::string_view s) { return s.starts_with("p-"); }, "Projects start with p-");
  // Trimming comes before the length rule, so 32 characters with a space on each side pass. Length
  // counts characters, not bytes: the accented text takes 64 bytes and would be refused by a byte
  // count.
  struct Case {
    Field f;
    ordered_json entered;
    const char* expected;
  } cases[] = {
      {token, std::string(31, 'x'), "error The token has 32 characters."},
      {dotted, std::string(31, 'x'), "error The token has 32 characters."},
      {token, " " + std::string(32, 'x') + " ",
       "ok \""
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "\""},
      // 32 characters of two bytes each.
      {token,
       [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
         return s;
       }(),
       "ok \""
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"
       "\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\""},
      {id, " 1234567890 ", R"(ok "1234567890")"},
      {id, "12-34", "error Use digits only."},
      {flag, true, "ok true"},
      {project, "p-1", R"(ok "p-1")"},
      {project, "q-1", "error Projects start with p-."},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.f, c.entered), c.expected) << c.entered.dump();
}

// What a person types or pastes carries Unicode's white space too: a no-break
// space (U+00A0) after a copied key, an ideographic space (U+3000) from an
// input method. It goes as ASCII white space goes.
TEST(SetupForms, UnicodeWhiteSpaceAroundAnEntryIsTrimmed) {
  // In UTF-8 these take two and three bytes, so a trim that looks at one ASCII byte at a time
  // would leave them in place.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  Field key = field(FieldKind::Secret, "API key");
  key.sensitive = true;
  Field token = key;
  // With the no-break space the entry has nine characters, so it passes only if trimming comes
  // first.
  token.rule = Rule::length(8, "The token has 8 characters");
  Field site = field(FieldKind::Text, "Site");
  Field optional = site;
  optional.required = false;
  Field with_default = site;
  with_default.default_value = json_value("shop.test");
  Field custom = field(FieldKind::Choice, "Region");
  custom.options = {{"us", "United States"}};
  // A choice made up of white space alone is reported as a wrong choice, even with custom values
  // allowed, where a text field would be reported as required.
  custom.allow_custom = true;
  Field id = field(FieldKind::Text, "Customer id");
  id.rule = Rule::digits("Use digits only");
  struct Case {
    Field f;
    std::string entered;
    const char* expected;
  } cases[] = {
      {key, "k-123" + nbsp, R"(ok "k-123")"},
      {key, nbsp + "k-123 " + ideographic, R"(ok "k-123")"},
      {token, "abcdefgh" + nbsp, R"(ok "abcdefgh")"},
      {site, ideographic, "error Site is required."},
      {site, nbsp + " " + nbsp, "error Site is required."},
      {optional, ideographic, "absent"},
      {with_default, nbsp, R"(ok "shop.test")"},
      {custom, ideographic, "error Region must be one of the choices."},
      {custom, "EU" + nbsp, R"(ok "EU")"},
      {id, "1234" + nbsp, R"(ok "1234")"},
      {field(FieldKind::Date, "Start"), "2024-02-29" + nbsp, R"(ok "2024-02-29")"},
      {field(FieldKind::Timezone, "Zone"), ideographic + "Europe/Paris", R"(ok "Europe/Paris")"},
      {field(FieldKind::Json, "Filter"), R"({"a": 1})" + nbsp, R"(ok "{\"a\": 1}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.f, c.entered), c.expected) << c.entered;
  // An item that is empty after trimming spoils the list, just as one of ASCII spaces does.
  EXPECT_EQ(check(field(FieldKind::List, "Accounts"), ordered_json::array({"a", ideographic})),
            "error Accounts must be a list of names.");
  EXPECT_EQ(default_source_name("Google Ads", std::string("customer_id"), {{"customer_id", "42" + nbsp}}),
            "Google Ads 42");
  // With nothing left after trimming, the name has no trailing space either.
  EXPECT_EQ(default_source_name("Google Ads", std::string("customer_id"), {{"customer_id", ideographic}}),
            "Google Ads");
}

TEST(SetupForms, SplitsPlainAndSecretValuesInFieldOrder) {
  std::vector<Field> fields = {
      Field::make("site", "Site", FieldKind::Text, "main"), Field::make("token", "Token", FieldKind::Secret, "auth"),
      Field::make("note", "Note", FieldKind::Text, "main"), Field::make("region", "Region", FieldKind::Text, "main")};
  fields[1].sensitive = true;
  fields[2].required = false;
  // The entries are in another order than the fields, and ordered_json keeps the order of
  // insertion, so the dumps below show that the result follows the fields. The unknown key extra
  // is dropped without an error, and note, optional and not entered, is left out.
  ordered_json values = {{"region", "eu"}, {"extra", "dropped"}, {"token", " s3cret "}, {"site", "shop"}};
  auto r = split_setup(fields, values);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->first.dump(), R"({"site":"shop","region":"eu"})");
  EXPECT_EQ(r->second.dump(), R"({"token":"s3cret"})");
}

TEST(SetupForms, SecretFieldsAreKeptAsSecretsWhateverSensitiveSays) {
  std::vector<Field> fields = {Field::make("key", "Key", FieldKind::Secret, "auth"),
                               Field::make("pin", "PIN", FieldKind::Text, "auth")};
  // The two settings disagree on purpose. Either one is enough to make a value secret: the kind
  // for key, the flag for pin.
  fields[0].sensitive = false;
  fields[1].sensitive = true;
  auto r = split_setup(fields, ordered_json{{"key", "k-123"}, {"pin", "9876"}});
  ASSERT_TRUE(r) << r.error().message;
  // With no plain values the first object is still an empty object, not null.
  EXPECT_EQ(r->first.dump(), "{}");
  EXPECT_EQ(r->second.dump(), R"({"key":"k-123","pin":"9876"})");
}

TEST(SetupForms, OnlyTheFirstFailingFieldIsReported) {
  std::vector<Field> fields = {Field::make("a", "First", FieldKind::Toggle, "main"),
                               Field::make("b", "Second", FieldKind::Text, "main")};
  // Both fields fail, a because "on" is text and b because it is required and missing. Only the
  // earlier one in field order is named.
  auto r = split_setup(fields, ordered_json{{"a", "on"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "First must be on or off.");
}

TEST(SetupForms, DefaultSourceName) {
  std::optional<std::string> by_customer = "customer_id";
  // The suffix is the trimmed text of the named entry, and numbers and booleans are written out as
  // they read. A blank or missing entry gives the bare name, and so does having no name field,
  // even when the values hold customer_id.
  struct Case {
    std::optional<std::string> name_field;
    // nlohmann reads a braced list of pairs that start with a string as an object, so each row
    // holds an object with one key.
    ordered_json values;
    const char* expected;
  } cases[] = {
      {by_customer, {{"customer_id", " 42 "}}, "Google Ads 42"},
      {by_customer, {{"customer_id", 1234567890}}, "Google Ads 1234567890"},
      {by_customer, {{"customer_id", "   "}}, "Google Ads"},
      {by_customer, ordered_json::object(), "Google Ads"},
      {std::nullopt, {{"customer_id", "42"}}, "Google Ads"},
      {by_customer, {{"customer_id", true}}, "Google Ads true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_source_name("Google Ads", c.name_field, c.values), c.expected) << c.values.dump();
  }
}

}  // namespace
