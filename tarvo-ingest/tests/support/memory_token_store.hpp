// memory_token_store.hpp: a token store held in memory, for renewal tests.
//
//   auto store = std::make_shared<test_support::MemoryTokenStore>("source-1");
//   store->put(tokens);                  // what the record holds now
//   store->fail_saves("The Keychain did not answer.");
//   store->saved();                      // every set saved, in order
//   auto other = store->view();          // another store object of the same record
//
// Stores made with one key stand for one source's record. Threads: every
// member may be called from any thread.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/oauth/token_store.hpp"

namespace test_support {

class MemoryTokenStore final : public tarvo_ingest::oauth::TokenStore {
 public:
  explicit MemoryTokenStore(std::string key = "source-1") : key_(std::move(key)), record_(std::make_shared<Record>()) {}
  std::shared_ptr<MemoryTokenStore> view() const;

  std::expected<void, tarvo_ingest::error::IngestError> save(const tarvo_ingest::oauth::Tokens& tokens) override;
  std::expected<std::optional<tarvo_ingest::oauth::Tokens>, tarvo_ingest::error::IngestError> load() override;
  std::string key() const override { return key_; }

  void put(std::optional<tarvo_ingest::oauth::Tokens> tokens);
  // Saves fail with this message (kind internal) from now on; none: they succeed.
  void fail_saves(std::optional<std::string> message);
  std::vector<tarvo_ingest::oauth::Tokens> saved() const;
  std::size_t loads() const;

 private:
  struct Record {
    std::mutex mutex;
    std::optional<tarvo_ingest::oauth::Tokens> current;
    std::optional<std::string> failure;
    std::vector<tarvo_ingest::oauth::Tokens> saved;
    std::size_t loads = 0;
  };
  std::string key_;
  std::shared_ptr<Record> record_;
};

}  // namespace test_support
