#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_rows_fixture.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/destination/mapped_select.hpp"
#include "ingest/destination/normalise.hpp"
#include "ingest/destination/phone_sql.hpp"
#include "sqltext/quote.hpp"
#include "text/trim.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace destination_test;
using Json = nlohmann::ordered_json;

const std::vector<std::string> kValues = {
    "abc",
    "  Ann.Lee+news@GMail.com\t",
    "\u00A0bob@example.com ",
    "HTTPS://WWW.Shop.Example.com:8080/a?b",
    "born 1985-04-02",
    " Yes ",
    "Female",
    " SW1A 1AA\t",
    "94035-1234",
    "94035-12345",
    "M1-1AE",
    "+44 20 7946 0958",
    "90015098-3CD2-4FB0-8696-3F7D28E17F72",
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
    "  Jean-Luc  Picard ",
    " Valéry 정-O'Neil 3 ",
    "S\u0303ao Paulo",
    // White space other than the regular expression's \s between two words.
    "Zo\u00EB\u00A0Ann",
    "Zo\u00EB\u3000Ann",
    "Zo\u00EB\vAnn",
    "\u2028Zo\u00EB\tAnn\u0085",
    "",
    "   ",
    // Letters whose lower case DuckDB's lower() and a full Unicode lowering
    // give apart, and capitals beyond A to Z where an ASCII lowering keeps
    // them: a dotted capital I, a final sigma, a capital sharp s, a title-case
    // digraph and the Kelvin sign.
    "İSTANBUL İlker",
    " ΟΔΟΣ ΚΑΛΗΣ ",
    "STRA\u1E9ES\u0301E",
    "ǅemal ǄELIĆ",
    "\u212Aelvin",
    " JOSÉ.M+x@ÉXAMPLE.COM ",
    "J.Oİ+1@GMAİL.COM",
    "HTTPS://WWW.MÜNCHEN.DE/Stra?x",
    " DENİED ",
    "consent_gr\u0391nted",
    "ÅBÇ 12-3",
};

constexpr Transform kAll[] = {Transform::Trim,   Transform::Lower,          Transform::Sha256,    Transform::Uuid,
                              Transform::Domain, Transform::EmailCanonical, Transform::PhoneE164, Transform::Upper,
                              Transform::Digits, Transform::Name,           Transform::Letters,   Transform::Gender,
                              Transform::Year,   Transform::Consent,        Transform::Email,     Transform::Postal};

}  // namespace

TEST(MappedSelect, EveryTransformInSqlEqualsTheInProcessOne) {
  auto conn = memory_warehouse();
  ASSERT_TRUE(normalise::register_phone_function(conn));
  for (const auto& value : kValues) {
    for (Transform t : kAll) {
      auto sql = rows::transform_sql(t, sqltext::literal(value), "GB");
      auto in_sql = scalar(conn, "SELECT " + sql);
      Json in_process = normalise::apply_transform(value, t, "GB");
      std::optional<std::string> expected =
          in_process.is_null() ? std::nullopt : std::optional<std::string>(in_process.get<std::string>());
      EXPECT_EQ(in_sql, expected) << "transform " << int(t) << " of \"" << value << "\": " << sql;
    }
  }
}

TEST(MappedSelect, EveryCodePointLowersInSqlAsInProcess) {
  // A full Unicode lowering gave "İ" as "i" and a combining dot and a final
  // "Σ" as "ς", where DuckDB's lower() maps each code point alone: a default
  // or a sync's own step was sent and hashed apart from the same text in a
  // column. Each code point alone, between letters, and as a word's last
  // letter.
  auto conn = memory_warehouse();
  auto r = conn.query(
      "SELECT i, v, lower(v) FROM (SELECT i, unnest([c, 'A' || c || '\u03A3' || c || 'b', 'a' || c]) AS v "
      "FROM (SELECT i, chr(CAST(i AS INTEGER)) AS c FROM range(1, 1114112) AS r(i) WHERE i < 55296 OR i > 57343)) "
      "ORDER BY i, v");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GT(r->row_count(), 3'000'000u);
  int wrong = 0;
  for (std::size_t row = 0; row < r->row_count() && wrong < 20; ++row) {
    const std::string v = r->text(row, 1).value_or(std::nullopt).value_or("");
    auto in_sql = r->text(row, 2).value_or(std::nullopt);
    Json in_process = normalise::apply_transform(v, Transform::Lower, "");
    if (in_process.is_string() && in_sql == in_process.get<std::string>()) continue;
    ++wrong;
    ADD_FAILURE() << "U+" << std::hex << r->int64(row, 0).value_or(std::nullopt).value_or(0) << " in \"" << v
                  << "\": " << in_sql.value_or("NULL") << " in SQL, " << in_process.dump() << " in process";
  }
}

TEST(MappedSelect, AnEmailWithATabOrNoBreakSpaceHashesOneWay) {
  // Trimmed by DuckDB's own `trim` alone, the tab and U+00A0 stayed and the
  // address hashed apart from its clean form.
  auto conn = memory_warehouse();
  EXPECT_EQ(scalar(conn, "SELECT trim(lower(" + sqltext::literal("\tann@x.com") + "))"), "\tann@x.com");
  for (std::string noisy : {"\tAnn@X.com", "Ann@X.com\u00A0", " ann@x.com "}) {
    std::string sql = sqltext::literal(noisy);
    for (Transform t : {Transform::Trim, Transform::Lower, Transform::Sha256}) sql = rows::transform_sql(t, sql, "");
    EXPECT_EQ(scalar(conn, "SELECT " + sql), normalise::apply_transform("ann@x.com", Transform::Sha256, "")) << noisy;
  }
}

TEST(MappedSelect, TrimTakesOffWhatDuckDbsTrimOverTheWhiteSpaceSetTakesOff) {
  // Every White_Space character and a few that are not (zero-width space,
  // U+00A1, U+3001, a combining accent, U+FEFF), each alone, twice, at
  // either end, at both and inside, against DuckDB's own trim over the set
  // and the in-process trim.
  auto conn = memory_warehouse();
  const std::vector<std::string> white = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085",
                                          "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                          "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                          "\u2029", "\u202F", "\u205F", "\u3000"};
  std::string set;
  for (const auto& w : white) set += w;
  std::vector<std::string> chars = white;
  for (const char* other : {"\u200B", "\u00A1", "\u3001", "\u0301", "\uFEFF", "x", "\u00E9", "\U0001F600"})
    chars.emplace_back(other);
  std::vector<std::string> values = {"", "a", "ab", "a b", "\u00E9t\u00E9"};
  for (const auto& c : chars)
    for (const std::string& v : {c, c + c, c + "a", "a" + c, c + "a" + c, "a" + c + "b", c + " a\t" + c, "e" + c})
      values.push_back(v);
  for (const auto& v : values) {
    const std::string lit = sqltext::literal(v);
    EXPECT_EQ(scalar(conn, "SELECT " + rows::trim_sql(lit)),
              scalar(conn, fmt::format("SELECT trim({}, {})", lit, sqltext::literal(set))))
        << sqltext::literal(v);
    EXPECT_EQ(scalar(conn, "SELECT " + rows::trim_sql(lit)), std::string(text::trim_unicode(v))) << lit;
  }
  EXPECT_EQ(scalar(conn, "SELECT " + rows::trim_sql("CAST(NULL AS VARCHAR)") + " IS NULL"), "true");
  // Over a column, as the mapping reads it.
  exec(conn, "CREATE TABLE t (v VARCHAR)");
  for (const auto& v : values) exec(conn, "INSERT INTO t VALUES (" + sqltext::literal(v) + ")");
  exec(conn, "INSERT INTO t VALUES (NULL)");
  EXPECT_EQ(scalar(conn, fmt::format("SELECT count(*) FROM t WHERE {} IS DISTINCT FROM trim(v, {})",
                                     rows::trim_sql("v"), sqltext::literal(set))),
            "0");
}

TEST(MappedSelect, ASpreadTableMapsToTheSameRows) {
  // Mapped with its rows dealt over the threads first, a table gives the
  // rows it gives read straight, each as often.
  auto conn = memory_warehouse();
  ASSERT_TRUE(normalise::register_phone_function(conn));
  exec(conn,
       "CREATE TABLE c AS SELECT CASE WHEN i % 5 = 0 THEN chr(9) || 'U' || (i % 3000) || '@X.com' ELSE 'u' || (i % "
       "3000) || '@x.com' END AS email, CASE i % 3 WHEN 0 THEN '(415) 555-' || lpad(CAST(i % 400 AS VARCHAR), 4, "
       "'0') WHEN 1 THEN 'nope' END AS phone, 'ext-' || (i % 4000) AS external_id FROM range(10000) t(i)");
  const auto& profiles = find_bundled("klaviyo")->objects[0].second;
  auto s = settings(
      R"({"object":"profiles","mode":"hash_diff","phoneCountry":"US","mapping":{"email":{"column":"email"},
          "phone_number":{"column":"phone"},"external_id":{"column":"external_id"}}})");
  const std::vector<sync::Column> columns = {{"email", "VARCHAR"}, {"phone", "VARCHAR"}, {"external_id", "VARCHAR"}};
  auto straight = rows::mapped_select(profiles, s, columns, {"main", "c"});
  auto spread = rows::mapped_select(profiles, s, columns, {"main", "c"}, true);
  ASSERT_NE(spread.find(rows::spread_input({"main", "c"})), std::string::npos);
  const std::string row = "__key, __cursor, CAST(__payload AS VARCHAR), __hash, __left_out";
  EXPECT_EQ(scalar(conn, fmt::format("SELECT count(*) FROM (SELECT {0} FROM ({1}) EXCEPT ALL SELECT {0} FROM ({2}))",
                                     row, straight, spread)),
            "0");
  EXPECT_EQ(scalar(conn, fmt::format("SELECT count(*) FROM (SELECT {0} FROM ({1}) EXCEPT ALL SELECT {0} FROM ({2}))",
                                     row, spread, straight)),
            "0");
  EXPECT_EQ(scalar(conn, fmt::format("SELECT count(*) FROM ({})", spread)), "10000");
}

TEST(MappedSelect, TimeFromAnIntegerColumnReadsMillisecondsFromTenToTheTwelfth) {
  // Milliseconds used to be read as seconds, giving a year near 55,000.
  auto conn = memory_warehouse();
  exec(conn, "CREATE TABLE ev (id VARCHAR, ts BIGINT, at_s INTEGER, at_d DOUBLE, at_text VARCHAR)");
  exec(conn, "INSERT INTO ev VALUES ('a', 1700000000000, 1700000000, 1700000000.5, '2023-11-14 22:13:20')");
  auto object = read_object("    key: email\n");
  auto time = [](TimeFormat f) { return ObjectField{.label = "T", .kind = FieldKind::Time, .format = f}; };
  object.fields = {{"id", {.label = "ID"}},
                   {"t", time(TimeFormat::EpochMs)},
                   {"s", time(TimeFormat::Iso)},
                   {"d", time(TimeFormat::EpochS)},
                   {"x", time(TimeFormat::EpochUs)}};
  auto s = settings(
      R"({"object":"o","mode":"full_refresh","mapping":{"id":{"column":"id"},"t":{"column":"ts"},"s":{"column":"at_s"},
          "d":{"column":"at_d"},"x":{"column":"at_text"}}})");
  auto sql = rows::mapped_select(
      object, s, {{"id", "VARCHAR"}, {"ts", "BIGINT"}, {"at_s", "INTEGER"}, {"at_d", "DOUBLE"}, {"at_text", "VARCHAR"}},
      {"main", "ev"});
  EXPECT_EQ(
      scalar(conn, "SELECT CAST(__payload AS VARCHAR) FROM (" + sql + ")"),
      R"({"f":{"id":"a","t":1700000000000,"s":"2023-11-14T22:13:20.000Z","d":1700000000,"x":1700000000000000},"p":null})");

  // A number past year 9999 (or before year 1) is no time for its row alone,
  // as the in-process reading takes it: the other rows are still selected.
  exec(conn,
       "INSERT INTO ev VALUES ('b', 99999999999999999, 1700000000, 1e20, NULL), "
       "('c', -99999999999999999, 1700000000, -1e300, NULL)");
  EXPECT_EQ(
      scalar(conn, "SELECT string_agg(CAST(__payload AS VARCHAR), '|' ORDER BY __key) FROM (" + sql + ")"),
      R"({"f":{"id":"a","t":1700000000000,"s":"2023-11-14T22:13:20.000Z","d":1700000000,"x":1700000000000000},"p":null}|)"
      R"({"f":{"id":"b","t":null,"s":"2023-11-14T22:13:20.000Z","d":null,"x":null},"p":null}|)"
      R"({"f":{"id":"c","t":null,"s":"2023-11-14T22:13:20.000Z","d":null,"x":null},"p":null})");
}

// An unsigned integer column is a number of seconds (or milliseconds) as
// any integer is: it was read as a text, no time, and every row was left out
// as missing its time.
TEST(MappedSelect, TimeFromAnUnsignedIntegerColumnIsSecondsOrMilliseconds) {
  struct Case {
    const char* type;
    const char* value;
    const char* iso;
  } cases[] = {
      {"UTINYINT", "200", "1970-01-01T00:03:20.000Z"},        {"USMALLINT", "60000", "1970-01-01T16:40:00.000Z"},
      {"UINTEGER", "1700000000", "2023-11-14T22:13:20.000Z"}, {"UBIGINT", "1700000000000", "2023-11-14T22:13:20.000Z"},
      {"UHUGEINT", "1700000000", "2023-11-14T22:13:20.000Z"}, {"BIGINT", "1700000000", "2023-11-14T22:13:20.000Z"},
  };
  auto object = read_object("    key: id\n");
  object.fields = {{"id", {.label = "ID"}},
                   {"s", ObjectField{.label = "T", .kind = FieldKind::Time, .format = TimeFormat::Iso}}};
  auto s = settings(R"({"object":"o","mode":"full_refresh","mapping":{"id":{"column":"id"},"s":{"column":"seen"}}})");
  for (const auto& c : cases) {
    auto conn = memory_warehouse();
    exec(conn, fmt::format("CREATE TABLE ev (id VARCHAR, seen {})", c.type));
    exec(conn, fmt::format("INSERT INTO ev VALUES ('a', {})", c.value));
    auto sql = rows::mapped_select(object, s, {{"id", "VARCHAR"}, {"seen", c.type}}, {"main", "ev"});
    EXPECT_EQ(scalar(conn, "SELECT CAST(__payload AS VARCHAR) FROM (" + sql + ")"),
              fmt::format(R"({{"f":{{"id":"a","s":"{}"}},"p":null}})", c.iso))
        << c.type;
  }
}

TEST(MappedSelect, TimeFromATextIsTheInstantTheInProcessReadingTakes) {
  // A text with an offset was read at its wall clock: 01:30+02:00 went out
  // as 01:30 UTC, two hours after the instant it names.
  auto conn = memory_warehouse();
  exec(conn, "SET TimeZone = 'UTC'");  // as the warehouse's connections are
  struct Case {
    const char* text;
    std::int64_t epoch_s;
    std::string iso;
  } cases[] = {
      {"2026-03-29T01:30:00+02:00", 1774740600, "2026-03-28T23:30:00.000Z"},
      {"2026-03-29T01:30:00-05:30", 1774767600, "2026-03-29T07:00:00.000Z"},
      {"2024-02-29T23:30:00.250-02:00", 1709256600, "2024-03-01T01:30:00.250Z"},
      {" 2026-03-29T01:30:00+02:00 ", 1774740600, "2026-03-28T23:30:00.000Z"},
      {"2026-03-29T01:30:00Z", 1774747800, "2026-03-29T01:30:00.000Z"},
      {"2026-03-29 01:30:00", 1774747800, "2026-03-29T01:30:00.000Z"},
      {"2026-03-29T01:30:00.5Z", 1774747800, "2026-03-29T01:30:00.500Z"},
      {"2026-03-29", 1774742400, "2026-03-29T00:00:00.000Z"},
  };
  auto object = read_object("    key: id\n");
  auto time = [](TimeFormat f) { return ObjectField{.label = "T", .kind = FieldKind::Time, .format = f}; };
  object.fields = {{"id", {.label = "ID"}},
                   {"s", time(TimeFormat::EpochS)},
                   {"ms", time(TimeFormat::EpochMs)},
                   {"iso", time(TimeFormat::Iso)}};
  auto s = settings(
      R"({"object":"o","mode":"full_refresh","mapping":{"id":{"column":"seen"},"s":{"column":"seen"},
          "ms":{"column":"seen"},"iso":{"column":"seen"}}})");
  exec(conn, "CREATE TABLE ev (seen VARCHAR)");
  for (const auto& c : cases) exec(conn, "INSERT INTO ev VALUES (" + sqltext::literal(c.text) + ")");
  auto sql = rows::mapped_select(object, s, {{"seen", "VARCHAR"}}, {"main", "ev"});
  for (const auto& c : cases) {
    auto payload = scalar(conn, fmt::format("SELECT CAST(__payload AS VARCHAR) FROM ({}) WHERE __key = {}", sql,
                                            sqltext::literal(c.text)));
    ASSERT_TRUE(payload) << c.text;
    const Json f = Json::parse(*payload)["f"];
    EXPECT_EQ(f["s"], c.epoch_s) << c.text;
    EXPECT_EQ(f["iso"], c.iso) << c.text;
    // The same instant as the in-process reading of the text.
    using normalise::DateFormat;
    using normalise::DateFormatKind;
    EXPECT_EQ(f["s"], normalise::apply_user_transform(c.text, {DateFormat{DateFormatKind::EpochS}}, "")) << c.text;
    EXPECT_EQ(f["ms"], normalise::apply_user_transform(c.text, {DateFormat{DateFormatKind::EpochMs}}, "")) << c.text;
  }
  // A typed time column keeps its plain reading.
  exec(conn, "CREATE TABLE typed (seen TIMESTAMP)");
  exec(conn, "INSERT INTO typed VALUES ('2026-03-29 01:30:00')");
  auto typed = rows::mapped_select(object, s, {{"seen", "TIMESTAMP"}}, {"main", "typed"});
  EXPECT_EQ(scalar(conn, "SELECT json_extract_string(__payload, '$.f.iso') FROM (" + typed + ")"),
            "2026-03-29T01:30:00.000Z");
}

TEST(MappedSelect, PayloadKeyAndLeftOut) {
  auto conn = memory_warehouse();
  ASSERT_TRUE(normalise::register_phone_function(conn));
  exec(conn,
       "CREATE TABLE \"in\"\"put\" (\"e'mail\" VARCHAR, phone VARCHAR, plan VARCHAR, seen TIMESTAMP, ok BOOLEAN)");
  exec(conn,
       "INSERT INTO \"in\"\"put\" VALUES ('A@X.com', 'not a phone', 'pro', '2024-01-02 03:04:05', true), "
       "('b@x.com', '  ', NULL, NULL, NULL)");
  const auto& users = find_bundled("onesignal")->objects[1].second;  // properties as text, times in seconds
  auto s = settings(
      R"({"object":"users","mode":"hash_diff","properties":["plan","seen","ok"],
          "mapping":{"external_id":{"column":"e'mail"},"language":{"value":"en"},"extra":{"column":"plan"}}})");
  auto sql = rows::mapped_select(
      users, s,
      {{"e'mail", "VARCHAR"}, {"phone", "VARCHAR"}, {"plan", "VARCHAR"}, {"seen", "TIMESTAMP"}, {"ok", "BOOLEAN"}},
      {"main", "in\"put"});
  exec(conn, "CREATE TEMP TABLE m AS " + sql);
  EXPECT_EQ(
      scalar(conn, "SELECT CAST(__payload AS VARCHAR) FROM m WHERE __key = 'A@X.com'"),
      R"({"f":{"external_id":"A@X.com","language":"en"},"p":{"plan":"pro","seen":"1704164645","ok":"true","extra":"pro"}})");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM m WHERE __hash = md5(CAST(__payload AS VARCHAR))"), "2");

  // A phone that is not one is named as left out; a blank one is not.
  const auto& profiles = find_bundled("klaviyo")->objects[0].second;
  auto p = settings(
      R"({"object":"profiles","mode":"hash_diff","phoneCountry":"GB","mapping":{"email":{"column":"e'mail"},"phone_number":{"column":"phone"}}})");
  auto psql = rows::mapped_select(profiles, p, {{"e'mail", "VARCHAR"}, {"phone", "VARCHAR"}}, {"main", "in\"put"});
  exec(conn, "CREATE TEMP TABLE pm AS " + psql);
  EXPECT_EQ(scalar(conn, "SELECT string_agg(coalesce(__left_out, '-'), '|' ORDER BY __key) FROM pm"), "phone_number|");
}

// HubSpot's property values are strings, its dates and datetimes Unix
// milliseconds ("How should timestamps be formatted for HubSpot's APIs"): a
// timestamp goes as its instant's milliseconds, a date as its midnight UTC,
// a flag as true or false, an object or list as its text (HubSpot refused
// the whole batch for one), for contacts, contacts by property and companies.
TEST(MappedSelect, HubspotPropertiesGoAsTheTextHubspotReads) {
  auto conn = memory_warehouse();
  ASSERT_TRUE(normalise::register_phone_function(conn));
  exec(conn,
       "CREATE TABLE t (email VARCHAR, domain VARCHAR, id VARCHAR, seen TIMESTAMP, seen_tz TIMESTAMPTZ, born DATE, "
       "ok BOOLEAN, n DOUBLE, js JSON, tags VARCHAR[])");
  exec(conn,
       "INSERT INTO t VALUES ('a@x.com', 'x.com', 'u1', '2026-12-31 23:30:00', '2026-12-31 23:30:00-05:00', "
       "'2026-12-31', true, 12.5, '{\"a\":1}', ['x', 'y'])");
  const std::vector<sync::Column> columns = {
      {"email", "VARCHAR"}, {"domain", "VARCHAR"}, {"id", "VARCHAR"}, {"seen", "TIMESTAMP"}, {"seen_tz", "TIMESTAMPTZ"},
      {"born", "DATE"},     {"ok", "BOOLEAN"},     {"n", "DOUBLE"},   {"js", "JSON"},        {"tags", "VARCHAR[]"}};
  const Json expected =
      Json::parse(R"({"seen":"1798759800000","seen_tz":"1798777800000","born":"1798675200000","ok":"true","n":"12.5",)"
                  R"("js":"{\"a\":1}","tags":"[\"x\",\"y\"]"})");
  struct Case {
    std::size_t object;
    const char* settings;
  } cases[] = {
      {0, R"({"object":"contacts","mode":"hash_diff","mapping":{"email":{"column":"email"}}})"},
      {1, R"({"object":"contacts_by_property","mode":"hash_diff","mapping":{"id":{"column":"id"}}})"},
      {2, R"({"object":"companies","mode":"hash_diff","mapping":{"domain":{"column":"domain"}}})"},
  };
  for (const auto& c : cases) {
    const auto& object = find_bundled("hubspot")->objects[c.object].second;
    Json asked = Json::parse(c.settings);
    asked["properties"] = Json::array({"seen", "seen_tz", "born", "ok", "n", "js", "tags"});
    auto sql = rows::mapped_select(object, settings(asked.dump()), columns, {"main", "t"});
    exec(conn, "CREATE OR REPLACE TEMP TABLE m AS " + sql);
    const Json payload = Json::parse(scalar(conn, "SELECT CAST(__payload AS VARCHAR) FROM m").value_or("null"));
    EXPECT_EQ(payload["p"], expected) << c.settings;
  }
}

// The extra properties are one struct's members, whose names DuckDB holds
// the same when they differ only in ASCII letter case: the check refuses
// such a pair, which passed and then stopped every run with a binder error.
// Letters beyond ASCII keep their names apart, and a mapped name that is
// listed as a property is the listed column's.
TEST(MappedSelect, PropertiesThatDifferOnlyInLetterCaseAreRefusedBeforeARun) {
  auto conn = memory_warehouse();
  ASSERT_TRUE(normalise::register_phone_function(conn));
  exec(conn, "CREATE TABLE t (email VARCHAR, event VARCHAR, cid VARCHAR)");
  exec(conn, "INSERT INTO t VALUES ('a@x.com', 'signup', 'c1')");
  const std::vector<sync::Column> columns = {{"email", "VARCHAR"}, {"event", "VARCHAR"}, {"cid", "VARCHAR"}};
  const auto& contacts = find_bundled("hubspot")->objects[0].second;
  struct Case {
    const char* settings;
    std::vector<std::string> problems;
    const char* sent;  // the payload's properties, when the check passes
  } cases[] = {
      {R"({"properties":["event"],"mapping":{"email":{"column":"email"},"Event":{"value":"x"}}})",
       {"Properties: event and Event differ only in letter case; rename one."},
       nullptr},
      {R"({"mapping":{"email":{"column":"email"},"Plan":{"value":"a"},"PLAN":{"column":"cid"}}})",
       {"Properties: Plan and PLAN differ only in letter case; rename one."},
       nullptr},
      {R"({"mapping":{"email":{"column":"email"},"\u00c9t\u00e9":{"value":"a"},"\u00e9t\u00e9":{"column":"cid"}}})",
       {},
       R"({"\u00c9t\u00e9":"a","\u00e9t\u00e9":"c1"})"},
      {R"({"properties":["event"],"mapping":{"email":{"column":"email"},"event":{"value":"x"}}})",
       {},
       R"({"event":"signup"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Json asked = Json::parse(c.settings);
    asked["object"] = "contacts";
    asked["mode"] = "hash_diff";
    const auto s = settings(asked.dump());
    EXPECT_EQ(s.check(contacts, columns).value_or(std::vector<std::string>{}), c.problems);
    const auto sql = rows::mapped_select(contacts, s, columns, {"main", "t"});
    auto selected = conn.query("SELECT CAST(__payload AS VARCHAR) FROM (" + sql + ")");
    if (!c.sent) {
      ASSERT_FALSE(selected);
      EXPECT_NE(selected.error().message().find("Duplicate struct entry name"), std::string::npos)
          << selected.error().message();
      continue;
    }
    ASSERT_TRUE(selected) << selected.error().message();
    ASSERT_EQ(selected->row_count(), 1u);
    EXPECT_EQ(Json::parse(selected->text(0, 0).value_or(std::nullopt).value_or("null"))["p"], Json::parse(c.sent));
  }
}

// A row's fields are one struct's members too: a sync whose row carries two
// fields that differ only in ASCII letter case, mapped or made from the
// row's hash, is refused before a run, where it was saved and every run
// stopped with a binder error. The file holding such a pair loads, and a
// sync that carries one of them, or a pair that differs beyond ASCII, runs.
TEST(MappedSelect, FieldsThatDifferOnlyInLetterCaseAreRefusedWhenARowCarriesBoth) {
  const std::string objects =
      "objects:\n"
      "  o:\n"
      "    label: Users\n"
      "    modes: [full_refresh]\n"
      "    resend: safe\n"
      "    fields: {email: {label: Email}, EMAIL: {label: Other}, \u00e9mail: {label: Accented}, \u00c9mail: "
      "{label: Capital}, id: {label: ID}, ID: {label: Hash ID, otherwise: row_hash}}\n"
      "    batch: {rows: 10}\n"
      "    request: {method: POST, url: /track}\n"
      "    body: {rows_at: rows, row: {a: {field: email}, b: {field: EMAIL}, c: {field: \u00e9mail}, d: {field: "
      "\u00c9mail}, e: {field: id}, f: {field: ID}}}\n";
  auto loaded = DestinationFile::load(std::string(destination_test::kFileTop) + objects);
  ASSERT_TRUE(loaded) << loaded.error().text();
  const ObjectSpec& o = loaded->objects.front().second;
  auto conn = memory_warehouse();
  exec(conn, "CREATE TABLE t (a VARCHAR, b VARCHAR)");
  exec(conn, "INSERT INTO t VALUES ('x', 'y')");
  const std::vector<sync::Column> columns = {{"a", "VARCHAR"}, {"b", "VARCHAR"}};
  struct Case {
    const char* mapping;
    std::vector<std::string> problems;
  } cases[] = {
      {R"({"email":{"column":"a"}})", {}},
      {R"({"EMAIL":{"column":"a"}})", {}},
      {R"({"email":{"column":"a"},"EMAIL":{"column":"b"}})",
       {"Fields email and EMAIL differ only in letter case, and a row can carry only one of them."}},
      {R"({"\u00e9mail":{"column":"a"},"\u00c9mail":{"column":"b"}})", {}},
      {R"({"id":{"column":"a"}})",
       {"Fields id and ID differ only in letter case, and a row can carry only one of them."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapping);
    Json asked = {{"object", "o"}, {"mode", "full_refresh"}, {"mapping", Json::parse(c.mapping)}};
    const auto s = settings(asked.dump());
    EXPECT_EQ(s.check(o, columns).value_or(std::vector<std::string>{}), c.problems);
    // What the rows of each sync meet.
    auto selected = conn.query(rows::mapped_select(o, s, columns, {"main", "t"}));
    if (!c.problems.empty()) {
      ASSERT_FALSE(selected);
      EXPECT_NE(selected.error().message().find("Duplicate struct entry name"), std::string::npos)
          << selected.error().message();
      continue;
    }
    ASSERT_TRUE(selected) << selected.error().message();
    EXPECT_EQ(selected->row_count(), 1u);
  }
}

TEST(MappedSelect, RowIsKeyIgnoresFieldsThatAreNull) {
  auto conn = memory_warehouse();
  exec(conn, "CREATE TABLE a (email VARCHAR, phone VARCHAR, fn VARCHAR)");
  exec(conn, "INSERT INTO a VALUES ('x@y.com', NULL, 'A'), ('x@y.com', NULL, 'A'), ('x@y.com', '+441234567890', 'A')");
  auto object = find_bundled("meta_ads")->objects[0].second;
  auto s = settings(
      R"({"object":"audience_members","mode":"hash_diff","target":{"id":"1"},"mapping":{"email":{"column":"email"},"phone":{"column":"phone"},"first_name":{"column":"fn"}}})");
  ASSERT_TRUE(normalise::register_phone_function(conn));
  auto sql =
      rows::mapped_select(object, s, {{"email", "VARCHAR"}, {"phone", "VARCHAR"}, {"fn", "VARCHAR"}}, {"main", "a"});
  EXPECT_EQ(scalar(conn, "SELECT count(DISTINCT __key) FROM (" + sql + ")"), "2");
}

TEST(MappedSelect, UnmappedRowHashFieldsHashTheMappedOnes) {
  auto conn = memory_warehouse();
  exec(conn, "CREATE TABLE e (name VARCHAR)");
  exec(conn, "INSERT INTO e VALUES ('signup')");
  const auto& events = find_bundled("mixpanel")->objects[0].second;
  auto s = settings(R"({"object":"events","mode":"hash_diff","mapping":{"event":{"column":"name"}}})");
  auto sql = rows::mapped_select(events, s, {{"name", "VARCHAR"}}, {"main", "e"});
  auto expected = scalar(
      conn, R"(SELECT md5(CAST(to_json(struct_pack(f := struct_pack("event" := 'signup'), p := NULL)) AS VARCHAR)))");
  EXPECT_EQ(scalar(conn, "SELECT __key FROM (" + sql + ")"), expected);
  EXPECT_EQ(scalar(conn, "SELECT json_extract_string(__payload, '$.f.\"$insert_id\"') FROM (" + sql + ")"), expected);
}

TEST(MappedSelect, EachProviderHashesTheEmailItsReferenceNormalises) {
  // Every ads destination took the gmail.com rule (dots and +tag dropped),
  // which only Google documents: Meta, TikTok, Snapchat, LinkedIn,
  // Pinterest and OpenAI never match such a hash, and Google's Customer
  // Match hashed its addresses without the rule.
  auto conn = memory_warehouse();
  ASSERT_TRUE(normalise::register_phone_function(conn));
  exec(conn, "CREATE TABLE p (email VARCHAR)");
  struct Case {
    std::string destination;
    std::string object;
    std::string field;
    std::string given;
    std::string hashed;  // the text whose SHA-256 is sent
  };
  const std::vector<Case> cases = {
      // developers.facebook.com/docs/marketing-api/conversions-api/parameters/customer-information-parameters:
      // "Trim any leading and trailing spaces. Convert all characters to lowercase.",
      // "John_Smith@gmail.com" normalised as "john_smith@gmail.com".
      {"meta_ads", "audience_members", "email", " John_Smith@gmail.com ", "john_smith@gmail.com"},
      {"meta_ads", "conversions", "em", "J.Doe+news@GMail.com", "j.doe+news@gmail.com"},
      // developers.snap.com/api/marketing-api/Conversions-API/Parameters: "Trim any additional
      // characters (such as spaces) and convert to lowercase before hashing", Person@Example.com
      // giving person@example.com.
      {"snapchat_ads", "conversions", "em", " Person.Name+x@gmail.com", "person.name+x@gmail.com"},
      // Pinterest's em: "Sha256 hashes of lowercase version of user's email addresses".
      {"pinterest_ads", "conversions", "em", "Person.Name+x@GMAIL.com", "person.name+x@gmail.com"},
      // TikTok's, LinkedIn's and OpenAI's email: trimmed and lower-cased before hashing.
      {"tiktok_ads", "conversions", "email", "Person.Name+x@gmail.com ", "person.name+x@gmail.com"},
      {"linkedin_ads", "conversions", "email", "Person.Name+x@gmail.com", "person.name+x@gmail.com"},
      {"openai_ads", "conversions", "email", "Person.Name+x@gmail.com", "person.name+x@gmail.com"},
      // developers.google.com/data-manager/api/devguides/concepts/formatting: for gmail.com and
      // googlemail.com "Remove all periods (.) before the @ symbol" and "Remove the plus sign (+)
      // ... and all characters that follow it": cloudy.sanfrancisco+shopping@gmail.com gives
      // cloudysanfrancisco@gmail.com; user.name+NYC@Example.com gives user.name+nyc@example.com.
      {"google_ads", "audience_members", "email", "cloudy.sanfrancisco+shopping@gmail.com",
       "cloudysanfrancisco@gmail.com"},
      {"google_ads", "audience_members", "email", "user.name+NYC@Example.com", "user.name+nyc@example.com"},
      {"google_ads", "conversions", "email", "cloudy.sanfrancisco+shopping@googlemail.com",
       "cloudysanfrancisco@googlemail.com"},
  };
  for (const auto& c : cases) {
    const ObjectSpec* object = nullptr;
    for (const auto& [name, spec] : find_bundled(c.destination)->objects)
      if (name == c.object) object = &spec;
    ASSERT_NE(object, nullptr) << c.destination << " " << c.object;
    exec(conn, "DELETE FROM p");
    exec(conn, fmt::format("INSERT INTO p VALUES ({})", sqltext::literal(c.given)));
    auto s = settings(fmt::format(R"({{"object":"{}","mode":"hash_diff","target":{{"id":"1"}},
                                       "mapping":{{"{}":{{"column":"email"}}}}}})",
                                  c.object, c.field));
    auto sql = rows::mapped_select(*object, s, {{"email", "VARCHAR"}}, {"main", "p"});
    EXPECT_EQ(scalar(conn, fmt::format("SELECT json_extract_string(__payload, '$.f.{}') FROM ({})", c.field, sql)),
              scalar(conn, fmt::format("SELECT sha256({})", sqltext::literal(c.hashed))))
        << c.destination << " " << c.object << " " << c.given;
  }
}

TEST(MappedSelect, MetaNamesKeepTheLettersOfEveryScript) {
  // developers.facebook.com/docs/marketing-api/conversions-api/parameters/customer-information-parameters:
  // "Input: Valéry Normalized format: valéry", "Input: 정 Normalized format:
  // UTF-8 character 정". Letters outside a to z used to be dropped, so
  // "Valéry" was hashed as "valry" and "정" as nothing.
  auto conn = memory_warehouse();
  ASSERT_TRUE(normalise::register_phone_function(conn));
  exec(conn, "CREATE TABLE p (fn VARCHAR, ln VARCHAR, ct VARCHAR)");
  exec(conn, "INSERT INTO p VALUES ('Valéry', '정', 'São Paulo')");
  const ObjectSpec* conversions = nullptr;
  for (const auto& [name, spec] : find_bundled("meta_ads")->objects)
    if (name == "conversions") conversions = &spec;
  ASSERT_NE(conversions, nullptr);
  auto s = settings(R"({"object":"conversions","mode":"hash_diff","mapping":{"fn":{"column":"fn"},
                        "ln":{"column":"ln"},"ct":{"column":"ct"}}})");
  auto sql =
      rows::mapped_select(*conversions, s, {{"fn", "VARCHAR"}, {"ln", "VARCHAR"}, {"ct", "VARCHAR"}}, {"main", "p"});
  auto sent = [&](std::string_view field) {
    return scalar(conn, fmt::format("SELECT json_extract_string(__payload, '$.f.{}') FROM ({})", field, sql));
  };
  auto hash = [&](std::string_view text) {
    return scalar(conn, fmt::format("SELECT sha256({})", sqltext::literal(text)));
  };
  EXPECT_EQ(sent("fn"), hash("valéry"));
  EXPECT_EQ(sent("ln"), hash("정"));
  EXPECT_EQ(sent("ct"), hash("sãopaulo"));
}

TEST(MappedSelect, MetaAddressFieldsGoAsMetaMatchesThem) {
  // developers.facebook.com/docs/marketing-api/conversions-api/parameters/customer-information-parameters,
  // zp: "Use lowercase with no white space and no dash. Use only the first 5
  // digits for U.S. zip codes. Use the area, district, and sector format for
  // the UK" (m11ae); st: "Use the 2-character ANSI abbreviation code,
  // lowercase. Normalize states outside U.S. in lowercase, no punctuation,
  // no special characters, no white space" (quoted in
  // segmentio/segment-docs#3576). The audiences' ZIP and ST are normalised
  // alike. Only trimmed and lower-cased, "SW1A 1AA" was hashed as
  // "sw1a 1aa", a ZIP+4 whole and "New South Wales" with its spaces, which
  // match no one.
  auto conn = memory_warehouse();
  ASSERT_TRUE(normalise::register_phone_function(conn));
  exec(conn, "CREATE TABLE p (given VARCHAR)");
  struct Case {
    std::string object;
    std::string field;
    std::string given;
    std::string hashed;  // the text whose SHA-256 is sent
  };
  const std::vector<Case> cases = {
      {"conversions", "zp", "94035", "94035"},
      {"conversions", "zp", " M1 1AE ", "m11ae"},
      {"conversions", "zp", "94035-1234", "94035"},
      {"audience_members", "postal_code", "SW1A 1AA", "sw1a1aa"},
      {"audience_members", "postal_code", "K1A-0B1", "k1a0b1"},
      {"conversions", "st", " CA ", "ca"},
      {"conversions", "st", "New South Wales", "newsouthwales"},
      {"audience_members", "state", "Baden-Württemberg", "badenwürttemberg"},
      {"audience_members", "state", "N.Y.", "ny"},
  };
  for (const auto& c : cases) {
    const ObjectSpec* object = nullptr;
    for (const auto& [name, spec] : find_bundled("meta_ads")->objects)
      if (name == c.object) object = &spec;
    ASSERT_NE(object, nullptr) << c.object;
    exec(conn, "DELETE FROM p");
    exec(conn, fmt::format("INSERT INTO p VALUES ({})", sqltext::literal(c.given)));
    auto s = settings(fmt::format(R"({{"object":"{}","mode":"hash_diff","target":{{"id":"1"}},
                                       "mapping":{{"{}":{{"column":"given"}}}}}})",
                                  c.object, c.field));
    auto sql = rows::mapped_select(*object, s, {{"given", "VARCHAR"}}, {"main", "p"});
    EXPECT_EQ(scalar(conn, fmt::format("SELECT json_extract_string(__payload, '$.f.{}') FROM ({})", c.field, sql)),
              scalar(conn, fmt::format("SELECT sha256({})", sqltext::literal(c.hashed))))
        << c.object << " " << c.field << " " << c.given;
  }
}
