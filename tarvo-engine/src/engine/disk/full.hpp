// engine/disk/full.hpp: a write the disk had no room for, and the warehouse
// a failed write stopped, wherever in a chain the failure sits.
//
//   if (disk::is_full(error)) answer(disk::kFullSentence);
//   return std::unexpected(disk::os_error(errno, fmt::format("writing {}", path)));
//
// Pure, safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace tarvo_engine::disk {

// What the user reads when a write found the disk full.
inline constexpr std::string_view kFullSentence = "The disk is full. Free up space on this computer and try again.";
// What the user reads once DuckDB has stopped the warehouse: it stays
// stopped, with room or without, until the engine opens it again.
inline constexpr std::string_view kWarehouseStoppedSentence =
    "The warehouse stopped after a write to the disk failed. Restart qel to use it again.";

// Whether the chain holds a write refused for want of room: SQLite's
// SQLITE_FULL, DuckDB's full disk, or a system call's ENOSPC (`os_error`).
bool is_full(const errs::Error& error);

// Whether the chain holds DuckDB's refusal of a database it has invalidated.
bool stopped_warehouse(const errs::Error& error);

// The failure that kept the engine from starting, led by kFullSentence when
// it is a full disk's or when the workspace's volume has less than a
// megabyte free (`free_bytes`, none when unknown): there SQLite says only
// "disk I/O error", as it cannot grow the files it opens with.
errs::Error start_failure(errs::Error error, std::optional<std::uint64_t> free_bytes);

// The failure of a system call: "<what>: <the system's text>", carrying the
// error number (as a std::error_code) for `is_full`.
errs::Error os_error(int error_number, std::string_view what);

}  // namespace tarvo_engine::disk
