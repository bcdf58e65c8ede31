// Incremental identity runs: staged lists, patch deletes, the preparation's
// outcomes and fallbacks, and a patch published over a full run's tables.
#include "identity/incremental.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canonical/customers.hpp"
#include "duck/duck.hpp"
#include "identity/publish.hpp"
#include "identity/records.hpp"
#include "support/published.hpp"

namespace {

namespace incremental = tarvo_identity::incremental;
namespace publish = tarvo_identity::publish;
using identity_test::kFirst;
using identity_test::kQuery;
using identity_test::kSecond;

class Incremental : public identity_test::Warehouse {
 protected:
  incremental::Prepared prepare(std::uint64_t cap) {
    fresh_work();
    auto p = incremental::prepare(*conn, "identity", kQuery, work->conn(), config(cap), false);
    EXPECT_TRUE(p) << p.error().chain();
    EXPECT_EQ(cell("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '_identity_stage_%'"), "0");
    return p ? std::move(*p) : incremental::Prepared{};
  }
  std::string reason(std::uint64_t cap) {
    auto p = prepare(cap);
    auto* f = std::get_if<incremental::Fallback>(&p);
    return f ? f->reason : "not a fallback";
  }
  // The published tables without the columns that carry a run's time.
  std::string published() {
    return rows(
               "SELECT id_system, \"scope\", identifier_value, vuid, sources, vuid_since FROM "
               "identity.customer_identifiers ORDER BY ALL") +
           "\n" +
           rows(
               "SELECT source_id, model_id, record_key, identifiers, vuid FROM identity.customer_identity_evidence "
               "ORDER BY ALL") +
           "\n" + rows("SELECT * EXCLUDE (resolved_at) FROM identity.customer_profiles ORDER BY vuid") + "\n" +
           rows("SELECT * EXCLUDE (resolved_at, properties) FROM identity.customer_list ORDER BY vuid") + "\n" +
           rows("SELECT * FROM identity._identity_record_hashes ORDER BY ALL");
  }
  // Patches the last full run's tables from the records as they are now, as
  // an incremental run a day later does (prepare, resolve, publish, under a
  // cap of 10), and checks that a full run over the same records publishes
  // the same tables. `check` looks at the patch and its tables before the
  // full run replaces them. With `patched`, a preparation or resolution that
  // leaves the change to a full run is no failure: *patched tells whether
  // the patch was published and compared.
  void patch_matches_full_run(const std::function<void(const incremental::Patch&)>& check = {},
                              bool* patched = nullptr) {
    if (patched) *patched = false;
    auto p = prepare(10);
    if (patched && !std::holds_alternative<incremental::Ready>(p)) return;
    ASSERT_TRUE(std::holds_alternative<incremental::Ready>(p));
    const auto& patch = std::get<incremental::Ready>(p).patch;
    auto resolved = incremental::resolve_patch(work->conn(), config(10), kSecond);
    ASSERT_TRUE(resolved) << resolved.error().chain();
    if (patched && !std::holds_alternative<publish::RunSummary>(*resolved)) return;
    ASSERT_TRUE(std::holds_alternative<publish::RunSummary>(*resolved));
    auto done = publish::publish_incremental(*conn, work->conn(), std::get<publish::RunSummary>(*resolved),
                                             std::chrono::steady_clock::now(), patch);
    ASSERT_TRUE(done) << done.error().chain();
    if (patched) *patched = true;
    if (check) check(patch);
    const auto published_patch = published();
    full_run(10, kSecond);
    EXPECT_EQ(published(), published_patch);
  }
};

TEST_F(Incremental, StagedListsAndPatchDeletes) {
  for (bool parquet : {false, true}) {
    std::optional<incremental::TempParquetDir> dir;
    std::filesystem::path path;
    if (parquet) {
      auto made = incremental::TempParquetDir::create();
      ASSERT_TRUE(made) << made.error().chain();
      path = made->path();
      dir.emplace(std::move(*made));
    }
    {
      incremental::Stage stage(&*conn, std::move(dir));
      auto ids = stage.ids("ids", {{"email", "account", "a'b"}});
      auto none = stage.vuids("none", {});
      ASSERT_TRUE(ids && none) << parquet;
      EXPECT_EQ(rows("SELECT * FROM " + *ids), "email | account | a'b");
      EXPECT_EQ(cell("SELECT count(*) FROM " + *none), "0");
      EXPECT_EQ(ids->starts_with(parquet ? "read_parquet('" : "temp.main._identity_stage_ids"), true) << *ids;
      auto sql = incremental::write_patch_delete_sql(
          "identity", {.person_ids = {}, .record_keys = {{"s1", "shop:customers", "R1"}}}, stage);
      ASSERT_TRUE(sql) << sql.error().chain();
      EXPECT_TRUE(
          sql->starts_with("DELETE FROM identity.customer_identity_evidence WHERE (source_id, model_id, "
                           "record_key) IN"))
          << *sql;
      EXPECT_NE(sql->find("DELETE FROM identity._identity_record_hashes"), std::string::npos);
      EXPECT_EQ(sql->find("customer_profiles"), std::string::npos);
      auto empty = incremental::write_patch_delete_sql("identity", {}, stage);
      ASSERT_TRUE(empty);
      EXPECT_EQ(*empty, "");
    }
    EXPECT_EQ(cell("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '_identity_stage_%'"), "0");
    if (parquet) {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST_F(Incremental, RecordHashIsTheRowHashOrTheContentDigest) {
  records("('R1', [email('a')], NULL), ('R2', [email('a')], NULL), ('R3', [email('a')], NULL)");
  run("UPDATE records SET row_hash = '' WHERE record_key = 'R2'");
  run("UPDATE records SET row_hash = NULL, first_name = 'Other' WHERE record_key = 'R3'");
  EXPECT_EQ(rows(fmt::format("SELECT record_key, {} = md5('R1' || CAST(identifiers AS VARCHAR)), length({}) FROM "
                             "records ORDER BY 1",
                             incremental::RECORD_HASH_SQL, incremental::RECORD_HASH_SQL)),
            "R1 | true | 32\nR2 | false | 32\nR3 | false | 32");
  EXPECT_NE(cell(fmt::format("SELECT {} FROM records WHERE record_key = 'R2'", incremental::RECORD_HASH_SQL)),
            cell(fmt::format("SELECT {} FROM records WHERE record_key = 'R3'", incremental::RECORD_HASH_SQL)));
}

TEST_F(Incremental, OneChangedPhoneGivesThePatchOfAFullRun) {
  records(
      "('R1', [email('a@x.com'), phone('+441111111')], 10), ('R2', [email('a@x.com')], NULL), "
      "('R3', [email('b@x.com'), phone('+442222222')], NULL), ('R4', [email('c@x.com')], NULL)");
  full_run(10);
  EXPECT_TRUE(std::holds_alternative<incremental::Unchanged>(prepare(10)));
  run("UPDATE records SET identifiers = [email('b@x.com'), phone('+443333333')], row_hash = 'changed' WHERE "
      "record_key = 'R3'");
  const auto shared_before = rows("SELECT * FROM identity._identity_shared_values");
  patch_matches_full_run([&](const incremental::Patch& patch) {
    EXPECT_EQ(patch.record_keys.size(), 1u);
    EXPECT_EQ(patch.person_ids.size(), 1u);
    EXPECT_EQ(cell("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'inc\\_%' ESCAPE '\\'"), "0");
    EXPECT_EQ(rows("SELECT * FROM identity._identity_shared_values"), shared_before);
    EXPECT_EQ(cell("SELECT count(*) FROM identity.runs"), "2");
    EXPECT_NE(published().find("+443333333"), std::string::npos);
  });
}

// A device follows the latest linked record that holds it, so a change to
// one holder can move it to a holder the change never touched: the patch
// must still be what a full run publishes over it.
TEST_F(Incremental, DevicesSharedWithUntouchedRecordsGiveThePatchOfAFullRun) {
  struct Case {
    const char* name;
    const char* before;
    const char* change;
  };
  const Case cases[] = {
      {"the device's latest holder leaves",
       "('R1', [dev('d1')], 5), ('R2', [email('bob@x.com'), dev('d1')], 20), ('R3', [email('carol@x.com'), "
       "dev('d1')], 10)",
       "DELETE FROM records WHERE record_key = 'R2'"},
      {"the latest holder drops the device",
       "('R1', [dev('d1')], 5), ('R2', [email('bob@x.com'), dev('d1')], 20), ('R3', [email('carol@x.com'), "
       "dev('d1')], 10)",
       "UPDATE records SET identifiers = [email('bob@x.com')], row_hash = 'changed' WHERE record_key = 'R2'"},
      {"a changed person's other record holds another person's device",
       "('R1', [email('bob@x.com')], 5), ('R2', [email('bob@x.com'), dev('d2')], 5), ('R3', [email('eve@x.com'), "
       "dev('d2')], 30)",
       "UPDATE records SET identifiers = [email('bob@x.com'), phone('+441111111')], row_hash = 'changed' WHERE "
       "record_key = 'R1'"},
      {"a record drops a device that follows another person",
       "('R1', [email('bob@x.com'), dev('d1')], 5), ('R2', [email('eve@x.com'), dev('d1')], 20)",
       "UPDATE records SET identifiers = [email('bob@x.com')], row_hash = 'changed' WHERE record_key = 'R1'"},
      {"a record holding a device that follows another person is removed",
       "('R1', [email('bob@x.com'), dev('d1')], 5), ('R2', [email('eve@x.com'), dev('d1')], 20)",
       "DELETE FROM records WHERE record_key = 'R1'"},
      {"a record holding a device that follows another person is flagged deleted",
       "('R1', [email('bob@x.com'), dev('d1')], 5), ('R2', [email('eve@x.com'), dev('d1')], 20)",
       "UPDATE records SET is_deleted = true, row_hash = 'gone' WHERE record_key = 'R1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records(c.before);
    full_run(10);
    run(c.change);
    ASSERT_NO_FATAL_FAILURE(patch_matches_full_run());
  }
}

TEST_F(Incremental, FallbacksByReason) {
  records("('R1', [email('a@x.com'), shop('1')], NULL), ('R2', [email('a@x.com')], NULL)");
  EXPECT_EQ(reason(3), "incremental index not initialized");
  full_run(3);
  // a@x.com has two published sources; one more changed record reaches 3.
  run("UPDATE records SET row_hash = 'changed' WHERE record_key = 'R2'");
  EXPECT_EQ(reason(3), "identifier approaching shared-value cap");
  EXPECT_TRUE(std::holds_alternative<incremental::Ready>(prepare(4)));
  records(
      "('R1', [email('a@x.com'), shop('1')], NULL), ('N1', [email('new@x.com')], NULL), ('N2', "
      "[email('new@x.com')], NULL), ('N3', [email('new@x.com')], NULL)");
  EXPECT_EQ(reason(3), "delta identifier exceeds shared-value cap");
  // info@x.com was held back as shared by the full run.
  records(
      "('R4', [email('info@x.com'), shop('4')], NULL), ('R5', [email('info@x.com'), shop('5')], NULL), "
      "('R6', [email('info@x.com'), shop('6')], NULL), ('R7', [email('info@x.com'), shop('7')], NULL)");
  full_run(3);
  run("UPDATE records SET row_hash = 'changed' WHERE record_key = 'R4'");
  EXPECT_EQ(reason(3), "delta touches shared-value-cap identifier");
  // Nor may a record the change brings in carry it (R4, through its shop
  // id), nor may a changed record have carried it (R7).
  run("UPDATE records SET row_hash = md5(record_key || CAST(identifiers AS VARCHAR))");
  run("INSERT INTO records SELECT r.* REPLACE ('R8' AS record_key, [shop('4'), email('new@x.com')] AS identifiers, "
      "'new' AS row_hash) FROM records AS r WHERE record_key = 'R4'");
  EXPECT_EQ(reason(3), "delta touches shared-value-cap identifier");
  run("DELETE FROM records WHERE record_key = 'R8'");
  EXPECT_TRUE(std::holds_alternative<incremental::Unchanged>(prepare(3)));
  run("UPDATE records SET identifiers = [shop('7')], row_hash = 'changed' WHERE record_key = 'R7'");
  EXPECT_EQ(reason(3), "delta touches shared-value-cap identifier");
  run("DELETE FROM records WHERE record_key = 'R7'");
  EXPECT_EQ(reason(3), "delta touches shared-value-cap identifier");
  run("INSERT INTO records SELECT r.* REPLACE ('X' || i AS record_key, [email('x' || i)] AS identifiers) FROM "
      "records AS r, range(50001) AS t(i) WHERE record_key = 'R5'");
  EXPECT_EQ(reason(3), "delta exceeds incremental cap");
}

TEST_F(Incremental, SubgraphAndAffectedRecordCaps) {
  records("('R0', [], NULL)");
  run("CREATE OR REPLACE TABLE records AS SELECT r.* REPLACE ('P' || i AS record_key, [email('p' || i || '@x.com')] AS "
      "identifiers) FROM records AS r, range(2001) AS t(i)");
  full_run(10);
  run("UPDATE records SET row_hash = 'changed'");
  EXPECT_EQ(reason(10), "affected vuid subgraph exceeds cap");
  // One person of 50,001 records (all on one device): changing one record
  // affects them all.
  run("CREATE OR REPLACE TABLE records AS SELECT r.* REPLACE ('D' || i AS record_key, [dev('D1')] AS identifiers) FROM "
      "(SELECT * FROM records LIMIT 1) AS r, range(50001) AS t(i)");
  full_run(1000000);
  run("UPDATE records SET row_hash = 'changed again' WHERE record_key = 'D7'");
  EXPECT_EQ(reason(1000000), "affected records exceed incremental cap");
}

TEST_F(Incremental, ResolutionHoldingBackASharedValueFallsBackToAFullRun) {
  records("('R1', [email('a@x.com')], NULL)");
  full_run(3);
  // Each of five new values counts one changed record, within the cap; in
  // the record they sit with four others, which the full run's cap counts.
  records(
      "('R1', [email('a@x.com')], NULL), ('R9', [email('e1'), email('e2'), email('e3'), email('e4'), "
      "email('e5')], NULL)");
  ASSERT_TRUE(std::holds_alternative<incremental::Ready>(prepare(3)));
  auto resolved = incremental::resolve_patch(work->conn(), config(3), kSecond);
  ASSERT_TRUE(resolved) << resolved.error().chain();
  ASSERT_TRUE(std::holds_alternative<incremental::Fallback>(*resolved));
  EXPECT_EQ(std::get<incremental::Fallback>(*resolved).reason, "incremental resolution holds back a shared value");
  full_run(3, kSecond);
  EXPECT_EQ(cell("SELECT count(*) FROM identity._identity_shared_values"), "5");
}

TEST_F(Incremental, FailedPatchChangesNothingAndLeavesNoStagedTable) {
  records("('R1', [email('a@x.com')], NULL), ('R2', [email('b@x.com')], NULL)");
  full_run(10);
  run("UPDATE records SET identifiers = [email('c@x.com')], row_hash = 'changed' WHERE record_key = 'R2'");
  auto p = prepare(10);
  ASSERT_TRUE(std::holds_alternative<incremental::Ready>(p));
  auto resolved = incremental::resolve_patch(work->conn(), config(10), kSecond);
  ASSERT_TRUE(resolved && std::holds_alternative<publish::RunSummary>(*resolved));
  run("DROP TABLE identity.runs; CREATE TABLE identity.runs (run_at TIMESTAMP)");
  const auto before = published() + rows("SELECT count(*) FROM identity.changes");
  auto failed = publish::publish_incremental(*conn, work->conn(), std::get<publish::RunSummary>(*resolved),
                                             std::chrono::steady_clock::now(), std::get<incremental::Ready>(p).patch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "publishing incremental identity patch");
  EXPECT_EQ(published() + rows("SELECT count(*) FROM identity.changes"), before);
  EXPECT_EQ(cell("SELECT count(*) FROM identity.runs"), "0");
  EXPECT_EQ(cell("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'inc\\_%' ESCAPE '\\' OR table_name "
                 "LIKE '_identity_stage_%'"),
            "0");
}

// The holders of devices and the shared-value check look up records by key
// and read only their identifier lists: a list that is empty or NULL, before
// or after, and a key looked up that no longer exists give the patch of a
// full run; a device held past the cap is left to a full run.
TEST_F(Incremental, ListsEmptyOrNullAndKeysGoneGiveThePatchOfAFullRun) {
  const std::string start =
      "('R1', [dev('d1'), email('a@x.com')], 10), ('R2', [dev('d1'), email('b@x.com')], 20), ('R3', NULL, 30), "
      "('R4', [], 40)";
  struct Case {
    const char* name;
    const char* change;
  } cases[] = {
      {"a NULL list comes to hold a shared device",
       "UPDATE records SET identifiers = [dev('d1')], row_hash = 'c' WHERE record_key = 'R3'"},
      {"an empty list comes to hold a shared device",
       "UPDATE records SET identifiers = [dev('d1')], last_activity_at = to_timestamp(50), row_hash = 'c' WHERE "
       "record_key = 'R4'"},
      {"a device's holder loses its list to NULL",
       "UPDATE records SET identifiers = NULL, row_hash = 'c' WHERE record_key = 'R2'"},
      {"a device's holder loses its list to an empty one",
       "UPDATE records SET identifiers = [], row_hash = 'c' WHERE record_key = 'R2'"},
      {"a device's holder goes", "DELETE FROM records WHERE record_key = 'R2'"},
      {"a record with a NULL list goes", "DELETE FROM records WHERE record_key = 'R3'"},
      {"a device's holder is flagged deleted",
       "UPDATE records SET is_deleted = true, row_hash = 'c' WHERE record_key = 'R1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records(start);
    full_run(10);
    run(c.change);
    ASSERT_NO_FATAL_FAILURE(patch_matches_full_run());
  }
  // What the cap holds back is left to a full run: a device come to a NULL
  // list held past the cap, a value held back as shared that an affected
  // record carries, or that a changed record carried before its list went
  // NULL (each of its holders carries a value of its own beside it).
  std::string shared;
  for (int r = 0; r < 4; ++r) {
    shared += fmt::format("{0}('H{1}', [email('s@x.com'), shop('h{1}'){2}], {1})", shared.empty() ? "" : ", ", r,
                          r == 0 ? ", dev('d1')" : "");
  }
  std::string devices;
  for (int r = 0; r < 4; ++r) devices += fmt::format("{}('H{}', [dev('d9')], {})", devices.empty() ? "" : ", ", r, r);
  const Case fallbacks[] = {
      {"identifier approaching shared-value cap",
       "UPDATE records SET identifiers = [dev('d9')], row_hash = 'c' WHERE record_key = 'R1'"},
      {"delta touches shared-value-cap identifier",
       "UPDATE records SET identifiers = [dev('d1')], row_hash = 'c' WHERE record_key = 'R1'"},
      {"delta touches shared-value-cap identifier",
       "UPDATE records SET identifiers = NULL, row_hash = 'c' WHERE record_key = 'H3'"},
  };
  for (std::size_t f = 0; f < std::size(fallbacks); ++f) {
    SCOPED_TRACE(fallbacks[f].change);
    records((f == 0 ? devices : shared) + ", ('R1', NULL, 10)");
    full_run(3);
    run(fallbacks[f].change);
    EXPECT_EQ(reason(3), fallbacks[f].name);
  }
}

// A patch whose staging stops half-way, a table of it missing from the work
// database, leaves the published tables as they were; the tables it had
// staged before stay in the identity schema for the next patch to replace.
TEST_F(Incremental, PatchStoppedWhileStagingKeepsWhatItStagedBefore) {
  records("('R1', [email('a@x.com')], NULL), ('R2', [email('b@x.com')], NULL)");
  full_run(10);
  run("UPDATE records SET identifiers = [email('c@x.com')], row_hash = 'changed' WHERE record_key = 'R2'");
  auto p = prepare(10);
  ASSERT_TRUE(std::holds_alternative<incremental::Ready>(p));
  auto resolved = incremental::resolve_patch(work->conn(), config(10), kSecond);
  ASSERT_TRUE(resolved && std::holds_alternative<publish::RunSummary>(*resolved));
  ASSERT_TRUE(work->conn().query("DROP TABLE out_profiles"));
  const auto before =
      published() + rows("SELECT count(*) FROM identity.changes") + rows("SELECT count(*) FROM identity.runs");
  auto failed = publish::publish_incremental(*conn, work->conn(), std::get<publish::RunSummary>(*resolved),
                                             std::chrono::steady_clock::now(), std::get<incremental::Ready>(p).patch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "copying incremental customer_profiles");
  EXPECT_EQ(published() + rows("SELECT count(*) FROM identity.changes") + rows("SELECT count(*) FROM identity.runs"),
            before);
  EXPECT_EQ(cell("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM duckdb_tables() WHERE schema_name = "
                 "'identity' AND table_name LIKE 'inc\\_%' ESCAPE '\\'"),
            "inc_customer_identifiers,inc_customer_identity_evidence");
}

// Whatever a few records change, a patch that is ready publishes what a
// full run over the changed records publishes over the same tables:
// records edited, removed, flagged deleted and added, over e-mails, phones,
// shop ids, devices and pointers at persons of the run before.
TEST_F(Incremental, RandomChangesGiveThePatchOfAFullRun) {
  int ready = 0;
  for (unsigned seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto identifiers = [&] {
      std::string ids;
      for (int i = 0, n = pick(4); i < n; ++i) {
        std::string id;
        switch (pick(5)) {
          case 0:
            id = fmt::format("email('e{}@x.com')", pick(12));
            break;
          case 1:
            id = fmt::format("phone('+4930{:06}')", pick(8));
            break;
          case 2:
            id = fmt::format("shop('{}')", pick(30));
            break;
          case 3:
            id = fmt::format("dev('d{}')", pick(6));
            break;
          default:
            id = "pointer('v_unknown')";
            break;
        }
        ids += (ids.empty() ? "" : ", ") + id;
      }
      return fmt::format("[{}]::STRUCT(id_system VARCHAR, \"scope\" VARCHAR, \"value\" VARCHAR)[]", ids);
    };
    auto seen = [&] { return pick(3) == 0 ? std::string("NULL") : std::to_string(pick(100)); };
    std::string values;
    for (int r = 0; r < 30; ++r)
      values += fmt::format("{}('R{}', {}, {})", values.empty() ? "" : ", ", r, identifiers(), seen());
    records(values);
    full_run(10);
    // A pointer at a person of this run, held by a record of its own.
    run("INSERT INTO records SELECT r.* REPLACE ('P1' AS record_key, [{'id_system': 'tarvo_id', 'scope': 'account', "
        "'value': (SELECT min(vuid) FROM identity.customer_profiles)}] AS identifiers, 'p1' AS row_hash) FROM records "
        "AS r WHERE record_key = 'R0'");
    full_run(10);
    for (int c = 0, n = 1 + pick(3); c < n; ++c) {
      const auto key = fmt::format("R{}", pick(32));
      switch (pick(4)) {
        case 0:
          run(
              fmt::format("UPDATE records SET identifiers = {}, last_activity_at = to_timestamp({}), row_hash = "
                          "'changed {}' WHERE record_key = '{}'",
                          identifiers(), pick(200), c, key));
          break;
        case 1:
          run(fmt::format("DELETE FROM records WHERE record_key = '{}'", key));
          break;
        case 2:
          run(fmt::format("UPDATE records SET is_deleted = true, row_hash = 'gone' WHERE record_key = '{}'", key));
          break;
        default:
          run(
              fmt::format("INSERT INTO records SELECT r.* REPLACE ('N{}' AS record_key, {} AS identifiers, 'new {}' AS "
                          "row_hash) FROM records AS r LIMIT 1",
                          c, identifiers(), c));
          break;
      }
    }
    bool patched = false;
    ASSERT_NO_FATAL_FAILURE(patch_matches_full_run({}, &patched));
    if (patched) ++ready;
  }
  EXPECT_GT(ready, 8);
}

// An identifier a mapped table adds to a base record is part of what the
// patch road compares: a changed mapped value is a changed record, not
// "unchanged", and its patch is what a full run publishes.
TEST_F(Incremental, AChangedMappedIdentifierIsAChangedRecord) {
  records("('R1', [shop('1')], NULL), ('R2', [email('b@x.com')], NULL), ('R3', [shop('3')], NULL)", "base_records");
  run("CREATE SCHEMA crm; CREATE TABLE crm.contacts AS SELECT * FROM (VALUES ('R1', 'a@x.com'), ('R3', NULL)) AS "
      "t(customer_id, mail)");
  const tarvo_identity::records::MappedTable contacts{
      .mappings = {{tarvo_canonical::customers::email_system(), "mail"}},
      .source_id = "s1",
      .owner = "shop",
      .table_schema = "crm",
      .table_name = "contacts",
      .columns = {{"customer_id", "VARCHAR"}, {"mail", "VARCHAR"}},
      .key_column = "customer_id"};
  const auto sql = tarvo_identity::records::records_sql({.tables = {contacts}, .base = "base_records"});
  ASSERT_TRUE(sql);
  run("CREATE VIEW records AS " + *sql);
  full_run(10);
  EXPECT_TRUE(std::holds_alternative<incremental::Unchanged>(prepare(10)));
  struct Case {
    const char* name;
    const char* change;
  };
  const Case cases[] = {
      {"a mapped value changes", "UPDATE crm.contacts SET mail = 'b@x.com' WHERE customer_id = 'R1'"},
      {"a mapped value comes", "UPDATE crm.contacts SET mail = 'b@x.com' WHERE customer_id = 'R3'"},
      {"a mapped row goes", "DELETE FROM crm.contacts WHERE customer_id = 'R1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.change);
    ASSERT_NO_FATAL_FAILURE(patch_matches_full_run());
    EXPECT_TRUE(std::holds_alternative<incremental::Unchanged>(prepare(10)));
  }
  EXPECT_EQ(cell("SELECT count(DISTINCT vuid) FROM identity.customer_identity_evidence WHERE record_key IN ('R2', "
                 "'R3')"),
            "1");
}

}  // namespace
