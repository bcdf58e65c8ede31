// The records folder: fixtures, sets, generators, the records context,
// template values, record access and scenario changes.
#include "testkit/records/records.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/template/templates.hpp"
#include "testkit/rules/rules.hpp"
#include "testkit/sheet/sheet.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvo_testkit::records;
using Json = nlohmann::ordered_json;

Instant at(const char* iso) { return *tarvo_ingest::template_::parse_rfc3339(iso); }

std::vector<std::string> dumps(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.dump());
  return out;
}

class RecordsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tk_records_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "records");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  std::expected<Records, errs::Error> load(std::optional<std::string_view> set = std::nullopt,
                                           const char* now = "2026-03-05T07:00:00Z") {
    return Records::load(dir_, set, at(now));
  }
  Records loaded(std::optional<std::string_view> set = std::nullopt, const char* now = "2026-03-05T07:00:00Z") {
    auto r = load(set, now);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    return r ? std::move(*r) : Records();
  }
  static std::vector<std::string> names(const Records& r) {
    std::vector<std::string> out;
    for (const auto& [n, f] : r.fixtures()) out.push_back(n);
    return out;
  }
  std::string failure(std::optional<std::string_view> set = std::nullopt) {
    auto r = load(set);
    EXPECT_FALSE(r);
    return r ? "" : r.error().chain();
  }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  fs::path dir_;
};

TEST_F(RecordsFolder, EmptyFolderHasDefaults) {
  write("records/notes.txt", "x");
  write("records/README", "x");
  auto r = loaded();
  EXPECT_TRUE(r.fixtures().empty());
  EXPECT_EQ(r.zone_name(), "UTC");
  EXPECT_EQ(r.page_size(), 2u);
}

TEST_F(RecordsFolder, FileMapOrderAndSets) {
  write("records/orders.yaml", "- {id: base}\n");
  write("records/Orders.yaml", "- {id: capital}\n");
  write("records/alpha.json", "[{\"id\": \"json\"}]\n");
  write("records/alpha.yaml", "- {id: yaml}\n");
  write("records/zeta.yml", "- {id: yml}\n");
  write("records/orders.daily.yaml", "{id: daily}\n");
  write("sets/busy/records/orders.json", "[{\"id\": \"set\", \"id\": \"last\"}]\n");
  write("sets/busy/records/extra.yaml", "[]\n");
  auto base = loaded();
  // Paths sort by their bytes: "orders.daily.yaml" comes before "orders.yaml".
  EXPECT_EQ(names(base), (std::vector<std::string>{"Orders", "alpha", "orders.daily", "orders", "zeta"}));
  EXPECT_EQ(base.get("alpha").at(0)["id"], "yaml");
  EXPECT_EQ(base.get("zeta").at(0)["id"], "yml");
  auto busy = loaded("busy");
  EXPECT_EQ(names(busy), (std::vector<std::string>{"Orders", "alpha", "orders.daily", "orders", "zeta", "extra"}));
  EXPECT_EQ(dumps(busy.get("orders")), std::vector<std::string>{R"({"id":"last"})"});
  EXPECT_TRUE(busy.get("extra").empty());
}

TEST_F(RecordsFolder, SetFiles) {
  write("records/_set.yaml", "zone: Europe/Berlin\npage_size: 0\n");
  write("sets/small/records/_set.yaml", "page_size: 5\n");
  write("sets/json/records/_set.json", "[\"America/New_York\"]\n");
  auto base = loaded();
  EXPECT_EQ(base.zone_name(), "Europe/Berlin");
  EXPECT_EQ(base.page_size(), 1u);
  auto small = loaded("small");
  EXPECT_EQ(small.zone_name(), "UTC");
  EXPECT_EQ(small.page_size(), 5u);
  auto json = loaded("json");
  EXPECT_EQ(json.zone_name(), "America/New_York");
  EXPECT_EQ(json.page_size(), 2u);
  for (const char* text : {"", "~\n", "{}\n", "# nothing\n"}) {
    write("records/_set.yaml", text);
    auto r = loaded();
    EXPECT_EQ(r.zone_name(), "UTC") << text;
    EXPECT_EQ(r.page_size(), 2u) << text;
  }
}

TEST_F(RecordsFolder, RefusesWithItsSentence) {
  struct Case {
    std::string file, text;
    std::optional<std::string> set;
    std::string error;
  } cases[] = {
      {"records/_set.yaml",
       "page_size: -1\n",
       {},
       path("records/_set.yaml") + ": page_size: invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {"records/_set.yaml", "zone: Mars/Olympus\n", {}, "_set.yaml: Mars/Olympus is not a time zone"},
      {"records/_set.yaml", "zone: ''\n", {}, "_set.yaml:  is not a time zone"},
      {"records/_set.yaml",
       "zone: ~\n",
       {},
       path("records/_set.yaml") + ": zone: invalid type: null, expected a string at line 1 column 7"},
      {"records/_set.yaml",
       "timezone: UTC\n",
       {},
       path("records/_set.yaml") +
           ": timezone: unknown field `timezone`, expected one of zone, page_size at line 1 column 1"},
      {"records/_set.yaml",
       "zone: UTC\nzone: UTC\n",
       {},
       path("records/_set.yaml") + ": duplicate mapping key: zone at line 2 column 1"},
      {"records/_set.yaml",
       "zone: " + std::string(64, '[') + std::string(64, ']') + "\n",
       {},
       path("records/_set.yaml") + ": budget breached: nesting depth 65 (limit 64) at line 1 column 70, near \"" +
           std::string(21, '[') + std::string(19, ']') + "\""},
      {"records/_set.json", "{\"zone\": \"Mars/Olympus\"}", {}, "_set.yaml: Mars/Olympus is not a time zone"},
      {"records/_set.json",
       "{\"page_size\": 2.5}",
       {},
       path("records/_set.json") + ": page_size: invalid type: floating point `2.5`, expected u64 at line 1 column 17"},
      {"records/_set.json",
       "[\"UTC\", 2, 3]",
       {},
       path("records/_set.json") + ": trailing characters at line 1 column 12"},
      {"records/a.yaml",
       "42\n",
       {},
       path("records/a.yaml") + ": invalid type: integer `42`, expected struct Generator"},
      {"records/a.json", "", {}, path("records/a.json") + ": EOF while parsing a value at line 1 column 0"},
      {"records/a.yaml",
       "{records: [], record: 1}\n",
       {},
       path("records/a.yaml") +
           ": unknown field `record`, expected one of `each_day`, `each`, `ago`, `for_each`, `records`"},
      {"records/a.yaml",
       "{records: ~}\n",
       {},
       path("records/a.yaml") + ": records: invalid type: null, expected a sequence"},
      {"records/a.yaml",
       "{records: [], ago: 3}\n",
       {},
       path("records/a.yaml") + ": ago: invalid type: integer `3`, expected a string"},
      {"records/a.yaml",
       "{records: [], each_day: [1, 2]}\n",
       {},
       path("records/a.yaml") + ": each_day: invalid length 2, expected struct EachDay with 3 elements"},
      {"records/a.yaml",
       "{records: [], each_day: {from: 1, at: []}}\n",
       {},
       path("records/a.yaml") + ": each_day: missing field `to`"},
      {"records/a.yaml",
       "{records: [], each: ~}\n",
       {},
       path("records/a.yaml") + ": each: invalid type: null, expected a map"},
      {"records/a.yaml",
       "- {a: 1}\n- {a: 1, a: 2}\n",
       {},
       path("records/a.yaml") + ": duplicate mapping key: a at line 2 column 10"},
      {"records/a.yaml",
       "{for_each: b, records: []}\n",
       {},
       "these record files wait for a fixture that never loads: [\"a\"]"},
      {"records/x.yaml",
       "- \"{{ }}\"\n",
       {},
       path("records/x.yaml") + ": ``: syntax error: unexpected end of input, expected expression (in <expression>:1)"},
      {"records/a.yaml", "[]\n", std::string("missing"),
       "no set missing: " + path("sets/missing/records") + " is not a folder"},
      {"records/a.yaml", "[]\n", std::string(".."), "no set ..: " + path("sets/../records") + " is not a folder"},
      {"records/a.yaml", "[]\n", std::string("a/b"), "no set a/b: " + path("sets/a/b/records") + " is not a folder"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "records");
    write(c.file, c.text);
    if (c.set == std::optional<std::string>("..")) fs::create_directories(dir_ / "records");
    auto r = load(c.set);
    ASSERT_FALSE(r) << c.file << ": " << c.text;
    EXPECT_EQ(r.error().chain(), c.error) << c.text;
  }
}

TEST_F(RecordsFolder, MissingRecordsFolderAndFileAsFolder) {
  fs::remove_all(dir_ / "records");
  fs::create_directories(dir_ / "sets/s/records");
  EXPECT_EQ(failure(), "reading " + path("records") + ": No such file or directory");
  EXPECT_EQ(failure("s"), "reading " + path("records") + ": No such file or directory");
  EXPECT_EQ(failure("t"), "no set t: " + path("sets/t/records") + " is not a folder");
  fs::create_directories(dir_ / "records/odd.yaml");
  EXPECT_EQ(failure(), "reading " + path("records/odd.yaml") + ": Is a directory (os error 21)");
}

TEST_F(RecordsFolder, FilesWaitForTheFixturesTheyName) {
  write("records/a.yaml", "for_each: b\nrecords: [{of: \"{{ parent.id }}\"}]\n");
  write("records/b.yaml", "- {id: 1}\n- {id: 2}\n");
  // A plain record that names a fixture under for_each waits for it too.
  write("records/c.yaml",
        "{for_each: a, sees_a: \"{{ records.a | length }}\", sees_z: \"{{ records.z is defined }}\"}\n");
  write("records/z.yaml", "{id: z}\n");
  auto r = loaded();
  EXPECT_EQ(names(r), (std::vector<std::string>{"b", "z", "a", "c"}));
  EXPECT_EQ(dumps(r.get("a")), (std::vector<std::string>{R"({"of":1})", R"({"of":2})"}));
  EXPECT_EQ(r.get("c").at(0)["sees_a"], 2);
  EXPECT_EQ(r.get("c").at(0)["sees_z"], true);
  EXPECT_FALSE(r.fixtures().back().second.is_list());

  write("records/early.yaml", "{seen: \"{{ records.late is defined }}\"}\n");
  write("records/late.yaml", "{id: 1}\n");
  EXPECT_EQ(loaded().get("early").at(0)["seen"], false);

  write("records/x.yaml", "{for_each: y, records: []}\n");
  write("records/y.yaml", "{for_each: x, records: []}\n");
  EXPECT_EQ(failure(), "these record files wait for a fixture that never loads: [\"x\", \"y\"]");
}

}  // namespace
