// The records of a Google Ads publish and their JSON: changes, selections,
// the stored batch, the endpoint's answer, the request bodies and the
// receipt the API shows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_publish/batch.hpp"
#include "engine/google_ads_publish/change_list.hpp"
#include "engine/google_ads_publish/json_text.hpp"

namespace tarvo_engine::google_ads_publish {
namespace {

Change keyword_create() {
  return Change{.key = "local:1",
                .op = Op::Create,
                .resource = "ad_group_criterion",
                .parent = "customers/1234567890/adGroups/456",
                .identity = std::vector<IdentityValue>{{"keyword.text", "shoes"}, {"negative", false}},
                .fields = {{"keyword.text", nullptr, "shoes"}}};
}

TEST(GoogleAdsChangeRecords, ChangeWritesOnlyPresentOptionalKeysInOrder) {
  Change bare{.key = "k", .op = Op::Update, .resource = "campaign", .fields = {}};
  EXPECT_EQ(to_json(bare).dump(), R"({"key":"k","op":"update","resource":"campaign","fields":[]})");
  bare.identity = std::vector<IdentityValue>{};
  bare.owner = "o";
  EXPECT_EQ(to_json(bare).dump(),
            R"({"key":"k","op":"update","resource":"campaign","owner":"o","identity":[],"fields":[]})");
  EXPECT_EQ(
      to_json(keyword_create()).dump(),
      R"({"key":"local:1","op":"create","resource":"ad_group_criterion","parent":"customers/1234567890/adGroups/456",)"
      R"("identity":[{"path":"keyword.text","value":"shoes"},{"path":"negative","value":false}],)"
      R"("fields":[{"path":"keyword.text","before":null,"after":"shoes"}]})");
}

struct ReadCase {
  const char* name;
  const char* text;
  const char* error;  // "" reads
};

TEST(GoogleAdsChangeRecords, SelectionReadingTable) {
  const ReadCase cases[] = {
      {"whole", R"([{"resourceName":"a","path":"status","expected":{"google":"ENABLED","local":"PAUSED"}}])", ""},
      {"empty expected", R"([{"resourceName":"a","path":"status","expected":{}}])", ""},
      {"array forms", R"([["a","status",["x"]]])", ""},
      {"empty body", "[]", ""},
      {"extra selection key", R"([{"resourceName":"a","path":"p","expected":{},"x":1}])",
       "unknown field `x`, expected one of `resourceName`, `path`, `expected`"},
      {"extra expected key", R"([{"resourceName":"a","path":"p","expected":{"google":1,"other":2}}])",
       "unknown field `other`, expected `google` or `local`"},
      {"short array", R"([["a","p"]])", "invalid length 2, expected struct Selection with 3 elements"},
      {"missing path", R"([{"resourceName":"a","expected":{}}])", "missing field `path`"},
      {"twice", R"([{"resourceName":"a","resourceName":"b","path":"p","expected":{}}])",
       "duplicate field `resourceName`"},
      {"single object", R"({"resourceName":"a","path":"p","expected":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_selections(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.name << ": " << r.error().detail();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
  auto arrays = read_selections(R"([["a","status",["x"]]])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ((*arrays)[0].expected.google, "x");
  EXPECT_TRUE((*arrays)[0].expected.local.is_null());
  auto error = read_selections(
      R"([{"resourceName":"a","path":"p","expected":{}},{"resourceName":"a","path":"p","expected":"x"}])");
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().detail().find("[1].expected"), std::string::npos) << error.error().detail();
}

TEST(GoogleAdsChangeRecords, ChangeInsideABatchChangeReadsBack) {
  const ReadCase cases[] = {
      {"op as map of null", R"({"key":"k","op":{"create":null},"resource":"r","fields":[]})", ""},
      {"op as map of empty", R"({"key":"k","op":{"create":{}},"resource":"r","fields":[]})", ""},
      {"op map with a value", R"({"key":"k","op":{"create":1},"resource":"r","fields":[]})", "*"},
      {"op capitalised", R"({"key":"k","op":"Create","resource":"r","fields":[]})",
       "unknown variant `Create`, expected one of `remove`, `create`, `update`"},
      {"no fields", R"({"key":"k","op":"update","resource":"campaign"})", "missing field `fields`"},
      // Read from JSON text, as the JSON reader words a value that names no variant.
      {"op as an empty map", R"({"key":"k","op":{},"resource":"r","fields":[]})", "expected value"},
      {"op as a number", R"({"key":"k","op":5,"resource":"r","fields":[]})", "expected value"},
      {"field without before", R"({"key":"k","op":"update","resource":"r","fields":[{"path":"p","after":1}]})",
       "missing field `before`"},
      {"field with null before",
       R"({"key":"k","op":"update","resource":"r","fields":[{"path":"p","before":null,"after":1,"x":2}]})", ""},
      {"unknown key passes", R"({"key":"k","op":"update","resource":"r","fields":[],"somethingElse":true})", ""},
      {"null resourceName", R"({"key":"k","op":"update","resource":"r","resourceName":null,"fields":[]})", ""},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"state":"validated","changes":[)") + c.text + "]}";
    auto r = read_response(text);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().detail();
      EXPECT_FALSE((*r->changes)[0].change.resource_name) << c.name;
    } else if (*c.error == '*') {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

ChangeBatch sample_batch() {
  ChangeBatch b;
  b.id = "b1";
  b.customer_id = "1234567890";
  b.account_name = "Shop";
  b.api_version = "v23";
  b.selections = {{"local:1", "@state", {nullptr, "new"}}};
  VerifiedChange v{keyword_create(), Json{{"keyword.text", nullptr}}, std::nullopt, std::nullopt};
  b.changes = {v};
  b.operations = Json::array({Json{{"adGroupCriterionOperation", Json{{"create", Json::object()}}}}});
  b.proof = "";
  return b;
}

TEST(GoogleAdsChangeRecords, BatchRoundTripsWithNullManagerAndCurrency) {
  ChangeBatch b = sample_batch();
  std::string text = to_json(b).dump();
  EXPECT_NE(text.find(R"("accountName":"Shop","managerId":null,"apiVersion":"v23","currency":null)"), std::string::npos)
      << text;
  auto back = read_batch(text);
  ASSERT_TRUE(back) << back.error().detail();
  EXPECT_EQ(to_json(*back).dump(), text);
  auto missing = read_batch(R"({"id":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `customerId`");
}

TEST(GoogleAdsChangeRecords, ResponseReadingTable) {
  const ReadCase cases[] = {
      {"state only", R"({"state":"rejected"})", ""},
      {"white space around", " {\"state\":\"confirmed\"}\n", ""},
      {"no state", R"({"proof":"p"})", "missing field `state`"},
      {"capital state", R"({"state":"Validated"})",
       "unknown variant `Validated`, expected one of `validated`, `dispatching`, `confirmed`, `rejected`, `unknown`, "
       "`unchanged`"},
      {"number", "5", "invalid type: integer `5`, expected struct Response"},
      {"trailing text", R"({"state":"validated"} x)", "trailing characters"},
      {"observed without key", R"({"state":"confirmed","observed":[{"values":{}}]})", "missing field `key`"},
  };
  for (const auto& c : cases) {
    auto r = read_response(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().detail();
      EXPECT_FALSE(r->proof || r->changes || r->operations || r->currency || r->message || r->observed) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(GoogleAdsChangeRecords, StatesAreCaseSensitive) {
  for (State s :
       {State::Validated, State::Dispatching, State::Confirmed, State::Rejected, State::Unknown, State::Unchanged})
    EXPECT_EQ(state_from_text(state_name(s)), s);
  EXPECT_FALSE(state_from_text("Confirmed"));
  EXPECT_FALSE(state_from_text("UNKNOWN"));
}

TEST(GoogleAdsChangeRecords, RequestBodies) {
  EXPECT_EQ(validate_request("v23", {}).dump(), R"({"action":"validate","apiVersion":"v23","changes":[]})");
  ChangeBatch b = sample_batch();
  Json publish = request(b, "publish", 1'767'225'600'123'999);
  EXPECT_EQ(publish["proof"], "");
  EXPECT_FALSE(publish.contains("dispatchedAt"));
  EXPECT_FALSE(publish["changes"][0].contains("current"));
  Json reconcile = request(b, "reconcile", 1'767'225'600'123'999);
  EXPECT_EQ(reconcile["dispatchedAt"], "2026-01-01T00:00:00.123Z");
  EXPECT_FALSE(reconcile.contains("proof"));
  EXPECT_FALSE(request(b, "reconcile", std::nullopt).contains("dispatchedAt"));
  EXPECT_EQ(millisecond_time(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_FALSE(millisecond_time(std::numeric_limits<std::int64_t>::max()));
}

TEST(GoogleAdsChangeRecords, ReceiptShowsADispatchingBatchAsUnknown) {
  ChangeBatch b = sample_batch();
  b.currency = "EUR";
  Json shown = to_json(receipt(b, State::Dispatching, "kept?"));
  EXPECT_EQ(shown["state"], "unknown");
  EXPECT_EQ(shown["message"], kMaybeReached);
  std::vector<std::string> keys;
  for (const auto& [k, v] : shown.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "customerId", "accountName", "changes", "operations", "currency",
                                            "state", "message"}));
  Json plain = to_json(receipt(sample_batch(), State::Validated, std::nullopt));
  EXPECT_EQ(plain["state"], "validated");
  EXPECT_TRUE(plain["message"].is_null());
  EXPECT_FALSE(plain.contains("currency"));
  EXPECT_EQ(to_json(receipt(b, State::Rejected, "no")).at("message"), "no");
}

TEST(GoogleAdsChangeRecords, EqualityIsKindAwareAndOrderFree) {
  EXPECT_FALSE(same_json(Json::parse("5"), Json::parse("5.0")));
  EXPECT_TRUE(same_json(Json::parse("5"), Json(std::int64_t{5})));
  EXPECT_TRUE(same_json(Json::parse(R"({"a":1,"b":[1,2]})"), Json::parse(R"({"b":[1,2],"a":1})")));
  EXPECT_FALSE(same_json(Json::parse("[1,2]"), Json::parse("[2,1]")));
  EXPECT_FALSE(same_json(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1.0})")));
  EXPECT_FALSE(same_json(Json::parse("-1"), Json::parse("-1.0")));
  EXPECT_FALSE(same_json(Json::parse("\"5\""), Json::parse("5")));
}

// Batches that touch every optional key and the texts that need escaping.
std::vector<ChangeBatch> written_batches() {
  std::vector<ChangeBatch> out{sample_batch()};
  ChangeBatch full = sample_batch();
  full.manager_id = "123-456-7890";
  full.currency = "EUR";
  full.account_name = "Caf\u00e9 \"Nord\"\\\t\x01\x7f";
  full.proof = "p/1\n";
  full.selections.push_back({"customers/1/adGroupCriteria/2~3", "cpc_bid_micros", {"1000000", Json(2.5)}});
  Change update{.key = "customers/1/adGroupCriteria/2~3",
                .op = Op::Update,
                .resource = "ad_group_criterion",
                .resource_name = "customers/1/adGroupCriteria/2~3",
                .owner = "customers/1/adGroupAds/2~4",
                .replaces = "r\u00fc",
                .fields = {{"final_urls", Json::array({"https://x.example/\u00e4"}), Json::array()},
                           {"cpc_bid_micros", -5, Json(0.1)},
                           {"url_custom_parameters", Json::parse(R"({"b":1,"a":[null,true]})"), nullptr}}};
  full.changes.push_back({update, Json::object(), "customers/1/adGroupCriteria/2~9",
                          Json::parse(R"({"cpc_bid_micros":"7","x":{"y":1e300}})")});
  Change bare{.key = "k", .op = Op::Remove, .resource = "campaign", .identity = std::vector<IdentityValue>{}};
  full.changes.push_back({bare, std::nullopt, std::nullopt, std::nullopt});
  full.operations = Json::parse(R"([{"a":{"create":{}}},{"b":1},{"c":"\u0000"}])");
  out.push_back(full);
  ChangeBatch empty = full;
  empty.changes.clear();
  empty.selections.clear();
  empty.operations = nullptr;
  out.push_back(empty);
  return out;
}

TEST(GoogleAdsChangeRecords, WrittenTextsAreTheDumpedDocuments) {
  const std::vector<std::optional<std::string>> messages{std::nullopt, "kept", "\xe2\x80\x99"};
  for (const auto& b : written_batches()) {
    std::vector<Change> changes;
    for (const auto& v : b.changes) changes.push_back(v.change);
    EXPECT_EQ(validate_body(b.api_version, changes), validate_request(b.api_version, changes).dump());
    EXPECT_EQ(batch_text(b), to_json(b).dump());
    for (std::optional<std::int64_t> at :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1'767'225'600'123'999}})
      for (std::string_view action : {"publish", "reconcile", "other"})
        EXPECT_EQ(request_body(b, action, at), request(b, action, at).dump()) << action;
    for (State s : {State::Validated, State::Dispatching, State::Confirmed, State::Unknown})
      for (const auto& m : messages)
        EXPECT_EQ(receipt_text(b, s, m),
                  to_json(receipt(b, s, m)).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Text that is not UTF-8 is refused where it is stored or sent, and
  // replaced where it is shown, as dumping does.
  ChangeBatch bad = sample_batch();
  bad.account_name = "\xff";
  bad.changes[0].change.key = "\xc3";
  EXPECT_THROW((void)batch_text(bad), Json::type_error);
  EXPECT_THROW((void)request_body(bad, "publish", std::nullopt), Json::type_error);
  EXPECT_EQ(receipt_text(bad, State::Confirmed, "\xfe"),
            to_json(receipt(bad, State::Confirmed, "\xfe")).dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(GoogleAdsChangeRecords, AReceiptWrittenFromTheStoredTextIsTheOneWrittenAnew) {
  const std::vector<std::optional<std::string>> messages{std::nullopt, "kept", "\xe2\x80\x99", "\xfe"};
  for (const auto& b : written_batches()) {
    BatchTextParts parts;
    const std::string stored = batch_text(b, &parts);
    EXPECT_EQ(stored, batch_text(b));
    for (State s :
         {State::Validated, State::Dispatching, State::Confirmed, State::Rejected, State::Unknown, State::Unchanged})
      for (const auto& m : messages)
        EXPECT_EQ(receipt_text(stored, parts, b, s, m), receipt_text(b, s, m)) << state_name(s);
  }
}

}  // namespace
}  // namespace tarvo_engine::google_ads_publish
