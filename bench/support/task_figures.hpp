// support/task_figures.hpp: the today list's benchmark. GET
// /v1/tasks?view=today over the engine's socket against hand-written SQLite
// SELECTs of the same rows, their tags and their checklists on a copy of
// control.sqlite. The workspace holds 10,000 to-dos (2,000 of them in 100
// projects), 30 tags and 3 checklist lines a to-do, and 500 daily repeat
// templates, whose occurrences the first read makes (today's list then holds
// 5,000 rows); each read over the socket is followed by its reference, and
// the median of `runs` of each is reported.
//
//   auto today = bench_support::measure_today(*runtime, dir / "tasks", 20);
//   if (!today) return fail(today.error()), 1;
//   std::printf("today_ms=%.2f today_ref_ms=%.2f\n", today->today_ms, today->today_ref_ms);
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace rt {
class Runtime;
}

namespace bench_support {

struct TaskFigures {
  double today_ms = 0;
  double today_ref_ms = 0;
  // False when a read failed after the workspace was made; the figures stand.
  bool ok = true;
};

// Makes its workspace and socket under `dir` (which must exist); the text of
// what kept it from measuring.
std::expected<TaskFigures, std::string> measure_today(rt::Runtime& runtime, const std::filesystem::path& dir, int runs);

}  // namespace bench_support
