#include "engine/chat/refusal.hpp"

namespace tarvo_engine::chat {

errs::Error refusal(std::uint16_t status, std::string message) {
  std::string text = message;
  return errs::Error::with(Refusal{std::move(message), status}, std::move(text));
}

const Refusal* as_refusal(const errs::Error& error) { return error.find<Refusal>(); }

errs::Error no_such_chat() { return refusal(404, "No such chat."); }

errs::Error needs_anthropic_key() { return refusal(409, "Add an Anthropic API key in Settings ▸ AI to use Claude."); }

errs::Error task_refusal(const control::TaskError& error) {
  switch (error.kind) {
    case control::TaskErrorKind::NotFound:
      return refusal(404, error.message());
    case control::TaskErrorKind::Invalid:
    case control::TaskErrorKind::Conflict:
      return refusal(409, error.message());
    case control::TaskErrorKind::Database:
      break;
  }
  return error.error;
}

std::string error_text(const errs::Error& error) {
  if (const Refusal* r = as_refusal(error)) return r->message;
  return error.chain(": ");
}

unsigned answer_status(const Refusal& refusal) {
  return refusal.status >= 100 && refusal.status <= 999 ? refusal.status : 409;
}

}  // namespace tarvo_engine::chat
