// engine/platform/keychain_secret_service.hpp: Keychain items kept in the desktop
// Secret Service (GNOME Keyring, KWallet) through libsecret.
//
//   if (auto items = SecretServiceKeychain::connect()) use(*items);
//
// Items are stored in the default collection under a schema with the two
// attributes "service" and "account". A collection that is locked, or a
// service that cannot show its unlock prompt, answers
// kSecInteractionNotAllowed, as the Keychain does when it cannot ask the
// user; every other failure of the service answers kSecNotAvailable.
#pragma once
#include <memory>

#include "engine/platform/keychain_items.hpp"

namespace tarvo_engine::platform {

class SecretServiceKeychain final : public KeychainItems {
 public:
  // Nothing unless a session bus is set and its Secret Service has an
  // unlocked default collection.
  static std::unique_ptr<SecretServiceKeychain> connect();

  std::expected<std::string, OsStatus> copy(std::string_view service, std::string_view account) override;
  OsStatus add(std::string_view service, std::string_view account, std::string_view data) override;
  OsStatus update(std::string_view service, std::string_view account, std::string_view data) override;
  OsStatus remove(std::string_view service, std::string_view account) override;
  std::string describe() const override;

 private:
  SecretServiceKeychain() = default;
};

}  // namespace tarvo_engine::platform
