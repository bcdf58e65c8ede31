// engine/api/sign_in_routes.hpp: the browser sign-in of a source or a
// destination: start, finish, setup choices read with the new sign-in, and
// reconnecting a saved item to it.
//
//   POST /v1/connectors/{id}/sign-in          -> 201 {"attempt", "url"}: open the url in the browser
//   POST /v1/sign-ins/{attempt}/finish         {"callback": "tarvo://oauth/…?state=…&code=…"}
//   GET  /v1/sign-ins/{attempt}/options/{field} -> {"options": [{"value", "label", "details"?}]}
//   POST /v1/sources/{id}/reconnect            {"signIn": attempt}
//   POST /v1/destinations/{id}/reconnect       {"signIn": attempt}
//
// The sign-in service's address must be https, unless it is the local
// stand-in of a test (the origin the connector's requests are overridden
// to): it receives the authorization code and answers tokens. The code
// exchange follows no redirect. Nothing here writes to disk before a
// reconnect: the tokens live in the attempt (engine/sign_in/sign_ins.hpp).
//
// Threads: the handlers run on the async runtime; control-database and
// secret-store steps go to the blocking pool one at a time.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/sign_in/sign_ins.hpp"

namespace tarvo_ingest::oauth {
struct Tokens;
}
namespace tarvo_ingest::run {
struct Job;
}
namespace tarvo_engine::sign_in {
class HeldTokens;
}

namespace tarvo_engine::api::sign_in_routes {

std::vector<Binding> bindings();

// The connector a sign-in is for, with its role. Sources sign in only to a
// connector of the connector catalog; the engine ships no destination file
// that signs in with a browser.
class Signer {
 public:
  // "Unknown {} {}." (404) for an unknown id, "BigQuery doesn't sign in with
  // a browser." (400) for the BigQuery destination.
  static std::expected<Signer, ApiError> of(sign_in::SignInRole role, std::string_view id);
  sign_in::SignInRole role() const { return role_; }
  const connectors::Connector& connector() const { return connector_; }
  // The connector's display name, setup fields and name field.
  tarvo_ingest::setup::ConnectorInfo info() const;

 private:
  Signer(sign_in::SignInRole role, connectors::Connector connector) : role_(role), connector_(std::move(connector)) {}
  sign_in::SignInRole role_;
  connectors::Connector connector_;
};

// The one-off "sign-in" job (64 MiB) of an attempt: its source is the
// attempt id, its config empty, its secrets the tokens; renewed tokens go
// into the HeldTokens given back.
std::expected<std::pair<std::shared_ptr<tarvo_ingest::run::Job>, std::shared_ptr<sign_in::HeldTokens>>, ApiError>
signed_in_job(EngineState& state, const connectors::Connector& connector, const std::string& attempt,
              const tarvo_ingest::oauth::Tokens& tokens);

// Reads the choices of `field` with the sign-in's tokens and keeps them, with
// any renewed tokens, in the attempt.
boost::asio::awaitable<std::expected<std::vector<tarvo_ingest::setup::Choice>, ApiError>> read_choices(
    EngineState& state, const connectors::Connector& connector, const std::string& attempt,
    const sign_in::SignedIn& signed_in, const std::string& field);

// Whether the sign-in proves the account of the stored item: every account
// value it read is held by `config` with an equal value, and there is at
// least one. Else 409 with the sentence naming both values, or, when no
// value can be compared, "This {kind} can't be matched to the account of
// this sign-in. Add that account as a new {kind}.".
std::expected<void, ApiError> same_account(std::string_view display_name, std::string_view kind,
                                           const nlohmann::ordered_json& config, const sign_in::SignedIn& signed_in);

// The answer of the choices route: {"options": [...]}.
std::string write_options(const std::vector<tarvo_ingest::setup::Choice>& choices);

// Blocking: merges the tokens into the record "source:{id}" (an absent
// record counts as empty; one that cannot be read is not written), then
// stores the access names.
std::expected<void, errs::Error> save_source_sign_in(EngineState& state, std::string_view source_id,
                                                     const tarvo_ingest::oauth::Tokens& tokens,
                                                     const std::vector<std::string>& access);
// Merges the sign-in's tokens into the destination's secret record.
std::expected<void, errs::Error> save_destination_sign_in(EngineState& state, std::string_view destination_id,
                                                          const tarvo_ingest::oauth::Tokens& tokens);

}  // namespace tarvo_engine::api::sign_in_routes
