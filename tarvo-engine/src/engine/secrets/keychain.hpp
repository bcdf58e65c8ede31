// engine/secrets/keychain.hpp: one Keychain item per credential set.
//
//   Keychain keychain(platform::system_keychain());
//   keychain.save("source:1", set);   // service "so.qel.mac.engine", account "source:1", compact JSON
//
// Items of the older service "com.tarvodata.mac.engine" are read, moved to
// the current service on a load and deleted on a save or delete; nothing is
// ever written there. Every failure is returned, with the platform status
// reachable in the error's chain (`keychain_status`); nothing is logged.
// Keychain calls can block while the user has a prompt open: the engine
// calls this store only through BoundedSecrets.
#pragma once
#include <memory>

#include "engine/secrets/secret_store.hpp"

namespace tarvo_engine::platform {
class KeychainItems;
}

namespace tarvo_engine::secrets {

inline constexpr std::string_view kService = "so.qel.mac.engine";
inline constexpr std::string_view kLegacyService = "com.tarvodata.mac.engine";

class Keychain final : public SecretStore {
 public:
  explicit Keychain(std::shared_ptr<platform::KeychainItems> items);

  std::expected<void, errs::Error> save(std::string_view name, const CredentialSet& set) override;
  std::expected<CredentialSet, errs::Error> load(std::string_view name) override;
  std::expected<void, errs::Error> remove(std::string_view name) override;

 private:
  std::shared_ptr<platform::KeychainItems> items_;
};

}  // namespace tarvo_engine::secrets
