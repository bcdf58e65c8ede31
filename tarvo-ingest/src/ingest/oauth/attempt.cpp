#include "ingest/oauth/attempt.hpp"

#include <optional>

#include <fmt/format.h>

#include "ingest/http/form.hpp"
#include "ingest/http/url.hpp"
#include "ingest/oauth/pkce.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::oauth {

using error::ErrorKind;
using error::IngestError;

namespace {

// The value of the first pair with exactly this name, decoded.
std::optional<std::string> first_value(const http::Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Attempt, IngestError> Attempt::create(std::string service) {
  // The state is drawn before the verifier.
  auto state = random_text();
  if (!state)
    return std::unexpected(IngestError{ErrorKind::Transient, fmt::format("PKCE RNG failed: {}", state.error())});
  auto verifier = random_text();
  if (!verifier) {
    return std::unexpected(IngestError{ErrorKind::Transient, fmt::format("PKCE RNG failed: {}", verifier.error())});
  }
  return Attempt{.service = std::move(service),
                 .state = std::string(kStatePrefix) + *state,
                 .verifier = std::move(*verifier),
                 .access = {}};
}

Attempt Attempt::with_access(std::vector<std::string> names) && {
  access = std::move(names);
  return std::move(*this);
}

std::string Attempt::challenge() const { return challenge_of(verifier); }

std::string Attempt::redirect() const { return fmt::format("tarvo://oauth/{}", service); }

std::expected<std::string, IngestError> Attempt::code(std::string_view returned_url) const {
  auto url = http::parse_url(returned_url);
  if (!url) return std::unexpected(IngestError{ErrorKind::Config, "The sign-in came back with an unreadable link."});
  // A code handed over from another address (a page that took the browser's
  // return) never goes on to the exchange.
  auto own = http::parse_url(redirect());
  if (!own || url->scheme != own->scheme || url->user != own->user || url->password != own->password ||
      url->host != own->host || url->port != own->port || url->path != own->path) {
    return std::unexpected(IngestError{
        ErrorKind::Auth, "The sign-in came back to another address than the one it was started with. Start it again."});
  }
  auto pairs = http::form_pairs(url->query);
  // The state is checked first, so nothing of a foreign return is reported.
  auto returned_state = first_value(pairs, "state");
  if (!returned_state || *returned_state != state) {
    return std::unexpected(IngestError{ErrorKind::Auth, "The sign-in came back for another attempt. Start it again."});
  }
  if (auto error = first_value(pairs, "error")) {
    auto description = first_value(pairs, "error_description");
    return std::unexpected(IngestError{
        ErrorKind::Auth, fmt::format("The sign-in was not completed: {}", description ? *description : *error)});
  }
  auto code = first_value(pairs, "code");
  if (!code || code->empty()) {
    return std::unexpected(IngestError{ErrorKind::Auth, "The sign-in came back without a code."});
  }
  // The code travels in the exchange's JSON, which holds text only.
  if (!text::valid_utf8(*code)) {
    return std::unexpected(IngestError{ErrorKind::Config, "The sign-in came back with an unreadable link."});
  }
  return *code;
}

}  // namespace tarvo_ingest::oauth
