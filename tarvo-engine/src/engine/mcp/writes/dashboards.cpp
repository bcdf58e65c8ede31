#include "engine/mcp/writes/dashboards.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/writes/checks.hpp"
#include "engine/mcp/writes/encode.hpp"
#include "engine/mcp/writes/json_reads.hpp"
#include "engine/mcp/writes/plan.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::writes {

using namespace reads;

namespace {

using Json = nlohmann::ordered_json;
using Outcome = std::expected<JsonValue, std::string>;

// `cards` and then `context` of the arguments, when given, replace the
// configuration's.
void take_cards_and_context(Json& config, const Json& arguments) {
  for (const char* key : {"cards", "context"}) {
    if (const Json* v = member(arguments, key)) config[key] = *v;
  }
}

Json result_of(const Json& answer, std::string id, Json revision, std::string message) {
  return Json{{"id", id},
              {"presentationId", id},
              {"chatId", copy_or_null(answer, "chatId")},
              {"title", copy_or_null(answer, "title")},
              {"description", copy_or_null(answer, "description")},
              {"config", copy_or_null(answer, "config")},
              {"revision", std::move(revision)},
              {"savedReportId", copy_or_null(answer, "savedReportId")},
              {"message", std::move(message)}};
}

boost::asio::awaitable<Outcome> present(EngineClient client, std::optional<std::string> chat, const Json& arguments,
                                        const WallClock& clock) {
  if (auto ok = only(arguments, {"title", "description", "config", "cards", "context"}); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto given = required(arguments, "title");
  if (!given) co_return std::unexpected(std::move(given.error()));
  std::string title(text::trim_unicode(*given));
  auto description = text(arguments, "description");
  if (!description) co_return std::unexpected(std::move(description.error()));
  Json config = Json::object();
  if (const Json* c = member(arguments, "config")) {
    if (!c->is_object()) co_return std::unexpected("config must be a JSON object.");
    config = *c;
  }
  take_cards_and_context(config, arguments);
  const Json* cards = member(config, "cards");
  if (!cards || !cards->is_array() || cards->empty()) {
    co_return std::unexpected("present_dashboard requires at least one card in `cards` or `config.cards`.");
  }
  JsonValue checked(std::move(config));
  if (auto done = normalize_cards(checked, clock); !done) co_return std::unexpected(std::move(done.error()));
  if (auto ok = co_await check_cards(client, checked); !ok) co_return std::unexpected(std::move(ok.error()));
  Json body = {{"chatId", chat ? Json(*chat) : Json()},
               {"title", title},
               {"description", *description ? std::string(**description) : std::string()},
               {"config", std::move(checked.get())}};
  auto made = co_await client.post("/v1/chats/presentations", JsonValue(std::move(body)));
  if (!made) {
    co_return std::unexpected(change_error(made.error(), "POST", "/v1/chats/presentations", made.error().message));
  }
  const Json& a = made->get();
  const Json* shown = member(a, "config");
  std::size_t count = 0;
  if (shown) {
    const Json* listed = member(*shown, "cards");
    count = listed && listed->is_array() ? listed->size() : 0;
  }
  const auto* id = text_member(a, "id");
  co_return result_of(a, id ? *id : std::string(), copy_or_null(a, "revision"),
                      fmt::format("Presented \"{}\" ({} card{}) inline in chat.", title, count, count == 1 ? "" : "s"));
}

boost::asio::awaitable<Outcome> edit(EngineClient client, std::optional<std::string> chat, const Json& arguments,
                                     const WallClock& clock) {
  if (auto ok = only(arguments, {"presentationId", "title", "description", "config", "cards", "context", "add_card",
                                 "update_card", "remove_card_id", "reorder_card_ids"});
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto given = required(arguments, "presentationId");
  if (!given) co_return std::unexpected(std::move(given.error()));
  std::string id(text::trim_unicode(*given));
  if (id.find('/') != std::string::npos || id.find("..") != std::string::npos) {
    co_return std::unexpected("Invalid presentationId.");
  }
  std::string path = fmt::format("/v1/chats/presentations/{}", segment(id));
  auto stored = co_await client.get(path);
  if (!stored) co_return std::unexpected(std::move(stored.error().message));
  // A chat edits only its own presentations.
  const auto* owner = text_member(stored->get(), "chatId");
  if (chat && owner && *owner != *chat) co_return std::unexpected("This presentation belongs to another chat.");
  const Json* c = member(arguments, "config");
  if (!c) c = member(stored->get(), "config");
  Json config = c ? *c : Json::object();
  if (!config.is_object()) co_return std::unexpected("config must be a JSON object.");
  take_cards_and_context(config, arguments);
  JsonValue edited(std::move(config));
  if (member(arguments, "config") || member(arguments, "cards")) {
    if (auto done = normalize_cards(edited, clock); !done) co_return std::unexpected(std::move(done.error()));
  }
  if (auto done = edit_cards(edited, JsonValue(arguments), clock); !done)
    co_return std::unexpected(std::move(done.error()));
  if (auto ok = co_await check_cards(client, edited); !ok) co_return std::unexpected(std::move(ok.error()));
  auto body = config_change(JsonValue(arguments), "title", std::move(edited));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto changed = co_await client.patch(path, std::move(*body));
  if (!changed) co_return std::unexpected(change_error(changed.error(), "PATCH", path, changed.error().message));
  const Json& a = changed->get();
  std::int64_t revision = whole_number(member(a, "revision")).value_or(1);
  const auto* shown_id = text_member(a, "id");
  const auto* shown_title = text_member(a, "title");
  co_return result_of(
      a, shown_id ? *shown_id : id, revision,
      fmt::format("Updated inline presentation \"{}\" (revision {}).", shown_title ? *shown_title : "", revision));
}

}  // namespace

boost::asio::awaitable<Outcome> save_presentation(EngineClient client, std::optional<std::string> chat,
                                                  std::string_view tool, const Json& arguments, WallClock clock) {
  if (tool == "present_dashboard") co_return co_await present(std::move(client), std::move(chat), arguments, clock);
  co_return co_await edit(std::move(client), std::move(chat), arguments, clock);
}

}  // namespace tarvo_engine::mcp::writes
