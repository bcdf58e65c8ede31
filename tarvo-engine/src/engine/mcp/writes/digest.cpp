#include "engine/mcp/writes/digest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace tarvo_engine::mcp::writes {

namespace {

using Json = nlohmann::ordered_json;

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

Json masked(Json value) {
  if (!value.is_object()) return value;
  auto it = value.find("secrets");
  if (it == value.end() || !it->is_object()) return value;
  for (auto& [key, secret] : it->items()) secret = "[redacted]";
  return value;
}

Json recorded_arguments(std::string_view tool, const Json& arguments) {
  if (tool == "infer_connector_schema") return masked(arguments);
  return arguments;
}

std::string plan_digest(std::string_view tool, const WritePlan& plan) {
  PlannedRequest request = request_of(plan.operation);
  Json shown = {{"tool", tool},
                {"title", plan.title},
                {"method", request.method},
                {"path", request.path},
                {"body", masked(request.body.get())},
                {"pins", plan.pins.get()}};
  // The plain json type keeps object keys in a std::map, so converting to
  // it sorts them at every depth.
  return sha256_hex(nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tarvo_engine::mcp::writes
