/*
 * Builds the whole customer table in one SQL script, with every value computed from the row number
 * r, so the same arguments give the same rows. A subquery splits r into a person p = r // 5 and a
 * source s = r % 5, and the identifier rules compare s with p so that the sources sharing an
 * e-mail or phone rotate from person to person. The raw e-mail and phone expressions are wrapped
 * in the canonical normalisation before they are placed in the script.
 */
#include "support/customer_records.hpp"

#include <fmt/format.h>

#include "canonical/customers.hpp"
#include "duck/duck.hpp"

namespace bench_support {

namespace {

namespace customers = tarvo_canonical::customers;

// Phones are normalised through the ID system's one normalisation (today
// the digit form); the E.164 library takes its place there, and so here.
std::string phone_sql(std::string_view raw) { return customers::normalize(raw, "e164_phone"); }
std::string email_sql(std::string_view raw) { return customers::normalize(raw, "email"); }

}  // namespace

// Replaces an existing table. `properties` is pasted in as SQL, not quoted as a value. If
// `records` is not a multiple of 5, the last person has fewer than five records.
std::expected<void, errs::Error> generate_customer_records(duck::Connection& conn, std::int64_t records,
                                                           std::string_view properties) {
  const auto raw_email =
      "CASE s WHEN 1 THEN upper('user' || p || '@example.com') WHEN 2 THEN ' user' || p || '@example.com' || "
      "chr(9) ELSE 'user' || p || '@example.com' END";
  // Two sources per person carry the phone, in different spellings: for person 3, source 4 writes
  // +44 7911 0000003 and source 1 writes 07911 0000003.
  const auto raw_phone =
      "CASE WHEN s = (p + 1) % 5 THEN '+44 7911 ' || lpad(CAST(p AS VARCHAR), 7, '0') ELSE '07911 ' || "
      "lpad(CAST(p AS VARCHAR), 7, '0') END";
  // A CASE that does not apply yields NULL, which list_filter removes; the user ID entry has no
  // condition, so no list is empty. Record 13 is person 2 at source 3 and keeps three entries:
  // user ID, e-mail and phone. Doubled braces are literal ones for fmt.
  const auto sql = fmt::format(
      "CREATE SCHEMA IF NOT EXISTS models;\n"
      "CREATE OR REPLACE TABLE models.customer_source_records AS\n"
      "SELECT r AS n, 'src' || s AS source_id, 'src' || s || ':customers' AS model_id, 'r' || r AS record_key,\n"
      "  'src' || s || ':v1' AS model_version,\n"
      "  list_filter([\n"
      "    {{'id_system': 'src' || s || '_user_id', 'scope': 'source/src' || s, 'value': 'c' || r}},\n"
      "    CASE WHEN p % 10 < 3 OR s = p % 5 OR s = (p + 2) % 5 THEN {{'id_system': 'email', 'scope': 'account', "
      "'value': {0}}} END,\n"
      "    CASE WHEN s = (p + 1) % 5 OR s = (p + 3) % 5 THEN {{'id_system': 'phone', 'scope': 'account', 'value': "
      "{1}}} END,\n"
      "    CASE WHEN s = (p + 4) % 5 THEN {{'id_system': 'src' || s || '_device_id', 'scope': 'source/src' || s, "
      "'value': CASE WHEN p % 50 = 0 THEN 'ds' || (p // 1000) ELSE 'd' || p END}} END,\n"
      "    CASE WHEN r % 25 = 0 THEN {{'id_system': 'email', 'scope': 'account', 'value': 'info' || ((r // 25) % "
      "8000) || '@shared.com'}} END,\n"
      "    CASE WHEN r % 100 = 1 THEN {{'id_system': 'tarvo_id', 'scope': 'account', 'value': 'v_' || "
      "left(md5(CAST(r AS VARCHAR)), 12)}} END\n"
      "  ], i -> i IS NOT NULL AND i.value IS NOT NULL AND i.value <> '') AS identifiers,\n"
      "  CAST(NULL AS VARCHAR) AS email, CAST(NULL AS VARCHAR) AS phone, 'First' || p AS first_name,\n"
      "  'Last' || p AS last_name, CAST(NULL AS VARCHAR) AS full_name,\n"
      "  {{'country': 'DE', 'region': NULL, 'city': 'Berlin', 'postal_code': CAST(10000 + p % 1000 AS "
      "VARCHAR)}}::STRUCT(country VARCHAR, region VARCHAR, city VARCHAR, postal_code VARCHAR) AS geo,\n"
      "  TIMESTAMP '2024-01-01' + to_seconds(r % 100000) AS source_created_at,\n"
      "  TIMESTAMP '2025-01-01' + to_seconds(r % 1000003) AS last_activity_at,\n"
      "  CAST({3} AS JSON) AS properties,\n"
      "  TIMESTAMP '2025-02-01' + to_seconds(r % 999983) AS source_updated_at,\n"
      "  TIMESTAMP '2025-06-01' AS ingested_at, false AS is_deleted, md5('r' || r) AS row_hash,\n"
      "  TIMESTAMP '2025-06-01' AS changed_at\n"
      "FROM (SELECT range AS r, range // 5 AS p, range % 5 AS s FROM range({2}));",
      email_sql(raw_email), phone_sql(raw_phone), records, properties);
  auto made = conn.query(sql);
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

}  // namespace bench_support
