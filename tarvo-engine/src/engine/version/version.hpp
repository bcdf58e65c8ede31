// engine/version/version.hpp: the engine's compiled-in version and build id.
#pragma once
#include <expected>
#include <string_view>

#include "errs/error.hpp"

namespace tarvo_engine {

// The dotted engine version, as the command line, the start-up event, the
// status answer and the MCP server's self-description show it.
std::string_view version();
// The build id: the build's date and time (14 digits), a hyphen and six
// hexadecimal digits of the commit.
std::string_view build_id();
// Debug engines load draft connectors, allow draft runs and honour
// TARVO_USAGE_API_BASE; the normal product is a release engine.
enum class BuildKind { Release, Debug };
BuildKind build_kind();

// The DuckDB release the engine was built for ("1.5.5").
std::string_view duckdb_version();
// Whether the DuckDB library loaded at run time, as it names itself
// ("v1.5.5"), is that release; the error is the sentence start-up ends with.
std::expected<void, errs::Error> check_duckdb_library(std::string_view loaded);

}  // namespace tarvo_engine
