#include "engine/contract/job_figures.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/run/driver.hpp"

namespace tarvo_engine::contract {

namespace {

using Json = nlohmann::ordered_json;

Json or_null(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json drift_json(const Drift& drift) {
  Json j = Json::object();
  auto counts = [](const std::map<std::string, std::uint64_t>& m) {
    Json o = Json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  if (!drift.values.empty()) j["values"] = counts(drift.values);
  if (!drift.fields.empty()) j["fields"] = counts(drift.fields);
  return j;
}

template <class V>
V& entry(Named<V>& named, const std::string& name) {
  auto it = std::find_if(named.begin(), named.end(), [&](const auto& e) { return e.first == name; });
  if (it != named.end()) return it->second;
  return named.emplace_back(name, V{}).second;
}

}  // namespace

Json to_json(const JobMetrics& m) {
  Json j = Json::object();
  if (m.memory) {
    j["memory"] = Json{{"jobPeakBytes", or_null(m.memory->job_peak_bytes)},
                       {"jobBudgetBytes", or_null(m.memory->job_budget_bytes)},
                       {"processPeakBytes", or_null(m.memory->process_peak_bytes)}};
  }
  if (m.connector) j["connector"] = Json{{"version", m.connector->version}, {"sha256", or_null(m.connector->sha256)}};
  if (m.http) j["http"] = Json{{"requests", m.http->requests}, {"bytes", m.http->bytes}};
  if (m.timing) j["timing"] = Json{{"providerMs", m.timing->provider_ms}, {"writeMs", m.timing->write_ms}};
  if (m.streams) {
    Json streams = Json::object();
    for (const auto& [name, s] : *m.streams) {
      Json one{{"requests", s.requests}, {"bytes", s.bytes}, {"providerMs", s.provider_ms}, {"writeMs", s.write_ms}};
      if (!s.drift.empty()) one["drift"] = drift_json(s.drift);
      if (s.error) one["error"] = *s.error;
      streams[name] = std::move(one);
    }
    j["streams"] = std::move(streams);
  }
  if (m.limits) {
    Json limits = Json::object();
    for (const auto& [name, l] : *m.limits) {
      Json one{{"requests", l.requests}, {"throttles", l.throttles}, {"waitedMs", l.waited_ms}};
      if (l.fewest_left) one["fewestLeft"] = *l.fewest_left;
      limits[name] = std::move(one);
    }
    j["limits"] = std::move(limits);
  }
  if (m.push) {
    j["push"] = Json{{"sent", m.push->sent},
                     {"accepted", m.push->accepted},
                     {"rejected", m.push->rejected},
                     {"skipped", m.push->skipped}};
  }
  if (m.error_detail) j["errorDetail"] = *m.error_detail;
  return j;
}

Json to_json(const LiveProgress& p) {
  Json streams = Json::array();
  for (const auto& s : p.streams) {
    streams.push_back(Json{{"stream", s.stream},
                           {"displayName", s.display_name},
                           {"status", s.status},
                           {"windows", s.windows},
                           {"windowsDone", s.windows_done},
                           {"windowStart", or_null(s.window_start)},
                           {"windowEnd", or_null(s.window_end)},
                           {"downloadingWindow", or_null(s.downloading_window)},
                           {"importedThrough", or_null(s.imported_through)},
                           {"rows", s.rows},
                           {"startedAt", or_null(s.started_at)},
                           {"lastWindowAt", or_null(s.last_window_at)}});
  }
  Json j{{"rows", p.rows},
         {"requests", p.requests},
         {"bytes", p.bytes},
         {"memoryBytes", p.memory_bytes},
         {"memoryBudgetBytes", p.memory_budget_bytes},
         {"processBytes", or_null(p.process_bytes)},
         {"pressure", or_null(p.pressure)},
         {"waitingFor", or_null(p.waiting_for)},
         {"waitingUntil", or_null(p.waiting_until)},
         {"throttles", p.throttles},
         {"streams", std::move(streams)}};
  if (!p.history.empty()) {
    Json history = Json::array();
    for (const auto& s : p.history) {
      history.push_back(Json{{"at", s.at},
                             {"rows", s.rows},
                             {"bytes", s.bytes},
                             {"memoryBytes", s.memory_bytes},
                             {"processBytes", or_null(s.process_bytes)}});
    }
    j["history"] = std::move(history);
  }
  return j;
}

// The reading shapes: the names are those the reader's wrong-type sentence
// gives ("expected struct JobMetrics").
const decode::Struct<MemoryMetrics>& decode_shape(decode::Tag<MemoryMetrics>) {
  static const auto shape = decode::Struct<MemoryMetrics>("MemoryMetrics")
                                .optional("jobPeakBytes", &MemoryMetrics::job_peak_bytes)
                                .optional("jobBudgetBytes", &MemoryMetrics::job_budget_bytes)
                                .optional("processPeakBytes", &MemoryMetrics::process_peak_bytes);
  return shape;
}
const decode::Struct<ConnectorFile>& decode_shape(decode::Tag<ConnectorFile>) {
  static const auto shape = decode::Struct<ConnectorFile>("ConnectorFile")
                                .required("version", &ConnectorFile::version)
                                .optional("sha256", &ConnectorFile::sha256);
  return shape;
}
const decode::Struct<Volume>& decode_shape(decode::Tag<Volume>) {
  static const auto shape =
      decode::Struct<Volume>("Volume").required("requests", &Volume::requests).required("bytes", &Volume::bytes);
  return shape;
}
const decode::Struct<Timing>& decode_shape(decode::Tag<Timing>) {
  static const auto shape = decode::Struct<Timing>("Timing")
                                .required("providerMs", &Timing::provider_ms)
                                .required("writeMs", &Timing::write_ms);
  return shape;
}
const decode::Struct<Drift>& decode_shape(decode::Tag<Drift>) {
  static const auto shape =
      decode::Struct<Drift>("Drift").defaulted("values", &Drift::values).defaulted("fields", &Drift::fields);
  return shape;
}
const decode::Struct<StreamVolume>& decode_shape(decode::Tag<StreamVolume>) {
  static const auto shape = decode::Struct<StreamVolume>("StreamVolume")
                                .required("requests", &StreamVolume::requests)
                                .required("bytes", &StreamVolume::bytes)
                                .defaulted("providerMs", &StreamVolume::provider_ms)
                                .defaulted("writeMs", &StreamVolume::write_ms)
                                .defaulted("drift", &StreamVolume::drift)
                                .optional("error", &StreamVolume::error);
  return shape;
}
const decode::Struct<LimitUse>& decode_shape(decode::Tag<LimitUse>) {
  static const auto shape = decode::Struct<LimitUse>("LimitUse")
                                .required("requests", &LimitUse::requests)
                                .required("throttles", &LimitUse::throttles)
                                .required("waitedMs", &LimitUse::waited_ms)
                                .optional("fewestLeft", &LimitUse::fewest_left);
  return shape;
}
const decode::Struct<PushTotals>& decode_shape(decode::Tag<PushTotals>) {
  static const auto shape = decode::Struct<PushTotals>("PushTotals")
                                .required("sent", &PushTotals::sent)
                                .required("accepted", &PushTotals::accepted)
                                .required("rejected", &PushTotals::rejected)
                                .required("skipped", &PushTotals::skipped);
  return shape;
}
const decode::Struct<JobMetrics>& decode_shape(decode::Tag<JobMetrics>) {
  static const auto shape = decode::Struct<JobMetrics>("JobMetrics")
                                .optional("memory", &JobMetrics::memory)
                                .optional("connector", &JobMetrics::connector)
                                .optional("http", &JobMetrics::http)
                                .optional("timing", &JobMetrics::timing)
                                .optional("streams", &JobMetrics::streams)
                                .optional("limits", &JobMetrics::limits)
                                .optional("push", &JobMetrics::push)
                                .optional("errorDetail", &JobMetrics::error_detail);
  return shape;
}

std::expected<JobMetrics, std::string> read_job_metrics(std::string_view text) {
  auto read = decode::from_json<JobMetrics>(text);
  if (!read) return std::unexpected(read.error().detail());
  return std::move(*read);
}

void Totals::add(const tarvo_ingest::run::RunOutcome& outcome) {
  for (const auto& [name, stats] : outcome.limits) {
    auto& use = entry(limits_, name);
    use.requests += stats.requests;
    use.throttles += stats.throttles;
    use.waited_ms += stats.waited_ms;
    if (stats.fewest_left)
      use.fewest_left = use.fewest_left ? std::min(*use.fewest_left, *stats.fewest_left) : *stats.fewest_left;
  }
  http_.requests += outcome.requests;
  http_.bytes += outcome.bytes;
  timing_.provider_ms += outcome.provider_ms;
  timing_.write_ms += outcome.write_ms;
  for (const auto& s : outcome.streams) {
    auto& volume = entry(streams_, s.stream);
    volume.requests += s.requests;
    volume.bytes += s.bytes;
    volume.provider_ms += s.provider_ms;
    volume.write_ms += s.write_ms;
    for (const auto& [column, n] : s.drift.values) volume.drift.values[column] += n;
    for (const auto& [field, n] : s.drift.fields) volume.drift.fields[field] += n;
  }
}

JobMetrics Totals::metrics(MemoryMetrics memory, std::optional<ConnectorFile> connector) const {
  return JobMetrics{.memory = std::move(memory),
                    .connector = std::move(connector),
                    .http = http_,
                    .timing = timing_,
                    .streams = streams_,
                    .limits = limits_};
}

}  // namespace tarvo_engine::contract
