#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>

#include "engine/platform/keychain_file.hpp"
#include "engine/secrets/keychain.hpp"
#include "engine/secrets/vault.hpp"
#include "secrets_fakes.hpp"
#include "support/temp_dir.hpp"

namespace tarvo_engine::secrets {
namespace {

using platform::kSecItemNotFound;

class KeychainTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::MemoryItems> items = std::make_shared<test::MemoryItems>();
  Keychain keychain{items};
  std::string current(const std::string& a) { return items->items.at({std::string(kService), a}); }
};

TEST_F(KeychainTest, LegacyItemMovesToTheCurrentServiceOnLoad) {
  items->items[{std::string(kLegacyService), "source:1"}] = R"({"token":"old"})";
  auto set = keychain.load("source:1");
  ASSERT_TRUE(set) << set.error().chain();
  EXPECT_EQ((*set)["token"], "old");
  EXPECT_EQ(current("source:1"), R"({"token":"old"})");
  EXPECT_FALSE(items->has(kLegacyService, "source:1"));
}

TEST_F(KeychainTest, CurrentServiceWinsAndLegacyCopyStaysUntilSaved) {
  items->items[{std::string(kLegacyService), "a"}] = R"({"v":1})";
  items->items[{std::string(kService), "a"}] = R"({"v":2})";
  EXPECT_EQ((*keychain.load("a"))["v"], 2);
  EXPECT_TRUE(items->has(kLegacyService, "a"));
  ASSERT_TRUE(keychain.save("a", CredentialSet{{"v", 3}}));
  EXPECT_FALSE(items->has(kLegacyService, "a"));
  EXPECT_EQ(current("a"), R"({"v":3})");
}

TEST_F(KeychainTest, FailedMoveKeepsTheLegacyItem) {
  items->items[{std::string(kLegacyService), "a"}] = "{}";
  items->fail_writes = platform::kSecInteractionNotAllowed;
  auto set = keychain.load("a");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "reading the credentials from the Keychain");
  EXPECT_EQ(keychain_status(set.error()), platform::kSecInteractionNotAllowed);
  EXPECT_TRUE(items->has(kLegacyService, "a"));
}

TEST_F(KeychainTest, StoredDataMustBeOneObject) {
  struct Case {
    const char* data;
    bool ok;
  } cases[] = {{"{}", true}, {"{}\n", true}, {"[1,2]", false}, {"{} trailing", false}, {"{\"a\":", false}};
  for (const auto& c : cases) {
    items->items[{std::string(kService), "x"}] = c.data;
    auto set = keychain.load("x");
    EXPECT_EQ(set.has_value(), c.ok) << c.data;
    if (c.ok) {
      EXPECT_TRUE(set->empty());
    } else {
      EXPECT_EQ(set.error().message(), "reading the stored credentials") << c.data;
    }
  }
}

// Stored data that is no JSON is told without quoting it: the JSON reader's
// own words show what it read last, a secret as likely as not.
TEST_F(KeychainTest, BrokenStoredDataIsToldWithoutItsSecrets) {
  const char* cases[] = {
      R"({"api_key":"sk-live-4242)",
      R"({"api_key":"sk-live-4242" "refresh_token":"rt-live-4242"})",
      R"({"refresh_token":rt-live-4242})",
      "{\"api_key\":\"sk-live-4242\u0001\"}",
  };
  for (const char* data : cases) {
    items->items[{std::string(kService), "x"}] = data;
    auto set = keychain.load("x");
    ASSERT_FALSE(set) << data;
    EXPECT_EQ(set.error().message(), "reading the stored credentials") << data;
    const std::string told = set.error().chain();
    EXPECT_EQ(told.find("live-4242"), std::string::npos) << told;
    EXPECT_EQ(told.find("json.exception"), std::string::npos) << told;
    EXPECT_NE(told.find("not JSON"), std::string::npos) << told;
  }
}

TEST_F(KeychainTest, SavesCompactJsonInInsertionOrder) {
  CredentialSet set = CredentialSet::object();
  set["b"] = 1;
  set["a"] = "two";
  ASSERT_TRUE(keychain.save("s", set));
  EXPECT_EQ(current("s"), R"({"b":1,"a":"two"})");
  EXPECT_EQ(keychain.load("s")->begin().key(), "b");
  ASSERT_TRUE(keychain.save("empty", CredentialSet::object()));
  EXPECT_EQ(current("empty"), "{}");
}

TEST_F(KeychainTest, DeleteFollowsBothServices) {
  auto missing = keychain.remove("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "removing the credentials from the Keychain");
  EXPECT_EQ(keychain_status(missing.error()), kSecItemNotFound);
  EXPECT_TRUE(is_missing(missing.error()));

  items->items[{std::string(kLegacyService), "old"}] = "{}";
  EXPECT_TRUE(keychain.remove("old"));
  EXPECT_FALSE(items->has(kLegacyService, "old"));
}

TEST_F(KeychainTest, MissingItemFailsUnderTheReadingContext) {
  auto set = keychain.load("none");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().chain(),
            "reading the credentials from the Keychain: The specified item could not be found in the keychain.");
}

class FileKeychainTest : public ::testing::Test {
 protected:
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  ::test::TempDir folder;
  const std::filesystem::path root = folder.path();
};

TEST_F(FileKeychainTest, KeepsTheKeychainContract) {
  platform::FileKeychain items(root / "tarvo");
  EXPECT_EQ(items.copy("s", "a").error(), kSecItemNotFound);
  EXPECT_EQ(items.update("s", "a", "x"), kSecItemNotFound);
  EXPECT_EQ(items.remove("s", "a"), kSecItemNotFound);
  EXPECT_EQ(items.add("s", "a", "one"), platform::kSecSuccess);
  EXPECT_EQ(items.add("s", "a", "two"), platform::kSecDuplicateItem);
  EXPECT_EQ(items.update("s", "a", "two"), platform::kSecSuccess);
  EXPECT_EQ(*items.copy("s", "a"), "two");
  EXPECT_EQ(items.copy("other", "a").error(), kSecItemNotFound);
  EXPECT_EQ(items.remove("s", "a"), platform::kSecSuccess);
  EXPECT_EQ(items.copy("s", "a").error(), kSecItemNotFound);
}

TEST_F(FileKeychainTest, FileAndFolderArePrivate) {
  platform::FileKeychain items(root / "data" / "tarvo");
  ASSERT_EQ(items.add("s", "a", "secret"), platform::kSecSuccess);
  EXPECT_EQ(mode(items.file()), 0600u);
  EXPECT_EQ(mode(root / "data" / "tarvo"), 0700u);
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(root / "data" / "tarvo")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2);  // the store and its lock file
}

TEST_F(FileKeychainTest, FoldersArePrivateUnderAnOpenUmask) {
  mode_t before = ::umask(0);
  platform::FileKeychain items(root / "share" / "tarvo");
  auto added = items.add("s", "a", "secret");
  ::umask(before);
  ASSERT_EQ(added, platform::kSecSuccess);
  EXPECT_EQ(mode(root / "share"), 0700u);
  EXPECT_EQ(mode(root / "share" / "tarvo"), 0700u);
  EXPECT_EQ(mode(items.file()), 0600u);
  EXPECT_EQ(mode(root / "share" / "tarvo" / "secrets.lock"), 0600u);
  // A folder that others could enter is closed again on the next change.
  ASSERT_EQ(::chmod((root / "share" / "tarvo").c_str(), 0755), 0);
  ASSERT_EQ(items.update("s", "a", "other"), platform::kSecSuccess);
  EXPECT_EQ(mode(root / "share" / "tarvo"), 0700u);
}

TEST_F(FileKeychainTest, MakesAWorldReadableFilePrivateBeforeUse) {
  platform::FileKeychain items(root / "tarvo");
  ASSERT_EQ(items.add("s", "a", "secret"), platform::kSecSuccess);
  ASSERT_EQ(::chmod(items.file().c_str(), 0644), 0);
  EXPECT_EQ(*items.copy("s", "a"), "secret");
  EXPECT_EQ(mode(items.file()), 0600u);
}

// A damaged file (not JSON, cut short, junk bytes) holds secrets that may
// still be mended: every call refuses it by a status of its own, whose
// sentence names the file and what to do, and nothing is written over it.
// The same file made whole again works as before.
TEST_F(FileKeychainTest, DamagedFileIsNeverReplaced) {
  platform::FileKeychain items(root / "tarvo");
  ASSERT_EQ(items.add("s", "a", "kept"), platform::kSecSuccess);
  auto read = [&] {
    std::ifstream in(items.file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string whole = read();
  const std::string damaged[] = {
      "not json", whole.substr(0, whole.size() - 3),  // cut short
      std::string("\x7f"
                  "ELF\0\xff\xfe\x01\0junk",
                  13),                 // binary junk
      "{\"s\":{\"a\":\"\xff\xfe\"}}",  // not UTF-8
  };
  for (const auto& text : damaged) {
    { std::ofstream(items.file(), std::ios::binary | std::ios::trunc) << text; }
    ::chmod(items.file().c_str(), 0600);
    EXPECT_EQ(items.copy("s", "a").error(), platform::kSecInvalidKeychain) << text;
    EXPECT_EQ(items.add("s", "b", "x"), platform::kSecInvalidKeychain) << text;
    EXPECT_EQ(items.update("s", "a", "x"), platform::kSecInvalidKeychain) << text;
    EXPECT_EQ(items.remove("s", "a"), platform::kSecInvalidKeychain) << text;
    EXPECT_EQ(read(), text);
  }
  EXPECT_EQ(items.message(platform::kSecInvalidKeychain),
            "The secrets file " + items.file().string() +
                " is damaged and cannot be read, so no saved sign-in, key or token can be used or changed. It is "
                "left as it is: restore it from a backup, or move it aside and sign in again.");
  EXPECT_EQ(items.message(platform::kSecIo), "I/O error.");

  { std::ofstream(items.file(), std::ios::binary | std::ios::trunc) << whole; }
  EXPECT_EQ(items.copy("s", "a").value_or("unread"), "kept");
  EXPECT_EQ(items.add("s", "b", "x"), platform::kSecSuccess);
}

// The store's sentence, not the bare status, is what a caller of the
// credential stores reads; the damage is a failure, never a missing item.
TEST_F(FileKeychainTest, ADamagedFileIsToldByItsSentenceUpTheStores) {
  auto items = std::make_shared<platform::FileKeychain>(root / "tarvo");
  Vault vault(std::make_shared<Keychain>(items), "vault:w", false);
  ASSERT_TRUE(vault.save("source:1", CredentialSet{{"token", "t"}}));
  { std::ofstream(items->file(), std::ios::trunc) << R"({"so.qel.mac.engine":{"vault:w":"{\"sou)"; }
  const std::string sentence = items->message(platform::kSecInvalidKeychain);
  Vault fresh(std::make_shared<Keychain>(items), "vault:w", false);
  auto loaded = fresh.load("source:1");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain(), "reading the credentials from the Keychain: " + sentence);
  EXPECT_FALSE(is_missing(loaded.error()));
  auto saved = fresh.save("source:2", CredentialSet{{"token", "u"}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), "reading the credentials from the Keychain: " + sentence);
}

// An entry edited into another shape than the file keeps is unreadable, not
// missing: told missing, the vault began an empty record and wrote it over
// the user's at the next save (the approval key is saved at every start),
// and a service that was no object lost every other item in it.
TEST_F(FileKeychainTest, AnEntryOfAnotherShapeIsNeverReplaced) {
  const std::string service(kService);
  struct Case {
    std::string file;
    bool other_readable;  // another service's item
  } cases[] = {
      {R"({")" + service + R"(":{"vault:w":{"source:1":{"api_key":"kept"}}}})", false},
      {R"({")" + service + R"(":"{\"vault:w\":\"{}\"}","other":{"b":"kept too"}})", true},
      {R"({")" + service + R"(":["vault:w"],"other":{"b":"kept too"}})", true},
  };
  for (const auto& c : cases) {
    auto items = std::make_shared<platform::FileKeychain>(root / "tarvo");
    std::filesystem::create_directories(root / "tarvo");
    { std::ofstream(items->file(), std::ios::trunc) << c.file; }
    ::chmod(items->file().c_str(), 0600);
    EXPECT_EQ(items->copy(service, "vault:w").error(), platform::kSecInvalidKeychain) << c.file;
    EXPECT_EQ(items->update(service, "vault:w", "{}"), platform::kSecInvalidKeychain) << c.file;
    Vault vault(std::make_shared<Keychain>(items), "vault:w", false);
    EXPECT_FALSE(vault.save("engine:approval-key", CredentialSet{{"key", "k"}})) << c.file;
    EXPECT_FALSE(vault.load("source:1")) << c.file;
    std::ifstream in(items->file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, c.file);
    if (c.other_readable) EXPECT_EQ(items->copy("other", "b").value_or("unread"), "kept too") << c.file;
  }
}

TEST_F(FileKeychainTest, DefaultFolderFollowsXdgDataHome) {
  std::string saved_xdg = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/data/me", 1);
  setenv("HOME", "/home/me", 1);
  EXPECT_EQ(*platform::FileKeychain::default_folder(), "/data/me/tarvo");
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(*platform::FileKeychain::default_folder(), "/home/me/.local/share/tarvo");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*platform::FileKeychain::default_folder(), "/home/me/.local/share/tarvo");
  if (!saved_xdg.empty()) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(FileKeychainTest, KeychainOverTheFileRoundTrips) {
  Keychain keychain(std::make_shared<platform::FileKeychain>(root / "tarvo"));
  CredentialSet set{{"token", "abc"}, {"n", 1}};
  ASSERT_TRUE(keychain.save("source:1", set));
  EXPECT_EQ(*keychain.load("source:1"), set);
  EXPECT_TRUE(keychain.remove("source:1"));
  EXPECT_TRUE(is_missing(keychain.load("source:1").error()));
}

}  // namespace
}  // namespace tarvo_engine::secrets
