// Fuzz target: a job list's query string read and checked, and the same text
// as a stored job figures document (one that reads writes a document that
// reads back to the same figures).
#include "fuzz/target.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/api/job_routes.hpp"
#include "engine/contract/job_figures.hpp"
#include "rt/http_server.hpp"

void fuzz::run_one(std::string_view input) {
  volatile std::size_t seen = 0;
  if (auto q = tarvo_engine::api::job_routes::jobs_query(input)) {
    if (q->limit < 1 || q->limit > 500) __builtin_trap();
    seen = seen + q->statuses.size();
  } else {
    seen = seen + q.error().body.size();
  }
  if (auto m = tarvo_engine::contract::read_job_metrics(input)) {
    auto again = tarvo_engine::contract::read_job_metrics(tarvo_engine::contract::to_json(*m).dump());
    if (!again || !(*again == *m)) __builtin_trap();
  }
}
