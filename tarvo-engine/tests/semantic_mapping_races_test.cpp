// Changes of one semantic mapping sent at once through the served engine:
// whichever lands last, the identity rows stored are those of one change.
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/identity.hpp"
#include "support/built_workspace.hpp"
#include "support/clock_race.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Pairs = std::set<std::pair<std::string, std::string>>;

class SemanticMappingRaces : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    open();
    source = add_csv_source(
        "event,happened_at,email,phone\n"
        "purchase,2026-01-02T10:00:00Z,ada@shop.test,+14155550101\n"
        "signup,2026-01-03T11:00:00Z,ben@shop.test,+14155550102\n");
    table = raw_table(source);
    auto page = call("GET", "/v1/sources/" + source + "/semantic-mappings");
    ASSERT_EQ(page.status, 200u) << page.body;
    const Json listed = Json::parse(page.body);
    for (const auto& s : listed["idSystems"]) {
      if (s["kind"] == "record" && s["sourceId"] == source) record_system = s["key"];
    }
    ASSERT_FALSE(record_system.empty()) << page.body;
  }

  // A People mapping of the source's table with these identifier columns.
  std::string people(const Pairs& identity) {
    Json body{{"inputType", "source"},
              {"sourceId", source},
              {"tableName", table},
              {"dataType", "user"},
              {"columnMapping", {{"user_id", "email"}, {"email", "email"}}},
              {"keySystem", record_system},
              {"identity", Json::array()}};
    for (const auto& [column, system] : identity)
      body["identity"].push_back({{"column", column}, {"idSystem", system}});
    return body.dump();
  }

  // The identity rows stored for the table, as (column, ID system).
  Pairs stored() {
    Pairs out;
    auto all = tarvo_engine::control::identity_mappings(state_->control());
    EXPECT_TRUE(all) << all.error().chain();
    if (!all) return out;
    for (const auto& m : *all) {
      if (m.table_name == table) out.emplace(m.column_name, m.id_system);
    }
    return out;
  }

  std::string source, table, record_system;
};

// A replace of a People mapping sent while another replace or a removal of
// it is stored: the replace listed the rows it replaces before its checks,
// so the other replace's rows stayed beside its own, or its insert met
// theirs on the same column and was refused with SQLite's own sentence.
TEST_F(SemanticMappingRaces, AReplaceAtOnceWithAnotherKeepsOneChangesIdentityRows) {
  const Pairs by_email{{"email", "email"}};
  struct Case {
    const char* label;
    Pairs other;  // empty: the other request removes the mapping
  } cases[] = {
      {"another column", {{"phone", "phone"}}},
      {"the same column under another system", {{"email", "phone"}}},
      {"a removal", {}},
  };
  for (const auto& c : cases) {
    auto created = call("POST", "/v1/semantic-mappings", people({{"phone", "phone"}, {"email", "email"}}));
    ASSERT_EQ(created.status, 201u) << c.label << ": " << created.body;
    const std::string path = "/v1/semantic-mappings/" + std::string(Json::parse(created.body)["id"]);
    rt::http::Response other;
    {
      // The replace reads the clock to stamp its write, after its checks.
      test::AtFirstClockRead at_write(state_->control(), [&] {
        other = c.other.empty() ? call("DELETE", path) : call("PUT", path, people(c.other));
      });
      auto first = call("PUT", path, people(by_email));
      at_write.join();
      ASSERT_TRUE(at_write.fired()) << c.label;
      EXPECT_EQ(other.status, c.other.empty() ? 204u : 200u) << c.label << ": " << other.body;
      if (c.other.empty()) {
        // A replace after the removal finds no mapping, and one before it
        // does not find itself to answer with; either way its rows go.
        EXPECT_TRUE(first.status == 200u || first.status == 400u) << c.label << ": " << first.body;
        EXPECT_EQ(stored(), Pairs{}) << c.label;
        continue;
      }
      EXPECT_EQ(first.status, 200u) << c.label << ": " << first.body;
    }
    auto rows = stored();
    EXPECT_TRUE(rows == by_email || rows == c.other) << c.label << ": " << Json(rows).dump();
    // The answer of the mapping lists the rows stored.
    Pairs shown;
    const Json listed = Json::parse(call("GET", "/v1/semantic-mappings").body);
    for (const auto& mapping : listed["data"]) {
      for (const auto& m : mapping["identity"]) shown.emplace(m["column"], m["idSystem"]);
    }
    EXPECT_EQ(shown, rows) << c.label;
    ASSERT_EQ(call("DELETE", path).status, 204u) << c.label;
    EXPECT_EQ(stored(), Pairs{}) << c.label;
  }
}

}  // namespace
