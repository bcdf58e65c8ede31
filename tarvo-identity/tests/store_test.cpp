// The full identity run in a DuckDB work database: the work tables, the
// degree cap, devices and pointers, person ids kept across runs, and the
// outputs held against hand-written SQL.
#include "identity/store.hpp"

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "support/work.hpp"

namespace {

namespace store = tarvo_identity::store;
using identity_test::Work;

class FullRun : public Work {};

// 2026-01-01 00:00:00 and a day later, in Unix milliseconds.
constexpr std::int64_t kFirst = 1767225600000;
constexpr std::int64_t kSecond = 1767312000000;

const char* const kCapThree =
    "('R1', [email('a@x.com'), shop('1'), dev('D1')], 10),"
    "('R2', [email('a@x.com'), phone('+441234567')], NULL),"
    "('R3', [dev('D1')], NULL),"
    "('R4', [email('info@x.com'), shop('4')], NULL),"
    "('R5', [email('info@x.com'), shop('5')], NULL),"
    "('R6', [email('info@x.com'), shop('6')], NULL),"
    "('R7', [email('info@x.com'), shop('7')], NULL),"
    "('R8', [pointer('v_000000000000')], NULL)";

// Identifiers are numbered from 0 in the order of system, scope and value,
// each record's numbers found by its identifiers and each pair once.
TEST_F(FullRun, IdentifiersAreNumberedInTheirOrderAndRecordsFromZero) {
  records(
      "('R1', [email('b@x.com'), shop('2'), email('b@x.com'), dev('D1')], 10), ('R2', [phone('+4930123456'), "
      "email('a@x.com'), {'id_system': 'email', 'scope': 'other', 'value': 'a@x.com'}], NULL), ('R3', [], NULL), "
      "('R4', [shop('1'), email('')], NULL)");
  run("UPDATE records SET is_deleted = true WHERE record_key = 'R3'");
  ASSERT_TRUE(store::run(*conn, config(3), {.records_table = "records"}, kFirst));
  EXPECT_EQ(rows("SELECT node, id_system, id_scope, id_value FROM nodes ORDER BY node"),
            "0 | email | account | a@x.com\n1 | email | account | b@x.com\n2 | email | other | a@x.com\n"
            "3 | phone | account | +4930123456\n4 | shop_device_id | source/s1 | D1\n5 | shop_user_id | source/s1 | 1\n"
            "6 | shop_user_id | source/s1 | 2");
  EXPECT_EQ(rows("SELECT b.record_key, list(rn.node ORDER BY rn.node) FROM base b LEFT JOIN rec_nodes rn USING (idx) "
                 "GROUP BY ALL ORDER BY 1"),
            "R1 | [1, 4, 6]\nR2 | [0, 2, 3]\nR4 | [5]");
  EXPECT_EQ(cell("SELECT list(idx ORDER BY idx) FROM base"), "[0, 1, 2]");
}

// Records read straight from their rows and records numbered apart from
// them (a row removed from the table, or one flagged deleted) give the same
// numbers and the same outputs.
TEST_F(FullRun, RecordsAreNumberedAlikeWhateverTheirRows) {
  const std::string extra = ", ('RX', [email('a@x.com'), shop('x')], 20)";
  auto outputs = [&] {
    return rows("SELECT list(idx ORDER BY idx) FROM base") + "\n" +
           rows(
               "SELECT b.record_key, list(rn.node ORDER BY rn.node) FROM base b LEFT JOIN rec_nodes rn USING (idx) "
               "GROUP BY ALL ORDER BY 1") +
           rows("SELECT * FROM out_identifiers ORDER BY ALL") + rows("SELECT * FROM out_evidence ORDER BY ALL") +
           rows("SELECT * FROM out_profiles ORDER BY ALL") + rows("SELECT * FROM out_changes ORDER BY ALL");
  };
  records(kCapThree);
  ASSERT_TRUE(store::run(*conn, config(3), {.records_table = "records"}, kFirst));
  const auto plain = outputs();
  EXPECT_TRUE(plain.starts_with("[0, 1, 2, 3, 4, 5, 6, 7]\n")) << plain;
  struct Case {
    const char* name;
    std::string rows;
    const char* change;
  };
  const Case cases[] = {
      {"a removed row", "('R0', [email('gone@x.com')], NULL), " + std::string(kCapThree) + extra,
       "DELETE FROM records WHERE record_key IN ('R0', 'RX')"},
      {"a row flagged deleted", std::string(kCapThree) + extra,
       "UPDATE records SET is_deleted = true WHERE record_key = 'RX'"},
      {"a row removed last", std::string(kCapThree) + extra, "DELETE FROM records WHERE record_key = 'RX'"},
  };
  for (const auto& c : cases) {
    records(c.rows);
    run(c.change);
    ASSERT_TRUE(store::run(*conn, config(3), {.records_table = "records"}, kFirst)) << c.name;
    EXPECT_EQ(outputs(), plain) << c.name;
  }
  // Records in a temporary table, read in place, then numbered apart.
  records(kCapThree);
  run("CREATE TEMP TABLE kept AS SELECT * FROM records");
  auto in_place = store::run(*conn, config(3), {.records_table = "kept"}, kFirst);
  ASSERT_TRUE(in_place) << in_place.error().chain();
  EXPECT_EQ(outputs(), plain);
  run("UPDATE kept SET is_deleted = true WHERE record_key = 'R8'");
  auto apart = store::run(*conn, config(3), {.records_table = "kept"}, kFirst);
  ASSERT_TRUE(apart) << apart.error().chain();
  EXPECT_EQ(cell("SELECT count(*) FROM base"), "7");
  ASSERT_TRUE(store::run(*conn, config(3), {.records_table = "records"}, kFirst));
  EXPECT_EQ(outputs(), plain);
}

// The record and identifier pairs live only until they are numbered: a run
// that reads its records in place and one that numbers them apart leave no
// table of them, and a run after either makes them again.
TEST_F(FullRun, PairsAreNotLeftOnceNumbered) {
  struct Case {
    const char* name;
    const char* change;
    const char* pairs;
  };
  const Case cases[] = {{"read in place", "SELECT 1", "15"},
                        {"numbered apart", "UPDATE records SET is_deleted = true WHERE record_key = 'R8'", "14"}};
  for (const auto& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {
      records(kCapThree);
      run(c.change);
      auto report = store::run(*conn, config(3), {.records_table = "records"}, kFirst);
      ASSERT_TRUE(report) << c.name << ": " << report.error().chain();
      EXPECT_EQ(cell("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'ids'"), "0") << c.name;
      EXPECT_EQ(cell("SELECT count(*) FROM rec_nodes"), c.pairs) << c.name;
    }
  }
}

// An identifier a record lists more than once is one pair of that record:
// it is held once by the record's evidence, once among the holders of its
// person's identifier and counted once, whether the records are read in
// place or numbered apart.
TEST_F(FullRun, AnIdentifierRepeatedInARecordIsOnePair) {
  const char* const repeated =
      "('R1', [email('a@x.com'), shop('1'), email('a@x.com'), shop('1'), email('a@x.com')], 10),"
      "('R2', [email('a@x.com'), {'id_system': 'email', 'scope': 'other', 'value': 'a@x.com'}, dev('D1'), dev('D1'), "
      "email('')], NULL),"
      "('R3', [phone('+441234567'), phone('+441234567')], NULL)";
  struct Case {
    const char* name;
    const char* change;
  };
  const Case cases[] = {{"read in place", "SELECT 1"},
                        {"numbered apart",
                         "INSERT INTO records SELECT * REPLACE ('R9' AS record_key, true AS "
                         "is_deleted) FROM records WHERE record_key = 'R1'"}};
  for (const auto& c : cases) {
    records(repeated);
    run(c.change);
    auto report = store::run(*conn, config(3), {.records_table = "records"}, kFirst);
    ASSERT_TRUE(report) << c.name << ": " << report.error().chain();
    EXPECT_EQ(report->records, 3u) << c.name;
    EXPECT_EQ(report->persons, 2u) << c.name;
    EXPECT_EQ(rows("SELECT b.record_key, list(rn.node ORDER BY rn.node) FROM base b LEFT JOIN rec_nodes rn USING "
                   "(idx) GROUP BY ALL ORDER BY 1"),
              "R1 | [0, 4]\nR2 | [0, 1, 3]\nR3 | [2]")
        << c.name;
    EXPECT_EQ(rows("SELECT record_key, [e.id_system || '/' || e.value FOR e IN identifiers] FROM out_evidence "
                   "ORDER BY 1"),
              "R1 | [email/a@x.com, shop_user_id/1]\nR2 | [email/a@x.com, email/a@x.com, shop_device_id/D1]\n"
              "R3 | [phone/+441234567]")
        << c.name;
    EXPECT_EQ(rows("SELECT identifier_value, \"scope\", [s.record_key FOR s IN sources] FROM out_identifiers "
                   "ORDER BY 1, 2"),
              "+441234567 | account | [R3]\n1 | source/s1 | [R1]\nD1 | source/s1 | [R2]\n"
              "a@x.com | account | [R1, R2]\na@x.com | other | [R2]")
        << c.name;
    EXPECT_EQ(rows("SELECT emails, device_ids, identifier_count FROM out_profiles ORDER BY identifier_count"),
              "[] | [] | 1\n[a@x.com] | [D1] | 4")
        << c.name;
  }
}

TEST_F(FullRun, CapThreeGivesFivePersons) {
  records(kCapThree);
  auto report = store::run(*conn, config(3), {.records_table = "records"}, kFirst);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_EQ(report->run_at, "2026-01-01 00:00:00");
  EXPECT_EQ(report->records, 8u);
  EXPECT_EQ(report->persons, 5u);
  EXPECT_EQ(report->shared_values, 1u);
  EXPECT_EQ(report->device_identifiers, 1u);
  EXPECT_EQ(report->unresolved_pointer_records, 1u);
  EXPECT_EQ(report->unlinked_records, 0u);
  EXPECT_EQ(report->inherited_persons, 0u);
  // R1's person id by hand: "v_" and 12 hex digits of the label's MD5.
  const auto r1 = cell("SELECT 'v_' || left(md5('account|email|a@x.com|2026-01-01 00:00:00'), 12)");
  EXPECT_EQ(rows("SELECT record_key, vuid FROM out_evidence WHERE record_key IN ('R1', 'R2', 'R3') ORDER BY 1"),
            "R1 | " + r1 + "\nR2 | " + r1 + "\nR3 | " + r1);
  EXPECT_EQ(cell("SELECT count(DISTINCT vuid) FROM out_evidence"), "5");
  EXPECT_EQ(cell("SELECT vuid IS NULL FROM out_evidence WHERE record_key = 'R8'"), "true");
  EXPECT_EQ(rows("SELECT e.value, e.linked, e.excluded_reason FROM out_evidence, unnest(identifiers) AS u(e) "
                 "WHERE record_key IN ('R1', 'R4', 'R8') ORDER BY record_key, 1"),
            "1 | true | NULL\nD1 | false | device_system\na@x.com | true | NULL\n"
            "4 | true | NULL\ninfo@x.com | false | shared_value_cap\n"
            "v_000000000000 | false | tarvo_id_pointer");
  EXPECT_EQ(rows("SELECT primary_email, primary_phone, emails, phones, device_ids, identifier_count, source_count "
                 "FROM out_profiles WHERE vuid = '" +
                 r1 + "'"),
            "a@x.com | +441234567 | [a@x.com] | [+441234567] | [D1] | 4 | 1");
  EXPECT_EQ(rows("SELECT kind, count(*) FROM out_changes GROUP BY 1"), "created | 5");
  // info@x.com has no person, so no identifier row.
  EXPECT_EQ(cell("SELECT count(*) FROM out_identifiers WHERE identifier_value = 'info@x.com'"), "0");
  auto counts = store::output_counts(*conn);
  ASSERT_TRUE(counts) << counts.error().chain();
  EXPECT_EQ(counts->at("out_identifiers"), 8);
  EXPECT_EQ(counts->at("out_evidence"), 8);
  EXPECT_EQ(counts->at("out_profiles"), 5);
  EXPECT_EQ(counts->at("out_changes"), 5);
}

// The run lowers the work database's memory limit while it resolves the
// graph in memory of its own, and sets it back afterwards.
TEST_F(FullRun, RunLeavesTheWorkDatabaseBudgetAsItFoundIt) {
  run("SET memory_limit = '300MiB'");
  records(kCapThree);
  ASSERT_TRUE(store::run(*conn, config(3), {.records_table = "records"}, kFirst));
  EXPECT_EQ(cell("SELECT current_setting('memory_limit')"), "300.0 MiB");
}

TEST_F(FullRun, RerunKeepsPersonIdsAndTheirSince) {
  records(kCapThree);
  ASSERT_TRUE(store::run(*conn, config(3), {.records_table = "records"}, kFirst));
  const auto r1 = cell("SELECT vuid FROM out_evidence WHERE record_key = 'R1'");
  run("CREATE TABLE previous AS SELECT id_system, \"scope\", identifier_value, vuid, vuid_since FROM out_identifiers");
  records(std::string(kCapThree) + ", ('R9', [phone('+441234567'), shop('9')], NULL), ('R10', [pointer('" + r1 +
          "')], NULL)");
  auto report = store::run(*conn, config(3), {.records_table = "records", .previous_table = "previous"}, kSecond);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_EQ(rows("SELECT record_key, vuid FROM out_evidence WHERE record_key IN ('R1', 'R9', 'R10') ORDER BY 1"),
            "R1 | " + r1 + "\nR10 | " + r1 + "\nR9 | " + r1);
  EXPECT_EQ(report->inherited_persons, 5u);
  EXPECT_EQ(cell("SELECT CAST(vuid_since AS VARCHAR) FROM out_identifiers WHERE identifier_value = 'a@x.com'"),
            "2026-01-01 00:00:00");
  EXPECT_EQ(cell("SELECT CAST(vuid_since AS VARCHAR) FROM out_identifiers WHERE identifier_value = '9'"),
            "2026-01-02 00:00:00");
  EXPECT_EQ(cell("SELECT count(*) FROM out_changes"), "0");
}

TEST_F(FullRun, MergesAndSplitsAreReportedAsChanges) {
  records("('R1', [email('a'), email('b')], NULL), ('R2', [email('c')], NULL)");
  run("CREATE TABLE previous AS SELECT * FROM (VALUES ('email', 'account', 'a', 'v_aaaaaaaaaaaa', TIMESTAMP "
      "'2025-01-01'), ('email', 'account', 'b', 'v_bbbbbbbbbbbb', TIMESTAMP '2025-01-01'), ('email', 'account', 'c', "
      "'v_aaaaaaaaaaaa', TIMESTAMP '2025-01-01'), ('email', 'account', 'gone', 'v_gggggggggggg', TIMESTAMP "
      "'2025-01-01')) AS t(id_system, \"scope\", identifier_value, vuid, vuid_since)");
  auto report = store::run(*conn, config(10), {.records_table = "records", .previous_table = "previous"}, kFirst);
  ASSERT_TRUE(report) << report.error().chain();
  // {a, b}: one vote each, the smaller id wins; c leaves v_a's person.
  const auto c = cell("SELECT vuid FROM out_evidence WHERE record_key = 'R2'");
  EXPECT_EQ(rows("SELECT kind, vuid, related_vuid, identifiers FROM out_changes ORDER BY 1, 2, 3"),
            "created | " + c + " | NULL | NULL\n" + "merged | v_bbbbbbbbbbbb | v_aaaaaaaaaaaa | 1\n" +
                "retired | v_bbbbbbbbbbbb | NULL | NULL\nretired | v_gggggggggggg | NULL | NULL\n" +
                "split | v_aaaaaaaaaaaa | " + c + " | 1");
}

TEST_F(FullRun, NoLiveRecordsRetireEveryPreviousPerson) {
  records("('R1', [email('a')], NULL)");
  run("UPDATE records SET is_deleted = true");
  run("CREATE TABLE previous AS SELECT 'email' AS id_system, 'account' AS \"scope\", 'a' AS identifier_value, "
      "'v_aaaaaaaaaaaa' AS vuid, TIMESTAMP '2025-01-01' AS vuid_since");
  auto report = store::run(*conn, config(10), {.records_table = "records", .previous_table = "previous"}, kFirst);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_EQ(report->records, 0u);
  EXPECT_EQ(cell("SELECT (SELECT count(*) FROM out_identifiers) + (SELECT count(*) FROM out_evidence) + (SELECT "
                 "count(*) FROM out_profiles)"),
            "0");
  EXPECT_EQ(rows("SELECT kind, vuid FROM out_changes"), "retired | v_aaaaaaaaaaaa");
}

TEST_F(FullRun, NullDeletionFlagIsLiveAndEmptyValuesAreNoIdentifiers) {
  records("('R1', [email('a'), email('')], NULL), ('R2', [], NULL)");
  run("UPDATE records SET is_deleted = NULL");
  auto report = store::run(*conn, config(10), {.records_table = "records"}, kFirst);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_EQ(report->records, 2u);
  EXPECT_EQ(report->unlinked_records, 1u);
  EXPECT_EQ(rows("SELECT record_key, len(identifiers) FROM out_evidence ORDER BY 1"), "R1 | 1\nR2 | 0");
}

TEST_F(FullRun, PrimaryValuesFollowTrustThenSeenTimeThenValue) {
  // Two records of one person (joined by a customer id) with two e-mails.
  records("('R1', [shop('1'), email('z@x.com')], 5), ('R2', [shop('1'), email('b@x.com')], 5)");
  run("UPDATE records SET source_id = 's2' WHERE record_key = 'R1'");
  struct Case {
    std::map<std::string, std::int64_t, std::less<>> trust;
    const char* primary;
  } cases[] = {{{}, "b@x.com"}, {{{"s2", 1}}, "z@x.com"}, {{{"s1", 1}, {"it's", 9}}, "b@x.com"}};
  for (const auto& c : cases) {
    auto cfg = config(10);
    cfg.source_trust = c.trust;
    ASSERT_TRUE(store::run(*conn, cfg, {.records_table = "records"}, kFirst));
    EXPECT_EQ(cell("SELECT primary_email FROM out_profiles"), c.primary);
  }
}

TEST_F(FullRun, ProfileNamesAndSources) {
  struct Case {
    const char* full_name;
    const char* first_name;
    const char* last_name;
    const char* shown;
  } cases[] = {{"'  Ann Lee '", "NULL", "NULL", "Ann Lee"},
               {"'   '", "NULL", "NULL", "NULL"},
               {"NULL", "'Ann'", "NULL", "Ann"},
               {"''", "NULL", "'Lee'", "Lee"},
               {"NULL", "' Ann'", "'Lee '", "Ann Lee"}};
  for (const auto& c : cases) {
    records("('R1', [email('a@x.com')], NULL), ('R2', [email('a@x.com')], NULL)");
    run(
        fmt::format("UPDATE records SET full_name = {}, first_name = {}, last_name = {}, model_id = 'nocolon' WHERE "
                    "record_key = 'R1'",
                    c.full_name, c.first_name, c.last_name));
    run("UPDATE records SET full_name = NULL, first_name = NULL, last_name = NULL WHERE record_key = 'R2'");
    ASSERT_TRUE(store::run(*conn, config(3), {.records_table = "records"}, kFirst));
    EXPECT_EQ(rows("SELECT full_name, sources, source_count FROM out_profiles"),
              std::string(c.shown) + " | [nocolon, shop] | 2")
        << c.full_name << c.first_name << c.last_name;
  }
}

TEST_F(FullRun, SlicedOutputsEqualWholeOnes) {
  records(std::string(kCapThree) + ", ('R9', [phone('+441234567'), shop('9')], NULL), ('R10', [email('z@x.com')], 3)");
  run("UPDATE records SET full_name = 'Name ' || record_key WHERE record_key IN ('R2', 'R10')");
  auto outputs = [&] {
    return rows("SELECT * FROM out_identifiers ORDER BY ALL") + rows("SELECT * FROM out_evidence ORDER BY ALL") +
           rows("SELECT * FROM out_profiles ORDER BY ALL") + rows("SELECT * FROM out_changes ORDER BY ALL");
  };
  ASSERT_TRUE(store::run(*conn, config(3), {.records_table = "records"}, kFirst));
  const auto whole = outputs();
  for (std::uint64_t per : {1, 2, 7}) {
    ASSERT_TRUE(store::run(*conn, config(3), {.records_table = "records", .rows_per_slice = per}, kFirst));
    EXPECT_EQ(outputs(), whole) << per;
  }
}

TEST_F(FullRun, FailuresNameTheirStep) {
  auto missing = store::run(*conn, config(3), {.records_table = "nowhere"}, kFirst);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().causes().size(), 2u);
  EXPECT_EQ(missing.error().message(), "loading the records");
  EXPECT_EQ(missing.error().causes()[0], "loading the Source Customer Tables");
  records("('R1', [email('a')], NULL)");
  run("CREATE TABLE bad_previous AS SELECT 1 AS id_system");
  auto bad = store::run(*conn, config(3), {.records_table = "records", .previous_table = "bad_previous"}, kFirst);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "loading the records");
}

}  // namespace

// The persons of a full run are the groups a plain union-find makes of the
// same record and identifier pairs, once each value held with more than the
// cap of distinct other values is left out; pointers count for neither.
TEST_F(FullRun, PersonsAreTheGroupsOfAPlainUnionFind) {
  struct Shape {
    unsigned seed;
    std::uint64_t cap;
    int records;
    int emails;
    int phones;
  };
  const Shape shapes[] = {{1, 3, 120, 25, 15}, {2, 1, 80, 10, 10}, {3, 0, 60, 8, 6}, {4, 6, 200, 12, 40}};
  for (const auto& shape : shapes) {
    std::mt19937 random(shape.seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::string values;
    for (int r = 0; r < shape.records; ++r) {
      std::string ids;
      const int count = pick(5);
      for (int i = 0; i < count; ++i) {
        std::string id;
        switch (pick(4)) {
          case 0:
            id = fmt::format("email('e{}@x.com')", pick(shape.emails));
            break;
          case 1:
            id = fmt::format("phone('+4930{:06}')", pick(shape.phones));
            break;
          case 2:
            id = fmt::format("shop('{}')", pick(shape.records));
            break;
          default:
            id = fmt::format("pointer('p{}')", pick(5));
            break;
        }
        ids += (ids.empty() ? "" : ", ") + id;
      }
      values += fmt::format("{}('R{}', [{}]::STRUCT(id_system VARCHAR, \"scope\" VARCHAR, \"value\" VARCHAR)[], {})",
                            values.empty() ? "" : ", ", r, ids, pick(3) == 0 ? "NULL" : std::to_string(pick(1000)));
    }
    records(values);
    auto report = store::run(*conn, config(shape.cap), {.records_table = "records"}, kFirst);
    ASSERT_TRUE(report) << shape.seed << ": " << report.error().chain();

    // The pairs as the records hold them, and a union-find over them.
    auto pairs = conn->query(
        "SELECT DISTINCT record_key, i.id_system || '|' || i.scope || '|' || i.value, i.id_system = 'tarvo_id' "
        "FROM records, unnest(identifiers) AS u(i) ORDER BY ALL");
    ASSERT_TRUE(pairs) << pairs.error().chain();
    std::map<std::string, std::vector<std::string>> held;  // record to its non-pointer values
    std::map<std::string, std::set<std::string>> with;     // value to the other values beside it
    for (std::size_t row = 0; row < pairs->row_count(); ++row) {
      if (*pairs->boolean(row, 2) == true) continue;
      held[**pairs->text(row, 0)].push_back(**pairs->text(row, 1));
    }
    for (const auto& [record, ids] : held)
      for (const auto& a : ids)
        for (const auto& b : ids)
          if (a != b) with[a].insert(b);
    std::map<std::string, std::string> parent;
    std::function<std::string(const std::string&)> root = [&](const std::string& x) -> std::string {
      auto it = parent.find(x);
      if (it == parent.end() || it->second == x) return x;
      return it->second = root(it->second);
    };
    std::map<std::string, std::string> first_of;  // record to its first linking value
    for (const auto& [record, ids] : held) {
      for (const auto& id : ids) {
        if (with[id].size() > shape.cap) continue;
        if (!first_of.contains(record)) {
          first_of[record] = id;
          parent.try_emplace(id, id);
          continue;
        }
        parent.try_emplace(id, id);
        parent[root(id)] = root(first_of[record]);
      }
    }
    // Each record's group named by its fellow with the smallest key, or
    // NULL for a record without a linking value.
    std::map<std::string, std::string> expected;
    std::map<std::string, std::string> smallest;
    for (const auto& [record, id] : first_of) {
      auto& s = smallest[root(id)];
      if (s.empty() || record < s) s = record;
    }
    for (int r = 0; r < shape.records; ++r) {
      const auto key = fmt::format("R{}", r);
      expected[key] = first_of.contains(key) ? smallest[root(first_of[key])] : "NULL";
    }
    auto got = conn->query(
        "SELECT record_key, CASE WHEN vuid IS NULL THEN 'NULL' ELSE min(record_key) OVER (PARTITION BY vuid) END "
        "FROM out_evidence");
    ASSERT_TRUE(got) << got.error().chain();
    std::map<std::string, std::string> actual;
    for (std::size_t row = 0; row < got->row_count(); ++row) actual[**got->text(row, 0)] = **got->text(row, 1);
    EXPECT_EQ(actual, expected) << "seed " << shape.seed;
    EXPECT_EQ(report->persons, smallest.size()) << "seed " << shape.seed;
  }
}

// Each live record's evidence is the identifiers it holds, each once, with
// their flags worked out by hand from the records: a device system's values
// and a pointer system's are never linked, and a non-pointer value held
// beside more than the cap of distinct other non-pointer values is shared,
// which wins over device. Values that differ in case or blanks are apart;
// null and empty values, null elements and a null or empty list give none.
// Records read in place and records numbered apart, in slices or whole.
TEST_F(FullRun, EvidenceIsTheHeldIdentifiersFlaggedAsWorkedOutByHand) {
  const std::uint64_t cap = 3;
  const std::string expected_sql = fmt::format(R"(
WITH live AS (
  SELECT rowid AS rid, record_key, identifiers FROM records WHERE NOT COALESCE(is_deleted, false)),
pairs AS (
  SELECT DISTINCT rid, i.id_system AS s, i."scope" AS c, i."value" AS v
  FROM live, unnest(identifiers) AS u(i) WHERE i."value" IS NOT NULL AND i."value" <> ''),
beside AS (
  SELECT a.s, a.c, a.v, count(DISTINCT b.s || chr(1) || b.c || chr(1) || b.v) AS n
  FROM pairs a JOIN pairs b ON a.rid = b.rid AND NOT (a.s = b.s AND a.c = b.c AND a.v = b.v)
  WHERE a.s <> 'tarvo_id' AND b.s <> 'tarvo_id'
  GROUP BY ALL),
flagged AS (
  SELECT p.rid, p.s, p.c, p.v, COALESCE(x.n, 0) > {} AS shared, p.s = 'shop_device_id' AS device,
    p.s = 'tarvo_id' AS pointer
  FROM pairs p LEFT JOIN beside x ON x.s = p.s AND x.c = p.c AND x.v = p.v)
SELECT l.record_key,
  COALESCE((SELECT list(f.s || '/' || f.c || '/' || f.v || '/' || (NOT (f.shared OR f.device OR f.pointer)) || '/' ||
                        CASE WHEN f.shared THEN 'shared_value_cap' WHEN f.device THEN 'device_system'
                             WHEN f.pointer THEN 'tarvo_id_pointer' ELSE '-' END
                        ORDER BY f.s, f.c, f.v)
            FROM flagged f WHERE f.rid = l.rid), [])
FROM live l ORDER BY 1)",
                                               cap);
  const std::string actual_sql =
      "SELECT record_key, [e.id_system || '/' || e.\"scope\" || '/' || e.\"value\" || '/' || e.linked || '/' || "
      "COALESCE(e.excluded_reason, '-') FOR e IN identifiers] FROM out_evidence ORDER BY 1";
  std::string every;
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const bool apart = seed % 2 == 0;
    std::string values;
    for (int r = 0; r < 60; ++r) {
      std::string ids;
      const int count = pick(6);
      for (int i = 0; i < count; ++i) {
        const int e = pick(6);
        const std::string spelled[] = {fmt::format("e{}@x.com", e), fmt::format("E{}@x.com", e),
                                       fmt::format(" e{}@x.com", e), fmt::format("e{}@x.com ", e)};
        std::string id;
        switch (pick(9)) {
          case 0:
          case 1:
            id = fmt::format("email('{}')", spelled[pick(4)]);
            break;
          case 2:
            id = fmt::format("phone('+4930{:06}')", pick(8));
            break;
          case 3:
            id = fmt::format("shop('{}')", pick(30));
            break;
          case 4:
            id = fmt::format("dev('D{}')", pick(4));
            break;
          case 5:
            id = fmt::format("pointer('v_{:012}')", pick(3));
            break;
          case 6:
            id = pick(2) == 0 ? "email('')" : "email(NULL)";
            break;
          case 7:
            id = "NULL";
            break;
          default:
            id = fmt::format("{{'id_system': 'email', 'scope': 'other', 'value': '{}'}}", spelled[pick(4)]);
            break;
        }
        // Now and then the same identifier twice.
        ids += (ids.empty() ? "" : ", ") + id + (pick(4) == 0 ? ", " + id : "");
      }
      const std::string list =
          pick(10) == 0 ? "NULL"
                        : fmt::format("[{}]::STRUCT(id_system VARCHAR, \"scope\" VARCHAR, \"value\" VARCHAR)[]", ids);
      values += fmt::format("{}('R{:02}', {}, {})", values.empty() ? "" : ", ", r, list,
                            pick(3) == 0 ? "NULL" : std::to_string(pick(1000)));
    }
    records(values);
    if (apart) {
      run("UPDATE records SET is_deleted = NULL WHERE hash(record_key) % 3 = 0");
      run("UPDATE records SET is_deleted = true WHERE hash(record_key) % 5 = 0");
    }
    const auto expected = rows(expected_sql);
    for (std::uint64_t per : {std::uint64_t{1}, std::uint64_t{7}, store::RunInputs{}.rows_per_slice}) {
      auto report = store::run(*conn, config(cap), {.records_table = "records", .rows_per_slice = per}, kFirst);
      ASSERT_TRUE(report) << seed << ": " << report.error().chain();
      EXPECT_EQ(rows(actual_sql), expected) << "seed " << seed << ", slices of " << per;
    }
    every += expected;
  }
  // The cases held values of every flag.
  for (const char* reason : {"shared_value_cap", "device_system", "tarvo_id_pointer"})
    EXPECT_NE(every.find(reason), std::string::npos) << reason;
}
