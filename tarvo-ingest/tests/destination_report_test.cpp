#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_rows_fixture.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/destination/follow_up.hpp"
#include "ingest/destination/report.hpp"
#include "ingest/destination/warehouse.hpp"
#include "ingest/template/templates.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace tarvo_ingest::destination::deliver;
using tarvo_ingest::error::ErrorKind;
using Json = nlohmann::ordered_json;

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.level + " " + l.text);
  return out;
}

}  // namespace

TEST(DeliveryReport, Thousands) {
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(1000), "1,000");
  EXPECT_EQ(thousands(-1000), "-1,000");
  EXPECT_EQ(thousands(1234567), "1,234,567");
  EXPECT_EQ(thousands(INT64_MAX), "9,223,372,036,854,775,807");
  EXPECT_EQ(thousands(INT64_MIN), "-9,223,372,036,854,775,808");
}

TEST(DeliveryReport, SummaryLines) {
  DeliveryTotals t;
  EXPECT_EQ(texts(summary_lines("X", t, std::nullopt)),
            std::vector<std::string>{"info X: 0 accepted, 0 rejected, 0 skipped."});
  t.accepted = 10;
  t.removals = 2;
  t.counts.unchanged = 5;
  EXPECT_EQ(texts(summary_lines("X", t, std::nullopt)),
            std::vector<std::string>{"info X: 10 accepted, 0 rejected, 0 skipped, 2 removed, 5 unchanged."});
  t = {};
  t.rejected = 1;
  t.unknown = 1200;
  t.skipped = {{"missing Email", 2}, {"could not build the row: x", 3}};
  t.left_out = {{"Phone: not a valid phone number", 4}};
  DeliveryStop stop{.kind = DeliveryErrorKind::Provider, .error = {.message = "HubSpot returned 503: down"}};
  EXPECT_EQ(texts(summary_lines("X", t, stop)),
            (std::vector<std::string>{"warn X: 0 accepted, 1 rejected, 5 skipped, 1,200 unknown.",
                                      "warn X: 4 values left out: Phone: not a valid phone number.",
                                      "warn X: stopped: HubSpot returned 503: down"}));
}

TEST(DeliveryReport, TheTotalsLineWarnsOfRowsNotKnownToHaveArrived) {
  struct Case {
    std::int64_t rejected, unknown;
    std::string line;
  } cases[] = {
      {0, 0, "info X: 3 accepted, 0 rejected, 0 skipped."},
      {1, 0, "warn X: 3 accepted, 1 rejected, 0 skipped."},
      {0, 9, "warn X: 3 accepted, 0 rejected, 0 skipped, 9 unknown."},
  };
  for (const auto& c : cases) {
    DeliveryTotals t;
    t.accepted = 3;
    t.rejected = c.rejected;
    t.unknown = c.unknown;
    EXPECT_EQ(texts(summary_lines("X", t, std::nullopt)), std::vector<std::string>{c.line});
  }
}

TEST(DeliveryReport, TotalsJsonAndKinds) {
  DeliveryTotals t;
  t.skipped = {{"b", 3}, {"a", 2}};
  t.target_status = TargetStatus{.size_min = 1000, .size_max = 5000, .read_at = "2026-12-17T00:44:21Z"};
  EXPECT_EQ(
      to_json(t).dump(),
      R"({"input":0,"pending":0,"unchanged":0,"duplicates":0,"removed":0,"noKey":0,"noCursor":0,"parked":0,)"
      R"("sent":0,"accepted":0,"rejected":0,"unknown":0,"skipped":{"a":2,"b":3},"leftOut":{},"requests":0,)"
      R"("batches":0,"removals":0,"unremovable":0,"targetStatus":{"sizeMin":1000,"sizeMax":5000,"readAt":"2026-12-17T00:44:21Z"}})");
  EXPECT_FALSE(to_json(DeliveryTotals{}).contains("targetStatus"));
  struct Case {
    ErrorKind category;
    std::string kind;
  };
  for (const auto& c : std::vector<Case>{{ErrorKind::Auth, "credentials"},
                                         {ErrorKind::Permission, "credentials"},
                                         {ErrorKind::Config, "mapping"},
                                         {ErrorKind::Schema, "data"},
                                         {ErrorKind::Timeout, "provider"},
                                         {ErrorKind::Capacity, "engine"},
                                         {ErrorKind::Canceled, "provider"},
                                         {ErrorKind::Empty, "provider"}})
    EXPECT_EQ(kind_text(kind_of(c.category)), c.kind);
}

TEST(DeliveryReport, RemovalLimit) {
  EXPECT_FALSE(removal_refused(10, 100, 10));
  EXPECT_TRUE(removal_refused(11, 100, 10));
  EXPECT_TRUE(removal_refused(1, 1, 0));
  EXPECT_FALSE(removal_refused(5, 0, 0));
  EXPECT_FALSE(removal_refused(INT64_MAX, INT64_MAX, 100));
  EXPECT_TRUE(removal_refused(INT64_MAX, INT64_MAX / 2, 100));
}

TEST(DeliveryFollowUp, ReceiptsMoveFailedRecordsToRejected) {
  // Conversions are ingested as audience members are: the answer is a
  // request id, and what failed is read from its status.
  const auto& objects = find_bundled("google_ads")->objects;
  ASSERT_EQ(objects[1].first, "conversions");
  ASSERT_TRUE(objects[1].second.response.receipt);
  EXPECT_EQ(objects[1].second.response.receipt->request.url, "requestStatus:retrieve");
  EXPECT_EQ(objects[1].second.response.receipt->id, "requestId");
  Failures events;
  add_failures(*objects[1].second.response.receipt, Json::parse(R"({"requestStatusPerDestination":[
      {"requestStatus":"FAILED","errorInfo":{"errorCounts":[{"recordCount":"2","reason":"INVALID_CONVERSION_ACTION"}]}}]})"),
               events);
  EXPECT_EQ(events, (Failures{{"INVALID_CONVERSION_ACTION", 2}}));

  const auto& audience = objects[0].second;
  const auto& receipt = *audience.response.receipt;
  EXPECT_TRUE(
      still_pending(receipt, Json::parse(R"({"requestStatusPerDestination":[{"requestStatus":"PROCESSING"}]})")));
  EXPECT_FALSE(still_pending(receipt, Json::parse(R"({"requestStatusPerDestination":[{"requestStatus":3}]})")));
  Failures failures;
  add_failures(receipt,
               Json::parse(R"({"requestStatusPerDestination":[{"requestStatus":"DONE","errorInfo":{"errorCounts":[
      {"recordCount":3,"reason":"INVALID_EMAIL"},{"recordCount":"4","reason":"INVALID_EMAIL"},{"recordCount":1.5},
      {"recordCount":"12"}]}}]})"),
               failures);
  EXPECT_EQ(failures, (Failures{{"INVALID_EMAIL", 7}, {"unknown reason", 12}}));
  DeliveryTotals t;
  t.accepted = 5;
  auto lines = apply_failures("L", failures, 2, t);
  EXPECT_EQ(t.accepted, 0);
  EXPECT_EQ(t.rejected, 5);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{
                              "warn L: 7 records failed: INVALID_EMAIL.", "warn L: 12 records failed: unknown reason.",
                              "info L: 2 batches are still being processed; their rows count as accepted."}));
}

TEST(DeliveryFollowUp, FailureCountsPastTheLargestNumberStopThere) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  ReceiptSpec receipt;
  receipt.status = "status";
  receipt.failures = "errors";
  receipt.count = "count";
  receipt.reason = "reason";
  struct Case {
    const char* name;
    const char* answer;
    Failures failures;
  } cases[] = {
      {"one reason",
       R"({"status":"DONE","errors":[{"count":9223372036854775807,"reason":"A"},{"count":1,"reason":"A"}]})",
       {{"A", kMost}}},
      {"two reasons",
       R"({"status":"DONE","errors":[{"count":"9223372036854775807","reason":"A"},{"count":9223372036854775807,"reason":"B"}]})",
       {{"A", kMost}, {"B", kMost}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Failures failures;
    add_failures(receipt, Json::parse(c.answer), failures);
    EXPECT_EQ(failures, c.failures);
    // Every accepted record failed: all of them move to rejected.
    DeliveryTotals t;
    t.accepted = 5;
    t.rejected = 1;
    apply_failures("L", failures, 0, t);
    EXPECT_EQ(t.accepted, 0);
    EXPECT_EQ(t.rejected, 6);
  }
}

TEST(DeliveryFollowUp, ListFigures) {
  tarvo_ingest::template_::Templates templates;
  TargetStatusSpec spec{
      .match_rate = "{{ response.rate }}", .size_min = "{{ response.lo }}", .size_max = "{{ response.hi }}"};
  auto f = read_figures("L", spec, templates, Json::object(), R"({"rate":62.5,"lo":1000,"hi":5000})",
                        "2026-12-17T00:44:21Z");
  ASSERT_TRUE(f.line);
  EXPECT_EQ(f.line->text, "L: match rate 62.5%, size 1,000\u20135,000.");
  EXPECT_EQ(f.status.match_rate, 62.5);
  f = read_figures("L", spec, templates, Json::object(), R"({"rate":80,"lo":1999.9,"hi":1999})", "t");
  EXPECT_EQ(f.line->text, "L: match rate 80%, size 1,999.");
  f = read_figures("L", spec, templates, Json::object(), R"({"lo":-3,"hi":5000})", "t");
  EXPECT_EQ(f.line->text, "L: size 5,000.");
  f = read_figures("L", spec, templates, Json::object(), "not json", "t");
  EXPECT_FALSE(f.line);
  EXPECT_FALSE(f.status.match_rate || f.status.size_min || f.status.size_max);
  EXPECT_EQ(f.status.read_at, "t");
  // An answer nested past any answer's depth holds no figures.
  f = read_figures("L", spec, templates, Json::object(), std::string(200000, '[') + std::string(200000, ']'), "t");
  EXPECT_FALSE(f.line);
  EXPECT_FALSE(f.status.match_rate || f.status.size_min || f.status.size_max);
}

TEST(DeliveryWarehouseAccess, StepsRefreshOnlyWhenTheyReadTheInput) {
  auto hook = std::make_shared<RefreshHook>();
  int refreshed = 0;
  bool fail = false;
  hook->fn = [&](duck::Connection&) -> std::expected<void, errs::Error> {
    ++refreshed;
    if (fail) return std::unexpected(errs::Error("the input moved"));
    return {};
  };
  DeliveryWarehouse wh(destination_test::memory_warehouse(), hook);
  auto one = [](duck::Connection& c) -> std::expected<int, errs::Error> {
    auto r = c.query("SELECT 1");
    if (!r) return std::unexpected(std::move(r.error()));
    return 1;
  };
  EXPECT_EQ(wh.step(false, one), 1);
  EXPECT_EQ(refreshed, 0);
  EXPECT_EQ(wh.step(true, one), 1);
  EXPECT_EQ(refreshed, 1);
  fail = true;
  auto failed = wh.step(true, one);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the input moved");
  auto back = unwrap_warehouse(std::move(wh));
  EXPECT_TRUE(back.query("SELECT 1"));
  DeliveryWarehouse plain(destination_test::memory_warehouse());
  EXPECT_EQ(plain.step(true, one), 1);
}
