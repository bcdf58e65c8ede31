// support/built_identity.hpp: a built workspace whose uploaded sources give
// persons the way a user sets them up: a shop's customers and an app's users
// as shared id systems, raw tables mapped as identity columns and as events
// of those users, and event aggregates over the events identity gives a
// person.
//
//   class MyTest : public test::BuiltIdentity { … };
//   open();
//   ASSERT_NO_FATAL_FAILURE(add_id_systems());     // shop_customer, app_user
//   auto app = add_csv_source(kApp, "App", "events");
//   map_identity(app, {{"email", "email"}, {"user_id", "app_user"}});
//   ASSERT_NO_FATAL_FAILURE(map_user_events(app, "App events", "app_user", columns));
//   ASSERT_NO_FATAL_FAILURE(add_event_aggregate("purchases", "purchase", "count"));
//
// Each helper fails the test when the route does not answer as it does for
// a user whose step succeeds.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/identity_run/identity.hpp"
#include "support/built_workspace.hpp"
#include "support/process.hpp"

namespace test {

class BuiltIdentity : public BuiltWorkspace {
 protected:
  using Json = nlohmann::ordered_json;

  // Adds the shared id systems "shop_customer" and "app_user".
  void add_id_systems() {
    ASSERT_NO_FATAL_FAILURE(add_id_system("Shop customer", "shop_customer"));
    ASSERT_NO_FATAL_FAILURE(add_id_system("App user", "app_user"));
  }
  // Adds a shared id system.
  void add_id_system(const std::string& name, const std::string& key) {
    auto made = call("POST", "/v1/identity/id-systems", Json{{"name", name}, {"key", key}, {"kind", "shared"}}.dump());
    ASSERT_EQ(made.status, 201u) << made.body;
  }

  // Maps each column of the source's raw table to its id system, and keeps
  // each saved mapping's id in `mapping_ids` under "source:column".
  void map_identity(const std::string& source, const std::vector<std::pair<std::string, std::string>>& columns) {
    Json mappings = Json::array();
    for (const auto& [column, system] : columns) mappings.push_back(Json{{"column", column}, {"idSystem", system}});
    auto saved = call(
        "POST", "/v1/identity/mappings",
        Json{{"sourceId", source}, {"tableSchema", "raw"}, {"tableName", raw_table(source)}, {"mappings", mappings}}
            .dump());
    ASSERT_EQ(saved.status, 201u) << saved.body;
    const auto rows = Json::parse(saved.body);
    for (const auto& row : rows["data"]) mapping_ids[source + ":" + row["columnName"].get<std::string>()] = row["id"];
  }

  // Maps the source's raw table as events named `name`, their users those
  // of `system`, each field of `columns` read from the column it names.
  void map_user_events(const std::string& source, const std::string& name, const std::string& system,
                       const Json& columns) {
    auto mapped = call("POST", "/v1/semantic-mappings",
                       Json{{"inputType", "source"},
                            {"sourceId", source},
                            {"tableName", raw_table(source)},
                            {"name", name},
                            {"dataType", "event"},
                            {"userSystem", system},
                            {"columnMapping", columns}}
                           .dump());
    ASSERT_EQ(mapped.status, 201u) << mapped.body;
  }

  // Adds a live computed property `dimension` of each person's events named
  // `event`, by `measure` (a sum adds up `property`), of the events of
  // `sources` only when any are named.
  void add_event_aggregate(const std::string& dimension, const std::string& event, const std::string& measure,
                           const std::string& property = "value", const std::vector<std::string>& sources = {}) {
    Json aggregate{{"eventName", event}, {"measure", measure}};
    if (!sources.empty()) aggregate["sourceIds"] = sources;
    Json config{{"dimension", dimension},
                {"kind", "event_aggregate"},
                {"propertySource", "user_profile"},
                {"eventAggregate", aggregate}};
    if (measure == "sum") config["eventAggregate"]["property"] = property;
    auto made = call("POST", "/v1/computed-properties", Json{{"name", dimension}, {"config", config}}.dump());
    ASSERT_EQ(made.status, 201u) << made.body;
    ASSERT_EQ(Json::parse(made.body)["status"], "live") << made.body;
  }

  // Waits (up to 60 s) until no identity run is asked for or under way and
  // identity counts `people` persons.
  bool settled(std::int64_t people) {
    Json last;
    return test::eventually(
        [&] {
          // The request is read before the status: a run takes its request
          // once it holds the run lock, so one that started between the two
          // reads would pass for none.
          const bool asked = state_->identity().requested();
          last = Json::parse(call("GET", "/v1/identity").body);
          return !asked && !last["running"].get<bool>() && last["stats"].is_object() &&
                 last["stats"]["totalProfiles"] == people;
        },
        std::chrono::seconds(60));
  }

  std::map<std::string, std::string> mapping_ids;
};

}  // namespace test
