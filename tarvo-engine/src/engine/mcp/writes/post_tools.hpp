// engine/mcp/writes/post_tools.hpp: the social post tools as they are called:
// saving a draft at once, and the plans of scheduling, publishing and
// deleting a post once the user approves.
//
//   auto saved = co_await writes::save_post(client, "update_post", args);   // the post answer
//   auto plan = co_await writes::plan_post(client, "schedule_post", args);
//   // "Schedule a post for 2 Dec 2026, 09:00 (Australia/Sydney)\n…": POST …/schedule {at, expectedRevision}
//
// The engine cannot act on posts yet, so the dispatcher answers for these
// tools before any of this runs; they are whole here for when it can. Each
// checks the arguments before any request; planning makes only reads.
#pragma once
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/mcp/client.hpp"
#include "engine/mcp/writes/plan.hpp"
#include "engine/mcp/writes/posts.hpp"

namespace tarvo_engine::mcp::writes {

// save_post, or update_post (the tool named exactly so).
boost::asio::awaitable<std::expected<JsonValue, std::string>> save_post(EngineClient client, std::string_view tool,
                                                                        const nlohmann::ordered_json& arguments);

// schedule_post, publish_post or delete_post (any other name).
boost::asio::awaitable<Planned> plan_post(EngineClient client, std::string_view tool,
                                          const nlohmann::ordered_json& arguments, PostClocks clocks = {});

}  // namespace tarvo_engine::mcp::writes
