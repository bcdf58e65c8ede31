// The parts of the write tools that stand apart from their dispatch: card
// completion, edits and checks (on a recording stub of the engine API), the
// post, task and memory bodies, the post labels and scheduled time, and the
// customer mapping merge.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/mcp/query_data_ref.hpp"
#include "engine/mcp/writes/cards.hpp"
#include "engine/mcp/writes/model_mapping.hpp"
#include "engine/mcp/writes/posts.hpp"
#include "engine/mcp/writes/tasks_memories.hpp"
#include "support/mcp_folder.hpp"
#include "support/mcp_session.hpp"
#include "text/base64.hpp"

namespace tarvo_engine::mcp::writes {
namespace {

using test::Json;
using namespace std::chrono_literals;

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

const WallClock kClock = [] { return std::chrono::system_clock::time_point(1'767'000'000'123ms); };

constexpr const char* kKinds = "kpi_row, chart, breakdown_table, markdown_note, custom_module";

std::string valid_ref(std::uint8_t version = 1, Json spec = {{"measures", Json::array({"revenue"})}}) {
  query_data::LocalQueryRef ref;
  ref.version = version;
  ref.analysis_type = "segmentation";
  ref.query_spec = JsonValue(std::move(spec));
  ref.recommended_chart_type = "line";
  ref.title = "Revenue by day";
  ref.column_mapping = JsonValue(Json{{"x", "day"}});
  return query_data::encode_query_ref(ref).value();
}

// ---- normalize_card ----

TEST(NormalizeCard, RefusesWithTheCardSentences) {
  struct Case {
    Json card;
    std::string error;
  } cases[] = {
      {Json("chart"), "Each card must be a JSON object."},
      {Json::array(), "Each card must be a JSON object."},
      {{{"kind", "funnel"}}, std::string("Invalid card kind \"funnel\". Expected one of: ") + kKinds + "."},
      {{{"kind", " Chart "}}, std::string("Invalid card kind \"Chart\". Expected one of: ") + kKinds + "."},
      {{{"kind", nullptr}}, std::string("Invalid card kind \"\". Expected one of: ") + kKinds + "."},
      {{{"kind", 3}}, std::string("Invalid card kind \"\". Expected one of: ") + kKinds + "."},
      {{{"span", 0}}, "Card `span` must be between 1 and 12, got 0."},
      {{{"span", 13}}, "Card `span` must be between 1 and 12, got 13."},
      {{{"span", -1}}, "Card `span` must be between 1 and 12, got -1."},
      {{{"span", 6.5}}, "Card `span` must be an integer between 1 and 12."},
      {{{"span", 6.0}}, "Card `span` must be an integer between 1 and 12."},
      {{{"span", "6"}}, "Card `span` must be an integer between 1 and 12."},
      {{{"span", nullptr}}, "Card `span` must be an integer between 1 and 12."},
      {{{"span", 18446744073709551615ull}}, "Card `span` must be an integer between 1 and 12."},
      {{{"query_ref", 5}}, "Card `query_ref` must be a string returned by query_data."},
      {{{"queryRef", Json::object()}}, "Card `query_ref` must be a string returned by query_data."},
      {{{"query_ref", "qref_x"}},
       "This query_ref did not come from query_data. Run query_data first and pass the query_ref it returned."},
      {{{"query_ref", "qref_local_v1_@@"}}, "query_ref is damaged. Run query_data again."},
      // Only the unpadded URL-safe alphabet is read.
      {{{"query_ref", valid_ref() + "="}}, "query_ref is damaged. Run query_data again."},
      {{{"query_ref", "qref_local_v1_eyJ2ZXJzaW9uIjoxfQ=="}}, "query_ref is damaged. Run query_data again."},
      {{{"query_ref", "qref_local_v1_"}}, "query_ref is damaged. Run query_data again."},
      {{{"query_ref", valid_ref(2)}}, "query_ref is damaged or unsupported. Run query_data again."},
      {{{"query_ref", valid_ref(1, Json::array())}}, "query_ref is damaged or unsupported. Run query_data again."},
      // A spec nested past reason, which the JSON library would copy recursively.
      {{{"query_ref",
         "qref_local_v1_" + text::base64url(R"({"version":1,"analysisType":"segmentation","querySpec":{"a":)" +
                                            std::string(200'000, '[') + std::string(200'000, ']') +
                                            R"(},"recommendedChartType":"line"})")}},
       "query_ref is damaged. Run query_data again."},
  };
  for (const auto& c : cases) {
    auto card = normalize_card(JsonValue(c.card), 0, kClock);
    ASSERT_FALSE(card) << c.card.dump() << " passed as " << card->get().dump();
    EXPECT_EQ(card.error(), c.error) << c.card.dump();
  }
}

TEST(NormalizeCard, CompletesWhatIsMissingInPlace) {
  struct Case {
    Json card;
    std::uint64_t position;
    Json completed;
  } cases[] = {
      {Json::object(),
       0,
       {{"id", "card-1767000000123-0"}, {"kind", "chart"}, {"span", 6}, {"title", "Untitled Chart"}}},
      // A number or a blank id is replaced where it stood; blanks around an id stay.
      {{{"title", "T"}, {"id", 7}, {"span", 12}},
       4,
       {{"title", "T"}, {"id", "card-1767000000123-4"}, {"span", 12}, {"kind", "chart"}}},
      {{{"id", " \t"}, {"kind", "kpi_row"}},
       1,
       {{"id", "card-1767000000123-1"}, {"kind", "kpi_row"}, {"span", 6}, {"title", "Untitled Chart"}}},
      {{{"id", " a "}, {"title", ""}, {"span", 1}}, 2, {{"id", " a "}, {"title", ""}, {"span", 1}, {"kind", "chart"}}},
      // The kind that passed trimmed is written back trimmed, so the check
      // before storing, which compares exactly, accepts it too.
      {{{"id", "k"}, {"kind", " chart\u00A0"}, {"title", 5}},
       0,
       {{"id", "k"}, {"kind", "chart"}, {"title", 5}, {"span", 6}}},
      // A null reference is taken out and changes nothing else.
      {{{"id", "n"}, {"query_ref", nullptr}, {"title", "x"}},
       0,
       {{"id", "n"}, {"span", 6}, {"title", "x"}, {"kind", "chart"}}},
  };
  for (const auto& c : cases) {
    auto card = normalize_card(JsonValue(c.card), c.position, kClock);
    ASSERT_TRUE(card) << c.card.dump() << ": " << card.error();
    EXPECT_EQ(card->get().dump(), c.completed.dump()) << c.card.dump();
  }
}

TEST(NormalizeCard, GeneratedIdsDifferByPositionAndStartAtZeroBeforeTheEpoch) {
  auto first = normalize_card(JsonValue(Json::object()), 0, kClock).value();
  auto second = normalize_card(JsonValue(Json::object()), 1, kClock).value();
  EXPECT_NE(first.get()["id"], second.get()["id"]);
  WallClock before = [] { return std::chrono::system_clock::time_point(-5s); };
  EXPECT_EQ(normalize_card(JsonValue(Json::object()), 3, before)->get()["id"], "card-0-3");
}

TEST(NormalizeCard, ResolvesAQueryRefAndGivesItsPlaceToTheLastMember) {
  Json card = {{"id", "c1"}, {"query_ref", "  " + valid_ref() + " "}, {"note", "x"}, {"span", 4}};
  auto done = normalize_card(JsonValue(card), 0, kClock);
  ASSERT_TRUE(done) << done.error();
  const Json& c = done->get();
  // `kind` was added last, so it takes the reference's place when that goes.
  EXPECT_EQ(keys(c), (std::vector<std::string>{"id", "kind", "note", "span", "querySpec", "chartType", "title",
                                               "columnMapping"}));
  EXPECT_EQ(c["querySpec"], (Json{{"measures", Json::array({"revenue"})}}));
  EXPECT_EQ(c["chartType"], "line");
  EXPECT_EQ(c["title"], "Revenue by day");

  // A card's own non-blank chart type and title stay; `queryRef` serves when
  // there is no `query_ref`.
  Json own = {{"queryRef", valid_ref()}, {"chartType", "bar"}, {"title", "Mine"}, {"columnMapping", nullptr}};
  auto kept = normalize_card(JsonValue(own), 0, kClock).value().get();
  EXPECT_EQ(kept["chartType"], "bar");
  EXPECT_EQ(kept["title"], "Mine");
  EXPECT_TRUE(kept["columnMapping"].is_null());
  EXPECT_FALSE(kept.contains("queryRef"));
}

// ---- read_card_edits and apply_card_edits ----

TEST(CardEdits, ReadsTheFourEditsOrRefuses) {
  struct Case {
    Json arguments;
    std::string error;
  } refused[] = {
      {{{"remove_card_id", 5}}, "remove_card_id must be a string."},
      {{{"reorder_card_ids", "a"}}, "reorder_card_ids must be an array of card id strings."},
      {{{"reorder_card_ids", Json::object()}}, "reorder_card_ids must be an array of card id strings."},
      {{{"reorder_card_ids", {"a", 3}}}, "reorder_card_ids must be an array of non-empty card id strings."},
      {{{"reorder_card_ids", {"a", " "}}}, "reorder_card_ids must be an array of non-empty card id strings."},
  };
  for (const auto& c : refused) {
    auto edits = read_card_edits(JsonValue(c.arguments));
    ASSERT_FALSE(edits) << c.arguments.dump();
    EXPECT_EQ(edits.error(), c.error);
  }
  auto none = read_card_edits(JsonValue(Json{{"reorder_card_ids", nullptr}, {"remove_card_id", nullptr}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->any());
  auto given = read_card_edits(JsonValue(Json{{"add_card", nullptr}, {"reorder_card_ids", {" b", "a "}}})).value();
  EXPECT_TRUE(given.add.has_value());
  EXPECT_EQ(given.reorder, (std::vector<std::string>{"b", "a"}));
  auto empty = read_card_edits(JsonValue(Json{{"reorder_card_ids", Json::array()}})).value();
  EXPECT_TRUE(empty.any());
}

Json three_cards() {
  return {{"preset", "last_30_days"},
          {"cards",
           {{{"id", "a"}, {"kind", "chart"}, {"span", 6}, {"title", "A"}},
            {{"id", "b"}, {"kind", "chart"}, {"span", 6}, {"title", "B"}},
            {{"id", "c"}, {"kind", "chart"}, {"span", 6}, {"title", "C"}}}}};
}

std::vector<std::string> ids(const JsonValue& config) {
  std::vector<std::string> out;
  for (const auto& card : config.get()["cards"]) out.push_back(card.value("id", std::string("?")));
  return out;
}

TEST(CardEdits, RefusesWithTheEditSentences) {
  struct Case {
    CardEdits edits;
    std::string error;
  } cases[] = {
      {{.remove = "zz"}, "No card with id \"zz\" found in report."},
      {{.update = JsonValue(Json("b"))}, "update_card must be a JSON object."},
      {{.update = JsonValue(Json{{"span", 4}})}, "update_card requires an `id` (or `card_id`) field."},
      // An `id` that fails is not replaced by `card_id`.
      {{.update = JsonValue(Json{{"id", " "}, {"card_id", "b"}})},
       "update_card requires an `id` (or `card_id`) field."},
      {{.update = JsonValue(Json{{"id", "zz"}})}, "No card with id \"zz\" found in report."},
      {{.update = JsonValue(Json{{"id", "b"}, {"span", 20}})}, "Card `span` must be between 1 and 12, got 20."},
      {{.add = JsonValue(Json(nullptr))}, "Each card must be a JSON object."},
      {{.reorder = std::vector<std::string>{"a", "b", "a"}}, "Duplicate card id \"a\" in reorder_card_ids."},
      {{.reorder = std::vector<std::string>{"c", "zz"}}, "No card with id \"zz\" found in report."},
      // The reorder comes after the removal.
      {{.remove = "c", .reorder = std::vector<std::string>{"c"}}, "No card with id \"c\" found in report."},
  };
  for (auto& c : cases) {
    JsonValue config(three_cards());
    auto applied = apply_card_edits(config, c.edits, kClock);
    ASSERT_FALSE(applied) << c.error;
    EXPECT_EQ(applied.error(), c.error);
  }
}

TEST(CardEdits, AppliesRemoveUpdateAddReorderInThatOrder) {
  struct Case {
    const char* what;
    CardEdits edits;
    std::vector<std::string> order;
  } cases[] = {
      {"reorder by one id", {.reorder = std::vector<std::string>{"c"}}, {"c", "a", "b"}},
      {"empty reorder", {.reorder = std::vector<std::string>{}}, {"a", "b", "c"}},
      {"remove", {.remove = "b"}, {"a", "c"}},
      {"add at position 3", {.add = JsonValue(Json{{"title", "D"}})}, {"a", "b", "c", "card-1767000000123-3"}},
      {"remove, add, reorder",
       {.add = JsonValue(Json{{"id", "d"}}), .remove = "a", .reorder = std::vector<std::string>{"d", "c"}},
       {"d", "c", "b"}},
  };
  for (auto& c : cases) {
    JsonValue config(three_cards());
    ASSERT_TRUE(apply_card_edits(config, c.edits, kClock)) << c.what;
    EXPECT_EQ(ids(config), c.order) << c.what;
    EXPECT_EQ(config.get()["preset"], "last_30_days") << c.what;
  }

  JsonValue shared(Json{{"cards", {{{"id", "x"}}, {{"id", "y"}}, {{"id", "x"}}, "not a card"}}});
  ASSERT_TRUE(apply_card_edits(shared, {.remove = "x"}));
  EXPECT_EQ(shared.get()["cards"], (Json{{{"id", "y"}}, "not a card"}));

  // An update by `card_id` changes the card where it stands and adds no
  // `card_id`; an update can rename the card.
  JsonValue config(three_cards());
  ASSERT_TRUE(apply_card_edits(config, {.update = JsonValue(Json{{"card_id", " b "}, {"span", 4}, {"note", "n"}})}));
  EXPECT_EQ(config.get()["cards"][1],
            (Json{{"id", "b"}, {"kind", "chart"}, {"span", 4}, {"title", "B"}, {"note", "n"}}));
  ASSERT_TRUE(apply_card_edits(config, {.update = JsonValue(Json{{"id", "c"}, {"kind", "kpi_row"}})}));
  EXPECT_EQ(config.get()["cards"][2]["kind"], "kpi_row");

  // Without a `cards` array an add makes one; a configuration that is not an
  // object becomes one.
  JsonValue bare(Json("text"));
  ASSERT_TRUE(apply_card_edits(bare, {.add = JsonValue(Json{{"id", "n"}})}, kClock));
  EXPECT_EQ(bare.get(),
            (Json{{"cards", {{{"id", "n"}, {"kind", "chart"}, {"span", 6}, {"title", "Untitled Chart"}}}}}));
  JsonValue empty(Json::object());
  auto removed = apply_card_edits(empty, {.remove = "x"});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "No card with id \"x\" found in report.");
}

// No two cards of a list share an id: a card that brings one another card
// has is refused, and an id made for a card steps around those taken.
TEST(CardIds, AListNeverHoldsTwoCardsOfOneId) {
  const std::string made = "card-1767000000123";
  auto taken = [](const std::string& id) {
    return "Another card already has the id \"" + id + "\". Give each card an id of its own.";
  };
  struct Case {
    const char* what;
    Json cards;           // the stored list
    CardEdits edits;      // none: the list is a whole new one
    std::string outcome;  // the ids in order, split by |, or the refusal
  } cases[] = {
      {"a new list with one id twice", {{{"id", "z"}}, {{"id", "z"}}}, {}, taken("z")},
      {"ids compared as written", {{{"id", "z"}}, {{"id", " z"}}}, {}, "z| z"},
      {"a bad card before the twin is told first",
       {{{"id", "z"}}, 5, {{"id", "z"}}},
       {},
       "Each card must be a JSON object."},
      {"a made id another card brings", {Json::object(), {{"id", made + "-0"}}}, {}, made + "-0-2|" + made + "-0"},
      {"an added card with a stored id",
       Json::array({{{"id", "k1"}}}),
       {.add = JsonValue(Json{{"id", "k1"}})},
       taken("k1")},
      {"removed and added in its place within one millisecond",
       {{{"id", "a"}}, {{"id", made + "-1"}}},
       {.add = JsonValue(Json::object()), .remove = "a"},
       made + "-1|" + made + "-1-2"},
      {"the first free suffix",
       {{{"id", made + "-2"}}, {{"id", made + "-2-2"}}},
       {.add = JsonValue(Json::object())},
       made + "-2|" + made + "-2-2|" + made + "-2-3"},
      {"a rename to another card's id",
       {{{"id", "k"}}, {{"id", " k"}}},
       {.update = JsonValue(Json{{"id", " k"}})},
       taken(" k")},
      // A report stored before ids were kept apart can still change its cards.
      {"an update of a stored twin",
       {{{"id", "k"}}, {{"id", "k"}}},
       {.update = JsonValue(Json{{"id", "k"}, {"span", 3}})},
       "k|k"},
  };
  for (auto& c : cases) {
    JsonValue config(Json{{"cards", c.cards}});
    auto done = c.edits.any() ? apply_card_edits(config, c.edits, kClock) : normalize_cards(config, kClock);
    std::string outcome = done ? fmt::format("{}", fmt::join(ids(config), "|")) : done.error();
    EXPECT_EQ(outcome, c.outcome) << c.what;
  }
}

// ---- the probe of a card's SQL ----

TEST(CardProbe, PutsTheSqlOnLinesOfItsOwnAndRefusesWhatEndsTheWrapper) {
  struct Case {
    const char* sql;
    const char* probe;  // null: refused with `error`
    const char* error;
  } cases[] = {
      {"SELECT 1 AS x -- the note", "SELECT * FROM (\nSELECT 1 AS x -- the note\n) AS __tarvo_validate LIMIT 0", ""},
      {" SELECT 1 AS x;; \n", "SELECT * FROM (\nSELECT 1 AS x\n) AS __tarvo_validate LIMIT 0", ""},
      {"SELECT 1 AS x; ;", "SELECT * FROM (\nSELECT 1 AS x;\n) AS __tarvo_validate LIMIT 0", ""},
      {"SELECT ')' AS p", "SELECT * FROM (\nSELECT ')' AS p\n) AS __tarvo_validate LIMIT 0", ""},
      {"SELECT 'it''s )' AS \")\"", "SELECT * FROM (\nSELECT 'it''s )' AS \")\"\n) AS __tarvo_validate LIMIT 0", ""},
      {"SELECT 1 AS x /* ) /* ) */ ) */",
       "SELECT * FROM (\nSELECT 1 AS x /* ) /* ) */ ) */\n) AS __tarvo_validate LIMIT 0", ""},
      {"SELECT 1 AS x -- )\n, 2 AS y", "SELECT * FROM (\nSELECT 1 AS x -- )\n, 2 AS y\n) AS __tarvo_validate LIMIT 0",
       ""},
      {"SELECT $$)$$ AS p", "SELECT * FROM (\nSELECT $$)$$ AS p\n) AS __tarvo_validate LIMIT 0", ""},
      {"SELECT E'\\')' AS p", "SELECT * FROM (\nSELECT E'\\')' AS p\n) AS __tarvo_validate LIMIT 0", ""},
      {"SELECT (1 + (2)) AS x", "SELECT * FROM (\nSELECT (1 + (2)) AS x\n) AS __tarvo_validate LIMIT 0", ""},
      {" ;; ", nullptr, "Card \"T\" has empty SQL."},
      {";", nullptr, "Card \"T\" has empty SQL."},
      {"SELECT 1 AS x) AS t, (SELECT 2 AS y", nullptr,
       "Card \"T\" SQL validation failed: it closes a parenthesis it never opened."},
      {"SELECT (1)) AS x", nullptr, "Card \"T\" SQL validation failed: it closes a parenthesis it never opened."},
      // A carriage return ends a line comment too, and a quote right after a
      // name that ends in "$E" starts a plain string.
      {"SELECT 1 AS x -- a\r) AS t, (SELECT 2 AS y", nullptr,
       "Card \"T\" SQL validation failed: it closes a parenthesis it never opened."},
      {"SELECT x$E'\\' ) AS t, (SELECT 1", nullptr,
       "Card \"T\" SQL validation failed: it closes a parenthesis it never opened."},
  };
  auto db = duck::Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().message();
  auto conn = duck::Connection::connect(*db);
  ASSERT_TRUE(conn);
  for (const auto& c : cases) {
    auto probe = card_probe("T", c.sql);
    if (!c.probe) {
      ASSERT_FALSE(probe) << c.sql << " gave " << *probe;
      EXPECT_EQ(probe.error(), c.error) << c.sql;
      continue;
    }
    ASSERT_TRUE(probe) << c.sql << ": " << probe.error();
    EXPECT_EQ(*probe, c.probe);
    // What the engine receives must parse as the one wrapped SELECT (the
    // statement with a semicolon inside fails there, as it should).
    auto ran = conn->query(*probe);
    EXPECT_EQ(ran.has_value(),
              std::string_view(c.sql).find(';') == std::string_view::npos || std::string_view(c.sql).ends_with(";; \n"))
        << *probe;
  }
  // The SQL that closes the parenthesis itself would have passed the wrapper
  // on one line as a join of two subqueries.
  EXPECT_TRUE(conn->query("SELECT * FROM (SELECT 1 AS x) AS t, (SELECT 2 AS y) AS __tarvo_validate LIMIT 0"));
  EXPECT_TRUE(conn->query("SELECT * FROM (SELECT 1 AS x -- a\r) AS t"));
  // And SQL ending in a comment swallowed the wrapper's closing parenthesis.
  auto swallowed = conn->query("SELECT * FROM (SELECT 1 AS x -- the note) AS __tarvo_validate LIMIT 0");
  EXPECT_FALSE(swallowed);
}

// ---- check_cards on a stub engine ----

class CardChecks : public test::McpFolder {
 protected:
  CardChecks() : McpFolder(2) {}
  void SetUp() override {
    McpFolder::SetUp();
    // SQL naming the table `missing` fails as the engine would fail it.
    engine =
        std::make_unique<test::StubEngine>(*runtime, socket(), [](const rt::http::Request& req, rt::http::Reply reply) {
          bool bad = req.body.find("missing") != std::string::npos;
          reply(bad ? rt::http::Response::json(400,
                                               R"({"error":"Catalog Error: Table with name missing does not exist!"})")
                    : rt::http::Response::json(200, R"({"columns":[],"rows":[]})"));
        });
  }
  void TearDown() override {
    engine.reset();
    McpFolder::TearDown();
  }
  std::expected<void, std::string> check(const Json& config, std::optional<std::vector<bool>> probe = {}) {
    auto client = EngineClient::create(socket()).value();
    return test::await(*runtime, check_cards(client, JsonValue(config), std::move(probe)));
  }
  std::vector<Json> probes() const {
    std::vector<Json> out;
    for (const auto& r : engine->requests_to("/v1/query")) out.push_back(Json::parse(r.body));
    return out;
  }

  std::unique_ptr<test::StubEngine> engine;
};

Json sql_card(std::string id, std::string sql) {
  return {{"id", std::move(id)}, {"kind", "chart"}, {"querySpec", {{"customSql", std::move(sql)}}}};
}

TEST_F(CardChecks, RefusesTheFirstBadCardWithItsSentence) {
  struct Case {
    Json config;
    std::string error;
    std::size_t probes;
  } cases[] = {
      {{{"cards", {sql_card("a", "SELECT 1"), 5}}}, "Card at index 1 must be a JSON object.", 1},
      {{{"cards", {{{"id", "k"}, {"title", " "}, {"kind", "chart "}}}}},
       std::string("Card \"k\" has invalid kind \"chart \". Expected one of: ") + kKinds + ".",
       0},
      {{{"cards", {{{"id", ""}, {"title", "\t"}, {"kind", "Chart"}}}}},
       std::string("Card \"\" has invalid kind \"Chart\". Expected one of: ") + kKinds + ".",
       0},
      {{{"cards", {{{"title", " My chart "}, {"querySpec", {{"analysisType", "sql"}}}}}}},
       "Card \" My chart \" uses analysisType \"sql\" but is missing `querySpec.customSql` (or `querySpec.sql`).",
       0},
      {{{"cards", {{{"querySpec", {{"analysisType", "sql"}, {"customSql", " ;; \t"}}}}}}},
       "Card \"Untitled Chart\" has empty SQL.",
       0},
      {{{"cards", {sql_card("a", "SELECT * FROM missing"), sql_card("b", "SELECT * FROM missing")}}},
       "Card \"a\" SQL validation failed: Catalog Error: Table with name missing does not exist!",
       1},
      {{{"cards",
         {{{"id", "m"},
           {"title", "Module"},
           {"kind", "custom_module"},
           {"customModule",
            {{"queries",
              {5, {{"name", "ok"}, {"sql", "SELECT 1"}}, {{"sql", "  "}}, {{"sql", "SELECT * FROM missing"}}}}}}}}}},
       "Card \"Module (query)\" SQL validation failed: Catalog Error: Table with name missing does not exist!",
       2},
  };
  for (const auto& c : cases) {
    std::size_t before = probes().size();
    auto checked = check(c.config);
    ASSERT_FALSE(checked) << c.config.dump();
    EXPECT_EQ(checked.error(), c.error);
    EXPECT_EQ(probes().size() - before, c.probes) << c.config.dump();
  }
}

TEST_F(CardChecks, PassesWhatItDoesNotExamineAndProbesEachSqlOnce) {
  for (const Json& config :
       {Json("text"), Json::object(), Json{{"cards", "x"}}, Json{{"cards", Json::array()}},
        Json{{"cards", {{{"kind", 3}, {"querySpec", "x"}, {"customModule", {{"queries", 1}}}}}}},
        // A blank SQL text of another analysis type is not probed, even with an `sql` beside it.
        Json{{"cards",
              {{{"querySpec",
                 {{"analysisType", "segmentation"}, {"customSql", ""}, {"sql", "SELECT * FROM missing"}}}}}}}}) {
    EXPECT_TRUE(check(config)) << config.dump();
  }
  EXPECT_TRUE(probes().empty());

  // A `customSql` that is no text falls back to `sql`; the probe carries
  // {"sql", "limit": 0} in that order.
  Json card = {{"id", "s"}, {"querySpec", {{"customSql", 5}, {"sql", "SELECT 1 AS x;;"}}}};
  ASSERT_TRUE(check(Json{{"cards", {card}}}));
  auto sent = probes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"({"sql":"SELECT * FROM (\nSELECT 1 AS x\n) AS __tarvo_validate LIMIT 0","limit":0})");
}

TEST_F(CardChecks, ARenameOfAFiftyCardReportSendsNoProbe) {
  Json stored = {{"preset", "last_7_days"}, {"cards", Json::array()}};
  // The report's one stale card names a table that has gone since.
  for (int i = 0; i < 50; ++i) {
    stored["cards"].push_back(sql_card(fmt::format("c{}", i), i == 7 ? "SELECT * FROM missing" : "SELECT 1"));
  }
  JsonValue same(stored);
  auto rename = cards_to_probe(JsonValue(stored), same, false);
  EXPECT_EQ(std::count(rename.begin(), rename.end(), true), 0);
  EXPECT_TRUE(check(stored, rename));
  EXPECT_EQ(probes().size(), 0u);  // probes_rename
  // Probing every stored card is what blocked the rename.
  EXPECT_FALSE(check(stored));
  std::size_t all = probes().size();
  EXPECT_EQ(all, 8u);

  // An update of one card and an added card are probed; reordered and kept
  // cards are not; a replaced configuration probes every card.
  JsonValue edited(stored);
  ASSERT_TRUE(apply_card_edits(edited,
                               {.add = JsonValue(sql_card("new", "SELECT 2")),
                                .update = JsonValue(Json{{"id", "c3"}, {"title", "Renamed card"}}),
                                .reorder = std::vector<std::string>{"c9", "c1"}},
                               kClock));
  auto marks = cards_to_probe(JsonValue(stored), edited, false);
  std::vector<std::string> probed;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (marks[i]) probed.push_back(edited.get()["cards"][i]["id"]);
  }
  EXPECT_EQ(probed, (std::vector<std::string>{"c3", "new"}));
  EXPECT_TRUE(check(edited.get(), marks));
  EXPECT_EQ(probes().size(), all + 2);
  auto replaced = cards_to_probe(JsonValue(stored), same, true);
  EXPECT_EQ(std::count(replaced.begin(), replaced.end(), true), 50);

  // A stored card the call leaves alone still passes the checks that need no
  // engine.
  Json broken = stored;
  broken["cards"][2]["kind"] = "chart ";
  auto shape = check(broken, cards_to_probe(JsonValue(broken), JsonValue(broken), false));
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error(), std::string("Card \"c2\" has invalid kind \"chart \". Expected one of: ") + kKinds + ".");
}

TEST_F(CardChecks, ATrimmedKindFromNormalizeCardPassesTheCheck) {
  auto card = normalize_card(JsonValue(Json{{"id", "k"}, {"kind", " chart "}}), 0, kClock).value();
  EXPECT_TRUE(check(Json{{"cards", {card.get()}}}));
}

// ---- posts ----

TEST(PostWrite, BuildsTheBodyInKeyOrderWithTheRevisionLast) {
  Json arguments = {{"expected_revision", 3},
                    {"channels", {{{"channel_id", "c1"}}, "x", {{"channelId", "c2"}}}},
                    {"utm", {{"enabled", false}}},
                    {"postId", "p/1?x=.."},
                    {"planned_at", nullptr},
                    {"first_comment", "first"},
                    {"text", 5}};
  auto write = post_write("update_post", JsonValue(arguments));
  ASSERT_TRUE(write) << write.error();
  EXPECT_EQ(write->post_id, "p/1?x=..");
  EXPECT_EQ(write->body.get().dump(),
            R"({"text":5,"firstComment":"first","scheduledAt":null,"utm":{"enabled":false},)"
            R"("channels":[{"channelId":"c1","text":null,"firstComment":null},)"
            R"({"channelId":null,"text":null,"firstComment":null},{"channelId":null,"text":null,"firstComment":null}],)"
            R"("expectedRevision":3})");
  auto empty = post_write("save_post", JsonValue(Json{{"channels", Json::array()}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body.get().dump(), R"({"channels":[]})");
}

TEST(PostWrite, RefusesInOrderBeforeAnythingIsSent) {
  struct Case {
    const char* tool;
    Json arguments;
    std::string error;
  } cases[] = {
      {"save_post", Json::object(), "Pass the fields to save."},
      {"update_post", {{"postId", "p"}, {"expected_revision", 3}}, "Pass the fields to save."},
      {"save_post", {{"text", 5}, {"media", Json::array()}}, "media isn't an argument here."},
      {"save_post", {{"postId", "p"}}, "postId isn't an argument here."},
      {"update_post", {{"text", "x"}, {"at", "2026-12-02T09:00:00+11:00"}}, "at isn't an argument here."},
      {"update_post", {{"channels", "c1"}}, "channels must be a list."},
      {"save_post", {{"channels", nullptr}}, "channels must be a list."},
      {"update_post", {{"text", "x"}, {"expected_revision", 3}}, "postId is required."},
      {"update_post", {{"text", "x"}, {"postId", "  "}, {"expected_revision", 3}}, "postId is required."},
      {"update_post", {{"text", "x"}, {"postId", 7}, {"expected_revision", 3}}, "postId must be a string."},
  };
  for (const auto& c : cases) {
    auto write = post_write(c.tool, JsonValue(c.arguments));
    ASSERT_FALSE(write) << c.arguments.dump();
    EXPECT_EQ(write.error(), c.error) << c.arguments.dump();
  }
}

TEST(PostWrite, TakesOnlyAWholeNumberAsTheExpectedRevision) {
  constexpr const char* kRefusal = "expected_revision is required: the post's revision from get_item.";
  struct Case {
    Json revision;
    std::optional<std::int64_t> sent;
  } cases[] = {
      {3, 3},
      {-1, -1},
      {0, 0},
      {9223372036854775807ll, 9223372036854775807ll},
      {3.0, std::nullopt},
      {"3", std::nullopt},
      {nullptr, std::nullopt},
      {18446744073709551615ull, std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto write =
        post_write("update_post", JsonValue(Json{{"postId", "p"}, {"text", "x"}, {"expected_revision", c.revision}}));
    if (!c.sent) {
      ASSERT_FALSE(write) << c.revision.dump();
      EXPECT_EQ(write.error(), kRefusal);
      continue;
    }
    ASSERT_TRUE(write) << c.revision.dump() << ": " << write.error();
    EXPECT_EQ(write->body.get()["expectedRevision"].get<std::int64_t>(), *c.sent);
  }
}

TEST(CheckPost, AcceptsEachToolsStatusesAndTheRevisionAsAWholeNumber) {
  struct Case {
    const char* tool;
    Json post;
    std::string error;  // empty: accepted
  } cases[] = {
      {"schedule_post", {{"revision", 3}, {"status", "draft"}}, ""},
      {"schedule_post",
       {{"revision", 3}, {"status", "waiting"}},
       "A waiting post can't be changed with schedule_post."},
      {"publish_post", {{"revision", 3}, {"status", "waiting"}}, ""},
      {"publish_post", {{"revision", 3}, {"status", "failed"}}, ""},
      {"publish_post",
       {{"revision", 3}, {"status", "published"}},
       "A published post can't be changed with publish_post."},
      {"publish_post", {{"revision", 3}, {"status", "Draft"}}, "A Draft post can't be changed with publish_post."},
      {"publish_post", {{"revision", 3}}, "A  post can't be changed with publish_post."},
      {"delete_post", {{"revision", 3}, {"status", "canceled"}, {"problems", {"x"}}}, ""},
      {"delete_post", {{"revision", 3}, {"status", "waiting"}}, "Only a draft or canceled post can be deleted."},
      {"publish_post",
       {{"revision", 3.0}, {"status", "draft"}},
       "This post changed since that revision. Read it again with get_item."},
      {"delete_post", {{"status", "draft"}}, "This post changed since that revision. Read it again with get_item."},
      {"schedule_post",
       {{"revision", 4}, {"status", "draft"}},
       "This post changed since that revision. Read it again with get_item."},
      {"publish_post",
       {{"revision", 3}, {"status", "draft"}, {"problems", {"Connect X again.", "Other"}}},
       "Connect X again."},
      {"publish_post",
       {{"revision", 3}, {"status", "draft"}, {"problems", {{{"code", 1}}}}},
       "The post has a problem."},
      {"publish_post", {{"revision", 3}, {"status", "draft"}, {"problems", Json::array()}}, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_post(c.tool, JsonValue(c.post), 3);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.tool << " " << c.post.dump() << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.tool << " " << c.post.dump();
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(PostLabels, ShowWhatEachChannelThatHasNotPublishedSends) {
  Json post = {
      {"text", "Hello"},
      {"previews",
       {{{"text", "Hi X"}, {"firstComment", "  "}, {"notices", {"Link shortened.", 5}}},
        {{"text", "Hi LinkedIn"}, {"firstComment", " More below"}},
        {{"text", "Hi third"}},
        {{"text", "no channel"}}}},
      {"channels",
       {{{"handle", "@shop"}, {"network", "X"}, {"status", "scheduled"}},
        {{"handle", "Shop"}, {"network", "LinkedIn"}},
        {{"handle", "old"}, {"network", "Threads"}, {"status", "published"}}}},
      {"media", {{{"fileName", "a.png"}}, {{"fileName", 3}}, {{"id", "m"}}, {{"fileName", "b.jpg"}}}},
      {"error", "The post is on X. Its first comment may be too: check before Retry, which posts the comment again."}};
  EXPECT_EQ(publish_post_label(JsonValue(post)),
            "Publish a post now\n"
            "⚠ The post is on X. Its first comment may be too: check before Retry, which posts the comment again.\n"
            "@shop on X: “Hi X” Link shortened.\n"
            "Shop on LinkedIn: “Hi LinkedIn” First comment: “ More below”\n"
            "Images: a.png, b.jpg");

  Json plain = {{"previews", {{{"text", "t"}}}},
                {"channels", {{{"handle", "h"}, {"network", "X"}, {"status", "published"}}}},
                {"error", "The token was refused."},
                {"media", {{{"id", "m"}}}}};
  EXPECT_EQ(publish_post_label(JsonValue(plain)), "Publish a post now\n");
  EXPECT_EQ(post_preview(JsonValue(Json{{"error", "it May already be out"}})), "");
  EXPECT_EQ(post_preview(JsonValue(Json{{"error", "so it may already be out. Check"}})),
            "⚠ so it may already be out. Check");
  EXPECT_EQ(delete_post_label(JsonValue(Json::object())), "Delete a post for good\n“”");
  EXPECT_EQ(delete_post_label(JsonValue(post)), "Delete a post for good\n“Hello”");
}

UtcTime utc(const char* text) { return tarvo_contracts::timestamp::parse_rfc3339(text).value().utc; }

TEST(ScheduleTime, PassesNowAndLaterAndRefusesThePast) {
  PostClocks clocks{.now = [] { return utc("2026-12-01T22:00:00Z"); }, .machine_zone = {}};
  struct Case {
    const char* at;
    std::string error;
  } cases[] = {
      {"2026-12-02T09:00:00+11:00", ""},  // now exactly
      {"2026-12-01T22:00:00.001Z", ""},
      {"2026-12-01T21:59:59.999Z", "at must be in the future."},
      {"2025-01-01T00:00:00Z", "at must be in the future."},
      {"2026-12-02T09:00:00", "at must be a time such as 2026-12-02T09:00:00+11:00."},
      {"2 Dec 2026", "at must be a time such as 2026-12-02T09:00:00+11:00."},
  };
  for (const auto& c : cases) {
    auto at = schedule_time(c.at, clocks);
    if (c.error.empty()) {
      EXPECT_TRUE(at) << c.at << ": " << at.error();
    } else {
      ASSERT_FALSE(at) << c.at;
      EXPECT_EQ(at.error(), c.error) << c.at;
    }
  }
}

TEST(ScheduleLabel, ShowsTheTimeInTheChosenZoneAndSendsItInUtc) {
  auto machine = [](std::optional<std::string> zone) {
    return PostClocks{.now = {}, .machine_zone = [zone] { return zone; }};
  };
  struct Case {
    Json settings;
    std::optional<std::string> machine;
    const char* zone;
    const char* first_line;
  } cases[] = {
      {{{"timeZone", "Australia/Sydney"}},
       "Europe/Paris",
       "Australia/Sydney",
       "Schedule a post for 2 Dec 2026, 09:00 (Australia/Sydney)"},
      {{{"timeZone", "Mars/Olympus"}}, "Europe/Paris", "UTC", "Schedule a post for 1 Dec 2026, 22:00 (UTC)"},
      {{{"timeZone", ""}}, "Europe/Paris", "UTC", "Schedule a post for 1 Dec 2026, 22:00 (UTC)"},
      {{{"timeZone", 5}}, "Europe/Paris", "Europe/Paris", "Schedule a post for 1 Dec 2026, 23:00 (Europe/Paris)"},
      {Json::object(), "America/New_York", "America/New_York",
       "Schedule a post for 1 Dec 2026, 17:00 (America/New_York)"},
      {Json::object(), std::nullopt, "UTC", "Schedule a post for 1 Dec 2026, 22:00 (UTC)"},
      {Json::object(), "Nowhere/Place", "UTC", "Schedule a post for 1 Dec 2026, 22:00 (UTC)"},
  };
  Json post = {{"previews", {{{"text", "Hi"}}}}, {"channels", {{{"handle", "@h"}, {"network", "X"}}}}};
  for (const char* at : {"2026-12-02T09:00:00+11:00", "2026-12-01T22:00:00Z"}) {
    for (const auto& c : cases) {
      std::string zone = shown_zone(JsonValue(c.settings), machine(c.machine));
      EXPECT_EQ(zone, c.zone) << c.settings.dump();
      EXPECT_EQ(schedule_post_label(JsonValue(post), utc(at), zone), std::string(c.first_line) + "\n@h on X: “Hi”");
    }
    EXPECT_EQ(schedule_body(utc(at), 3).get().dump(), R"({"at":"2026-12-01T22:00:00+00:00","expectedRevision":3})");
  }
  EXPECT_EQ(schedule_body(utc("2026-12-02T09:00:00.5+11:00"), -1).get().dump(),
            R"({"at":"2026-12-01T22:00:00.500+00:00","expectedRevision":-1})");
  EXPECT_EQ(publish_body(7).get().dump(), R"({"expectedRevision":7})");
  // Daylight saving counts, the day has no leading zero and minutes are cut, not rounded.
  EXPECT_EQ(local_time_text(utc("2027-07-04T23:05:59Z"), "Australia/Sydney"), "5 Jul 2027, 09:05");
  EXPECT_EQ(local_time_text(utc("2027-01-04T23:05:59Z"), "Australia/Sydney"), "5 Jan 2027, 10:05");
}

TEST(PostAnswer, CopiesTheRecordInItsOwnOrder) {
  Json record = {{"problems", Json::array()}, {"kind", "social"}, {"previews", {{{"text", "t"}}}}, {"revision", 4},
                 {"status", "draft"},         {"id", "p1"}};
  EXPECT_EQ(post_answer(JsonValue(record)).get().dump(),
            R"({"kind":"post","id":"p1","status":"draft","scheduled_at":null,"revision":4,)"
            R"("what_each_channel_sends":[{"text":"t"}],"problems":[]})");
  EXPECT_EQ(post_answer(JsonValue(Json("x"))).get().dump(),
            R"({"kind":"post","id":null,"status":null,"scheduled_at":null,"revision":null,)"
            R"("what_each_channel_sends":null,"problems":null})");
}

// ---- tasks and memories ----

TEST(TaskWrite, TurnsTheAssigneeIntoAnAgent) {
  struct Case {
    Json assignee;
    Json sent;  // null with an error
    std::string error;
  } cases[] = {
      {"me", {{"type", "agent"}, {"id", "Claude Code"}}, ""},
      {"Me", {{"type", "agent"}, {"id", "Me"}}, ""},
      {" me ", {{"type", "agent"}, {"id", "me"}}, ""},
      {"\u00A0Ops bot ", {{"type", "agent"}, {"id", "Ops bot"}}, ""},
      {nullptr, nullptr, ""},
      {"  ", nullptr, "assignee is \"me\", an agent's name, or null."},
      {"", nullptr, "assignee is \"me\", an agent's name, or null."},
      {7, nullptr, "assignee is \"me\", an agent's name, or null."},
      {Json::object(), nullptr, "assignee is \"me\", an agent's name, or null."},
  };
  for (const auto& c : cases) {
    auto write = task_write("update_task", JsonValue(Json{{"taskId", "t1"}, {"assignee", c.assignee}}), "Claude Code");
    if (!c.error.empty()) {
      ASSERT_FALSE(write) << c.assignee.dump();
      EXPECT_EQ(write.error(), c.error);
      continue;
    }
    ASSERT_TRUE(write) << c.assignee.dump() << ": " << write.error();
    EXPECT_EQ(write->body.get().dump(), Json({{"assignee", c.sent}}).dump());
  }
  // The assignee is judged before the task id.
  auto early = task_write("update_task", JsonValue(Json{{"assignee", 7}}), "x");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "assignee is \"me\", an agent's name, or null.");
}

TEST(TaskWrite, BuildsTheBodyInFieldOrderAndRefusesInOrder) {
  Json arguments = {{"assignee", "me"},         {"checklist", {{{"title", "a"}}}},
                    {"tag_ids", {"t"}},         {"heading_id", "h"},
                    {"area_id", nullptr},       {"project_id", "p"},
                    {"deadline", "2027-01-01"}, {"evening", true},
                    {"when_date", nullptr},     {"list", "inbox"},
                    {"status", "open"},         {"notes", "n"},
                    {"title", "Do it"},         {"type", "project"}};
  auto saved = task_write("save_task", JsonValue(arguments), "Agent");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(keys(saved->body.get()),
            (std::vector<std::string>{"title", "notes", "status", "list", "whenDate", "evening", "deadline",
                                      "projectId", "areaId", "headingId", "tagIds", "checklist", "assignee", "kind"}));
  EXPECT_TRUE(saved->task_id.empty());

  auto update = task_write(
      "update_task", JsonValue(Json{{"report", "Done."}, {"taskId", " t/1 "}, {"expected_revision", 2}}), "Agent");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->body.get().dump(), R"({"expectedRevision":2,"report":"Done."})");
  EXPECT_EQ(update->task_id, " t/1 ");
  EXPECT_EQ(task_write("update_task", JsonValue(Json{{"taskId", "t"}, {"report", "r"}}), "A")->body.get().dump(),
            R"({"report":"r"})");
  EXPECT_EQ(task_write("save_task", JsonValue(Json{{"title", nullptr}, {"type", nullptr}}), "A")->body.get().dump(),
            R"({"title":null})");

  struct Case {
    const char* tool;
    Json arguments;
    std::string error;
  } cases[] = {
      {"save_task", {{"repeat", "daily"}, {"title", "x"}}, "repeat isn't an argument here."},
      {"update_task", {{"taskId", "t"}, {"type", "todo"}}, "type isn't an argument here."},
      {"save_task", {{"title", "x"}, {"report", "r"}}, "report isn't an argument here."},
      {"save_task", {{"notes", "n"}}, "title is required to make a task."},
      {"save_task", {{"title", "x"}, {"type", 3}}, "type must be a string."},
      {"update_task", {{"taskId", "t"}}, "Pass the fields to change."},
      {"update_task", {{"title", "x"}}, "taskId is required."},
      {"update_task", {{"title", "x"}, {"taskId", 7}}, "taskId must be a string."},
  };
  for (const auto& c : cases) {
    auto write = task_write(c.tool, JsonValue(c.arguments), "A");
    ASSERT_FALSE(write) << c.arguments.dump();
    EXPECT_EQ(write.error(), c.error);
  }
}

TEST(TaskAnswer, CopiesTheRecordWithTheCreatedFlag) {
  Json record = {{"revision", 2}, {"kind", "project"}, {"title", "T"}, {"id", "t1"}, {"status", "open"}};
  EXPECT_EQ(task_answer(JsonValue(record), false).get().dump(),
            R"({"kind":"task","id":"t1","title":"T","status":"open","list":null,"when_date":null,)"
            R"("assignee":null,"revision":2,"created":false})");
  EXPECT_EQ(task_answer(JsonValue(Json{{"whenDate", "2027-01-02"}}), true).get()["when_date"], "2027-01-02");
}

TEST(MemoryWrites, TrimTheBodyAndRefuseIdsThatLeaveTheirRoute) {
  struct Body {
    Json arguments;
    std::string sent;  // or the error
    bool ok;
  } bodies[] = {
      {{{"key", " target_roas "}, {"value", " 4x \n"}},
       R"({"key":"target_roas","content":"4x","category":"general"})",
       true},
      {{{"key", "k"}, {"value", "v"}, {"category", nullptr}},
       R"({"key":"k","content":"v","category":"general"})",
       true},
      {{{"category", " kpi "}, {"value", "v"}, {"key", "k"}}, R"({"key":"k","content":"v","category":"kpi"})", true},
      {{{"key", "k"}, {"value", "v"}, {"category", "  "}}, R"({"key":"k","content":"v","category":""})", true},
      {{{"key", "k"}, {"value", ""}}, "value is required.", false},
      {{{"key", "k"}, {"value", 5}}, "value must be a string.", false},
      {{{"value", "v"}}, "key is required.", false},
      {{{"key", "k"}, {"value", "v"}, {"category", 1}}, "category must be a string.", false},
      {{{"key", "k"}, {"value", "v"}, {"tags", "x"}}, "tags isn't an argument here.", false},
  };
  for (const auto& c : bodies) {
    auto body = memory_body(JsonValue(c.arguments));
    ASSERT_EQ(body.has_value(), c.ok) << c.arguments.dump();
    EXPECT_EQ(c.ok ? body->get().dump() : body.error(), c.sent);
  }
  struct Id {
    Json id;
    std::string result;
    bool ok;
  } id_cases[] = {
      {" mem_1 ", "mem_1", true},
      {"a.b", "a.b", true},
      {"a..b", "Invalid memoryId.", false},
      {"..", "Invalid memoryId.", false},
      {"a/b", "Invalid memoryId.", false},
      {" ", "memoryId is required.", false},
      {7, "memoryId must be a string.", false},
  };
  for (const auto& c : id_cases) {
    auto id = memory_id(JsonValue(Json{{"memoryId", c.id}}));
    ASSERT_EQ(id.has_value(), c.ok) << c.id.dump();
    EXPECT_EQ(c.ok ? *id : id.error(), c.result);
  }
  EXPECT_EQ(memory_deleted_answer("mem_1").get().dump(), R"({"deleted":true,"memoryId":"mem_1"})");
}

// ---- the customer mapping ----

Json id_systems() {
  return Json::array({{{"kind", "record"}, {"key", "rec_m1"}, {"modelId", "m1"}, {"sourceId", nullptr}},
                      {{"kind", "record"}, {"key", "rec_S"}, {"sourceId", "S"}},
                      {{"kind", "record"}, {"key", "rec_T"}, {"sourceId", "T"}},
                      {{"kind", "email"}, {"key", "email"}},
                      {{"kind", "record"}, {"key", 5}, {"sourceId", "U"}}});
}

Json identity() {
  return Json::array({{{"column", "email"}, {"idSystem", "email"}, {"confidence", 1}},
                      {{"column", "rid"}, {"idSystem", "rec_S"}},
                      {{"idSystem", "rec_m1"}}});
}

Json saved_on(const char* source) {
  return {{"mapping",
           {{"sourceId", source}, {"columnMapping", {{"email", "mail"}, {"user_id", "uid"}}}, {"keySystem", "rec_S"}}},
          {"idSystems", id_systems()},
          {"identity", identity()}};
}

TEST(CustomerMapping, ChecksTheCallBeforeTheModelIsRead) {
  struct Case {
    Json arguments;
    std::string error;
  } cases[] = {
      {{{"title", "x"}}, "title isn't an argument here."},
      {{{"modelId", "m1"}}, "dataType is required."},
      {{{"modelId", "m1"}, {"dataType", "event"}},
       "qel maps a model's rows as customers only (dataType \"user\"); event is not on this Mac."},
      {{{"modelId", "m1"}, {"dataType", "User"}},
       "qel maps a model's rows as customers only (dataType \"user\"); User is not on this Mac."},
      {{{"dataType", "user"}}, "modelId is required."},
  };
  for (const auto& c : cases) {
    auto id = customer_mapping_model_id(JsonValue(c.arguments));
    ASSERT_FALSE(id) << c.arguments.dump();
    EXPECT_EQ(id.error(), c.error);
  }
  EXPECT_EQ(customer_mapping_model_id(JsonValue(Json{{"dataType", "user"}, {"modelId", " models.orders"}})).value(),
            " models.orders");
  auto kept = check_mappable(JsonValue(Json{{"id", "m"}, {"tarvoModel", "events"}, {"sourceId", "S"}}));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "qel keeps this model in step with your sources; it has no mapping of its own.");
  EXPECT_TRUE(check_mappable(JsonValue(Json{{"id", "m"}, {"sourceId", "S"}, {"tarvoModel", nullptr}})));
}

TEST(CustomerMapping, MergesTheCallIntoTheSavedMapping) {
  Json model = {{"id", "m1"}, {"name", "Orders"}};
  Json first = {{"mapping", nullptr}, {"idSystems", id_systems()}, {"identity", identity()}};
  struct Case {
    const char* what;
    Json arguments;
    Json answer;
    std::string body;
  } cases[] = {
      {"a first mapping of the model's own customers",
       {},
       first,
       R"({"sourceId":null,"columnMapping":{},"keySystem":"rec_m1","identity":[{"column":"email","idSystem":"email"}]})"},
      {"only userIdColumn: the field changes in its place, the rest stays",
       {{"userIdColumn", "customer"}},
       saved_on("S"),
       R"({"sourceId":"S","columnMapping":{"email":"mail","user_id":"customer"},"keySystem":"rec_S",)"
       R"("identity":[{"column":"email","idSystem":"email"},{"column":"rid","idSystem":"rec_S"},)"
       R"({"column":null,"idSystem":"rec_m1"}]})"},
      {"another source: its record system, shared identity columns only",
       {{"identitySourceId", "T"}},
       saved_on("S"),
       R"({"sourceId":"T","columnMapping":{"email":"mail","user_id":"uid"},"keySystem":"rec_T",)"
       R"("identity":[{"column":"email","idSystem":"email"}]})"},
      {"properties win over userIdColumn and add fields last",
       {{"userIdColumn", "a"}, {"properties", {{"phone", "tel"}, {"user_id", "b"}}}},
       saved_on("S"),
       R"({"sourceId":"S","columnMapping":{"email":"mail","user_id":"b","phone":"tel"},"keySystem":"rec_S",)"
       R"("identity":[{"column":"email","idSystem":"email"},{"column":"rid","idSystem":"rec_S"},)"
       R"({"column":null,"idSystem":"rec_m1"}]})"},
      {"a fixed source wins over the call",
       {{"identitySourceId", nullptr}, {"userIdColumn", ""}},
       [] {
         Json a = saved_on("S");
         a["fixedSourceId"] = "S";
         return a;
       }(),
       R"({"sourceId":"S","columnMapping":{"email":"mail","user_id":""},"keySystem":"rec_S",)"
       R"("identity":[{"column":"email","idSystem":"email"},{"column":"rid","idSystem":"rec_S"},)"
       R"({"column":null,"idSystem":"rec_m1"}]})"},
      {"back to the model's own customers",
       {{"identitySourceId", nullptr}},
       saved_on("S"),
       R"({"sourceId":null,"columnMapping":{"email":"mail","user_id":"uid"},"keySystem":"rec_m1",)"
       R"("identity":[{"column":"email","idSystem":"email"}]})"},
  };
  for (const auto& c : cases) {
    auto args = c.arguments.is_null() ? Json::object() : c.arguments;
    args["modelId"] = "models.orders";
    args["dataType"] = "user";
    auto planned = merge_customer_mapping(JsonValue(args), JsonValue(model), JsonValue(c.answer));
    ASSERT_TRUE(planned) << c.what << ": " << planned.error();
    EXPECT_EQ(planned->body.get().dump(), c.body) << c.what;
    EXPECT_EQ(planned->id, "m1");
    EXPECT_EQ(planned->label, "Map model Orders as customers");
  }
}

TEST(CustomerMapping, RefusesWithTheMappingSentences) {
  Json model = {{"id", "m1"}};
  Json no_model_record = {{"mapping", nullptr}, {"idSystems", Json::array({id_systems()[3]})}};
  struct Case {
    Json arguments;
    Json answer;
    std::string error;
  } cases[] = {
      {{{"identitySourceId", "S"}}, saved_on("S"), "Pass userIdColumn, properties or identitySourceId to change."},
      {{{"properties", Json::object()}}, saved_on("S"), "Pass userIdColumn, properties or identitySourceId to change."},
      {Json::object(), saved_on("S"), "Pass userIdColumn, properties or identitySourceId to change."},
      {{{"userIdColumn", 5}}, saved_on("S"), "userIdColumn must be a string."},
      {{{"properties", {{"email", "e"}, {"phone", 5}}}}, saved_on("S"), "properties.phone must be a column name."},
      {{{"properties", "email"}}, saved_on("S"), "properties must be { field: column }."},
      {{{"identitySourceId", 5}}, saved_on("S"), "identitySourceId must be a source ID."},
      {{{"identitySourceId", "X"}}, saved_on("S"), "Source ID X is not connected."},
      {{{"identitySourceId", "U"}}, saved_on("S"), "Source ID U is not connected."},
      {Json::object(), no_model_record, "qel could not find this model's record ID system."},
  };
  for (const auto& c : cases) {
    auto planned = merge_customer_mapping(JsonValue(c.arguments), JsonValue(model), JsonValue(c.answer));
    ASSERT_FALSE(planned) << c.arguments.dump();
    EXPECT_EQ(planned.error(), c.error) << c.arguments.dump();
  }
  // A model without a name is named by its id.
  auto named =
      merge_customer_mapping(JsonValue(Json::object()), JsonValue(model), JsonValue(Json{{"idSystems", id_systems()}}));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->label, "Map model m1 as customers");
  EXPECT_EQ(named->name, "m1");
}

TEST(ModelAnswer, NamesTheViewAndWhetherTheSqlIsValid) {
  EXPECT_EQ(
      model_answer(JsonValue(Json{{"status", "valid"}, {"slug", "orders"}, {"name", "Orders"}, {"id", "m1"}}), true)
          .get()
          .dump(),
      R"({"kind":"model","id":"m1","name":"Orders","view":"models.orders","valid":true,"created":true})");
  EXPECT_EQ(model_answer(JsonValue(Json{{"status", "Valid"}, {"slug", 5}}), false).get().dump(),
            R"({"kind":"model","id":null,"name":null,"view":"models.","valid":false,"created":false})");
}

}  // namespace
}  // namespace tarvo_engine::mcp::writes
