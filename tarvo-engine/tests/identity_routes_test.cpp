// The identity routes' refusals and answers through the served engine:
// each refusal with its sentence and nothing stored, the body and query
// readers, the run rule, and faults of the control database answered as the
// engine's own.
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/identity.hpp"
#include "engine/control/settings.hpp"
#include "sqlite/sqlite.hpp"
#include "support/built_workspace.hpp"
#include "support/clock_race.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;

class IdentityRoutes : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    open();
    source = add_csv_source("email,name,joined_at\na@x.com,Ann,2024-01-05\n", "Shop", "people");
    ASSERT_FALSE(source.empty());
    table = raw_table(source);
  }

  std::string error_of(const rt::http::Response& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }

  std::string saved_body() {
    return Json{
        {"columnMapping", {{"user_id", "email"}, {"email", "email"}}}, {"keySystem", "email"}, {"sourceId", source}}
        .dump();
  }

  std::size_t stored_systems() { return control::identity_id_systems(state_->control())->size(); }
  std::size_t stored_mappings() { return control::identity_mappings(state_->control())->size(); }

  Json mapping_body(const std::string& src, const std::string& tbl, Json mappings) {
    return Json{{"sourceId", src}, {"tableSchema", "raw"}, {"tableName", tbl}, {"mappings", std::move(mappings)}};
  }

  std::string source;
  std::string table;
};

TEST_F(IdentityRoutes, IdSystemRefusalsStoreNothing) {
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {{{"name", "  "}, {"key", "loyalty"}, {"kind", "shared"}}, "Name must be 1 to 80 characters."},
      {{{"name", "Loyalty"}, {"key", "Loyalty"}, {"kind", "shared"}},
       "Key must be snake_case and start with a letter."},
      {{{"name", "Mail"}, {"key", "email"}, {"kind", "shared"}},
       "email is a built-in identifier type. Choose another key."},
      {{{"name", "Loyalty"}, {"key", "loyalty"}, {"kind", "other"}}, "Choose what the ID is."},
      {{{"name", "Member"}, {"key", "member"}, {"kind", "record"}}, "Choose the source this ID belongs to."},
      {{{"name", "Loyalty"}, {"key", "loyalty"}, {"kind", "shared"}, {"normalisation", "upper"}},
       "Choose how values are written."},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/identity/id-systems", c.body.dump());
    EXPECT_EQ(r.status, 400u) << c.body.dump();
    EXPECT_EQ(error_of(r), c.error) << c.body.dump();
  }
  EXPECT_EQ(stored_systems(), 0u);

  auto added = call("POST", "/v1/identity/id-systems", R"({"name":"Loyalty","key":"loyalty","kind":"shared"})");
  ASSERT_EQ(added.status, 201u) << added.body;
  EXPECT_EQ(added.body,
            R"({"key":"loyalty","name":"Loyalty","kind":"shared","normalisation":"exact","sourceId":null})");
  auto again = call("POST", "/v1/identity/id-systems", R"({"name":"Loyalty 2","key":"loyalty","kind":"shared"})");
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(error_of(again), "An ID system with the key loyalty already exists.");
  auto member = call("POST", "/v1/identity/id-systems",
                     Json{{"name", "Member"}, {"key", "member"}, {"kind", "record"}, {"sourceId", source}}.dump());
  ASSERT_EQ(member.status, 201u) << member.body;
  EXPECT_EQ(Json::parse(member.body)["sourceId"], source);
  EXPECT_EQ(stored_systems(), 2u);
}

// An ID system as the list of its values: name, key and kind, then the
// normalisation and the source, which may be left off from the end.
TEST_F(IdentityRoutes, AnIdSystemMayBeTheListOfItsValues) {
  struct Case {
    Json body;
    unsigned status;
    std::string answer;  // the body when added, else a part of the refusal
  } cases[] = {
      {Json::array({"Loyalty", "loyalty", "shared"}), 201,
       R"({"key":"loyalty","name":"Loyalty","kind":"shared","normalisation":"exact","sourceId":null})"},
      {Json::array({"Club", "club", "shared", "email"}), 201,
       R"({"key":"club","name":"Club","kind":"shared","normalisation":"email","sourceId":null})"},
      {Json::array({"Short", "short"}), 422, "invalid length 2"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/identity/id-systems", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    if (c.status == 201) {
      EXPECT_EQ(r.body, c.answer);
    } else {
      EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(stored_systems(), 2u);
}

TEST_F(IdentityRoutes, MappingRefusalsStoreNothingAndAChangeAsksForARun) {
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {mapping_body("no-such-source", table, Json::array({Json{{"column", "email"}, {"idSystem", "email"}}})),
       "No source with this id."},
      {mapping_body(source, table, Json::array()), "Add a field mapping first."},
      {mapping_body(source, "not_a_table", Json::array({Json{{"column", "email"}, {"idSystem", "email"}}})),
       "The selected table changed or its columns are unavailable. Reload the columns before saving."},
      {mapping_body(source, table,
                    Json::array({Json{{"column", "email"}, {"idSystem", "email"}},
                                 Json{{"column", "email"}, {"idSystem", "phone"}}})),
       "Column \"email\" is mapped twice. Each column may map to only one identifier type."},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/identity/mappings", c.body.dump());
    EXPECT_EQ(r.status, 400u) << c.body.dump();
    EXPECT_EQ(error_of(r), c.error) << c.body.dump();
  }
  EXPECT_EQ(stored_mappings(), 0u);

  const auto asked = state_->identity().asks();
  auto saved =
      call("POST", "/v1/identity/mappings",
           mapping_body(source, table, Json::array({Json{{"column", "email"}, {"idSystem", "email"}}})).dump());
  ASSERT_EQ(saved.status, 201u) << saved.body;
  EXPECT_EQ(state_->identity().asks(), asked + 1) << "a saved mapping asks for a run";
  const std::string id = Json::parse(saved.body)["data"][0]["id"];

  auto taken =
      call("POST", "/v1/identity/mappings",
           mapping_body(source, table, Json::array({Json{{"column", "email"}, {"idSystem", "email"}}})).dump());
  EXPECT_EQ(taken.status, 400u);
  EXPECT_EQ(error_of(taken), "Column \"email\" is already mapped on this source. Remove the existing mapping first.");
  EXPECT_EQ(stored_mappings(), 1u);

  // Changing and deleting: an unknown id is 404 and asks for nothing.
  const auto before = state_->identity().asks();
  for (const auto& [method, body] :
       std::vector<std::pair<std::string, std::string>>{{"PATCH", R"({"idSystem":"phone"})"}, {"DELETE", ""}}) {
    auto r = call(method, "/v1/identity/mappings/no-such-id", body);
    EXPECT_EQ(r.status, 404u) << method;
    EXPECT_EQ(error_of(r), "No mapping with this id.") << method;
  }
  EXPECT_EQ(state_->identity().asks(), before);
  auto unknown_system = call("PATCH", "/v1/identity/mappings/" + id, R"({"idSystem":"nope"})");
  EXPECT_EQ(unknown_system.status, 400u);
  EXPECT_EQ(error_of(unknown_system), "Unknown ID system for this workspace.");
  EXPECT_EQ(call("PATCH", "/v1/identity/mappings/" + id, R"({"idSystem":"phone"})").status, 204u);
  EXPECT_EQ(control::identity_mappings(state_->control())->front().id_system, "phone");

  // Off: a change stands and asks for no run.
  ASSERT_TRUE(control::set_setting(state_->control(), "identity_enabled", "false"));
  const auto off = state_->identity().asks();
  EXPECT_EQ(call("DELETE", "/v1/identity/mappings/" + id).status, 204u);
  EXPECT_EQ(state_->identity().asks(), off);
  EXPECT_EQ(stored_mappings(), 0u);
  EXPECT_EQ(call("DELETE", "/v1/identity/mappings/" + id).status, 404u) << "a second delete finds nothing";
}

TEST_F(IdentityRoutes, ColumnsTrustAndCap) {
  auto columns = call("GET", "/v1/identity/columns?sourceId=" + source + "&schema=raw&table=" + table + "&other=1");
  ASSERT_EQ(columns.status, 200u) << columns.body;
  const auto listed = Json::parse(columns.body);
  std::vector<std::string> paths;
  for (const auto& p : listed["data"]) paths.push_back(p["path"]);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "email"), paths.end()) << columns.body;
  EXPECT_EQ(call("GET", "/v1/identity/columns?sourceId=" + source + "&schema=raw").status, 400u)
      << "the query reader wants all three";
  auto wrong = call("GET", "/v1/identity/columns?sourceId=nope&schema=raw&table=" + table);
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_EQ(error_of(wrong), "No source with this id.");

  const auto asked = state_->identity().asks();
  auto trust = call("PUT", "/v1/identity/trust", R"({"sourceIds":["nope"]})");
  EXPECT_EQ(trust.status, 400u);
  EXPECT_EQ(error_of(trust), "Source ID nope is not connected.");
  EXPECT_EQ(call("PUT", "/v1/identity/trust", Json{{"sourceIds", {source}}}.dump()).status, 204u);
  for (int value : {1, 1001}) {
    auto r = call("PUT", "/v1/identity/advanced", Json{{"maxRecordsPerValue", value}}.dump());
    EXPECT_EQ(r.status, 400u) << value;
    EXPECT_EQ(error_of(r), "Max records per shared value must be from 2 to 1000.") << value;
  }
  EXPECT_EQ(call("PUT", "/v1/identity/advanced", R"({"maxRecordsPerValue":-5})").status / 100, 4u)
      << "a negative number is the body reader's to refuse";
  EXPECT_EQ(call("PUT", "/v1/identity/advanced", R"({"maxRecordsPerValue":250})").status, 204u);
  auto page = Json::parse(call("GET", "/v1/identity/settings").body);
  EXPECT_EQ(page["maxRecordsPerValue"], 250);
  EXPECT_EQ(page["sources"][0]["sourceId"], source);
  EXPECT_EQ(page["sources"][0]["rank"], 1);
  EXPECT_EQ(state_->identity().asks(), asked) << "trust and cap never ask for a run";
}

TEST_F(IdentityRoutes, UserMappingRoutes) {
  auto made =
      call("POST", "/v1/models", Json{{"name", "Members"}, {"sql", "SELECT * FROM raw.\"" + table + "\""}}.dump());
  ASSERT_EQ(made.status / 100, 2u) << made.body;
  const std::string model = Json::parse(made.body)["id"];

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"GET", "/v1/models/nope/user-mapping", "", 404, "No model with this id."},
      {"DELETE", "/v1/models/nope/user-mapping", "", 404, "No model with this id."},
      {"PUT", "/v1/models/nope/user-mapping", R"({"columnMapping":{"user_id":"email"},"keySystem":"email"})", 404,
       "No model with this id."},
      {"DELETE", "/v1/models/" + model + "/user-mapping", "", 404, "This model has no User mapping."},
      {"PUT", "/v1/models/" + model + "/user-mapping", R"({"columnMapping":{"email":"email"},"keySystem":"email"})",
       400, "user_id: a user model needs one"},
      {"PUT", "/v1/models/" + model + "/user-mapping",
       R"({"columnMapping":{"user_id":"email","created_at":"=x"},"keySystem":"email"})", 400,
       "created_at: a constant fits only a text field"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_TRUE(control::user_mappings(state_->control())->empty());

  const auto asked = state_->identity().asks();
  auto saved = call("PUT", "/v1/models/" + model + "/user-mapping", saved_body());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  auto view = Json::parse(saved.body);
  EXPECT_EQ(view["mapping"]["keySystem"], "email");
  EXPECT_EQ(view["mapping"]["columnMapping"].dump(), R"({"user_id":"email","email":"email"})");
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mapping", "identity", "fields", "columns", "idSystems", "sources",
                                            "fixedSourceId"}));
  EXPECT_EQ(state_->identity().asks(), asked + 1);
  EXPECT_EQ(call("GET", "/v1/models/" + model + "/user-mapping").body, saved.body);
  auto removed = call("DELETE", "/v1/models/" + model + "/user-mapping");
  EXPECT_EQ(removed.status, 204u);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(state_->identity().asks(), asked + 2);

  // Deleting a model takes the Customers its rows made: it asks for a run
  // when they fed identity, and only then.
  ASSERT_EQ(call("PUT", "/v1/models/" + model + "/user-mapping", saved_body()).status, 200u);
  auto plain =
      call("POST", "/v1/models", Json{{"name", "Plain"}, {"sql", "SELECT * FROM raw.\"" + table + "\""}}.dump());
  ASSERT_EQ(plain.status / 100, 2u) << plain.body;
  const auto before = state_->identity().asks();
  EXPECT_EQ(call("DELETE", "/v1/models/" + std::string(Json::parse(plain.body)["id"])).status, 204u);
  EXPECT_EQ(state_->identity().asks(), before);
  EXPECT_EQ(call("DELETE", "/v1/models/" + model).status, 204u);
  EXPECT_EQ(state_->identity().asks(), before + 1);
  EXPECT_TRUE(control::user_mappings(state_->control())->empty());
}

// Two saves of one model's User mapping at once, each with identity
// columns of its own: the rows stored are exactly one save's. Each save
// worked out the rows it replaces before the other wrote, so both saves'
// rows were kept, or the second failed on SQLite's uniqueness as a 500. A
// removal during a save comes wholly before or after it.
// A User mapping as the list of its values: the source, the column mapping,
// the key's ID system and (may be left off) the further identifier columns.
TEST_F(IdentityRoutes, AUserMappingMayBeTheListOfItsValues) {
  auto made =
      call("POST", "/v1/models", Json{{"name", "Members"}, {"sql", "SELECT * FROM raw.\"" + table + "\""}}.dump());
  ASSERT_EQ(made.status / 100, 2u) << made.body;
  const std::string target = "/v1/models/" + Json::parse(made.body)["id"].get<std::string>() + "/user-mapping";
  auto saved = call("PUT", target, Json::array({source, {{"user_id", "email"}, {"email", "email"}}, "email"}).dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const auto mapping = Json::parse(saved.body)["mapping"];
  EXPECT_EQ(mapping["sourceId"], source);
  EXPECT_EQ(mapping["columnMapping"], (Json{{"user_id", "email"}, {"email", "email"}}));
  EXPECT_EQ(mapping["keySystem"], "email");
  auto unknown = call("PUT", target, R"({"keySystem":"email","name":"x"})");
  EXPECT_EQ(unknown.status, 422u) << unknown.body;
  EXPECT_NE(unknown.body.find("expected one of `sourceId`, `columnMapping`, `keySystem`, `identity`"),
            std::string::npos)
      << unknown.body;
}

// A User field named twice in the column mapping stays where it was first
// named and takes the column it was given last.
TEST_F(IdentityRoutes, AUserFieldNamedTwiceKeepsItsPlaceAndTakesTheLaterColumn) {
  auto made =
      call("POST", "/v1/models", Json{{"name", "Members"}, {"sql", "SELECT * FROM raw.\"" + table + "\""}}.dump());
  ASSERT_EQ(made.status / 100, 2u) << made.body;
  const std::string target = "/v1/models/" + Json::parse(made.body)["id"].get<std::string>() + "/user-mapping";
  auto saved = call("PUT", target,
                    R"({"columnMapping":{"user_id":"nope","email":"email","user_id":"email"},"keySystem":"email",)"
                    R"("sourceId":")" +
                        source + R"("})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(Json::parse(saved.body)["mapping"]["columnMapping"].dump(), R"({"user_id":"email","email":"email"})");
  auto wrong = call("PUT", target, R"({"columnMapping":{"user_id":"email","user_id":5},"keySystem":"email"})");
  EXPECT_EQ(wrong.status, 422u) << wrong.body;
  EXPECT_NE(wrong.body.find("columnMapping.user_id: invalid type: integer `5`, expected a string"), std::string::npos)
      << wrong.body;
}

TEST_F(IdentityRoutes, AUserMappingSavedTwiceAtOnceKeepsOneSavesIdentityRows) {
  auto made =
      call("POST", "/v1/models", Json{{"name", "Members"}, {"sql", "SELECT * FROM raw.\"" + table + "\""}}.dump());
  ASSERT_EQ(made.status / 100, 2u) << made.body;
  const std::string path = "/v1/models/" + std::string(Json::parse(made.body)["id"]) + "/user-mapping";
  using Pairs = std::set<std::pair<std::string, std::string>>;
  auto with = [&](const Pairs& identity) {
    Json body = Json::parse(saved_body());
    body["identity"] = Json::array();
    for (const auto& [column, system] : identity)
      body["identity"].push_back({{"column", column}, {"idSystem", system}});
    return body.dump();
  };
  auto stored = [&] {
    Pairs out;
    const auto mappings = *control::identity_mappings(state_->control());
    for (const auto& m : mappings)
      if (m.table_schema == "models" && m.table_name == "members") out.emplace(m.column_name, m.id_system);
    return out;
  };
  const Pairs by_email{{"email", "email"}};
  struct Case {
    const char* label;
    Pairs other;  // empty: the other request removes the mapping
  } cases[] = {
      {"other columns", {{"name", "phone"}, {"joined_at", "phone"}}},
      {"the same column under another system", {{"email", "phone"}}},
      {"a removal", {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call("PUT", path, with({{"name", "email"}})).status, 200u) << c.label;
    rt::http::Response other;
    ::test::AtFirstClockRead at_write(
        state_->control(), [&] { other = c.other.empty() ? call("DELETE", path) : call("PUT", path, with(c.other)); });
    auto first = call("PUT", path, with(by_email));
    at_write.join();
    ASSERT_TRUE(at_write.fired()) << c.label;
    EXPECT_EQ(first.status, 200u) << c.label << ": " << first.body;
    EXPECT_EQ(other.status, c.other.empty() ? 204u : 200u) << c.label << ": " << other.body;
    auto rows = stored();
    bool mapped = !control::user_mappings(state_->control())->empty();
    if (c.other.empty()) {
      EXPECT_EQ(rows, mapped ? by_email : Pairs{}) << c.label;
    } else {
      EXPECT_TRUE(mapped) << c.label;
      EXPECT_TRUE(rows == by_email || rows == c.other) << c.label << ": " << Json(rows).dump();
    }
  }
}

// A mapped model whose input model went cannot be read: its mapping page
// says so, as the user's to mend, not as the engine's fault.
TEST_F(IdentityRoutes, TheMappingOfAModelThatNoLongerReadsSaysWhy) {
  auto base = call("POST", "/v1/models", Json{{"name", "Base"}, {"sql", "SELECT * FROM raw.\"" + table + "\""}}.dump());
  ASSERT_EQ(base.status / 100, 2u) << base.body;
  auto top = call("POST", "/v1/models", Json{{"name", "Top"}, {"sql", "SELECT * FROM models.base"}}.dump());
  ASSERT_EQ(top.status / 100, 2u) << top.body;
  const std::string id = Json::parse(top.body)["id"];
  ASSERT_EQ(call("PUT", "/v1/models/" + id + "/user-mapping", saved_body()).status, 200u);
  ASSERT_EQ(call("DELETE", "/v1/models/" + std::string(Json::parse(base.body)["id"])).status, 204u);
  auto page = call("GET", "/v1/models/" + id + "/user-mapping");
  EXPECT_EQ(page.status, 400u) << page.body;
  EXPECT_TRUE(error_of(page).starts_with("Top cannot be read: ")) << page.body;
  EXPECT_EQ(error_of(page).find('\n'), std::string::npos) << page.body;
}

TEST_F(IdentityRoutes, BodiesRefuseUnknownAndMissingKeysBeforeAnyWork) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {"PATCH", "/v1/identity", R"({})"},
      {"PATCH", "/v1/identity", R"({"enabled":true,"extra":1})"},
      {"POST", "/v1/identity/mappings",
       R"({"sourceId":"s","tableSchema":"raw","tableName":"t","mappings":[],"extra":1})"},
      {"PATCH", "/v1/identity/mappings/x", R"({"idSystem":"email","extra":1})"},
      {"PUT", "/v1/identity/trust", R"({"sourceIds":[],"extra":1})"},
      {"PUT", "/v1/identity/advanced", R"({"maxRecordsPerValue":5,"extra":1})"},
      {"POST", "/v1/identity/id-systems", R"({"name":"A","key":"a","kind":"shared","extra":1})"},
      {"PUT", "/v1/models/nope/user-mapping", R"({"columnMapping":{},"keySystem":"email","extra":1})"},
      {"PUT", "/v1/models/nope/user-mapping", R"({"keySystem":"email"})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status / 100, 4u) << c.method << " " << c.target << " " << c.body;
    EXPECT_NE(r.status, 404u) << "the body is read before the model is looked up: " << c.body;
  }
  EXPECT_EQ(stored("identity_enabled"), std::nullopt);
  EXPECT_EQ(stored("identity_max_records_per_value"), std::nullopt);
  EXPECT_EQ(stored_systems(), 0u);
}

// An identifier column names its column and ID system and nothing else: a
// third key is refused wherever the column is given, and nothing is stored.
TEST_F(IdentityRoutes, AnIdentifierColumnWithAThirdKeyIsRefused) {
  const Json column = {{"column", "email"}, {"idSystem", "email"}, {"note", "x"}};
  auto mappings = call("POST", "/v1/identity/mappings", mapping_body(source, table, Json::array({column})).dump());
  EXPECT_EQ(mappings.status, 422u) << mappings.body;
  EXPECT_NE(mappings.body.find("mappings[0].note: unknown field `note`, expected `column` or `idSystem`"),
            std::string::npos)
      << mappings.body;
  EXPECT_EQ(stored_mappings(), 0u);
  Json user = Json::parse(saved_body());
  user["identity"] = Json::array({column});
  // The body is read before the model is looked up.
  auto saved = call("PUT", "/v1/models/nope/user-mapping", user.dump());
  EXPECT_EQ(saved.status, 422u) << saved.body;
  EXPECT_NE(saved.body.find("identity[0].note: unknown field `note`"), std::string::npos) << saved.body;
  // The same column without the third key is saved.
  auto kept = call("POST", "/v1/identity/mappings",
                   mapping_body(source, table, Json::array({{{"column", "email"}, {"idSystem", "email"}}})).dump());
  EXPECT_EQ(kept.status / 100, 2u) << kept.body;
  EXPECT_EQ(stored_mappings(), 1u);
}

TEST_F(IdentityRoutes, FaultsOfTheControlDatabaseAreTheEnginesNotTheCallers) {
  // The tables the operations write are gone from under the engine.
  auto db = sqlite::Connection::open(folder() / "control.sqlite");
  ASSERT_TRUE(db) << db.error().chain();
  ASSERT_TRUE(db->exec("DROP TABLE identity_mappings; DROP TABLE identity_id_systems;"));

  auto mapped =
      call("POST", "/v1/identity/mappings",
           mapping_body(source, table, Json::array({Json{{"column", "email"}, {"idSystem", "email"}}})).dump());
  EXPECT_EQ(mapped.status, 500u) << mapped.body;
  auto system = call("POST", "/v1/identity/id-systems", R"({"name":"Loyalty","key":"loyalty","kind":"shared"})");
  EXPECT_EQ(system.status, 500u) << system.body;
  auto deleted = call("DELETE", "/v1/identity/mappings/x");
  EXPECT_EQ(deleted.status, 500u) << deleted.body;
  // A refusal found before the fault still is the caller's.
  auto refused = call("POST", "/v1/identity/id-systems", R"({"name":"","key":"loyalty","kind":"shared"})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
}

}  // namespace
