// The customer records identity reads, run on DuckDB: base records from the
// customer-record SQL, extended and completed by mapped tables.
#include "identity/records.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canonical/customers.hpp"
#include "duck/duck.hpp"
#include "support/work.hpp"

namespace {

namespace customers = tarvo_canonical::customers;
namespace records = tarvo_identity::records;
using records::ColumnKind;

using Records = identity_test::Work;

// The customer-table columns the record SQL reads, in the order of `values`.
std::string inner(const std::string& values) {
  return "SELECT * FROM (VALUES " + values +
         ") AS t(user_id, device_id, email, phone, first_name, last_name, full_name, country, region, city, "
         "postal_code, created_at, last_seen_at, properties, \"timestamp\", ingested_at, is_deleted, "
         "__identifier_0)";
}

TEST(RecordsText, ValidPathsAndColumnKinds) {
  for (const char* ok : {"email", "data.user_id", "_a.b1._c"}) EXPECT_TRUE(records::valid_path(ok)) << ok;
  for (const char* bad : {"", "a..b", ".a", "a.", "1a", "a-b", "caf\xC3\xA9"}) {
    EXPECT_FALSE(records::valid_path(bad)) << bad;
  }
  struct Case {
    const char* type;
    ColumnKind kind;
  } cases[] = {{"varchar", ColumnKind::Varchar},
               {"VARCHAR[]", ColumnKind::Other},
               {"STRUCT(a INTEGER, b VARCHAR)", ColumnKind::Nested},
               {"MAP(VARCHAR, INTEGER)", ColumnKind::Nested},
               {"JSON", ColumnKind::Json},
               {" JSON", ColumnKind::Other},
               {"VARCHAR(255)", ColumnKind::Other},
               {"TEXT", ColumnKind::Other},
               {"", ColumnKind::Other}};
  for (const auto& c : cases) EXPECT_EQ(records::column_kind(c.type), c.kind) << c.type;
}

TEST(RecordsText, NothingToReadAndBaseAlone) {
  EXPECT_EQ(records::records_sql({}), std::nullopt);
  records::MappedTable unmapped{.source_id = "s1", .owner = "Shop", .table_schema = "crm", .table_name = "t"};
  EXPECT_EQ(records::records_sql({.tables = {unmapped}}), std::nullopt);
  EXPECT_EQ(records::records_sql({.tables = {unmapped}, .base = "models.customer_source_records"}),
            "SELECT r.* FROM models.customer_source_records AS r");
  EXPECT_EQ(records::field_expr("email", {}), "p.\"email\"");
  EXPECT_EQ(records::field_expr("a\"b", {}), "p.\"a\"\"b\"");
}

TEST_F(Records, FieldsReadColumnsAndScalarsAtJsonPaths) {
  run("CREATE TABLE t AS SELECT 'x' AS email, '{\"customer\": {\"id\": 42}}'::JSON AS payload, "
      "'{\"customer\": {\"id\": \"r1\"}}' AS raw, 'not json' AS bad, "
      "{'customer': {'id': 's1'}} AS info, MAP {'customer': 'm1'} AS m");
  const std::map<std::string, std::string, std::less<>> columns = {{"email", "VARCHAR"},
                                                                   {"payload", "JSON"},
                                                                   {"raw", "VARCHAR"},
                                                                   {"bad", "VARCHAR"},
                                                                   {"info", "STRUCT(customer STRUCT(id VARCHAR))"},
                                                                   {"m", "MAP(VARCHAR, VARCHAR)"}};
  struct Case {
    const char* field;
    const char* value;
  } cases[] = {
      {"email", "x"},
      {"payload.customer.id", "42"},
      {"payload.customer", "NULL"},
      {"payload.nobody", "NULL"},
      {"raw.customer.id", "r1"},
      {"bad.customer.id", "NULL"},
      {"info.customer.id", "s1"},
      {"m.customer", "m1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows("SELECT " + records::field_expr(c.field, columns) + " FROM t AS p"), c.value) << c.field;
  }
  EXPECT_EQ(records::field_expr("payload.customer.id", columns),
            "(CASE WHEN json_type(p.\"payload\", '$.customer.id') IN ('OBJECT', 'ARRAY') THEN NULL ELSE "
            "json_extract_string(p.\"payload\", '$.customer.id') END)");
}

TEST_F(Records, RowHashLeavesOutTheKeyAndTheTimes) {
  const customers::CustomerRecordsSpec spec{
      customers::record_system("Shop", "s1"), {{"email", customers::email_system()}}, {"Shop", "s1"}, "customers", 2};
  // Rows 1 and 2 differ only in key and times; their device ids keep the key
  // out of the identifiers. Row 3 changes a name.
  const auto sql = customers::source_records_sql(
      spec, inner("('1', 'd', 'a@x.com', NULL, 'Ann', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL::JSON, "
                  "TIMESTAMP '2026-01-01', NULL, NULL, 'a@x.com'), "
                  "('2', 'd', 'a@x.com', NULL, 'Ann', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL::JSON, "
                  "TIMESTAMP '2026-01-05', TIMESTAMP '2026-01-06', NULL, 'a@x.com'), "
                  "('3', 'd', 'a@x.com', NULL, 'Anne', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL::JSON, "
                  "TIMESTAMP '2026-01-01', NULL, NULL, 'a@x.com')"));
  const auto hand = std::string(
      "md5('{\"identifiers\":[{\"id_system\":\"email\",\"scope\":\"account\",\"value\":\"a@x.com\"}],"
      "\"email\":\"a@x.com\",\"phone\":null,\"first_name\":\"Ann\",\"last_name\":null,\"full_name\":null,"
      "\"country\":null,\"region\":null,\"city\":null,\"postal_code\":null,\"source_created_at\":null,"
      "\"last_activity_at\":null,\"properties\":null,\"is_deleted\":false}')");
  EXPECT_EQ(rows("SELECT record_key, model_version, CAST(row_hash = " + hand +
                 " AS VARCHAR), CAST(changed_at AS VARCHAR) FROM (" + sql + ") ORDER BY record_key"),
            "1 | Shop:v2 | true | 2026-01-01 00:00:00\n"
            "2 | Shop:v2 | true | 2026-01-06 00:00:00\n"
            "3 | Shop:v2 | false | 2026-01-01 00:00:00");
}

TEST_F(Records, MappedTablesExtendBaseRecordsOrMakeTheirOwn) {
  const customers::CustomerRecordsSpec spec{customers::record_system("Shop", "s1"),
                                            {{"email", customers::email_system()}},
                                            {"Shop", "s1"},
                                            "customers",
                                            std::nullopt};
  run("CREATE SCHEMA models; CREATE TABLE models.customer_source_records AS " +
      customers::source_records_sql(
          spec, inner("('7', NULL, ' Ann@X.com ', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                      "NULL::JSON, NULL, NULL, NULL, ' Ann@X.com '), "
                      "('8', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL::JSON, "
                      "NULL, NULL, NULL, NULL)")));
  // Rows keyed 7 add a phone (the e-mail again, and a tab, add nothing); 9
  // has no base record. Visits have no key: one record per distinct device.
  run("CREATE SCHEMA crm; CREATE TABLE crm.contacts AS SELECT * FROM (VALUES (7, '+44 7911 123456', 'ann@x.com'), "
      "(7, NULL, chr(9)), (9, '+1 555 0100 22', NULL)) AS t(customer_id, tel, mail)");
  run("CREATE SCHEMA web; CREATE TABLE web.visits AS SELECT CAST(j AS JSON) AS payload FROM (VALUES "
      "('{\"device\": {\"id\": \"d1\"}}'), ('{\"device\": {\"id\": \"d1\"}}'), ('{\"device\": {\"id\": \" d2 \"}}'), "
      "('{\"device\": {}}'), ('{\"device\": {\"id\": {\"x\": 1}}}')) AS v(j)");
  records::MappedTable contacts{.mappings = {{customers::phone_system(), "tel"}, {customers::email_system(), "mail"}},
                                .source_id = "s1",
                                .owner = "Shop",
                                .table_schema = "crm",
                                .table_name = "contacts",
                                .columns = {{"customer_id", "INTEGER"}, {"tel", "VARCHAR"}, {"mail", "VARCHAR"}},
                                .key_column = "customer_id"};
  records::MappedTable visits{.mappings = {{customers::device_system("O'Shop", "s'2"), "payload.device.id"}},
                              .source_id = "s'2",
                              .owner = "O'Shop",
                              .table_schema = "web",
                              .table_name = "visits",
                              .columns = {{"payload", "JSON"}}};
  const auto sql = records::records_sql({.tables = {contacts, visits}, .base = "models.customer_source_records"});
  ASSERT_TRUE(sql);
  EXPECT_EQ(
      rows("SELECT source_id, model_id, model_version, "
           "array_to_string(list_sort(list_transform(identifiers, i -> i.id_system || '@' || i.\"scope\" || '=' || "
           "i.value)), ', '), CAST(record_key = row_hash AS VARCHAR) FROM (" +
           *sql + ") ORDER BY source_id, record_key"),
      "s'2 | O'Shop:mapping/web.visits | qel:mapping | o_shop_s'2_device_id@source/s'2=d1 | true\n"
      "s'2 | O'Shop:mapping/web.visits | qel:mapping | o_shop_s'2_device_id@source/s'2=d2 | true\n"
      "s1 | Shop:customers | Shop | email@account=ann@x.com, phone@account=+447911123456, "
      "shop_s1_user_id@source/s1=7 | false\n"
      "s1 | Shop:customers | Shop | shop_s1_user_id@source/s1=8 | false")
      << *sql;
  EXPECT_EQ(rows("SELECT CAST(count(*) AS VARCHAR) FROM (" + *sql +
                 ") WHERE source_id = 's''2' AND record_key = md5('[{\"id_system\":\"o_shop_s''2_device_id\","
                 "\"scope\":\"source/s''2\",\"value\":\"d1\"}]')"),
            "1");
}

TEST_F(Records, AKeyColumnWithoutBaseMakesRecordsOfTheTable) {
  run("CREATE TABLE main.people AS SELECT * FROM (VALUES ('k1', 'A@x.com'), ('k2', NULL)) AS t(id, mail)");
  records::MappedTable people{.mappings = {{customers::email_system(), "mail"}},
                              .source_id = "m1",
                              .owner = "model",
                              .table_schema = "main",
                              .table_name = "people",
                              .columns = {{"mail", "VARCHAR"}},
                              .key_column = "id"};
  const auto sql = records::records_sql({.tables = {people}});
  ASSERT_TRUE(sql);
  EXPECT_EQ(rows("SELECT model_id, CAST(identifiers AS VARCHAR) FROM (" + *sql + ")"),
            "model:mapping/main.people | [{'id_system': email, 'scope': account, 'value': a@x.com}]");
}

TEST_F(Records, APhoneWrittenWithItsCountryCodeMeetsItsE164Form) {
  // A base record keeps "+44 7911 123456", a mapped table without a key
  // "0044 7911 123456": both are the one identifier +447911123456. A number
  // without a country code keeps its digits.
  const customers::CustomerRecordsSpec spec{
      customers::record_system("Shop", "s1"), {{"phone", customers::phone_system()}}, {"Shop", "s1"}, "customers", {}};
  run("CREATE SCHEMA models; CREATE TABLE models.customer_source_records AS " +
      customers::source_records_sql(
          spec, inner("('7', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL::JSON, "
                      "NULL, NULL, NULL, '+44 7911 123456')")));
  run("CREATE TABLE main.calls AS SELECT * FROM (VALUES ('0044 7911 123456'), ('(030) 1234-56'), ('123456')) AS "
      "t(tel)");
  records::MappedTable calls{.mappings = {{customers::phone_system(), "tel"}},
                             .source_id = "s2",
                             .owner = "Calls",
                             .table_schema = "main",
                             .table_name = "calls",
                             .columns = {{"tel", "VARCHAR"}}};
  const auto sql = records::records_sql({.tables = {calls}, .base = "models.customer_source_records"});
  ASSERT_TRUE(sql);
  EXPECT_EQ(rows("SELECT source_id, array_to_string(list_sort(list_transform(identifiers, i -> i.id_system || '=' || "
                 "i.value)), ', ') FROM (" +
                 *sql + ") ORDER BY ALL"),
            "s1 | phone=+447911123456, shop_s1_user_id=7\n"
            "s2 | phone=+030123456\n"
            "s2 | phone=+447911123456")
      << *sql;
}

}  // namespace
