#include "engine/identity_graph/trust.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/settings.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "engine/identity_graph/refusal.hpp"

namespace tarvo_engine::identity_graph {
namespace {

constexpr std::string_view kTrustKey = "identity_trust";
constexpr std::string_view kCapKey = "identity_max_records_per_value";

// An unsigned decimal with an optional leading "+"; none for anything else
// or an overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::vector<std::string>, errs::Error> trust_order(control::ControlDb& db) {
  auto value = control::setting(db, kTrustKey);
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<std::string> out;
  if (!*value) return out;
  auto doc = nlohmann::json::parse(**value, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return out;
  for (const auto& item : doc) {
    if (!item.is_string()) return std::vector<std::string>{};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::map<std::string, std::int64_t>, errs::Error> trust(control::ControlDb& db) {
  auto order = trust_order(db);
  if (!order) return std::unexpected(std::move(order.error()));
  std::map<std::string, std::int64_t> out;
  for (std::size_t place = 0; place < order->size(); ++place) {
    out[(*order)[place]] = std::max<std::int64_t>(0, 100 - 10 * static_cast<std::int64_t>(place));
  }
  return out;
}

std::expected<void, errs::Error> save_trust(control::ControlDb& db, const std::vector<std::string>& source_ids) {
  auto sources = ordered_sources(db);
  if (!sources) return std::unexpected(std::move(sources.error()));
  for (const auto& id : source_ids) {
    bool known = std::any_of(sources->begin(), sources->end(), [&](const auto& s) { return s.id == id; });
    if (!known) return std::unexpected(refusal(fmt::format("Source ID {} is not connected.", id)));
  }
  return control::set_setting(db, kTrustKey, nlohmann::json(source_ids).dump());
}

std::expected<std::uint32_t, errs::Error> cap(control::ControlDb& db) {
  auto value = control::setting(db, kCapKey);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return kDefaultCap;
  auto number = unsigned_decimal(**value);
  if (!number || *number < kMinCap || *number > kMaxCap) return kDefaultCap;
  return static_cast<std::uint32_t>(*number);
}

std::expected<void, errs::Error> save_cap(control::ControlDb& db, std::uint64_t value) {
  if (value < kMinCap || value > kMaxCap) {
    return std::unexpected(
        refusal(fmt::format("Max records per shared value must be from {} to {}.", kMinCap, kMaxCap)));
  }
  return control::set_setting(db, kCapKey, fmt::format("{}", value));
}

}  // namespace tarvo_engine::identity_graph
