// engine/platform/private_folder.hpp: folders that only the user can enter.
//
//   auto made = platform::make_private_folder(home / ".local/share/tarvo");
//   if (!made) return fail(made.error());
//
// Every folder it creates, the missing parents included, gets mode 0700 from
// the start whatever the umask, so there is no moment in which others could
// enter it. The folder itself is also brought to 0700 when it already
// existed, unless `tighten_existing` is false (for a folder that the user
// named, which may be shared on purpose).
#pragma once
#include <expected>
#include <filesystem>
#include <system_error>

namespace tarvo_engine::platform {

std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder,
                                                         bool tighten_existing = true);

}  // namespace tarvo_engine::platform
