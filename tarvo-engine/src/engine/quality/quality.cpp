#include "engine/quality/quality.hpp"

#include <fmt/format.h>

#include "contracts/timestamp.hpp"
#include "engine/control/quality.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::quality {

std::optional<std::string> Summary::line() const {
  std::vector<std::string> parts;
  if (passed) parts.push_back(fmt::format("{} passed", passed));
  if (failed) parts.push_back(fmt::format("{} failed", failed));
  if (warned) parts.push_back(fmt::format("{} warned", warned));
  if (not_checked) parts.push_back(fmt::format("{} not checked", not_checked));
  if (parts.empty()) return std::nullopt;
  return fmt::format("Data quality: {}", fmt::join(parts, ", "));
}

std::expected<Summary, errs::Error> check_source(api::EngineState& state, const connectors::Connector&,
                                                 const std::string& source_id, const std::optional<std::string>&,
                                                 const std::vector<std::string>& streams) {
  namespace ts = tarvo_contracts::timestamp;
  auto now = ts::format_whole_seconds(std::chrono::system_clock::now(), ts::Suffix::Z);
  if (auto done = control::sources::set_streams_succeeded(state.control(), source_id, streams, now); !done) {
    return std::unexpected(std::move(done.error()));
  }
  auto checks = control::quality_checks_where(state.control(), "integration_id = ?1 AND is_active = 1", source_id);
  if (!checks) return std::unexpected(std::move(checks.error()));
  Summary summary;
  summary.not_checked = checks->size();
  return summary;
}

}  // namespace tarvo_engine::quality
