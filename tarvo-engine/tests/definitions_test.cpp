#include "engine/control/definitions.hpp"

#include <barrier>
#include <future>

#include <gtest/gtest.h>

#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using namespace std::chrono_literals;
using Types = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Definitions_ : public test::ControlFixture {};

TEST(SubjectIds, NamesAreEncoded) {
  struct Case {
    std::string got;
    const char* expected;
  } cases[] = {
      {encode_component("a b/c"), "a%20b%2Fc"},
      {encode_component("\u00e9"), "%C3%A9"},
      {encode_component("A-z_0.9!~*'()"), "A-z_0.9!~*'()"},
      {encode_component(""), ""},
      {event_subject(""), "event:"},
      {event_subject("$user"), "event:%24user"},
      {prop_subject("Order Completed", "amount"), "event:Order%20Completed/prop:amount"},
      {user_prop_subject("plan"), "event:$user/prop:plan"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST_F(Definitions_, ChangeRefusesBeforeTouchingTheDatabase) {
  struct Case {
    DefinitionChange change;
    DefinitionErrorKind kind;
    const char* message;
  } cases[] = {
      {{.subject_id = "Event:x"},
       DefinitionErrorKind::NotAnEvent,
       "Only events and their properties have definitions."},
      {{.subject_id = "prop:x"}, DefinitionErrorKind::NotAnEvent, "Only events and their properties have definitions."},
      {{.subject_id = "event:x", .status = "Active"}, DefinitionErrorKind::BadStatus, "A status is active or hidden."},
      {{.subject_id = "event:x", .status = " active"}, DefinitionErrorKind::BadStatus, "A status is active or hidden."},
  };
  for (const auto& c : cases) {
    auto r = change_definition(db(), c.change);
    ASSERT_FALSE(r) << c.change.subject_id;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(message(r.error()), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM data_definitions"), 0);
}

TEST_F(Definitions_, ChangeAppliesFieldByField) {
  const std::string id = "event:$user/prop:plan";
  freeze_clock(test::utc(2025, 1, 31, 12, 0, 0) + 999ms);
  struct Case {
    DefinitionChange change;
    Definition expected;
  } cases[] = {
      {{.subject_id = id, .display_name = " Plan ", .description = "d", .status = "active"},
       {"Plan", "d", "active", std::nullopt}},
      {{.subject_id = id}, {"Plan", "d", "active", std::nullopt}},
      {{.subject_id = id, .display_name = "   "}, {std::nullopt, "d", "active", std::nullopt}},
      {{.subject_id = id, .description = "\t", .status = "hidden"},
       {std::nullopt, std::nullopt, "hidden", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = change_definition(db(), c.change);
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_EQ(*r, c.expected);
  }
  EXPECT_EQ(text("SELECT updated_at FROM data_definitions"), "2025-01-31T12:00:00Z");
}

TEST_F(Definitions_, ChangeAnswerCarriesTheSampledType) {
  ASSERT_TRUE(merge_sampled_types(db(), {{"event:e/prop:p", "number"}}));
  auto r = change_definition(db(), {.subject_id = "event:e/prop:p", .display_name = "P"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Definition{"P", std::nullopt, std::nullopt, "number"}));
  auto all = definitions(db());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("event:e/prop:p"), *r);
}

TEST_F(Definitions_, MergeRules) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> given;
    std::optional<std::string> merged;
    bool writes;
  } cases[] = {
      {"string", "number", "mixed", true},
      {"mixed", "string", "mixed", false},
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"string", std::nullopt, "string", false},
      {std::nullopt, "number", "number", true},
      {"number", "number", "number", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string subject = "event:s" + std::to_string(n++);
    if (c.stored) {
      exec("INSERT INTO data_definitions (subject_id, origin, data_type, updated_at) VALUES ('" + subject +
           "', 'sampled', '" + *c.stored + "', 'old')");
    }
    auto r = merge_sampled_types(db(), {{subject, c.given}});
    ASSERT_TRUE(r) << message(r.error());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(subject), c.merged) << subject;
    auto at = text("SELECT updated_at FROM data_definitions WHERE subject_id = '" + subject + "'");
    EXPECT_EQ(at.has_value() && *at != "old", c.writes) << subject;
  }
}

TEST_F(Definitions_, MergeIsAllOrNothing) {
  // A trigger refuses the second write, partway through the call.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON data_definitions WHEN NEW.subject_id = 'event:bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = merge_sampled_types(db(), {{"event:good", "string"}, {"event:bad", "string"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DefinitionErrorKind::Storage);
  EXPECT_EQ(message(r.error()), "refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM data_definitions"), 0);
}

TEST_F(Definitions_, OneSubjectTwiceInOneCallBecomesMixed) {
  auto r = merge_sampled_types(db(), {{"event:x", "string"}, {"event:x", "number"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("event:x"), "mixed");
  EXPECT_EQ(text("SELECT data_type FROM data_definitions"), "mixed");
}

TEST_F(Definitions_, ConcurrentMergesNeverLoseMixed) {
  for (int round = 0; round < 30; ++round) {
    std::string subject = "event:r" + std::to_string(round);
    std::barrier start(2);
    auto merge = [&](const char* type) {
      return std::async(std::launch::async, [&, type] {
        start.arrive_and_wait();
        return merge_sampled_types(db(), {{subject, type}});
      });
    };
    auto a = merge("string");
    auto b = merge("number");
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    EXPECT_EQ(text("SELECT data_type FROM data_definitions WHERE subject_id = '" + subject + "'"), "mixed");
  }
}

}  // namespace
}  // namespace tarvo_engine::control
