// memory_token_store.hpp: a token store held in memory, for renewal tests.
//
//   auto store = std::make_shared<test_support::MemoryTokenStore>("source-1");
//   store->put(tokens);                  // what the record holds now
//   store->fail_saves("The Keychain did not answer.");
//   store->saved();                      // every set saved, in order
//
// Stores made with one key stand for one source's record. Threads: every
// member may be called from any thread.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/oauth/token_store.hpp"

namespace test_support {

class MemoryTokenStore final : public tarvo_ingest::oauth::TokenStore {
 public:
  explicit MemoryTokenStore(std::string key = "source-1") : key_(std::move(key)) {}

  std::expected<void, tarvo_ingest::error::IngestError> save(const tarvo_ingest::oauth::Tokens& tokens) override;
  std::expected<std::optional<tarvo_ingest::oauth::Tokens>, tarvo_ingest::error::IngestError> load() override;
  std::string key() const override { return key_; }

  void put(std::optional<tarvo_ingest::oauth::Tokens> tokens);
  // Saves fail with this message (kind internal) from now on; none: they succeed.
  void fail_saves(std::optional<std::string> message);
  std::vector<tarvo_ingest::oauth::Tokens> saved() const;
  std::size_t loads() const;

 private:
  mutable std::mutex mutex_;
  std::string key_;
  std::optional<tarvo_ingest::oauth::Tokens> current_;
  std::optional<std::string> failure_;
  std::vector<tarvo_ingest::oauth::Tokens> saved_;
  std::size_t loads_ = 0;
};

}  // namespace test_support
