// engine/api/chat_routes.hpp: the chats of the engine API: chats and their
// messages, stop, attached files, presentations, the to-dos' runs in a new
// chat, and one own-key turn for a caller that keeps its conversation.
//
// Every handler's work runs on the blocking pool. The routes of chats,
// attachments and task runs first check that chat is on (403 "Chat is off.
// Turn it on in Settings ▸ AI.") and answer a refusal with its own status
// (409 outside 100 to 999), anything else 500. The presentation routes work
// whether chat is on or off; the own-key turn route answers every failure
// of its turn 502.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api::chat_routes {

std::vector<Binding> bindings();
// The set-up routes: engines, models, and the own-key providers' keys.
std::vector<Binding> setup_bindings();

// An uploaded file that may be attached: its stored name and its type.
struct ValidAttachment {
  std::string filename;
  std::string mime_type;
};
// Images and PDFs by their first bytes, text files by their name's
// extension; a refusal (400 or 413) for anything else.
std::expected<ValidAttachment, errs::Error> validate_attachment(std::string_view filename, std::string_view bytes);

// A window of a text's lines: at most `max_lines` (0 counts as 1, at most
// 1000) from `offset`, at most 32,768 bytes unless its first line alone is
// longer.
struct TextWindow {
  std::uint64_t offset = 0;
  std::uint64_t lines_returned = 0;
  std::uint64_t total_lines = 0;
  bool truncated = false;
  std::string text;
};
TextWindow text_window(std::string_view text, std::uint64_t offset, std::uint64_t max_lines);

}  // namespace tarvo_engine::api::chat_routes
