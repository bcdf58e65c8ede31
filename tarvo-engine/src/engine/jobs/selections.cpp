#include "engine/jobs/selections.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ingest/manifest/manifest.hpp"
#include "ingest/run/job.hpp"

namespace tarvo_engine::jobs {

namespace {

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool clean(const tarvo_ingest::run::StreamResult& r) { return !r.error.has_value(); }

}  // namespace

std::vector<std::string> written_streams(const nlohmann::ordered_json& stats) {
  std::vector<std::string> out;
  if (!stats.is_object()) return out;
  for (const auto& [name, value] : stats.items()) {
    const bool positive = value.is_number_unsigned()  ? value.get<std::uint64_t>() > 0
                          : value.is_number_integer() ? value.get<std::int64_t>() > 0
                                                      : false;
    if (positive) out.push_back(name);
  }
  return out;
}

std::vector<std::string> clean_streams(std::span<const tarvo_ingest::run::StreamResult> results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (clean(r)) out.push_back(r.stream);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> errors_by_stream(
    std::span<const tarvo_ingest::run::StreamResult> results) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : results) {
    if (clean(r)) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == r.stream; });
    if (it != out.end()) {
      it->second = r.error->message;
    } else {
      out.emplace_back(r.stream, r.error->message);
    }
  }
  return out;
}

std::vector<std::string> unclean_among(std::span<const std::string> names,
                                       std::span<const tarvo_ingest::run::StreamResult> results) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    const bool has_clean =
        std::any_of(results.begin(), results.end(), [&](const auto& r) { return r.stream == name && clean(r); });
    if (!has_clean) out.push_back(name);
  }
  return out;
}

std::optional<Period> covered_period(std::span<const std::string> names,
                                     std::span<const tarvo_ingest::run::StreamResult> results) {
  std::optional<Period> out;
  for (const auto& r : results) {
    if (!clean(r) || !r.read_range || !contains(names, r.stream)) continue;
    if (!out) {
      out = Period{r.read_range->start, r.read_range->end};
    } else {
      out->start = std::min(out->start, r.read_range->start);
      out->end = std::max(out->end, r.read_range->end);
    }
  }
  return out;
}

std::vector<std::string> children_in_list(std::span<const std::string> names,
                                          const tarvo_ingest::manifest::Manifest& connector) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto it = std::find_if(connector.streams.begin(), connector.streams.end(),
                           [&](const auto& s) { return s.first == name; });
    if (it == connector.streams.end()) continue;
    const auto& spec = it->second;
    // The same notion of a child as the run's own order of streams.
    const bool by_parent =
        spec.parent && spec.parent->stream && *spec.parent->stream != name && contains(names, *spec.parent->stream);
    const bool by_column =
        spec.each && spec.each->from && spec.each->from->stream != name && contains(names, spec.each->from->stream);
    if (by_parent || by_column) out.push_back(name);
  }
  return out;
}

bool any_stream_read(std::span<const tarvo_ingest::run::StreamResult> results,
                     const tarvo_ingest::manifest::Manifest& connector) {
  auto failed = [&](const std::string& stream) {
    return std::any_of(results.begin(), results.end(), [&](const auto& r) { return r.stream == stream && r.error; });
  };
  // A stream read once per value of another stream's stored rows has nothing
  // to ask for when that stream failed in the same run: after a first sync
  // whose products failed, the product variations read no product at all.
  auto read = [&](const tarvo_ingest::run::StreamResult& r) {
    if (r.error) return false;
    if (r.requests > 0) return true;
    auto it = std::find_if(connector.streams.begin(), connector.streams.end(),
                           [&](const auto& s) { return s.first == r.stream; });
    if (it == connector.streams.end()) return true;
    const auto& spec = it->second;
    const bool by_parent = spec.parent && spec.parent->stream && failed(*spec.parent->stream);
    const bool by_column = spec.each && spec.each->from && failed(spec.each->from->stream);
    return !by_parent && !by_column;
  };
  return std::any_of(results.begin(), results.end(), read);
}

std::vector<std::string> display_names_of(std::span<const std::string> names, std::span<const StreamName> streams) {
  std::vector<std::string> out;
  for (const auto& s : streams) {
    if (contains(names, s.name)) out.push_back(s.display_name);
  }
  return out;
}

std::vector<std::string> due_streams(
    std::span<const std::string> streams,
    std::span<const std::pair<std::string, std::optional<std::chrono::system_clock::time_point>>> plan,
    std::chrono::system_clock::time_point now) {
  std::vector<std::string> out;
  for (const auto& name : streams) {
    auto it = std::find_if(plan.begin(), plan.end(), [&](const auto& e) { return e.first == name; });
    if (it != plan.end() && it->second && *it->second <= now) out.push_back(name);
  }
  return out;
}

}  // namespace tarvo_engine::jobs
