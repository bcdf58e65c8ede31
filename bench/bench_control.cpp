// Cost of opening control.sqlite: a new file that runs every migration step
// (first start of a workspace) and a file already at the current schema
// (every later start, which must stay cheap).
#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "engine/control/control_db.hpp"

namespace {

using tarvo_engine::control::ControlDb;

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-control-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

// The database file with its write-ahead log and shared-memory index.
void remove_database(const std::filesystem::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix, ec);
}

void BM_OpenNewControlDb(benchmark::State& state) {
  TempDir dir;
  if (!dir) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const auto file = dir.path() / "control.sqlite";
  for (auto _ : state) {
    auto db = ControlDb::open(file);
    if (!db) {
      state.SkipWithError(db.error().chain().c_str());
      break;
    }
    state.PauseTiming();
    db->reset();
    remove_database(file);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenNewControlDb)->Unit(benchmark::kMillisecond);

void BM_OpenUpToDateControlDb(benchmark::State& state) {
  TempDir dir;
  if (!dir) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const auto file = dir.path() / "control.sqlite";
  if (auto first = ControlDb::open(file); !first) {
    state.SkipWithError(first.error().chain().c_str());
    return;
  }
  for (auto _ : state) {
    // Opening and closing both belong to a start: the close checkpoints the log.
    auto db = ControlDb::open(file);
    if (!db) {
      state.SkipWithError(db.error().chain().c_str());
      break;
    }
    benchmark::DoNotOptimize(db->get());
  }
}
BENCHMARK(BM_OpenUpToDateControlDb)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
