// engine/connectors/drafts.hpp: the start-up decisions about draft connectors.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "engine/version/version.hpp"

namespace tarvo_engine::connectors {

// The drafts folder: the variable's value, only in a debug engine and only
// when it is not empty.
std::optional<std::filesystem::path> drafts_folder(BuildKind kind, const std::optional<std::string>& value);

// Draft runs are allowed only in a debug engine that does not serve the
// per-user folder (nor a folder inside it).
bool draft_runs_allowed(BuildKind kind, const std::filesystem::path& folder,
                        const std::optional<std::filesystem::path>& user_root);

}  // namespace tarvo_engine::connectors
