// ingest/oauth/token_store.hpp: where a renewed token set is kept for later jobs.
//
//   class SecretRecordStore final : public oauth::TokenStore { … };
//   auto saved = store->save(tokens);      // blocks: callers run it on the blocking pool
//   auto now = store->load();              // the set stored at this moment, if any
//
// `key` names the stored record: every Credentials whose store has the same
// key renews one at a time, and reads the stored set again before it renews,
// so a rotated refresh token written by one job is what the next renewal
// sends. Threads: implementations are shared by reference count and called
// from any thread; calls may block (the Keychain, a file).
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "ingest/error/ingest_error.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_ingest::oauth {

class TokenStore {
 public:
  virtual ~TokenStore();
  virtual std::expected<void, error::IngestError> save(const Tokens& tokens) = 0;
  // None when the record holds no usable set.
  virtual std::expected<std::optional<Tokens>, error::IngestError> load() = 0;
  // The same text for every store of one source's record.
  virtual std::string key() const = 0;
};

}  // namespace tarvo_ingest::oauth
