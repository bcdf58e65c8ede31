#include "engine/version/version.hpp"

#include <fmt/format.h>

namespace tarvo_engine {

std::string_view version() { return TARVO_VERSION; }
std::string_view build_id() { return TARVO_BUILD_ID; }
BuildKind build_kind() { return TARVO_DEBUG_ENGINE ? BuildKind::Debug : BuildKind::Release; }

std::string_view duckdb_version() { return TARVO_DUCKDB_VERSION; }

std::expected<void, errs::Error> check_duckdb_library(std::string_view loaded) {
  std::string_view bare = loaded.starts_with('v') ? loaded.substr(1) : loaded;
  if (bare == duckdb_version()) return {};
  // A warehouse written by another DuckDB release may not be readable by
  // this one, or may be upgraded past what this engine can read back.
  return std::unexpected(
      errs::Error(fmt::format("this engine was built for DuckDB {}, but the DuckDB library it loaded is {}",
                              duckdb_version(), loaded.empty() ? std::string_view("unnamed") : loaded)));
}

}  // namespace tarvo_engine
