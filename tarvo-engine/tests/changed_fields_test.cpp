/*
 * Checks changed_fields, which compares objects as last mirrored, along with the local edits on
 * them, against the same objects freshly fetched from Google. The tests are tables: each case
 * lists mirrored objects, fetched objects and the exact JSON text expected for the summary. Small
 * builders turn JSON literals into those objects, and one shared loop runs the table and compares
 * the serialised result. The first table runs without a type list and covers the outcomes; the
 * second passes one and covers how values are judged equal.
 */
#include "engine/google_ads_edits/changed_fields.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvo_engine::google_ads_edits {
namespace {

using control::google_ads::FetchedObject;
using control::google_ads::MirroredObject;
using control::google_ads::ObjectState;
using Json = nlohmann::ordered_json;

// A null parent becomes an absent one, as the cases do for campaigns and an ad group. The pointer
// is tested first because building a std::string from null is undefined. Malformed JSON in a case
// makes Json::parse throw, which fails the test.
FetchedObject got(const char* resource, const char* name, const char* google, const char* parent = "p/1") {
  return FetchedObject{resource, name, parent ? std::optional<std::string>(parent) : std::nullopt, Json::parse(google)};
}

// The google text is what the mirror last held and local is the edits on top, so the default "{}"
// means an unedited object. An object created here is the reverse: google is "{}", the state is
// New and all its values sit in local.
MirroredObject kept(const char* resource, const char* name, const char* google, const char* local = "{}",
                    ObjectState state = ObjectState::Pulled, const char* parent = "p/1") {
  // The initialisers are positional and must follow the member order of MirroredObject. The last
  // two values are the same for every object, so no case differs by them.
  return MirroredObject{resource,
                        name,
                        parent ? std::optional<std::string>(parent) : std::nullopt,
                        Json::parse(google),
                        Json::parse(local),
                        state,
                        false,
                        "2025-01-20T08:00:00Z"};
}

struct Case {
  // Printed on failure only, to tell which row of the table broke.
  const char* name;
  std::vector<MirroredObject> mirrored;
  std::vector<FetchedObject> fetched;
  // Compared as text, so member order, number form and the empty groups all count; write it
  // without spaces, as dump() prints it.
  const char* json;
};

void expect_summaries(const std::vector<Case>& cases, const google_ads_types::TypeList* types) {
  for (const auto& c : cases) {
    // The fetched list goes in before the mirrored one, the reverse of their order in Case.
    auto summary = changed_fields({}, c.fetched, c.mirrored, types);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(to_json(summary).dump(), c.json) << c.name;
  }
}

// googleChanged counts objects, not fields: g/1 changes both name and status yet adds 1. Between
// mirror and fetch, 5000000 against "5000000" is a change, but a local "5000000" does meet a
// fetched 5000000, so that edit lands in alreadyMet and not in overlaps. In the display kinds,
// negative_keyword is 2 from k/2, marked negative, and n/1, a campaign keyword with no such mark;
// x/1 has an empty keyword text and stays a plain ad_group_criterion.
TEST(ChangedFields, SummarisesWhatTheFetchMeansForTheEdits) {
  const std::vector<Case> cases = {
      {"nothing changed",
       {kept("campaign", "c/1", R"({"name":"A","status":"ENABLED"})")},
       {got("campaign", "c/1", R"({"status":"ENABLED","name":"A"})")},
       R"({"googleChanged":{},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[],"alreadyMet":[]})"},
      {"Google changed an unedited object: counted, no overlap",
       {kept("campaign", "c/1", R"({"name":"A"})")},
       {got("campaign", "c/1", R"({"name":"B"})")},
       R"({"googleChanged":{"campaign":1},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[],"alreadyMet":[]})"},
      {"a null and a missing value are the same",
       {kept("campaign", "c/1", R"({"name":"A","end_date":null})")},
       {got("campaign", "c/1", R"({"name":"A"})")},
       R"({"googleChanged":{},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[],"alreadyMet":[]})"},
      {"a number Google now sends as text is a change",
       {kept("campaign_budget", "b/1", R"({"amount_micros":5000000})")},
       {got("campaign_budget", "b/1", R"({"amount_micros":"5000000"})")},
       R"({"googleChanged":{"campaign_budget":1},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[],"alreadyMet":[]})"},
      {"Google now holds the local value: a met edit, no overlap",
       {kept("campaign_budget", "b/1", R"({"amount_micros":4000000})", R"({"amount_micros":"5000000"})")},
       {got("campaign_budget", "b/1", R"({"amount_micros":5000000})")},
       R"({"googleChanged":{"campaign_budget":1},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[],)"
       R"("alreadyMet":[{"resourceName":"b/1","path":"amount_micros"}]})"},
      {"removed here: every field Google changed is listed",
       {kept("ad_group", "g/1", R"({"name":"G","status":"ENABLED"})", R"({"name":"H"})", ObjectState::Removed)},
       {got("ad_group", "g/1", R"({"name":"H","status":"PAUSED"})")},
       R"({"googleChanged":{"ad_group":1},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[{"reason":"removedHere",)"
       R"("resource":"ad_group","resourceName":"g/1","name":"H","fields":[)"
       R"({"path":"name","googleBefore":"G","googleNow":"H","edited":false,"local":null},)"
       R"({"path":"status","googleBefore":"ENABLED","googleNow":"PAUSED","edited":false,"local":null}]}],)"
       R"("alreadyMet":[{"resourceName":"g/1","path":"name"}]})"},
      {"gone on Google: unedited only counted, edited also an overlap",
       {kept("campaign", "c/1", R"({"name":"A"})"), kept("campaign", "c/2", R"({"name":"B"})", R"({"name":"B2"})")},
       {},
       R"({"googleChanged":{},"newOnGoogle":{},"goneOnGoogle":{"campaign":2},"overlaps":[{"reason":"removedInGoogle",)"
       R"("resource":"campaign","resourceName":"c/2","name":"B2","fields":[)"
       R"({"path":"name","googleBefore":"B","googleNow":null,"edited":true,"local":"B2"}]}],"alreadyMet":[]})"},
      {"created here under a parent the fetch lacks",
       {kept("ad_group", "local:1", "{}", R"({"name":"New"})", ObjectState::New, "c/9")},
       {got("campaign", "c/1", R"({"name":"A"})", nullptr)},
       R"({"googleChanged":{},"newOnGoogle":{"campaign":1},"goneOnGoogle":{},"overlaps":[{"reason":"removedInGoogle",)"
       R"("resource":"ad_group","resourceName":"local:1","name":"New","fields":[)"
       R"({"path":"name","googleBefore":null,"googleNow":null,"edited":true,"local":"New"}]}],"alreadyMet":[]})"},
      {"created here under a parent the fetch holds",
       {kept("ad_group", "local:1", "{}", R"({"name":"New"})", ObjectState::New, "c/1")},
       {got("campaign", "c/1", R"({"name":"A"})", nullptr)},
       R"({"googleChanged":{},"newOnGoogle":{"campaign":1},"goneOnGoogle":{},"overlaps":[],"alreadyMet":[]})"},
      {"new objects are counted by display kind",
       {},
       {got("ad_group_criterion", "k/1", R"({"keyword.text":"shoes"})"),
        got("ad_group_criterion", "k/2", R"({"keyword.text":"boots","negative":true})"),
        got("campaign_criterion", "l/1", R"({"location.geo_target_constant":"geoTargetConstants/2276"})"),
        got("campaign_criterion", "n/1", R"({"keyword.text":"cheap"})"), got("ad_group_ad", "a/1", R"({"ad.id":"7"})"),
        got("ad_group_criterion", "x/1", R"({"keyword.text":""})")},
       R"({"googleChanged":{},"newOnGoogle":{"ad":1,"ad_group_criterion":1,"keyword":1,"location":1,)"
       R"("negative_keyword":2},"goneOnGoogle":{},"overlaps":[],"alreadyMet":[]})"},
  };
  // With a null type list the outcomes above must hold from the values alone.
  expect_summaries(cases, nullptr);
}

// Empty values, text assets of an embedded ad and typed numbers are judged
// as the edits judge them; a keyword added here that Google now has is named.
TEST(ChangedFields, ComparesAsTheEditsDo) {
  google_ads_types::TypeList types;
  types.api_version = "v23";
  // The final initialiser pairs ad with ad, which is also the key of the entry below and the first
  // segment of the headlines path used in the cases.
  types.resources["ad_group_ad"] = {"ad_group_ad", "adGroupAds", {}, {{"ad", "ad"}}};
  types.resources["ad"] = {"ad", "ads", {}, {}};
  // Both lists hold the one text "A". The pin appears only before and the performance label only
  // now, so the case passes only if both are ignored; a different text would make it test
  // something else.
  const char* headlines_before = R"({"ad.responsive_search_ad.headlines":[{"text":"A","pinnedField":"UNSPECIFIED"}]})";
  const char* headlines_now = R"({"ad.responsive_search_ad.headlines":[{"text":"A","assetPerformanceLabel":"GOOD"}]})";
  // Plain JSON equality would not give these results: nlohmann treats 5 and 5.0 as equal, and
  // ordered_json objects compare in member order. In the keyword case the fetched k/1 also carries
  // "negative":false, which the local one lacks, and the two still match. That keyword is reported
  // twice, counted in newOnGoogle and named as existing in the overlap. The fetch includes g/1 so
  // the parent is found; a new object whose parent is absent gives removedInGoogle instead, as
  // with c/9 in the first table.
  const std::vector<Case> cases = {
      {"an empty text and a missing value are no change",
       {kept("campaign", "c/1", R"({"name":"A","tracking_url_template":""})")},
       {got("campaign", "c/1", R"({"name":"A"})")},
       R"({"googleChanged":{},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[],"alreadyMet":[]})"},
      {"a message whose members come in another order is no change",
       {kept("campaign", "c/1", R"({"network_settings":{"targetSearch":true,"targetContent":false}})")},
       {got("campaign", "c/1", R"({"network_settings":{"targetContent":false,"targetSearch":true}})")},
       R"({"googleChanged":{},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[],"alreadyMet":[]})"},
      {"a whole number Google now sends as a float is a change",
       {kept("campaign", "c/1", R"({"bid":5})")},
       {got("campaign", "c/1", R"({"bid":5.0})")},
       R"({"googleChanged":{"campaign":1},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[],"alreadyMet":[]})"},
      {"headlines that differ only in pins of UNSPECIFIED and performance are no change",
       {kept("ad_group_ad", "a/1", headlines_before)},
       {got("ad_group_ad", "a/1", headlines_now)},
       R"({"googleChanged":{},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[],"alreadyMet":[]})"},
      {"a local number typed with blanks meets Google's number",
       {kept("campaign_budget", "b/1", R"({"amount_micros":4000000})", R"({"amount_micros":" 5000000 "})")},
       {got("campaign_budget", "b/1", R"({"amount_micros":5000000})")},
       R"({"googleChanged":{"campaign_budget":1},"newOnGoogle":{},"goneOnGoogle":{},"overlaps":[],)"
       R"("alreadyMet":[{"resourceName":"b/1","path":"amount_micros"}]})"},
      {"a keyword added here that Google now has",
       {kept("ad_group_criterion", "local:1", "{}", R"({"keyword.text":"shoes","keyword.match_type":"EXACT"})",
             ObjectState::New, "g/1")},
       {got("ad_group", "g/1", R"({"name":"G"})", nullptr),
        got("ad_group_criterion", "k/1", R"({"keyword.text":"shoes","keyword.match_type":"EXACT","negative":false})",
            "g/1")},
       R"({"googleChanged":{},"newOnGoogle":{"ad_group":1,"keyword":1},"goneOnGoogle":{},"overlaps":[)"
       R"({"reason":"alreadyOnGoogle","resource":"ad_group_criterion","resourceName":"local:1","name":"shoes",)"
       R"("existing":"k/1","fields":[]}],"alreadyMet":[]})"},
  };
  expect_summaries(cases, &types);
}

}  // namespace
}  // namespace tarvo_engine::google_ads_edits
