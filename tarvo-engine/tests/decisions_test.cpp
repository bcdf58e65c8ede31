// The decision store: order-free arguments, the 24-hour window, one decision
// and one use per card, and the chat card stored with its decision.
#include "engine/control/decisions.hpp"

#include <barrier>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// 2026-03-02T09:00:00Z
const std::chrono::system_clock::time_point kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + 9h;

const std::string kDigest = "d1gest";

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

class Decisions : public test::ControlFixture {
 protected:
  McpDecision made(const Json& arguments = Json::object(), std::optional<std::string> chat = std::nullopt) {
    auto d = create_decision(db(), "sync_source", arguments, "Sync Stripe", chat, kDigest);
    EXPECT_TRUE(d) << (d ? "" : d.error().chain());
    return d ? *d : McpDecision{};
  }
  McpDecision approved(const Json& arguments) {
    auto d = made(arguments);
    EXPECT_EQ(decide(db(), d.id, true), true);
    return d;
  }
  std::string status(const std::string& id) {
    return text("SELECT status FROM mcp_decisions WHERE id = '" + id + "'").value_or("-");
  }
  void add_chat(const std::string& id) {
    exec("INSERT INTO chats (id, title, engine, status, created_at, updated_at) VALUES ('" + id +
         "', 'Chat', 'claude', 'idle', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
};

TEST_F(Decisions, ArgumentsMatchWhateverTheKeyOrderButEveryValueCounts) {
  struct Case {
    const char* approved;
    const char* tool;
    const char* used;
    bool matches;
  } cases[] = {
      {R"({"b": 1, "a": {"d": 2, "c": 3}})", "sync_source", R"({"a": {"c": 3, "d": 2}, "b": 1})", true},
      {R"({"list": [{"y": 1, "x": 2}]})", "sync_source", R"({"list": [{"x": 2, "y": 1}]})", true},
      {R"(null)", "sync_source", R"(null)", true},
      {R"([1, 2])", "sync_source", R"([2, 1])", false},
      {R"({"n": 1})", "sync_source", R"({"n": 1.0})", false},
      {R"({"s": "x"})", "sync_source", R"({"s": "x "})", false},
      {R"({"a": {"c": 3}})", "sync_source", R"({"a": {"c": 4}})", false},
      {R"({"a": 1})", "sync_destination", R"({"a": 1})", false},
  };
  for (const auto& c : cases) {
    auto d = approved(Json::parse(c.approved));
    auto used = use_decision(db(), d.id, c.tool, Json::parse(c.used), kDigest);
    ASSERT_TRUE(used) << used.error().chain();
    EXPECT_EQ(used->has_value(), c.matches) << c.approved << " / " << c.used;
    if (!c.matches) {
      EXPECT_EQ(used->error(), UseRefusal::Mismatch) << c.used;
      EXPECT_EQ(status(d.id), "approved") << c.used;
    }
  }
}

TEST_F(Decisions, ArgumentsAreStoredAsCanonicalText) {
  auto d = made(Json::parse(R"({"b": [3, {"z": 1, "a": 2}], "a": 1.0})"));
  EXPECT_EQ(text("SELECT arguments FROM mcp_decisions"), R"({"a":1.0,"b":[3,{"a":2,"z":1}]})");
  EXPECT_EQ(d.arguments.get().dump(), R"({"a":1.0,"b":[3,{"a":2,"z":1}]})");
}

TEST_F(Decisions, ANewDecisionIsAnsweredAsItsRowReadsBack) {
  add_chat("c1");
  struct Case {
    const char* arguments;
    std::optional<std::string> chat, digest;
  } cases[] = {
      {R"({"b": [3, {"z": 1, "a": 2}], "a": 1.0})", std::nullopt, kDigest},
      {R"({"sourceId": "s1"})", "c1", std::nullopt},
      {R"(null)", "gone", ""},
  };
  for (const auto& c : cases) {
    auto d = create_decision(db(), "pause_source", Json::parse(c.arguments), "Pause source Shop", c.chat, c.digest);
    ASSERT_TRUE(d) << d.error().chain();
    auto read = decision(db(), d->id);
    ASSERT_TRUE(read && *read) << c.arguments;
    EXPECT_EQ(*d, **read) << c.arguments;
    EXPECT_EQ(to_json(*d), to_json(**read)) << c.arguments;
  }
}

TEST_F(Decisions, DecidingAnswersTheDecisionAsItStandsAfterwards) {
  auto d = made();
  struct Case {
    std::string id;
    bool approve, found, changed;
    const char* status;
  } cases[] = {
      {d.id, true, true, true, "approved"},
      {d.id, false, true, false, "approved"},
      {"no-such-decision", true, false, false, "-"},
  };
  for (const auto& c : cases) {
    auto now = decide_now(db(), c.id, c.approve);
    ASSERT_TRUE(now) << now.error().chain();
    ASSERT_EQ(now->has_value(), c.found) << c.id;
    EXPECT_EQ(status(c.id), c.status);
    if (!c.found) continue;
    EXPECT_EQ((*now)->changed, c.changed);
    EXPECT_EQ((*now)->decision, decision(db(), c.id)->value());
    EXPECT_EQ((*now)->decision.status, c.status);
    EXPECT_TRUE((*now)->decision.decided_at.has_value());
  }
}

TEST_F(Decisions, ADecisionLivesTwentyFourHoursToTheSecond) {
  struct Case {
    std::chrono::seconds age;
    bool decided;
    const char* status;
  } cases[] = {
      {86'400s, true, "approved"},
      {86'401s, false, "expired"},
  };
  for (const auto& c : cases) {
    freeze_clock(kStart);
    auto d = made();
    advance(c.age);
    EXPECT_EQ(decide(db(), d.id, true), c.decided) << c.age.count();
    EXPECT_EQ(decision(db(), d.id)->value().status, c.status) << c.age.count();
  }
}

TEST_F(Decisions, AUseChecksTheWindowInsideItsOwnUpdate) {
  freeze_clock(kStart);
  auto d = approved(Json::object());
  // The sweep before the use reads 24 hours to the second; the use itself
  // one second later, when the window has closed.
  auto calls = std::make_shared<int>(0);
  db().set_clock([calls] { return kStart + 86'400s + std::chrono::seconds(std::min((*calls)++, 1)); });
  auto used = use_decision(db(), d.id, "sync_source", Json::object(), kDigest);
  ASSERT_TRUE(used) << used.error().chain();
  ASSERT_FALSE(*used);
  EXPECT_EQ(used->error(), UseRefusal::Expired);
  EXPECT_NE(status(d.id), "used");
}

TEST_F(Decisions, EveryRefusalLeavesTheDecisionAsItWas) {
  auto pending = made();
  auto denied = made();
  ASSERT_EQ(decide(db(), denied.id, false), true);
  auto used = approved(Json::object());
  ASSERT_TRUE(use_decision(db(), used.id, "sync_source", Json::object(), kDigest)->has_value());
  freeze_clock(kStart);
  auto lapsed = made();
  advance(25h);
  struct Case {
    std::string id;
    UseRefusal refusal;
    const char* status;
  } cases[] = {
      {"nope", UseRefusal::Missing, "-"},          {pending.id, UseRefusal::Pending, "pending"},
      {denied.id, UseRefusal::Denied, "denied"},   {used.id, UseRefusal::Used, "used"},
      {lapsed.id, UseRefusal::Expired, "expired"},
  };
  for (const auto& c : cases) {
    auto r = use_decision(db(), c.id, "sync_source", Json::object(), kDigest);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_FALSE(*r) << c.id;
    EXPECT_EQ(r->error(), c.refusal) << c.id;
    EXPECT_EQ(status(c.id), c.status);
  }
  EXPECT_EQ(message(UseRefusal::Used, "d1"), "Decision d1 has already run. Ask for a new approval to run it again.");
}

TEST_F(Decisions, AUseMustBringTheDigestOfTheApprovedChange) {
  struct Case {
    std::optional<std::string> stored, given;
    bool used;
  } cases[] = {
      {kDigest, kDigest, true},       {kDigest, "other", false},
      {kDigest, std::nullopt, false}, {std::nullopt, std::nullopt, false},
      {std::nullopt, kDigest, false}, {"", "", false},
  };
  for (const auto& c : cases) {
    auto d = create_decision(db(), "sync_source", Json::object(), "Sync Stripe", std::nullopt, c.stored);
    ASSERT_TRUE(d);
    ASSERT_EQ(decide(db(), d->id, true), true);
    EXPECT_EQ(d->plan_digest, c.stored);
    auto r = use_decision(db(), d->id, "sync_source", Json::object(), c.given);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->has_value(), c.used) << c.stored.value_or("none") << " / " << c.given.value_or("none");
    if (!c.used) {
      EXPECT_EQ(r->error(), UseRefusal::Changed);
      EXPECT_EQ(status(d->id), "approved") << "a changed plan leaves the approval standing";
    }
  }
  // Other arguments are refused as another action before the digest counts.
  auto d = approved(Json{{"a", 1}});
  EXPECT_EQ(use_decision(db(), d.id, "sync_source", Json{{"a", 2}}, "other")->error(), UseRefusal::Mismatch);
  EXPECT_EQ(message(UseRefusal::Changed, "d1"),
            "Decision d1 approved this change before it changed. Call the tool again without decision_id to ask for "
            "approval of it as it is now.");
}

TEST_F(Decisions, ApproveRacingDenyDecidesOnce) {
  for (int round = 0; round < 20; ++round) {
    auto d = made();
    std::barrier start(2);
    bool results[2] = {};
    std::thread approve([&] {
      start.arrive_and_wait();
      results[0] = decide(db(), d.id, true).value_or(false);
    });
    std::thread deny([&] {
      start.arrive_and_wait();
      results[1] = decide(db(), d.id, false).value_or(false);
    });
    approve.join();
    deny.join();
    EXPECT_NE(results[0], results[1]) << round;
    EXPECT_EQ(status(d.id), results[0] ? "approved" : "denied");
  }
}

TEST_F(Decisions, AChatsCardIsStoredWithItsDecisionOrNotAtAll) {
  add_chat("c1");
  auto d = made(Json::object(), "c1");
  EXPECT_EQ(d.chat_id, "c1");
  EXPECT_EQ(text("SELECT role || '|' || text || '|' || tool || '|' || detail FROM chat_messages WHERE chat_id = 'c1'"),
            "decision|Sync Stripe|sync_source|" + d.id);
  // A chat that does not exist keeps its id on the decision and gets no card.
  EXPECT_EQ(made(Json::object(), "gone").chat_id, "gone");
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages"), 1);

  exec("CREATE TRIGGER refuse BEFORE INSERT ON chat_messages BEGIN SELECT RAISE(ABORT, 'no room'); END");
  auto failed = create_decision(db(), "sync_source", Json::object(), "Again", std::string("c1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("SELECT count(*) FROM mcp_decisions WHERE title = 'Again'"), 0);
}

TEST_F(Decisions, ListsSweepFirstAndHoldAHundred) {
  freeze_clock(kStart);
  auto old = made();
  advance(25h);
  for (int i = 0; i < 101; ++i) {
    made();
    advance(1s);
  }
  EXPECT_EQ(decisions(db(), std::nullopt)->size(), 100u);
  EXPECT_EQ(decisions(db(), "pending")->size(), 100u);
  auto expired = decisions(db(), "expired");
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ(expired->front().id, old.id);
  EXPECT_TRUE(decisions(db(), "bogus")->empty());
}

// The list's answer, row by row as `to_json` writes it: stored arguments
// come back as read, whatever their spacing, key order or number forms, and
// text that is not JSON as null.
TEST_F(Decisions, AListAnswersEveryStoredArgumentTextAsItReadsBack) {
  freeze_clock(kStart);
  struct Case {
    std::string stored;
    std::string answered;
  } cases[] = {
      {R"({"source":"s1"})", R"({"source":"s1"})"},
      {R"({"a":[1,[2,[true,false,null]],{}],"b":{"c":"d"}})", R"({"a":[1,[2,[true,false,null]],{}],"b":{"c":"d"}})"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({ "a" : 1 })", R"({"a":1})"},
      {R"({"n":1.0,"m":1e2,"x":0.1})", R"({"n":1.0,"m":100.0,"x":0.1})"},
      {R"({"n":-0,"m":-7})", R"({"n":0,"m":-7})"},
      {R"({"n":123456789012345678901})", R"({"n":1.2345678901234568e+20})"},
      {R"({"n":-9223372036854775808,"u":18446744073709551615})",
       R"({"n":-9223372036854775808,"u":18446744073709551615})"},
      {R"({"s":"\u0041\/\u00e9"})", "{\"s\":\"A/\xc3\xa9\"}"},
      {R"({"s":"t\tn\nq\"b\\ \u001f\b\f\r"})", R"({"s":"t\tn\nq\"b\\ \u001f\b\f\r"})"},
      {R"({"s":"\u001F\u0009"})", R"({"s":"\u001f\t"})"},
      {"{\"\xc3\xa9\":\"\xf0\x9f\x99\x82\",\"a\":[]}", "{\"\xc3\xa9\":\"\xf0\x9f\x99\x82\",\"a\":[]}"},
      {R"({"s":"\ud83d\ude42"})", "{\"s\":\"\xf0\x9f\x99\x82\"}"},
      {"{\"s\":\"\xff\"}", "null"},
      {"{\"s\":\"\xed\xa0\x80\"}", "null"},
      {"{\"s\":\"a\x01\"}", "null"},
      {R"("just text")", R"("just text")"},
      {"17", "17"},
      {"not json", "null"},
      {"", "null"},
      {R"({"a":1} x)", "null"},
      {R"({"a":01})", "null"},
  };
  int i = 0;
  for (const auto& c : cases) {
    exec(fmt::format(
        "INSERT INTO mcp_decisions (id, tool, arguments, title, status, created_at) VALUES ('d{:02}', 'sync_source', "
        "CAST(X'{}' AS TEXT), 'Sync', 'pending', '2026-03-02T08:{:02}:00Z')",
        i, hex(c.stored), 59 - i));
    ++i;
  }
  auto listed = decisions(db(), "pending");
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), std::size(cases));
  std::string rows;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& d = (*listed)[k];
    EXPECT_EQ(d.id, fmt::format("d{:02}", k));
    std::string row = to_json(d).dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(row,
              fmt::format(R"({{"id":"d{:02}","tool":"sync_source","arguments":{},"title":"Sync","status":"pending",)"
                          R"("createdAt":"2026-03-02T08:{:02}:00Z","decidedAt":null,"usedAt":null,"chatId":null}})",
                          k, cases[k].answered, 59 - k))
        << cases[k].stored;
    rows += (k == 0 ? "" : ",") + row;
  }
  // Written straight from the rows, the list is the same text.
  auto written = decisions_json(db(), "pending");
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(*written, "[" + rows + "]");
  EXPECT_EQ(decisions_json(db(), "used").value_or("-"), "[]");
}

// A row whose texts are not all UTF-8 is answered as `to_json` writes it,
// the bytes replaced; the rows around it are copied.
TEST_F(Decisions, AListAnswersARowOfBrokenTextAsItAlwaysWas) {
  freeze_clock(kStart);
  exec(
      "INSERT INTO mcp_decisions (id, tool, arguments, title, status, created_at, chat_id) VALUES "
      "('a', 'sync_source', '{\"a\":1}', 'Fine', 'pending', '2026-03-02T08:00:00Z', 'c1'), "
      "('b', 'sync_source', '{\"a\":1}', CAST(X'41FF42' AS TEXT), 'approved', '2026-03-02T08:01:00Z', NULL)");
  exec("UPDATE mcp_decisions SET decided_at = '2026-03-02T08:02:00Z' WHERE id = 'b'");
  EXPECT_EQ(
      decisions_json(db(), std::nullopt).value_or("-"),
      "[{\"id\":\"b\",\"tool\":\"sync_source\",\"arguments\":{\"a\":1},\"title\":\"A\xef\xbf\xbd"
      "B\",\"status\":"
      "\"approved\",\"createdAt\":\"2026-03-02T08:01:00Z\",\"decidedAt\":\"2026-03-02T08:02:00Z\",\"usedAt\":null,"
      "\"chatId\":null},{\"id\":\"a\",\"tool\":\"sync_source\",\"arguments\":{\"a\":1},\"title\":\"Fine\","
      "\"status\":\"pending\",\"createdAt\":\"2026-03-02T08:00:00Z\",\"decidedAt\":null,\"usedAt\":null,"
      "\"chatId\":\"c1\"}]");
}

// Every text the row holds is written as `to_json` writes it: quotes,
// backslashes and control bytes escaped, DEL and other UTF-8 kept as they are.
TEST_F(Decisions, AListWritesEveryTextOfARowAsToJsonDoes) {
  freeze_clock(kStart);
  const char* texts[] = {"Plain title",
                         "q\"uote",
                         "back\\slash",
                         "tab\tnew\nline\r",
                         "bell\x07 unit\x1f",
                         "del\x7f",
                         "caf\xc3\xa9",
                         "\xf0\x9f\x99\x82 smile",
                         "",
                         "/slash <b>&"};
  int i = 0;
  for (const char* t : texts) {
    exec(fmt::format(
        "INSERT INTO mcp_decisions (id, tool, arguments, title, status, created_at, decided_at, chat_id) VALUES "
        "(CAST(X'{0}' AS TEXT), CAST(X'{0}' AS TEXT), '{{\"a\":1}}', CAST(X'{0}' AS TEXT), 'approved', "
        "'2026-03-02T08:{1:02}:00Z', CAST(X'{0}' AS TEXT), CAST(X'{0}' AS TEXT))",
        hex(std::string(t) + (i % 2 == 0 ? "" : std::to_string(i))), 59 - i));
    ++i;
  }
  auto listed = decisions(db(), std::nullopt);
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), std::size(texts));
  std::string rows;
  for (const auto& d : *listed) {
    rows += (rows.empty() ? "[" : ",") + to_json(d).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  rows += "]";
  EXPECT_EQ(decisions_json(db(), std::nullopt).value_or("-"), rows);
  EXPECT_NE(rows.find(R"("title":"q\"uote1")"), std::string::npos);
  EXPECT_NE(rows.find(R"("chatId":"bell\u0007 unit\u001f")"), std::string::npos);
  EXPECT_NE(rows.find("\"decidedAt\":\"del\x7f"
                      "5\""),
            std::string::npos);
}

}  // namespace
}  // namespace tarvo_engine::control
