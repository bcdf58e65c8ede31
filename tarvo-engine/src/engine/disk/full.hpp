// engine/disk/full.hpp: a write the disk had no room for, wherever in a chain
// the failure sits.
//
//   if (disk::is_full(error)) answer(disk::kFullSentence);
//
// Pure, safe from any thread.
#pragma once
#include <string_view>

#include "errs/error.hpp"

namespace tarvo_engine::disk {

// What the user reads when a write found the disk full.
inline constexpr std::string_view kFullSentence = "The disk is full. Free up space on this computer and try again.";

// Whether the chain holds a write refused for want of room: SQLite's
// SQLITE_FULL or DuckDB's full disk.
bool is_full(const errs::Error& error);

}  // namespace tarvo_engine::disk
