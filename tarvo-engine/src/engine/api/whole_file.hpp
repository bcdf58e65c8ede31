// engine/api/whole_file.hpp: a file replaced as a whole or not at all.
//
//   if (auto w = write_whole(folder / "destination.yaml", yaml); !w) ...
//
// The bytes go to a new file beside the target, reach the disk, and are
// renamed over it, so a failed write (a full disk) leaves the old file as it
// was; the temporary file goes too. A failed system call's error carries its
// error number, so that a full disk is told apart (`disk::is_full`). Blocking.
#pragma once
#include <expected>
#include <filesystem>
#include <string_view>

#include "errs/error.hpp"

namespace tarvo_engine::api {

// Replaces `target`, whose folder exists, with `bytes` (mode 0600).
std::expected<void, errs::Error> write_whole(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tarvo_engine::api
