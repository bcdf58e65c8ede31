#include "engine/jobs/lines.hpp"

#include <fmt/format.h>

#include "engine/control/jobs.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::jobs {

namespace {
constexpr const char* kTarget = "tarvo_engine::jobs";
}

std::string thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string rows_text(std::uint64_t n) { return n == 1 ? std::string("1 row") : thousands(n) + " rows"; }

std::string bytes_text(std::uint64_t n) {
  if (n < 1000) return fmt::format("{} bytes", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(n) / 1000.0;
  std::size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  if (value < 10.0) return fmt::format("{:.2f} {}", value, kUnits[unit]);
  if (value < 100.0) return fmt::format("{:.1f} {}", value, kUnits[unit]);
  return fmt::format("{:.0f} {}", value, kUnits[unit]);
}

std::string wait_text(std::chrono::milliseconds duration) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min", s / 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

std::string until_time_text(std::chrono::system_clock::time_point time) {
  auto since_midnight = time - std::chrono::floor<std::chrono::days>(time);
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count();
  return fmt::format(" until {:02}:{:02} UTC", minutes / 60, minutes % 60);
}

std::string waiting_line(std::uint64_t needs, std::uint64_t others, std::uint64_t identity, std::uint64_t budget) {
  std::uint64_t shared = std::min(identity, others);
  if (shared == 0) {
    return fmt::format("Waiting for memory: this sync needs {}, and other syncs hold {} of the {} the engine may use.",
                       bytes_text(needs), bytes_text(others), bytes_text(budget));
  }
  if (identity < others) {
    return fmt::format(
        "Waiting for memory: this sync needs {}; other syncs hold {} and identity resolution holds {} of the {} the "
        "engine may use.",
        bytes_text(needs), bytes_text(others - identity), bytes_text(identity), bytes_text(budget));
  }
  return fmt::format(
      "Waiting for memory: this sync needs {}, and identity resolution holds {} of the {} the engine may use.",
      bytes_text(needs), bytes_text(others), bytes_text(budget));
}

void log_activity(control::ControlDb& db, std::string_view job_id, std::string_view level, std::string_view text) {
  if (auto r = control::add_job_event(db, job_id, level, text); !r) {
    slog::error(kTarget, "could not record the job's activity: " + r.error().chain(), {slog::disp("job", job_id)});
  }
}

}  // namespace tarvo_engine::jobs
