// The pull's reads of the Google Ads API against a stand-in that answers as
// Google's public reference describes googleAdsFields:search and
// customers/{id}/googleAds:search: pages with nextPageToken, rows keyed by
// the resource in lowerCamelCase, errors with details.
#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_pull/pull.hpp"
#include "engine/google_ads_pull/reads.hpp"

namespace gp = tarvo_engine::google_ads_pull;
namespace gt = tarvo_engine::google_ads_types;
using Json = nlohmann::ordered_json;

namespace {

struct Sent {
  std::string path;
  Json body;
  long long limit;
};

// Answers queued per request, in order; every request is noted.
struct FakeGoogle {
  std::deque<std::expected<gp::PostAnswer, errs::Error>> answers;
  std::vector<Sent> sent;

  void then(unsigned status, std::string body) { answers.push_back(gp::PostAnswer{status, std::move(body)}); }
  gp::Post post() {
    return [this](std::string_view path, std::string_view body,
                  std::chrono::seconds limit) -> std::expected<gp::PostAnswer, errs::Error> {
      sent.push_back({std::string(path), Json::parse(body), static_cast<long long>(limit.count())});
      if (answers.empty()) return gp::PostAnswer{200, R"({"results":[]})"};
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
};

gt::TypeList types() {
  gt::TypeList t;
  t.format = 1;
  t.api_version = "v23";
  auto add = [&](std::string name, std::vector<std::string> paths) {
    gt::ResourceType r{name, std::nullopt, {}, {}};
    for (auto& p : paths) r.fields.push_back({p, gt::FieldKind::Text, {}, false, gt::FieldAccess::Editable});
    t.resources[name] = r;
  };
  add("campaign_budget", {"resource_name", "amount_micros"});
  add("campaign", {"resource_name", "name", "status"});
  add("campaign_criterion", {"resource_name", "campaign"});
  add("ad_group", {"resource_name", "campaign", "name"});
  add("ad_group_criterion", {"resource_name", "ad_group", "keyword.text"});
  add("ad_group_ad", {"resource_name", "ad_group"});
  t.selectable = std::set<std::string>{};
  for (const auto& [name, r] : t.resources)
    for (const auto& f : r.fields) t.selectable->insert(name + "." + f.path);
  return t;
}

const gp::PullPlanEntry& entry(std::string_view resource) {
  for (const auto& e : gp::pull_plan())
    if (e.resource == resource) return e;
  throw std::logic_error("no such plan entry");
}

}  // namespace

TEST(GoogleAdsReads, PageCheck) {
  struct Case {
    const char* page;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"results":[]})", true},
      {R"({"results":[{}],"nextPageToken":"t"})", true},
      {R"({"results":[],"nextPageToken":"t"})", false},
      {R"({"results":[],"nextPageToken":""})", true},
      {R"({"fieldMask":"campaign.name"})", true},
      {R"({"fieldMask":"campaign.name","nextPageToken":"t"})", false},
      {R"({"results":{}})", false},
      {R"({})", false},
      {R"({"results":[{}],"nextPageToken":5})", false},
  };
  for (const auto& c : cases) {
    auto r = gp::validate_response(Json::parse(c.page));
    EXPECT_EQ(r.has_value(), c.ok) << c.page;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Google returned an unexpected Google Ads response. Try pulling again.");
    }
  }
}

TEST(GoogleAdsReads, SelectableFieldsOverPages) {
  FakeGoogle google;
  google.then(200, R"({"results":[{"name":"campaign.name","selectable":true},{"name":"campaign.id","selectable":false},
      {"name":"campaign.status"},{"name":7,"selectable":true}],"nextPageToken":"p2"})");
  google.then(200, R"({"results":[{"resourceName":"googleAdsFields/campaign.status","name":"campaign.status",
      "selectable":true}],"nextPageToken":""})");
  auto names = gp::read_selectable(google.post(), "v23");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::set<std::string>{"campaign.name", "campaign.status"}));
  ASSERT_EQ(google.sent.size(), 2u);
  EXPECT_EQ(google.sent[0].path, "v23/googleAdsFields:search");
  EXPECT_EQ(
      google.sent[0].body.dump(),
      R"({"query":"SELECT name, selectable WHERE category = 'ATTRIBUTE' AND selectable = true","pageSize":10000})");
  EXPECT_EQ(google.sent[1].body["pageToken"], "p2");
  EXPECT_EQ(google.sent[0].limit, 60);

  struct Case {
    std::expected<gp::PostAnswer, errs::Error> answer;
    const char* message;
  };
  const std::vector<Case> cases = {
      {gp::PostAnswer{403, "not json at all"},
       "Google did not say which Google Ads fields can be pulled (403 Forbidden)."},
      {gp::PostAnswer{200, R"({"results":{}})"}, "Google returned an unreadable Google Ads field list."},
      {gp::PostAnswer{200, R"({})"}, "Google listed no Google Ads fields that can be pulled."},
      {std::unexpected(errs::Error("connection refused")),
       "Could not reach Google to read which Google Ads fields can be pulled."},
  };
  for (const auto& c : cases) {
    FakeGoogle failing;
    failing.answers.push_back(c.answer);
    auto r = gp::read_selectable(failing.post(), "v23");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(GoogleAdsReads, SearchFailures) {
  const auto t = types();
  struct Case {
    const char* what;
    std::expected<gp::PostAnswer, errs::Error> answer;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"top-level message",
       gp::PostAnswer{400, R"({"error":{"code":400,"message":"Request contains an invalid argument."}})"},
       "Google Ads did not send the campaign criterion objects: Request contains an invalid argument."},
      {"details first",
       gp::PostAnswer{
           400, R"({"error":{"message":"outer","details":[{"errors":[{"message":"Field is not selectable."}]}]}})"},
       "Google Ads did not send the campaign criterion objects: Field is not selectable."},
      {"details not text",
       gp::PostAnswer{400, R"({"error":{"message":"outer","details":[{"errors":[{"message":5}]}]}})"},
       "Google Ads did not send the campaign criterion objects: no reason given"},
      {"not json", gp::PostAnswer{500, "<html>"}, "Google returned an unreadable Google Ads answer."},
      {"down", std::unexpected(errs::Error("timed out")), "Could not reach Google Ads. Try pulling again."},
      {"empty page with a token", gp::PostAnswer{200, R"({"results":[],"nextPageToken":"t"})"},
       "Google returned an unexpected Google Ads response. Try pulling again."},
      {"bad row", gp::PostAnswer{200, R"({"results":[{"campaignCriterion":{"resourceName":"x"}}]})"},
       "Google returned an unexpected campaign_criterion row."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGoogle google;
    google.answers.push_back(c.answer);
    std::vector<tarvo_engine::control::google_ads::MirroredObject> out;
    auto r = gp::search(google.post(), t, entry("campaign_criterion"), "SELECT", "1234567890", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A page nested deeper than any answer of Google's is refused as unreadable
// wherever the depth lies, whatever its status: its values are never copied
// or written, which the library does recursively.
TEST(GoogleAdsReads, APageNestedTooDeepIsUnreadable) {
  auto nested = [](int depth, const char* open, const char* close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::string row = R"({"results":[{"campaignBudget":{"resourceName":"customers/1/campaignBudgets/1",)";
  const std::vector<std::pair<unsigned, std::string>> pages = {
      {200, row + R"("amountMicros":)" + nested(200, "[", "]") + "}}]}"},
      {200, row + R"("amountMicros":)" + nested(200, R"({"a":)", "}") + "}}]}"},
      {200, row + R"("unknown":)" + nested(200, R"({"a":)", "}") + "}}]}"},
      {500, R"({"error":{"message":)" + nested(200, "[", "]") + "}}"},
  };
  for (const auto& [status, body] : pages) {
    SCOPED_TRACE(body.substr(0, 120));
    FakeGoogle google;
    google.then(200, row + R"("amountMicros":"5000000"}}],"nextPageToken":"p2"})");
    google.then(status, body);
    std::vector<tarvo_engine::control::google_ads::MirroredObject> out;
    auto r = gp::search(google.post(), types(), entry("campaign_budget"), "SELECT", "1", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Google returned an unreadable Google Ads answer.");
    EXPECT_EQ(google.sent.size(), 2u);
  }
  // As deep as a row of Google's goes, a page reads.
  FakeGoogle google;
  google.then(200, row + R"("amountMicros":)" + nested(40, "[", "]") + "}}]}");
  std::vector<tarvo_engine::control::google_ads::MirroredObject> out;
  ASSERT_TRUE(gp::search(google.post(), types(), entry("campaign_budget"), "SELECT", "1", out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].google.get()["amount_micros"].dump(), nested(40, "[", "]"));
}

TEST(GoogleAdsReads, TheAccountInPlanOrderOverPages) {
  FakeGoogle google;
  google.then(200, R"({"fieldMask":"campaignBudget.resourceName"})");
  google.then(200, R"({"results":[{"campaign":{"resourceName":"customers/1234567890/campaigns/1","name":"Spring",
      "status":"ENABLED"}}],"nextPageToken":"c2","fieldMask":"campaign.resourceName,campaign.name,campaign.status"})");
  google.then(200, R"({"results":[{"campaign":{"resourceName":"customers/1234567890/campaigns/2","name":"Autumn"}}]})");
  google.then(200, R"({"results":[]})");
  google.then(200, R"({"results":[{"adGroup":{"resourceName":"customers/1234567890/adGroups/3",
      "campaign":"customers/1234567890/campaigns/1","name":"Shoes"},"campaign":{"resourceName":"x"}}]})");
  auto objects = gp::read_account(google.post(), types(), "1234567890");
  ASSERT_TRUE(objects) << objects.error().message();
  std::vector<std::string> names;
  for (const auto& o : *objects) names.push_back(o.resource + " " + o.resource_name + " " + o.parent.value_or("-"));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "campaign customers/1234567890/campaigns/1 -", "campaign customers/1234567890/campaigns/2 -",
                       "ad_group customers/1234567890/adGroups/3 customers/1234567890/campaigns/1"}));
  ASSERT_EQ(google.sent.size(), 7u);
  EXPECT_EQ(google.sent[0].path, "v23/customers/1234567890/googleAds:search");
  EXPECT_EQ(google.sent[0].body.dump(),
            R"({"query":"SELECT campaign_budget.resource_name, campaign_budget.amount_micros FROM campaign_budget )"
            R"(WHERE campaign_budget.status != 'REMOVED'"})");
  EXPECT_EQ(google.sent[2].body["pageToken"], "c2");
  EXPECT_EQ(google.sent[2].body["query"], google.sent[1].body["query"]);
  EXPECT_EQ(google.sent[0].limit, 120);

  // A kind the list lacks is refused before anything is asked.
  auto without = types();
  without.resources.erase("campaign");
  FakeGoogle untouched;
  std::vector<tarvo_engine::control::google_ads::MirroredObject> none;
  EXPECT_EQ(gp::search(untouched.post(), without, entry("campaign"), "SELECT", "1", none).error().message(),
            "Google Ads has no type campaign.");
  EXPECT_TRUE(untouched.sent.empty());

  // Without the selectable set nothing is asked.
  auto unready = types();
  unready.selectable.reset();
  FakeGoogle idle;
  EXPECT_EQ(gp::read_account(idle.post(), unready, "1234567890").error().message(),
            "Google has not said which Google Ads fields can be pulled.");
  EXPECT_TRUE(idle.sent.empty());
}

TEST(GoogleAdsReads, CustomerIdsManagersAndFailureSentences) {
  struct Id {
    const char* config;
    const char* id;  // nullptr: refused
  };
  const std::vector<Id> ids = {
      {R"({"customer_id":"1234567890"})", "1234567890"},
      {R"({"customer_id":"123456"})", "123456"},
      {R"({"customer_id":"123456789012"})", "123456789012"},
      {R"({"customer_id":"1234567890123"})", nullptr},
      {R"({"customer_id":"12345"})", nullptr},
      {R"({"customer_id":"123-456-7890"})", nullptr},
      {R"({"customer_id":1234567890})", nullptr},
      {R"({})", nullptr},
  };
  for (const auto& c : ids) {
    auto id = gp::customer_id(Json::parse(c.config));
    EXPECT_EQ(id, c.id ? std::optional<std::string>(c.id) : std::nullopt) << c.config;
  }
  EXPECT_EQ(gp::manager(Json::parse(R"({"login_customer_id":"9876543210"})")).value(), "9876543210");
  EXPECT_EQ(gp::manager(Json::parse(R"({"login_customer_id":""})")).value(), std::nullopt);
  EXPECT_EQ(gp::manager(Json::parse(R"({})")).value(), std::nullopt);
  EXPECT_EQ(gp::manager(Json::parse(R"({"login_customer_id":"98765\r\nX-Other: 1"})")).error().message(),
            "This Source has no Google Ads customer ID. Open the Source to reconnect it.");

  struct Sentence {
    const char* reason;
    const char* shown;
  };
  const std::vector<Sentence> sentences = {
      {"Google took too long to respond.",
       "Google\u2019s copy could not be read. Google took too long to respond. Your previous objects and edits were "
       "kept. Try pulling again."},
      {"Could not reach Google Ads. Try pulling again.",
       "Google\u2019s copy could not be read. Could not reach Google Ads. Your previous objects and edits were kept. "
       "Try pulling again."},
      {"  no reason given ",
       "Google\u2019s copy could not be read. no reason given. Your previous objects and edits were kept. Try pulling "
       "again."},
      {"", "Google\u2019s copy could not be read. . Your previous objects and edits were kept. Try pulling again."},
  };
  for (const auto& s : sentences) EXPECT_EQ(gp::read_failed(s.reason), s.shown) << s.reason;
}
