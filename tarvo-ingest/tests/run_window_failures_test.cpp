// Windowed streams that fail or are canceled part-way, synced again against
// a provider that holds the records: what the warehouse holds afterwards is
// checked against the provider's own records.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/duckdb/duckdb_sink.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/driver.hpp"
#include "ingest/run/events.hpp"
#include "ingest/state/state_store.hpp"
#include "ingest/template/time.hpp"
#include "local_job.hpp"
#include "sink_driver.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using test_support::Call;
using test_support::FakeProvider;
using test_support::Reply;

// The provider's records: id, day and the time each last changed.
struct Record {
  int id;
  std::string day;
  std::string updated;
};

std::string query_value(const std::string& query, const std::string& key) {
  std::size_t at = 0;
  while (at < query.size()) {
    auto end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    auto part = query.substr(at, end - at);
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

std::string unescape(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The window's start and end in an asked query.
std::string window_start(const std::string& query) { return query_value(query, "from"); }
std::string window_end(const std::string& query) { return query_value(query, "to"); }

struct SyncResult {
  run::RunOutcome out;
  std::vector<std::string> asked;
};

}  // namespace

// A fixture: a day-windowed stream, a provider that answers each window's
// records two to a page, and a warehouse that persists across syncs.
class WindowFailures : public ::testing::Test {
 protected:
  std::vector<Record> records;
  // Answers a call instead of the records when it returns a reply.
  std::function<std::optional<Reply>(const Call&)> fault;
  std::vector<std::string> asked;
  FakeProvider provider;
  test::TempDir dir;
  std::shared_ptr<test_support::TestClock> clock = std::make_shared<test_support::TestClock>();
  state::FileState state = state::FileState::in_memory();
  std::unique_ptr<duckdb::DuckDbSink> sink;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The provider answers by the records' times within the window's instants,
  // not by their days.
  bool by_time = false;

  void SetUp() override {
    provider.script([this](const Call& c) {
      asked.push_back(unescape(c.query));
      if (fault) {
        if (auto r = fault(c)) return *r;
      }
      const std::string from = unescape(query_value(c.query, "from")).substr(0, 10);
      const std::string to = unescape(query_value(c.query, "to")).substr(0, 10);
      const int page = query_value(c.query, "page").empty() ? 1 : std::stoi(query_value(c.query, "page"));
      const std::string from_at = unescape(query_value(c.query, "from"));
      const std::string to_at = unescape(query_value(c.query, "to"));
      std::vector<std::string> rows;
      for (const auto& r : records) {
        const bool in = by_time ? (r.updated >= from_at && r.updated < to_at) : (r.day >= from && r.day < to);
        if (in)
          rows.push_back(r.day.empty()
                             ? fmt::format(R"({{"id":{},"updated":"{}"}})", r.id, r.updated)
                             : fmt::format(R"({{"id":{},"day":"{}","updated":"{}"}})", r.id, r.day, r.updated));
      }
      std::string body;
      for (std::size_t i = (page - 1) * 2; i < rows.size() && i < static_cast<std::size_t>(page) * 2; ++i)
        body += (body.empty() ? "" : ",") + rows[i];
      return Reply::json(200, R"({"data":[)" + body + "]}");
    });
    fresh();
  }

  // A new warehouse and no cursors, as for a new source.
  void fresh() {
    sink = test_support::warehouse_sink({{"shop/daily", R"([{"name": "id", "type": "INTEGER"},
        {"name": "day", "type": "STRING"}, {"name": "updated", "type": "STRING"}])"}});
    state = state::FileState::in_memory();
    stop->store(false);
    by_time = false;
  }

  SyncResult sync_once(const std::string& manifest_text, std::optional<run::StreamRun> settings = std::nullopt) {
    asked.clear();
    auto& rt = test_support::runtime();
    auto job = test_support::local_job("job-1", manifest_text, provider, clock);
    job.spool_dir = dir / "spool";
    job.stop = stop;
    if (settings) job.runs.emplace("daily", *settings);
    events::CollectingEvents events;
    auto out = test_support::run(rt, run::run_connector_streams(job, *sink, state, events, {.clock = clock}));
    return SyncResult{std::move(out), asked};
  }

  std::vector<std::string> loaded() {
    return test_support::warehouse_rows(
        *sink, "SELECT id::VARCHAR, day, updated FROM raw.shop_src1_daily ORDER BY id, updated");
  }
  std::vector<std::string> held() {
    std::vector<std::string> out;
    auto sorted = records;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.id < b.id; });
    for (const auto& r : sorted) out.push_back(fmt::format("{}|{}|{}", r.id, r.day, r.updated));
    return out;
  }
};

namespace {

std::string manifest_of(const std::string& incremental) {
  return fmt::format(R"(connector: shop
version: 2
display_name: Shop
hosts: [api.example.test]
http: {{base_url: 'https://api.example.test'}}
setup: {{sections: [], fields: []}}
streams:
  daily:
    display_name: Daily
    fetch_method: cursor_rest
    request: {{url: /v1/daily, params: {{from: '{{{{ window.start }}}}', to: '{{{{ window.end }}}}'}}}}
    records: {{path: data}}
    paginator: {{type: page, param: page, size: 2}}
    incremental: {}
    output: {{schema: shop/daily, unique_keys: [id]}}
)",
                     incremental);
}

constexpr const char* kByTime = "{start: '2025-12-28', window: {step_days: 1}}";
constexpr const char* kByRow = "{start: '2025-12-28', cursor_field: updated, window: {step_days: 1}}";

}  // namespace

// The clock stands at 2026-01-01 12:00 UTC: windows 2025-12-28 … 2026-01-01.
TEST_F(WindowFailures, AFailureInTheThirdWindowKeepsTheFirstTwoAndTheNextSyncReadsTheRest) {
  struct Case {
    const char* name;
    const char* incremental;
    bool on_second_page;
    bool cancel;
    const char* cursor_after_failure;
    const char* cursor_after_next;
  } cases[] = {
      {"time cursor, first page fails", kByTime, false, false, "2025-12-30T00:00:00+00:00",
       "2026-01-01T00:00:00+00:00"},
      {"time cursor, second page fails", kByTime, true, false, "2025-12-30T00:00:00+00:00",
       "2026-01-01T00:00:00+00:00"},
      {"time cursor, canceled", kByTime, false, true, "2025-12-30T00:00:00+00:00", "2026-01-01T00:00:00+00:00"},
      {"row cursor, first page fails", kByRow, false, false, "2025-12-29T10:00:00+00:00", "2026-01-01T10:00:00+00:00"},
      {"row cursor, second page fails", kByRow, true, false, "2025-12-29T10:00:00+00:00", "2026-01-01T10:00:00+00:00"},
      {"row cursor, canceled", kByRow, false, true, "2025-12-29T10:00:00+00:00", "2026-01-01T10:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    records = {{1, "2025-12-28", "2025-12-28T10:00:00+00:00"}, {2, "2025-12-28", "2025-12-28T11:00:00+00:00"},
               {3, "2025-12-28", "2025-12-28T12:00:00+00:00"}, {4, "2025-12-29", "2025-12-29T10:00:00+00:00"},
               {5, "2025-12-30", "2025-12-30T10:00:00+00:00"}, {6, "2025-12-30", "2025-12-30T11:00:00+00:00"},
               {7, "2025-12-30", "2025-12-30T12:00:00+00:00"}, {8, "2025-12-31", "2025-12-31T10:00:00+00:00"},
               {9, "2026-01-01", "2026-01-01T10:00:00+00:00"}};
    const bool second = c.on_second_page;
    const bool cancel = c.cancel;
    fault = [this, second, cancel](const Call& call) -> std::optional<Reply> {
      if (!unescape(call.query).contains("from=2025-12-30")) return std::nullopt;
      const bool page2 = call.query.contains("page=2");
      if (cancel) {
        stop->store(true);
        return std::nullopt;
      }
      if (second == page2) return Reply::json(400, R"({"error":"bad"})");
      return std::nullopt;
    };
    auto first = sync_once(manifest_of(c.incremental));
    EXPECT_TRUE(first.out.error || first.out.canceled);
    auto after_first = loaded();
    EXPECT_EQ(after_first, (std::vector<std::string>{
                               "1|2025-12-28|2025-12-28T10:00:00+00:00", "2|2025-12-28|2025-12-28T11:00:00+00:00",
                               "3|2025-12-28|2025-12-28T12:00:00+00:00", "4|2025-12-29|2025-12-29T10:00:00+00:00"}));
    EXPECT_EQ(state.cursor("daily").value(), c.cursor_after_failure);

    fault = nullptr;
    stop->store(false);
    auto second_run = sync_once(manifest_of(c.incremental));
    ASSERT_FALSE(second_run.out.error) << second_run.out.error->message;
    EXPECT_EQ(loaded(), held()) << "each record once";
    // It starts at the window that failed (the day of the row cursor).
    EXPECT_TRUE(second_run.asked.at(0).starts_with(c.incremental == kByTime ? "from=2025-12-30" : "from=2025-12-29"))
        << second_run.asked.at(0);
    EXPECT_EQ(state.cursor("daily").value(), c.cursor_after_next);
  }
}

namespace {

constexpr const char* kAccountStats = R"(connector: shop
version: 2
display_name: Shop
hosts: [api.example.test]
http: {base_url: 'https://api.example.test'}
setup: {sections: [], fields: []}
streams:
  accounts:
    display_name: Accounts
    fetch_method: cursor_rest
    request: {url: /v1/accounts}
    records: {path: data}
    output: {schema: shop/accounts, unique_keys: [id]}
  stats:
    display_name: Stats
    fetch_method: cursor_rest
    each: {from: {stream: accounts, column: id}}
    request: {url: '/v1/stats/{{ partition }}', params: {from: '{{ window.start }}'}}
    records: {path: data}
    incremental: {start: '2025-12-30', window: {step_days: 1}}
    output: {schema: shop/stats, unique_keys: [account, day]}
)";

// One stats row per account and day, from the day the account was made.
struct Account {
  int id;
  std::string made;
};

}  // namespace

// A stream whose partitions are another stream's rows reads them from that
// stream's table: when that stream failed in this sync, its table lacks what
// the provider added, and the partitions read would move the stream's cursor
// past days the missing ones were never asked for.
TEST(WindowFailuresOfParents, AStreamWhosePartitionsFailedKeepsItsCursor) {
  std::vector<Account> accounts;
  std::atomic<bool> accounts_fail{false};
  std::mutex mutex;
  FakeProvider provider;
  provider.script([&](const Call& c) {
    std::lock_guard lock(mutex);
    if (c.path == "/v1/accounts") {
      if (accounts_fail) return Reply::json(400, R"({"error":"bad"})");
      std::string rows;
      for (const auto& a : accounts) rows += fmt::format("{}{{\"id\":{}}}", rows.empty() ? "" : ",", a.id);
      return Reply::json(200, R"({"data":[)" + rows + "]}");
    }
    if (c.path.starts_with("/v1/stats/")) {
      const int id = std::stoi(c.path.substr(10));
      const std::string day = unescape(query_value(c.query, "from")).substr(0, 10);
      for (const auto& a : accounts) {
        if (a.id == id && a.made <= day)
          return Reply::json(200, fmt::format(R"({{"data":[{{"account":{},"day":"{}"}}]}})", id, day));
      }
      return Reply::json(200, R"({"data":[]})");
    }
    return Reply{404};
  });
  auto& rt = test_support::runtime();
  auto clock = std::make_shared<test_support::TestClock>();
  test::TempDir dir;
  auto sink = test_support::warehouse_sink(
      {{"shop/accounts", R"([{"name": "id", "type": "INTEGER"}])"},
       {"shop/stats", R"([{"name": "account", "type": "INTEGER"}, {"name": "day", "type": "STRING"}])"}});
  auto state = state::FileState::in_memory();
  auto sync = [&] {
    auto job = test_support::local_job("job-1", kAccountStats, provider, clock);
    job.spool_dir = dir / "spool";
    events::CollectingEvents events;
    auto out = test_support::run(rt, run::run_connector_streams(job, *sink, state, events, {.clock = clock}));
    std::map<std::string, std::string> statuses;
    for (const auto& d : events.of("stream.done")) statuses[d["stream"]] = d["status"];
    return std::pair{std::move(out), statuses};
  };

  // 2026-01-01 12:00 UTC: one account.
  accounts = {{1, "2025-12-30"}};
  auto [first, first_statuses] = sync();
  ASSERT_FALSE(first.error) << first.error->message;
  ASSERT_EQ(state.cursor("stats").value(), "2026-01-01T00:00:00+00:00");

  // Two days on, a second account made on the first, and the accounts
  // cannot be read this time.
  {
    std::lock_guard lock(mutex);
    accounts.push_back({2, "2026-01-01"});
  }
  clock->set(1'767'268'800'000 + 2 * 86'400'000);
  accounts_fail = true;
  auto [second, second_statuses] = sync();
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second_statuses["accounts"], "failed");
  EXPECT_EQ(second_statuses["stats"], "failed");
  EXPECT_EQ(state.cursor("stats").value(), "2026-01-01T00:00:00+00:00") << "the stats read no account made since";
  ASSERT_EQ(second.streams.size(), 2u);
  EXPECT_TRUE(second.streams[1].error);
  if (second.streams[1].error) {
    EXPECT_EQ(second.streams[1].error->message, second.streams[0].error->message);
    EXPECT_EQ(second.streams[1].error->kind, second.streams[0].error->kind);
    // One line names both streams.
    EXPECT_TRUE(second.error->message.starts_with("accounts, stats: ")) << second.error->message;
  }

  // The next sync reads both accounts, and every day of each is there.
  accounts_fail = false;
  clock->advance(std::chrono::hours(1));
  auto [third, third_statuses] = sync();
  ASSERT_FALSE(third.error) << third.error->message;
  EXPECT_EQ(test_support::warehouse_rows(*sink, "SELECT account::VARCHAR, day FROM raw.shop_src1_stats ORDER BY 1, 2"),
            (std::vector<std::string>{"1|2025-12-30", "1|2025-12-31", "1|2026-01-01", "1|2026-01-02", "1|2026-01-03",
                                      "2|2026-01-01", "2|2026-01-02", "2|2026-01-03"}));
}

// Windows in a zone: a failure in the window of a day the clocks change, at
// a month's end or inside the days read again leaves the windows before it,
// and the next sync's windows join on to them with no gap.
TEST_F(WindowFailures, WindowsJoinAcrossClockChangesMonthEndsAndTheDaysReadAgain) {
  struct Case {
    const char* name;
    const char* incremental;
    std::int64_t now_ms;
    const char* failing_from;
  } cases[] = {
      // 2026-03-08 has 23 hours in New York; now is 2026-03-09 12:00 UTC.
      {"spring forward", "{start: '2026-03-06', window: {step_days: 1, zone: America/New_York}}", 1'773'057'600'000,
       "from=2026-03-08T05:00:00+00:00"},
      // 2025-11-02 has 25 hours; now is 2025-11-03 12:00 UTC.
      {"fall back", "{start: '2025-10-31', window: {step_days: 1, zone: America/New_York}}", 1'762'171'200'000,
       "from=2025-11-02T04:00:00+00:00"},
      // Two-day history windows across January's end; now is 2026-02-02 12:00 UTC.
      {"month end", "{start: '2026-01-27', window: {step_days: 1, backfill_step_days: 2}}", 1'770'033'600'000,
       "from=2026-01-31T00:00:00+00:00"},
      // A day read again before the cursor, in Tokyo.
      {"days read again", "{start: '2026-01-28', lookback_days: 1, window: {step_days: 1, zone: Asia/Tokyo}}",
       1'770'033'600'000, "from=2026-01-31T15:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    by_time = true;
    clock->set(c.now_ms);
    // A record every five hours from ten days back up to now.
    records.clear();
    for (std::int64_t at = c.now_ms / 1000 - 10 * 86'400, id = 1; at < c.now_ms / 1000; at += 5 * 3600, ++id) {
      records.push_back({static_cast<int>(id), "", template_::format_rfc3339(template_::Instant{at, 0})});
    }
    const std::string failing = c.failing_from;
    fault = [failing](const Call& call) -> std::optional<Reply> {
      if (unescape(call.query).contains(failing)) return Reply::json(400, R"({"error":"bad"})");
      return std::nullopt;
    };
    auto first = sync_once(manifest_of(c.incremental));
    ASSERT_TRUE(first.out.error);
    fault = nullptr;
    auto second = sync_once(manifest_of(c.incremental));
    ASSERT_FALSE(second.out.error) << second.out.error->message;
    // The second sync starts at or before the window that failed.
    ASSERT_FALSE(second.asked.empty());
    EXPECT_LE(window_start(second.asked.front()), window_start(failing)) << second.asked.front();
    // Each sync's windows follow one another with no gap and no overlap.
    for (const auto* run : {&first, &second}) {
      std::vector<std::pair<std::string, std::string>> windows;
      for (const auto& a : run->asked) {
        if (!a.ends_with("page=1")) continue;
        windows.emplace_back(window_start(a), window_end(a));
      }
      for (std::size_t i = 1; i < windows.size(); ++i) EXPECT_EQ(windows[i].first, windows[i - 1].second);
    }
    // Everything the provider holds from the stream's start on, once.
    std::vector<std::string> expected;
    const std::string from = window_start(first.asked.front());
    for (const auto& r : records) {
      if (r.updated >= from) expected.push_back(fmt::format("{}||{}", r.id, r.updated));
    }
    EXPECT_EQ(test_support::warehouse_rows(
                  *sink, "SELECT id::VARCHAR, coalesce(day, ''), updated FROM raw.shop_src1_daily ORDER BY id"),
              expected);
  }
}

// A row's Unix time past now (a placeholder) moves the cursor to now only, as
// a date-time does: kept, every later sync started from its own day, and the
// days between two syncs further apart than the days read again went unread.
TEST_F(WindowFailures, AUnixTimePastNowLeavesNoDaysUnreadBetweenSyncs) {
  struct Case {
    const char* placeholder;
    const char* kept;
  } cases[] = {{"4102444800", "1767268800"}, {"4102444800000", "1767268800000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.placeholder);
    fresh();
    clock->set(1'767'268'800'000);
    records = {{1, "2025-12-31", "1767200000"}, {2, "2026-01-01", c.placeholder}};
    const auto manifest = manifest_of("{start: '2025-12-31', cursor_field: updated, window: {step_days: 1}}");
    auto first = sync_once(manifest);
    ASSERT_FALSE(first.out.error) << first.out.error->message;
    EXPECT_EQ(state.cursor("daily").value(), c.kept);

    // Three days on, with a record on each day between.
    clock->advance(std::chrono::hours(72));
    records.push_back({3, "2026-01-02", "1767350000"});
    records.push_back({4, "2026-01-03", "1767430000"});
    records.push_back({5, "2026-01-04", "1767520000"});
    auto second = sync_once(manifest);
    ASSERT_FALSE(second.out.error) << second.out.error->message;
    EXPECT_EQ(loaded(), held());
  }
}

// A cursor past now (written while the clock ran ahead) is no mark the
// windows' cursors must pass: the windows are read from now's day, and each
// one's cursor is saved as it is read, so that the sync after a pause longer
// than the days read again starts where this one stopped.
TEST_F(WindowFailures, ACursorPastNowGivesWayToTheWindowsRead) {
  struct Case {
    const char* name;
    const char* incremental;
    const char* ahead;
  } cases[] = {
      {"time cursor", kByTime, "2026-02-01T00:00:00+00:00"},
      {"row cursor", kByRow, "2026-02-01T10:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    clock->set(1'767'268'800'000);  // 2026-01-01 12:00 UTC
    ASSERT_TRUE(state.save("daily", c.ahead));
    records = {{1, "2026-01-01", "2026-01-01T10:00:00+00:00"}};
    ASSERT_FALSE(sync_once(manifest_of(c.incremental)).out.error);

    // Three days on, with a record on each day between.
    clock->advance(std::chrono::hours(72));
    records.push_back({2, "2026-01-02", "2026-01-02T10:00:00+00:00"});
    records.push_back({3, "2026-01-03", "2026-01-03T10:00:00+00:00"});
    records.push_back({4, "2026-01-04", "2026-01-04T10:00:00+00:00"});
    ASSERT_FALSE(sync_once(manifest_of(c.incremental)).out.error);
    EXPECT_EQ(loaded(), held());
  }
}

// Days read by an explicit range leave a cursor past now as it stands: only
// the windows a sync reads on from the cursor replace it. Moved back to the
// range's days, the next sync would read again every day since them.
TEST_F(WindowFailures, AnExplicitRangeLeavesACursorPastNowToTheNextSync) {
  struct Case {
    const char* name;
    const char* incremental;
    const char* ahead;
    const char* after_next;
  } cases[] = {
      {"time cursor", kByTime, "2026-02-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"},
      {"row cursor", kByRow, "2026-02-01T10:00:00+00:00", "2026-01-01T10:00:00+00:00"},
  };
  using std::chrono::day;
  using std::chrono::December;
  using std::chrono::year;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    clock->set(1'767'268'800'000);  // 2026-01-01 12:00 UTC
    ASSERT_TRUE(state.save("daily", c.ahead));
    records = {{1, "2025-12-28", "2025-12-28T10:00:00+00:00"},
               {2, "2025-12-29", "2025-12-29T10:00:00+00:00"},
               {3, "2026-01-01", "2026-01-01T10:00:00+00:00"}};
    run::StreamRun range;
    range.from = std::chrono::sys_days(year(2025) / December / day(28));
    range.until = std::chrono::sys_days(year(2025) / December / day(29));
    auto ranged = sync_once(manifest_of(c.incremental), range);
    ASSERT_FALSE(ranged.out.error) << ranged.out.error->message;
    ASSERT_FALSE(ranged.asked.empty());
    EXPECT_TRUE(ranged.asked.front().starts_with("from=2025-12-28")) << ranged.asked.front();
    EXPECT_EQ(state.cursor("daily").value(), std::string(c.ahead));

    // The next sync reads on from now's day, and its window's cursor
    // replaces the one past now.
    auto next = sync_once(manifest_of(c.incremental));
    ASSERT_FALSE(next.out.error) << next.out.error->message;
    ASSERT_FALSE(next.asked.empty());
    EXPECT_TRUE(next.asked.front().starts_with("from=2026-01-01")) << next.asked.front();
    EXPECT_EQ(state.cursor("daily").value(), std::string(c.after_next));
    EXPECT_EQ(loaded(), held());
  }
}
