#include "ingest/destination/report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo_ingest::destination::deliver {

std::string thousands(std::int64_t n) {
  // The magnitude as unsigned, so the smallest value has one too.
  std::uint64_t m = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(m);
  std::string out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string_view kind_text(DeliveryErrorKind kind) {
  switch (kind) {
    case DeliveryErrorKind::Credentials:
      return "credentials";
    case DeliveryErrorKind::Mapping:
      return "mapping";
    case DeliveryErrorKind::Data:
      return "data";
    case DeliveryErrorKind::Provider:
      return "provider";
    case DeliveryErrorKind::Engine:
      return "engine";
  }
  return "provider";
}

DeliveryErrorKind kind_of(error::ErrorKind category) {
  using error::ErrorKind;
  switch (category) {
    case ErrorKind::Auth:
    case ErrorKind::Credential:
    case ErrorKind::Permission:
      return DeliveryErrorKind::Credentials;
    case ErrorKind::Config:
      return DeliveryErrorKind::Mapping;
    case ErrorKind::Validation:
    case ErrorKind::NotFound:
    case ErrorKind::Data:
    case ErrorKind::Schema:
      return DeliveryErrorKind::Data;
    case ErrorKind::Capacity:
    case ErrorKind::Internal:
      return DeliveryErrorKind::Engine;
    default:
      return DeliveryErrorKind::Provider;
  }
}

nlohmann::ordered_json to_json(const DeliveryTotals& t) {
  nlohmann::ordered_json out = rows::to_json(t.counts);
  out["sent"] = t.sent;
  out["accepted"] = t.accepted;
  out["rejected"] = t.rejected;
  out["unknown"] = t.unknown;
  auto& skipped = out["skipped"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : t.skipped) skipped[k] = v;
  auto& left = out["leftOut"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : t.left_out) left[k] = v;
  out["requests"] = t.requests;
  out["batches"] = t.batches;
  out["removals"] = t.removals;
  out["unremovable"] = t.unremovable;
  if (t.target_status) {
    auto& s = out["targetStatus"] = nlohmann::ordered_json::object();
    if (t.target_status->match_rate) s["matchRate"] = *t.target_status->match_rate;
    if (t.target_status->size_min) s["sizeMin"] = *t.target_status->size_min;
    if (t.target_status->size_max) s["sizeMax"] = *t.target_status->size_max;
    s["readAt"] = t.target_status->read_at;
  }
  return out;
}

std::vector<Line> summary_lines(std::string_view label, const DeliveryTotals& t,
                                const std::optional<DeliveryStop>& stop) {
  std::int64_t skipped = 0;
  for (const auto& [reason, n] : t.skipped) skipped += n;
  auto tail = [](std::string_view what, std::int64_t n) {
    return n >= 1 ? fmt::format(", {} {}", thousands(n), what) : std::string();
  };
  std::vector<Line> out;
  // Rows that may have arrived are as unsettled as refused ones: the user
  // has to look at them before trusting the run.
  out.push_back(
      {stop || t.rejected >= 1 || t.unknown >= 1 ? "warn" : "info",
       fmt::format("{}: {} accepted, {} rejected, {} skipped{}{}{}.", label, thousands(t.accepted),
                   thousands(t.rejected), thousands(skipped), tail("removed", t.removals), tail("unknown", t.unknown),
                   tail("unchanged", static_cast<std::int64_t>(t.counts.unchanged)))});
  for (const auto& [reason, n] : t.left_out)
    out.push_back({"warn", fmt::format("{}: {} values left out: {}.", label, thousands(n), reason)});
  if (stop) out.push_back({"warn", fmt::format("{}: stopped: {}", label, stop->error.message)});
  return out;
}

bool removal_refused(std::int64_t to_remove, std::int64_t sent, std::uint8_t percent) {
  if (sent < 1) return false;
  return static_cast<__int128>(to_remove) * 100 > static_cast<__int128>(percent) * sent;
}

}  // namespace tarvo_ingest::destination::deliver
