#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/secrets/vault.hpp"
#include "engine/state/engine_secrets.hpp"
#include "secrets_fakes.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::secrets {
namespace {

constexpr const char* kRecord = "vault:w1";

// The inner store seen by the Vault: counts calls per kind and can answer
// "waiting" for the record.
class Inner final : public SecretStore {
 public:
  std::map<std::string, CredentialSet> items;
  int loads = 0, saves = 0, removes = 0;
  bool record_waiting = false;
  bool fail_saves = false;
  bool drop_saves = false;  // saves "succeed" but keep nothing

  std::expected<void, errs::Error> save(std::string_view name, const CredentialSet& set) override {
    ++saves;
    if (record_waiting && name == kRecord) return std::unexpected(keychain_waiting());
    if (fail_saves) return std::unexpected(status_error(-36).context("saving the credentials to the Keychain"));
    if (!drop_saves) items[std::string(name)] = set;
    return {};
  }
  // Runs as a load begins, as another thread's work would meanwhile.
  std::function<void(std::string_view)> before_load;

  std::expected<CredentialSet, errs::Error> load(std::string_view name) override {
    ++loads;
    if (before_load) before_load(name);
    if (record_waiting && name == kRecord) return std::unexpected(keychain_waiting());
    auto it = items.find(std::string(name));
    if (it == items.end()) return std::unexpected(status_error(platform::kSecItemNotFound));
    return it->second;
  }
  std::expected<void, errs::Error> remove(std::string_view name) override {
    ++removes;
    if (!items.erase(std::string(name))) return std::unexpected(status_error(platform::kSecItemNotFound));
    return {};
  }
  bool waiting(std::string_view name) override { return record_waiting && name == kRecord; }
};

class VaultTest : public ::testing::Test {
 protected:
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  Vault vault{inner, kRecord, true};
  std::vector<std::string> record_keys() {
    std::vector<std::string> keys;
    for (auto it = inner->items[kRecord].begin(); it != inner->items[kRecord].end(); ++it) keys.push_back(it.key());
    return keys;
  }
};

TEST_F(VaultTest, MissingNameAsksTheInnerStoreOnce) {
  auto first = vault.load("source:1");
  ASSERT_FALSE(first);
  EXPECT_TRUE(is_not_stored(first.error()));
  EXPECT_EQ(first.error().message(), "no credentials stored for this item");
  int loads = inner->loads;
  auto second = vault.load("source:1");
  EXPECT_TRUE(is_not_stored(second.error()));
  EXPECT_EQ(inner->loads, loads);
}

TEST_F(VaultTest, OldItemMovesIntoTheRecordAndIsDeleted) {
  slog::Capture cap;
  CredentialSet s{{"token", "t"}};
  inner->items["source:7"] = s;
  auto set = vault.load("source:7");
  ASSERT_TRUE(set) << set.error().chain();
  EXPECT_EQ(*set, s);
  EXPECT_EQ(inner->items[kRecord]["source:7"], s);
  EXPECT_FALSE(inner->items.contains("source:7"));
  EXPECT_EQ(cap.count("moved into the workspace's Keychain record"), 1u);
}

// Two loads of one old item at once: the one that finds the item gone,
// because the other moved it into the record since it read the record,
// answers the moved item. It answered "not stored", and a social channel's
// publish then asked the user to reconnect it.
TEST_F(VaultTest, ALoadThatFindsTheItemMovedMeanwhileAnswersIt) {
  CredentialSet s{{"token", "t"}};
  inner->items["social:1"] = s;
  bool other = false;
  inner->before_load = [&](std::string_view name) {
    if (name != "social:1" || other) return;
    other = true;
    auto first = vault.load("social:1");
    ASSERT_TRUE(first) << first.error().chain();
  };
  auto set = vault.load("social:1");
  ASSERT_TRUE(set) << set.error().chain();
  EXPECT_EQ(*set, s);
  auto again = vault.load("social:1");
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, s);
}

TEST_F(VaultTest, WithoutTheFlagTheOldItemStays) {
  Vault test_vault(inner, kRecord, false);
  inner->items["source:7"] = CredentialSet{{"a", 1}};
  ASSERT_TRUE(test_vault.load("source:7"));
  EXPECT_TRUE(inner->items.contains("source:7"));
  EXPECT_TRUE(inner->items[kRecord].contains("source:7"));
}

TEST_F(VaultTest, MoveThatTheRecordDidNotKeepFailsAndKeepsTheOldItem) {
  inner->items[kRecord] = CredentialSet{{"other", CredentialSet::object()}};
  inner->items["source:7"] = CredentialSet{{"a", 1}};
  inner->drop_saves = true;
  auto r = vault.load("source:7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the Keychain record did not keep a moved item");
  EXPECT_TRUE(inner->items.contains("source:7"));
}

TEST_F(VaultTest, SavedSetLoadsFromTheCache) {
  ASSERT_TRUE(vault.save("a", CredentialSet{{"k", 1}}));
  int loads = inner->loads;
  EXPECT_EQ((*vault.load("a"))["k"], 1);
  EXPECT_EQ(inner->loads, loads);
}

TEST_F(VaultTest, DeleteOfAnOldItemOnlyLeavesTheRecordUntouched) {
  ASSERT_TRUE(vault.save("keep", CredentialSet::object()));
  inner->items["old"] = CredentialSet::object();
  int saves = inner->saves;
  ASSERT_TRUE(vault.remove("old"));
  EXPECT_FALSE(inner->items.contains("old"));
  EXPECT_EQ(inner->saves, saves);
  EXPECT_TRUE(vault.remove("nowhere"));
}

TEST_F(VaultTest, WaitingRecordStopsEveryOperation) {
  inner->record_waiting = true;
  EXPECT_TRUE(is_waiting(vault.load("a").error()));
  EXPECT_TRUE(is_waiting(vault.save("a", CredentialSet::object()).error()));
  EXPECT_TRUE(is_waiting(vault.remove("a").error()));
  EXPECT_EQ(inner->saves, 0);
  EXPECT_TRUE(vault.waiting("a"));
}

TEST_F(VaultTest, DeleteMovesTheLastKeyIntoThePlace) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(vault.save(k, CredentialSet::object()));
  ASSERT_TRUE(vault.remove("a"));
  EXPECT_EQ(record_keys(), (std::vector<std::string>{"c", "b"}));
  ASSERT_TRUE(vault.remove("b"));
  EXPECT_EQ(record_keys(), (std::vector<std::string>{"c"}));
}

TEST_F(VaultTest, SaveKeepsThePositionOfAnExistingKey) {
  for (const char* k : {"a", "b"}) ASSERT_TRUE(vault.save(k, CredentialSet::object()));
  ASSERT_TRUE(vault.save("a", CredentialSet{{"n", 2}}));
  EXPECT_EQ(record_keys(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(VaultTest, RecordValueThatIsNotAnObjectIsReplacedByTheOldItem) {
  inner->items[kRecord] = CredentialSet{{"source:1", "junk"}};
  inner->items["source:1"] = CredentialSet{{"ok", true}};
  auto r = vault.load("source:1");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(inner->items[kRecord]["source:1"], (CredentialSet{{"ok", true}}));
}

TEST_F(VaultTest, FailedWriteEmptiesTheCache) {
  ASSERT_TRUE(vault.save("a", CredentialSet::object()));
  inner->fail_saves = true;
  ASSERT_FALSE(vault.save("b", CredentialSet::object()));
  inner->fail_saves = false;
  int loads = inner->loads;
  EXPECT_TRUE(vault.load("a"));
  EXPECT_EQ(inner->loads, loads + 1);  // read again from the Keychain
}

TEST(EngineStore, NamesTheRecordAfterTheWorkspace) {
  EXPECT_EQ(record_name("w1", false), "vault:w1");
  EXPECT_EQ(record_name("w1", true), "vault:test:w1");
  auto items = std::make_shared<test::MemoryItems>();
  auto store = engine_store(items, "w1", false);
  ASSERT_TRUE(store->save("source:1", CredentialSet{{"k", 1}}));
  EXPECT_EQ(items->items.at({"so.qel.mac.engine", "vault:w1"}), R"({"source:1":{"k":1}})");
}

}  // namespace
}  // namespace tarvo_engine::secrets
