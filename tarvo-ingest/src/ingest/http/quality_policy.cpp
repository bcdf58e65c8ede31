#include "ingest/http/quality_policy.hpp"

#include <nlohmann/json.hpp>

namespace tarvo_ingest::quality {

std::expected<std::optional<Policy>, std::string> Policy::of(const nlohmann::ordered_json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find("on_failure");
  if (it == settings.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "warn") return Policy{Warn};
    if (s == "block") return Policy{Block};
    if (s == "none") return Policy{None};
  }
  return std::unexpected(std::string("on_failure must be warn, block or none"));
}

std::string_view Policy::name() const {
  switch (kind) {
    case Warn:
      return "warn";
    case Block:
      return "block";
    case None:
      return "none";
  }
  return "none";
}

}  // namespace tarvo_ingest::quality
