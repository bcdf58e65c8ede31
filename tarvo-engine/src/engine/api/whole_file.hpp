// engine/api/whole_file.hpp: a file replaced as a whole or not at all, and a
// new file written whole or not at all.
//
//   if (auto w = write_whole(folder / "destination.yaml", yaml); !w) ...
//   if (auto w = write_new(folder / name, bytes); !w) ...
//
// `write_whole`'s bytes go to a new file beside the target, reach the disk,
// and are renamed over it, so a failed write (a full disk) leaves the old
// file as it was; the temporary file goes too. A failed system call's error
// carries its error number, so that a full disk is told apart
// (`disk::is_full`). Blocking; safe from any thread.
#pragma once
#include <expected>
#include <filesystem>
#include <string_view>

#include "errs/error.hpp"

namespace tarvo_engine::api {

// Replaces `target`, whose folder exists, with `bytes` (mode 0600).
std::expected<void, errs::Error> write_whole(const std::filesystem::path& target, std::string_view bytes);

// Makes `path`, which must not exist yet, in a folder that does, and writes
// `bytes` into it under its own name (for a name too long to take a
// temporary copy's ending); a failed write removes it.
std::expected<void, errs::Error> write_new(const std::filesystem::path& path, std::string_view bytes);

// The test hook for a disk that refuses writes: while it holds an error
// number (ENOSPC for a full disk), the first write of every write_whole and
// write_new of some bytes fails with it, once the file is made, as the
// system's would. Process-wide; 0 ends it.
void fail_writes_for_tests(int error_number);

}  // namespace tarvo_engine::api
