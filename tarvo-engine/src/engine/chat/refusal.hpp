// engine/chat/refusal.hpp: a chat error meant for the user: a sentence and
// the HTTP status the API answers with.
//
//   return std::unexpected(refusal(409, "The AI is still answering. Wait, or press Stop."));
//   if (const Refusal* r = as_refusal(e)) answer(r->status, r->message);
//   set_chat_status(db, id, "error", error_text(e));   // the sentence, or the whole chain
//
// A refusal travels inside errs::Error as its payload, so every caller tells
// it apart by type, never by its text.
#pragma once
#include <cstdint>
#include <string>

#include "engine/control/task_records.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::chat {

struct Refusal {
  std::string message;
  std::uint16_t status = 409;
};

errs::Error refusal(std::uint16_t status, std::string message);
const Refusal* as_refusal(const errs::Error& error);
// 404 "No such chat.".
errs::Error no_such_chat();
// 409 "Add an Anthropic API key in Settings ▸ AI to use Claude.".
errs::Error needs_anthropic_key();
// NotFound as a 404 refusal, Invalid and Conflict as 409, a database
// failure as its own error.
errs::Error task_refusal(const control::TaskError& error);
// The refusal's sentence, else the error's text with each cause after ": ".
std::string error_text(const errs::Error& error);
// The status the API answers a refusal with: its own from 100 to 999, else 409.
unsigned answer_status(const Refusal& refusal);

}  // namespace tarvo_engine::chat
