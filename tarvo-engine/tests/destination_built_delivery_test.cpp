// Destination delivery over tables the engine builds itself: a CSV file
// uploaded and synced, mapped as Events, its rows sent to a webhook (a
// destination file, at a local fake) by a push; then a second upload with
// new, changed and removed rows and the push the import starts. What the
// webhook accepted is held against hand-written DuckDB SQL over the same raw
// table: each row, its values, hashing and times as UTC text and
// milliseconds, sent once by the mode's rule, and nothing lost when a push
// stops midway and the next one goes on.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_bigquery.hpp"
#include "fake_provider.hpp"
#include "google_token_endpoint.hpp"
#include "ingest/catalog/catalog.hpp"
#include "support/built_workspace.hpp"
#include "support/destination_push.hpp"
#include "support/process.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::Reply;

// A webhook of events keyed by id, taking every mode; three rows a request.
// A 422 lists the rows it refused.
const char* const kHooks =
    "destination: hooks\n"
    "version: 1\n"
    "display_name: Hooks\n"
    "hosts: [api.hooks.test]\n"
    "http: {base_url: 'https://api.hooks.test'}\n"
    "setup: {sections: [], fields: []}\n"
    "check: {request: {url: /me}}\n"
    "objects:\n"
    "  events:\n"
    "    label: Events\n"
    "    modes: [full_refresh, incremental, hash_diff]\n"
    "    resend: safe\n"
    "    key: id\n"
    "    fields:\n"
    "      id: {label: ID, required: true}\n"
    "      event: {label: Event}\n"
    "      user: {label: User, transforms: [sha256]}\n"
    "      at: {label: At, kind: time, format: iso}\n"
    "      at_ms: {label: At in milliseconds, kind: time, format: epoch_ms}\n"
    "      value: {label: Value, kind: number}\n"
    "    batch: {rows: 3}\n"
    "    request: {method: POST, url: /events}\n"
    "    body: {rows_at: rows, row: {fields: [id, event, user, at, at_ms, value]}}\n"
    "    response:\n"
    "      rejected: {path: errors, index: index, message: message}\n"
    "      rejected_statuses: [422]\n"
    "  waves:\n"
    "    label: Events in waves\n"
    "    modes: [incremental, hash_diff]\n"
    "    resend: safe\n"
    "    key: id\n"
    "    fields: {id: {label: ID, required: true}, event: {label: Event}}\n"
    "    batch: {rows: 3, parallel: 2}\n"
    "    request: {method: POST, url: /events}\n"
    "    body: {rows_at: rows, row: {fields: [id, event]}}\n"
    "  members:\n"
    "    label: Members\n"
    "    modes: [hash_diff]\n"
    "    resend: safe\n"
    "    key: id\n"
    "    fields: {id: {label: ID, required: true}, event: {label: Event}}\n"
    "    batch: {rows: 3}\n"
    "    request: {method: POST, url: /members}\n"
    "    body: {rows_at: rows, row: {fields: [id, event]}}\n"
    "    remove: {request: {method: POST, url: /removed}}\n"
    "    operation: {label: Sync Action, choices: {replace: {label: Replace, remove_missing: true}}}\n";

// The built workspace's events, each given an id (e01, e02, …) in file order.
std::string with_ids(const std::string& csv) {
  std::istringstream in(csv);
  std::string line, out;
  int n = 0;
  while (std::getline(in, line)) {
    out += (n == 0 ? std::string("id") : fmt::format("e{:02}", n)) + "," + line + "\n";
    ++n;
  }
  return out;
}

// The second upload: e03's value changed, e05 gone, e07's plan changed (no
// field reads it), and three new rows: one on each New York clock change
// (01:30 summer time, then 01:30 winter time), the same two instants
// written in New York's offsets, and one after every other row.
std::string second_upload() {
  std::string csv = with_ids(test::kBuiltEventsCsv);
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = csv.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    csv.replace(at, from.size(), to);
  };
  replace("e03,u1,a1,purchase,2024-03-10T07:30:00Z,pro,US,34,19.99\n",
          "e03,u1,a1,purchase,2024-03-10T07:30:00Z,pro,US,34,21.50\n");
  replace("e05,,a2,signup,2024-03-11T03:30:00Z,free,DE,27,\n", "");
  replace("e07,u2,a3,purchase,2024-03-12T02:00:00Z,pro,US,41,0.10\n",
          "e07,u2,a3,purchase,2024-03-12T02:00:00Z,free,US,41,0.10\n");
  csv +=
      "e19,u7,,purchase,2024-11-03T05:30:00Z,pro,US,29,3.25\n"
      "e20,u7,,refund,2024-11-03T06:30:00Z,pro,US,29,-3.25\n"
      "e22,u9,,signup,2024-11-03T01:30:00-04:00,free,US,38,\n"
      "e23,u9,,purchase,2024-11-03T01:30:00-05:00,free,US,38,12\n"
      "e21,u8,,signup,2024-11-20T12:00:00Z,free,GB,61,\n";
  return csv;
}

class BuiltDelivery : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    provider_.script([this](const Call& c) { return answer(c); });
  }
  // Starts the engine, with the connector test kit's WooCommerce shop when
  // asked, and adds the webhook's destination d2.
  void begin(bool shop = false) {
    test::EngineOptions options;
    if (shop) {
      auto entry = tarvo_ingest::catalog::find("woocommerce");
      ASSERT_TRUE(entry);
      auto manifest = std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
      const char* src = std::getenv("TARVO_SOURCE_DIR");
      const auto folder = std::filesystem::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/builtin/woocommerce";
      auto started = tarvo_testkit::KitBuilder(folder, manifest).start(*runtime_);
      ASSERT_TRUE(started) << started.error().chain();
      kit = std::move(started->kit);
      options.overrides.connector_bases["woocommerce"] = kit->url() + "/wp-json/wc/v3";
    }
    // The workspace's zone is far from UTC too: times still go as UTC.
    options.settings = {{"time_zone", "America/New_York"}};
    options.overrides.connector_bases["hooks"] = provider_.base_url();
    start(options);
    serve();
    auto saved = call("PUT", "/v1/custom-destinations/hooks", Json{{"yaml", kHooks}}.dump());
    ASSERT_EQ(saved.status, 200u) << saved.body;
    auto done = state_->control().with([](sqlite::Connection& c) {
      return c.exec(
          "INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES "
          "('d2', 'Hooks', 'hooks', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    });
    ASSERT_TRUE(done) << done.error().chain();
  }

  // The webhook: refuses every request from the `refuse_from`th on (a 403,
  // which stops the push), and row by row the ids in `refused_ids` (a 422
  // listing them); keeps the ids it accepted.
  Reply answer(const Call& c) {
    const auto body = Json::parse(c.body, nullptr, false);
    std::lock_guard lock(mutex_);
    if (c.path == "/members" || c.path == "/removed") {
      auto& ids = c.path == "/members" ? members_ : removed_;
      if (c.path == "/removed" && ++removals_ >= refuse_removal_from_ && refuse_removal_from_ != 0) {
        return Reply::json(403, R"({"error":"not now"})");
      }
      for (const auto& row : body["rows"]) ids.push_back(row["id"]);
      return Reply::json(200, "{}");
    }
    if (c.path != "/events") return Reply{.status = 404};
    ++requests_;
    if (refuse_from_ != 0 && requests_ >= refuse_from_) return Reply::json(403, R"({"error":"not now"})");
    if (!stop_at_.empty() && c.body.find("\"" + stop_at_ + "\"") != std::string::npos) {
      return Reply::json(403, R"({"error":"not now"})");
    }
    Json errors = Json::array();
    std::vector<Json> taken;
    for (std::size_t i = 0; body.is_object() && i < body["rows"].size(); ++i) {
      const auto& row = body["rows"][i];
      if (refused_ids_.contains(row.value("id", ""))) {
        errors.push_back(Json{{"index", i}, {"message", "bad row"}});
      } else {
        taken.push_back(row);
      }
    }
    for (auto& row : taken) accepted_.push_back(std::move(row));
    if (!errors.empty()) return Reply::json(422, Json{{"errors", errors}}.dump());
    return Reply::json(200, "{}");
  }

  // A sync of the uploaded table in the mode, its fields from the columns
  // of the same names, incremental by the event's time.
  std::string add_sync(const std::string& source, const std::string& mode) {
    Json settings{{"object", "events"},
                  {"mode", mode},
                  {"mapping",
                   {{"id", {{"column", "id"}}},
                    {"event", {{"column", "event"}}},
                    {"user", {{"column", "user_id"}}},
                    {"at", {{"column", "happened_at"}}},
                    {"at_ms", {{"column", "happened_at"}}},
                    {"value", {{"column", "value"}}}}}};
    if (mode == "incremental") settings["cursor"] = "happened_at";
    Json body{{"input", {{"kind", "source"}, {"id", source}, {"table", raw_table(source)}}},
              {"settings", settings},
              {"name", "Uploads \u2192 Hooks"}};
    auto made = call("POST", "/v1/destinations/d2/syncs", body.dump());
    EXPECT_EQ(made.status, 201u) << made.body;
    return made.status == 201u ? Json::parse(made.body)["id"].get<std::string>() : std::string();
  }

  Json destination() { return Json::parse(call("GET", "/v1/destinations/d2").body); }
  // Waits for a push of d2 other than `before` to end; gives its status.
  std::string push_after(const Json& before) {
    return test::push_ended([&] { return destination(); }, before, [&] { return state_->running().is_running("d2"); });
  }
  std::string push() {
    const auto before = destination()["lastJobId"];
    auto started = call("POST", "/v1/destinations/d2/sync");
    EXPECT_EQ(started.status, 202u) << started.body;
    return push_after(before);
  }
  // Uploads `csv` again; the import pushes d2; gives that push's status.
  std::string upload(const std::string& source, const std::string& csv) {
    const auto before = destination()["lastJobId"];
    sync_csv(source, csv);
    return push_after(before);
  }

  // The accepted rows since the last call, each as its id and values as
  // "id|event|user|at|at_ms|value" (NULL for a value not sent), sorted.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& row : accepted_) {
      std::string line;
      for (const char* f : {"id", "event", "user", "at", "at_ms", "value"}) {
        std::string v = "NULL";
        if (row.contains(f) && !row[f].is_null()) {
          v = row[f].is_string() ? row[f].get<std::string>() : row[f].dump();
        }
        line += (line.empty() ? "" : "|") + v;
      }
      out.push_back(std::move(line));
    }
    accepted_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }

  // The same rows by hand over the raw table, those `where` picks: the time
  // read as the instant it names, written in UTC.
  std::vector<std::string> expected(const std::string& source, const std::string& where = "true") {
    const auto table = raw_table(source);
    return hand(fmt::format(R"sql(
WITH t AS (SELECT *, CAST(happened_at AS TIMESTAMPTZ) AS instant FROM raw."{}")
SELECT id, event, sha256(user_id),
       strftime(timezone('UTC', instant), '%Y-%m-%dT%H:%M:%S') || '.000Z',
       CAST(epoch_ms(instant) AS VARCHAR),
       CASE WHEN value IS NULL OR CAST(value AS VARCHAR) = '' THEN NULL
            ELSE CAST(CAST(value AS DOUBLE) AS VARCHAR) END
FROM t WHERE {} ORDER BY 1)sql",
                            table, where));
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  test_support::FakeProvider provider_;
  std::mutex mutex_;
  std::vector<Json> accepted_;
  std::set<std::string> refused_ids_;
  std::vector<std::string> members_, removed_;
  int removals_ = 0, refuse_removal_from_ = 0;
  int requests_ = 0, refuse_from_ = 0;
  std::string stop_at_;  // a request holding this id is refused
};

// Each mode across a second upload: the first push sends every row once;
// the second sends what the mode sends again and nothing twice.
TEST_F(BuiltDelivery, ASecondUploadSendsWhatItsModeSendsOnce) {
  struct Case {
    const char* mode;
    // The rows the second push sends, as a condition over the raw table
    // after the second upload.
    const char* second;
  } cases[] = {
      {"full_refresh", "true"},
      // The rows past the first upload's newest event.
      {"incremental", "instant > TIMESTAMPTZ '2024-11-04 04:30:00+00'"},
      // New rows and rows whose sent values changed; e07's plan is not sent.
      {"hash_diff", "id IN ('e03', 'e19', 'e20', 'e21', 'e22', 'e23')"},
  };
  begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto source = add_csv_source(with_ids(test::kBuiltEventsCsv), std::string("Uploads ") + c.mode);
    ASSERT_FALSE(source.empty());
    map_events(source);
    const auto sync = add_sync(source, c.mode);
    ASSERT_FALSE(sync.empty());
    taken();
    ASSERT_EQ(push(), "completed");
    const auto first = expected(source);
    ASSERT_EQ(first.size(), 18u);
    EXPECT_EQ(taken(), first);

    ASSERT_EQ(upload(source, second_upload()), "completed");
    EXPECT_EQ(taken(), expected(source, c.second));
    // A push with nothing new sends nothing, but for a full refresh.
    ASSERT_EQ(push(), "completed");
    EXPECT_EQ(taken(), std::string(c.mode) == "full_refresh" ? expected(source) : std::vector<std::string>{});
    auto removed = call("DELETE", "/v1/destinations/d2/syncs/" + sync);
    ASSERT_LT(removed.status, 300u) << removed.body;
  }
}

// The times the webhook is sent, written out by hand: New York's clock
// changes leave the instants as they are.
TEST_F(BuiltDelivery, TimesAroundAClockChangeGoAsTheirUtcInstants) {
  begin();
  const auto source = add_csv_source(second_upload());
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(add_sync(source, "hash_diff").empty());
  ASSERT_EQ(push(), "completed");
  std::map<std::string, std::string> times;
  for (const auto& row : taken()) {
    const auto id = row.substr(0, row.find('|'));
    const auto rest = row.substr(row.find('|', row.find('|', row.find('|') + 1) + 1) + 1);
    times[id] = rest.substr(0, rest.rfind('|'));
  }
  const std::pair<const char*, const char*> cases[] = {
      {"e02", "2024-03-10T06:30:00.000Z|1710052200000"},  // 01:30 in New York, before the change
      {"e03", "2024-03-10T07:30:00.000Z|1710055800000"},  // 03:30, after it
      {"e15", "2024-11-03T05:30:00.000Z|1730611800000"},  // 01:30 summer time
      {"e16", "2024-11-03T06:30:00.000Z|1730615400000"},  // 01:30 winter time
      {"e22", "2024-11-03T05:30:00.000Z|1730611800000"},  // 01:30-04:00
      {"e23", "2024-11-03T06:30:00.000Z|1730615400000"},  // 01:30-05:00
  };
  for (const auto& [id, sent] : cases) EXPECT_EQ(times[id], sent) << id;
}

// A push that stops midway and a row the webhook refuses: the next push
// sends what was not accepted, and the rows that were are never sent again.
TEST_F(BuiltDelivery, APushStoppedMidwayLosesNoRowAndDoublesNone) {
  struct Case {
    const char* mode;
    const char* second;  // as above
  } cases[] = {
      {"incremental", "instant > TIMESTAMPTZ '2024-11-04 04:30:00+00'"},
      {"hash_diff", "id IN ('e03', 'e19', 'e20', 'e21', 'e22', 'e23')"},
  };
  begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto source = add_csv_source(with_ids(test::kBuiltEventsCsv), std::string("Uploads ") + c.mode);
    ASSERT_FALSE(source.empty());
    const auto sync = add_sync(source, c.mode);
    ASSERT_FALSE(sync.empty());
    {
      std::lock_guard lock(mutex_);
      requests_ = 0;
      refuse_from_ = 4;        // three requests of three rows go, the fourth is refused
      refused_ids_ = {"e02"};  // and e02 is refused on its own
    }
    taken();
    // Stopped with rows accepted: a warning, with the refusal's words.
    EXPECT_EQ(push(), "warning");
    EXPECT_EQ(destination()["lastJobError"], "Uploads \u2192 Hooks: Hooks returned 403: {\"error\":\"not now\"}");
    auto sent = taken();
    EXPECT_EQ(sent.size(), 8u) << ::testing::PrintToString(sent);
    {
      std::lock_guard lock(mutex_);
      refuse_from_ = 0;
      refused_ids_.clear();
    }
    EXPECT_EQ(push(), "completed");
    for (auto& row : taken()) sent.push_back(row);
    EXPECT_EQ(sorted(sent), expected(source));

    ASSERT_EQ(upload(source, second_upload()), "completed");
    EXPECT_EQ(taken(), expected(source, c.second));
    auto removed = call("DELETE", "/v1/destinations/d2/syncs/" + sync);
    ASSERT_LT(removed.status, 300u) << removed.body;
  }
}

}  // namespace

// The kit's shop, synced twice: its orders' numbers, amounts and times from
// typed columns (BIGINT, DECIMAL, TIMESTAMP, a time never paid) go as the
// hand-written reading of the same rows gives them, and the second sync,
// which changes none, sends none again.
TEST_F(BuiltDelivery, AShopsOrdersGoAsTheirTypedValuesAndUnchangedOnesStay) {
  begin(true);
  const auto shop = add_shop();
  ASSERT_FALSE(shop.empty());
  const auto orders = hand_one(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = 'raw' AND table_name LIKE "
      "'woocommerce%\\_orders' ESCAPE '\\'");
  ASSERT_FALSE(orders.empty());
  Json settings{{"object", "events"},
                {"mode", "hash_diff"},
                {"mapping",
                 {{"id", {{"column", "id"}}},
                  {"event", {{"column", "status"}}},
                  {"user", {{"column", "customer_id"}}},
                  {"at", {{"column", "date_created_gmt"}}},
                  {"at_ms", {{"column", "date_paid_gmt"}}},
                  {"value", {{"column", "total"}}}}}};
  Json body{{"input", {{"kind", "source"}, {"id", shop}, {"table", orders}}},
            {"settings", settings},
            {"name", "Orders \u2192 Hooks"}};
  auto made = call("POST", "/v1/destinations/d2/syncs", body.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string sync = Json::parse(made.body)["id"];
  ASSERT_EQ(push(), "completed");
  const auto want = hand(fmt::format(R"sql(
SELECT CAST(id AS VARCHAR), status, sha256(CAST(customer_id AS VARCHAR)),
       strftime(date_created_gmt, '%Y-%m-%dT%H:%M:%S') || '.000Z',
       CAST(epoch_ms(date_paid_gmt) AS VARCHAR), CAST(CAST(total AS DOUBLE) AS VARCHAR)
FROM (SELECT DISTINCT id, status, customer_id, date_created_gmt, date_paid_gmt, total FROM raw."{}")
ORDER BY 1)sql",
                                     orders));
  ASSERT_GE(want.size(), 5u);
  EXPECT_EQ(taken(), want);

  const auto before = destination()["lastJobId"];
  auto again = call("POST", "/v1/sources/" + shop + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  ASSERT_EQ(job_ended(shop, Json::parse(again.body)["jobId"]), "completed");
  ASSERT_EQ(push_after(before), "completed");
  EXPECT_EQ(taken(), std::vector<std::string>{});
  auto runs = Json::parse(call("GET", "/v1/destinations/d2/syncs/" + sync + "/runs").body)["data"];
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  EXPECT_EQ(runs[0]["counts"]["pending"], 0) << runs.dump();
  EXPECT_EQ(runs[0]["counts"]["unchanged"], want.size()) << runs.dump();
}

namespace {

// Two requests at a time, the earlier one refused: the later one's rows are
// kept, and the next push sends the earlier ones and what follows, once.
TEST_F(BuiltDelivery, AWaveWhoseFirstRequestIsRefusedLosesNoRow) {
  begin();
  for (const std::string mode : {"incremental", "hash_diff"}) {
    SCOPED_TRACE(mode);
    const auto source = add_csv_source(with_ids(test::kBuiltEventsCsv), "Waves " + mode);
    ASSERT_FALSE(source.empty());
    Json settings{{"object", "waves"},
                  {"mode", mode},
                  {"mapping", {{"id", {{"column", "id"}}}, {"event", {{"column", "event"}}}}}};
    if (mode == "incremental") settings["cursor"] = "happened_at";
    Json body{{"input", {{"kind", "source"}, {"id", source}, {"table", raw_table(source)}}},
              {"settings", settings},
              {"name", "Waves"}};
    auto made = call("POST", "/v1/destinations/d2/syncs", body.dump());
    ASSERT_EQ(made.status, 201u) << made.body;
    // The rows in the order they go: by time for the incremental mode.
    const auto order = hand(fmt::format("SELECT id FROM raw.\"{}\" ORDER BY {}", raw_table(source),
                                        mode == "incremental" ? "happened_at" : "id"));
    ASSERT_EQ(order.size(), 18u);
    {
      std::lock_guard lock(mutex_);
      stop_at_ = order[6];  // the third request, the first of the second wave
    }
    taken();
    EXPECT_NE(push(), "completed");
    std::vector<std::string> ids;
    for (const auto& row : taken()) ids.push_back(row.substr(0, row.find('|')));
    {
      std::lock_guard lock(mutex_);
      stop_at_.clear();
    }
    ASSERT_EQ(push(), "completed");
    for (const auto& row : taken()) ids.push_back(row.substr(0, row.find('|')));
    std::vector<std::string> once = order;
    std::sort(once.begin(), once.end());
    // Each row at least once; a row sent twice is one whose cursor an
    // unsent row shares or follows, which the incremental mode sends again.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> distinct = ids;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct, once) << ::testing::PrintToString(ids);
    if (mode == "hash_diff") {
      EXPECT_EQ(ids, once);
    }
    auto removed = call("DELETE", "/v1/destinations/d2/syncs/" + Json::parse(made.body)["id"].get<std::string>());
    ASSERT_LT(removed.status, 300u) << removed.body;
  }
}

// Members kept as the uploads have them: rows that left the second upload
// are removed once, a removal stopped midway goes on at the next push, and
// no member is removed twice or sent again.
TEST_F(BuiltDelivery, MembersThatLeaveTheUploadAreRemovedOnce) {
  begin();
  const auto source = add_csv_source(with_ids(test::kBuiltEventsCsv));
  ASSERT_FALSE(source.empty());
  Json body{{"input", {{"kind", "source"}, {"id", source}, {"table", raw_table(source)}}},
            {"settings",
             {{"object", "members"},
              {"mode", "hash_diff"},
              {"operation", "replace"},
              {"mapping", {{"id", {{"column", "id"}}}, {"event", {{"column", "event"}}}}}}},
            {"name", "Uploads \u2192 Members"}};
  auto made = call("POST", "/v1/destinations/d2/syncs", body.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  auto take = [&](std::vector<std::string>& from) {
    std::lock_guard lock(mutex_);
    auto out = sorted(from);
    from.clear();
    return out;
  };
  const auto ids = [&](const std::string& where) {
    return hand(fmt::format("SELECT id FROM raw.\"{}\" WHERE {} ORDER BY 1", raw_table(source), where));
  };
  ASSERT_EQ(push(), "completed");
  EXPECT_EQ(take(members_), ids("true"));
  EXPECT_EQ(take(removed_), std::vector<std::string>{});

  // e05 leaves, e03's event changes, e19 comes.
  std::string second = with_ids(test::kBuiltEventsCsv);
  second.replace(second.find("e05,"), second.find('\n', second.find("e05,")) + 1 - second.find("e05,"), "");
  second.replace(second.find("e03,u1,a1,purchase"), 18, "e03,u1,a1,checkout");
  second += "e19,u7,,purchase,2024-11-03T05:30:00Z,pro,US,29,3.25\n";
  ASSERT_EQ(upload(source, second), "completed");
  EXPECT_EQ(take(members_), (std::vector<std::string>{"e03", "e19"}));
  EXPECT_EQ(take(removed_), std::vector<std::string>{"e05"});

  // Five leave; the removal's second request is refused.
  std::string third = "id,user_id,anonymous_id,event,happened_at,plan,country,age,value\n";
  {
    std::istringstream in(second);
    std::string line;
    std::getline(in, line);
    for (int n = 0; std::getline(in, line); ++n) {
      if (n >= 5) third += line + "\n";
    }
  }
  {
    std::lock_guard lock(mutex_);
    removals_ = 0;
    refuse_removal_from_ = 2;
  }
  EXPECT_NE(upload(source, third), "completed");
  auto gone = take(removed_);
  EXPECT_EQ(gone.size(), 3u) << ::testing::PrintToString(gone);
  {
    std::lock_guard lock(mutex_);
    refuse_removal_from_ = 0;
  }
  ASSERT_EQ(push(), "completed");
  for (auto& id : take(removed_)) gone.push_back(id);
  EXPECT_EQ(sorted(gone), (std::vector<std::string>{"e01", "e02", "e03", "e04", "e06"}));
  EXPECT_EQ(take(members_), std::vector<std::string>{});
  ASSERT_EQ(push(), "completed");
  EXPECT_EQ(take(removed_), std::vector<std::string>{});
  EXPECT_EQ(take(members_), std::vector<std::string>{});
}

}  // namespace
namespace {

// A file whose headers collide once named (Revenue and revenue), are
// DuckDB keywords (Order, Select) or are only an emoji, and whose values hold
// both forms of an accented letter, right-to-left text, control characters,
// quotes and 4-byte characters: each row goes as the raw table holds it, the
// two forms of Café apart, and the two revenue columns each with their own.
TEST_F(BuiltDelivery, TextsOfEveryScriptAndNamesLikeKeywordsGoAsTheyAre) {
  begin();
  const std::string csv =
      "ID,Order,User ID,Happened At,Select,\U0001F600,Revenue,revenue\n"
      "e1,Caf\u00e9,\u00dcn\u00efc\u00f8d\u00e9,2024-03-09T15:00:00Z,1.5,x,1,2\n"
      "e2,Cafe\u0301,\u05e9\u05dc\u05d5\u05dd,2024-03-10T15:00:00+02:00,2,y,3,4\n"
      "e3,\u202etxet,a\x01"
      "b\x07"
      "c,2024-03-11T15:00:00Z,3,z,5,6\n"
      "e4,\U0001D4B3\U0001F9D1\u200d\U0001F91D\u200d\U0001F9D1,\U0001F600,2024-03-12T15:00:00Z,4,w,7,8\n"
      "e5,\"'; DROP TABLE x; --\",\"\"\"q\"\"\",2024-03-13T15:00:00Z,5,v,9,10\n";
  const auto source = add_csv_source(csv, "Odd texts");
  ASSERT_FALSE(source.empty());
  const auto table = raw_table(source);
  EXPECT_EQ(hand(fmt::format("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                             "information_schema.columns WHERE table_schema = 'raw' AND table_name = '{}'",
                             table)),
            std::vector<std::string>{"id,order,user_id,happened_at,select,col_6,revenue,revenue_2,extracted_at"});
  EXPECT_EQ(hand(fmt::format("SELECT id || ':' || revenue || ':' || revenue_2 FROM raw.\"{}\" ORDER BY 1", table)),
            (std::vector<std::string>{"e1:1:2", "e2:3:4", "e3:5:6", "e4:7:8", "e5:9:10"}));
  Json body{{"input", {{"kind", "source"}, {"id", source}, {"table", table}}},
            {"settings",
             {{"object", "events"},
              {"mode", "full_refresh"},
              {"mapping",
               {{"id", {{"column", "id"}}},
                {"event", {{"column", "order"}}},
                {"user", {{"column", "user_id"}}},
                {"at", {{"column", "happened_at"}}},
                {"at_ms", {{"column", "happened_at"}}},
                {"value", {{"column", "select"}}}}}}},
            {"name", "Odd \u2192 Hooks"}};
  auto made = call("POST", "/v1/destinations/d2/syncs", body.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  taken();
  ASSERT_EQ(push(), "completed");
  const auto sent = taken();
  EXPECT_EQ(sent, hand(fmt::format(R"sql(
WITH t AS (SELECT *, CAST(happened_at AS TIMESTAMPTZ) AS instant FROM raw."{}")
SELECT id, "order", sha256(user_id),
       strftime(timezone('UTC', instant), '%Y-%m-%dT%H:%M:%S') || '.000Z',
       CAST(epoch_ms(instant) AS VARCHAR), CAST(CAST("select" AS DOUBLE) AS VARCHAR)
FROM t ORDER BY 1)sql",
                                   table)));
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].substr(0, 9), "e1|Caf\u00e9|");
  EXPECT_EQ(sent[1].substr(0, 10), "e2|Cafe\u0301|");
}

// A model over the Events the uploads build: its events go by their keys,
// times and amounts as the model holds them, and the next upload's new
// events alone go after it.
TEST_F(BuiltDelivery, AModelOfTheBuiltEventsSendsItsNewEventsOnce) {
  begin();
  const auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  auto model = call("POST", "/v1/models", Json{{"name", "Sent events"}, {"sql", "SELECT * FROM models.events"}}.dump());
  ASSERT_EQ(model.status, 201u) << model.body;
  Json body{{"input", {{"kind", "model"}, {"id", Json::parse(model.body)["id"]}}},
            {"settings",
             {{"object", "events"},
              {"mode", "hash_diff"},
              {"mapping",
               {{"id", {{"column", "event_key"}}},
                {"event", {{"column", "event_name"}}},
                {"user", {{"column", "user_id"}}},
                {"at", {{"column", "timestamp"}}},
                {"at_ms", {{"column", "timestamp"}}},
                {"value", {{"column", "value"}}}}}}},
            {"name", "Events \u2192 Hooks"}};
  auto made = call("POST", "/v1/destinations/d2/syncs", body.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const auto want = [&](const std::string& where) {
    return hand(fmt::format(R"sql(
SELECT event_key, event_name, sha256(user_id), strftime("timestamp", '%Y-%m-%dT%H:%M:%S') || '.000Z',
       CAST(epoch_ms(CAST(CAST("timestamp" AS VARCHAR) || '+00' AS TIMESTAMPTZ)) AS VARCHAR),
       CAST(CAST(value AS DOUBLE) AS VARCHAR)
FROM models.events WHERE {} ORDER BY 1)sql",
                            where));
  };
  ASSERT_EQ(push(), "completed");
  const auto first = want("true");
  ASSERT_EQ(first.size(), 18u);
  EXPECT_EQ(taken(), first);
  const auto before = hand("SELECT event_key FROM models.events");
  std::string known;
  for (const auto& k : before) known += (known.empty() ? "'" : ", '") + k + "'";
  ASSERT_EQ(upload(source, test::kBuiltEventsCsvLater), "completed");
  const auto later = want("event_key NOT IN (" + known + ")");
  EXPECT_EQ(later.size(), 3u);
  EXPECT_EQ(taken(), later);
}

}  // namespace

namespace {

// The uploads pushed whole to a loopback BigQuery: after the second upload,
// with rows changed, gone and new, the target holds the raw table's rows as
// hand-written DuckDB SQL writes them, once each, in whatever zone the
// process runs.
class BuiltBigQueryPush : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    bq.verify_with(&account);
    bq.dataset("shop");
    test::EngineOptions options;
    options.settings = {{"time_zone", "America/New_York"}};
    options.overrides.connector_bases["bigquery"] = bq.base_url();
    start(options);
    serve();
  }
  // Rows as objects whose members are in name order, so that a column's
  // place in the table does not count.
  using Row = nlohmann::json;
  std::vector<Row> raw_rows(const std::string& table) {
    std::vector<Row> out;
    for (const auto& r : hand(fmt::format("SELECT CAST(to_json(t) AS VARCHAR) FROM raw.\"{}\" AS t", table)))
      out.push_back(Row::parse(r));
    return in_one_order(std::move(out));
  }
  std::vector<Row> sent(const std::string& table) {
    std::vector<Row> out;
    if (auto t = bq.kept("shop", table)) {
      for (const auto& r : t->rows) out.push_back(Row::parse(r.dump()));
    }
    return in_one_order(std::move(out));
  }
  static std::vector<Row> in_one_order(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.dump() < b.dump(); });
    return rows;
  }
  std::string ended(const std::string& id, const Json& before) {
    std::string status = "still running";
    EXPECT_TRUE(test::eventually(
        [&] {
          auto d = Json::parse(call("GET", "/v1/destinations/" + id).body);
          if (d["lastJobId"] == before || !d["lastJobStatus"].is_string()) return false;
          status = d["lastJobStatus"];
          return status != "queued" && status != "running" && !state_->running().is_running(id);
        },
        std::chrono::seconds(120)))
        << status;
    return status;
  }

  test_support::TestServiceAccount account;
  test_support::FakeBigQuery bq{"proj-one", "ya29.fake"};
};

TEST_F(BuiltBigQueryPush, TheTargetHoldsTheSecondUploadsRowsOnce) {
  const auto source = add_csv_source(with_ids(test::kBuiltEventsCsv));
  ASSERT_FALSE(source.empty());
  const auto table = raw_table(source);
  auto added =
      call("POST", "/v1/destinations",
           Json{{"connector", "bigquery"},
                {"values",
                 {{"service_account_json", account.key_json()}, {"project_id", "proj-one"}, {"dataset_id", "shop"}}},
                {"inputs", Json::array({Json{{"kind", "source"}, {"id", source}}})}}
               .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  const auto made = Json::parse(added.body);
  const std::string id = made["destination"]["id"];
  ASSERT_EQ(ended(id, nullptr), "completed");
  EXPECT_EQ(sent(table), raw_rows(table));
  ASSERT_EQ(sent(table).size(), 18u);

  const auto before = Json::parse(call("GET", "/v1/destinations/" + id).body)["lastJobId"];
  sync_csv(source, second_upload());
  ASSERT_EQ(ended(id, before), "completed");
  EXPECT_EQ(sent(table), raw_rows(table));
  EXPECT_EQ(sent(table).size(), 22u);

  // A third upload with a column more and fewer of the others: the target
  // gains the new column at its end, as BigQuery adds one, and keeps the
  // others.
  const std::string third = "id,coupon,event\ne01,SPRING,signup\ne30,,purchase\n";
  const auto again = Json::parse(call("GET", "/v1/destinations/" + id).body)["lastJobId"];
  sync_csv(source, third);
  ASSERT_EQ(ended(id, again), "completed");
  EXPECT_EQ(sent(table), raw_rows(table));
  EXPECT_EQ(sent(table).size(), 2u);
  const auto target = bq.kept("shop", table);
  ASSERT_TRUE(target);
  ASSERT_FALSE(target->fields.empty());
  EXPECT_EQ(target->fields.back(),
            nlohmann::ordered_json::parse(R"({"name":"coupon","type":"STRING","mode":"NULLABLE"})"));
}

}  // namespace
