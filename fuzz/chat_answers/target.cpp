// Fuzz target: what an own-key chat turn reads from its provider and its
// tools. The first byte picks the reader and the next two a character
// budget; the rest is the text. A models answer (Anthropic, OpenAI,
// OpenRouter) gives a list, Anthropic's with exactly one default when it
// has any model; a tool's result, or a text, cut to the budget holds at
// most that many characters and is the compact JSON itself when that fits;
// a conversation compacted keeps its messages; a Retry-After value waits
// between none and the cap.
#include "fuzz/target.hpp"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "engine/chat/budget.hpp"
#include "engine/chat/models.hpp"

namespace {

namespace chat = tarvo_engine::chat;
using Json = nlohmann::ordered_json;

// The text as JSON, as the turn reads its provider's answers: none past the
// nesting the engine reads, or when it is not JSON.
Json json_of(std::string_view text) {
  if (decode::nests_deeper_than(text, decode::kOutsideNesting)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

void check_models(const std::vector<chat::models::ChatModel>& list, bool one_default) {
  std::size_t defaults = 0;
  for (const auto& m : list) defaults += m.is_default;
  if (one_default && !list.empty() && defaults != 1) std::abort();
  (void)chat::models::to_json(list).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  if (input.size() < 3) return;
  const unsigned which = static_cast<unsigned char>(input[0]) % 7;
  const std::size_t budget =
      (static_cast<std::size_t>(static_cast<unsigned char>(input[1])) << 8 | static_cast<unsigned char>(input[2])) %
      20000;
  const std::string_view text = input.substr(3);
  switch (which) {
    case 0:
    case 1:
    case 2: {
      Json answer = json_of(text);
      if (answer.is_discarded()) return;
      if (which == 0) check_models(chat::models::claude_models(answer), true);
      if (which == 1) check_models(chat::models::openai_models(answer), false);
      if (which == 2) check_models(chat::models::openrouter_models(answer), false);
      volatile std::size_t family = chat::models::model_family(text).size();
      (void)family;
      return;
    }
    case 3: {
      Json result = json_of(text);
      if (result.is_discarded()) result = Json(std::string(text));
      const std::string whole = result.dump(-1, ' ', false, Json::error_handler_t::replace);
      const std::string cut = chat::byok::truncate_tool_result(result, budget);
      if (chat::byok::chars(cut) > budget) std::abort();                     // the cut fits its budget
      if (chat::byok::chars(whole) <= budget && cut != whole) std::abort();  // what fits is kept whole
      return;
    }
    case 4: {
      const std::string cut = chat::byok::shrink_text(text, budget);
      if (chat::byok::chars(cut) > budget) std::abort();
      if (chat::byok::chars(text) <= budget && cut != text) std::abort();
      return;
    }
    case 5: {
      Json messages = json_of(text);
      if (messages.is_discarded()) return;
      const std::size_t keep = budget % 4;
      chat::byok::JsonValue anthropic(messages);
      chat::byok::compact_anthropic_history(anthropic, keep, budget);
      chat::byok::JsonValue openai(messages);
      chat::byok::compact_openai_history(openai, keep, budget);
      for (const auto* list : {&anthropic.get(), &openai.get()}) {
        if (list->type() != messages.type()) std::abort();
        if (messages.is_array() && list->size() != messages.size()) std::abort();  // no message lost
      }
      return;
    }
    default: {
      const auto cap = std::chrono::nanoseconds(std::chrono::seconds(1 + budget % 60));
      std::vector<tarvo_engine::http_client::Header> headers{{"Retry-After", std::string(text)}};
      auto wait = chat::byok::parse_retry_after(headers, cap);
      if (wait && (wait->count() < 0 || *wait > cap)) std::abort();
      return;
    }
  }
}
