// token_holder.hpp: a token holder for tests of the HTTP layer alone, with a
// fixed token and no renewal of its own.
//
//   auto holder = std::make_shared<test_support::FixedTokens>("at");
//   holder->session = http::SigningSession{…};   // signs as a sign-in service session
//   f.client.credentials = holder;
#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "ingest/http/credentials.hpp"

namespace test_support {

class FixedTokens : public tarvo_ingest::http::TokenHolder {
 public:
  explicit FixedTokens(std::string token, std::string provider = "Shop")
      : token_(std::move(token)), provider_(std::move(provider)) {}

  boost::asio::awaitable<std::expected<void, tarvo_ingest::error::IngestError>> fresh(
      std::optional<std::string>) override {
    co_return std::expected<void, tarvo_ingest::error::IngestError>{};
  }
  std::string access_token() const override {
    std::lock_guard l(mutex_);
    return exchanged_.value_or(token_);
  }
  std::string held_access_token() const override {
    std::lock_guard l(mutex_);
    return token_;
  }
  std::optional<std::string> exchanged() const override {
    std::lock_guard l(mutex_);
    return exchanged_;
  }
  void set_exchanged(std::string token) override {
    std::lock_guard l(mutex_);
    exchanged_ = std::move(token);
  }
  tarvo_ingest::limits::Permits& exchange_lock() override { return exchange_; }
  const std::string& provider_name() const override { return provider_; }
  std::optional<tarvo_ingest::http::SigningSession> signing() const override { return session; }

  void set_token(std::string token) {
    std::lock_guard l(mutex_);
    token_ = std::move(token);
  }

  std::optional<tarvo_ingest::http::SigningSession> session;

 private:
  mutable std::mutex mutex_;
  std::string token_;
  std::optional<std::string> exchanged_;
  std::string provider_;
  tarvo_ingest::limits::Permits exchange_{1};
};

}  // namespace test_support
