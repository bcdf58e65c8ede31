#include "engine/secrets/keychain.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/platform/keychain_items.hpp"

namespace tarvo_engine::secrets {

namespace {

constexpr const char* kReading = "reading the credentials from the Keychain";
constexpr const char* kParsing = "reading the stored credentials";
constexpr const char* kSaving = "saving the credentials to the Keychain";
constexpr const char* kRemoving = "removing the credentials from the Keychain";

// The status in the words of the items that answered it.
errs::Error failure(const platform::KeychainItems& items, int status) {
  return status_error(status, items.message(status));
}

// Adds the item, or replaces its data when it exists already.
int write_item(platform::KeychainItems& items, std::string_view service, std::string_view account,
               std::string_view data) {
  int status = items.add(service, account, data);
  if (status == platform::kSecDuplicateItem) status = items.update(service, account, data);
  return status;
}

}  // namespace

Keychain::Keychain(std::shared_ptr<platform::KeychainItems> items) : items_(std::move(items)) {}

std::expected<CredentialSet, errs::Error> Keychain::load(std::string_view name) {
  auto data = items_->copy(kService, name);
  if (!data) {
    if (data.error() != platform::kSecItemNotFound)
      return std::unexpected(failure(*items_, data.error()).context(kReading));
    auto legacy = items_->copy(kLegacyService, name);
    if (!legacy) return std::unexpected(failure(*items_, legacy.error()).context(kReading));
    // Moved before use: once the current service holds it, the legacy copy
    // can go. A failed move keeps the legacy item, and the next load tries again.
    if (int w = write_item(*items_, kService, name, *legacy); w != platform::kSecSuccess) {
      return std::unexpected(failure(*items_, w).context(kReading));
    }
    (void)items_->remove(kLegacyService, name);
    data = std::move(legacy);
  }
  CredentialSet set;
  try {
    set = CredentialSet::parse(*data);
  } catch (const nlohmann::json::parse_error& e) {
    // Told by its place alone: the reader's own words quote what it read
    // last, which is as likely as not a secret.
    return std::unexpected(
        errs::Error(fmt::format("the stored data is not JSON from byte {} on", e.byte)).context(kParsing));
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(errs::Error("the stored data is not JSON").context(kParsing));
  }
  if (!set.is_object()) {
    return std::unexpected(
        errs::Error(fmt::format("expected a JSON object, found {}", set.type_name())).context(kParsing));
  }
  return set;
}

std::expected<void, errs::Error> Keychain::save(std::string_view name, const CredentialSet& set) {
  std::string text;
  try {
    text = set.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(errs::Error(e.what()).context(kSaving));
  }
  if (int w = write_item(*items_, kService, name, text); w != platform::kSecSuccess) {
    return std::unexpected(failure(*items_, w).context(kSaving));
  }
  (void)items_->remove(kLegacyService, name);
  return {};
}

std::expected<void, errs::Error> Keychain::remove(std::string_view name) {
  int a = items_->remove(kLegacyService, name);
  int b = items_->remove(kService, name);
  if (b == platform::kSecSuccess || (b == platform::kSecItemNotFound && a == platform::kSecSuccess)) return {};
  return std::unexpected(failure(*items_, b).context(kRemoving));
}

}  // namespace tarvo_engine::secrets
