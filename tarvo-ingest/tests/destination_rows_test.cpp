#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_rows_fixture.hpp"
#include "ingest/destination/destination_file.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace destination_test;
using rows::Input;
using rows::RejectionRecord;
using rows::SentChange;
using rows::SentRecord;

const Input kInput{"main", "people"};

// An object keyed by email with a name field.
ObjectSpec people() {
  ObjectSpec o = read_object("    key: email\n");
  o.modes = {Mode::FullRefresh, Mode::Incremental, Mode::HashDiff};
  return o;
}

class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(conn, "CREATE TABLE people (email VARCHAR, updated BIGINT)");
    exec(conn,
         "INSERT INTO people VALUES ('a@x.com', 1), ('b@x.com', 2), ('b@x.com', NULL), ('c@x.com', 5), "
         "(NULL, 3)");
  }
  rows::SelectionCounts select(std::string_view json) {
    auto counts = rows::select(conn, "s1", object, settings(json), kInput);
    EXPECT_TRUE(counts) << counts.error().message();
    return counts ? *counts : rows::SelectionCounts{};
  }
  void reject(const std::string& key, const std::string& hash, std::string kind = "data") {
    ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Leave, {},
                             {RejectionRecord{.key = key, .hash = hash, .kind = std::move(kind), .message = "no"}},
                             std::nullopt));
  }
  std::string hash_of(std::string_view key) {
    return *scalar(conn, fmt::format("SELECT __hash FROM __tarvo_pending WHERE __rkey = '{}'", key));
  }
  duck::Connection conn = memory_warehouse();
  ObjectSpec object = people();
};

}  // namespace

TEST_F(Rows, FullRefreshSendsEveryRowButParkedOnes) {
  auto c = select(R"({"object":"o","mode":"full_refresh","mapping":{"email":{"column":"email"}}})");
  EXPECT_EQ(c.input, 5u);
  EXPECT_EQ(c.pending, 5u);
  EXPECT_EQ(c.no_key + c.duplicates + c.unchanged + c.removed + c.no_cursor, 0u);
  std::string b = hash_of("b@x.com");
  for (int i = 0; i < 3; ++i) reject("b@x.com", b);
  c = select(R"({"object":"o","mode":"full_refresh","mapping":{"email":{"column":"email"}}})");
  EXPECT_EQ(c.parked, 2u);  // both rows of b share the key and the payload
  EXPECT_EQ(c.pending, 3u);
}

TEST_F(Rows, IncrementalSendsPastTheCursorAndDataRejections) {
  const char* json = R"({"object":"o","mode":"incremental","cursor":"updated","mapping":{"email":{"column":"email"}}})";
  auto c = select(json);
  EXPECT_EQ(c.no_cursor, 1u);
  EXPECT_EQ(pending_keys(conn),
            (std::vector<std::string>{"a@x.com", "b@x.com", hash_of(pending_keys(conn)[2]), "c@x.com"}));
  std::string a = hash_of("a@x.com");
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Leave, {}, {}, std::string("3")));
  reject("a@x.com", a);
  select(json);
  EXPECT_EQ(pending_keys(conn), (std::vector<std::string>{"a@x.com", "c@x.com"}));
}

TEST_F(Rows, ChangedRowsKeepsTheNewestRowPerKey) {
  const char* json = R"({"object":"o","mode":"hash_diff","cursor":"updated","mapping":{"email":{"column":"email"}}})";
  auto c = select(json);
  EXPECT_EQ(c.input, 5u);
  EXPECT_EQ(c.no_key, 1u);
  EXPECT_EQ(c.duplicates, 1u);
  EXPECT_EQ(c.pending, 3u);
  auto page = rows::pending(conn, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 3u);
  std::vector<SentRecord> sent;
  for (const auto& r : *page) sent.push_back({r.key, r.hash, r.payload->dump()});
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::RecordWithPayload, sent, {}, std::nullopt));
  exec(conn, "UPDATE people SET email = 'd@x.com' WHERE email = 'c@x.com'");
  c = select(json);
  EXPECT_EQ(c.unchanged, 2u);
  EXPECT_EQ(c.removed, 1u);
  EXPECT_EQ(pending_keys(conn), std::vector<std::string>{"d@x.com"});
  auto removal = rows::select_removed(conn, "s1");
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->to_remove, 1);
  EXPECT_EQ(removal->forgotten, 0);
  EXPECT_EQ(removal->fields, std::vector<std::string>{"email"});
  EXPECT_EQ(pending_keys(conn), std::vector<std::string>{"c@x.com"});
  EXPECT_TRUE(rows::pending(conn, 1, 10)->empty());
}

TEST_F(Rows, RemovalForgetsRowsSentWithoutPayload) {
  ASSERT_TRUE(rows::ensure_state(conn));
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Record, {{"gone@x.com", "h", ""}}, {}, std::nullopt));
  auto c = select(R"({"object":"o","mode":"hash_diff","mapping":{"email":{"column":"email"}}})");
  EXPECT_EQ(c.removed, 1u);
  auto removal = rows::select_removed(conn, "s1");
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->forgotten, 1);
  EXPECT_EQ(removal->to_remove, 0);
  EXPECT_EQ(rows::sent_count(conn, "s1"), 0);
}

TEST_F(Rows, ParkedAfterThreeRejectionsUntilThePayloadChanges) {
  const char* json = R"({"object":"o","mode":"hash_diff","mapping":{"email":{"column":"email"}}})";
  select(json);
  std::string a = hash_of("a@x.com");
  reject("a@x.com", a);
  reject("a@x.com", a);
  EXPECT_EQ(*scalar(conn, "SELECT attempts FROM _tarvo_destinations.rejected WHERE key = 'a@x.com'"), "2");
  reject("a@x.com", a);
  auto c = select(json);
  EXPECT_EQ(c.parked, 1u);
  EXPECT_EQ(pending_keys(conn), (std::vector<std::string>{"b@x.com", "c@x.com"}));
  reject("a@x.com", "changed");
  EXPECT_EQ(*scalar(conn, "SELECT attempts FROM _tarvo_destinations.rejected WHERE key = 'a@x.com'"), "1");
  c = select(json);
  EXPECT_EQ(c.parked, 0u);
  // Accepted again, the rejection goes even when nothing is recorded as sent.
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Leave, {{"a@x.com", a, ""}}, {}, std::nullopt));
  EXPECT_EQ(*scalar(conn, "SELECT count(*) FROM _tarvo_destinations.rejected"), "0");
}

TEST_F(Rows, MissingInputIsNamed) {
  auto c = rows::select(conn, "s1", object, settings(R"({"object":"o","mode":"full_refresh"})"), {"main", "nope"});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("nope"), std::string::npos) << c.error().message();
}

TEST_F(Rows, UnknownColumnIsABinderError) {
  auto c =
      rows::select(conn, "s1", object,
                   settings(R"({"object":"o","mode":"full_refresh","mapping":{"email":{"column":"mail"}}})"), kInput);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("Binder Error"), std::string::npos) << c.error().message();
}

// Every column of every staged row, in send order, and the counts: bulk
// profiles with noisy e-mails, phones written both ways, a phone that is
// not one and a duplicate key; events keyed by their row hash; audience
// members keyed by the whole row. The selection's whole answer, held fixed.
TEST(RowsPinned, StagedRowsOfChangedRowsSelections) {
  auto conn = memory_warehouse();
  exec(conn, "CREATE TABLE contacts (email VARCHAR, phone VARCHAR, external_id VARCHAR, plan VARCHAR, seen BIGINT)");
  exec(conn,
       "INSERT INTO contacts VALUES ('User1@Example.COM', '+44 20 7946 0001', 'ext-1', 'pro', 3), "
       "(chr(9) || 'user2@example.com', '(415) 555-0002', 'ext-2', NULL, 1), "
       "('user3@example.com' || chr(160), 'not a phone', 'ext-3', 'free', 2), "
       "('user1@example.com', NULL, 'ext-1b', 'pro', 4), "
       "(NULL, '(415) 555-0005', 'ext-5', NULL, 5), "
       "('user6@example.com', '  ', NULL, NULL, NULL), "
       "('user7@example.com', '+33 1 42 68 53 00', 'ext-7', 'pro', 7)");
  exec(conn, "CREATE TABLE events (name VARCHAR, email VARCHAR, at_ms BIGINT, amount DOUBLE)");
  exec(conn,
       "INSERT INTO events VALUES ('signup', ' A@X.com', 1700000000000, 9.5), ('signup', ' A@X.com', 1700000000000, "
       "9.5), ('buy', 'b@x.com', 1700000000, NULL)");
  struct Case {
    const char* destination;
    std::size_t object;
    const char* input;
    const char* settings;
    const char* counts;
    const char* rows;
  };
  const Case cases[] = {
      {"klaviyo", 0, "contacts",
       R"({"object":"profiles","mode":"hash_diff","phoneCountry":"US","cursor":"seen","mapping":{"email":{"column":"email"},
          "phone_number":{"column":"phone"},"external_id":{"column":"external_id"},"plan":{"column":"plan"}}})",
       "{\"input\":7,\"pending\":5,\"unchanged\":0,\"duplicates\":1,\"removed\":0,\"noKey\":1,\"noCursor\":0,"
       "\"parked\":0}",
       "1|user6@example.com|-|dc201a80ab5a3654a150248622ef4f6b|{\"f\":{\"email\":\"user6@example.com\",\"phone_"
       "number\":null,\"external_id\":null},\"p\":{\"plan\":null}}|\n"
       "2|user2@example.com|1|1cbdb0b169761b3642b9fb417d8940d4|{\"f\":{\"email\":\"user2@example.com\",\"phone_"
       "number\":\"+14155550002\",\"external_id\":\"ext-2\"},\"p\":{\"plan\":null}}|\n"
       "3|user3@example.com|2|7fcdb26e9451e810f3b8b93a05185177|{\"f\":{\"email\":\"user3@example.com\",\"phone_"
       "number\":null,\"external_id\":\"ext-3\"},\"p\":{\"plan\":\"free\"}}|phone_number\n"
       "4|user1@example.com|4|e1b601b72507955e153fcdc8310b4219|{\"f\":{\"email\":\"user1@example.com\",\"phone_"
       "number\":null,\"external_id\":\"ext-1b\"},\"p\":{\"plan\":\"pro\"}}|\n"
       "5|user7@example.com|7|658ae3c2dbccb6387cc5089764ee27a6|{\"f\":{\"email\":\"user7@example.com\",\"phone_"
       "number\":\"+33142685300\",\"external_id\":\"ext-7\"},\"p\":{\"plan\":\"pro\"}}|"},
      {"klaviyo", 1, "events",
       R"({"object":"events","mode":"hash_diff","mapping":{"metric":{"column":"name"},"email":{"column":"email"},
          "time":{"column":"at_ms"},"value":{"column":"amount"}}})",
       "{\"input\":3,\"pending\":2,\"unchanged\":0,\"duplicates\":1,\"removed\":0,\"noKey\":0,\"noCursor\":0,"
       "\"parked\":0}",
       "1|64fc6c71c3aeb6a77890a730f13a03e5|-|e2c555f5860c3fb9ad60579c82691c0b|{\"f\":{\"metric\":\"buy\",\"email\":\"b@"
       "x.com\",\"time\":\"2023-11-14T22:13:20.000Z\",\"value\":null,\"unique_id\":"
       "\"64fc6c71c3aeb6a77890a730f13a03e5\"},\"p\":null}|-\n"
       "2|b662679f084d5cfd608eb30c4cc258c4|-|898b1eb743647c3d1ac7fae0478be686|{\"f\":{\"metric\":\"signup\",\"email\":"
       "\"a@x.com\",\"time\":\"2023-11-14T22:13:20.000Z\",\"value\":9.5,\"unique_id\":"
       "\"b662679f084d5cfd608eb30c4cc258c4\"},\"p\":null}|-"},
      {"meta_ads", 0, "contacts",
       R"({"object":"audience_members","mode":"hash_diff","target":{"id":"1"},"phoneCountry":"GB",
          "mapping":{"email":{"column":"email"},"phone":{"column":"phone"}}})",
       "{\"input\":7,\"pending\":7,\"unchanged\":0,\"duplicates\":0,\"removed\":0,\"noKey\":0,\"noCursor\":0,"
       "\"parked\":0}",
       "1|37a6259cc0c1dae299a7866489dff0bd|-|b259e49f94d054ace2fb2323d3e1a815|{\"f\":{\"email\":null,\"phone\":null},"
       "\"p\":null}|phone\n"
       "2|622d1d150acac2b669ffbdcc750b0959|-|efb077d89ba8c647d9c3574934668ae5|{\"f\":{\"email\":"
       "\"b36a83701f1c3191e19722d6f90274bc1b5501fe69ebf33313e440fe4b0fe210\",\"phone\":"
       "\"5b1134f60fb03fb0922d0bdde149f980070d003048fb362933a3b536eb49fbae\"},\"p\":null}|\n"
       "3|6832552119f45b98f1c169ed567837f4|-|a221d640eb4938340beb4390f036fb90|{\"f\":{\"email\":"
       "\"38121022af9b425b5dbf9b56823cf14183bd617022a8bc39a5843c9d7035d039\",\"phone\":"
       "\"a7ee5e5f621eee53700e8c391504973a6477203ada0a7ab40782713bf4ee6f43\"},\"p\":null}|\n"
       "4|754ad8dfbefc56d247f4bc6a22ced7ea|-|903010ebf42d336b54545f11488c94ea|{\"f\":{\"email\":"
       "\"898628e28890f937bdf009391def42879c401a4bcf1b5fd24e738d9f5da8cbbb\",\"phone\":null},\"p\":null}|phone\n"
       "5|a2077339a579c2330fa830c001539634|-|ecb21709f82eb0bf3a0c14a819af595f|{\"f\":{\"email\":"
       "\"b36a83701f1c3191e19722d6f90274bc1b5501fe69ebf33313e440fe4b0fe210\",\"phone\":null},\"p\":null}|\n"
       "6|c399b92ce909b5eed2782580e2421272|-|773561f4f91ef2ba908e378f8689cb05|{\"f\":{\"email\":"
       "\"b430419a8a3fa1ce5cafd92d89fe3e832b39b1f1cab0f351c1b270b585d5eded\",\"phone\":null},\"p\":null}|\n"
       "7|eefa02073ec179dc13a546a02aa1cc40|-|72afd0cf8faa7a7a09c6c02c8b57fe28|{\"f\":{\"email\":"
       "\"2b3b2b9ce842ab8b6a6c614cb1f9604bb8a0d502d1af49c526b72b10894e95b5\",\"phone\":null},\"p\":null}|phone"},
  };
  for (const auto& c : cases) {
    const auto& object = find_bundled(c.destination)->objects[c.object].second;
    auto counts = rows::select(conn, "s1", object, settings(c.settings), {"main", c.input});
    ASSERT_TRUE(counts) << c.destination << ": " << counts.error().message();
    EXPECT_EQ(rows::to_json(*counts).dump(), c.counts) << c.destination;
    auto r = conn.query(
        "SELECT string_agg(concat_ws('|', __n, __rkey, coalesce(CAST(__cursor AS VARCHAR), '-'), __hash, "
        "CAST(__payload AS VARCHAR), coalesce(__left_out, '-')), chr(10) ORDER BY __n) FROM __tarvo_pending");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(0, 0).value_or(std::nullopt).value_or(""), c.rows) << c.destination;
  }
}

// The counts and staged rows of a Changed rows selection against what was
// sent (one row the same, one changed, one whose key left the input) and
// refused (one row parked, one refused once), held fixed.
TEST(RowsPinned, ChangedRowsAgainstWhatWasSentAndRefused) {
  auto conn = memory_warehouse();
  exec(conn, "CREATE TABLE contacts (email VARCHAR, phone VARCHAR, seen BIGINT)");
  exec(conn,
       "INSERT INTO contacts VALUES ('a@x.com', '(415) 555-0001', 1), ('b@x.com', 'nope', 2), ('c@x.com', NULL, 3), "
       "('d@x.com', NULL, 4), ('e@x.com', NULL, 5), ('E@x.com ', NULL, 6), (NULL, '(415) 555-0009', 7)");
  const auto& profiles = find_bundled("klaviyo")->objects[0].second;
  auto s = settings(
      R"({"object":"profiles","mode":"hash_diff","phoneCountry":"US","cursor":"seen",
          "mapping":{"email":{"column":"email"},"phone_number":{"column":"phone"}}})");
  const rows::Input input{"main", "contacts"};
  ASSERT_TRUE(rows::select(conn, "s1", profiles, s, input));
  auto hash = [&](std::string_view key) {
    return *scalar(conn, fmt::format("SELECT __hash FROM __tarvo_pending WHERE __rkey = '{}'", key));
  };
  const std::string a = hash("a@x.com"), c = hash("c@x.com");
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Record,
                           {{"a@x.com", a, ""}, {"b@x.com", "stale", ""}, {"gone@x.com", "h", ""}}, {}, std::nullopt));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Leave, {},
                             {RejectionRecord{.key = "c@x.com", .hash = c, .kind = "data", .message = "no"}},
                             std::nullopt));
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Leave, {},
                           {RejectionRecord{.key = "d@x.com", .hash = "other", .kind = "data", .message = "no"}},
                           std::nullopt));
  auto counts = rows::select(conn, "s1", profiles, s, input);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(rows::to_json(*counts).dump(),
            R"({"input":7,"pending":3,"unchanged":1,"duplicates":1,"removed":1,"noKey":1,"noCursor":0,"parked":1})");
  auto r = conn.query(
      "SELECT string_agg(concat_ws('|', __n, __rkey, coalesce(CAST(__cursor AS VARCHAR), '-'), "
      "coalesce(__left_out, '-')), ',' ORDER BY __n) FROM __tarvo_pending");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text(0, 0).value_or(std::nullopt).value_or(""), "1|b@x.com|2|phone_number,2|d@x.com|4|,3|e@x.com|6|");
  auto removal = rows::select_removed(conn, "s1");
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->forgotten, 1);
  EXPECT_EQ(removal->to_remove, 0);
}

// The selections of an input of many rows, held fixed by a digest of every
// column of every staged row in send order: noisy e-mails that meet on one
// key, keys whose newest rows tie on the cursor, phones written both ways,
// blank and not phones, rows without a key; in each mode, then against what
// was sent and refused, and read through a view the same.
TEST(RowsPinned, StagedRowsOfAnInputOfManyRows) {
  auto conn = memory_warehouse();
  exec(conn,
       "CREATE TABLE many AS SELECT CASE WHEN i % 97 = 0 THEN NULL WHEN i % 7 = 0 THEN 'User' || (i % 15000) || "
       "'@X.com' WHEN i % 7 = 1 THEN chr(9) || 'user' || (i % 15000) || '@x.com' WHEN i % 7 = 2 THEN 'user' || (i % "
       "15000) || '@x.com' || chr(160) WHEN i % 7 = 3 THEN chr(12288) || 'user' || (i % 15000) || '@x.com ' ELSE "
       "'user' || (i % 15000) || '@x.com' END AS email, CASE i % 3 WHEN 0 THEN '+44 20 7946 ' || lpad(CAST(i % 500 "
       "AS VARCHAR), 4, '0') WHEN 1 THEN '(415) 555-' || lpad(CAST(i % 500 AS VARCHAR), 4, '0') ELSE CASE WHEN i % "
       "11 = 0 THEN 'nope' WHEN i % 13 = 0 THEN '  ' END END AS phone, 'ext-' || i AS external_id, CASE i % 4 WHEN 0 "
       "THEN 'pro' WHEN 1 THEN 'free' END AS plan, CASE WHEN i % 89 = 0 THEN NULL ELSE i % 1000 END AS seen FROM "
       "range(20000) t(i)");
  exec(conn, "CREATE VIEW many_view AS SELECT * FROM many");
  const auto& profiles = find_bundled("klaviyo")->objects[0].second;
  auto with_mode = [](const char* mode) {
    return settings(fmt::format(
        R"({{"object":"profiles","mode":"{}","phoneCountry":"US","cursor":"seen","mapping":{{"email":{{"column":"email"}},
            "phone_number":{{"column":"phone"}},"external_id":{{"column":"external_id"}},"plan":{{"column":"plan"}}}}}})",
        mode));
  };
  auto staged = [&] {
    return scalar(conn,
                  "SELECT count(*) || ' ' || md5(string_agg(concat_ws('|', __n, __rkey, coalesce(CAST(__cursor AS "
                  "VARCHAR), '-'), __hash, CAST(__payload AS VARCHAR), coalesce(__left_out, '-')), chr(10) ORDER BY "
                  "__n)) FROM __tarvo_pending")
        .value_or("");
  };
  auto pinned = [&](const char* input, const char* mode, const char* counts, const char* rows) {
    auto c = rows::select(conn, "s1", profiles, with_mode(mode), {"main", input});
    ASSERT_TRUE(c) << input << " " << mode << ": " << c.error().message();
    EXPECT_EQ(rows::to_json(*c).dump(), counts) << input << " " << mode;
    EXPECT_EQ(staged(), rows) << input << " " << mode;
  };
  struct Case {
    const char* mode;
    const char* counts;
    const char* rows;
  };
  const Case first[] = {
      {"hash_diff",
       R"({"input":20000,"pending":14897,"unchanged":0,"duplicates":4896,"removed":0,"noKey":207,"noCursor":0,"parked":0})",
       "14897 012be5e6849c57224113e42cfa741641"},
      {"full_refresh",
       R"({"input":20000,"pending":20000,"unchanged":0,"duplicates":0,"removed":0,"noKey":0,"noCursor":0,"parked":0})",
       "20000 c131202997a48f19edd5e5944401f50d"},
      {"incremental",
       R"({"input":20000,"pending":19775,"unchanged":0,"duplicates":0,"removed":0,"noKey":0,"noCursor":225,"parked":0})",
       "19775 99930361045f198121c3af9312a11510"},
  };
  for (const char* input : {"many", "many_view"})
    for (const auto& c : first) pinned(input, c.mode, c.counts, c.rows);

  // Against what was sent (every third row of the first pages, some with a
  // stale hash, a key that left) and refused (parked and once).
  pinned("many", "hash_diff", first[0].counts, first[0].rows);
  exec(conn,
       "INSERT INTO _tarvo_destinations.sent (sync_id, key, hash, sent_at) SELECT 's1', __rkey, CASE WHEN __n % 2 = 0 "
       "THEN 'stale' ELSE __hash END, TIMESTAMP '2024-01-01' FROM __tarvo_pending WHERE __n % 3 = 0 UNION ALL SELECT "
       "'s1', 'gone@x.com', 'h', TIMESTAMP '2024-01-01'");
  exec(conn,
       "INSERT INTO _tarvo_destinations.rejected (sync_id, key, hash, attempts, kind, message, run_id, rejected_at) "
       "SELECT 's1', __rkey, __hash, CASE WHEN __n % 10 = 1 THEN 3 ELSE 1 END, 'data', 'no', 'run', TIMESTAMP "
       "'2024-01-01' FROM __tarvo_pending WHERE __n % 5 = 1");
  for (const char* input : {"many", "many_view"})
    pinned(input, "hash_diff",
           R"({"input":20000,"pending":11420,"unchanged":2483,"duplicates":4896,"removed":1,"noKey":207,"noCursor":0,)"
           R"("parked":1490})",
           "11420 ffdaa9912f4d9ea3ea7e3154507efee0");
  auto removal = rows::select_removed(conn, "s1");
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->forgotten, 1);
  EXPECT_EQ(removal->to_remove, 0);
  exec(conn,
       "INSERT INTO _tarvo_destinations.cursors (sync_id, value, saved_at) VALUES ('s1', '500', TIMESTAMP "
       "'2024-01-01')");
  for (const char* input : {"many", "many_view"})
    pinned(input, "incremental",
           R"({"input":20000,"pending":10312,"unchanged":0,"duplicates":0,"removed":0,"noKey":0,"noCursor":225,)"
           R"("parked":1490})",
           "10312 a2da4bae7502ce6b5dd7d437a99987bd");
}

// The one row a Changed rows selection keeps for each key, held fixed by a
// digest of what it keeps of it and what it found on record beside it: keys
// seen once, keys seen many times whose newest rows tie on the cursor or
// have none, tables small and large (many of the database's row groups),
// before and after rows of them were sent and refused. Which input row is
// kept among rows alike in cursor and hash is the database's choice: the
// kept row is read back through its payload, left-out fields and cursor.
TEST(RowsPinned, KeyedRowsOfChangedRowsSelections) {
  auto conn = memory_warehouse();
  const auto& profiles = find_bundled("klaviyo")->objects[0].second;
  const auto s = settings(
      R"({"object":"profiles","mode":"hash_diff","phoneCountry":"US","cursor":"seen",
          "mapping":{"email":{"column":"email"},"phone_number":{"column":"phone"},"plan":{"column":"plan"}}})");
  ASSERT_TRUE(rows::ensure_state(conn));
  auto keyed = [&] {
    return scalar(conn,
                  "SELECT count(*) || ' ' || md5(string_agg(concat_ws('|', k.__key, k.__hash, k.__known, k.__same, "
                  "k.__parked, coalesce(CAST(m.__cursor AS VARCHAR), '-'), CAST(m.__payload AS VARCHAR), "
                  "coalesce(m.__left_out, '-')), chr(10) ORDER BY k.__key)) FROM __tarvo_keyed k JOIN __tarvo_mapped "
                  "m ON m.rowid = k.__row")
        .value_or("");
  };
  struct Case {
    int rows;
    int keys;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {20000, 15000, "14897 a2211212b2ac99bb5af714e72768145c", "14897 da62dc2d59a72f2a8dd94d126df05f79"},
      {300000, 250000, "247938 6b57c252003f617f9d8bf721ce224fa8", "247938 938baf83a543522b3d86106f232186c3"},
  };
  for (const auto& c : cases) {
    exec(conn, "DELETE FROM _tarvo_destinations.sent");
    exec(conn, "DELETE FROM _tarvo_destinations.rejected");
    exec(conn,
         fmt::format("CREATE OR REPLACE TABLE many AS SELECT CASE WHEN i % 97 = 0 THEN NULL WHEN i % 7 = 0 THEN 'User' "
                     "|| (i % {1}) || '@X.com' WHEN i % 7 = 1 THEN chr(9) || 'user' || (i % {1}) || '@x.com' ELSE "
                     "'user' || (i % {1}) || '@x.com' END AS email, CASE i % 3 WHEN 0 THEN '(415) 555-' || lpad(CAST(i "
                     "% 500 AS VARCHAR), 4, '0') WHEN 1 THEN 'nope' END AS phone, CASE i % 4 WHEN 0 THEN 'pro' WHEN 1 "
                     "THEN 'free' END AS plan, CASE WHEN i % 89 = 0 THEN NULL ELSE i % 3 END AS seen FROM range({0}) "
                     "t(i)",
                     c.rows, c.keys));
    ASSERT_TRUE(rows::select(conn, "s1", profiles, s, {"main", "many"}));
    EXPECT_EQ(keyed(), c.before) << c.rows;
    exec(
        conn,
        "INSERT INTO _tarvo_destinations.sent (sync_id, key, hash, sent_at) SELECT 's1', __key, CASE WHEN __hash < '8' "
        "THEN 'stale' ELSE __hash END, TIMESTAMP '2024-01-01' FROM __tarvo_keyed WHERE __key LIKE '%3@x.com'");
    exec(conn,
         "INSERT INTO _tarvo_destinations.rejected (sync_id, key, hash, attempts, kind, message, run_id, rejected_at) "
         "SELECT 's1', __key, __hash, CASE WHEN __key LIKE '%1@x.com' THEN 3 ELSE 1 END, 'data', 'no', 'run', "
         "TIMESTAMP '2024-01-01' FROM __tarvo_keyed WHERE __key LIKE '%1@x.com' OR __key LIKE '%5@x.com'");
    ASSERT_TRUE(rows::select(conn, "s1", profiles, s, {"main", "many"}));
    EXPECT_EQ(keyed(), c.after) << c.rows;
  }
}

// The first rows read before staging are the staged rows' first page, in
// every mode, whatever the page's size: rows alike in cursor, key and hash
// (the input gives many twice) included, and against rows sent and refused.
TEST(RowsPinned, FirstRowsReadBeforeStagingAreTheStagedFirstPage) {
  auto conn = memory_warehouse();
  exec(conn,
       "CREATE TABLE many AS SELECT CASE WHEN i % 97 = 0 THEN NULL ELSE 'user' || (i % 1500) || '@x.com' END AS "
       "email, CASE i % 4 WHEN 0 THEN 'pro' WHEN 1 THEN 'free' END AS plan, CASE WHEN i % 89 = 0 THEN NULL ELSE "
       "(i % 1500) % 40 END AS seen FROM range(3000) t(i)");
  const auto& profiles = find_bundled("klaviyo")->objects[0].second;
  auto with_mode = [](std::string_view mode) {
    return settings(
        fmt::format(R"({{"object":"profiles","mode":"{}","cursor":"seen","mapping":{{"email":{{"column":"email"}},)"
                    R"("plan":{{"column":"plan"}}}}}})",
                    mode));
  };
  auto text_of = [](const std::vector<rows::PendingText>& page) {
    std::string out;
    for (const auto& r : page) out += fmt::format("{}|{}|{}|{}|{}\n", r.n, r.key, r.hash, r.payload, r.left_out);
    return out;
  };
  auto check = [&](std::string_view mode) {
    SCOPED_TRACE(mode);
    for (std::int64_t limit : {1, 7, 500, 5000}) {
      SCOPED_TRACE(limit);
      auto chosen = rows::choose(conn, "s1", profiles, with_mode(mode), {"main", "many"});
      ASSERT_TRUE(chosen) << chosen.error().message();
      auto first = rows::first_texts(conn, *chosen, "s1", limit);
      ASSERT_TRUE(first) << first.error().message();
      ASSERT_TRUE(rows::stage(conn, *chosen, "s1"));
      auto page = rows::pending_texts(conn, 0, limit);
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(first->size(), std::min<std::uint64_t>(static_cast<std::uint64_t>(limit), chosen->counts.pending));
      EXPECT_EQ(text_of(*first), text_of(*page));
      auto counts = rows::select(conn, "s1", profiles, with_mode(mode), {"main", "many"});
      ASSERT_TRUE(counts);
      EXPECT_EQ(rows::to_json(chosen->counts).dump(), rows::to_json(*counts).dump());
      EXPECT_EQ(scalar(conn, "SELECT count(*) FROM __tarvo_pending"), std::to_string(counts->pending));
    }
  };
  for (const char* mode : {"hash_diff", "full_refresh", "incremental"}) check(mode);
  ASSERT_TRUE(rows::select(conn, "s1", profiles, with_mode("hash_diff"), {"main", "many"}));
  exec(conn,
       "INSERT INTO _tarvo_destinations.sent (sync_id, key, hash, sent_at) SELECT 's1', __rkey, CASE WHEN __n % 2 = 0 "
       "THEN 'stale' ELSE __hash END, TIMESTAMP '2024-01-01' FROM __tarvo_pending WHERE __n % 3 = 0");
  exec(conn,
       "INSERT INTO _tarvo_destinations.rejected (sync_id, key, hash, attempts, kind, message, run_id, rejected_at) "
       "SELECT 's1', __rkey, __hash, CASE WHEN __n % 10 = 1 THEN 3 ELSE 1 END, 'data', 'no', 'run', TIMESTAMP "
       "'2024-01-01' FROM __tarvo_pending WHERE __n % 5 = 1");
  exec(conn,
       "INSERT INTO _tarvo_destinations.cursors (sync_id, value, saved_at) VALUES ('s1', '20', TIMESTAMP "
       "'2024-01-01')");
  for (const char* mode : {"hash_diff", "full_refresh", "incremental"}) check(mode);
}

// A page is the rows numbered after the last one read, up to the page's
// size, in their numbers' order whatever order the table gives them in:
// here the staged table holds its rows backwards, or shuffled, and as many
// as DuckDB scans on several threads at once.
TEST(RowsPinned, APageComesInItsRowsOrderWhateverOrderTheTableHoldsThem) {
  struct Case {
    const char* name;
    const char* order;  // the order the rows are written to the table in
    std::int64_t rows;
  } cases[] = {
      {"backwards", "i DESC", 40},
      {"shuffled", "hash(i)", 40},
      {"backwards, many row groups", "i DESC", 300'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = memory_warehouse();
    exec(conn, fmt::format("CREATE TEMP TABLE __tarvo_pending AS SELECT i AS __n, 'k' || i AS __rkey, NULL AS "
                           "__cursor, 'h' || i AS __hash, CAST('{{\"f\":{{}}}}' AS JSON) AS __payload, NULL AS "
                           "__left_out FROM range(1, {} + 1) t(i) ORDER BY {}",
                           c.rows, c.order));
    struct Page {
      std::int64_t after, limit;
    };
    // The first page, one in the middle, one across the end and the one after.
    const Page pages[] = {{0, 7}, {c.rows / 2 - 3, 5000}, {c.rows - 4, 5000}, {c.rows, 5000}};
    for (const auto& p : pages) {
      SCOPED_TRACE(p.after);
      auto page = rows::pending_texts(conn, p.after, p.limit);
      ASSERT_TRUE(page) << page.error().message();
      const std::int64_t last = std::min(c.rows, p.after + p.limit);
      ASSERT_EQ(static_cast<std::int64_t>(page->size()), last - p.after);
      std::int64_t out_of_place = 0;
      for (std::size_t i = 0; i < page->size(); ++i) {
        const auto& row = (*page)[i];
        const std::int64_t n = p.after + 1 + static_cast<std::int64_t>(i);
        if (row.n != n || row.key != fmt::format("k{}", n) || row.hash != fmt::format("h{}", n)) ++out_of_place;
      }
      EXPECT_EQ(out_of_place, 0);
    }
  }
}
