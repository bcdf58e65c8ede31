// get_workspace through an MCP session over pipes, on a served engine whose
// WooCommerce shop was synced from the connector test kit, held against
// hand-written SQL over the same warehouse; and with no engine at all.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/sources.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqlite/sqlite.hpp"
#include "support/built_workspace.hpp"
#include "support/mcp_session.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class McpWorkspaceViewServed : public test::BuiltWorkspace {
 protected:
  void TearDown() override {
    mcp.reset();
    test::BuiltWorkspace::TearDown();
  }
  Json tool(const std::filesystem::path& folder) {
    mcp = std::make_unique<test::McpSession>(*runtime_, folder);
    mcp->initialize();
    return mcp->request(1, "tools/call", {{"name", "get_workspace"}, {"arguments", {{"ignored", true}}}})["result"];
  }
  std::unique_ptr<test::McpSession> mcp;
};

TEST_F(McpWorkspaceViewServed, TheSyncedShopIsFreshWithItsNewestKitDay) {
  open({}, true);
  auto id = add_shop();
  ASSERT_FALSE(id.empty());
  Json result = tool(dir_.path());
  ASSERT_EQ(result["isError"], false) << result.dump();
  Json d = Json::parse(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(keys(d), (std::vector<std::string>{"workspace", "reporting", "access", "metrics", "registryPublication",
                                               "join_rules", "sources", "destinations", "health", "reports", "hint"}));
  EXPECT_EQ(d["destinations"], Json::array());
  EXPECT_EQ(d["registryPublication"]["state"], "current");
  ASSERT_EQ(d["sources"].size(), 1u);
  const Json& shop = d["sources"][0];
  EXPECT_EQ(keys(shop), (std::vector<std::string>{"kind", "id", "name", "platform", "state", "status", "last_synced_at",
                                                  "next_sync_at", "freshness", "data_through", "data_through_oldest",
                                                  "models", "same_account", "model_problem", "schedule_minutes",
                                                  "currency", "failing_streams", "problem", "note"}));
  EXPECT_EQ(shop["id"], id);
  EXPECT_EQ(shop["platform"], "woocommerce");
  EXPECT_EQ(shop["status"], "completed");
  EXPECT_EQ(shop["freshness"], "fresh");
  EXPECT_EQ(shop["failing_streams"], Json::array());
  EXPECT_EQ(shop["problem"], nullptr);
  EXPECT_EQ(d["health"]["failing_sources"], 0);
  EXPECT_EQ(d["health"]["failed_jobs_7d"], 0);

  // The newest day of the shop's data, by the column its streams are
  // dated by, over every table of the source.
  std::vector<std::string> selects;
  for (const char* stream : {"orders", "subscriptions", "customers", "products", "product_variations", "coupons"}) {
    auto table = tarvo_ingest::duckdb::raw_table_name("woocommerce", id, stream);
    if (hand_one(fmt::format("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'raw' AND "
                             "table_name = '{}'",
                             table)) == "1") {
      selects.push_back(fmt::format("SELECT CAST(max(date_modified_gmt) AS DATE) AS day FROM raw.\"{}\"", table));
    }
  }
  ASSERT_FALSE(selects.empty());
  auto newest = hand_one(fmt::format("SELECT CAST(max(day) AS VARCHAR) FROM ({})", fmt::join(selects, " UNION ALL ")));
  EXPECT_FALSE(newest.empty());
  EXPECT_EQ(shop["data_through"], newest);
  // Its streams are dated by the time a row last changed: the products,
  // changed weeks before the orders, are not a stream that lags.
  EXPECT_EQ(shop["data_through_oldest"], nullptr) << shop.dump();
  EXPECT_EQ(shop["note"], nullptr) << shop.dump();
}

// A shop made manual whose orders keep a two-hour interval of their own is
// synced by the scheduler every two hours, and the view says so.
TEST_F(McpWorkspaceViewServed, AManualShopWhoseOrdersKeepHoursRunsAtThem) {
  open({}, true);
  auto id = add_shop();
  ASSERT_FALSE(id.empty());
  auto manual = call("PATCH", "/v1/sources/" + id, Json{{"schedule", "manual"}}.dump());
  ASSERT_EQ(manual.status, 200u) << manual.body;
  auto hours = call("PATCH", "/v1/sources/" + id + "/streams",
                    Json{{"streams", {{{"stream", "orders"}, {"everyHours", 2}}}}}.dump());
  ASSERT_EQ(hours.status, 200u) << hours.body;
  auto source = Json::parse(call("GET", "/v1/sources/" + id).body);
  ASSERT_EQ(source["scheduleMinutes"], nullptr) << source.dump();
  ASSERT_TRUE(source["nextSyncAt"].is_string()) << "the engine still plans a sync of the orders";

  Json result = tool(dir_.path());
  ASSERT_EQ(result["isError"], false) << result.dump();
  Json d = Json::parse(result["content"][0]["text"].get<std::string>());
  ASSERT_EQ(d["sources"].size(), 1u);
  EXPECT_EQ(d["sources"][0]["schedule_minutes"], 120);
  EXPECT_EQ(d["sources"][0]["next_sync_at"], source["nextSyncAt"]);
  EXPECT_EQ(d["sources"][0]["problem"], nullptr);
}

// The view and the source list on an upload mapped as events and the kit's
// shop, synced with the engine's clock an hour ahead, then again once it was
// put back: the upload with rows new, changed and gone, the shop with its
// key refused. Each date, count and latest is held against
// hand-written SQL over the control database and the warehouse.
class McpWorkspaceViewBuilt : public McpWorkspaceViewServed, public ::testing::WithParamInterface<std::string> {
 protected:
  // The rows of a hand-written query over the control database, each row's
  // values joined by "|" (NULL for a null).
  std::vector<std::string> control_rows(const std::string& sql) {
    std::vector<std::string> out;
    auto c = sqlite::Connection::open(folder() / "control.sqlite");
    EXPECT_TRUE(c) << c.error().chain();
    if (!c) return out;
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error().chain() << "\n" << sql;
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      EXPECT_TRUE(row) << row.error().chain();
      if (!row || !*row) break;
      std::string line;
      for (int col = 0; col < st->column_count(); ++col) {
        auto v = st->column_text(col);
        line += (col == 0 ? "" : "|") + (v ? *v : std::string("NULL"));
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  std::string control_one(const std::string& sql) {
    auto rows = control_rows(sql);
    return rows.empty() ? std::string() : rows.front();
  }
};

TEST_P(McpWorkspaceViewBuilt, SourcesHoldTheirStoredSyncsAcrossAClockPutBack) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings, true);
  if (HasFailure()) return;
  using std::chrono::system_clock;
  state_->control().set_clock([] { return system_clock::now() + std::chrono::hours(1); });
  const auto uploads = add_csv_source(test::kBuiltEventsCsv, "Uploads");
  ASSERT_FALSE(uploads.empty());
  ASSERT_FALSE(map_events(uploads).empty());
  const auto shop = add_shop();
  ASSERT_FALSE(shop.empty());
  state_->control().set_clock([] { return system_clock::now(); });

  // Rows new (the later ones), changed (a value) and gone (a signup).
  std::string later = test::kBuiltEventsCsvLater;
  const std::string gone = "u3,,signup,2024-03-12T16:00:00Z,,FR,19,\n";
  ASSERT_NE(later.find(gone), std::string::npos);
  later.erase(later.find(gone), gone.size());
  ASSERT_NE(later.find(",0.20\n"), std::string::npos);
  later.replace(later.find(",0.20\n"), 6, ",0.25\n");
  sync_csv(uploads, later);
  if (HasFailure()) return;
  ASSERT_TRUE(kit->scenario("revoked"));
  auto again = call("POST", "/v1/sources/" + shop + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  const std::string second = Json::parse(again.body)["jobId"];
  const std::string ended = job_ended(shop, second);
  ASSERT_TRUE(ended == "warning" || ended == "failed") << ended;

  auto listed = call("GET", "/v1/sources");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  std::map<std::string, Json> items;
  const Json list = Json::parse(listed.body);
  for (const auto& item : list["data"]) items[item["id"].get<std::string>()] = item;
  Json result = tool(dir_.path());
  ASSERT_EQ(result["isError"], false) << result.dump();
  Json d = Json::parse(result["content"][0]["text"].get<std::string>());
  std::map<std::string, Json> viewed;
  for (const auto& s : d["sources"]) viewed[s["id"].get<std::string>()] = s;
  ASSERT_EQ(viewed.size(), 2u) << d["sources"].dump();

  for (const auto& id : {uploads, shop}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(items.contains(id) && viewed.contains(id)) << listed.body << "\n" << d["sources"].dump();
    const Json& item = items[id];
    const Json& view = viewed[id];
    // The latest job is the one made last; the last sync the greatest
    // finish of the completed and warning ones.
    const auto latest = control_one(
        "SELECT id, status, coalesce(error, 'NULL') FROM jobs WHERE rowid = (SELECT max(rowid) FROM jobs WHERE "
        "source_id = '" +
        id + "' AND kind != 'draft_run')");
    EXPECT_EQ(fmt::format("{}|{}|{}", item["lastJobId"].get<std::string>(), item["lastJobStatus"].get<std::string>(),
                          item["lastJobError"].is_string() ? item["lastJobError"].get<std::string>() : "NULL"),
              latest);
    const auto synced = control_one("SELECT max(finished_at) FROM jobs WHERE source_id = '" + id +
                                    "' AND kind != 'draft_run' AND status IN ('completed', 'warning')");
    EXPECT_EQ(item["lastSyncedAt"], synced);
    EXPECT_EQ(view["status"], item["lastJobStatus"]);
    EXPECT_EQ(view["last_synced_at"], synced);
    const bool errs = item["lastJobError"].is_string();
    EXPECT_EQ(view["freshness"], errs ? "failing" : "fresh") << view.dump();
  }
  EXPECT_EQ(viewed[uploads]["problem"], nullptr) << viewed[uploads].dump();
  // The shop's key was refused at its second sync.
  const Json& refused = viewed[shop]["problem"];
  EXPECT_EQ(refused["code"], "credentials_refused") << refused.dump();
  EXPECT_EQ(refused["last_refused_at"], control_one("SELECT auth_failed_at FROM sources WHERE id = '" + shop + "'"));
  ASSERT_EQ(d["health"]["recent_failures"].size(), 1u) << d["health"].dump();
  const Json& failure = d["health"]["recent_failures"][0];
  EXPECT_EQ(fmt::format("{}|{}", failure["id"].get<std::string>(), failure["failed_at"].get<std::string>()),
            control_one("SELECT id, finished_at FROM jobs WHERE status = 'failed'"));
  EXPECT_EQ(failure["source_id"], shop);

  // The shop's newest day by the column each stream is dated by.
  std::vector<std::string> selects;
  for (const char* stream : {"orders", "subscriptions", "customers", "products", "product_variations", "coupons"}) {
    auto table = tarvo_ingest::duckdb::raw_table_name("woocommerce", shop, stream);
    if (hand_one(fmt::format("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'raw' AND "
                             "table_name = '{}'",
                             table)) == "1") {
      selects.push_back(fmt::format("SELECT CAST(max(date_modified_gmt) AS DATE) AS day FROM raw.\"{}\"", table));
    }
  }
  ASSERT_FALSE(selects.empty());
  EXPECT_EQ(viewed[shop]["data_through"],
            hand_one(fmt::format("SELECT CAST(max(day) AS VARCHAR) FROM ({})", fmt::join(selects, " UNION ALL "))));

  // The week's failed and warning jobs, and the sources failing now.
  const auto week = control_rows(
      "SELECT status, count(*) FROM jobs WHERE kind != 'draft_run' AND status IN ('failed', 'warning') AND "
      "julianday(created_at) > julianday('now', '-7 days') GROUP BY status ORDER BY status");
  std::map<std::string, int> counts;
  for (const auto& row : week) counts[row.substr(0, row.find('|'))] = std::stoi(row.substr(row.find('|') + 1));
  EXPECT_EQ(d["health"]["failed_jobs_7d"], counts["failed"]) << ::testing::PrintToString(week);
  EXPECT_EQ(d["health"]["warning_jobs_7d"], counts["warning"]) << ::testing::PrintToString(week);
  const auto failing = control_one(
      "SELECT count(*) FROM sources s JOIN jobs j ON j.rowid = (SELECT max(rowid) FROM jobs WHERE source_id = s.id "
      "AND kind != 'draft_run') WHERE j.error IS NOT NULL AND j.status != 'canceled'");
  EXPECT_EQ(d["health"]["failing_sources"], std::stoi(failing));
  std::size_t failures = 0;
  for (const auto& f : d["health"]["recent_failures"]) failures += f["count"].get<std::size_t>();
  EXPECT_EQ(failures, static_cast<std::size_t>(counts["failed"] + counts["warning"])) << d["health"].dump();

  // The overview's figures of the day and of all time, and each source's
  // latest job whatever the period.
  for (const char* range : {"24h", "all"}) {
    SCOPED_TRACE(range);
    auto read = call("GET", std::string("/v1/overview?range=") + range);
    ASSERT_EQ(read.status, 200u) << read.body;
    const Json overview = Json::parse(read.body);
    const std::string since =
        std::string(range) == "all" ? "" : " AND julianday(created_at) >= julianday('now', '-1 day')";
    EXPECT_EQ(
        fmt::format("{}|{}|{}|{}", overview["rowsSynced"].get<std::int64_t>(), overview["syncs"].get<std::int64_t>(),
                    overview["failed"].get<std::int64_t>(), overview["warnings"].get<std::int64_t>()),
        control_one("SELECT coalesce(sum(rows_written), 0), count(*), coalesce(sum(status = 'failed'), 0), "
                    "coalesce(sum(status = 'warning'), 0) FROM jobs WHERE kind != 'draft_run'" +
                    since));
    ASSERT_EQ(overview["items"].size(), 2u) << overview.dump();
    for (const auto& item : overview["items"]) {
      const std::string owner = item["id"];
      EXPECT_EQ(item["lastJobStatus"],
                control_one("SELECT status FROM jobs WHERE rowid = (SELECT max(rowid) FROM jobs WHERE source_id = '" +
                            owner + "' AND kind != 'draft_run')"))
          << item.dump();
      EXPECT_EQ(fmt::format("{}|{}|{}", item["rows"].get<std::int64_t>(), item["syncs"].get<std::int64_t>(),
                            item["failed"].get<std::int64_t>()),
                control_one("SELECT coalesce(sum(rows_written), 0), count(*), coalesce(sum(status = 'failed'), 0) "
                            "FROM jobs WHERE kind != 'draft_run' AND source_id = '" +
                            owner + "'" + since))
          << item.dump();
    }
  }
}

// A stream the shop stops answering fails in a sync that ends with
// warnings: the view names it failing since that sync, last read well at the
// one before, with the day its data and its stored cursor reach.
TEST_P(McpWorkspaceViewBuilt, AStreamThatStopsAnsweringIsFailingSinceItsSync) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings, true);
  if (HasFailure()) return;
  const auto shop = add_shop();
  ASSERT_FALSE(shop.empty());
  auto on = call("PATCH", "/v1/sources/" + shop + "/streams",
                 Json{{"streams", {{{"stream", "subscriptions"}, {"enabled", true}}}}}.dump());
  ASSERT_EQ(on.status, 200u) << on.body;
  for (const auto& [scenario, status] :
       std::vector<std::pair<std::string, std::string>>{{"", "completed"}, {"no_subscriptions", "warning"}}) {
    if (!scenario.empty()) {
      ASSERT_TRUE(kit->scenario(scenario));
    }
    auto again = call("POST", "/v1/sources/" + shop + "/sync");
    ASSERT_EQ(again.status, 202u) << again.body;
    ASSERT_EQ(job_ended(shop, Json::parse(again.body)["jobId"]), status);
  }
  Json result = tool(dir_.path());
  ASSERT_EQ(result["isError"], false) << result.dump();
  Json d = Json::parse(result["content"][0]["text"].get<std::string>());
  ASSERT_EQ(d["sources"].size(), 1u);
  const Json& source = d["sources"][0];
  EXPECT_EQ(source["freshness"], "failing");
  ASSERT_EQ(source["failing_streams"].size(), 1u) << source.dump();
  const Json& failing = source["failing_streams"][0];
  EXPECT_EQ(failing["stream"], "subscriptions");
  EXPECT_EQ(failing["since"], control_one("SELECT finished_at FROM jobs WHERE status = 'warning'"));
  EXPECT_EQ(failing["last_ok_at"],
            control_one("SELECT finished_at FROM jobs WHERE rowid = (SELECT max(rowid) FROM jobs WHERE status = "
                        "'completed' AND json_extract(metrics, '$.streams.subscriptions') IS NOT NULL)"));
  EXPECT_EQ(failing["imported_through"], control_one("SELECT watermark FROM stream_state WHERE source_id = '" + shop +
                                                     "' AND stream = "
                                                     "'subscriptions'"));
  const auto table = tarvo_ingest::duckdb::raw_table_name("woocommerce", shop, "subscriptions");
  EXPECT_EQ(
      failing["data_through"],
      hand_one(fmt::format("SELECT CAST(CAST(max(date_modified_gmt) AS DATE) AS VARCHAR) FROM raw.\"{}\"", table)));
  EXPECT_EQ(d["health"]["warning_jobs_7d"], 1);
  EXPECT_EQ(d["health"]["failing_sources"], 1);
}

// A shop whose key was refused gets a new one, checked with the shop, and
// the sync that reads it then fails for another reason: the refusal was of
// the old key, so the view no longer says so and the schedule runs again.
TEST_P(McpWorkspaceViewBuilt, ANewKeyEndsTheRefusalOfTheOldOne) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings, true);
  if (HasFailure()) return;
  const auto shop = add_shop();
  ASSERT_FALSE(shop.empty());
  // Only the stream the shop will stop answering is read.
  Json streams = Json::array();
  for (const char* stream : {"orders", "subscriptions", "customers", "products", "product_variations", "coupons"}) {
    streams.push_back({{"stream", stream}, {"enabled", std::string(stream) == "subscriptions"}});
  }
  auto chosen = call("PATCH", "/v1/sources/" + shop + "/streams", Json{{"streams", streams}}.dump());
  ASSERT_EQ(chosen.status, 200u) << chosen.body;
  // The provider refused the old key at an earlier sync.
  ASSERT_TRUE(tarvo_engine::control::sources::set_source_auth_failed(state_->control(), shop, "2027-01-01T00:00:00Z"));
  ASSERT_TRUE(kit->scenario("no_subscriptions"));
  auto replaced =
      call("PATCH", "/v1/sources/" + shop + "/values",
           Json{{"values", {{"consumer_key", kit->issue_key()}, {"consumer_secret", kit->issue_key()}}}}.dump());
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  const std::string job = Json::parse(replaced.body)["lastJobId"];
  ASSERT_EQ(job_ended(shop, job), "failed");
  ASSERT_EQ(control_one("SELECT error IS NOT NULL FROM jobs WHERE id = '" + job + "'"), "1");

  auto read = call("GET", "/v1/sources/" + shop);
  ASSERT_EQ(read.status, 200u) << read.body;
  const Json item = Json::parse(read.body);
  EXPECT_EQ(item["authFailedAt"], nullptr) << item.dump();
  EXPECT_NE(item["nextSyncAt"], nullptr) << item.dump();
  Json result = tool(dir_.path());
  ASSERT_EQ(result["isError"], false) << result.dump();
  Json d = Json::parse(result["content"][0]["text"].get<std::string>());
  ASSERT_EQ(d["sources"].size(), 1u);
  const Json& source = d["sources"][0];
  EXPECT_EQ(source["freshness"], "failing");
  EXPECT_EQ(source["problem"], nullptr) << source.dump();
}

// Two shops synced on either side of the 48 hours, the older one then made
// manual, and an upload never sent its file: fresh, stale and said to sync
// only when started, and never synced since it was added, each time and day
// held against the control database and the warehouse.
TEST_P(McpWorkspaceViewBuilt, SourcesEitherSideOfTwoDaysAndOneNeverSynced) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings, true);
  if (HasFailure()) return;
  using std::chrono::system_clock;
  state_->control().set_clock([] { return system_clock::now() - std::chrono::hours(47); });
  const auto recent = add_shop();
  ASSERT_FALSE(recent.empty());
  state_->control().set_clock([] { return system_clock::now() - std::chrono::hours(49); });
  const auto old = add_shop();
  ASSERT_FALSE(old.empty());
  state_->control().set_clock([] { return system_clock::now(); });
  auto manual = call("PATCH", "/v1/sources/" + old, Json{{"schedule", "manual"}}.dump());
  ASSERT_EQ(manual.status, 200u) << manual.body;
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "csv_upload"}, {"name", "Waiting"}, {"values", {{"table_name", "t"}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  const std::string waiting = Json::parse(added.body)["source"]["id"];

  Json result = tool(dir_.path());
  ASSERT_EQ(result["isError"], false) << result.dump();
  Json d = Json::parse(result["content"][0]["text"].get<std::string>());
  std::map<std::string, Json> viewed;
  for (const auto& s : d["sources"]) viewed[s["id"].get<std::string>()] = s;
  ASSERT_EQ(viewed.size(), 3u) << d["sources"].dump();

  auto synced = [&](const std::string& id) {
    return control_one("SELECT max(finished_at) FROM jobs WHERE source_id = '" + id +
                       "' AND status IN ('completed', 'warning')");
  };
  // The newest day of each shop by the column its streams are dated by.
  auto newest = [&](const std::string& id) {
    std::vector<std::string> selects;
    for (const char* stream : {"orders", "customers", "products", "product_variations", "coupons"}) {
      auto table = tarvo_ingest::duckdb::raw_table_name("woocommerce", id, stream);
      if (hand_one(fmt::format("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'raw' AND "
                               "table_name = '{}'",
                               table)) == "1") {
        selects.push_back(fmt::format("SELECT CAST(max(date_modified_gmt) AS DATE) AS day FROM raw.\"{}\"", table));
      }
    }
    return hand_one(fmt::format("SELECT CAST(max(day) AS VARCHAR) FROM ({})", fmt::join(selects, " UNION ALL ")));
  };
  const Json& fresh = viewed[recent];
  EXPECT_EQ(fresh["last_synced_at"], synced(recent));
  EXPECT_EQ(fresh["freshness"], "fresh") << fresh.dump();
  EXPECT_EQ(fresh["problem"], nullptr) << fresh.dump();
  EXPECT_EQ(fresh["data_through"], newest(recent));

  const Json& stale = viewed[old];
  EXPECT_EQ(stale["last_synced_at"], synced(old));
  EXPECT_EQ(stale["freshness"], "stale") << stale.dump();
  EXPECT_EQ(stale["next_sync_at"], nullptr) << stale.dump();
  EXPECT_EQ(stale["problem"],
            (Json{{"code", "manual_only"},
                  {"since", synced(old)},
                  {"message", fmt::format("This source syncs only when started in the qel app; it last synced at "
                                          "{}, and its newest data is from {}.",
                                          synced(old), newest(old))}}))
      << stale.dump();
  EXPECT_EQ(stale["note"], nullptr);

  const Json& never = viewed[waiting];
  EXPECT_EQ(never["freshness"], "stale") << never.dump();
  EXPECT_EQ(never["data_through"], nullptr);
  EXPECT_EQ(never["failing_streams"], Json::array());
  EXPECT_EQ(never["problem"],
            (Json{{"code", "never_synced"},
                  {"since", control_one("SELECT created_at FROM sources WHERE id = '" + waiting + "'")},
                  {"message", "This source has not loaded any data yet."}}))
      << never.dump();
  EXPECT_EQ(d["health"]["failing_sources"], 0);
  EXPECT_EQ(d["health"]["recent_failures"], Json::array());
}

INSTANTIATE_TEST_SUITE_P(Zones, McpWorkspaceViewBuilt,
                         ::testing::Values(std::string(), std::string("Pacific/Kiritimati"),
                                           std::string("Pacific/Pago_Pago")),
                         [](const auto& info) {
                           std::string name = info.param.empty() ? "Unset" : info.param;
                           for (auto& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_F(McpWorkspaceViewServed, WithoutAnEngineTheToolSaysQelIsNotRunning) {
  auto folder = dir_.path() / "nothing";
  std::filesystem::create_directories(folder);
  Json result = tool(folder);
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"],
            fmt::format("qel isn't running on this Mac (no engine at {}). Open the qel app and try again.",
                        (folder / "engine.sock").string()));
}

}  // namespace
