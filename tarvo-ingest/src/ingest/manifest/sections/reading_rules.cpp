#include "ingest/manifest/sections/reading_rules.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo_ingest::manifest {

std::string problem_text(const decode::Error& e) { return fmt::format("{}: {}", e.path_text(), e.message); }

bool decode_any_json(decode::Context& c, const decode::Node& n, std::shared_ptr<const nlohmann::ordered_json>& out) {
  nlohmann::ordered_json j;
  if (!decode::decode_json(c, n, j)) return false;
  out = std::make_shared<const nlohmann::ordered_json>(std::move(j));
  return true;
}

}  // namespace tarvo_ingest::manifest
