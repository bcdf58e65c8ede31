// The start-up move of per-item secrets: which items are loaded, and what
// each outcome logs.
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/platform/keychain_items.hpp"
#include "engine/state/engine_secrets.hpp"
#include "slog/slog.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::secrets {
namespace {

// What the store saw, kept beyond the store so that the test can wait for
// the last moving thread to let go of it.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::multiset<std::string> loads;
  bool gone = false;

  // Waits (bounded) until every thread that held the store has ended.
  bool wait_gone() {
    std::unique_lock g(mutex);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return gone; });
  }
};

// A store that answers each load by the item's name.
class AnsweringStore final : public SecretStore {
 public:
  explicit AnsweringStore(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  ~AnsweringStore() override {
    std::lock_guard g(seen_->mutex);
    seen_->gone = true;
    seen_->cv.notify_all();
  }
  std::expected<void, errs::Error> save(std::string_view, const CredentialSet&) override { return {}; }
  std::expected<void, errs::Error> remove(std::string_view) override { return {}; }
  std::expected<CredentialSet, errs::Error> load(std::string_view name) override {
    {
      std::lock_guard g(seen_->mutex);
      seen_->loads.emplace(name);
    }
    if (name == "source:waiting") return std::unexpected(keychain_waiting());
    if (name == "source:broken") return std::unexpected(status_error(-25293));
    if (name == "source:stored") return CredentialSet::object();
    if (name == "source:gone") return std::unexpected(status_error(platform::kSecItemNotFound));
    return std::unexpected(not_stored());
  }

 private:
  std::shared_ptr<Seen> seen_;
};

class SecretsMove : public control::test::ControlFixture {
 protected:
  void add(const char* table, const std::string& id) {
    exec(
        fmt::format("INSERT INTO {} (id, name, connector, created_at, updated_at) VALUES ('{}', '{}', 'c', "
                    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                    table, id, id));
  }
  // Runs the move and waits until all its threads have ended.
  std::multiset<std::string> move(std::optional<std::string> chat_key) {
    auto seen = std::make_shared<Seen>();
    move_secrets_to_vault(std::make_shared<AnsweringStore>(seen), db(), std::move(chat_key));
    EXPECT_TRUE(seen->wait_gone()) << "a moving thread still holds the store";
    std::lock_guard g(seen->mutex);
    return seen->loads;
  }
};

TEST_F(SecretsMove, LoadsTheChatKeyEverySourceAndEveryDestinationOnce) {
  add("sources", "s1");
  add("sources", "s2");
  add("destinations", "d1");
  slog::Capture cap;
  auto loads = move("chat:anthropic-key:w1");
  EXPECT_THAT(loads, ::testing::ElementsAre("chat:anthropic-key:w1", "destination:d1", "source:s1", "source:s2"));
  // Items that were never stored end without a word.
  EXPECT_TRUE(cap.records().empty()) << cap.messages().front();
  EXPECT_THAT(move(std::nullopt), ::testing::ElementsAre("destination:d1", "source:s1", "source:s2"));
}

TEST_F(SecretsMove, EachOutcomeLogsItsLine) {
  for (const char* id : {"waiting", "broken", "stored", "gone"}) add("sources", id);
  slog::Capture cap;
  move(std::nullopt);
  std::vector<std::string> lines;
  for (const auto& r : cap.records()) lines.push_back(r.line);
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
                         " INFO tarvo_engine::secrets: the Keychain has not answered yet; moving it later "
                         "item=source:waiting",
                         " WARN tarvo_engine::secrets: not moved yet: OSStatus -25293 item=source:broken"));
}

TEST_F(SecretsMove, AListThatCannotBeReadIsAnErrorAndTheRestStillMoves) {
  // The tables go one after the other: first the sources, then both.
  struct Case {
    const char* drop;
    std::vector<std::string> errors;
    std::vector<std::string> loads;
  } cases[] = {
      {"sources", {"could not list sources to move their secrets: "}, {"chat:anthropic-key:w1", "destination:d1"}},
      {"destinations",
       {"could not list sources to move their secrets: ", "could not list destinations to move their secrets: "},
       {"chat:anthropic-key:w1"}},
  };
  add("sources", "s1");
  add("destinations", "d1");
  exec("PRAGMA foreign_keys = OFF");
  for (const auto& c : cases) {
    exec(fmt::format("DROP TABLE {}", c.drop));
    slog::Capture cap;
    auto loads = move("chat:anthropic-key:w1");
    EXPECT_EQ(std::vector<std::string>(loads.begin(), loads.end()), c.loads) << c.drop;
    auto records = cap.records();
    ASSERT_EQ(records.size(), c.errors.size()) << c.drop;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, slog::Level::Error) << records[i].message;
      EXPECT_THAT(records[i].message, ::testing::StartsWith(c.errors[i]));
      EXPECT_THAT(records[i].message, ::testing::HasSubstr("no such table"));
    }
  }
}

}  // namespace
}  // namespace tarvo_engine::secrets
