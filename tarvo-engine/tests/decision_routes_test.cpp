// The decision routes on a served engine: the chat's card and note, the one
// use, and only the person at the app deciding.
#include <barrier>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/state/approval_key.hpp"
#include "served_fixture.hpp"
#include "slog/slog.hpp"

namespace {

using Json = nlohmann::ordered_json;

class DecisionRoutes : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start();
    serve();
  }
  rt::http::Response send(std::string_view method, const std::string& target, std::optional<Json> body,
                          std::vector<rt::http::Header> headers = {}) {
    std::string text;
    if (body) {
      text = body->dump();
      headers.push_back({"Content-Type", "application/json"});
    }
    auto r = rt::http::request_unix(served->socket(), method, target, std::move(text), headers);
    EXPECT_TRUE(r) << target;
    return r ? *r : rt::http::Response{.status = 0};
  }
  std::vector<rt::http::Header> person() { return {{"x-qel-approval-key", state_->approval_key()}}; }
  Json create(Json body) {
    auto r = send("POST", "/v1/decisions", body);
    EXPECT_EQ(r.status, 201u) << r.body;
    return Json::parse(r.body);
  }
  std::string status(const std::string& id) {
    auto r = send("GET", "/v1/decisions", std::nullopt);
    EXPECT_EQ(r.status, 200u) << r.body;
    Json listed = Json::parse(r.body);
    for (const auto& d : listed["data"]) {
      if (d["id"] == id) return d["status"];
    }
    return "-";
  }
  std::vector<std::string> messages(const std::string& chat) {
    return state_->control().with([&](sqlite::Connection& c) {
      std::vector<std::string> out;
      auto st = c.prepare(
          "SELECT role, text, tool, detail, coalesce(status, '-') FROM chat_messages WHERE chat_id = ?1 "
          "ORDER BY id");
      EXPECT_TRUE(st && st->bind(1, chat));
      while (st && st->step().value_or(false)) {
        out.push_back(*st->column_text(0) + "|" + *st->column_text(1) + "|" + *st->column_text(2) + "|" +
                      *st->column_text(3) + "|" + *st->column_text(4));
      }
      return out;
    });
  }
};

TEST_F(DecisionRoutes, AChatsDecisionIsCardedDecidedNotedAndUsedOnce) {
  // The chat's turn runs, so each decision's note waits for its end.
  ASSERT_TRUE(state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO chats (id, title, engine, status, created_at, updated_at) VALUES ('c1', 'Chat', 'claude', "
        "'running', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }));
  Json args = {{"source", "s1"}, {"options", {{"full", true}, {"days", 3}}}};
  Json d = create({{"tool", "sync_source"},
                   {"arguments", args},
                   {"title", "  Sync Stripe  "},
                   {"chat", "c1"},
                   {"planDigest", "dg"}});
  std::string id = d["id"];
  EXPECT_EQ(d["title"], "Sync Stripe");
  EXPECT_EQ(d["status"], "pending");
  EXPECT_EQ(d["arguments"], Json::parse(R"({"options": {"days": 3, "full": true}, "source": "s1"})"));
  EXPECT_EQ(messages("c1"), (std::vector<std::string>{"decision|Sync Stripe|sync_source|" + id + "|-"}));

  auto approved = send("POST", "/v1/decisions/" + id + "/approve", std::nullopt, person());
  ASSERT_EQ(approved.status, 200u) << approved.body;
  EXPECT_EQ(Json::parse(approved.body)["status"], "approved");
  EXPECT_EQ(messages("c1").back(), "note|Approved: Sync Stripe|sync_source|" + id + "|pending");
  auto again = send("POST", "/v1/decisions/" + id + "/deny", std::nullopt, person());
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"This action is already approved."})");

  Json use = {{"tool", "sync_source"},
              {"arguments", {{"options", {{"days", 3}, {"full", true}}}, {"source", "s1"}}},
              {"planDigest", "dg"}};
  auto first = send("POST", "/v1/decisions/" + id + "/use", use);
  ASSERT_EQ(first.status, 200u) << first.body;
  Json used = Json::parse(first.body);
  EXPECT_EQ(used["status"], "used");
  EXPECT_FALSE(used["usedAt"].is_null());
  EXPECT_FALSE(used["decidedAt"].is_null());
  auto second = send("POST", "/v1/decisions/" + id + "/use", use);
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(Json::parse(second.body)["error"],
            "Decision " + id + " has already run. Ask for a new approval to run it again.");

  Json denied = create({{"tool", "sync_source"}, {"arguments", nullptr}, {"title", "Pause"}, {"chat", "c1"}});
  ASSERT_EQ(send("POST", "/v1/decisions/" + std::string(denied["id"]) + "/deny", std::nullopt, person()).status, 200u);
  EXPECT_EQ(messages("c1").back(), "note|Rejected: Pause|sync_source|" + std::string(denied["id"]) + "|pending");
}

TEST_F(DecisionRoutes, AUseBringsTheDigestOfTheApprovedChange) {
  struct Case {
    std::optional<std::string> made, used;
    unsigned status;
  } cases[] = {
      {"dg", "dg", 200},
      {"dg", "other", 409},
      {"dg", std::nullopt, 409},
      {std::nullopt, std::nullopt, 409},
  };
  for (const auto& c : cases) {
    Json body = {{"tool", "t"}, {"arguments", 1}, {"title", "T"}};
    if (c.made) body["planDigest"] = *c.made;
    std::string id = create(body)["id"];
    EXPECT_FALSE(create(body).contains("planDigest")) << "the record's keys stay as they are";
    ASSERT_EQ(send("POST", "/v1/decisions/" + id + "/approve", std::nullopt, person()).status, 200u);
    Json use = {{"tool", "t"}, {"arguments", 1}};
    if (c.used) use["planDigest"] = *c.used;
    auto r = send("POST", "/v1/decisions/" + id + "/use", use);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 409) {
      EXPECT_EQ(r.body, "{\"error\":\"Decision " + id +
                            " approved this change before it changed. Call the tool again without decision_id to ask "
                            "for approval of it as it is now.\"}");
      EXPECT_EQ(status(id), "approved");
    }
  }
}

// A decision and its use as the lists of their values: the tool, the
// arguments, the title and the chat; the tool and the arguments. The digest
// of the planned change may be left off after them, as a key left out.
TEST_F(DecisionRoutes, ADecisionAndItsUseMayBeTheListsOfTheirValues) {
  std::string id = create(Json::array({"t", 1, "T", nullptr}))["id"];
  EXPECT_EQ(status(id), "pending");
  // The chat may be left off too: a decision of no chat.
  Json chatless = create(Json::array({"t", 2, "T"}));
  EXPECT_EQ(chatless["status"], "pending") << chatless;
  EXPECT_TRUE(chatless["chatId"].is_null()) << chatless;
  ASSERT_EQ(send("POST", "/v1/decisions/" + id + "/approve", std::nullopt, person()).status, 200u);
  auto r = send("POST", "/v1/decisions/" + id + "/use", Json::array({"t", 1}));
  EXPECT_EQ(r.status, 409u) << r.body;
  EXPECT_NE(r.body.find("approved this change before it changed"), std::string::npos) << r.body;
  std::string digested = create(Json::array({"t", 1, "T", nullptr, "dg"}))["id"];
  ASSERT_EQ(send("POST", "/v1/decisions/" + digested + "/approve", std::nullopt, person()).status, 200u);
  auto used = send("POST", "/v1/decisions/" + digested + "/use", Json::array({"t", 1, "dg"}));
  EXPECT_EQ(used.status, 200u) << used.body;
}

TEST_F(DecisionRoutes, OnlyThePersonAtTheAppDecides) {
  std::string id = create({{"tool", "sync_source"}, {"arguments", Json::object()}, {"title", "Sync"}})["id"];
  std::string key = state_->approval_key();
  struct Case {
    const char* what;
    std::vector<rt::http::Header> headers;
  } cases[] = {
      {"an agent", {{"x-qel-actor", "agent:X"}, {"x-qel-approval-key", key}}},
      {"the MCP client", {{"x-qel-client", "qel-mcp"}, {"x-qel-approval-key", key}}},
      {"no key", {}},
      {"a wrong key", {{"x-qel-approval-key", std::string(key.size(), '0')}}},
      {"a key cut short", {{"x-qel-approval-key", key.substr(0, 63)}}},
  };
  for (const auto& c : cases) {
    for (const char* verb : {"approve", "deny"}) {
      auto r = send("POST", "/v1/decisions/" + id + "/" + verb, std::nullopt, c.headers);
      EXPECT_EQ(r.status, 403u) << c.what << " " << verb;
      EXPECT_EQ(r.body, R"({"error":"Only the person at the qel app can approve or reject an AI tool's action."})");
    }
    EXPECT_EQ(status(id), "pending") << c.what;
  }
  EXPECT_EQ(send("POST", "/v1/decisions/nope/approve", std::nullopt, person()).body,
            R"({"error":"No such decision."})");
}

TEST_F(DecisionRoutes, TheApprovalKeyIsNewAtEachStartAndKeptForTheApp) {
  std::string first = state_->approval_key();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto kept = state_->secrets()->load(tarvo_engine::api::kApprovalKeyItem);
  ASSERT_TRUE(kept) << kept.error().chain();
  EXPECT_EQ((*kept)["key"], first);
  served.reset();
  start();
  EXPECT_NE(state_->approval_key(), first);
  EXPECT_FALSE(tarvo_engine::api::same_key(state_->approval_key(), first));
  EXPECT_TRUE(tarvo_engine::api::same_key(state_->approval_key(), state_->approval_key()));
}

TEST_F(DecisionRoutes, ApproveRacingDenyAnswersOne200AndOne409) {
  for (int round = 0; round < 5; ++round) {
    std::string id = create({{"tool", "t"}, {"arguments", 1}, {"title", "Race"}})["id"];
    std::barrier start(2);
    unsigned statuses[2] = {};
    auto decide = [&](int i, const char* verb) {
      start.arrive_and_wait();
      statuses[i] = send("POST", "/v1/decisions/" + id + "/" + verb, std::nullopt, person()).status;
    };
    std::thread a(decide, 0, "approve"), b(decide, 1, "deny");
    a.join();
    b.join();
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 200u) << round;
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 409u) << round;
  }
}

TEST_F(DecisionRoutes, ADecisionMadeWhereTheRequestArrivedIsTheOneThePoolMakes) {
  // The control database is free here, so a small request's decision is made
  // on the connection's thread; a body past 16 KiB (the same JSON and blanks)
  // is read on the blocking pool and its decision made there. Both answer and
  // log alike.
  const std::string body = R"({"tool":"t","arguments":{"b":[1,"x"],"a":2},"title":"Same"})";
  std::vector<Json> answers;
  std::vector<std::vector<std::string>> heads;
  std::vector<std::string> lines;
  for (std::size_t blanks : {std::size_t{0}, std::size_t{20'000}}) {
    slog::Capture cap;
    auto r = rt::http::request_unix(served->socket(), "POST", "/v1/decisions", body + std::string(blanks, ' '),
                                    {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201u) << r->body;
    heads.emplace_back();
    for (const auto& h : r->headers) heads.back().push_back(h.name + ": " + h.value);
    Json answer = Json::parse(r->body);
    std::string id = answer["id"];
    answer.erase("id");
    answer.erase("createdAt");
    answers.push_back(answer);
    for (const auto& record : cap.records()) {
      if (record.message != "AI tool action waits for approval") continue;
      std::string line = record.line;
      line.replace(line.find(id), id.size(), "D");
      lines.push_back(line);
    }
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(heads[0], heads[1]);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(" request{method=POST route=/v1/decisions}: "));
}

TEST_F(DecisionRoutes, ADecisionDecidedWhereTheRequestArrivedIsTheOneThePoolDecides) {
  // Without a body the answer is made on the connection's thread, a chat's
  // note on the pool after it; with one past 16 KiB all of it is made on the
  // pool. Answers, heads, log lines and the chat's notes are alike.
  ASSERT_TRUE(state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO chats (id, title, engine, status, created_at, updated_at) VALUES ('c1', 'Chat', 'claude', "
        "'running', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }));
  auto headers = person();
  for (const char* verb : {"approve", "deny"}) {
    for (std::optional<std::string> chat : {std::optional<std::string>(), std::optional<std::string>("c1")}) {
      std::vector<std::string> seen[2];
      for (int pool = 0; pool < 2; ++pool) {
        std::string what = fmt::format("{} {} {}", verb, chat.value_or("-"), pool ? "pool" : "here");
        Json body = {{"tool", "t"}, {"arguments", {{"b", 1}}}, {"title", "Same"}};
        if (chat) body["chat"] = *chat;
        std::string id = create(body)["id"];
        std::string blanks(pool ? 20'000 : 0, ' ');
        std::vector<std::string>& out = seen[pool];
        slog::Capture cap;
        for (int round = 0; round < 2; ++round) {
          auto r =
              rt::http::request_unix(served->socket(), "POST", "/v1/decisions/" + id + "/" + verb, blanks, headers);
          ASSERT_TRUE(r) << what;
          Json answer = Json::parse(r->body);
          for (const char* moving : {"id", "createdAt", "decidedAt"}) {
            if (answer.contains(moving)) answer[moving] = answer[moving].is_null() ? "null" : "-";
          }
          out.push_back(fmt::format("{} {}", r->status, answer.dump()));
          for (const auto& h : r->headers) out.push_back(h.name + ": " + h.value);
        }
        for (const auto& record : cap.records()) {
          if (record.message != "AI tool action decided") continue;
          std::string line = record.line;
          line.replace(line.find(id), id.size(), "D");
          out.push_back(line);
        }
        if (chat) {
          std::string note = messages(*chat).back();
          note.replace(note.find(id), id.size(), "D");
          out.push_back(note);
        }
        EXPECT_EQ(status(id), std::string(verb) == "approve" ? "approved" : "denied") << what;
      }
      EXPECT_EQ(seen[0], seen[1]) << verb << " " << chat.value_or("-");
      EXPECT_THAT(seen[0], ::testing::Contains(::testing::StartsWith("200 ")));
      EXPECT_THAT(seen[0], ::testing::Contains(::testing::StartsWith("409 ")));
      EXPECT_THAT(seen[0], ::testing::Contains(::testing::HasSubstr(
                               fmt::format(" request{{method=POST route=/v1/decisions/{{id}}/{}}}: ", verb))));
      if (chat) {
        EXPECT_EQ(seen[0].back(), std::string(verb) == "approve" ? "note|Approved: Same|t|D|pending"
                                                                 : "note|Rejected: Same|t|D|pending");
      }
    }
  }
  for (std::size_t blanks : {std::size_t{0}, std::size_t{20'000}}) {
    auto r = rt::http::request_unix(served->socket(), "POST", "/v1/decisions/nope/approve", std::string(blanks, ' '),
                                    headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404u);
    EXPECT_EQ(r->body, R"({"error":"No such decision."})");
  }
}

TEST_F(DecisionRoutes, BadInputsAreRefusedAndStoreNothing) {
  struct Case {
    Json body;
    unsigned status;
    const char* answer;  // the beginning of the body
  } cases[] = {
      {{{"tool", "t"}, {"arguments", 1}, {"title", "  "}}, 400, R"({"error":"A decision needs a tool and a title."})"},
      {{{"tool", " "}, {"arguments", 1}, {"title", "T"}}, 400, R"({"error":"A decision needs a tool and a title."})"},
      {{{"tool", "t"}, {"title", "T"}},
       422,
       "Failed to deserialize the JSON body into the target type: missing field `arguments`"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/v1/decisions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
  }
  EXPECT_EQ(Json::parse(send("GET", "/v1/decisions", std::nullopt).body)["data"], Json::array());

  std::string id = create({{"tool", "t"}, {"arguments", 1}, {"title", "T"}, {"chat", ""}, {"reason", "x"}})["id"];
  auto early = send("POST", "/v1/decisions/" + id + "/use", Json{{"tool", "t"}, {"arguments", 1}});
  EXPECT_EQ(early.status, 409u);
  EXPECT_EQ(Json::parse(early.body)["error"], "Decision " + id + " is still waiting for approval in the qel app.");
  EXPECT_EQ(status(id), "pending");
  Json listed = Json::parse(send("GET", "/v1/decisions?status=pending", std::nullopt).body)["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]["chatId"].is_null());
}

}  // namespace
