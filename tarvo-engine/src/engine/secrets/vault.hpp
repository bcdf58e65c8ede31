// engine/secrets/vault.hpp: all credential sets of one workspace in one item of
// another store, the workspace record.
//
//   Vault vault(bounded, "vault:" + workspace_id, /*moves_old_items=*/true);
//   vault.save("source:1", set);        // one write of the whole record
//   vault.load("source:1");             // from the cache, no Keychain call
//
// The record is a JSON object from item name to credential set. A name the
// record does not hold is looked for once as an old per-item item; when one
// exists it is copied into the record and, with `moves_old_items`, checked
// there and then deleted. Names known to have no old item are remembered
// for the run, so a missing name costs one Keychain read.
//
// Threads: every operation may be called from any thread. Changes of the
// record are serialised and each re-reads the record first, so no
// concurrent change is lost; reads take no write lock. No Keychain call is
// made while the cache's or the missing set's lock is held.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/secrets/secret_store.hpp"

namespace tarvo_engine::secrets {

class Vault final : public SecretStore {
 public:
  Vault(std::shared_ptr<SecretStore> inner, std::string record_name, bool moves_old_items);
  ~Vault() override;

  std::expected<void, errs::Error> save(std::string_view name, const CredentialSet& set) override;
  std::expected<CredentialSet, errs::Error> load(std::string_view name) override;
  std::expected<void, errs::Error> remove(std::string_view name) override;
  bool waiting(std::string_view name) override;
  void forget(std::string_view name) override;

  const std::string& record_name() const { return record_name_; }

 private:
  // The cached record, or the record loaded from the inner store (an empty
  // object when it holds none).
  std::expected<CredentialSet, errs::Error> record();
  // Saves the record under the write lock, updating the cache either way.
  std::expected<void, errs::Error> write_record(const CredentialSet& record);
  bool known_missing(std::string_view name);
  void mark_missing(std::string_view name);

  std::shared_ptr<SecretStore> inner_;
  std::string record_name_;
  bool moves_old_items_;

  std::mutex cache_mutex_;
  std::unique_ptr<CredentialSet> cache_;
  std::uint64_t generation_ = 0;

  std::mutex write_mutex_;

  std::mutex missing_mutex_;
  std::set<std::string, std::less<>> missing_;
};

}  // namespace tarvo_engine::secrets
