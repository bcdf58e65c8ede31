#include "engine/platform/keychain_secret_service.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace tarvo_engine::platform {

namespace {

const SecretSchema* item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "so.qel.mac.engine.GenericPassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owns a GError and maps it to the status the Keychain would answer.
struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  OsStatus status() const {
    if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
      return kSecInteractionNotAllowed;
    }
    return kSecNotAvailable;
  }
};

// add and update look before they write, so within this process the look
// and the write are one step.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

std::expected<std::string, OsStatus> lookup(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GErrorHolder err;
  gchar* found = secret_password_lookup_sync(item_schema(), nullptr, &err.error, "service", s.c_str(), "account",
                                             a.c_str(), nullptr);
  if (err.error) return std::unexpected(err.status());
  if (!found) return std::unexpected(kSecItemNotFound);
  std::string data(found);
  secret_password_free(found);
  return data;
}

OsStatus store(std::string_view service, std::string_view account, std::string_view data) {
  std::string s(service), a(account), d(data);
  std::string label = fmt::format("{} ({})", a, s);
  GErrorHolder err;
  gboolean ok = secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), d.c_str(), nullptr,
                                           &err.error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (!ok || err.error) return err.status();
  return kSecSuccess;
}

}  // namespace

std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::connect() {
  // Without a session bus GLib would try to start one; this layer only uses
  // a keyring that is already there.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return nullptr;
  GErrorHolder err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err.error);
  if (!service) return nullptr;
  GErrorHolder err2;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &err2.error);
  g_object_unref(service);
  if (!collection) return nullptr;
  bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return nullptr;
  return std::unique_ptr<SecretServiceKeychain>(new SecretServiceKeychain());
}

std::expected<std::string, OsStatus> SecretServiceKeychain::copy(std::string_view service, std::string_view account) {
  return lookup(service, account);
}

OsStatus SecretServiceKeychain::add(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard guard(write_mutex());
  auto existing = lookup(service, account);
  if (existing) return kSecDuplicateItem;
  if (existing.error() != kSecItemNotFound) return existing.error();
  return store(service, account, data);
}

OsStatus SecretServiceKeychain::update(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard guard(write_mutex());
  auto existing = lookup(service, account);
  if (!existing) return existing.error();
  return store(service, account, data);
}

OsStatus SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GErrorHolder err;
  gboolean removed = secret_password_clear_sync(item_schema(), nullptr, &err.error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
  if (err.error) return err.status();
  return removed ? kSecSuccess : kSecItemNotFound;
}

std::string SecretServiceKeychain::describe() const { return "the desktop Secret Service"; }

}  // namespace tarvo_engine::platform
