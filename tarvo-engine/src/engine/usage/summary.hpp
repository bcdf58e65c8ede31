// engine/usage/summary.hpp: the daily summary of the previous UTC day.
//
//   usage::tick(usage, db);   // on every pass of the sender; records at most once a day
//
// The summary of yesterday is recorded once (its mark keeps later passes
// from recording it again) and the day counters up to yesterday are then
// forgotten. A failure is logged; when the recording itself failed the mark
// is removed so that a later pass tries the same day again.
#pragma once

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::usage {

class Usage;

void tick(Usage& usage, control::ControlDb& db);

}  // namespace tarvo_engine::usage
