#include "engine/sign_in/tokens.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/sources.hpp"
#include "engine/secrets/secret_store.hpp"

namespace tarvo_engine::sign_in {
namespace {

using tarvo_ingest::error::ErrorKind;
using tarvo_ingest::error::IngestError;
using tarvo_ingest::oauth::Tokens;

// The secret store's own failure (a locked Keychain, a disk error): the
// engine's, never the provider's refusal of the credentials, which would
// mark the source refused and stop its scheduled syncs.
IngestError store_error(std::string_view what, const errs::Error& error) {
  return IngestError{ErrorKind::Internal, fmt::format("Could not {} the sign-in tokens: {}", what, error.chain())};
}

}  // namespace

KeychainTokens::KeychainTokens(std::shared_ptr<secrets::SecretStore> store, std::string key)
    : store_(std::move(store)), key_(std::move(key)) {}

std::expected<void, IngestError> KeychainTokens::save(const Tokens& tokens) {
  auto current = store_->load(key_);
  if (!current) {
    // No record: its source or destination was removed while a renewal was
    // under way. Writing one would keep the credentials of something that
    // is gone, and nothing would ever remove them.
    if (secrets::is_missing(current.error())) {
      return std::unexpected(
          IngestError{ErrorKind::Credential, "Could not keep the sign-in tokens: their credentials were removed."});
    }
    // Writing without the stored values would drop the source's other secrets.
    return std::unexpected(store_error("keep", current.error()));
  }
  secrets::CredentialSet set = std::move(*current);
  merge_tokens(set, tokens);
  if (auto saved = store_->save(key_, set); !saved) return std::unexpected(store_error("keep", saved.error()));
  return {};
}

std::expected<std::optional<Tokens>, IngestError> KeychainTokens::load() {
  auto current = store_->load(key_);
  if (!current) {
    if (secrets::is_missing(current.error())) return std::optional<Tokens>();
    return std::unexpected(store_error("read", current.error()));
  }
  return Tokens::from_secrets(*current);
}

HeldTokens::HeldTokens(std::string key, std::optional<Tokens> tokens)
    : key_(std::move(key)), tokens_(std::move(tokens)) {}

std::expected<void, IngestError> HeldTokens::save(const Tokens& tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = tokens;
  return {};
}

std::expected<std::optional<Tokens>, IngestError> HeldTokens::load() { return latest(); }

std::optional<Tokens> HeldTokens::latest() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

void merge_tokens(nlohmann::ordered_json& record, const Tokens& tokens) {
  const auto fresh = tokens.to_secrets();
  for (const auto& [k, v] : fresh.items()) record[k] = v;
}

std::string source_record(std::string_view source_id) { return fmt::format("source:{}", source_id); }

std::expected<connectors::SignInRoute, connectors::ConnectorError> for_source(
    const connectors::EndpointOverrides& overrides, std::shared_ptr<secrets::SecretStore> store,
    const control::sources::Source& source) {
  return connectors::service_route(overrides,
                                   std::make_shared<KeychainTokens>(std::move(store), source_record(source.id)));
}

}  // namespace tarvo_engine::sign_in
