// What a removed source or model leaves of the destination syncs that read
// it: the syncs go with it, and so does what they kept of the rows they sent
// (the keys, hashes and bodies), their rejections and their cursors.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/destination/bookkeeping.hpp"
#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;

class RemovedInputs : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    open();
    source = add_csv_source("email,amount\nada@shop.test,10\nben@shop.test,7\n", "Leads", "leads");
    ASSERT_FALSE(source.empty());
    table = raw_table(source);
    auto made =
        call("POST", "/v1/models", Json{{"name", "Leads copy"}, {"sql", "SELECT * FROM raw.\"" + table + "\""}}.dump());
    ASSERT_EQ(made.status / 100, 2u) << made.body;
    model = Json::parse(made.body)["id"];
    control(
        "INSERT INTO destinations (id, name, connector, created_at, updated_at) VALUES ('d1', 'CRM', 'x', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    control(fmt::format(
        "INSERT INTO destination_syncs (id, destination_id, name, source_id, source_table, settings, created_at, "
        "updated_at) VALUES ('of-source', 'd1', 'raw', {}, {}, '{{}}', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z')",
        sqltext::literal(source), sqltext::literal(table)));
    control(fmt::format(
        "INSERT INTO destination_syncs (id, destination_id, name, model_id, settings, created_at, updated_at) VALUES "
        "('of-model', 'd1', 'copy', {}, '{{}}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        sqltext::literal(model)));
    // What each sync, and one that stays, kept of a run.
    auto writer = state_->workspace().warehouse();
    ASSERT_TRUE(tarvo_ingest::destination::rows::ensure_state(*writer));
    for (const char* sync : {"of-source", "of-model", "other"}) {
      auto kept = writer->query(fmt::format(
          "INSERT INTO _tarvo_destinations.sent VALUES ({0}, 'ada@shop.test', 'h', TIMESTAMP '2026-01-01', "
          "'{{\"email\":\"ada@shop.test\"}}'); INSERT INTO _tarvo_destinations.cursors VALUES ({0}, '2026-01-01', "
          "TIMESTAMP '2026-01-01')",
          sqltext::literal(sync)));
      ASSERT_TRUE(kept) << kept.error().chain();
    }
  }

  void control(const std::string& sql) {
    auto done = state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }

  std::vector<std::string> kept() {
    return hand(
        "SELECT sync_id FROM _tarvo_destinations.sent UNION ALL SELECT sync_id || ' cursor' FROM "
        "_tarvo_destinations.cursors ORDER BY 1");
  }

  std::string source, table, model;
};

TEST_F(RemovedInputs, ADeletedModelsSyncsForgetWhatTheySent) {
  ASSERT_EQ(call("DELETE", "/v1/models/" + model).status, 204u);
  EXPECT_EQ(kept(), (std::vector<std::string>{"of-source", "of-source cursor", "other", "other cursor"}));
}

TEST_F(RemovedInputs, ARemovedSourcesSyncsAndItsModelsSyncsForgetWhatTheySent) {
  // The source's own models' syncs too: a model of the source is made here
  // as a connector's models are, owned by it.
  control(
      fmt::format("UPDATE models SET source_id = {} WHERE id = {}", sqltext::literal(source), sqltext::literal(model)));
  ASSERT_EQ(call("DELETE", "/v1/sources/" + source).status, 204u);
  EXPECT_EQ(kept(), (std::vector<std::string>{"other", "other cursor"}));
}

}  // namespace
