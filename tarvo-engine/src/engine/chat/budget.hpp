// engine/chat/budget.hpp: the rules that keep an own-key turn's conversation
// inside its character budget, and those of its retries and repeated tool
// failures. Pure: no I/O, every value the caller's.
//
//   auto text = truncate_tool_result(output, 16000);   // the text the model gets back
//   compact_anthropic_history(messages, 2, 1200);       // older tool steps shrink
//   auto wait = parse_retry_after(headers, std::chrono::seconds(15));
//   if (guard.record("query_warehouse", output, true)) stop_retrying();
//
// Every length counts characters (Unicode scalar values), never bytes, and
// every serialisation is compact JSON with keys in their order.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/json_value.hpp"
#include "engine/http_client/http_client.hpp"

namespace tarvo_engine::chat::byok {

using tarvo_contracts::JsonValue;

// The result's compact JSON when it fits, else its row form (the fields that
// fit, then as many whole rows as fit) or its preview form.
std::string truncate_tool_result(const JsonValue& result, std::size_t budget);
// A text longer than the budget cut as the JSON it holds, or as a JSON string.
std::string shrink_text(std::string_view text, std::size_t budget);
// Shrinks the tool results of all but the newest `keep` tool steps of an
// Anthropic Messages list (a JSON array), in place.
void compact_anthropic_history(JsonValue& messages, std::size_t keep, std::size_t budget);
// The same for a Chat Completions list, where a step is a run of tool messages.
void compact_openai_history(JsonValue& messages, std::size_t keep, std::size_t budget);
// The notice alone when the answer is blank, else the answer, a blank line
// and the notice.
void append_notice(std::string& answer, std::string_view notice);
// The first Retry-After header's seconds (fractions allowed), at most `cap`;
// none for an HTTP date, a negative or non-finite number or a byte outside
// visible ASCII and tab.
std::optional<std::chrono::nanoseconds> parse_retry_after(const std::vector<http_client::Header>& headers,
                                                          std::chrono::nanoseconds cap);
// Characters of a UTF-8 text.
std::size_t chars(std::string_view text);

// Notices when the model keeps making the same failing tool call.
class RepeatErrorGuard {
 public:
  // True at the third failure in a row of one tool with one error text
  // (ASCII case ignored); a success or another failure starts again.
  bool record(std::string_view name, const JsonValue& output, bool is_error);

 private:
  std::optional<std::pair<std::string, std::string>> last_;
  std::size_t count_ = 0;
};

}  // namespace tarvo_engine::chat::byok
