// Cost of the structured logger on the caller's thread.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "slog/slog.hpp"

namespace {

std::vector<slog::Field> typical_fields() {
  return {slog::str("name", "orders_daily"), slog::disp("path", "/Users/me/Library/Application Support/Tarvo"),
          slog::num("rows", 125000), slog::num("seconds", 1.25), slog::flag("incremental", true)};
}

// One file logger for the whole run; the process may install only once.
struct FileLogger {
  std::filesystem::path dir;
  slog::Guard guard;

  FileLogger() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench_logging_XXXXXX").string();
    if (::mkdtemp(tmpl.data())) dir = tmpl;
    slog::Options options;
    options.file = dir / "engine.log";
    options.filter = "info";
    std::string error;
    guard = slog::install(options, &error);
    if (!error.empty()) std::fprintf(stderr, "bench_logging: %s\n", error.c_str());
  }
  ~FileLogger() {
    guard = slog::Guard();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

FileLogger& file_logger() {
  static FileLogger logger;
  return logger;
}

void BM_FormatLine(benchmark::State& state) {
  const auto fields = typical_fields();
  for (auto _ : state) {
    benchmark::DoNotOptimize(slog::format_line(slog::Level::Info, "tarvo_engine::jobs", "sync finished", fields));
  }
}
BENCHMARK(BM_FormatLine);

// Formatting plus the hand-over to the writer's queue. When the writer falls
// behind, the queue fills and further lines are dropped, which is cheaper.
void BM_LogToFile(benchmark::State& state) {
  file_logger();
  const auto fields = typical_fields();
  for (auto _ : state) {
    slog::log(slog::Level::Info, "tarvo_engine::jobs", "sync finished", fields);
  }
}
BENCHMARK(BM_LogToFile);
BENCHMARK(BM_LogToFile)->Threads(4);

void BM_FilteredOutDebug(benchmark::State& state) {
  file_logger();
  for (auto _ : state) {
    slog::debug("tarvo_engine::jobs", "step", {slog::num("rows", 125000), slog::str("name", "orders_daily")});
  }
}
BENCHMARK(BM_FilteredOutDebug);

void BM_EnabledCheck(benchmark::State& state) {
  file_logger();
  for (auto _ : state) benchmark::DoNotOptimize(slog::enabled(slog::Level::Debug, "tarvo_engine::jobs"));
}
BENCHMARK(BM_EnabledCheck);

}  // namespace

BENCHMARK_MAIN();
