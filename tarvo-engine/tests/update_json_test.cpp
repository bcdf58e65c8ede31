#include <gtest/gtest.h>

#include "engine/update/update.hpp"

namespace {

using namespace tarvo_engine::update;

TEST(UpdateJson, StatusKeysOrderAndLeftOutKeys) {
  UpdateStatus s;
  EXPECT_EQ(status_json(s), R"({"holding":false,"ready":true,"running":[]})");
  s.holding = true;
  s.since = "2026-12-17T01:23:45Z";
  s.ready = false;
  s.running.push_back({"sync", "j1", "Shop", "2026-12-17T01:00:00Z", 42});
  s.running.push_back({"push", "j2", "BigQuery", "2026-12-17T01:00:01Z", std::nullopt});
  s.running.push_back({"identity", "identity", "Identity", std::nullopt, std::nullopt});
  s.running.push_back({"chat", "c1", "Weekly", std::nullopt, std::nullopt});
  EXPECT_EQ(status_json(s),
            R"({"holding":true,"since":"2026-12-17T01:23:45Z","ready":false,"running":[)"
            R"({"kind":"sync","id":"j1","name":"Shop","startedAt":"2026-12-17T01:00:00Z","lastDurationSeconds":42},)"
            R"({"kind":"push","id":"j2","name":"BigQuery","startedAt":"2026-12-17T01:00:01Z"},)"
            R"({"kind":"identity","id":"identity","name":"Identity"},)"
            R"({"kind":"chat","id":"c1","name":"Weekly"}]})");
}

TEST(UpdateJson, StoppedRoundTripsInCompactForm) {
  std::vector<Stopped> records = {{"sync", "j1", "s1", "schedule"}, {"push", "j2", "d1", "manual"}};
  auto text = stopped_json(records);
  EXPECT_EQ(text, R"([{"kind":"sync","job":"j1","owner":"s1","trigger":"schedule"},)"
                  R"({"kind":"push","job":"j2","owner":"d1","trigger":"manual"}])");
  auto back = parse_stopped(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].trigger, "manual");
  EXPECT_EQ(stopped_json({}), "[]");
}

TEST(UpdateJson, UnreadableRecords) {
  const char* bad[] = {
      "",
      "{}",
      "[1]",
      R"([{"kind":"sync","job":"j","owner":"o"}])",
      R"([{"kind":"sync","job":"j","owner":"o","trigger":7}])",
      R"([{"kind":"sync","kind":"push","job":"j","owner":"o","trigger":"t"}])",
      R"([] x)",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_stopped(text)) << text;
  auto extra = parse_stopped(R"(  [{"trigger":"t","owner":"o","job":"j","kind":"sync","more":1}] )");
  ASSERT_TRUE(extra);
  EXPECT_EQ((*extra)[0].owner, "o");
}

}  // namespace
