#include "ingest/run/job.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/manifest/sections/stream.hpp"

namespace tarvo_ingest::run {

std::shared_ptr<const Json> json_object(std::string_view text) {
  if (text.empty()) return std::make_shared<const Json>(Json::object());
  return shared_object(Json::parse(text));
}

std::shared_ptr<const Json> shared_object(Json value) {
  if (!value.is_object()) throw std::invalid_argument("a job's configuration and secrets are JSON objects");
  return std::make_shared<const Json>(std::move(value));
}

StreamRun StreamRun::defaults(const manifest::sections::StreamSpec& spec) {
  StreamRun run;
  run.reread_days = spec.reread_days();
  auto modes = spec.modes();
  run.mode = modes.empty() ? manifest::SyncMode::Incremental : modes.front();
  return run;
}

StreamRun Job::run_for(std::string_view stream, const manifest::sections::StreamSpec& spec) const {
  if (auto it = runs.find(stream); it != runs.end()) return it->second;
  return StreamRun::defaults(spec);
}

CounterMarks CounterMarks::of(const http::Counters& counters) {
  return CounterMarks{.requests = counters.requests.load(std::memory_order_relaxed),
                      .bytes = counters.bytes.load(std::memory_order_relaxed),
                      .provider_ms = counters.provider_ms.load(std::memory_order_relaxed),
                      .write_ms = counters.write_ms.load(std::memory_order_relaxed)};
}

StreamTask StreamTask::of(std::string stream, const manifest::sections::StreamSpec& spec,
                          const http::Counters& counters) {
  StreamTask task;
  const auto& output = spec.output;
  task.table = output.table_suffix ? *output.table_suffix : stream;
  task.stream = std::move(stream);
  task.schema = output.schema;
  task.unique_keys = output.unique_keys;
  task.keep_when_null = output.keep_when_null;
  task.partition_field = output.partition_field;
  task.latest_by = output.latest_by;
  task.load = output.load;
  task.marks = CounterMarks::of(counters);
  return task;
}

void StreamTask::widen(template_::Instant start, template_::Instant end) {
  if (!read_range) {
    read_range = ReadRange{start, end};
    return;
  }
  read_range->start = std::min(read_range->start, start);
  read_range->end = std::max(read_range->end, end);
}

StreamResult StreamResult::of(const StreamTask& task, std::string display_name, const http::Counters& counters,
                              std::optional<error::IngestError> error) {
  auto now = CounterMarks::of(counters);
  // The counters only grow, but a mark taken from other counters must not
  // wrap around.
  auto grown = [](std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; };
  return StreamResult{.stream = task.stream,
                      .display_name = std::move(display_name),
                      .error = std::move(error),
                      .rows = task.rows,
                      .requests = grown(now.requests, task.marks.requests),
                      .bytes = grown(now.bytes, task.marks.bytes),
                      .provider_ms = grown(now.provider_ms, task.marks.provider_ms),
                      .write_ms = grown(now.write_ms, task.marks.write_ms),
                      .drift = task.drift,
                      .read_range = task.read_range};
}

}  // namespace tarvo_ingest::run
