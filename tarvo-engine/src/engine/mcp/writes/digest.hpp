// engine/mcp/writes/digest.hpp: what a decision records of a call, and the
// digest that binds an approval to the change that was shown.
//
//   auto recorded = writes::recorded_arguments("infer_connector_schema", args);
//   // {"id": "c1", "secrets": {"token": "[redacted]"}}
//   auto digest = writes::plan_digest("pause_source", plan);  // 64 hex digits
//
// A decision is stored and shown, so no secret value reaches it: the
// members of a `secrets` object keep their keys and read "[redacted]". The
// digest is the SHA-256 of the canonical JSON (keys sorted at every depth)
// of the tool, the plan's title, its request's method, path and body (with
// the secret values as sent, which the decision's arguments hide) and its
// pins, so a change that differs in any of them after approval no longer
// matches the approved one.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/mcp/writes/plan.hpp"

namespace tarvo_engine::mcp::writes {

// The object with each member of its `secrets` object, when that is an
// object, replaced by "[redacted]".
nlohmann::ordered_json masked(nlohmann::ordered_json value);

// The arguments a decision records: masked for infer_connector_schema,
// unchanged for every other tool.
nlohmann::ordered_json recorded_arguments(std::string_view tool, const nlohmann::ordered_json& arguments);

std::string plan_digest(std::string_view tool, const WritePlan& plan);

}  // namespace tarvo_engine::mcp::writes
