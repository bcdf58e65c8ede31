#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/destination/normalise.hpp"
#include "ingest/destination/phone.hpp"
#include "ingest/destination/sync.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace tarvo_ingest::destination::normalise;
using Json = nlohmann::ordered_json;

// A user transform read from its JSON form, as a sync's settings hold it.
UserTransform step(std::string_view json) {
  auto s = sync::read_settings(Json::parse(R"({"object":"o","mode":"full_refresh","mapping":{"a":{"transforms":[)" +
                                           std::string(json) + "]}}}"));
  EXPECT_TRUE(s) << json << ": " << s.error();
  return s ? s->mapping[0].second.transforms[0] : UserTransform{};
}

const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace

TEST(Normalise, BuiltinTransforms) {
  struct Case {
    Json value;
    Transform transform;
    Json result;
  };
  const std::vector<Case> cases = {
      {nullptr, Transform::Trim, nullptr},
      {"   ", Transform::Trim, ""},
      {"\t\u00A0a b\u3000", Transform::Trim, "a b"},
      {"   ", Transform::Name, nullptr},
      {"   ", Transform::Letters, nullptr},
      {" Ann-Marie O'Neil ", Transform::Name, "annmarie oneil"},
      // Meta's examples: "Input: Valéry Normalized format: valéry", "Input: 정
      // Normalized format: UTF-8 character 정"; letters of any script stay,
      // where only a to z did ("sopaulo").
      {"São Paulo", Transform::Letters, "sãopaulo"},
      {"Valéry", Transform::Name, "valéry"},
      {"정", Transform::Name, "정"},
      {" Zoë d'Arc 2 ", Transform::Name, "zoë darc"},
      {"Łódź-3", Transform::Letters, "łódź"},
      {"ÄB", Transform::Lower, "äb"},
      {"straße", Transform::Upper, "STRASSE"},
      {"abc", Transform::Sha256, kAbcSha},
      {kAbcSha, Transform::Sha256, kAbcSha},
      {"abc", Transform::Uuid, "90015098-3cd2-4fb0-8696-3f7d28e17f72"},
      {"90015098-3CD2-4FB0-8696-3F7D28E17F72", Transform::Uuid, "90015098-3cd2-4fb0-8696-3f7d28e17f72"},
      {"  HTTPS://WWW.Example.COM:8080/a/b?c=d ", Transform::Domain, "example.com"},
      {"://example.com", Transform::Domain, nullptr},
      {"Shop.Example.com", Transform::Domain, "shop.example.com"},
      {" J.Doe+news@GMail.com ", Transform::EmailCanonical, "jdoe@gmail.com"},
      {"J.Doe+news@Example.com", Transform::EmailCanonical, "j.doe+news@example.com"},
      {"a@b@gmail.com", Transform::EmailCanonical, "a@b@gmail.com"},
      {" John_Smith@GMail.com ", Transform::Email, "john_smith@gmail.com"},
      {"J.Doe+news@gmail.com", Transform::Email, "j.doe+news@gmail.com"},
      {" \t", Transform::Email, nullptr},
      {" SW1A 1AA ", Transform::Postal, "sw1a1aa"},
      {"94035-1234", Transform::Postal, "94035"},
      {"K1A-0B1", Transform::Postal, "k1a0b1"},
      {" \t-", Transform::Postal, nullptr},
      {"+44 20 7946 0958", Transform::Digits, "442079460958"},
      {"none", Transform::Digits, nullptr},
      {"12019", Transform::Year, "2019"},
      {"1799", Transform::Year, nullptr},
      {"born 1985-04-02", Transform::Year, "1985"},
      {" Yes ", Transform::Consent, "CONSENT_GRANTED"},
      {"y", Transform::Consent, nullptr},
      {"denied", Transform::Consent, "CONSENT_DENIED"},
      {"Female", Transform::Gender, "f"},
      {" m", Transform::Gender, "m"},
      {"x", Transform::Gender, nullptr},
      {5, Transform::Trim, "5"},
      {true, Transform::Upper, "TRUE"},
      // Nothing is hashed as the digest of the empty text; a value hashed
      // upstream goes through the steps that come before the hash.
      {"", Transform::Sha256, nullptr},
      {kAbcSha, Transform::Name, kAbcSha},
      {kAbcSha, Transform::Letters, kAbcSha},
      {kAbcSha, Transform::Gender, kAbcSha},
      {kAbcSha, Transform::Year, kAbcSha},
      {kAbcSha, Transform::Postal, kAbcSha},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_transform(c.value, c.transform, ""), c.result) << c.value.dump() << " " << int(c.transform);
  // Upper-case digits are hashed anew.
  std::string upper = kAbcSha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(apply_transform(upper, Transform::Sha256, ""), kAbcSha);
  EXPECT_NE(apply_transform(upper, Transform::Sha256, ""), upper);
  // Before the hash, a step that would take the digits or letters out of an
  // upstream hash writes it in lower case, which the hash keeps (the year
  // step found "2001" among the digits of this one).
  for (Transform t : {Transform::Name, Transform::Letters, Transform::Gender, Transform::Year, Transform::Digits}) {
    EXPECT_EQ(apply_transform(upper, t, ""), kAbcSha) << int(t);
    EXPECT_EQ(apply_transform(apply_transform(upper, t, ""), Transform::Sha256, ""), kAbcSha) << int(t);
  }
  // A UUID with a space around it is hashed, since only trim trims.
  EXPECT_NE(apply_transform(" 90015098-3cd2-4fb0-8696-3f7d28e17f72", Transform::Uuid, ""),
            "90015098-3cd2-4fb0-8696-3f7d28e17f72");
}

TEST(Normalise, AValueIsPutInItsFieldsKindAsTheSelectionPutsAMappedOne) {
  using TF = TimeFormat;
  struct Case {
    Json value;
    FieldKind kind;
    std::optional<TimeFormat> format;
    Json result;
  } cases[] = {
      {"2027-01-01T12:00:00Z", FieldKind::Time, TF::EpochS, 1798804800},
      {"2027-01-01T12:00:00.250Z", FieldKind::Time, TF::EpochMs, 1798804800250},
      {"2027-01-01T12:00:00.250001Z", FieldKind::Time, TF::EpochUs, 1798804800250001},
      {"2027-01-01T13:00:00+01:00", FieldKind::Time, TF::Iso, "2027-01-01T12:00:00.000Z"},
      {"2027-01-01", FieldKind::Time, TF::EpochS, 1798761600},
      {"2027-01-01T12:00:00.5Z", FieldKind::Time, std::nullopt, "2027-01-01 12:00:00.5"},
      // The selection's own text of a time, read again where a sync's step or
      // default fills the field.
      {"2027-01-01 12:00:00.5", FieldKind::Time, std::nullopt, "2027-01-01 12:00:00.5"},
      {"2027-01-01 13:00:00+01", FieldKind::Time, TF::EpochS, 1798804800},
      {1798804800, FieldKind::Time, TF::EpochS, 1798804800},
      {"soon", FieldKind::Time, TF::EpochS, nullptr},
      {"9.5", FieldKind::Number, std::nullopt, 9.5},
      {" 12 ", FieldKind::Integer, std::nullopt, 12},
      {"abc", FieldKind::Number, std::nullopt, nullptr},
      {"true", FieldKind::Boolean, std::nullopt, true},
      {"9.5", FieldKind::String, std::nullopt, "9.5"},
      {nullptr, FieldKind::Time, TF::EpochS, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(as_field_kind(c.value, c.kind, c.format), c.result) << c.value.dump();
}

TEST(Normalise, PhonesPassThroughTheOneFormatter) {
  EXPECT_EQ(phone_e164("+1 (415) 555-2671", ""), "+14155552671");
  EXPECT_EQ(phone_e164("  ", "US"), std::nullopt);
  EXPECT_EQ(phone_e164(kAbcSha, "US"), kAbcSha);
  std::string upper = kAbcSha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Written in lower case, which the hash that follows keeps: hashed anew
  // it matched nobody.
  EXPECT_EQ(phone_e164(" " + upper, ""), kAbcSha);
  EXPECT_EQ(apply_transform(apply_transform(upper, Transform::PhoneE164, "US"), Transform::Sha256, ""), kAbcSha);
  EXPECT_EQ(apply_transform(apply_transform(apply_transform(upper, Transform::PhoneE164, "US"), Transform::Digits, ""),
                            Transform::Sha256, ""),
            kAbcSha);
  EXPECT_EQ(apply_transform("+44 20 7946 0958", Transform::PhoneE164, "GB"), "+442079460958");
  // A national number is read in the sync's region; without one, or where
  // the numbering plan has no such number, it is not a phone number.
  EXPECT_EQ(phone_e164("020 7946 0958", "GB"), "+442079460958");
  EXPECT_EQ(phone_e164("(415) 555-2671", "US"), "+14155552671");
  EXPECT_EQ(phone_e164("020 7946 0958", ""), std::nullopt);
  EXPECT_EQ(phone_e164("+1 555", "US"), std::nullopt);
}

TEST(Normalise, PhonesReadAgainOrAtOnceGiveTheSameAnswers) {
  struct Case {
    const char* text;
    const char* region;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"+44 20 7946 0001", "US", "+442079460001"},
      {"(415) 555-0001", "US", "+14155550001"},
      {"(415) 555-2671", "US", "+14155552671"},
      {"(415) 555-2671", "", std::nullopt},
      {"(415) 555-2671", "GB", std::nullopt},
      {"020 7946 0958", "GB", "+442079460958"},
      {"020 7946 0958", "US", std::nullopt},
      {"0044 20 7946 0958", "GB", "+442079460958"},
      {"+1 555", "US", std::nullopt},
      {"tel: +1-415-555-2671 ext. 7", "US", "+14155552671"},
      {"1-800-FLOWERS", "US", "+18003569377"},
      {"no number", "US", std::nullopt},
  };
  // Each case read three times over, from four threads at once, between
  // thousands of other numbers: always the answer it has alone.
  std::vector<std::string> others;
  for (int i = 0; i < 3000; ++i) others.push_back(fmt::format("+44 20 7946 {:04}", i));
  std::atomic<int> wrong{0};
  auto read_all = [&] {
    for (int round = 0; round < 3; ++round) {
      for (const auto& c : cases)
        if (e164_number(c.text, *c.region ? std::optional<std::string_view>(c.region) : std::nullopt) != c.want)
          ++wrong;
      for (const auto& o : others)
        if (e164_number(o, std::nullopt) != "+4420" + o.substr(7, 4) + o.substr(12)) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(read_all);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& c : cases) EXPECT_EQ(phone_e164(c.text, c.region), c.want) << c.text << " in " << c.region;
}

TEST(Normalise, CountryCodes) {
  EXPECT_EQ(regions().size(), 245u);
  EXPECT_TRUE(std::is_sorted(regions().begin(), regions().end()));
  for (const char* ok : {"AC", "TA", "XK", "us", " US ", "Us", "gb"}) EXPECT_TRUE(country_id(ok)) << ok;
  for (const char* no : {"AQ", "BV", "GS", "HM", "PN", "TF", "UM", "USA", "UK", ""}) EXPECT_FALSE(country_id(no)) << no;
  EXPECT_EQ(country_id(" gb "), "GB");
}

TEST(Normalise, UserTransforms) {
  struct Case {
    std::string step;
    Json value;
    Json result;
  };
  const std::vector<Case> cases = {
      {R"({"op":"cast","to":"integer"})", "3.9", 3},
      {R"({"op":"cast","to":"integer"})", "-3.9", -3},
      {R"({"op":"cast","to":"integer"})", "abc", nullptr},
      {R"({"op":"cast","to":"integer"})", true, 1},
      {R"({"op":"cast","to":"integer"})", 18446744073709551615ull, 9223372036854775807ll},
      {R"({"op":"cast","to":"number"})", "3", 3.0},
      {R"({"op":"cast","to":"number"})", "inf", nullptr},
      {R"({"op":"cast","to":"number"})", 7, 7},
      {R"({"op":"cast","to":"boolean"})", " YES ", true},
      {R"({"op":"cast","to":"boolean"})", "2", nullptr},
      {R"({"op":"cast","to":"boolean"})", 2, true},
      {R"({"op":"cast","to":"string"})", Json::array({1, "a"}), R"([1,"a"])"},
      {R"({"op":"date_format","format":"epoch_ms"})", "1700000000", 1700000000000},
      {R"({"op":"date_format","format":"epoch_ms"})", "1700000000000", 1700000000000},
      {R"({"op":"date_format","format":"date"})", "2024-02-29T23:30:00-02:00", "2024-03-01"},
      {R"({"op":"date_format","format":"date"})", true, nullptr},
      {R"({"op":"date_format","format":"date"})", -1, "1969-12-31"},
      {R"({"op":"date_format","format":"epoch_s"})", "2024-01-02 03:04:05", 1704164645},
      {R"({"op":"date_format","format":"iso8601"})", "2024-01-02", "2024-01-02T00:00:00+00:00"},
      // Timestamps as the warehouse writes them.
      {R"({"op":"date_format","format":"iso8601"})", "2024-03-01 01:30:00.5", "2024-03-01T01:30:00.500+00:00"},
      {R"({"op":"date_format","format":"epoch_ms"})", "2024-03-01 01:30:00.123456", 1709256600123},
      {R"({"op":"date_format","format":"epoch_s"})", "2024-03-01 01:30:00+00", 1709256600},
      {R"({"op":"date_format","format":"date"})", "2024-03-01 00:30:00+02", "2024-02-29"},
      {R"({"op":"date_format","format":"date"})", "2024-03-01 01:30", nullptr},
      {R"({"op":"split","delimiter":","})", " a, ,b,", Json::array({"a", "b"})},
      {R"({"op":"split","delimiter":","})", "   ", nullptr},
      {R"({"op":"split","delimiter":","})", ",", Json::array()},
      {R"({"op":"join","delimiter":"-"})", Json::array({"a", nullptr, 2, true}), "a-2-true"},
      {R"({"op":"join","delimiter":"-"})", Json::array({nullptr, nullptr}), nullptr},
      {R"({"op":"join","delimiter":"-"})", "s", "s"},
      {R"({"op":"join","delimiter":"-"})", nullptr, nullptr},
      {R"({"op":"default_if_null","value":"n/a"})", nullptr, "n/a"},
      {R"({"op":"default_if_null","value":"n/a"})", "", "n/a"},
      {R"({"op":"default_if_null","value":"n/a"})", " ", " "},
      {R"({"op":"map_values","map":{"1":"yes"}})", 1, "yes"},
      {R"({"op":"map_values","map":{"1":"yes"}})", "1", "yes"},
      {R"({"op":"map_values","map":{"1":"yes"}})", "2", "2"},
      {R"({"op":"map_values","map":{"1":"yes"}})", nullptr, nullptr},
      {R"({"op":"map_values","map":{"1":"yes"},"default":"no"})", "2", "no"},
      {R"({"op":"map_values","map":{"1":"yes"},"default":"no"})", nullptr, "no"},
      {R"({"op":"upper"})", "abc", "ABC"},
      {R"({"op":"sha256"})", "abc", kAbcSha},
  };
  for (const auto& c : cases) {
    auto out = apply_user_transform(c.value, step(c.step), "");
    EXPECT_EQ(out, c.result) << c.step << " " << c.value.dump() << " gave " << out.dump();
    EXPECT_EQ(out.type(), c.result.type()) << c.step << " " << c.value.dump();
  }
}
