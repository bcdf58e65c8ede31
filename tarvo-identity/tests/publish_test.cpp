// The work database, table copies, fingerprints, the Customer List and the
// publishing of identity outputs into a warehouse, on DuckDB files.
#include "identity/publish.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canonical/lookup.hpp"
#include "duck/duck.hpp"
#include "support/published.hpp"

namespace {

namespace publish = tarvo_identity::publish;
using identity_test::kFirst;
using identity_test::kQuery;

class Publishing : public identity_test::Warehouse {
 protected:
  static constexpr std::string_view kDeletedSometimes =
      "CASE WHEN r % 37 = 5 THEN true WHEN r % 37 = 6 THEN NULL ELSE false END";
  std::string work_rows(const std::string& sql) {
    auto r = work->conn().query("SELECT COLUMNS(*)::VARCHAR FROM (" + sql + ")");
    EXPECT_TRUE(r) << r.error().chain();
    std::string out;
    for (std::size_t row = 0; r && row < r->row_count(); ++row) {
      for (std::size_t col = 0; col < r->column_count(); ++col) {
        out += (col ? " | " : row ? "\n" : "") + r->text(row, col).value().value_or("NULL");
      }
    }
    return out;
  }
  // Every published table's rows as one text, to see that nothing moved.
  std::string published() {
    std::string all;
    for (const char* t : {"customer_identifiers", "customer_identity_evidence", "customer_profiles", "customer_list",
                          "_identity_shared_values", "_identity_record_hashes", "changes", "runs"}) {
      all +=
          rows(fmt::format("SELECT md5(string_agg(CAST(t AS VARCHAR), ',' ORDER BY CAST(t AS VARCHAR))), count(*) "
                           "FROM identity.{} AS t",
                           t));
    }
    return all;
  }
  // Records of 3,000 rows over 3 sources; `changed` moves e-mails and adds
  // pointers to the persons published before, `deleted` is the deletion flag.
  void generate(int changed, std::string_view deleted = kDeletedSometimes) {
    run(fmt::format(
        "CREATE OR REPLACE TABLE records AS SELECT 's' || s AS source_id, 'shop' || s || ':customers' AS model_id, "
        "'k' || r AS record_key, 'v1' AS model_version, CAST(list_filter([shop('c' || r), "
        "CASE WHEN p % 4 <> 3 OR s = 0 THEN email(lower(trim(CASE s WHEN 1 THEN upper('u' || (p + {0} * (p % 7 = "
        "0)::INT) "
        "|| '@x.com') WHEN 2 THEN ' u' || p || '@x.com ' ELSE 'u' || p || '@x.com' END))) END, "
        "CASE WHEN s = p % 3 THEN phone('+4930' || lpad(CAST(p // 2 AS VARCHAR), 6, '0')) END, "
        "CASE WHEN s = 2 THEN dev('d' || (p % 97)) END, CASE WHEN r % 9 = 0 THEN email('info' || (r % 4) || "
        "'@shared.com') END, CASE WHEN {0} = 1 AND r % 50 = 1 THEN pointer(prev.vuid) END, "
        "CASE WHEN r % 61 = 0 THEN pointer('v_000000000000') END], i -> i IS NOT NULL AND i.value IS NOT NULL) "
        "AS STRUCT(id_system VARCHAR, \"scope\" VARCHAR, \"value\" VARCHAR)[]) AS identifiers, "
        "CAST(NULL AS VARCHAR) AS email, CAST(NULL AS VARCHAR) AS phone, "
        "CASE WHEN r % 5 <> 0 THEN 'First' || (r % 13) END AS first_name, 'Last' || p AS last_name, "
        "CASE WHEN r % 11 = 0 THEN ' Full ' || r END AS full_name, {{'country': CASE WHEN s = 1 THEN 'DE' END, "
        "'region': NULL, 'city': 'C' || (r % 3), 'postal_code': CAST(10000 + p AS VARCHAR)}}::STRUCT(country VARCHAR, "
        "region VARCHAR, city VARCHAR, postal_code VARCHAR) AS geo, TIMESTAMP '2024-01-01' + to_seconds(r % 17) AS "
        "source_created_at, CASE WHEN r % 6 <> 0 THEN TIMESTAMP '2025-01-01' + to_seconds(r % 23) END AS "
        "last_activity_at, CAST('{{\"plan\": \"p' || (r % 3) || '\", \"n\": ' || (r % 5) || ', \"deep\": {{\"a\": "
        "1}}}}' "
        "AS JSON) AS properties, CASE WHEN r % 4 <> 0 THEN TIMESTAMP '2025-02-01' + to_seconds(r % 29) END AS "
        "source_updated_at, TIMESTAMP '2025-06-01' AS ingested_at, {2} AS is_deleted, md5('k' || r || {0}) AS "
        "row_hash, TIMESTAMP '2025-06-01' + "
        "to_seconds(r % 7) AS changed_at FROM (SELECT range AS r, range // 3 AS p, range % 3 AS s FROM range(3000)) "
        "LEFT JOIN (SELECT vuid, row_number() OVER (ORDER BY vuid) AS n FROM (SELECT DISTINCT vuid FROM {1})) prev "
        "ON prev.n = r % 200 + 1",
        changed, changed ? "identity.customer_identifiers" : "(SELECT NULL AS vuid)", deleted));
  }
  // Each published table's full contents as a count and a digest.
  std::string digests() {
    std::string all;
    for (const char* t :
         {"identity.customer_identifiers", "identity.customer_identity_evidence", "identity.customer_profiles",
          "identity.customer_list", "identity._identity_shared_values", "identity._identity_record_hashes",
          "identity.changes", "(SELECT * EXCLUDE (seconds) FROM identity.runs)"}) {
      all += rows(fmt::format("SELECT count(*) || ' ' || md5(string_agg(CAST(t AS VARCHAR), ',' ORDER BY CAST(t AS "
                              "VARCHAR))) FROM {} AS t",
                              t)) +
             "\n";
    }
    return all;
  }
};

TEST_F(Publishing, WorkDatabaseRemovesLeftoversAndItsFiles) {
  work.reset();
  const auto db = folder / "identity.work.duckdb";
  std::filesystem::create_directories(folder / "identity.work.tmp" / "old");
  {
    auto f = std::fopen((folder / "identity.work.duckdb.wal").c_str(), "w");
    std::fputs("junk", f);
    std::fclose(f);
  }
  auto opened = publish::WorkDb::open(folder, 100ull << 20);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_FALSE(std::filesystem::exists(folder / "identity.work.tmp" / "old"));
  auto limit = opened->conn().query("SELECT current_setting('max_memory'), current_setting('threads')");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->text(0, 0).value().value_or(""), "100.0 MiB");
  EXPECT_TRUE(std::filesystem::exists(db));
  { auto gone = std::move(*opened); }
  EXPECT_FALSE(std::filesystem::exists(db));
  EXPECT_FALSE(std::filesystem::exists(folder / "identity.work.duckdb.wal"));
}

TEST_F(Publishing, CopyKeepsTypesNestedValuesAndQuotedNames) {
  run("CREATE TABLE src AS SELECT range AS n, [{'a': range::VARCHAR, 'b': NULL::TIMESTAMP}] AS l, "
      "CAST('{\"k\": 1}' AS JSON) AS j, range::VARCHAR AS \"say \"\"hi\"\"\" FROM range(5000)");
  auto copied = publish::copy_table(*conn, "SELECT * FROM src", work->conn(), "main", "dst");
  ASSERT_TRUE(copied) << copied.error().chain();
  EXPECT_EQ(*copied, 5000u);
  EXPECT_EQ(work_rows("SELECT column_name, column_type FROM (DESCRIBE dst)"),
            "n | BIGINT\nl | STRUCT(a VARCHAR, b TIMESTAMP)[]\nj | JSON\nsay \"hi\" | VARCHAR");
  EXPECT_EQ(work_rows("SELECT sum(n), max(l[1].a), count(DISTINCT \"say \"\"hi\"\"\"), any_value(j->>'k') FROM dst"),
            "12497500 | 999 | 5000 | 1");
}

// A temporary copy keeps the types and rows alike, and replaces one made before.
TEST_F(Publishing, TemporaryCopyKeepsTypesAndRows) {
  run("CREATE TABLE src AS SELECT range AS n, [{'a': range::VARCHAR, 'b': NULL::TIMESTAMP}] AS l, "
      "CAST('{\"k\": 1}' AS JSON) AS j, range::VARCHAR AS \"say \"\"hi\"\"\" FROM range(5000)");
  for (int round = 0; round < 2; ++round) {
    auto copied = publish::copy_temp_table(*conn, "SELECT * FROM src", work->conn(), "dst");
    ASSERT_TRUE(copied) << copied.error().chain();
    EXPECT_EQ(*copied, 5000u);
  }
  EXPECT_EQ(work_rows("SELECT database_name, temporary FROM duckdb_tables() WHERE table_name = 'dst'"), "temp | true");
  EXPECT_EQ(work_rows("SELECT column_name, column_type FROM (DESCRIBE dst)"),
            "n | BIGINT\nl | STRUCT(a VARCHAR, b TIMESTAMP)[]\nj | JSON\nsay \"hi\" | VARCHAR");
  EXPECT_EQ(work_rows("SELECT count(*), sum(n), max(l[1].a), count(DISTINCT \"say \"\"hi\"\"\"), any_value(j->>'k') "
                      "FROM dst"),
            "5000 | 12497500 | 999 | 5000 | 1");
  auto unread = publish::copy_temp_table(*conn, "SELECT * FROM nowhere", work->conn(), "dst");
  EXPECT_FALSE(unread);
}

// Many chunks' worth of rows, so that the copy hands them over in several
// batches: every row arrives once, with its values.
TEST_F(Publishing, CopyOfManyChunksKeepsEveryRow) {
  run("CREATE TABLE src AS SELECT range AS n, 'text ' || range AS t, [range, range + 1] AS l FROM range(250000)");
  auto copied = publish::copy_table(*conn, "SELECT * FROM src", work->conn(), "main", "dst");
  ASSERT_TRUE(copied) << copied.error().chain();
  EXPECT_EQ(*copied, 250000u);
  EXPECT_EQ(work_rows("SELECT count(*), count(DISTINCT n), sum(n), sum(l[2] - l[1]), bool_and(t = 'text ' || n) "
                      "FROM dst"),
            "250000 | 250000 | 31249875000 | 250000 | true");
}

// A copy whose query fails partway, after rows were handed over, is an
// error that keeps the rows it got to, each whole; its destination takes the
// next copy and its own transactions as before.
TEST_F(Publishing, CopyThatFailsPartwayIsAnErrorAndLeavesItsDestinationAsBefore) {
  auto failed = publish::copy_table(*conn,
                                    "SELECT range AS n, CAST(CASE WHEN range < 300000 THEN range::VARCHAR ELSE 'x' END "
                                    "AS BIGINT) AS m FROM range(400000)",
                                    work->conn(), "main", "dst");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain().find("x"), std::string::npos) << failed.error().chain();
  EXPECT_EQ(work_rows("SELECT count(*) <= 300000, bool_and(n = m) IS NOT false FROM dst"), "true | true");
  auto copied =
      publish::copy_table(*conn, "SELECT range AS n, range AS m FROM range(1000)", work->conn(), "main", "dst");
  ASSERT_TRUE(copied) << copied.error().chain();
  EXPECT_EQ(*copied, 1000u);
  EXPECT_EQ(work_rows("SELECT count(*), sum(n), sum(m) FROM dst"), "1000 | 499500 | 499500");
  auto own = work->conn().query("BEGIN TRANSACTION; INSERT INTO dst VALUES (1000, 1000); ROLLBACK;");
  EXPECT_TRUE(own) << own.error().chain();
  EXPECT_EQ(work_rows("SELECT count(*) FROM dst"), "1000");
}

// A copy of an answer run whole first keeps what a streamed copy keeps:
// types, nested values and quoted names, of every row, a few or none; a
// query that cannot run is an error.
TEST_F(Publishing, SmallCopyKeepsTypesValuesAndRowsAsTheStreamedCopy) {
  run("CREATE TABLE src AS SELECT range AS n, [{'a': range::VARCHAR, 'b': NULL::TIMESTAMP}] AS l, "
      "CAST('{\"k\": 1}' AS JSON) AS j, range::VARCHAR AS \"say \"\"hi\"\"\" FROM range(5000)");
  struct Case {
    const char* query;
    std::uint64_t rows;
    const char* values;
  } cases[] = {
      {"SELECT * FROM src", 5000, "5000 | 12497500 | 999 | 5000 | 1"},
      {"SELECT * FROM src WHERE n % 1000 = 7", 5, "5 | 10035 | 7 | 5 | 1"},
      {"SELECT * FROM src WHERE false", 0, "0 | NULL | NULL | 0 | NULL"},
  };
  for (const auto& c : cases) {
    auto copied = publish::copy_small_table(*conn, c.query, work->conn(), "main", "dst");
    ASSERT_TRUE(copied) << c.query << ": " << copied.error().chain();
    EXPECT_EQ(*copied, c.rows) << c.query;
    EXPECT_EQ(work_rows("SELECT column_name, column_type FROM (DESCRIBE dst)"),
              "n | BIGINT\nl | STRUCT(a VARCHAR, b TIMESTAMP)[]\nj | JSON\nsay \"hi\" | VARCHAR")
        << c.query;
    EXPECT_EQ(work_rows("SELECT count(*), sum(n), max(l[1].a), count(DISTINCT \"say \"\"hi\"\"\"), "
                        "any_value(j->>'k') FROM dst"),
              c.values)
        << c.query;
  }
  EXPECT_FALSE(publish::copy_small_table(*conn, "SELECT * FROM nowhere", work->conn(), "main", "dst"));
}

TEST_F(Publishing, FingerprintFollowsRecordsConfigurationAndPreviousFlag) {
  records("('R1', [email('a')], NULL), ('R2', [email('b')], NULL)");
  ASSERT_TRUE(publish::load_inputs(*conn, "SELECT * FROM records", work->conn()));
  auto first = publish::fingerprint(work->conn(), config(3), false);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(first->starts_with(tarvo_identity::config::text(config(3)) + "|2:"));
  EXPECT_TRUE(first->ends_with("|false"));
  EXPECT_NE(*publish::fingerprint(work->conn(), config(4), false), *first);
  EXPECT_NE(*publish::fingerprint(work->conn(), config(3), true), *first);
  records("('R2', [email('b')], NULL), ('R1', [email('a')], NULL)");
  ASSERT_TRUE(publish::load_inputs(*conn, "SELECT * FROM records", work->conn()));
  EXPECT_EQ(*publish::fingerprint(work->conn(), config(3), false), *first);
  records("('R2', [email('b')], NULL), ('R1', [email('c')], NULL)");
  ASSERT_TRUE(publish::load_inputs(*conn, "SELECT * FROM records", work->conn()));
  EXPECT_NE(*publish::fingerprint(work->conn(), config(3), false), *first);
  records("('R', [], NULL)");
  run("DELETE FROM records");
  ASSERT_TRUE(publish::load_inputs(*conn, "SELECT * FROM records", work->conn()));
  EXPECT_TRUE(publish::fingerprint(work->conn(), config(3), false)->ends_with("|0:0:0|false"));
}

TEST_F(Publishing, FullPublishReplacesTheOutputsAndRecordsTheRun) {
  ASSERT_TRUE(tarvo_canonical::lookup::ensure_lookup(*conn));
  records(
      "('R1', [email('a@x.com'), shop('1')], 10), ('R2', [email('a@x.com')], NULL), ('R3', [email('b@x.com')], "
      "NULL)");
  const auto summary = full_run();
  EXPECT_EQ(summary.run_at, "2026-01-01 00:00:00");
  EXPECT_EQ(summary.records, 3);
  EXPECT_EQ(summary.identifiers, 3);
  EXPECT_EQ(summary.profiles, 2);
  EXPECT_EQ(summary.changes, 2);
  EXPECT_EQ(rows("SELECT table_name FROM duckdb_tables() WHERE schema_name = 'identity' ORDER BY 1"),
            "_identity_record_hashes\n_identity_shared_values\nchanges\ncustomer_identifiers\ncustomer_identity_"
            "evidence\ncustomer_list\ncustomer_profiles\nruns");
  EXPECT_EQ(rows("SELECT CAST(run_at AS VARCHAR), records, identifiers, profiles, changes FROM identity.runs"),
            "2026-01-01 00:00:00 | 3 | 3 | 2 | 2");
  EXPECT_EQ(cell("SELECT count(*) FROM identity.customer_list"), "2");
  // Every row of the customer list has the 22 columns in order.
  EXPECT_EQ(cell("SELECT string_agg(column_name, ',' ORDER BY column_index) FROM duckdb_columns() WHERE "
                 "schema_name = 'identity' AND table_name = 'customer_list'"),
            "vuid,primary_email,primary_phone,full_name,first_name,last_name,country,region,city,postal_code,emails,"
            "phones,device_ids,customer_ids,sources,source_count,identifier_count,first_seen_at,last_seen_at,"
            "properties,updated_at,resolved_at");
  // A second run at the same instant publishes equal tables and appends.
  const auto before = rows("SELECT * FROM identity.customer_list ORDER BY vuid");
  full_run();
  EXPECT_EQ(rows("SELECT * FROM identity.customer_list ORDER BY vuid"), before);
  EXPECT_EQ(cell("SELECT count(*) FROM identity.runs"), "2");
  EXPECT_EQ(cell("SELECT count(*) FROM identity.changes"), "2");
}

TEST_F(Publishing, FailedSwapChangesNothingAndLeavesNoStagedTable) {
  records("('R1', [email('a@x.com')], NULL)");
  full_run();
  // A runs table of another shape makes the swap's last insert fail.
  run("DROP TABLE identity.runs; CREATE TABLE identity.runs (run_at TIMESTAMP); INSERT INTO identity.runs VALUES "
      "(TIMESTAMP '2025-01-01')");
  const auto before = published();
  records("('R1', [email('a@x.com')], NULL), ('R2', [email('b@x.com')], NULL)");
  auto previous = publish::load_inputs(*conn, "SELECT * FROM records", work->conn());
  ASSERT_TRUE(previous);
  auto summary = publish::resolve(work->conn(), config(3), *previous, kFirst + 1000);
  ASSERT_TRUE(summary) << summary.error().chain();
  auto failed = publish::publish(*conn, work->conn(), *summary, std::chrono::steady_clock::now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "publishing identity");
  EXPECT_EQ(published(), before);
  EXPECT_EQ(cell("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'next\\_%' ESCAPE '\\'"), "0");
}

// A copy that fails while the others are staged beside it, whichever table
// it is, leaves every published table, the changes and the runs as they
// were; the tables staged beside it give way to the next publish.
TEST_F(Publishing, FailedStagingAfterAPublishChangesNothing) {
  for (const char* in_the_way : {"customer_identifiers", "customer_list", "_identity_record_hashes", "new_changes"}) {
    run("DROP SCHEMA IF EXISTS identity CASCADE");
    records("('R1', [email('a@x.com'), shop('1')], NULL), ('R2', [email('b@x.com')], NULL)");
    full_run();
    const auto before = published();
    run(fmt::format("CREATE VIEW identity.next_{} AS SELECT 1 AS x", in_the_way));
    records("('R1', [email('a@x.com')], NULL), ('R2', [email('b@x.com'), shop('1')], NULL), ('R3', [], NULL)");
    fresh_work();
    auto previous = publish::load_inputs(*conn, kQuery, work->conn());
    ASSERT_TRUE(previous) << previous.error().chain();
    auto summary = publish::resolve(work->conn(), config(3), *previous, kFirst + 1000);
    ASSERT_TRUE(summary) << summary.error().chain();
    auto failed = publish::publish(*conn, work->conn(), *summary, std::chrono::steady_clock::now());
    ASSERT_FALSE(failed) << in_the_way;
    EXPECT_EQ(failed.error().message(), fmt::format("copying {}", in_the_way));
    EXPECT_EQ(published(), before) << in_the_way;
    run(fmt::format("DROP VIEW identity.next_{}", in_the_way));
    full_run(3, kFirst + 1000);
    EXPECT_EQ(cell("SELECT count(*) FROM identity.customer_identity_evidence"), "3") << in_the_way;
    EXPECT_EQ(cell("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'next\\_%' ESCAPE '\\'"), "0")
        << in_the_way;
  }
}

TEST_F(Publishing, CustomerListTakesTheLatestNonBlankValues) {
  records(
      "('R1', [email('a@x.com')], NULL), ('R2', [email('a@x.com')], NULL), ('R3', [email('a@x.com')], NULL), "
      "('R4', [email('b@x.com')], NULL)");
  run("UPDATE records SET source_updated_at = TIMESTAMP '2025-03-01', first_name = '  ', properties = "
      "'{\"plan\": null, \"tags\": [1], \"score\": 7}' WHERE record_key = 'R1'");
  run("UPDATE records SET source_updated_at = TIMESTAMP '2025-02-01', first_name = 'Ann', properties = "
      "'{\"plan\": \"pro\", \"score\": 3, \"vip\": true}' WHERE record_key = 'R2'");
  // R3 has no provider time, so its import time (2025-06-01) makes it the latest.
  run("UPDATE records SET first_name = NULL, last_name = 'Lee', properties = '\"not an object\"' WHERE record_key = "
      "'R3'");
  // A null deletion flag is a live record: R4 gives its first name.
  run("UPDATE records SET is_deleted = NULL WHERE record_key = 'R4'");
  full_run();
  EXPECT_EQ(rows("SELECT primary_email, first_name, last_name, country, list_sort(json_keys(properties)), "
                 "properties->'score', "
                 "properties->'plan', properties->'vip', CAST(updated_at AS VARCHAR) FROM identity.customer_list "
                 "ORDER BY 1"),
            "a@x.com | Ann | Lee | DE | [plan, score, vip] | 7 | \"pro\" | true | 2025-06-01 00:00:00\n"
            "b@x.com | First R4 | NULL | DE | [] | NULL | NULL | NULL | 2025-06-01 00:00:00");
}

// The published object keeps each scalar as its record wrote it, quoted and
// escaped keys included, and leaves out nulls, objects and arrays; a person
// whose records carry no object at all has the empty one.
TEST_F(Publishing, CustomerListPropertiesKeepScalarsAsWritten) {
  records(
      "('R1', [email('a@x.com')], NULL), ('R2', [email('a@x.com')], NULL), ('R3', [email('b@x.com')], NULL), "
      "('R4', [email('c@x.com')], NULL)");
  run(R"(UPDATE records SET source_updated_at = TIMESTAMP '2025-03-01', properties = '{"k\"ey": 1, "": "blank key", )"
      R"("big": 18446744073709551616, "neg": -4, "e": 1E2, "z": -0.0, "s": "caf\u00e9 \"q\"", "n": null, )"
      R"("o": {"a": 1}, "l": [], "t": false, "x.y": "  "}' WHERE record_key = 'R1')");
  run(R"(UPDATE records SET source_updated_at = TIMESTAMP '2025-02-01', properties = '{"neg": 9, "older": 1.50, )"
      R"("n": "set"}' WHERE record_key = 'R2')");
  run(R"(UPDATE records SET properties = '{"o": null, "l": [1]}' WHERE record_key = 'R3')");
  run(R"(UPDATE records SET properties = '[{"a": 1}]' WHERE record_key = 'R4')");
  full_run();
  EXPECT_EQ(rows("SELECT primary_email, CAST(properties AS VARCHAR) FROM identity.customer_list ORDER BY 1"),
            "a@x.com | "
            R"({"":"blank key","big":18446744073709551616,"e":100.0,"k\"ey":1,"n":"set","neg":-4,"older":1.5,)"
            R"("s":"café \"q\"","t":false,"x.y":"  ","z":-0.0})"
            "\nb@x.com | {}\nc@x.com | {}");
}

// Over generated records, each person's list values are those of the latest
// of their live records holding a non-blank value (provider time, else import
// time, then the later import, then the smaller record key), and the list's
// time is the person's latest import.
TEST_F(Publishing, GeneratedCustomerListTakesEachPersonsLatestValues) {
  const auto mismatches = [&] {
    std::string all;
    for (const char* column : {"first_name", "last_name", "city", "postal_code"}) {
      all += work_rows(fmt::format(
                 "WITH rec AS (SELECT e.vuid, r.record_key, r.changed_at, COALESCE(r.source_updated_at, r.changed_at) "
                 "AS value_at, CAST({0} AS VARCHAR) AS v FROM (SELECT *, geo.city AS city, geo.postal_code AS "
                 "postal_code FROM records) r JOIN out_evidence e ON e.source_id = r.source_id AND e.model_id = "
                 "r.model_id AND e.record_key = r.record_key WHERE e.vuid IS NOT NULL),\n"
                 "latest AS (SELECT vuid, v, row_number() OVER (PARTITION BY vuid ORDER BY value_at DESC NULLS LAST, "
                 "changed_at DESC NULLS LAST, record_key, v) AS n FROM rec WHERE trim(v) <> ''),\n"
                 "times AS (SELECT vuid, max(changed_at) AS t FROM rec GROUP BY vuid)\n"
                 "SELECT '{0}: ' || count(*) FILTER (WHERE l.{0} IS DISTINCT FROM k.v OR l.updated_at IS DISTINCT "
                 "FROM t.t) || ' of ' || count(*) || ' with ' || count(l.{0}) FROM out_customer_list l LEFT JOIN "
                 "latest k ON k.vuid = l.vuid AND k.n = 1 LEFT JOIN times t ON t.vuid = l.vuid",
                 column)) +
             "\n";
    }
    return all;
  };
  generate(0);
  full_run(3, identity_test::kFirst);
  EXPECT_EQ(mismatches(),
            "first_name: 0 of 2892 with 2319\nlast_name: 0 of 2892 with 2892\ncity: 0 of 2892 with 2892\n"
            "postal_code: 0 of 2892 with 2892\n");
  generate(1);
  full_run(3, identity_test::kSecond);
  EXPECT_EQ(mismatches(),
            "first_name: 0 of 2843 with 2290\nlast_name: 0 of 2843 with 2843\ncity: 0 of 2843 with 2843\n"
            "postal_code: 0 of 2843 with 2843\n");
}

// The outputs built a few persons at a time are those built at once, the
// Customer List's core values and property objects among them.
TEST_F(Publishing, OutputsInSlicesAreTheWholeOnes) {
  generate(0);
  const auto outputs = [&](std::uint64_t per) {
    fresh_work();
    auto previous = publish::load_inputs(*conn, kQuery, work->conn());
    EXPECT_TRUE(previous) << previous.error().chain();
    auto summary = publish::resolve(work->conn(), config(3), previous.value_or(false), kFirst, nullptr, per);
    EXPECT_TRUE(summary) << summary.error().chain();
    std::string all;
    for (const char* t : {"out_identifiers", "out_evidence", "out_profiles",
                          "(SELECT * EXCLUDE (properties), CAST(properties AS VARCHAR) FROM out_customer_list)"}) {
      all += work_rows(fmt::format("SELECT count(*) || ' ' || md5(string_agg(CAST(t AS VARCHAR), ',' ORDER BY "
                                   "CAST(t AS VARCHAR))) FROM {} AS t",
                                   t)) +
             "\n";
    }
    return all;
  };
  const auto whole = outputs(1'000'000);
  for (std::uint64_t per : {150, 700}) EXPECT_EQ(outputs(per), whole) << per;
}

// Persons whose property objects together outgrow a tight work database
// still get their Customer List, the one a roomy work database builds: 1,000
// persons of 40 records, each record with 20 keys of its own, so that each
// person's object holds 800 keys (40 KB) and the objects 40 MB, while the
// resolution's own steps fit in 96 MiB. (Joined over every person at once
// the list outgrows even 128 MiB; at 64 MiB the shares' own steps fit or not
// by how the two threads happen to interleave.) The records are copied in
// under the roomy limit, and the list is read under it too.
TEST_F(Publishing, CustomerListOfLargePropertiesFitsATightWorkDatabase) {
  records("('R', [shop('c')], NULL)");
  run("CREATE OR REPLACE TABLE records AS SELECT * REPLACE ('k' || r AS record_key, [shop('c' || r), email('u' || "
      "(r // 40) || '@x.com')] AS identifiers, CAST('{' || array_to_string(list_transform(range(20), i -> '\"k' || "
      "(r % 40) || '_' || i || '\": \"' || repeat(chr(97 + CAST((r + i) % 26 AS INTEGER)), 40) || '\"'), ',') || '}' "
      "AS JSON) AS properties, md5('k' || r) AS row_hash) FROM records, (SELECT range AS r FROM range(40000))");
  const auto list = [&](std::string_view limit, std::uint64_t per) {
    work.reset();
    auto opened = publish::WorkDb::open(folder, 256ull << 20);
    EXPECT_TRUE(opened) << opened.error().chain();
    if (!opened) return std::string();
    work.emplace(std::move(*opened));
    auto previous = publish::load_inputs(*conn, kQuery, work->conn());
    EXPECT_TRUE(previous) << previous.error().chain();
    EXPECT_TRUE(work->conn().query(fmt::format("SET memory_limit = '{}'", limit)));
    auto summary = publish::resolve(work->conn(), config(100), previous.value_or(false), kFirst, nullptr, per);
    EXPECT_TRUE(summary) << summary.error().chain();
    if (!summary) return std::string();
    EXPECT_TRUE(work->conn().query("SET memory_limit = '256MiB'"));
    return work_rows(
        "SELECT count(*) || ' ' || md5(string_agg(CAST(t AS VARCHAR), ',' ORDER BY CAST(t AS VARCHAR))) FROM (SELECT "
        "* EXCLUDE (properties), CAST(properties AS VARCHAR) FROM out_customer_list) AS t");
  };
  const auto roomy = list("256MiB", 50'000);
  EXPECT_EQ(roomy.substr(0, 5), "1000 ");
  EXPECT_EQ(list("96MiB", 200), roomy);
}

// The staging copies run side by side on connections to the one work
// database, under its one memory limit, which is held to a share for each
// lane: two lanes of 10 MiB stage 50,000 records' outputs, and the work
// database has its budget back afterwards. At this size one copy needs
// nearly what two do, so the margin between one share for both lanes and a
// share each is too narrow to show without timing deciding it (6 MiB a lane
// failed under one shared share, and once under two when the machine was
// busy); the gap is wide only at millions of records.
TEST_F(Publishing, StagingHoldsTheWorkDatabaseToAShareForEachLane) {
  records("('R', [shop('c')], NULL)");
  run("CREATE OR REPLACE TABLE records AS SELECT * REPLACE ('k' || r AS record_key, [shop('c' || r), email('u' || "
      "(r // 4) || '@x.com')] AS identifiers, md5('k' || r) AS row_hash) FROM records, (SELECT range AS r FROM "
      "range(50000))");
  auto previous = publish::load_inputs(*conn, kQuery, work->conn());
  ASSERT_TRUE(previous) << previous.error().chain();
  auto summary = publish::resolve(work->conn(), config(3), *previous, kFirst);
  ASSERT_TRUE(summary) << summary.error().chain();
  auto done = publish::publish(*conn, work->conn(), *summary, std::chrono::steady_clock::now(), 10ull << 20);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(cell("SELECT count(*) FROM identity.customer_list"), "50000");
  EXPECT_EQ(cell("SELECT count(*) FROM identity.customer_identity_evidence"), "50000");
  auto limit = work->conn().query("SELECT current_setting('memory_limit')");
  ASSERT_TRUE(limit) << limit.error().chain();
  EXPECT_EQ(limit->text(0, 0).value().value_or(""), "256.0 MiB");
}

TEST_F(Publishing, FailuresNameTheirStep) {
  auto unread = publish::load_inputs(*conn, "SELECT * FROM nowhere", work->conn());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "reading the customer records");
  records("('R1', [email('a@x.com')], NULL)");
  ASSERT_TRUE(publish::load_inputs(*conn, kQuery, work->conn()));
  auto summary = publish::resolve(work->conn(), config(3), false, kFirst);
  ASSERT_TRUE(summary) << summary.error().chain();
  // A view in the way of a staged table's name stops the copy.
  run("CREATE SCHEMA identity; CREATE VIEW identity.next_customer_identity_evidence AS SELECT 1 AS x");
  auto copied = publish::publish(*conn, work->conn(), *summary, std::chrono::steady_clock::now());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "copying customer_identity_evidence");
  EXPECT_EQ(cell("SELECT count(*) FROM duckdb_tables() WHERE schema_name = 'identity' AND table_name = "
                 "'customer_identifiers'"),
            "0");
}

// With several staged tables in the way, the failure names the first of
// them in the order the outputs are staged, and nothing is published.
TEST_F(Publishing, FailedStagingNamesTheFirstTableInTheWay) {
  records("('R1', [email('a@x.com')], NULL), ('R2', [email('b@x.com')], NULL)");
  ASSERT_TRUE(publish::load_inputs(*conn, kQuery, work->conn()));
  auto summary = publish::resolve(work->conn(), config(3), false, kFirst);
  ASSERT_TRUE(summary) << summary.error().chain();
  run("CREATE SCHEMA identity; CREATE VIEW identity.next_customer_list AS SELECT 1 AS x; CREATE VIEW "
      "identity.next_customer_profiles AS SELECT 1 AS x; CREATE VIEW identity.next_new_changes AS SELECT 1 AS x");
  auto copied = publish::publish(*conn, work->conn(), *summary, std::chrono::steady_clock::now());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "copying customer_profiles");
  EXPECT_EQ(cell("SELECT count(*) FROM duckdb_tables() WHERE schema_name = 'identity' AND table_name NOT LIKE "
                 "'next\\_%' ESCAPE '\\'"),
            "0");
}

TEST_F(Publishing, ClearEmptiesTheLookupAndDropsTheRest) {
  records("('R1', [email('a@x.com')], NULL)");
  full_run();
  ASSERT_TRUE(publish::clear(*conn));
  EXPECT_EQ(cell("SELECT count(*) FROM identity.customer_identifiers"), "0");
  EXPECT_EQ(rows("SELECT table_name FROM duckdb_tables() WHERE schema_name = 'identity' ORDER BY 1"),
            "_identity_record_hashes\n_identity_shared_values\nchanges\ncustomer_identifiers\nruns");
}

// A generated set of every kind the resolution meets: e-mails written in
// several sources with case and space variants, shared phones, devices,
// values held by more records than the cap, deleted records and, in a second
// run over the first run's identifiers, pointers to its persons and moved
// e-mails. Each published table's full contents are held as a digest.
TEST_F(Publishing, GeneratedRecordsPublishTheSameTables) {
  generate(0);
  full_run(3, identity_test::kFirst);
  EXPECT_EQ(digests(),
            "3216 dc1dcc4ad0a3e1484e779f28924baf1b\n2919 c6f6d6d92ef777e140513b245d529e4e\n2892 "
            "99c0769e6939f7263f6bcc2b5a299ad4\n"
            "2892 85528e3c6d57ffabae58585c48d14d3b\n1297 8cfd2c3610b6796de33da551cffe69d4\n"
            "3000 7e9ddc2355714368820d57ffd3cf81c9\n2892 fb77b65de5c446193c7048cd3e0d4825\n"
            "1 f6fcb994c4c93f9dae18a919374ccdd0\n");
  generate(1);
  full_run(3, identity_test::kSecond);
  EXPECT_EQ(digests(),
            "3238 4bc89e4cb140cc12d4c19fbdd4cbcd5f\n2919 1fd46e20e6b18ae0dffb52543606d66e\n2843 "
            "3b55441bb9158bff515e788aac3090b9\n"
            "2843 910d1d910c2df96fc91439ec81b8ca87\n1276 92e2632a5975da5a74d1cb3a2d3e4822\n"
            "3000 b36bb4b381efd33f24146c7c8df77979\n3014 5ab19f6c01f145dfec9898a2772fa135\n"
            "2 96f3b2e5c52c6369c1f0d271b385027e\n");
}

// Each published table keeps its columns and their types, whichever tables
// of the work database the run built them from.
TEST_F(Publishing, GeneratedRecordsPublishTheSameColumns) {
  generate(0);
  full_run(3, identity_test::kFirst);
  EXPECT_EQ(
      rows("SELECT table_name, string_agg(column_name || ' ' || data_type, ', ' ORDER BY column_index) FROM "
           "duckdb_columns() WHERE schema_name = 'identity' GROUP BY 1 ORDER BY 1"),
      "_identity_record_hashes | source_id VARCHAR, model_id VARCHAR, record_key VARCHAR, row_hash VARCHAR\n"
      "_identity_shared_values | id_system VARCHAR, scope VARCHAR, identifier_value VARCHAR\n"
      "changes | kind VARCHAR, vuid VARCHAR, related_vuid VARCHAR, identifiers BIGINT, run_at TIMESTAMP\n"
      "customer_identifiers | id_system VARCHAR, scope VARCHAR, identifier_value VARCHAR, vuid VARCHAR, sources "
      "STRUCT(source_id VARCHAR, model_id VARCHAR, record_key VARCHAR)[], vuid_since TIMESTAMP, updated_at "
      "TIMESTAMP\n"
      "customer_identity_evidence | source_id VARCHAR, model_id VARCHAR, record_key VARCHAR, identifiers "
      "STRUCT(id_system VARCHAR, \"scope\" VARCHAR, \"value\" VARCHAR, linked BOOLEAN, excluded_reason VARCHAR)[], "
      "vuid VARCHAR, source_updated_at TIMESTAMP, resolved_at TIMESTAMP\n"
      "customer_list | vuid VARCHAR, primary_email VARCHAR, primary_phone VARCHAR, full_name VARCHAR, first_name "
      "VARCHAR, last_name VARCHAR, country VARCHAR, region VARCHAR, city VARCHAR, postal_code VARCHAR, emails "
      "VARCHAR[], phones VARCHAR[], device_ids VARCHAR[], customer_ids STRUCT(\"source\" VARCHAR, source_id "
      "VARCHAR, id VARCHAR)[], sources VARCHAR[], source_count BIGINT, identifier_count BIGINT, first_seen_at "
      "TIMESTAMP, last_seen_at TIMESTAMP, properties JSON, updated_at TIMESTAMP, resolved_at TIMESTAMP\n"
      "customer_profiles | vuid VARCHAR, primary_email VARCHAR, primary_phone VARCHAR, full_name VARCHAR, emails "
      "VARCHAR[], phones VARCHAR[], device_ids VARCHAR[], customer_ids STRUCT(\"source\" VARCHAR, source_id "
      "VARCHAR, id VARCHAR)[], sources VARCHAR[], source_count BIGINT, identifier_count BIGINT, first_seen_at "
      "TIMESTAMP, last_seen_at TIMESTAMP, resolved_at TIMESTAMP\n"
      "runs | run_at TIMESTAMP, records BIGINT, identifiers BIGINT, profiles BIGINT, changes BIGINT, seconds "
      "DOUBLE");
}

// The same set with every record live (some with a null deletion flag):
// the records' rows are their numbers, so the run reads them in place.
TEST_F(Publishing, GeneratedLiveRecordsPublishTheSameTables) {
  constexpr std::string_view kLive = "CASE WHEN r % 37 = 6 THEN NULL ELSE false END";
  generate(0, kLive);
  full_run(3, identity_test::kFirst);
  EXPECT_EQ(digests(),
            "3250 6d8c936e79ec86a1850dc77f6028873c\n3000 05794a15dcb729d710c837ba1e2e2232\n3000 "
            "e5c6d43493bd5f07e46a618b5fd77fc9\n"
            "3000 4c9c3683457f20b015a486141af4f0b1\n1351 df102e025e014e3f5b2f52de3c550e59\n"
            "3000 7e9ddc2355714368820d57ffd3cf81c9\n3000 e8868d38ea5741a7a37a6436b07d01c0\n"
            "1 ebf4aa3f80e6b51b6f08e09aa2f99182\n");
  generate(1, kLive);
  full_run(3, identity_test::kSecond);
  EXPECT_EQ(digests(),
            "3274 9afaf60f171d0f408f26d502297aee1e\n3000 fedc499ad28af25eaeeba2f96b2fb498\n2940 "
            "a2c3769d57a345159491a01323583849\n"
            "2940 7266e2c6ee7ea6449ad5f8ea92ed76eb\n1327 435adc4b360b681d00984523c2182648\n"
            "3000 b36bb4b381efd33f24146c7c8df77979\n3120 862a5eb731faf3474a3e31e70605dc11\n"
            "2 4c7732c82fa5afc75c8626f6e81abb9a\n");
}

}  // namespace
