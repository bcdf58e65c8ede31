// The Secret Service backend against a real keyring daemon: the outer test
// runs this executable again under dbus-run-session with a fresh, unlocked
// gnome-keyring, where the inner tests run.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include "engine/platform/keychain_secret_service.hpp"
#include "engine/secrets/keychain.hpp"
#include "support/temp_dir.hpp"

namespace tarvo_engine::platform {
namespace {

bool in_child() { return std::getenv("TARVO_KEYRING_CHILD") != nullptr; }

bool have(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(SecretServiceKeyring, RunsAgainstARealKeyringDaemon) {
  if (in_child()) GTEST_SKIP() << "inside the keyring session";
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon") || !have("gdbus")) {
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or gdbus is not installed";
  }
  ::test::TempDir home;
  const std::string tmpl = home.path().string();
  // This process's executable by its id, which reaches the very file it
  // runs even once a build has replaced or removed it on disk.
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  // The keyring's password only unlocks this throw-away login keyring. The
  // daemon takes its bus name after it has gone to the background: until
  // then a call would have the bus start a second, locked daemon on the
  // same keyring file, so the tests start once the name has its owner.
  // The two paths reach the shells through the environment, so any folder
  // name stays one word.
  ::setenv("TARVO_KEYRING_HOME", tmpl.c_str(), 1);
  ::setenv("TARVO_KEYRING_SELF", self.c_str(), 1);
  std::string cmd =
      "cd \"$TARVO_KEYRING_HOME\" && HOME=\"$TARVO_KEYRING_HOME\" XDG_DATA_HOME=\"$TARVO_KEYRING_HOME\" "
      "TARVO_KEYRING_CHILD=1 timeout 60 dbus-run-session -- sh -c '"
      "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && "
      "gdbus wait --session --timeout 50 org.freedesktop.secrets && "
      "exec \"$TARVO_KEYRING_SELF\" --gtest_filter=SecretServiceInside.*' 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "the tests inside the keyring session failed (see their output above)";
}

class SecretServiceInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_child()) GTEST_SKIP() << "runs only inside the keyring session";
  }
};

TEST_F(SecretServiceInside, KeepsTheKeychainContract) {
  auto items = SecretServiceKeychain::connect();
  ASSERT_TRUE(items) << "no unlocked default collection answered";
  EXPECT_EQ(items->copy("svc", "acc").error(), kSecItemNotFound);
  EXPECT_EQ(items->update("svc", "acc", "x"), kSecItemNotFound);
  EXPECT_EQ(items->add("svc", "acc", "one"), kSecSuccess);
  EXPECT_EQ(items->add("svc", "acc", "two"), kSecDuplicateItem);
  EXPECT_EQ(items->update("svc", "acc", "two"), kSecSuccess);
  EXPECT_EQ(*items->copy("svc", "acc"), "two");
  EXPECT_EQ(items->copy("other", "acc").error(), kSecItemNotFound);
  EXPECT_EQ(items->remove("svc", "acc"), kSecSuccess);
  EXPECT_EQ(items->remove("svc", "acc"), kSecItemNotFound);
}

TEST_F(SecretServiceInside, KeychainMovesLegacyItems) {
  std::shared_ptr<KeychainItems> items = SecretServiceKeychain::connect();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->add(secrets::kLegacyService, "source:9", R"({"b":1,"a":2})"), kSecSuccess);
  secrets::Keychain keychain(items);
  auto set = keychain.load("source:9");
  ASSERT_TRUE(set) << set.error().chain();
  EXPECT_EQ(set->dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(items->copy(secrets::kLegacyService, "source:9").error(), kSecItemNotFound);
  EXPECT_TRUE(keychain.remove("source:9"));
}

}  // namespace
}  // namespace tarvo_engine::platform
