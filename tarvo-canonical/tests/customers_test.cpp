// ID systems of customer identifiers and the customer records' SQL, run on
// DuckDB.
#include "canonical/customers.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canonical/phones.hpp"
#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace {

namespace customers = tarvo_canonical::customers;
using customers::SystemSpec;

TEST(CustomerSystems, ScopedKeysAndNamedSystems) {
  const std::string id = "3f2a9c1e-77b0-4d21-9a3c-0b1c2d3e4f50";
  EXPECT_EQ(customers::record_system("My Shop", id), (SystemSpec{"my_shop_3f2a9c1e_user_id", "record", "exact"}));
  EXPECT_EQ(customers::device_system("My Shop", id), (SystemSpec{"my_shop_3f2a9c1e_device_id", "device", "exact"}));
  EXPECT_EQ(customers::record_system("9 lives", "ab-c").key, "source_abc_user_id");
  EXPECT_EQ(customers::record_system("", id).key, "source_3f2a9c1e_user_id");
  EXPECT_EQ(customers::record_system("Café", id).key, "caf__3f2a9c1e_user_id");
  EXPECT_EQ(customers::record_system(std::string(80, 'a'), id).key.size(), 64u);
  EXPECT_EQ(customers::named_system("email", "Shop", id), customers::email_system());
  EXPECT_EQ(customers::named_system("phone", "Shop", id), (SystemSpec{"phone", "shared", "e164_phone"}));
  EXPECT_EQ(customers::named_system("record", "Shop", id), customers::record_system("Shop", id));
  EXPECT_EQ(customers::named_system("Phone", "Shop", id), std::nullopt);
  EXPECT_EQ(customers::key_system("Shop", id, "work_email"), customers::email_system());
  EXPECT_EQ(customers::key_system("Shop", id, "Email"), customers::record_system("Shop", id));
  EXPECT_EQ(customers::scope(customers::email_system(), true, "m1"), "account");
  EXPECT_EQ(customers::scope(customers::record_system("Shop", id), false, id), "source/" + id);
  EXPECT_EQ(customers::scope(customers::record_system("model", "m1"), true, "m1"), "model/m1");
  EXPECT_EQ(customers::identifier_column(2), "__identifier_2");
}

TEST(CustomerSystems, ScopedKeysTable) {
  const std::string id = "3f2a9c1e-77b0-4d21-9a3c-0b1c2d3e4f50";
  struct Case {
    std::string owner;
    std::string owner_id;
    std::string key;
  } cases[] = {
      {"2nd Shop", id, "source_3f2a9c1e_device_id"},
      {"\xC3\x9C"
       "ber Shop",
       id, "source_3f2a9c1e_device_id"},
      {"_shop", id, "source_3f2a9c1e_device_id"},
      {"Caf\xC3\xA9 Nord", id, "caf__nord_3f2a9c1e_device_id"},
      {"A-B.C", "12-34", "a_b_c_1234_device_id"},
      {std::string(60, 'a'), id, std::string(60, 'a') + "_3f2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(customers::device_system(c.owner, c.owner_id), (SystemSpec{c.key, "device", "exact"})) << c.owner;
  }
}

class CustomerRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = tarvo_ingest::duckdb::open_in_memory();
    ASSERT_TRUE(c) << c.error().chain();
    conn.emplace(std::move(*c));
    auto installed = tarvo_canonical::phones::install(*conn);
    ASSERT_TRUE(installed) << installed.error().chain();
  }
  std::optional<std::string> one(const std::string& sql) {
    auto r = conn->query(sql);
    EXPECT_TRUE(r) << r.error().chain() << "\n" << sql;
    if (!r || r->row_count() == 0) return std::nullopt;
    auto v = r->text(0, 0);
    return v ? *v : std::nullopt;
  }
  std::optional<duck::Connection> conn;
};

TEST_F(CustomerRecords, NormalisesAsIdentityMatches) {
  struct Case {
    const char* value;
    const char* normalisation;
    std::optional<std::string> out;
  } cases[] = {
      {"'  Ann.Lee+shop@Example.COM '", "email", "ann.lee+shop@example.com"},
      {"'+44 (20) 7946-0000'", "e164_phone", "+442079460000"},
      {"'123 456'", "e164_phone", std::nullopt},
      // A number written with its country code, after "+" or "00", is its
      // E.164 form when valid; others keep their digits.
      {"'+44 7911 123456'", "e164_phone", "+447911123456"},
      {"'0044 7911 123456'", "e164_phone", "+447911123456"},
      {"'(030) 1234-56'", "e164_phone", "+030123456"},
      {"'0044 12 34 56 78'", "e164_phone", "+004412345678"},
      {"'123456'", "e164_phone", std::nullopt},
      {"NULL", "e164_phone", std::nullopt},
      {"' id-7 '", "exact", "id-7"},
      // A tab, a no-break space, a vertical tab or a line separator is white
      // space around an id as much as a blank is, as events trim it.
      {"chr(9) || 'ann@x.com' || chr(160)", "email", "ann@x.com"},
      {"chr(160) || 'Ann@X.com '", "email", "ann@x.com"},
      // Placeholders an export leaves in an e-mail column are no address.
      {"'null'", "email", std::nullopt},
      {"' NULL '", "email", std::nullopt},
      {"'undefined'", "email", std::nullopt},
      {"'0'", "email", std::nullopt},
      {"'n/a'", "email", std::nullopt},
      {"''", "email", std::nullopt},
      {"'a' || chr(10) || 'b@x.com'", "email", "a\nb@x.com"},
      {"chr(11) || 'id-7' || chr(8232) || chr(12288)", "exact", "id-7"},
      {"chr(133) || 'a' || chr(160) || 'b' || chr(10)", "exact",
       "a\xC2\xA0"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one("SELECT " + customers::normalize(c.value, c.normalisation)), c.out) << c.value;
  }
}

TEST_F(CustomerRecords, TrimsEveryUnicodeWhiteSpaceAsAHandWrittenTrim) {
  const int white_space[] = {9,    10,   11,   12,   13,   32,   133,  160,  5760, 8192, 8193, 8194, 8195,
                             8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288};
  std::string all;
  for (int cp : white_space) all += fmt::format("{}chr({})", all.empty() ? "" : " || ", cp);
  for (int cp : white_space) {
    const auto value = fmt::format("chr({0}) || 'a' || chr({0}) || 'b' || chr({0}) || chr({0})", cp);
    const auto inside = fmt::format("'a' || chr({}) || 'b'", cp);
    EXPECT_EQ(one(fmt::format("SELECT CAST({} = {} AS VARCHAR)", customers::normalize(value, "exact"), inside)), "true")
        << cp;
    EXPECT_EQ(one(fmt::format("SELECT CAST(trim({}, {}) = {} AS VARCHAR)", value, all, inside)), "true") << cp;
  }
}

TEST_F(CustomerRecords, OneRecordPerKeyWithItsNonEmptyIdentifiers) {
  customers::CustomerRecordsSpec spec{customers::record_system("Shop", "s1"),
                                      {{"email", customers::email_system()}, {"phone", customers::phone_system()}},
                                      {"Shop", "s1"},
                                      "customers",
                                      std::nullopt};
  const std::string inner =
      "SELECT * FROM (VALUES ('7', NULL, ' Ann@X.com ', '1234', 'Ann', 'Lee', NULL, 'GB', NULL, NULL, NULL, "
      "TIMESTAMP '2026-01-01', NULL, '{}'::JSON, TIMESTAMP '2026-01-02', NULL, NULL, ' Ann@X.com ', '1234'), "
      "(NULL, NULL, 'b@x.com', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "'b@x.com', NULL), ('8', 'dev-1', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL)) AS t(user_id, device_id, email, phone, first_name, last_name, full_name, country, "
      "region, city, postal_code, created_at, last_seen_at, properties, \"timestamp\", ingested_at, is_deleted, "
      "__identifier_0, __identifier_1)";
  const auto sql = customers::source_records_sql(spec, inner);
  auto r = conn->query(
      "SELECT record_key, source_id, model_id, model_version, "
      "CAST(list_transform(identifiers, i -> i.id_system || ':' || i.value) AS VARCHAR), "
      "CAST(changed_at AS VARCHAR), CAST(is_deleted AS VARCHAR) FROM (" +
      sql + ") ORDER BY record_key");
  ASSERT_TRUE(r) << r.error().chain() << "\n" << sql;
  ASSERT_EQ(r->row_count(), 2u) << "a row without a user key is no record";
  auto cell = [&](std::size_t row, std::size_t col) { return r->text(row, col).value().value_or("NULL"); };
  EXPECT_EQ(cell(0, 0), "7");
  EXPECT_EQ(cell(0, 1), "s1");
  EXPECT_EQ(cell(0, 2), "Shop:customers");
  EXPECT_EQ(cell(0, 3), "Shop");
  EXPECT_EQ(cell(0, 4), "['shop_s1_user_id:7', 'email:ann@x.com']") << "a 4-digit phone is no identifier";
  EXPECT_EQ(cell(0, 5), "2026-01-02 00:00:00");
  EXPECT_EQ(cell(0, 6), "false");
  EXPECT_EQ(cell(1, 4), "[]") << "a record with a device id has no record-system identifier";
}

}  // namespace
