// The built-in CSV upload through the served engine: a source added without
// a file, its file uploaded, then synced into the warehouse.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "served_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class BuiltinCsvSource : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start();
    serve();
  }
};

TEST_F(BuiltinCsvSource, AnUploadedFileSyncsIntoTheWarehouse) {
  auto added =
      call("POST", "/v1/sources", Json{{"connector", "csv_upload"}, {"values", {{"table_name", "leads"}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  std::string id = body["source"]["id"];
  if (body.contains("jobId") && body["jobId"].is_string()) job_ended(id, body["jobId"]);

  const std::string file =
      "email,name,score\nada@shop.test,Ada Lane,12\n\"ben@shop.test\",\"Ortiz, Ben\",7\ncleo@shop.test,Cleo Marsh,\n";
  auto uploaded = call("PUT", "/v1/sources/" + id + "/csv", file, "text/csv");
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  EXPECT_EQ(Json::parse(uploaded.body),
            (Json{{"bytes", file.size()}, {"columns", {"email", "name", "score"}}, {"rows", 3}}));

  auto sync = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(sync.status, 202u) << sync.body;
  EXPECT_EQ(job_ended(id, Json::parse(sync.body)["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 1u) << tables.dump();
  EXPECT_EQ(tables[0]["stream"], "records");
  EXPECT_EQ(tables[0]["rows"], 3);
}

}  // namespace
