#include "ingest/run/run_state.hpp"

#include <nlohmann/json.hpp>

namespace tarvo_ingest::events {

using Json = nlohmann::ordered_json;

ErrorInfo ErrorInfo::from(const error::IngestError& error) {
  return ErrorInfo{.category = error.kind, .retryable = error::retryable(error.kind), .message = error.message};
}

void to_json(Json& j, const ErrorInfo& info) {
  j = Json::object();
  j["category"] = std::string(error::kind_text(info.category));
  j["retryable"] = info.retryable;
  j["message"] = info.message;
}

namespace {

void add_counts(std::map<std::string, std::uint64_t>& target, const std::map<std::string, std::uint64_t>& other) {
  for (const auto& [name, count] : other) target[name] += count;
}

Json counts_json(const std::map<std::string, std::uint64_t>& counts) {
  Json out = Json::object();
  for (const auto& [name, count] : counts) out[name] = count;
  return out;
}

}  // namespace

void Drift::add(const Drift& other) {
  // `total.add(total)` doubles it: only names already present are touched,
  // so the iteration is not disturbed.
  add_counts(values, other.values);
  add_counts(fields, other.fields);
}

void to_json(Json& j, const Drift& drift) {
  j = Json::object();
  if (!drift.values.empty()) j["values"] = counts_json(drift.values);
  if (!drift.fields.empty()) j["fields"] = counts_json(drift.fields);
}

}  // namespace tarvo_ingest::events
