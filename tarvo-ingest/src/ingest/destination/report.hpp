// ingest/destination/report.hpp: what one delivery run reports: the counts of
// the row choice, what was sent and what the destination made of it, why rows
// were skipped or values left out, the list's figures, and why the run
// stopped; with the closing lines that sum it up.
//
//   deliver::DeliveryTotals totals;   // zeroed when a run starts
//   auto json = deliver::to_json(totals);
//   for (const auto& line : deliver::summary_lines("HubSpot Contacts", totals, stop)) emit(line);
//   // "HubSpot Contacts: 10 accepted, 0 rejected, 0 skipped, 2 removed, 5 unchanged."
//
// Pure records and text; any thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/destination/rows.hpp"
#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::destination::deliver {

// "1,234,567"; a minus sign in front of a negative number.
std::string thousands(std::int64_t n);

struct TargetStatus {
  std::optional<double> match_rate;  // a percentage
  std::optional<std::int64_t> size_min;
  std::optional<std::int64_t> size_max;
  std::string read_at;  // RFC 3339 in UTC, whole seconds, "Z"
};

struct DeliveryTotals {
  std::optional<TargetStatus> target_status;
  rows::SelectionCounts counts;
  std::int64_t sent = 0;
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;
  std::int64_t unknown = 0;
  std::map<std::string, std::int64_t> skipped;
  std::map<std::string, std::int64_t> left_out;
  std::int64_t requests = 0;
  std::int64_t batches = 0;
  std::int64_t removals = 0;
  std::int64_t unremovable = 0;
};

enum class DeliveryErrorKind : std::uint8_t { Credentials, Mapping, Data, Provider, Engine };

// "credentials", "mapping", "data", "provider", "engine".
std::string_view kind_text(DeliveryErrorKind kind);
// The kind of a stop made from an error a step returned.
DeliveryErrorKind kind_of(error::ErrorKind category);

struct DeliveryStop {
  DeliveryErrorKind kind = DeliveryErrorKind::Engine;
  error::IngestError error;
};

// The eight counts, sent, accepted, rejected, unknown, skipped, leftOut,
// requests, batches, removals, unremovable, and targetStatus when present.
nlohmann::ordered_json to_json(const DeliveryTotals& totals);

struct Line {
  std::string level;  // "info" or "warn"
  std::string text;
};

// The totals line, a line per left-out reason, and the stop's line.
std::vector<Line> summary_lines(std::string_view label, const DeliveryTotals& totals,
                                const std::optional<DeliveryStop>& stop);

// Whether removing `to_remove` of the `sent` rows on record breaks the limit
// of `percent`: to_remove × 100 > percent × sent, with nothing to compare
// against when none are on record.
bool removal_refused(std::int64_t to_remove, std::int64_t sent, std::uint8_t percent);

}  // namespace tarvo_ingest::destination::deliver
