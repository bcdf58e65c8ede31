// support/model_runs.hpp: the latest run of a stored model, as the engine's
// model answer tells it.
//
//   auto job = test::latest_model_run([&](const std::string& path) { return ask("GET", path).body; }, model_id);
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/model_tables/model_tables.hpp"
#include "support/process.hpp"

namespace test {

// The job of the model's latest run (the job `awaited`, when given), once it
// has completed and nothing of it is under way any more; `get` answers the
// body of a GET of the path it is given. A run that does not come within a
// minute fails the test.
inline std::string latest_model_run(const std::function<std::string(const std::string&)>& get, const std::string& model,
                                    const std::string& awaited = "") {
  std::string job;
  EXPECT_TRUE(eventually(
      [&] {
        const auto table = nlohmann::ordered_json::parse(get("/v1/models/" + model))["table"];
        if (!table.is_object() || !table["lastRunJobId"].is_string()) return false;
        job = table["lastRunJobId"];
        if (!awaited.empty() && job != awaited) return false;
        return table["lastRunStatus"] == "completed" && !tarvo_engine::model_tables::under_way(job);
      },
      std::chrono::seconds(60)));
  return job;
}

}  // namespace test
