// engine/jobs/lines.hpp: the texts of job activity lines, and the writer of
// one line.
//
//   thousands(1234567);                 // "1,234,567"
//   rows_text(1);                       // "1 row"
//   bytes_text(12'345'678);             // "12.3 MB"
//   wait_text(std::chrono::seconds(90)); // "1 min"
//   log_activity(db, job_id, "info", "Completed: 12 rows, 3 requests, 1.50 KB downloaded");
//
// Pure text functions, safe from any thread; log_activity writes to the
// control database and so runs on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::jobs {

// The decimal digits with a comma before every group of three from the right.
std::string thousands(std::uint64_t n);
// "1 row", else "{thousands} rows".
std::string rows_text(std::uint64_t n);
// "{} bytes" below 1000, else KB, MB, GB or TB (powers of 1000) with 2
// decimals below 10, 1 below 100 and none above.
std::string bytes_text(std::uint64_t n);

// "{} s", "{} min" or "{} h {} min" of the whole seconds.
std::string wait_text(std::chrono::milliseconds duration);
// " until HH:MM UTC" (with its leading space) of a UTC instant.
std::string until_time_text(std::chrono::system_clock::time_point time);

// The line of a sync that waits for memory: what it needs, what other syncs
// hold (the gate's admitted total), what identity resolution holds, and the
// budget.
std::string waiting_line(std::uint64_t needs, std::uint64_t others, std::uint64_t identity, std::uint64_t budget);

// Appends one activity line to the job; a failure is logged and dropped,
// never returned: the job's own lines never fail the job.
void log_activity(control::ControlDb& db, std::string_view job_id, std::string_view level, std::string_view text);

}  // namespace tarvo_engine::jobs
