// ingest/run/totals.hpp: after a sync, the source's own daily totals compared
// with the warehouse's, one `verification` section at a time.
//
//   run::TotalsInputs in{.workspace_zone = zone, .start = read.start, .end = read.end,
//                        .tables = {{"ad_stats", "raw.shop_ad_stats"}},
//                        .warehouse = [&](run::TotalsQuery q) { … run::warehouse_totals(reader, q) … }};
//   verify::Verification check = co_await run::verify_totals(job, section, in);
//   check.status;    // passed, failed, error or skipped, with a sentence in `message`
//
// The check never fails as such: every failure is a result of status error.
// The warehouse side runs the section's SQL as one prepared SELECT inside a
// read-only transaction, so a section's SQL can read the warehouse and
// nothing else.
//
// Threads: one check runs on the sync job's task; the warehouse query runs
// wherever the caller's `warehouse` runs it (the blocking pool).
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ingest/template/time.hpp"
#include "ingest/verify/verification.hpp"

namespace date {
class time_zone;
}
namespace duck {
class Connection;
}
namespace tarvo_ingest::limits {
class Clock;
}
namespace tarvo_ingest::manifest {
struct VerificationSpec;
}

namespace tarvo_ingest::run {

struct Job;

// One row of the warehouse's totals: the day, the part (when the section has
// parts) and one value per compared metric.
struct LocalRow {
  std::string day;
  std::optional<std::string> part;
  std::vector<std::optional<double>> values;
};

// The rendered SQL, the compared metrics in order, and whether the section
// has parts.
struct TotalsQuery {
  std::string sql;
  std::vector<std::string> metrics;
  bool parts = false;
};

using WarehouseRead =
    std::function<boost::asio::awaitable<std::expected<std::vector<LocalRow>, std::string>>(TotalsQuery query)>;

struct TotalsInputs {
  // The workspace's time zone; null: UTC.
  const date::time_zone* workspace_zone = nullptr;
  // The range the sync read, the end exclusive.
  template_::Instant start;
  template_::Instant end;
  std::vector<std::string> off;                                      // the source's streams that are off
  std::vector<std::string> unread;                                   // the section's streams this sync did not read
  nlohmann::ordered_json tables = nlohmann::ordered_json::object();  // stream -> table reference
  WarehouseRead warehouse;
  // None: the system's time.
  std::optional<std::chrono::system_clock::time_point> now{};
  // The waits between retries of a source request; none: the run's clock.
  std::shared_ptr<limits::Clock> clock{};
};

boost::asio::awaitable<verify::Verification> verify_totals(const Job& job, const manifest::VerificationSpec& section,
                                                           const TotalsInputs& inputs);

// The zone of the section's days: the zone of the first of its streams with
// an incremental window zone that renders to a zone name; UTC otherwise.
const date::time_zone* verified_zone(const Job& job, const manifest::VerificationSpec& section, template_::Instant now);

// The checked days as an SQL table (day, day_start, day_end).
std::string days_sql(std::span<const std::chrono::sys_days> days, const date::time_zone* zone);

// A JSON number, or a string holding one, when finite and not negative.
std::optional<double> count_of(const nlohmann::ordered_json& value);

// How a failed metric reads in the message.
std::string failed_metric(const verify::MetricCheck& metric, std::string_view source);

// The warehouse's SELECT around the rendered SQL.
std::string totals_select(const TotalsQuery& query);
// Runs it as one prepared SELECT in a read-only transaction on `reader`; the
// error is DuckDB's text.
std::expected<std::vector<LocalRow>, std::string> warehouse_totals(duck::Connection& reader, const TotalsQuery& query);

}  // namespace tarvo_ingest::run
