// Fuzz target: a token endpoint's answer through every token-answer reader,
// and the same text as a stored token set and as an expiry instant.
#include "fuzz/target.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/oauth/answers.hpp"
#include "ingest/oauth/tokens.hpp"

void fuzz::run_one(std::string_view input) {
  using namespace tarvo_ingest::oauth;
  volatile std::size_t seen = 0;
  if (auto a = read_answer<RefreshTokenAnswer>(input)) seen = seen + a->access_token.has_value();
  if (auto a = read_answer<ClientTokenAnswer>(input)) seen = seen + a->access_token.size();
  if (auto a = read_answer<SignInTokenAnswer>(input)) seen = seen + a->refresh_token.size();
  if (auto a = read_answer<SignAnswer>(input)) seen = seen + a->authorization.size();
  if (auto a = read_answer<ControlPlaneAnswer>(input)) seen = seen + a->credentials.size();
  seen = seen + read_refusal<RefreshTokenRefusal>(input).error.size();
  seen = seen + read_refusal<ClientTokenRefusal>(input).error_description.size();
  seen = seen + read_refusal<SignInTokenRefusal>(input).message.size();
  auto doc = nlohmann::ordered_json::parse(input, nullptr, false);
  if (!doc.is_discarded()) {
    if (auto t = Tokens::from_secrets(doc)) {
      // A set read back writes a text that reads again to the same set.
      auto again = Tokens::from_secrets(t->to_secrets());
      if (!again || !(*again == *t)) __builtin_trap();
    }
  }
  if (auto at = parse_rfc3339(input)) {
    if (parse_rfc3339(rfc3339(*at)) != at) __builtin_trap();
  }
}
