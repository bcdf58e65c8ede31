// The stored form of a destination sync's settings: what is always written,
// what only when set, and that it reads back as the same settings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/destinations/syncs.hpp"
#include "ingest/destination/sync.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace sync = tarvo_ingest::destination::sync;
using tarvo_engine::destinations::syncs::to_json;

TEST(DestinationSyncSettings, TheSevenAlwaysWrittenMembersComeAloneWhenNothingElseIsSet) {
  auto s = sync::read_settings(
      Json{{"object", "events"}, {"mode", "full_refresh"}, {"mapping", {{"event", {{"column", "name"}}}}}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(to_json(*s).dump(), R"({"object":"events","mode":"full_refresh","mapping":{"event":{"column":"name"}},)"
                                R"("properties":[],"cursor":null,"key":null,"sendNulls":false})");
}

TEST(DestinationSyncSettings, EveryMemberReadsBackAsWritten) {
  Json stored{{"object", "audience"},
              {"mode", "incremental"},
              {"mapping",
               {{"email",
                 {{"column", "mail"},
                  {"nullPolicy", {{"kind", "default"}, {"value", "n/a"}}},
                  {"transforms", Json::array({Json{{"op", "trim"}}, Json{{"op", "cast"}, {"to", "integer"}},
                                              Json{{"op", "split"}, {"delimiter", ","}}})}}},
                {"source", {{"value", "tarvo"}, {"nullPolicy", {{"kind", "send_null"}}}}}}},
              {"properties", {"plan"}},
              {"cursor", "updated_at"},
              {"key", "mail"},
              {"sendNulls", true},
              {"operation", "add"},
              {"phoneCountry", "FI"},
              {"target", {{"id", "42"}, {"name", "VIP"}}},
              {"settings", {{"consent", true}}},
              {"maxRemovalPercent", 20}};
  auto s = sync::read_settings(stored);
  ASSERT_TRUE(s) << s.error();
  auto written = to_json(*s);
  EXPECT_EQ(written, stored) << written.dump();
  auto again = sync::read_settings(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(to_json(*again), written);
}

TEST(DestinationSyncSettings, AnEmptyTargetIsAnEmptyObject) {
  EXPECT_EQ(to_json(sync::SyncTarget{}).dump(), "{}");
  EXPECT_EQ(to_json(sync::SyncTarget{.id = std::nullopt, .name = "New list"}).dump(), R"({"name":"New list"})");
  EXPECT_EQ(to_json(sync::MappedValue{.column = "email"}).dump(), R"({"column":"email"})");
  EXPECT_EQ(to_json(sync::NullPolicy{}).dump(), R"({"kind":"skip"})");
}

}  // namespace
