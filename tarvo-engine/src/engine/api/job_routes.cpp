#include "engine/api/job_routes.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "decode/query.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/source_steps.hpp"
#include "engine/contract/job_figures.hpp"
#include "engine/control/control_db.hpp"
#include "engine/jobs/start.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/state/engine_state.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::job_routes {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 7> kStatuses = {"queued",  "pending", "running", "completed",
                                                       "warning", "failed",  "canceled"};

struct RawOverviewQuery {
  std::optional<std::string> range;
};

const decode::Struct<RawOverviewQuery>& decode_shape(decode::Tag<RawOverviewQuery>) {
  static const auto shape =
      decode::Struct<RawOverviewQuery>("OverviewQuery").optional("range", &RawOverviewQuery::range);
  return shape;
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A job's stored texts may hold bytes that are not UTF-8 (a provider's error
// sentence, a line of its answer); they are answered replaced, not refused.
std::string text_of(const Json& answer) { return answer.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Split on commas, each piece trimmed, empty pieces dropped.
std::vector<std::string> pieces(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = list.find(',');
    auto piece = text::trim_unicode(list.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

bool descending_by_default(control::JobSort sort) {
  switch (sort) {
    case control::JobSort::Id:
    case control::JobSort::Source:
    case control::JobSort::Type:
    case control::JobSort::Status:
      return false;
    default:
      return true;
  }
}

// The running-job registry's copy of the job's live progress, when it has
// one; only active jobs are looked up.
std::optional<Json> live_progress(EngineState& state, const control::JobRow& job, bool full) {
  if (job.status != "queued" && job.status != "running") return std::nullopt;
  auto progress = state.running().progress(job.id, full);
  if (!progress) return std::nullopt;
  return contract::to_json(*progress);
}

Json answer_of(EngineState& state, control::JobRow job, bool full, bool with_metrics) {
  if (!with_metrics) job.metrics.reset();
  auto progress = live_progress(state, job, full);
  return job_json(job, progress ? &*progress : nullptr);
}

}  // namespace

const decode::Struct<RawJobsQuery>& decode_shape(decode::Tag<RawJobsQuery>) {
  static const auto shape = decode::Struct<RawJobsQuery>("JobsQuery")
                                .optional("limit", &RawJobsQuery::limit)
                                .optional("offset", &RawJobsQuery::offset)
                                .optional("status", &RawJobsQuery::status)
                                .optional("source", &RawJobsQuery::source)
                                .optional("kind", &RawJobsQuery::kind)
                                .optional("trigger", &RawJobsQuery::trigger)
                                .optional("sort", &RawJobsQuery::sort)
                                .optional("order", &RawJobsQuery::order)
                                .optional("metrics", &RawJobsQuery::metrics);
  return shape;
}

std::optional<control::JobSort> parse_sort(std::string_view name) {
  using control::JobSort;
  static constexpr std::array<std::pair<std::string_view, JobSort>, 10> kKeys{{
      {"created", JobSort::Created},
      {"id", JobSort::Id},
      {"source", JobSort::Source},
      {"type", JobSort::Type},
      {"status", JobSort::Status},
      {"started", JobSort::Started},
      {"duration", JobSort::Duration},
      {"rows", JobSort::Rows},
      {"data", JobSort::Data},
      {"memory", JobSort::Memory},
  }};
  for (const auto& [key, sort] : kKeys) {
    if (key == name) return sort;
  }
  return std::nullopt;
}

std::expected<JobsQuery, ApiError> JobsQuery::parse(const RawJobsQuery& raw) {
  JobsQuery q;
  if (raw.status) {
    for (auto& piece : pieces(*raw.status)) {
      if (std::find(kStatuses.begin(), kStatuses.end(), piece) == kStatuses.end()) {
        return std::unexpected(
            ApiError(400, fmt::format("{} is not a job status ({}).", piece, fmt::join(kStatuses, ", "))));
      }
      q.statuses.push_back(std::move(piece));
    }
  }
  if (raw.sort && !raw.sort->empty()) {
    auto sort = parse_sort(*raw.sort);
    if (!sort) return std::unexpected(ApiError(400, fmt::format("Jobs cannot be sorted by {}.", *raw.sort)));
    q.sort = *sort;
  }
  q.descending = descending_by_default(q.sort);
  if (raw.order && !raw.order->empty()) {
    if (*raw.order == "desc") {
      q.descending = true;
    } else if (*raw.order == "asc") {
      q.descending = false;
    } else {
      return std::unexpected(ApiError(400, fmt::format("{} is not an order (asc or desc).", *raw.order)));
    }
  }
  auto kept = [](const std::optional<std::string>& v) { return v && !v->empty() ? v : std::nullopt; };
  q.source = kept(raw.source);
  q.kind = kept(raw.kind);
  q.trigger = kept(raw.trigger);
  q.limit = std::clamp<std::uint32_t>(raw.limit.value_or(100), 1, 500);
  q.offset = raw.offset.value_or(0);
  q.metrics = raw.metrics.value_or(true);
  return q;
}

std::expected<std::optional<std::string>, ApiError> range_start(std::string_view range,
                                                                std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  seconds back{0};
  if (range == "24h") {
    back = seconds(86'400);
  } else if (range == "7d") {
    back = seconds(604'800);
  } else if (range == "30d") {
    back = seconds(2'592'000);
  } else if (range == "all") {
    return std::nullopt;
  } else {
    return std::unexpected(ApiError(400, fmt::format("{} is not a range (24h, 7d, 30d or all).", range)));
  }
  return control::timestamp(now - back);
}

Json job_json(const control::JobRow& job, const Json* progress) {
  Json stats = nullptr;
  if (job.stats) {
    stats = Json::parse(*job.stats, nullptr, /*allow_exceptions=*/false);
    if (!stats.is_object()) stats = Json::object();
  }
  Json metrics = nullptr;
  if (job.metrics) {
    if (auto read = contract::read_job_metrics(*job.metrics)) metrics = contract::to_json(*read);
  }
  Json j{{"id", job.id},
         {"sourceId", or_null(job.source_id)},
         {"destinationId", or_null(job.destination_id)},
         {"kind", job.kind},
         {"status", job.status},
         {"trigger", job.trigger},
         {"createdAt", job.created_at},
         {"startedAt", or_null(job.started_at)},
         {"finishedAt", or_null(job.finished_at)},
         {"rowsWritten", job.rows_written ? Json(*job.rows_written) : Json(nullptr)},
         {"error", or_null(job.error)},
         {"stats", std::move(stats)},
         {"metrics", std::move(metrics)}};
  if (progress) j["progress"] = *progress;
  if (!job.quality_alerts.empty()) {
    Json alerts = Json::array();
    for (const auto& a : job.quality_alerts) {
      alerts.push_back(Json{{"check", a.check}, {"alert", a.alert}, {"message", or_null(a.message)}});
    }
    j["qualityAlerts"] = std::move(alerts);
  }
  if (job.model_id) j["modelId"] = *job.model_id;
  if (job.health_alert) j["healthAlert"] = *job.health_alert;
  return j;
}

Json events_json(const std::vector<control::JobEvent>& events) {
  Json data = Json::array();
  for (const auto& e : events) {
    data.push_back(Json{{"seq", e.seq}, {"at", e.at}, {"level", e.level}, {"message", e.message}});
  }
  return Json{{"data", std::move(data)}};
}

std::expected<JobsQuery, rt::http::Response> jobs_query(std::string_view query) {
  auto raw = decode::from_query<RawJobsQuery>(query);
  if (!raw) return std::unexpected(refuse_query(raw.error().detail()));
  auto checked = JobsQuery::parse(*raw);
  if (!checked) return std::unexpected(checked.error().into_response());
  return std::move(*checked);
}

void list_jobs(Call call) {
  auto query = jobs_query(call.query());
  if (!query) {
    call.reply(std::move(query.error()));
    return;
  }
  blocking(std::move(call), [q = std::move(*query)](Call& c) -> Outcome {
    control::JobFilter filter{.statuses = q.statuses, .owner = q.source, .kind = q.kind, .trigger = q.trigger};
    auto page = control::job_page(c.state->control(), filter, q.sort, q.descending, q.limit, q.offset);
    if (!page) return std::unexpected(ApiError::internal(page.error()));
    Json data = Json::array();
    for (auto& job : page->items) data.push_back(answer_of(*c.state, std::move(job), false, q.metrics));
    return json_answer(200, text_of(Json{{"data", std::move(data)}, {"total", page->total}}));
  });
}

void get_job(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto job = control::job(c.state->control(), c.param("id"));
    if (!job) return std::unexpected(ApiError::internal(job.error()));
    if (!*job) return std::unexpected(ApiError(404, "No job with this id."));
    return json_answer(200, text_of(answer_of(*c.state, std::move(**job), true, true)));
  });
}

void get_job_events(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto& db = c.state->control();
    auto job = control::job(db, c.param("id"));
    if (!job) return std::unexpected(ApiError::internal(job.error()));
    if (!*job) return std::unexpected(ApiError(404, "No job with this id."));
    auto events = control::job_events(db, c.param("id"));
    if (!events) return std::unexpected(ApiError::internal(events.error()));
    return json_answer(200, text_of(events_json(*events)));
  });
}

void cancel_job(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    const std::string id = c.param("id");
    if (auto r = jobs::cancel(*c.state, id); !r) return std::unexpected(source_routes::from_start(r.error()));
    // The stop may still be under way: the runner or the watchdog writes the
    // final status.
    return json_answer(202, Json{{"jobId", id}}.dump());
  });
}

void get_overview(Call call) {
  auto raw = read_query<RawOverviewQuery>(call);
  if (!raw) return;
  const std::string range = raw->range.value_or("7d");
  auto from = range_start(range, call.state->control().now());
  if (!from) {
    call.answer(std::unexpected(std::move(from.error())));
    return;
  }
  blocking(std::move(call), [range, from = std::move(*from)](Call& c) -> Outcome {
    std::optional<std::string_view> bound;
    if (from) bound = *from;
    auto overview = control::overview(c.state->control(), range, bound);
    if (!overview) return std::unexpected(ApiError::internal(overview.error()));
    return json_answer(200, control::to_json(*overview).dump());
  });
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/jobs", list_jobs},
      {"GET", "/v1/overview", get_overview},
      {"GET", "/v1/jobs/{id}", get_job},
      {"GET", "/v1/jobs/{id}/events", get_job_events},
      {"POST", "/v1/jobs/{id}/cancel", cancel_job},
  };
}

}  // namespace tarvo_engine::api::job_routes
