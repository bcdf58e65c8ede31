#include "engine/mcp/writes/digest.hpp"

#include <nlohmann/json.hpp>

#include "ingest/catalog/connector.hpp"

namespace tarvo_engine::mcp::writes {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

Json masked(Json value) {
  if (!value.is_object()) return value;
  auto it = value.find("secrets");
  if (it == value.end() || it->is_null()) return value;
  // Whatever shape it was given in, a secret is never kept as written.
  if (!it->is_object()) {
    *it = "[redacted]";
    return value;
  }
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
                // The secrets a decision may not keep are what the change runs
                // with: the digest holds them, hashed, so that an approval given
                // for one value does not run with another.
                {"body", request.body.get()},
                {"pins", plan.pins.get()}};
  // The plain json type keeps object keys in a std::map, so converting to
  // it sorts them at every depth.
  return tarvo_ingest::catalog::sha256_hex(
      nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tarvo_engine::mcp::writes
