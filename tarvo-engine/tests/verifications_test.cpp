#include "engine/control/verifications.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/verify/verification.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using json = nlohmann::ordered_json;
using tarvo_ingest::verify::DayCheck;
using tarvo_ingest::verify::MetricCheck;
using tarvo_ingest::verify::Verification;
using tarvo_ingest::verify::VerificationStatus;

class Verifications : public test::ControlFixture {
 protected:
  void SetUp() override {
    test::ControlFixture::SetUp();
    for (const char* id : {"s1", "s2"}) {
      exec(std::string("INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('") + id +
           "', 'S', 'stripe', 't', 't')");
    }
  }
};

Verification outcome(std::string name) {
  Verification v;
  v.name = std::move(name);
  v.label = "Revenue";
  v.first_day = "2026-01-01";
  v.last_day = "2026-01-07";
  v.tolerance = 0.5;
  v.settling_from = "2026-01-05";
  v.status = VerificationStatus::Passed;
  return v;
}

std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(VerificationJson, KeysInOrderAndOptionalTail) {
  Verification v = outcome("revenue");
  EXPECT_EQ(keys(verification_json(v)), (std::vector<std::string>{"name", "label", "firstDay", "lastDay", "tolerance",
                                                                  "settlingFrom", "status", "metrics"}));
  v.message = "ok";
  v.left_out = {"refunds"};
  auto j = verification_json(v);
  EXPECT_EQ(keys(j).back(), "leftOut");
  EXPECT_EQ(keys(j)[keys(j).size() - 2], "message");
  EXPECT_EQ(j["leftOut"], json::array({"refunds"}));
}

TEST(VerificationJson, NonFiniteAndAbsentNumbersAreNull) {
  Verification v = outcome("r");
  v.tolerance = std::numeric_limits<double>::infinity();
  v.status = VerificationStatus::Failed;
  MetricCheck m{"orders", VerificationStatus::Error, 10, 9, std::nullopt, {}};
  m.daily.push_back(
      DayCheck{"2026-01-01", 5, std::numeric_limits<double>::quiet_NaN(), 99.5, VerificationStatus::Skipped});
  v.metrics.push_back(m);
  auto j = verification_json(v);
  EXPECT_TRUE(j["tolerance"].is_null());
  EXPECT_EQ(j["status"], "failed");
  const json& metric = j["metrics"][0];
  EXPECT_EQ(keys(metric), (std::vector<std::string>{"name", "status", "source", "local", "matchPct", "daily"}));
  EXPECT_EQ(metric["status"], "error");
  EXPECT_TRUE(metric["matchPct"].is_null());
  const json& day = metric["daily"][0];
  EXPECT_EQ(keys(day), (std::vector<std::string>{"day", "source", "local", "matchPct", "status"}));
  EXPECT_TRUE(day["local"].is_null());
  EXPECT_EQ(day["matchPct"], 99.5);
  EXPECT_EQ(day["status"], "skipped");
}

TEST_F(Verifications, StoresAndListsNewestFirst) {
  freeze_clock(test::utc(2026, 1, 8, 6, 0, 0));
  ASSERT_TRUE(add_verification(db(), "s1", "job-1", outcome("first")));
  ASSERT_TRUE(add_verification(db(), "s1", std::nullopt, outcome("second")));
  EXPECT_EQ(text("SELECT name || ' ' || status || ' ' || checked_at FROM verifications ORDER BY id LIMIT 1"),
            "first passed 2026-01-08T06:00:00Z");
  auto list = verifications(db(), "s1", 10);
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["name"], "second");
  EXPECT_TRUE((*list)[0]["jobId"].is_null());
  EXPECT_EQ((*list)[1]["jobId"], "job-1");
  EXPECT_EQ((*list)[1]["checkedAt"], "2026-01-08T06:00:00Z");
  auto k = keys((*list)[1]);
  EXPECT_EQ(std::vector<std::string>(k.end() - 3, k.end()), (std::vector<std::string>{"id", "jobId", "checkedAt"}));
  EXPECT_LT((*list)[1]["id"].get<std::int64_t>(), (*list)[0]["id"].get<std::int64_t>());
  auto one = verifications(db(), "s1", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(Verifications, KeepsTheNewest100PerSource) {
  ASSERT_TRUE(add_verification(db(), "s2", std::nullopt, outcome("other")));
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(add_verification(db(), "s1", std::nullopt, outcome(std::to_string(i))));
  auto list = verifications(db(), "s1", 200);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front()["name"], "100");
  EXPECT_EQ(list->back()["name"], "1");
  EXPECT_EQ(verifications(db(), "s2", 200)->size(), 1u);
}

TEST_F(Verifications, UnreadableOrOddResultsStillList) {
  ASSERT_TRUE(add_verification(db(), "s1", "j", outcome("x")));
  struct Case {
    const char* result;
    std::vector<std::string> keys;
  } cases[] = {
      {"not json", {"id", "jobId", "checkedAt"}},
      {R"({"a":1,"id":"old"})", {"a", "id", "jobId", "checkedAt"}},
  };
  for (const auto& c : cases) {
    exec(std::string("UPDATE verifications SET result = '") + c.result + "'");
    auto list = verifications(db(), "s1", 5);
    ASSERT_TRUE(list);
    EXPECT_EQ(keys((*list)[0]), c.keys) << c.result;
    EXPECT_TRUE((*list)[0]["id"].is_number_integer());
  }
  exec("UPDATE verifications SET result = '[1,2]'");
  EXPECT_EQ((*verifications(db(), "s1", 5))[0], json::array({1, 2})) << "a non-object comes back unchanged";
}

TEST_F(Verifications, FailedStoreAddsNothing) {
  auto r = add_verification(db(), "no-such-source", std::nullopt, outcome("x"));
  ASSERT_FALSE(r) << "the source's foreign key refuses the row";
  EXPECT_EQ(count("SELECT COUNT(*) FROM verifications"), 0);
}

}  // namespace
}  // namespace tarvo_engine::control
