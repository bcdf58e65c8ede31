// The saved-report write tools on a served engine: what update_report
// stores when another writer changes the report between its read and its
// write, and the card ids a report keeps apart.
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/reports.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/writes/at_once.hpp"
#include "rt/asio.hpp"
#include "served_fixture.hpp"
#include "support/mcp_session.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace tarvo_engine;

Json note(const std::string& id, const std::string& title) {
  return Json{{"id", id}, {"kind", "markdown_note"}, {"span", 6}, {"title", title}, {"markdown", title}};
}

class McpReportWrites : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start();
    // `other` runs on the engine's side just before it serves a PATCH of a
    // saved report, that is between the tool's read and its write.
    handler_ = [inner = handler_, this](rt::http::Request&& req, rt::http::Reply reply) {
      std::function<void()> run;
      if (req.method == "PATCH" && req.target.starts_with("/v1/reports/saved/")) {
        std::lock_guard lock(mutex_);
        ++patches_;
        run = other_;
        if (once_) other_ = nullptr;
      }
      if (run) run();
      inner(std::move(req), std::move(reply));
    };
    serve();
  }

  std::string report_with(Json cards) {
    auto made = control::create_saved_report(
        state_->control(), {.name = "Weekly", .config = tarvo_contracts::JsonValue(Json{{"cards", std::move(cards)}})});
    EXPECT_TRUE(made) << (made ? "" : message(made.error()));
    return made ? made->id : std::string();
  }
  control::SavedReport stored(const std::string& id) {
    auto r = control::saved_report(state_->control(), id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : control::SavedReport{};
  }
  std::vector<std::string> titles(const std::string& id) {
    std::vector<std::string> out;
    Json config = stored(id).config.get();
    for (const auto& card : config["cards"]) out.push_back(card["title"].get<std::string>());
    return out;
  }
  // Another writer that appends a card to the stored report, as another
  // session's add_card does.
  std::function<void()> appends(const std::string& id, Json card) {
    return [this, id, card = std::move(card)] {
      Json config = stored(id).config.get();
      config["cards"].push_back(card);
      auto changed =
          control::update_saved_report(state_->control(), id, {.config = tarvo_contracts::JsonValue(config)});
      ASSERT_TRUE(changed && *changed);
    };
  }
  void before_each_patch(std::function<void()> other, bool once) {
    std::lock_guard lock(mutex_);
    other_ = std::move(other);
    once_ = once;
    patches_ = 0;
  }
  int patches() {
    std::lock_guard lock(mutex_);
    return patches_;
  }

  std::expected<mcp::JsonValue, std::string> write(std::string_view tool, Json arguments) {
    auto client = mcp::EngineClient::create(dir_.path() / "engine.sock").value().acting_as("Claude Code");
    return test::await(*runtime_, mcp::writes::report_write(client, tool, arguments));
  }
  std::expected<mcp::JsonValue, std::string> update(Json arguments) { return write("update_report", arguments); }

  std::mutex mutex_;
  std::function<void()> other_;
  bool once_ = true;
  int patches_ = 0;
};

TEST_F(McpReportWrites, AChangeMadeBetweenTheReadAndTheWriteIsKept) {
  struct Case {
    const char* what;
    Json arguments;  // without reportId
    std::vector<std::string> titles;
    const char* name;
  } cases[] = {
      {"an added card",
       {{"add_card", {{"kind", "markdown_note"}, {"title", "mine"}}}},
       {"a", "other", "mine"},
       "Weekly"},
      {"a rename", {{"name", "Renamed"}}, {"a", "other"}, "Renamed"},
      {"a removal", {{"remove_card_id", "a"}}, {"other"}, "Weekly"},
      {"a changed card", {{"update_card", {{"id", "a"}, {"span", 12}}}}, {"a", "other"}, "Weekly"},
  };
  for (auto& c : cases) {
    std::string id = report_with(Json::array({note("a", "a")}));
    before_each_patch(appends(id, note("o", "other")), /*once=*/true);
    Json arguments = c.arguments;
    arguments["reportId"] = id;
    auto done = update(arguments);
    ASSERT_TRUE(done) << c.what << ": " << done.error();
    EXPECT_EQ(titles(id), c.titles) << c.what;
    EXPECT_EQ(stored(id).name, c.name) << c.what;
    EXPECT_EQ(done->get()["config"], stored(id).config.get()) << c.what << ": the answer is what is stored";
    EXPECT_EQ(patches(), 2) << c.what << ": the stale write is refused once and made again on a new read";
    if (c.arguments.contains("update_card")) {
      EXPECT_EQ(stored(id).config.get()["cards"][0]["span"], 12);
    }
  }
}

TEST_F(McpReportWrites, AReportThatKeepsChangingIsLeftToTheOtherWriter) {
  std::string id = report_with(Json::array({note("a", "a")}));
  int n = 0;
  before_each_patch(
      [&] {
        appends(id, note(fmt::format("o{}", n), fmt::format("other{}", n)))();
        ++n;
      },
      /*once=*/false);
  auto done = update({{"reportId", id}, {"add_card", {{"kind", "markdown_note"}, {"title", "mine"}}}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "This report changed since it was read. Read it again and try again.");
  EXPECT_EQ(patches(), 10);
  auto kept = titles(id);
  EXPECT_EQ(kept.size(), 11u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "mine"), 0) << "nothing of the refused call is stored";
}

TEST_F(McpReportWrites, SixSessionsAddingNotesAtOnceKeepAllSix) {
  std::string id = report_with(Json::array());
  auto client = mcp::EngineClient::create(dir_.path() / "engine.sock").value();
  std::vector<Json> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back({{"reportId", id}, {"add_card", {{"kind", "markdown_note"}, {"title", fmt::format("note{}", i)}}}});
  }
  std::vector<std::future<std::expected<mcp::JsonValue, std::string>>> racing;
  for (const auto& arguments : calls) {
    racing.push_back(boost::asio::co_spawn(rt::executor(*runtime_),
                                           mcp::writes::report_write(client, "update_report", arguments),
                                           boost::asio::use_future));
  }
  for (auto& f : racing) {
    auto done = f.get();
    EXPECT_TRUE(done) << (done ? "" : done.error());
  }
  auto kept = titles(id);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"note0", "note1", "note2", "note3", "note4", "note5"}));
}

TEST_F(McpReportWrites, NoCallLeavesTwoCardsOfOneId) {
  const std::string taken = "Another card already has the id \"k1\". Give each card an id of its own.";
  std::string id = report_with(Json::array({note("k1", "first"), note("k2", "second")}));
  auto before = stored(id);
  struct Case {
    const char* tool;
    Json arguments;
  } cases[] = {
      {"save_report", {{"name", "Twins"}, {"config", {{"cards", {note("k1", "x"), note("k1", "y")}}}}}},
      {"update_report", {{"reportId", id}, {"add_card", note("k1", "again")}}},
      {"update_report", {{"reportId", id}, {"config", {{"cards", {note("k1", "x"), note("k1", "y")}}}}}},
      {"update_report", {{"reportId", id}, {"remove_card_id", "k2"}, {"add_card", note("k1", "again")}}},
  };
  for (const auto& c : cases) {
    auto done = write(c.tool, c.arguments);
    ASSERT_FALSE(done) << c.arguments.dump();
    EXPECT_EQ(done.error(), taken) << c.arguments.dump();
  }
  EXPECT_EQ(stored(id), before) << "nothing was written";
  auto all = control::saved_reports(state_->control());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(patches(), 0);

  auto changed = update({{"reportId", id}, {"update_card", {{"id", "k1"}, {"title", "changed"}}}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(titles(id), (std::vector<std::string>{"changed", "second"}));
}

TEST_F(McpReportWrites, TheRouteRefusesAChangeMadeOnAnOlderRead) {
  std::string id = report_with(Json::array({note("a", "a")}));
  const std::string at = "/v1/reports/saved/" + id;
  std::string read_at = stored(id).updated_at;
  auto first = call("PATCH", at, Json{{"name", "One"}, {"expectedUpdatedAt", read_at}}.dump());
  ASSERT_EQ(first.status, 200u) << first.body;
  auto stale = call("PATCH", at, Json{{"name", "Two"}, {"expectedUpdatedAt", read_at}}.dump());
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(Json::parse(stale.body)["error"], "This report changed since it was read. Read it again and try again.");
  EXPECT_EQ(stored(id).name, "One");
  auto without = call("PATCH", at, R"({"name":"Three"})");
  EXPECT_EQ(without.status, 200u) << "a change that names no read is made as before";
  EXPECT_EQ(stored(id).name, "Three");
  auto gone = call("PATCH", "/v1/reports/saved/none", Json{{"expectedUpdatedAt", read_at}}.dump());
  EXPECT_EQ(gone.status, 404u);
}

}  // namespace
