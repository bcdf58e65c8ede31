// engine/state/start_cleanup.hpp: what the engine puts right at start-up after a
// previous process stopped in the middle of work.
//
//   auto chats = fail_interrupted_chats(db);           // chats left "running" show an error
//   auto posts = resume_interrupted_social_posts(db);  // posts left "publishing" are queued again
//   auto runs = fail_unbegun_task_runs(db);            // to-do runs whose chat never began fail
//
// Each runs once while the engine state is built, before any chat turn or
// publishing tick can start, so nothing else touches those rows meanwhile.
// Each takes the control database's lock once per statement.
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>

#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::api {

// Sets every chat whose status is "running" to "error" with the text "qel
// stopped while the AI was answering."; its `updated_at` stays as it was.
// The number of chats changed.
std::expected<std::uint64_t, errs::Error> fail_interrupted_chats(control::ControlDb& db);

// The error of a to-do's run that the last stop cut off before its chat took
// the to-do in.
inline constexpr std::string_view kRunNeverBegan = "qel stopped before this run began.";

// Fails, with kRunNeverBegan and a "run_failed" event, every to-do run
// without an error whose chat is idle and holds no message: the stop came
// between the run's record and its chat's first turn, and the run read
// "done". Stops at the first failure. The number of runs failed.
std::expected<std::uint64_t, errs::Error> fail_unbegun_task_runs(control::ControlDb& db);

// Puts every post whose status is "publishing" back to "scheduled" (updated
// now) and records an "interrupted" event by "qel" for it. Its targets keep
// their state and steps, so the publisher sees what already went out. Stops
// at the first failure; posts resumed before it stay resumed. The number of
// posts resumed.
std::expected<std::uint64_t, errs::Error> resume_interrupted_social_posts(control::ControlDb& db);

}  // namespace tarvo_engine::api
