// ingest/manifest/sections/verification.hpp: the checks that compare a provider's
// own daily totals with what a sync loaded.
//
//   verification:
//     name: daily_spend
//     label: Spend per day
//     streams: [ad_stats]
//     request: {url: /reports/daily, params: {from: "{{ window.first }}", to: "{{ window.last }}"}}
//     records: {path: data}
//     day: date
//     metrics: {spend: {from: spend, scale: 0.000001}}
//     local: "SELECT day, SUM(spend) AS spend FROM {{ tables.ad_stats }} GROUP BY day"
//     tolerance: 0.02
//
// Only the reading is here; how the keys fit together (every metric with a
// request of its own or none, streams that exist) is the manifest check's to
// say. The tables are immutable; read from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/paginator.hpp"
#include "ingest/manifest/request_spec.hpp"
#include "ingest/manifest/sections/records.hpp"

namespace tarvo_ingest::manifest {

// Days counted in the workspace's time zone.
enum class VerifyZone : std::uint8_t { Workspace };

const decode::Enum<VerifyZone>& decode_shape(decode::Tag<VerifyZone>);

struct VerifyMetricSpec {
  std::optional<std::string> from;     // a record path
  std::optional<RequestSpec> request;  // the metric's own, made per day
  std::vector<std::string> streams;
  bool count = false;  // the number of records of the day
  double scale = 1.0;
};

struct PartSpec {
  std::string provider;
  std::string local;
  std::string label;
  std::vector<std::string> streams;
};

struct PartsSpec {
  std::string from;  // a record path
  std::vector<PartSpec> values;
};

struct VerificationSpec {
  std::string name;
  std::string label;
  std::vector<std::string> streams;
  std::optional<RequestSpec> request;
  RecordsSpec records;
  std::optional<PaginatorRef> paginator;
  std::optional<std::string> day;  // a record path
  bool day_unix_time = false;
  std::uint32_t settling_days = 1;  // today included
  Ordered<VerifyMetricSpec> metrics;
  std::string local;  // a SQL template
  double tolerance = 0;
  std::optional<VerifyZone> zone;
  std::optional<std::uint32_t> last_days;
  bool latest_settled_day = false;
  std::optional<PartsSpec> parts;
};

const decode::Struct<VerifyMetricSpec>& decode_shape(decode::Tag<VerifyMetricSpec>);
const decode::Struct<PartSpec>& decode_shape(decode::Tag<PartSpec>);
const decode::Struct<PartsSpec>& decode_shape(decode::Tag<PartsSpec>);
const decode::Struct<VerificationSpec>& decode_shape(decode::Tag<VerificationSpec>);

}  // namespace tarvo_ingest::manifest
