// engine/mcp/writes/dispatch.hpp: the one entry of the 36 write tools, with
// the two-step approval of the changes that wait for the user.
//
//   auto first = co_await writes::dispatch(client, "pause_source", args, chat);
//   // {"decision_id": D, "decisionId": D, "status": "pending", "approve_url": "qel://approvals/D", "message": …}
//   args["decision_id"] = D;   // once the user approved D in the qel app
//   auto done = co_await writes::dispatch(client, "pause_source", args, chat);
//   // the change's answer, made once
//
// `decision_id` is taken out of the arguments before anything reads them.
// A tool that acts at once refuses one; a tool that waits for approval is
// planned on every call (reads only), records a pending decision on the
// first call and, on the repeat, asks the engine to use the decision and
// then makes the planned change. The decision binds the tool, its recorded
// arguments and the plan's digest; the engine alone decides whether it may
// be used, once. A tool that needs no approval acts in the call itself; an
// app operation or destination action that the app or connector declares
// free of it, or a dry run, runs at once without a decision. A tool whose
// engine family cannot act yet answers so before any request. Nothing is
// kept between calls, which may run at once.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "engine/mcp/client.hpp"

namespace tarvo_engine::mcp::writes {

using WriteOutcome = std::expected<JsonValue, std::string>;

boost::asio::awaitable<WriteOutcome> dispatch(EngineClient client, std::string tool, JsonValue arguments,
                                              std::optional<std::string> chat);

// Takes `decision_id` out of the object (its last member moves into its
// place): none when absent or null, the text unchanged when not blank,
// else "decision_id must be the id a previous call returned.".
std::expected<std::optional<std::string>, std::string> take_decision_id(nlohmann::ordered_json& arguments);

// How a write tool acts.
enum class Road { AtOnce, Approval, DirectThenApproval };
std::optional<Road> road(std::string_view tool);

// A write tool whose engine family answers 501, with one binding of it
// that still does.
struct UnservedFamily {
  std::string_view tool, method, path;
};
std::span<const UnservedFamily> unserved_families();
// "{} is not available yet in this qel engine. Nothing was changed." for a
// tool of such a family, or a name outside the 36; none when the tool can
// act.
std::optional<std::string> unserved(std::string_view tool);

}  // namespace tarvo_engine::mcp::writes
