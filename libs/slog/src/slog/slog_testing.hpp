// slog/slog_testing.hpp: hooks for slog's own tests and benchmarks only.
//
// install() may run once per process; tests install, log, destroy the guard
// and then call reset_for_tests() before installing again. None of these is
// for production code.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "slog/slog.hpp"

namespace slog::detail {

// Forgets the installed subscriber (its guard must be gone already) and the
// hooks below, so that install() may run again.
void reset_for_tests();

// Runs on the writer thread before each write to the file; a test blocks in it
// to stall the writer. Taken by the next install().
void set_writer_hook(std::function<void()> hook);

// How long a guard waits for queued lines to be written (one second unless
// set). Taken by the next install().
void set_drain_timeout(std::chrono::milliseconds timeout);

// format_line with a given time instead of the clock.
std::string format_line_at(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                           std::string_view message, const std::vector<Field>& fields, bool colour = false);

}  // namespace slog::detail
