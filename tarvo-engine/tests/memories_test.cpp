#include "engine/control/memories.hpp"

#include <barrier>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using namespace std::chrono_literals;

class Memories : public test::ControlFixture {};

TEST_F(Memories, SaveTrimsAndDefaultsTheCategory) {
  struct Case {
    MemoryInput input;
    const char* key;
    const char* content;
    const char* category;
  } cases[] = {
      {{.key = "  tone ", .content = " Be brief. ", .category = "  "}, "tone", "Be brief.", "general"},
      {{.key = "lang", .content = "en", .category = " style "}, "lang", "en", "style"},
      {{.key = "x", .content = "y"}, "x", "y", "general"},
  };
  for (const auto& c : cases) {
    auto m = save_memory(db(), c.input);
    ASSERT_TRUE(m) << message(m.error());
    EXPECT_EQ(m->key, c.key);
    EXPECT_EQ(m->content, c.content);
    EXPECT_EQ(m->category, c.category);
    EXPECT_TRUE(m->id.starts_with("mem_"));
    EXPECT_EQ(m->id.size(), 36u);
    EXPECT_EQ(m->id.find('-'), std::string::npos);
    EXPECT_EQ(m->created_at, m->updated_at);
  }
}

TEST_F(Memories, BlankKeyOrContentIsRefused) {
  struct Case {
    MemoryInput input;
    MemoryErrorKind kind;
    const char* message;
  } cases[] = {
      {{.key = "  ", .content = "  "}, MemoryErrorKind::KeyEmpty, "Memory key cannot be empty."},
      {{.key = "", .content = "c"}, MemoryErrorKind::KeyEmpty, "Memory key cannot be empty."},
      {{.key = "k", .content = "\t\n"}, MemoryErrorKind::ContentEmpty, "Memory content cannot be empty."},
  };
  for (const auto& c : cases) {
    auto m = save_memory(db(), c.input);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind);
    EXPECT_EQ(message(m.error()), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_memories"), 0);
}

TEST_F(Memories, SavingTheSameKeyUpdatesInPlaceAndMovesItFirst) {
  freeze_clock(test::utc(2026, 5, 1, 9, 0, 0));
  auto first = save_memory(db(), {.key = "tone", .content = "old", .category = "a"});
  ASSERT_TRUE(first);
  advance(1s);
  ASSERT_TRUE(save_memory(db(), {.key = "other", .content = "x"}));
  advance(250ms);
  auto second = save_memory(db(), {.key = " tone ", .content = "new", .category = "b"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, "2026-05-01T09:00:00+00:00");
  EXPECT_EQ(second->updated_at, "2026-05-01T09:00:01.250+00:00");
  EXPECT_EQ(second->content, "new");
  EXPECT_EQ(second->category, "b");
  auto all = memories(db());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], *second);
}

TEST_F(Memories, KeysDifferingInCaseAreDifferentMemories) {
  ASSERT_TRUE(save_memory(db(), {.key = "Tone", .content = "a"}));
  ASSERT_TRUE(save_memory(db(), {.key = "tone", .content = "b"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_memories"), 2);
}

TEST_F(Memories, DeleteByIdOrKey) {
  auto a = save_memory(db(), {.key = "a", .content = "1"});
  ASSERT_TRUE(save_memory(db(), {.key = "b", .content = "2"}));
  struct Case {
    std::string target;
    bool deleted;
  } cases[] = {{"   ", false}, {"", false}, {"zzz", false}, {" " + a->id + " ", true}, {"b", true}, {"b", false}};
  for (const auto& c : cases) {
    auto d = delete_memory(db(), c.target);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.deleted) << "'" << c.target << "'";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_memories"), 0);
}

// The text names one memory, by its id before its key: a memory whose key
// reads as another's id stays when that other is deleted by its id.
TEST_F(Memories, DeleteTakesOneMemoryWhenAKeyIsAnothersId) {
  auto first = save_memory(db(), {.key = "first", .content = "1"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(save_memory(db(), {.key = first->id, .content = "2"}));
  const std::string left_after[] = {first->id, ""};
  for (const auto& left : left_after) {
    auto d = delete_memory(db(), first->id);
    ASSERT_TRUE(d);
    EXPECT_TRUE(*d);
    auto all = memories(db());
    ASSERT_TRUE(all);
    std::string keys;
    for (const auto& m : *all) keys += m.key;
    EXPECT_EQ(keys, left);
  }
}

TEST_F(Memories, JsonFormNamesTheTimesInCamelCase) {
  freeze_clock(test::utc(2026, 5, 1));
  auto m = save_memory(db(), {.key = "k", .content = "c"});
  ASSERT_TRUE(m);
  auto j = to_json(*m);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "key", "content", "category", "createdAt", "updatedAt"}));
  EXPECT_EQ(j["createdAt"], "2026-05-01T00:00:00+00:00");
}

TEST_F(Memories, ConcurrentSavesOfOneKeyMakeOneMemory) {
  for (int round = 0; round < 20; ++round) {
    std::barrier start(2);
    auto save = [&](const char* content) {
      return std::async(std::launch::async, [&, content] {
        start.arrive_and_wait();
        return save_memory(db(), {.key = "shared", .content = content});
      });
    };
    auto a = save("a");
    auto b = save("b");
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->id, rb->id);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_memories"), 1);
}

}  // namespace
}  // namespace tarvo_engine::control
