#include "ingest/http/credentials.hpp"

#include <mutex>

namespace tarvo_ingest::oauth {

Credentials::Credentials(CredentialsKind kind_, std::string service_, std::string display_name_, SignIn sign_in_,
                         TokenSet tokens)
    : kind(kind_),
      service(std::move(service_)),
      display_name(std::move(display_name_)),
      sign_in(std::move(sign_in_)),
      tokens_(std::move(tokens)) {}

Credentials::~Credentials() = default;

std::string Credentials::access_token() const {
  std::shared_lock l(mutex_);
  return exchanged_ ? *exchanged_ : tokens_.access_token;
}

TokenSet Credentials::tokens() const {
  std::shared_lock l(mutex_);
  return tokens_;
}

void Credentials::set_tokens(TokenSet tokens) {
  std::unique_lock l(mutex_);
  tokens_ = std::move(tokens);
}

std::optional<std::string> Credentials::exchanged() const {
  std::shared_lock l(mutex_);
  return exchanged_;
}

void Credentials::set_exchanged(std::optional<std::string> token) {
  std::unique_lock l(mutex_);
  exchanged_ = std::move(token);
}

}  // namespace tarvo_ingest::oauth
