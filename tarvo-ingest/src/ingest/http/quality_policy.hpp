// ingest/http/quality_policy.hpp: what a failing data-quality check does.
//
//   auto p = quality::Policy::of(settings);   // settings: {"on_failure": "warn", ...}
//   if (!p) return invalid(p.error());        // "on_failure must be warn, block or none"
//   if (*p && (*p)->kind == quality::Policy::Warn) …
//
// Every path that validates, evaluates or sums up checks reads the key here,
// so all accept the same values and refuse the rest with the same sentence.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::quality {

struct Policy {
  enum Kind : std::uint8_t { Warn, Block, None };
  Kind kind = Warn;

  // The policy the settings give, none when they give none, or the error.
  static std::expected<std::optional<Policy>, std::string> of(const nlohmann::ordered_json& settings);
  // "warn", "block", "none".
  std::string_view name() const;
  friend bool operator==(const Policy&, const Policy&) = default;
};

}  // namespace tarvo_ingest::quality
