// What an identity run publishes, by the full road and then by the patch
// road after one record changed: every published table whole, each person
// once, the identifiers on the persons their records name.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "contracts/ids.hpp"
#include "duck/duck.hpp"
#include "engine/control/models.hpp"
#include "engine/control/settings.hpp"
#include "engine/identity_run/identity.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "slog/slog.hpp"
#include "support/process.hpp"

namespace {

namespace identity = tarvo_engine::identity;
namespace control = tarvo_engine::control;

constexpr std::int64_t kPersons = 1500;
constexpr std::int64_t kRecords = kPersons * 3;

// Three records a person, one from each source: the source's own user id
// and the person's e-mail, which joins them; 20 properties each.
std::string records_sql() {
  return fmt::format(
      "CREATE SCHEMA IF NOT EXISTS models;\n"
      "CREATE OR REPLACE TABLE models.customer_source_records AS\n"
      "SELECT r AS n, 'src' || s AS source_id, 'src' || s || ':customers' AS model_id, 'r' || r AS record_key,\n"
      "  'src' || s || ':v1' AS model_version,\n"
      "  [{{'id_system': 'src' || s || '_user_id', 'scope': 'source/src' || s, 'value': 'c' || r}},\n"
      "   {{'id_system': 'email', 'scope': 'account', 'value': 'user' || p || '@example.com'}}] AS identifiers,\n"
      "  CAST(NULL AS VARCHAR) AS email, CAST(NULL AS VARCHAR) AS phone, 'First' || p AS first_name,\n"
      "  'Last' || p AS last_name, CAST(NULL AS VARCHAR) AS full_name,\n"
      "  {{'country': 'DE', 'region': NULL, 'city': 'Berlin', 'postal_code': CAST(10000 + p % 1000 AS "
      "VARCHAR)}}::STRUCT(country VARCHAR, region VARCHAR, city VARCHAR, postal_code VARCHAR) AS geo,\n"
      "  TIMESTAMP '2024-01-01' + to_seconds(r % 100000) AS source_created_at,\n"
      "  TIMESTAMP '2025-01-01' + to_seconds(r) AS last_activity_at,\n"
      "  CAST(json_object('plan', 'p' || (r % 7), 'orders', r % 13, 'vip', r % 11 = 0, 'note', repeat('n', 40 + r % "
      "9)) AS JSON) AS properties,\n"
      "  TIMESTAMP '2025-02-01' + to_seconds(r) AS source_updated_at,\n"
      "  TIMESTAMP '2025-06-01' AS ingested_at, false AS is_deleted, md5('r' || r) AS row_hash,\n"
      "  TIMESTAMP '2025-06-01' AS changed_at\n"
      "FROM (SELECT range AS r, range // 3 AS p, range % 3 AS s FROM range({}));",
      kRecords);
}

class IdentityPublish : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    {
      auto writer = state_->workspace().warehouse();
      auto made = writer->query(records_sql());
      ASSERT_TRUE(made) << made.error().chain();
    }
    control::Model base;
    base.id = tarvo_contracts::ids::new_uuid();
    base.name = "Customer source records";
    base.slug = "customer_source_records";
    base.sql = "SELECT * FROM models.customer_source_records";
    base.materialization = "view";
    base.status = "valid";
    base.created_at = base.updated_at = "2026-01-01T00:00:00Z";
    base.tarvo_model = "customer_source_records";
    ASSERT_TRUE(control::insert_model(state_->control(), base));
  }

  std::int64_t count(const std::string& sql) {
    auto reader = state_->workspace().reader();
    EXPECT_TRUE(reader) << reader.error().chain();
    if (!reader) return -1;
    auto r = reader->query(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().chain();
    if (!r) return -1;
    auto v = r->int64(0, 0);
    return v && *v ? **v : -1;
  }

  void change(const std::string& sql) {
    auto writer = state_->workspace().warehouse();
    auto r = writer->query(sql);
    ASSERT_TRUE(r) << r.error().chain();
  }
};

TEST_F(IdentityPublish, AFullRunAndThenAPatchPublishEveryRowOfEveryTable) {
  auto full = identity::run(*state_);
  ASSERT_TRUE(full) << full.error().chain();
  ASSERT_TRUE(*full);
  EXPECT_EQ((*full)->records, static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ((*full)->profiles, static_cast<std::uint64_t>(kPersons));
  EXPECT_EQ((*full)->identifiers, static_cast<std::uint64_t>(kRecords + kPersons));

  // A person's records, identifiers and properties, with the expected counts
  // for the run just made and then for the patch.
  struct Count {
    const char* what;
    const char* sql;
    std::int64_t full;
    std::int64_t patched;
  };
  const Count counts[] = {
      {"profiles", "SELECT count(*) FROM identity.customer_profiles", kPersons, kPersons + 1},
      {"distinct profiles", "SELECT count(DISTINCT vuid) FROM identity.customer_profiles", kPersons, kPersons + 1},
      {"list rows", "SELECT count(*) FROM identity.customer_list", kPersons, kPersons + 1},
      {"list rows with properties",
       "SELECT count(*) FROM identity.customer_list WHERE json_extract_string(properties, '$.plan') IS NOT NULL",
       kPersons, kPersons + 1},
      {"evidence", "SELECT count(*) FROM identity.customer_identity_evidence", kRecords, kRecords},
      {"identifiers", "SELECT count(*) FROM identity.customer_identifiers", kRecords + kPersons,
       kRecords + kPersons + 1},
      {"persons of the e-mails",
       "SELECT count(DISTINCT vuid) FROM identity.customer_identifiers WHERE id_system = 'email'", kPersons,
       kPersons + 1},
      {"persons of the user ids",
       "SELECT count(DISTINCT vuid) FROM identity.customer_identifiers WHERE id_system <> 'email'", kPersons,
       kPersons + 1},
      {"user ids on their e-mail's person",
       "SELECT count(*) FROM identity.customer_identifiers AS u JOIN identity.customer_identifiers AS e "
       "ON e.id_system = 'email' AND e.identifier_value = 'user' || (CAST(substr(u.identifier_value, 2) AS BIGINT) // "
       "3) || '@example.com' AND e.vuid = u.vuid WHERE u.id_system <> 'email'",
       kRecords, kRecords - 1},
      {"record hashes", "SELECT count(*) FROM identity._identity_record_hashes", kRecords, kRecords},
  };
  for (const auto& c : counts) EXPECT_EQ(count(c.sql), c.full) << c.what << " after the full run";
  EXPECT_EQ(count("SELECT count(*) FROM identity.runs"), 1);

  // The last record moves to an e-mail of its own: one more person, by the
  // patch road.
  change(fmt::format(
      "UPDATE models.customer_source_records SET identifiers = [identifiers[1], {{'id_system': 'email', 'scope': "
      "'account', 'value': 'moved@example.com'}}], row_hash = md5('moved') WHERE n = {}",
      kRecords - 1));
  auto patched = identity::run(*state_);
  ASSERT_TRUE(patched) << patched.error().chain();
  ASSERT_TRUE(*patched);
  EXPECT_EQ((*patched)->records, static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ((*patched)->profiles, static_cast<std::uint64_t>(kPersons + 1));
  for (const auto& c : counts) EXPECT_EQ(count(c.sql), c.patched) << c.what << " after the patch";
  EXPECT_EQ(count("SELECT count(*) FROM identity.runs"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM identity.customer_identifiers WHERE identifier_value = 'moved@example.com'"),
            1);
}

// A run asked for names, on its line, the bytes of the resolver's graph a
// full run held in memory (what the memory it takes beside the engine is
// judged against); a patch holds no such graph and names none.
TEST_F(IdentityPublish, TheRunsLineNamesTheGraphsBytesOfAFullRun) {
  slog::Capture capture(slog::Level::Info);
  auto graph_bytes = [&]() -> std::optional<std::uint64_t> {
    for (const auto& r : capture.records()) {
      if (r.message != "identity resolved") continue;
      for (const auto& f : r.fields) {
        if (f.name == "graph_bytes") return f.value.u;
      }
      return std::nullopt;
    }
    return std::nullopt;
  };
  auto settled = [&] {
    return capture.count("identity resolved") == 1 && !state_->identity().requested() &&
           !state_->identity().is_running();
  };
  identity::request(*state_);
  ASSERT_TRUE(test::eventually(settled, std::chrono::seconds(60)));
  const auto full = graph_bytes();
  ASSERT_TRUE(full) << "the full run's line names no graph_bytes";
  // A graph over every record takes more than a byte a record.
  EXPECT_GT(*full, static_cast<std::uint64_t>(kRecords));

  capture.clear();
  change(
      fmt::format("UPDATE models.customer_source_records SET row_hash = md5('moved'), identifiers = "
                  "[identifiers[1], {{'id_system': 'email', 'scope': 'account', 'value': 'moved@example.com'}}] "
                  "WHERE n = {}",
                  kRecords - 1));
  identity::request(*state_);
  ASSERT_TRUE(test::eventually(settled, std::chrono::seconds(60)));
  EXPECT_FALSE(graph_bytes()) << "a patch names a graph it did not hold";
}

// A record that leaves its person by the patch road and then comes back is
// published back on its person when the road back is the full one: the
// inputs are again those of the last full run, but what is published is
// not what that run published.
TEST_F(IdentityPublish, ARecordThatComesBackAfterAPatchIsPublishedBack) {
  // With a cap of 3, the way back reaches the cap of the person's e-mail
  // and leaves the patch road.
  ASSERT_TRUE(control::set_setting(state_->control(), "identity_max_records_per_value", "3"));
  // The first run, and the rebuild one that reads the identifiers it published.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) state_->identity().ask_full();
    auto full = identity::run(*state_);
    ASSERT_TRUE(full) << full.error().chain();
    ASSERT_TRUE(*full);
  }
  const std::string moved =
      "SELECT count(*) FROM identity.customer_identifiers WHERE identifier_value = 'moved@example.com'";
  const std::string last = fmt::format("n = {}", kRecords - 1);
  change(
      "UPDATE models.customer_source_records SET identifiers = [identifiers[1], {'id_system': 'email', 'scope': "
      "'account', 'value': 'moved@example.com'}], row_hash = md5('moved') WHERE " +
      last);
  auto patched = identity::run(*state_);
  ASSERT_TRUE(patched) << patched.error().chain();
  ASSERT_TRUE(*patched);
  ASSERT_EQ(count(moved), 1);
  ASSERT_EQ(count("SELECT count(*) FROM identity.customer_profiles"), kPersons + 1);

  change(
      fmt::format("UPDATE models.customer_source_records SET identifiers = [identifiers[1], {{'id_system': "
                  "'email', 'scope': 'account', 'value': 'user{}@example.com'}}], row_hash = md5('r' || n) WHERE {}",
                  kPersons - 1, last));
  auto back = identity::run(*state_);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_TRUE(*back) << "the run back published nothing";
  EXPECT_EQ(count(moved), 0);
  EXPECT_EQ(count("SELECT count(*) FROM identity.customer_profiles"), kPersons);
  EXPECT_EQ(count(fmt::format("SELECT count(DISTINCT vuid) FROM identity.customer_identity_evidence WHERE record_key "
                              "IN ('r{}', 'r{}')",
                              kRecords - 1, kRecords - 2)),
            1);
}

// While a full run stages its outputs the warehouse's limit is held near
// what it uses; after it, the warehouse has the very limit it was opened
// with again: DuckDB shows a limit of gigabytes to a tenth, and that text
// set again would leave the limit a little lower after every run.
TEST_F(IdentityPublish, AFullRunLeavesTheWarehouseTheMemoryLimitItWasOpenedWith) {
  auto limit = [&]() -> std::string {
    auto reader = state_->workspace().reader();
    EXPECT_TRUE(reader) << reader.error().chain();
    if (!reader) return "";
    auto r = reader->query("SELECT current_setting('memory_limit')");
    EXPECT_TRUE(r) << r.error().chain();
    if (!r) return "";
    auto v = r->text(0, 0);
    return v && *v ? **v : "";
  };
  const auto opened = limit();
  ASSERT_FALSE(opened.empty());
  auto full = identity::run(*state_);
  ASSERT_TRUE(full) << full.error().chain();
  ASSERT_TRUE(*full);
  EXPECT_EQ(limit(), opened);
}

}  // namespace
