#include "engine/mcp/writes/post_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/writes/checks.hpp"
#include "engine/mcp/writes/encode.hpp"
#include "engine/mcp/writes/plan.hpp"

namespace tarvo_engine::mcp::writes {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

boost::asio::awaitable<std::expected<JsonValue, std::string>> save_post(EngineClient client, std::string_view tool,
                                                                        const Json& arguments) {
  auto write = post_write(tool, JsonValue(arguments));
  if (!write) co_return std::unexpected(std::move(write.error()));
  if (tool != "update_post") {
    auto made = co_await client.post("/v1/social/posts", std::move(write->body));
    if (!made) co_return std::unexpected(change_error(made.error(), "POST", "/v1/social/posts", made.error().message));
    co_return post_answer(*made);
  }
  std::string path = fmt::format("/v1/social/posts/{}", segment(write->post_id));
  auto changed = co_await client.patch(path, std::move(write->body));
  if (!changed) {
    co_return std::unexpected(
        change_error(changed.error(), "PATCH", path, changed.error().about("post", write->post_id)));
  }
  co_return post_answer(*changed);
}

boost::asio::awaitable<Planned> plan_post(EngineClient client, std::string_view tool, const Json& arguments,
                                          PostClocks clocks) {
  bool schedule = tool == "schedule_post";
  auto ok = schedule ? only(arguments, {"postId", "expected_revision", "at"})
                     : only(arguments, {"postId", "expected_revision"});
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto given = required(arguments, "postId");
  if (!given) co_return std::unexpected(std::move(given.error()));
  std::string id(*given);
  auto expected = revision(arguments);
  if (!expected) co_return std::unexpected(std::move(expected.error()));
  std::string path = fmt::format("/v1/social/posts/{}", segment(id));
  auto post = co_await client.get(path);
  if (!post) co_return std::unexpected(post.error().about("post", id));
  if (auto fits = check_post(tool, *post, *expected); !fits) co_return std::unexpected(std::move(fits.error()));

  WritePlan plan;
  WriteOperation& op = plan.operation;
  if (tool == "publish_post") {
    plan.title = publish_post_label(*post);
    op.kind = WriteKind::SocialPostAction;
    op.path = path + "/post-now";
    op.body = publish_body(*expected);
    op.shape = post_answer;
    co_return plan;
  }
  if (!schedule) {
    plan.title = delete_post_label(*post);
    op.kind = WriteKind::DeleteSocialPost;
    op.id = id;
    op.revision = *expected;
    co_return plan;
  }
  auto at_text = required(arguments, "at");
  if (!at_text) co_return std::unexpected(std::move(at_text.error()));
  auto at = schedule_time(*at_text, clocks);
  if (!at) co_return std::unexpected(std::move(at.error()));
  auto settings = co_await client.get("/v1/settings");
  if (!settings) co_return std::unexpected(std::move(settings.error().message));
  plan.title = schedule_post_label(*post, *at, shown_zone(*settings, clocks));
  op.kind = WriteKind::SocialPostAction;
  op.path = path + "/schedule";
  op.body = schedule_body(*at, *expected);
  op.shape = post_answer;
  co_return plan;
}

}  // namespace tarvo_engine::mcp::writes
