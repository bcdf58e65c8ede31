// engine/api/job_routes.hpp: GET /v1/jobs, GET /v1/jobs/{id}, GET
// /v1/jobs/{id}/events, POST /v1/jobs/{id}/cancel and GET /v1/overview.
//
//   auto q = decode::from_query<RawJobsQuery>(call.query());   // refused as text when it does not decode
//   auto checked = JobsQuery::parse(*q);                       // or 400 "done is not a job status (…)."
//
// The desktop app and the AI tools see jobs through these routes: a page of
// jobs with filters and sorting, one job with its live progress, a job's
// event lines, a cancel, and the overview of recent syncs. Every database
// read runs on the blocking pool; a running job's progress comes from the
// running-job registry, copied under its lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/api/api_error.hpp"
#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/overview.hpp"

namespace tarvo_engine::api::job_routes {

// The job list's query string as sent: every parameter optional.
struct RawJobsQuery {
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
  std::optional<std::string> status;
  std::optional<std::string> source;
  std::optional<std::string> kind;
  std::optional<std::string> trigger;
  std::optional<std::string> sort;
  std::optional<std::string> order;
  std::optional<bool> metrics;
};

// The checked job list query.
struct JobsQuery {
  std::vector<std::string> statuses;
  std::optional<std::string> source;  // matches the job's source, destination or model
  std::optional<std::string> kind;
  std::optional<std::string> trigger;
  std::uint32_t limit = 100;
  bool descending = true;
  control::JobSort sort = control::JobSort::Created;
  std::uint32_t offset = 0;
  bool metrics = true;

  // Checks statuses, then sort, then order; the first problem is a 400.
  static std::expected<JobsQuery, ApiError> parse(const RawJobsQuery& raw);
};

// The job list's query string decoded and checked: the query, or the
// answer that refuses it (plain text when it does not decode, the JSON
// error when a value is refused).
std::expected<JobsQuery, rt::http::Response> jobs_query(std::string_view query);

// The sort key of that exact name.
std::optional<control::JobSort> parse_sort(std::string_view name);

// The overview's range: its lower bound as a control timestamp, none for
// "all"; a 400 for any other name than 24h, 7d, 30d and all.
std::expected<std::optional<std::string>, ApiError> range_start(std::string_view range,
                                                                std::chrono::system_clock::time_point now);

// One job as the routes answer it; `progress` (a LiveProgress object) is
// written when given. Figures that do not read back are written as null.
nlohmann::ordered_json job_json(const control::JobRow& job, const nlohmann::ordered_json* progress);
nlohmann::ordered_json events_json(const std::vector<control::JobEvent>& events);

std::vector<Binding> bindings();

void list_jobs(Call call);
void get_job(Call call);
void get_job_events(Call call);
void cancel_job(Call call);
void get_overview(Call call);

}  // namespace tarvo_engine::api::job_routes
