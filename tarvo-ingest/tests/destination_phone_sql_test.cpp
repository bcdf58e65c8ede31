#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "ingest/destination/phone_sql.hpp"

namespace {

using tarvo_ingest::destination::normalise::register_phone_function;

duck::Connection connection() {
  auto db = duck::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().message();
  auto conn = duck::Connection::connect(*db);
  EXPECT_TRUE(conn) << conn.error().message();
  return std::move(*conn);
}

std::optional<std::string> one(duck::Connection& conn, const std::string& sql) {
  auto r = conn.query(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  if (!r) return "error";
  auto t = r->text(0, 0);
  EXPECT_TRUE(t);
  return t ? *t : std::optional<std::string>("error");
}

}  // namespace

TEST(PhoneSqlFunction, RegistersOnceAndRunsPerRow) {
  auto conn = connection();
  ASSERT_TRUE(register_phone_function(conn));
  ASSERT_TRUE(register_phone_function(conn));  // found, not registered again
  EXPECT_EQ(one(conn, "SELECT tarvo_phone_e164(NULL, 'US')"), std::nullopt);
  EXPECT_EQ(one(conn, "SELECT tarvo_phone_e164('+44 20 7946 0958', NULL)"), "+442079460958");
  EXPECT_EQ(one(conn,
                "SELECT CAST(tarvo_phone_e164('+44 20 7946 0958', NULL) = tarvo_phone_e164('+44 20 7946 0958', '') AS "
                "VARCHAR)"),
            "true");
  const std::string hash(64, 'a');
  EXPECT_EQ(one(conn, "SELECT tarvo_phone_e164('" + hash + "', 'US')"), hash);
  EXPECT_EQ(one(conn,
                "SELECT string_agg(coalesce(tarvo_phone_e164(p, 'GB'), '-'), ',' ORDER BY i) FROM "
                "(VALUES (1, '+1 415 555 2671'), (2, NULL), (3, 'none')) t(i, p)"),
            "+14155552671,-,-");
}

TEST(PhoneSqlFunction, SecondConnectionOfTheDatabaseFindsIt) {
  auto conn = connection();
  auto other = conn.clone();
  ASSERT_TRUE(other);
  ASSERT_TRUE(register_phone_function(conn));
  ASSERT_TRUE(register_phone_function(*other));
  EXPECT_EQ(one(*other, "SELECT tarvo_phone_e164('+33 1 23 45 67 89', 'FR')"), "+33123456789");
}

TEST(PhoneSqlFunction, RacingRegistrationsBothSucceed) {
  for (int round = 0; round < 5; ++round) {
    auto conn = connection();
    auto other = conn.clone();
    ASSERT_TRUE(other);
    std::expected<void, errs::Error> a, b;
    std::thread first([&] { a = register_phone_function(conn); });
    std::thread second([&] { b = register_phone_function(*other); });
    first.join();
    second.join();
    EXPECT_TRUE(a) << a.error().message();
    EXPECT_TRUE(b) << b.error().message();
  }
}
