// A DuckDB database for identity tests, with customer records written from
// short rows: (record key, identifiers, last seen in seconds).
#pragma once
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "canonical/phones.hpp"
#include "duck/duck.hpp"
#include "identity/config.hpp"
#include "support/rows.hpp"

namespace identity_test {

class Work : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = duck::Database::open(":memory:", duck::Config().set("threads", "1"));
    ASSERT_TRUE(db) << db.error().chain();
    auto c = duck::Connection::connect(std::move(*db));
    ASSERT_TRUE(c) << c.error().chain();
    conn.emplace(std::move(*c));
    // Phone identifiers normalise through the phone-number library's function.
    auto installed = tarvo_canonical::phones::install(*conn);
    ASSERT_TRUE(installed) << installed.error().chain();
    // Identifier structs of the systems the tests use.
    run("CREATE MACRO email(v) AS {'id_system': 'email', 'scope': 'account', 'value': v};"
        "CREATE MACRO phone(v) AS {'id_system': 'phone', 'scope': 'account', 'value': v};"
        "CREATE MACRO shop(v) AS {'id_system': 'shop_user_id', 'scope': 'source/s1', 'value': v};"
        "CREATE MACRO dev(v) AS {'id_system': 'shop_device_id', 'scope': 'source/s1', 'value': v};"
        "CREATE MACRO pointer(v) AS {'id_system': 'tarvo_id', 'scope': 'account', 'value': v};");
  }

  // Replaces `records` with rows (key, identifiers, seen seconds or NULL),
  // every other column of the customer records shape filled plainly.
  void records(const std::string& rows, const std::string& table = "records") {
    run("CREATE OR REPLACE TABLE " + table +
        " AS SELECT 's1' AS source_id, 'shop:customers' AS model_id, k AS record_key, CAST(k AS VARCHAR) AS "
        "model_version, CAST(ids AS STRUCT(id_system VARCHAR, \"scope\" VARCHAR, \"value\" VARCHAR)[]) AS "
        "identifiers, CAST(NULL AS VARCHAR) AS email, CAST(NULL AS VARCHAR) AS phone, 'First ' || k AS first_name, "
        "CAST(NULL AS VARCHAR) AS last_name, CAST(NULL AS VARCHAR) AS full_name, {'country': 'DE', 'region': NULL, "
        "'city': NULL, 'postal_code': NULL}::STRUCT(country VARCHAR, region VARCHAR, city VARCHAR, postal_code "
        "VARCHAR) AS geo, CAST(NULL AS TIMESTAMP) AS source_created_at, CAST(to_timestamp(seen) AS TIMESTAMP) AS "
        "last_activity_at, CAST('{}' AS JSON) AS properties, CAST(NULL AS TIMESTAMP) AS source_updated_at, "
        "TIMESTAMP '2025-06-01' AS ingested_at, false AS is_deleted, md5(k || CAST(ids AS VARCHAR)) AS row_hash, "
        "TIMESTAMP '2025-06-01' AS changed_at FROM (VALUES " +
        rows + ") AS t(k, ids, seen)");
  }

  static tarvo_identity::config::IdentityConfig config(std::uint64_t cap) {
    return {.account_id = "a1",
            .registry = {{"email", "shared", "email"},
                         {"phone", "shared", "e164_phone"},
                         {"shop_user_id", "record", "exact"},
                         {"shop_device_id", "device", "exact"}},
            .trust_by_source = true,
            .max_identifier_degree = cap,
            .pointer_systems = {"tarvo_id"},
            .inputs = {"customer_source_records"},
            .scoped = true};
  }

  void run(const std::string& sql) {
    auto r = conn->query(sql);
    ASSERT_TRUE(r) << r.error().chain() << "\n" << sql;
  }
  // Every row's cells as text joined by " | ", rows joined by a line break.
  std::string rows(const std::string& sql) { return canonical_test::rows(*conn, sql); }
  std::string cell(const std::string& sql) { return rows(sql); }

  std::optional<duck::Connection> conn;
};

}  // namespace identity_test
