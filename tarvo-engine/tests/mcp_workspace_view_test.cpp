// get_workspace's pure judgments as tables of edge cases with their texts,
// then the whole document on a recording stub of the engine API: the order
// of the per-source fetches, paging of failed jobs and what each failure
// does.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/workspace/currency.hpp"
#include "engine/mcp/workspace/failures.hpp"
#include "engine/mcp/workspace/judgments.hpp"
#include "engine/mcp/workspace/records.hpp"
#include "engine/mcp/workspace/summaries.hpp"
#include "engine/mcp/workspace/workspace.hpp"
#include "engine/semantic/joins.hpp"
#include "ingest/catalog/catalog.hpp"
#include "support/mcp_folder.hpp"
#include "support/mcp_session.hpp"

namespace {

using namespace tarvo_engine::mcp;
using test::Json;
using workspace::Clock;

// Copies the elements of a JSON array into a vector, in the order of the text. Text that does not
// parse throws, so a typo in a table fails its test at once instead of giving an empty list.
std::vector<Json> items(const char* text) {
  std::vector<Json> out;
  for (auto& j : Json::parse(text)) out.push_back(j);
  return out;
}

// The text needs a numeric offset such as +00:00, and parsing applies it: 13:00:00+01:00 comes out
// as 12:00 UTC. Times are read to the microsecond, so a value with nanoseconds has to be built by
// hand, as the checkedAt test does.
Clock::time_point at(const char* rfc3339) {
  std::istringstream in(rfc3339);
  date::sys_time<std::chrono::microseconds> t;
  in >> date::parse("%FT%T%Ez", t);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(t.time_since_epoch()));
}

// Edges all over the tables are counted back from this instant: 48 hours before it is
// 2026-03-08T12:00, seven days before it is 2026-03-03T12:00. Moving it moves each of those edges,
// and the expected dates have to move along.
const Clock::time_point kNow = at("2026-03-10T12:00:00+00:00");

// Gives the keys in the order in which the object iterates. The lists it is compared with are not
// alphabetical, so those checks also pin the order in which the code under test inserts its keys.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The limit itself still counts as fresh: a sync exactly 48 hours before kNow passes, one a
// microsecond older is stale. A sync time in the future is fresh, a null one stale. A lastJobError
// decides before the age does, as the source synced only 24 hours ago shows.
TEST(McpWorkspaceJudgments, FreshnessTurnsStaleAMomentAfterFortyEightHours) {
  struct Case {
    const char* source;
    const char* freshness;
  } cases[] = {
      {R"({"lastSyncedAt":"2026-03-08T12:00:00Z"})", "fresh"},
      {R"({"lastSyncedAt":"2026-03-08T11:59:59.999999Z"})", "stale"},
      {R"({"lastSyncedAt":"2026-03-11T00:00:00Z"})", "fresh"},
      {R"({"lastSyncedAt":"2026-03-09T12:00:00Z","lastJobError":""})", "failing"},
      {R"({"lastSyncedAt":null})", "stale"},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace::freshness(Json::parse(c.source), kNow), c.freshness) << c.source;
}

// Ages are counted in calendar days from 2026-03-10: data of 03-03 is seven days old and gets no
// note, data of 03-02 is eight and does. A note is given only beside "fresh", since "stale" and
// "failing" already tell the reader that something is behind. With one stream the text blames the
// provider; with a newer stream beside it, it names the lagging one.
TEST(McpWorkspaceJudgments, OldDataNotesStartPastSevenDays) {
  auto streams = items(R"([{"stream":"orders","displayName":"Orders"},{"stream":"refunds"}])");
  struct Case {
    std::vector<std::pair<std::string, std::string>> days;
    // Streams left out of the lag comparison. With orders exempt, its data of 03-02 draws no note,
    // because refunds alone is judged and has data through 03-09.
    std::vector<std::string> exempt;
    const char* freshness;
    const char* note;  // nullptr: none
  } cases[] = {
      {{{"orders", "2026-03-03"}}, {}, "fresh", nullptr},
      {{{"orders", "2026-03-02"}},
       {},
       "fresh",
       "Synced recently, but the newest data is from 2026-03-02: the provider has sent nothing newer."},
      {{{"orders", "2026-03-02"}}, {}, "stale", nullptr},
      {{{"orders", "2026-03-02"}, {"refunds", "2026-03-09"}},
       {},
       "fresh",
       "Synced recently, but the newest Orders data is from 2026-03-02, while other streams have data through "
       "2026-03-09."},
      {{{"orders", "2026-03-03"}, {"refunds", "2026-03-09"}}, {}, "fresh", nullptr},
      {{{"orders", "2026-03-02"}, {"refunds", "2026-03-09"}}, {"orders"}, "fresh", nullptr},
      {{{"orders", "2026-03-02"}, {"refunds", "2026-03-09"}}, {}, "failing", nullptr},
      // A day that is no calendar day is not judged old.
      {{{"orders", "2026-03"}}, {}, "fresh", nullptr},
      {{{"orders", "2026-02-30"}, {"refunds", "2026-03-09"}}, {}, "fresh", nullptr},
  };
  for (const auto& c : cases) {
    workspace::DataThrough through{c.days, c.exempt};
    auto note = workspace::old_data_note(c.freshness, through, streams, kNow);
    // Stops the whole test on a mismatch. The message reads the first day of the case, so each
    // case needs at least one.
    ASSERT_EQ(note.has_value(), c.note != nullptr) << c.days.front().second << " " << c.freshness;
    if (note) {
      EXPECT_EQ(*note, c.note);
    }
  }
}

// A time with an offset is moved to UTC before its day is taken: 23:30 at -02 is 01:30 UTC on the
// next day, so 03-01 becomes 03-02. A time without an offset keeps the day it is written with.
TEST(McpWorkspaceJudgments, DataDaysAndTheLaggingStream) {
  struct Day {
    std::string text, day;
  } days[] = {
      {"2026-03-01 23:30:00-02", "2026-03-02"},
      {"2026-03-01 23:30:00.123456", "2026-03-01"},
      {"2026-03-01T23:30:00Z", "2026-03-01"},
      {"", ""},
      {"2026-03-01", "2026-03-01"},
      // Ten bytes would end inside the "é": the text stays whole.
      {"2026-03-0\xC3\xA9x", "2026-03-0\xC3\xA9x"},
  };
  for (const auto& d : days) EXPECT_EQ(workspace::data_day(d.text), d.day) << d.text;

  // When two entries share a stream name the first one's display name wins, so "a" is Alpha. A
  // null display name falls back to the stream's own name.
  auto streams = items(R"([{"stream":"a","displayName":"Alpha"},{"stream":"a","displayName":"Second"},
                           {"stream":"b","displayName":null}])");
  EXPECT_EQ(workspace::stream_display_name(streams, "a"), "Alpha");
  EXPECT_EQ(workspace::stream_display_name(streams, "b"), "b");
  // With "b" exempt only "a" is left to compare, and a single stream has nothing to lag behind, so
  // there is no oldest value even though its data is from 2019. The newest day still takes the
  // exempt stream into account.
  workspace::DataThrough one{{{"a", "2019-01-01"}, {"b", "2026-03-01"}}, {"b"}};
  EXPECT_EQ(one.oldest_value(streams), nullptr);
  EXPECT_EQ(one.newest(), "2026-03-01");
  // "b" and "a" share the oldest day, and the one listed first is reported, not the alphabetically
  // first. A stream without a day gives null from of().
  workspace::DataThrough ties{{{"b", "2026-03-01"}, {"a", "2026-03-01"}, {"c", "2026-03-05"}}, {}};
  EXPECT_EQ(ties.oldest_value(streams), Json::parse(R"({"stream":"b","name":"b","at":"2026-03-01"})"));
  EXPECT_EQ(ties.of("c"), "2026-03-05");
  EXPECT_EQ(ties.of("d"), nullptr);
}

// Each case feeds one source, and what was fetched for it, to problem() and compares the whole
// object, so a wrong "since" fails as surely as a wrong code. The cases also fix which finding
// wins: refused credentials come before in_place, as the second case shows with in_place set.
TEST(McpWorkspaceJudgments, EachProblemCodeWithItsSince) {
  workspace::SourceRecord failing_run;
  failing_run.ever_loaded = true;
  // Imports are listed newest first. The last one that loaded data is the warning of 03-08: the
  // failed and running ones above it are passed over, and a warning counts as loaded. That is why
  // "since" in the cases using this record is 2026-03-08T10:00:00Z and not the time of the newest
  // import.
  failing_run.imports = items(R"([{"status":"failed","finishedAt":"2026-03-09T10:00:00Z"},
                                  {"status":"running","createdAt":"2026-03-09T09:00:00Z"},
                                  {"status":"warning","finishedAt":"2026-03-08T10:00:00Z"},
                                  {"status":"completed","finishedAt":"2026-03-07T10:00:00Z"},
                                  {"status":"failed","finishedAt":"2026-03-06T10:00:00Z"}])");
  // Nothing has loaded here, so the failed import's finish gives the "since" of never_synced. The
  // record below it has no imports at all, and there the source's createdAt steps in.
  workspace::SourceRecord never;
  never.imports = items(R"([{"status":"failed","finishedAt":"2026-03-09T10:00:00Z"}])");
  workspace::SourceRecord none;
  // Last loaded nine days before kNow, so it is long stale. Whether that is a problem depends on
  // the source: it is one for an active source without a next sync, but not when nextSyncAt is set
  // or the source is paused.
  workspace::SourceRecord manual;
  manual.ever_loaded = true;
  manual.imports = items(R"([{"status":"completed","finishedAt":"2026-03-01T10:00:00Z"}])");
  manual.data_through.stream_days = {{"orders", "2026-02-28"}};
  // Finished exactly 48 hours before kNow, which is still fresh, so manual_only is not reported.
  // Its case gives the source a lastSyncedAt of 03-01, which would be stale: the import's time is
  // the one that counts.
  workspace::SourceRecord recent;
  recent.ever_loaded = true;
  recent.imports = items(R"([{"status":"completed","finishedAt":"2026-03-08T12:00:00Z"}])");
  // Loaded, but with no finish time. The "since" is then null and the message says "an earlier
  // sync" instead of a date.
  workspace::SourceRecord undated;
  undated.ever_loaded = true;
  undated.imports = items(R"([{"status":"warning"}])");

  const char* refused_key =
      "The provider refused this source's key or token. Scheduled syncs are stopped until it is replaced in the "
      "source's Settings in the qel app.";
  struct Case {
    const char* source;
    // signs_in only picks the wording for refused credentials: sign in again when it is set,
    // replace the key or token when it is not.
    bool in_place, signs_in;
    // Null when nothing was fetched for the source. never_synced cannot be claimed then, so the
    // case with only a createdAt and no record expects no problem, while the same source with an
    // empty record gets one.
    const workspace::SourceRecord* record;
    Json problem;
  } cases[] = {
      {R"({"authFailedAt":"2026-03-09T11:00:00Z"})",
       false,
       false,
       &failing_run,
       {{"code", "credentials_refused"},
        {"since", "2026-03-08T10:00:00Z"},
        {"last_refused_at", "2026-03-09T11:00:00Z"},
        {"message", refused_key}}},
      {R"({"authFailedAt":"2026-03-09T11:00:00Z"})",
       true,
       true,
       nullptr,
       {{"code", "credentials_refused"},
        {"since", "2026-03-09T11:00:00Z"},
        {"last_refused_at", "2026-03-09T11:00:00Z"},
        {"message",
         "The provider refused this source's credentials. Scheduled syncs are stopped until it is signed "
         "in again in the qel app."}}},
      {"{}",
       true,
       false,
       nullptr,
       {{"code", "in_place"},
        {"since", nullptr},
        {"message", "Read in place from BigQuery; there are no syncs, so freshness does not apply."}}},
      {R"({"createdAt":"2026-03-01T00:00:00Z"})", false, false, nullptr, nullptr},
      {R"({"createdAt":"2026-03-01T00:00:00Z"})",
       false,
       false,
       &never,
       {{"code", "never_synced"},
        {"since", "2026-03-09T10:00:00Z"},
        {"message", "This source has not loaded any data yet."}}},
      {R"({"createdAt":"2026-03-01T00:00:00Z"})",
       false,
       false,
       &none,
       {{"code", "never_synced"},
        {"since", "2026-03-01T00:00:00Z"},
        {"message", "This source has not loaded any data yet."}}},
      {R"({"state":"active","nextSyncAt":null})",
       false,
       false,
       &manual,
       {{"code", "manual_only"},
        {"since", "2026-03-01T10:00:00Z"},
        {"message",
         "This source syncs only when started in the qel app; it last synced at 2026-03-01T10:00:00Z, and "
         "its newest data is from 2026-02-28."}}},
      {R"({"state":"active"})",
       false,
       false,
       &undated,
       {{"code", "manual_only"},
        {"since", nullptr},
        {"message", "This source syncs only when started in the qel app; it last synced at an earlier sync."}}},
      {R"({"state":"active","nextSyncAt":"2026-03-11T00:00:00Z"})", false, false, &manual, nullptr},
      {R"({"state":"paused"})", false, false, &manual, nullptr},
      // The newest loaded import is the last sync, not the source's own time.
      {R"({"state":"active","lastSyncedAt":"2026-03-10T00:00:00Z"})",
       false,
       false,
       &failing_run,
       {{"code", "manual_only"},
        {"since", "2026-03-08T10:00:00Z"},
        {"message", "This source syncs only when started in the qel app; it last synced at 2026-03-08T10:00:00Z."}}},
      {R"({"state":"active","lastSyncedAt":"2026-03-01T00:00:00Z"})", false, false, &recent, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspace::problem(Json::parse(c.source), c.in_place, c.signs_in, c.record, kNow), c.problem) << c.source;
  }
}

TEST(McpWorkspaceJudgments, CurrencyAndSchedules) {
  // The config keys are tried in turn, and a value that is blank or no string is passed over for
  // the next: currency_code "  " gives way to account_currency, and the number 5 to
  // reporting_currency. What is found is trimmed and put in capitals, so " usd " becomes USD. The
  // plain `currency` key comes last, as the KWD case shows. A config that is not an object gives
  // null.
  struct Money {
    const char* config;
    Json currency;
  } money[] = {
      {R"({"currency_code":"  ","account_currency":"eur"})", "EUR"},
      {R"({"currency_code":" usd "})", "USD"},
      {R"({"currency_code":5,"reporting_currency":"gbp"})", "GBP"},
      {R"({"currency_code":""})", nullptr},
      // The built-in ad and analytics connectors keep the account's currency as `currency`.
      {R"({"account_id":"act_1","currency":"jpy"})", "JPY"},
      {R"({"currency":"KWD","reporting_currency":"usd"})", "USD"},
      {"[]", nullptr},
  };
  for (const auto& m : money) EXPECT_EQ(workspace::currency(Json::parse(m.config)), m.currency) << m.config;

  // Source schedules are in minutes, stream schedules in hours, and the shortest hours of an
  // enabled stream are used: with 24 and 6 the result is 6 * 60 = 360, although the source itself
  // says 60. Only a positive whole number of hours with `enabled` being true counts, so 0, null,
  // 1.5 and "yes" leave the source's minutes as they are. Minutes that are text or negative come
  // back unchanged whatever the streams say.
  struct Schedule {
    Json minutes;
    const char* streams;
    Json effective;
  } schedules[] = {
      {60, R"([{"enabled":true,"everyHours":24},{"enabled":true,"everyHours":6}])", 360},
      {60, R"([{"enabled":false,"everyHours":24},{"enabled":false,"everyHours":6}])", 60},
      // A stream's own hours win, as the scheduler runs it, also below the source's minutes.
      {360, R"([{"enabled":true,"everyHours":2}])", 120},
      {360, R"([{"enabled":true,"everyHours":0},{"everyHours":null}])", 360},
      {360, R"([{"enabled":"yes","everyHours":12},{"enabled":true,"everyHours":1.5}])", 360},
      {360, "[]", 360},
      {"manual", R"([{"enabled":true,"everyHours":2}])", "manual"},
      {-5, R"([{"enabled":true,"everyHours":2}])", -5},
      // A manual source syncs the streams that keep hours of their own, at
      // the shortest of them; with none it stays manual.
      {nullptr, R"([{"enabled":true,"everyHours":2}])", 120},
      {nullptr, R"([{"enabled":true,"everyHours":6},{"everyHours":null},{"enabled":true,"everyHours":3}])", 180},
      {nullptr, R"([{"enabled":false,"everyHours":2},{"enabled":true,"everyHours":0},{"enabled":true}])", nullptr},
      {nullptr, "[]", nullptr},
  };
  for (const auto& s : schedules) {
    EXPECT_EQ(workspace::effective_schedule(s.minutes, items(s.streams)), s.effective) << s.streams;
  }
}

// The walk goes back from the newest job for as long as a stream keeps failing. orders fails at t4
// and t3 and loads at t2, so "since" is t3, the start of the unbroken run, and last_ok_at is t2.
// The failure at t1 lies behind that success and plays no part.
TEST(McpWorkspaceJudgments, FailingStreamsWalkFromTheNewestJob) {
  // The order matters: newest first, as the walk does not look at the times. The error reported is
  // the newest job's, cut to its first line.
  auto imports = items(R"([
    {"finishedAt":"t4","metrics":{"streams":{"orders":{"error":"401 Unauthorized\nbody"},"refunds":{"rows":3}}}},
    {"finishedAt":"t3","metrics":{"streams":{"orders":{"error":"timeout"},"refunds":{"error":"old"},"off":{"error":"x"}}}},
    {"finishedAt":"t2","metrics":{"streams":{"orders":{"rows":1}}}},
    {"finishedAt":"t1","metrics":{"streams":{"orders":{"error":"older"}}}}])");
  // refunds is not listed here, orders has its display name and import date, and "off" is
  // disabled, which alone keeps it out of the result despite its error at t3.
  auto streams = items(R"([{"stream":"orders","displayName":"Orders","importedThrough":"2026-03-08"},
                           {"stream":"off","enabled":false}])");
  // The day the data reaches is kept apart from importedThrough, and the two differ on purpose:
  // 03-07 must come out as data_through and 03-08 as imported_through.
  workspace::DataThrough through{{{"orders", "2026-03-07"}}, {}};
  Json expected = Json::array({Json{{"stream", "orders"},
                                    {"name", "Orders"},
                                    {"since", "t3"},
                                    {"last_ok_at", "t2"},
                                    {"imported_through", "2026-03-08"},
                                    {"data_through", "2026-03-07"},
                                    {"error", "401 Unauthorized"}}});
  // refunds failed in an older job and was fixed in the newest; "off" is disabled.
  EXPECT_EQ(workspace::failing_streams(imports, streams, through), expected);
}

// A record of a healthy source: its one import finished six hours before kNow, so neither
// never_synced nor staleness gets in the way of what a test looks at.
workspace::SourceRecord loaded_record() {
  workspace::SourceRecord r;
  r.ever_loaded = true;
  r.imports = items(R"([{"status":"completed","finishedAt":"2026-03-10T06:00:00Z"}])");
  return r;
}

// One list of sources is summarised under different fetch results: a full record, an engine error,
// and nothing fetched. That shows which fields come from the source list and the models alone and
// which need the fetched record.
TEST(McpWorkspaceSummaries, SourcesKeepNineteenKeysAndTellTheSameAccount) {
  // Only "a" and "b" share an account: "c" has the same shop_id under another connector, and "d"
  // has a leading space in its id, which is compared as written. "bq" has the id too, but its
  // connector has no account field in the table below.
  auto sources = items(R"([
    {"id":"a","name":"Shop A","connector":"shop","state":"paused","lastSyncedAt":"2026-03-10T06:00:00Z",
     "scheduleMinutes":360,"config":{"shop_id":"42","currency_code":"eur"}},
    {"id":"b","name":"Shop B","connector":"shop","config":{"shop_id":"42"}},
    {"id":"c","connector":"other","config":{"shop_id":"42"}},
    {"id":"d","name":"Shop D","connector":"shop","config":{"shop_id":" 42"}},
    {"id":"bq","name":"Lake","connector":"bigquery","config":{"shop_id":"42"}}])");
  // The model of "b" reads its raw tables through a model listed before it.
  std::optional<std::vector<Json>> models = items(R"([
    {"slug":"late","inputs":[{"schema":"models","table":"base"}]},
    {"slug":"base","inputs":[{"schema":"raw","table":"shop_b_orders"}]}])");
  // Lookups by connector. `fields` names the config key that identifies the account, and
  // `currencies` holds a fallback used when the config gives none: "a" keeps its own EUR, while
  // "b" gets CAD.
  workspace::ConnectorField in_place{{"bigquery", "bigquery"}}, fields{{"shop", "shop_id"}},
      currencies{{"shop", "CAD"}}, sign_ins{};
  workspace::SourceSummaryContext context{in_place, kNow, models, sources, fields, currencies, sign_ins};
  auto ok = loaded_record();
  // The two hours of this stream must win over the source's own 360 minutes, which gives the 120
  // checked below.
  ok.streams = items(R"([{"stream":"orders","enabled":true,"everyHours":2}])");

  Json a = workspace::source_summary(sources[0], ok, context);
  // Compares names and order together, so adding, dropping or moving a key fails here first.
  EXPECT_EQ(keys(a), (std::vector<std::string>{"kind", "id", "name", "platform", "state", "status", "last_synced_at",
                                               "next_sync_at", "freshness", "data_through", "data_through_oldest",
                                               "models", "same_account", "model_problem", "schedule_minutes",
                                               "currency", "failing_streams", "problem", "note"}));
  EXPECT_EQ(a["state"], "inactive");
  EXPECT_EQ(a["freshness"], "fresh");
  EXPECT_EQ(a["models"], Json::array());
  EXPECT_EQ(a["schedule_minutes"], 120);
  EXPECT_EQ(a["currency"], "EUR");
  EXPECT_EQ(a["same_account"], Json::parse(R"({"sources":[{"id":"b","name":"Shop B"}],
    "note":"Same shop account (shop_id 42) as Shop B (b). No model reads this copy; models read Shop B (b)."})"));

  // An error in place of the record leaves models, account and currency intact, as they do not
  // need it. failing_streams becomes null, meaning unknown, and the note carries the error's text
  // with a full stop added.
  Json b = workspace::source_summary(sources[1], EngineError{"connection refused", std::nullopt}, context);
  // "late" does not touch the raw table itself; it reads "base", which does. Both are reported, in
  // the order of the model list, so a model must be found even when the one it reads from comes
  // after it.
  EXPECT_EQ(b["models"], Json::parse(R"(["models.late","models.base"])"));
  EXPECT_EQ(b["same_account"]["note"], "Same shop account (shop_id 42) as Shop A (a). Models read this copy.");
  EXPECT_EQ(b["currency"], "CAD");
  EXPECT_EQ(b["failing_streams"], nullptr);
  EXPECT_EQ(b["schedule_minutes"], nullptr);
  EXPECT_EQ(b["note"],
            "Its imports and streams could not be read (connection refused.), so failing_streams and problem are "
            "unknown; use get_item on this source.");
  EXPECT_EQ(workspace::source_summary(sources[3], ok, context)["same_account"], nullptr);

  // An in-place source has no syncs to fetch. Its failing_streams is an empty list, known to be
  // none, where the failed fetch above gave null.
  Json lake = workspace::source_summary(sources[4], workspace::NotFetched{}, context);
  EXPECT_EQ(lake["freshness"], nullptr);
  EXPECT_EQ(lake["same_account"], nullptr);
  EXPECT_EQ(lake["failing_streams"], Json::array());
  EXPECT_EQ(lake["problem"]["code"], "in_place");
  EXPECT_EQ(lake["note"], nullptr);

  // No value means the models could not be read, which differs from an empty list of models. The
  // summary then says null instead of [], and the account note admits it does not know which copy
  // is read instead of calling this one unused.
  const std::optional<std::vector<Json>> unread;
  workspace::SourceSummaryContext blind{in_place, kNow, unread, sources, fields, currencies, sign_ins};
  Json unknown = workspace::source_summary(sources[0], ok, blind);
  EXPECT_EQ(unknown["models"], nullptr);
  EXPECT_TRUE(unknown["same_account"]["note"].get<std::string>().ends_with(
      "Which copy models read is unknown: the models could not be read."));
}

// A join rule as the registry writes its contracts: the entry names its
// sides and keys.
TEST(McpWorkspaceSummaries, AJoinRuleNamesTheSidesAndKeysTheRegistryWrites) {
  namespace joins = tarvo_engine::semantic::joins;
  // The input comes from the registry's own contract and writer, not from hand-written JSON, so a
  // key renamed on that side breaks this test instead of quietly emptying the entry.
  const auto contract = joins::events_to_customers_vuid_join_contract();
  const auto written = joins::to_json(contract);
  const auto entry = tarvo_engine::mcp::workspace::join_rule_summary(written);
  EXPECT_EQ(entry["id"], written["id"]);
  EXPECT_EQ(entry["leftEntity"], written["fromRelation"]) << entry.dump();
  EXPECT_EQ(entry["rightEntity"], written["toRelation"]) << entry.dump();
  EXPECT_EQ(entry["keys"], written["semanticKeyPairs"]) << entry.dump();
  // Two nulls compare equal too, so the comparisons above say little until the entry is shown to
  // hold real values.
  EXPECT_FALSE(entry["leftEntity"].is_null());
  EXPECT_FALSE(entry["keys"].empty());
  EXPECT_EQ(entry["cardinality"], written["cardinality"]);
  EXPECT_EQ(entry["fanoutPolicy"], written["fanoutPolicy"]);
}

// Nine jobs end up in five groups, the most that are returned: j1 with j2, j3, j4, j5 with j6, and
// j7. j8 and j9 are the oldest and do not appear. Jobs that differ only in the host they could not
// reach share a group, and its error lists the hosts. j3 has the same text as j1 but ended with a
// warning, which sets it apart.
TEST(McpWorkspaceFailures, GroupsByErrorTextStatusAndUnreachedHost) {
  auto jobs = items(R"([
    {"id":"j1","kind":"source_sync","status":"failed","sourceId":"s1","finishedAt":"t9",
     "metrics":{"streams":{"orders":{"error":"Could not reach api.a.com. Check the network.\nmore"},
                           "refunds":{"error":"Could not reach api.a.com. Check the network."}}}},
    {"id":"j2","kind":"source_sync","status":"failed","sourceId":"s2","finishedAt":"t8",
     "error":"Could not reach api.b.com. Check the network."},
    {"id":"j3","kind":"source_sync","status":"warning","sourceId":"s1","finishedAt":"t7",
     "error":"Could not reach api.a.com. Check the network."},
    {"id":"j4","status":"failed","finishedAt":"t6","error":"Could not reach api.c.com: refused"},
    {"id":"j5","status":"failed","finishedAt":"t5","error":"Could not reach api.d.com."},
    {"id":"j6","status":"failed","finishedAt":"t4","error":"Could not reach api.e.com."},
    {"id":"j7","status":"failed","finishedAt":"t3","error":"Quota used up"},
    {"id":"j8","status":"failed","finishedAt":"t2","error":"Sixth group"},
    {"id":"j9","status":"failed","finishedAt":"t1"}])");
  // These are references into `jobs`, which has to stay alive and unchanged in size while the
  // groups are made.
  std::vector<std::reference_wrapper<const Json>> week(jobs.begin(), jobs.end());
  auto summaries = items(R"([{"id":"s1","name":"Shop"},{"id":"s2","name":"Ads"}])");
  auto groups = workspace::recent_failures(week, summaries);
  ASSERT_EQ(groups.size(), 5u);
  // Comparing the dumps pins the key order as well. The group spans t8 to t9 and takes its id,
  // source and streams from j1, the newest job. Both streams of j1 fail with the same first line,
  // so they give one error text that matches j2's. s2 counts no failed streams because j2 carries
  // its error on the job itself.
  EXPECT_EQ(groups[0].dump(), Json::parse(R"({"kind":"job","id":"j1","name":"import","status":"failed",
    "error":"Could not reach api.a.com, api.b.com. Check the network.","failed_at":"t9","source_id":"s1",
    "source_name":"Shop","failed_streams":["orders","refunds"],"count":2,"first_at":"t8","last_at":"t9",
    "source_count":2,
    "summary":"2 jobs failed across 2 sources (Shop, Ads) from t8 to t9. source_id, source_name and failed_streams are the newest job's only.",
    "sources":[{"id":"s1","name":"Shop","count":1,"failed_stream_count":2,"streams":["orders","refunds"],"more_streams":0},
               {"id":"s2","name":"Ads","count":1,"failed_stream_count":0,"streams":[],"more_streams":0}]})")
                                  .dump());
  EXPECT_EQ(groups[1]["status"], "warning");
  EXPECT_EQ(groups[1]["summary"], "1 job ended with warnings for Shop at t7.");
  EXPECT_EQ(groups[2]["error"], "Could not reach api.c.com: refused");
  // A job without a source gives a sentence without "for".
  EXPECT_EQ(groups[2]["summary"], "1 job failed at t6.");
  EXPECT_EQ(groups[3]["error"], "Could not reach api.d.com, api.e.com.");
  EXPECT_EQ(groups[3]["count"], 2);
  // Neither j5 nor j6 names a source, so the two jobs count but no source does.
  EXPECT_EQ(groups[3]["source_count"], 0);
  EXPECT_EQ(groups[4]["error"], "Quota used up");

  // The host ends at the first ". " or ": ", or at a full stop that closes the line. The dots
  // inside api.a.com do not end it, because no space follows them. In the second case the colon
  // comes first, so "refused. Later" stays whole as the text. Without a host, or with a small "c"
  // at the start, nothing is split and the whole line is the text.
  struct Split {
    std::string line;
    std::optional<std::string> host;
    std::string separator, text;
  } splits[] = {
      {"Could not reach a.com. Check it", "a.com", ". ", "Check it"},
      {"Could not reach a.com: refused. Later", "a.com", ": ", "refused. Later"},
      {"Could not reach a.com.", "a.com", ".", ""},
      {"Could not reach .", std::nullopt, "", "Could not reach ."},
      {"Could not reach a.com", std::nullopt, "", "Could not reach a.com"},
      {"could not reach a.com.", std::nullopt, "", "could not reach a.com."},
  };
  for (const auto& s : splits) {
    auto split = workspace::split_error(s.line);
    EXPECT_EQ(split.host, s.host) << s.line;
    EXPECT_EQ(split.separator, s.separator) << s.line;
    EXPECT_EQ(split.text, s.text) << s.line;
  }
}

// Five sources are named and the rest counted: with seven, two are left for "and 2 more". Equal
// first and last times give "at", different ones a span, and a null time is called unknown. The
// sentence about the newest job appears only in the case with several sources. A null status reads
// as failed.
TEST(McpWorkspaceFailures, SummariesNameFiveSourcesAndOneTimeOrASpan) {
  std::vector<std::string> seven = {"A", "B", "C", "D", "E", "F", "G"};
  struct Case {
    Json status;
    std::size_t jobs;
    std::vector<std::string> sources;
    Json first, last;
    std::string sentence;
  } cases[] = {
      {"failed", 9, seven, "t1", "t2",
       "9 jobs failed across 7 sources (A, B, C, D, E and 2 more) from t1 to t2. source_id, source_name and "
       "failed_streams are the newest job's only."},
      {"warning", 3, {"A"}, "t2", "t2", "3 jobs ended with warnings for A at t2."},
      {"failed", 1, {}, nullptr, nullptr, "1 job failed at an unknown time."},
      {"failed", 2, {}, nullptr, "t2", "2 jobs failed from an unknown time to t2."},
      {nullptr, 1, {"A"}, "t1", "t1", "1 job failed for A at t1."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspace::failure_summary(c.status, c.jobs, c.sources, c.first, c.last), c.sentence);
  }
  auto streams = items(R"([{"stream":"orders","displayName":"Orders"}])");
  // Streams with the same error are joined under one text, so "y" moves up beside Orders although
  // "x" stands between them. The error is kept whole here, line break included, and a stream
  // without a display name goes by its own.
  EXPECT_EQ(
      workspace::grouped_error(
          Json::parse(R"({"metrics":{"streams":{"orders":{"error":"a\nb"},"x":{"error":"c"},"y":{"error":"a\nb"}}}})"),
          streams),
      "Orders, y: a\nb x: c");
}

// Stripe's customers as a stream whose output names its columns as each
// case says; its table has `created` (a TIMESTAMP) and `email` (a STRING).
// Only a partition or latest_by column has the stream compared for lag.
TEST(McpWorkspaceRecords, AStreamIsDatedByItsDatePartitionLatestThenCursorColumn) {
  // The real catalog entry supplies the table's column types, which decide how a column is
  // written: a TIMESTAMP is used as it is, a STRING goes through TRY_CAST, which yields NULL for
  // text that is no date.
  auto stripe = tarvo_ingest::catalog::find("stripe");
  ASSERT_TRUE(stripe);
  // Points into the manifest that `stripe` gives access to, so it must not be used beyond the life
  // of `stripe`.
  const tarvo_ingest::manifest::StreamSpec* customers = nullptr;
  for (const auto& s : stripe->manifest.streams) {
    if (s.first == "customers") customers = &s.second;
  }
  // Checked up front because each case writes through `incremental` below.
  ASSERT_TRUE(customers && customers->incremental);
  using Name = std::optional<std::string>;
  // The columns are tried in the order of these fields, and one that the table does not have, such
  // as "gone", is skipped for the next. lag_checked does not follow the column chosen: with
  // dated_by "email" and latest_by "created" the date comes from email, yet the stream is still
  // compared.
  struct Case {
    Name dated_by, partition_field, latest_by, cursor_field;
    const char* expression;  // nullptr: no dating column
    bool lag_checked;
  } cases[] = {
      {{}, {}, "created", {}, "\"created\"", true},
      {"gone", {}, "created", {}, "\"created\"", true},
      {"email", {}, "created", {}, "TRY_CAST(\"email\" AS DATE)", true},
      {"created", {}, {}, {}, "\"created\"", false},
      {{}, "created", {}, "email", "\"created\"", true},
      {{}, {}, "created", "email", "\"created\"", true},
      {{}, {}, {}, "created", "\"created\"", false},
      {"created", {}, {}, "created", "\"created\"", false},
      {{}, "gone", "gone", "gone", nullptr, false},
  };
  for (const auto& c : cases) {
    // A copy, so that each case starts from the catalog's spec and no setting of one case carries
    // over to the next.
    auto spec = *customers;
    spec.output.dated_by = c.dated_by;
    spec.output.partition_field = c.partition_field;
    spec.output.latest_by = c.latest_by;
    spec.incremental->cursor_field = c.cursor_field;
    auto dating = workspace::dating_column({"customers", spec});
    const std::string shown = fmt::format("{}|{}|{}|{}", c.dated_by.value_or("-"), c.partition_field.value_or("-"),
                                          c.latest_by.value_or("-"), c.cursor_field.value_or("-"));
    ASSERT_EQ(dating.has_value(), c.expression != nullptr) << shown;
    if (!dating) continue;
    EXPECT_EQ(dating->expression, c.expression) << shown;
    EXPECT_EQ(dating->lag_checked, c.lag_checked) << shown;
  }
}

// First the text of the statement is checked, then it is run, as a string that looks well quoted
// may still be refused by the database.
TEST(McpWorkspaceRecords, TheNewestSelectQuotesItsNamesAndRuns) {
  auto shop = tarvo_ingest::catalog::find("woocommerce");
  ASSERT_TRUE(shop);
  std::vector<tarvo_engine::freshness::StreamDefinition> definitions;
  for (const auto& s : shop->manifest.streams) {
    // The orders stream keeps its real spec but gets a name with a single quote in it, which the
    // SELECT has to write inside a text literal.
    if (s.first == "orders") definitions.push_back({"o'clock", s.second});
  }
  ASSERT_EQ(definitions.size(), 1u);
  // Filled by newest_select with the streams that are not to be compared for lag.
  std::vector<std::string> exempt;
  nlohmann::json settings = nlohmann::json::parse(R"([{"stream":"o'clock","enabled":true}])");
  // The table name holds a double quote, which is doubled inside the quoted identifier, just as
  // the single quote is doubled in the literal.
  auto select =
      workspace::newest_select(definitions, settings, exempt, Json::parse(R"({"name":"shop\"x","stream":"o'clock"})"));
  ASSERT_TRUE(select);
  EXPECT_EQ(
      *select,
      "SELECT 'o''clock' AS stream, CAST(max(\"date_modified_gmt\") AS VARCHAR) AS newest FROM \"raw\".\"shop\"\"x\"");
  // The orders are dated by their cursor, which leaves them out of the lag
  // comparison.
  EXPECT_EQ(exempt, std::vector<std::string>{"o'clock"});
  // A disabled stream yields no statement at all, so there is nothing to query.
  EXPECT_FALSE(workspace::newest_select(definitions, nlohmann::json::parse(R"([{"stream":"o'clock","enabled":false}])"),
                                        exempt, Json::parse(R"({"name":"t","stream":"o'clock"})")));

  auto db = duck::Database::open(":memory:");
  ASSERT_TRUE(db);
  auto conn = duck::Connection::connect(*db);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->query("CREATE SCHEMA raw"));
  ASSERT_TRUE(conn->query("CREATE TABLE raw.\"shop\"\"x\" (date_modified_gmt TIMESTAMP)"));
  // The newer row comes first, so the result has to come from max() and not from the order of the
  // rows.
  ASSERT_TRUE(conn->query("INSERT INTO raw.\"shop\"\"x\" VALUES ('2026-03-01 23:30:00'), ('2026-02-01 00:00:00')"));
  auto rows = conn->query(*select);
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(rows->text(0, 0).value(), "o'clock");
  // max() is cast to text in the statement, and data_day cuts "2026-03-01 23:30:00" to its day.
  EXPECT_EQ(workspace::data_day(*rows->text(0, 1).value()), "2026-03-01");
}

// The engine API as a recording stub: answers by whole target, 404
// otherwise; `hold` may keep a reply to answer later.
class McpWorkspaceView : public test::McpFolder {
 protected:
  // Sets up an engine without sources whose other answers suffice for a whole document. Tests
  // change single entries of `answers` before they call serve().
  void SetUp() override {
    McpFolder::SetUp();
    answers = {
        {"/v1/status", {200, R"({"workspace":{"id":"ws1"},"version":"0.3.16","startedAt":"2026-03-10T08:00:00Z"})"}},
        {"/v1/settings", {200, R"({"timeZone":"Europe/Berlin","reportingCurrency":"EUR"})"}},
        {"/v1/sources", {200, "[]"}},
        {"/v1/destinations", {501, R"({"error":"This part of the engine is not available yet."})"}},
        {"/v1/connectors", {200, R"({"data":[{"id":"bigquery","inPlace":"bigquery"},{"id":"shop","inPlace":null}]})"}},
        {"/v1/models", {200, "[]"}},
        {page(0), {200, R"({"data":[],"total":0})"}},
        {"/v1/jobs?status=queued,pending,running&limit=1", {200, R"({"data":[],"total":2})"}},
        {"/v1/metrics", {200, R"([{"id":"m1","name":"Revenue","status":"active","format":"currency","unit":{"c":1},
                                  "description":null,"extra":1}])"}},
        {"/v1/semantic/registry?format=v3",
         {200, R"({"document":{"revision":"r7"},"joins":[{"id":"j","leftEntity":"a","rightEntity":"b",
                   "cardinality":"1:n","keys":[],"more":1}]})"}},
    };
  }
  // The stub's handler uses the mutex, the answers and the callbacks of this fixture. `engine` is
  // declared before them and would be destroyed after them, so it is dropped here, while they
  // still exist and before the base class cleans up.
  void TearDown() override {
    engine.reset();
    McpFolder::TearDown();
  }
  // Offsets are multiples of the limit, 500: page(0), page(500) and so on. Answers are looked up
  // by the exact target, so a changed or reordered parameter in the code under test gets a 404.
  static std::string page(int offset) {
    return fmt::format("/v1/jobs?status=failed,warning&sort=created&order=desc&limit=500&offset={}", offset);
  }
  // `connections`: how many the stub serves at once, when not the server's own cap.
  void serve(std::optional<std::size_t> connections = std::nullopt) {
    rt::http::ServeOptions options;
    if (connections) options.limits.max_connections = *connections;
    engine = std::make_unique<test::StubEngine>(
        *runtime, socket(),
        [this](const rt::http::Request& req, rt::http::Reply reply) {
          // Guards the answers and whatever `hold` keeps, as requests may be handled on several of
          // the runtime's threads.
          std::unique_lock lock(mutex);
          // `hold` runs under the mutex. When it returns true it has taken the reply over and must
          // see to it that it is answered later, or the client waits on.
          if (hold && hold(req.target, reply)) return;
          std::pair<unsigned, std::string> answer{404, R"({"error":"not found"})"};
          if (auto it = answers.find(req.target); it != answers.end()) answer = it->second;
          // Released before the reply goes out, because `answered` may lock the same mutex, which
          // would otherwise block this thread on itself.
          lock.unlock();
          reply(rt::http::Response::json(answer.first, answer.second));
          if (answered) answered(req.target);
        },
        std::move(options));
  }
  // Each call makes a new client and waits for the whole document under a fixed clock. Tests that
  // expect a failure use this one and look at the error.
  std::expected<JsonValue, EngineError> view() {
    auto client = EngineClient::create(socket()).value();
    return test::await(*runtime, workspace::workspace(client, [] { return kNow; }));
  }
  // For tests that expect success. A failure is recorded with the engine's message and a null
  // document is returned, so the test goes on and its later checks fail as well.
  Json document() {
    auto got = view();
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? got->get() : Json();
  }
  // The targets in the order in which the present stub recorded them. A new stub starts with an
  // empty list.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : engine->requests()) out.push_back(r.target);
    return out;
  }
  // Matches by prefix, so "/v1/jobs?status=failed" counts all pages of failed jobs but not the
  // request for running ones.
  std::size_t count(const std::string& prefix) const {
    auto all = targets();
    return std::count_if(all.begin(), all.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  }

  std::unique_ptr<test::StubEngine> engine;
  std::mutex mutex;
  std::map<std::string, std::pair<unsigned, std::string>> answers;
  // Set it before serve(); returning false lets the normal answer go out.
  std::function<bool(const std::string&, rt::http::Reply&)> hold;
  // Runs after the reply has been sent and without the mutex, so it has to lock for itself.
  std::function<void(const std::string&)> answered;
};

TEST_F(McpWorkspaceView, TheDocumentHasElevenKeysInOrderAndFixedParts) {
  // Two sources, so that a clock read per source would show up as more than one reading.
  answers["/v1/sources"] = {200, R"([{"id":"s1","connector":"shop","lastSyncedAt":"2026-03-10T00:00:00Z"},
                                     {"id":"s2","connector":"shop","lastSyncedAt":"2026-03-10T00:00:00Z"}])"};
  for (const char* id : {"s1", "s2"}) {
    answers[fmt::format("/v1/jobs?source={}&kind=source_sync&limit=200", id)] = {200, R"({"data":[],"total":0})"};
    answers[fmt::format("/v1/sources/{}/streams", id)] = {200, "[]"};
  }
  serve();
  // The clock is read once, after the status answer, for every source and the registry's time.
  int readings = 0;
  auto client = EngineClient::create(socket()).value();
  auto got = test::await(*runtime, workspace::workspace(client, [&] {
    ++readings;
    return kNow;
  }));
  ASSERT_TRUE(got) << got.error().message;
  Json d = got->get();
  EXPECT_EQ(readings, 1);
  EXPECT_EQ(d["sources"][1]["freshness"], "fresh");
  answers["/v1/sources"] = {200, "[]"};
  // The old stub must be gone and its socket file removed before serve() can listen at the same
  // path again. The fresh request list also makes the counts below apply to the second document
  // alone.
  engine.reset();
  std::filesystem::remove(socket());
  serve();
  d = document();
  EXPECT_EQ(keys(d), (std::vector<std::string>{"workspace", "reporting", "access", "metrics", "registryPublication",
                                               "join_rules", "sources", "destinations", "health", "reports", "hint"}));
  EXPECT_EQ(d["workspace"].dump(), R"({"id":"ws1","name":"This Mac","engine_version":"0.3.16"})");
  EXPECT_TRUE(d["reporting"]["currency_note"].get<std::string>().starts_with("models.ads is in EUR: v_spend"));
  EXPECT_EQ(d["access"].dump(),
            R"({"can_run_sql":true,"sql":"select_only","read_only":false,"writes_need_approval":true})");
  // Only known fields are passed on: the metric's "extra" is gone. The join rule below loses
  // "more" in the same way and gains a null fanoutPolicy, as the registry gave none.
  EXPECT_EQ(
      d["metrics"].dump(),
      R"([{"kind":"metric","id":"m1","name":"Revenue","status":"active","format":"currency","unit":{"c":1},"description":null}])");
  EXPECT_EQ(
      d["registryPublication"].dump(),
      R"({"state":"current","checkedAt":"2026-03-10T12:00:00+00:00","revision":"r7","reasonCode":null,"reason":null})");
  EXPECT_EQ(d["join_rules"].dump(),
            R"([{"id":"j","leftEntity":"a","rightEntity":"b","cardinality":"1:n","fanoutPolicy":null,"keys":[]}])");
  EXPECT_EQ(d["destinations"], Json::array());
  // running_jobs is the answer's total of 2, not the length of its empty data, which is why asking
  // with limit=1 is enough.
  EXPECT_EQ(
      d["health"].dump(),
      R"({"failing_sources":0,"failing_destinations":0,"running_jobs":2,"failed_jobs_7d":0,"warning_jobs_7d":0,)"
      R"("failed_jobs_7d_capped":false,"recent_failures":[],"scheduler":{"state":"running","since":"2026-03-10T08:00:00Z"}})");
  EXPECT_EQ(
      d["reports"].dump(),
      R"([{"kind":"report","id":"marketing-overview","name":"Marketing Overview"},{"kind":"report","id":"ad-insights","name":"Ad Insights"}])");
  // Counted in bytes. Any change to the hint's wording has to update this number.
  EXPECT_EQ(d["hint"].get<std::string>().size(), 450u);
  // An empty first page is the one page read.
  EXPECT_EQ(count("/v1/jobs?status=failed"), 1u);
  // With no sources nothing comes between the jobs and the metrics, so the complete sequence can
  // be compared.
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/v1/status", "/v1/settings", "/v1/sources", "/v1/destinations", "/v1/connectors",
                                      "/v1/models", page(0), "/v1/jobs?status=queued,pending,running&limit=1",
                                      "/v1/metrics", "/v1/semantic/registry?format=v3"}));
}

// Fractions are written in groups of three digits: .5 becomes .500, .000123 takes six digits and a
// whole second takes none. The time is always given in UTC, so 13:00+01:00 appears as 12:00+00:00.
TEST_F(McpWorkspaceView, CheckedAtHasAsManyFractionDigitsAsItNeeds) {
  serve();
  struct Case {
    const char* now;
    const char* text;
  } cases[] = {
      {"2026-03-10T12:00:00.5+00:00", "2026-03-10T12:00:00.500+00:00"},
      {"2026-03-10T12:00:00.000123+00:00", "2026-03-10T12:00:00.000123+00:00"},
      {"2026-03-10T13:00:00+01:00", "2026-03-10T12:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto now = at(c.now);
    auto client = EngineClient::create(socket()).value();
    auto got = test::await(*runtime, workspace::workspace(client, [now] { return now; }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get()["registryPublication"]["checkedAt"], c.text);
  }
  // One nanosecond past 2026-03-10T12:00:00 UTC, built from a count because at() stops at
  // microseconds.
  auto ns = Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'773'144'000'000'000'001)));
  // A clock that ticks in microseconds loses the last nanosecond in the cast, its count ends in
  // 000 and the check is skipped. Only a nanosecond clock can show all nine digits.
  if (ns.time_since_epoch().count() % 1000 != 0) {
    auto client = EngineClient::create(socket()).value();
    auto got = test::await(*runtime, workspace::workspace(client, [ns] { return ns; }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get()["registryPublication"]["checkedAt"], "2026-03-10T12:00:00.000000001+00:00");
  }
}

// These three requests are optional for the document. Their parts become empty or unknown, while
// the sources and the rest are still built.
TEST_F(McpWorkspaceView, AFailingRegistryMetricsOrModelsLeaveTheRestWhole) {
  answers["/v1/semantic/registry?format=v3"] = {500, R"({"error":"registry broke"})"};
  answers["/v1/metrics"] = {500, R"({"error":"metrics broke"})"};
  answers["/v1/models"] = {500, R"({"error":"models broke"})"};
  // A status without workspace and startedAt must give nulls for the id and the scheduler's start
  // instead of failing the call.
  answers["/v1/status"] = {200, R"({"version":"0.3.16"})"};
  answers["/v1/sources"] = {200, R"([{"id":"s1","name":"Shop","connector":"shop"}])"};
  answers["/v1/jobs?source=s1&kind=source_sync&limit=200"] = {200, R"({"data":[],"total":0})"};
  answers["/v1/sources/s1/streams"] = {200, "[]"};
  serve();
  Json d = document();
  EXPECT_EQ(d["registryPublication"].dump(),
            R"({"state":"unknown","checkedAt":"2026-03-10T12:00:00+00:00","revision":null,"reasonCode":null,)"
            R"("reason":"Semantic registry could not be read."})");
  EXPECT_EQ(d["join_rules"], Json::array());
  EXPECT_EQ(d["metrics"], Json::array());
  EXPECT_EQ(d["workspace"].dump(), R"({"id":null,"name":"This Mac","engine_version":"0.3.16"})");
  EXPECT_EQ(d["health"]["scheduler"]["since"], nullptr);
  // Null and not an empty list: with the models unread, it is unknown whether any of them reads
  // this source.
  EXPECT_EQ(d["sources"][0]["models"], nullptr);
  EXPECT_EQ(d["sources"][0]["problem"]["code"], "never_synced");
}

TEST_F(McpWorkspaceView, DestinationsNotServedYetAreNoneAndOtherFailuresEndTheCall) {
  // 501: the engine has no destinations yet.
  serve();
  Json d = document();
  EXPECT_EQ(d["destinations"], Json::array());
  EXPECT_EQ(d["health"]["failing_destinations"], 0);
  engine.reset();
  std::filesystem::remove(socket());

  // The list may also come wrapped in "data". "d2" has the status "Failed" with a capital: it is
  // passed on as written, but only the exact "failed" counts, so one destination is failing. A
  // missing state reads as active, and paused becomes inactive.
  answers["/v1/destinations"] = {200, R"({"data":[{"id":"d1","name":"BQ","connector":"bigquery","state":"paused",
      "lastJobStatus":"failed"},{"id":"d2","lastJobStatus":"Failed"}]})"};
  serve();
  d = document();
  EXPECT_EQ(
      d["destinations"].dump(),
      R"([{"kind":"destination","id":"d1","name":"BQ","platform":"bigquery","state":"inactive","status":"failed","last_synced_at":null},)"
      R"({"kind":"destination","id":"d2","name":null,"platform":null,"state":"active","status":"Failed","last_synced_at":null}])");
  EXPECT_EQ(d["health"]["failing_destinations"], 1);
  engine.reset();
  std::filesystem::remove(socket());

  // Each of these requests is needed for the document, so its failure ends the call with the
  // engine's own message.
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"/v1/destinations", "destinations broke"},
      {"/v1/status", "status broke"},
      {"/v1/settings", "settings broke"},
      {"/v1/sources", "sources broke"},
      {page(0), "paging broke"},
      {"/v1/connectors", "connectors broke"},
      {"/v1/jobs?status=queued,pending,running&limit=1", "jobs broke"},
  };
  for (const auto& c : cases) {
    // Kept and put back at the end of the round, so that just one request fails at a time.
    auto kept = answers[c.target];
    answers[c.target] = {500, fmt::format(R"({{"error":"{}"}})", c.error)};
    serve();
    auto got = view();
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().message, c.error);
    // The failing request is the last one seen: nothing is asked once the call is lost. The
    // metrics, which come late in the sequence, are therefore not requested.
    EXPECT_EQ(targets().back(), c.target);
    EXPECT_EQ(count("/v1/metrics"), 0u);
    engine.reset();
    std::filesystem::remove(socket());
    answers[c.target] = kept;
  }
}

TEST_F(McpWorkspaceView, FailedJobsArePagedUntilTheWeekTheTotalOrTenPages) {
  // Even numbers are failed and odd ones warnings, half of each per page. The ids go on from the
  // offset, so no job is dropped as a duplicate of one on an earlier page.
  auto jobs_page = [](int offset, int n, const char* created, const char* extra = "") {
    Json data = Json::array();
    for (int i = 0; i < n; ++i) {
      data.push_back({{"id", fmt::format("j{}", offset + i)},
                      {"kind", "source_sync"},
                      {"status", i % 2 ? "warning" : "failed"},
                      {"createdAt", created},
                      {"error", "Quota used up"}});
    }
    return fmt::format(R"({{"data":{},"total":6000{}}})", data.dump(), extra);
  };
  // Ten full pages inside the week: capped, no eleventh request.
  for (int p = 0; p < 11; ++p) answers[page(p * 500)] = {200, jobs_page(p * 500, 500, "2026-03-09T00:00:00Z")};
  serve();
  Json d = document();
  EXPECT_EQ(count("/v1/jobs?status=failed"), 10u);
  EXPECT_EQ(d["health"]["failed_jobs_7d_capped"], true);
  // Ten pages of 500 are 5000 jobs, and half of them failed. The total of 6000 would call for two
  // more pages, so it is the page limit that stops the reading and sets the capped mark.
  EXPECT_EQ(d["health"]["failed_jobs_7d"], 2500);
  EXPECT_EQ(d["health"]["warning_jobs_7d"], 2500);
  EXPECT_EQ(d["health"]["recent_failures"][0]["count"], 2500);
  engine.reset();
  std::filesystem::remove(socket());

  // A negative total or one written as 9.0 is treated like a missing one. The cutoff is
  // 2026-03-03T12:00, and a job created exactly then is outside. In the last case two of four jobs
  // are seen after the first page, so a second is read; there 2 + 3 reaches the new total of 5. Of
  // these "a" counts as failed and "b" as a warning.
  struct Case {
    std::vector<std::string> pages;
    std::size_t requests;
    int failed, warning;
  } cases[] = {
      // No total: one page, whatever it holds.
      {{R"({"data":[{"id":"a","status":"failed","createdAt":"2026-03-09T00:00:00Z"}]})"}, 1, 1, 0},
      {{R"({"data":[{"id":"a","status":"failed","createdAt":"2026-03-09T00:00:00Z"}],"total":-3})"}, 1, 1, 0},
      {{R"({"data":[{"id":"a","status":"failed","createdAt":"2026-03-09T00:00:00Z"}],"total":9.0})"}, 1, 1, 0},
      // The last job of the first page is at the cutoff: past the week, and not a week job.
      {{R"({"data":[{"id":"a","status":"failed","createdAt":"2026-03-09T00:00:00Z"},
                    {"id":"b","status":"warning","createdAt":"2026-03-03T12:00:00Z"}],"total":900})"},
       1,
       1,
       0},
      // The same id on two pages counts once; a draft run and an unreadable finish are left out.
      {{R"({"data":[{"id":"a","status":"failed","createdAt":"2026-03-09T00:00:00Z"},
                    {"id":"b","status":"warning","createdAt":"2026-03-08T00:00:00Z"}],"total":4})",
        R"({"data":[{"id":"b","status":"warning","createdAt":"2026-03-08T00:00:00Z"},
                    {"id":"c","status":"failed","kind":"draft_run","createdAt":"2026-03-07T00:00:00Z"},
                    {"id":"d","status":"failed","finishedAt":"soon","createdAt":"2026-03-07T00:00:00Z"}],"total":5})"},
       2,
       1,
       1},
  };
  for (const auto& c : cases) {
    // Pages of earlier rounds are removed. A request beyond the pages of this case then gets a 404
    // and fails the call, instead of quietly reading an old answer.
    for (int p = 0; p < 11; ++p) answers.erase(page(p * 500));
    for (std::size_t p = 0; p < c.pages.size(); ++p) answers[page(static_cast<int>(p) * 500)] = {200, c.pages[p]};
    serve();
    d = document();
    EXPECT_EQ(count("/v1/jobs?status=failed"), c.requests) << c.pages[0];
    EXPECT_EQ(d["health"]["failed_jobs_7d"], c.failed) << c.pages[0];
    EXPECT_EQ(d["health"]["warning_jobs_7d"], c.warning) << c.pages[0];
    EXPECT_EQ(d["health"]["failed_jobs_7d_capped"], false);
    engine.reset();
    std::filesystem::remove(socket());
  }
}

TEST_F(McpWorkspaceView, AtMostFourSourcesAreFetchedAndSummariesKeepSourceOrder) {
  Json sources = Json::array();
  for (int i = 1; i <= 9; ++i) {
    sources.push_back({{"id", fmt::format("s{}", i)}, {"name", fmt::format("Source {}", i)}, {"connector", "shop"}});
    answers[fmt::format("/v1/jobs?source=s{}&kind=source_sync&limit=200", i)] = {200, R"({"data":[],"total":0})"};
    answers[fmt::format("/v1/sources/s{}/streams", i)] = {200, "[]"};
  }
  // Read in place, so it must appear in the document without any request of its own.
  sources.push_back({{"id", "lake"}, {"connector", "bigquery"}});
  answers["/v1/sources"] = {200, sources.dump()};

  // The first source's jobs wait until sources 2 to 4 are done; a source
  // k starts only once sources 1 to k-4 are all done. What the stub's
  // callbacks keep is shared with them: the last answer's callback may still
  // run when the view, and this test, are over.
  struct Order {
    // Holds the reply to the first source's jobs request while it is being delayed, and is empty
    // before and after.
    std::optional<rt::http::Reply> held;
    std::set<int> done;
    std::vector<std::string> broken;
  };
  auto order = std::make_shared<Order>();
  // Reads the number that follows the given prefix, or 0 when the prefix is not there. The sources
  // are numbered from 1, so 0 can stand for "some other request".
  auto number = [](const std::string& target, std::string_view before) {
    auto at = target.find(before);
    return at == std::string::npos ? 0 : std::atoi(target.c_str() + at + before.size());
  };
  // A source is done once its streams are asked for: marked before that
  // answer goes out, as the next source may start the moment it arrives.
  hold = [order, number](const std::string& target, rt::http::Reply& reply) {
    // Runs under the fixture's mutex, which is what protects `order` here; the two places below
    // that touch it lock for themselves.
    if (int k = number(target, "/v1/sources/s"); k > 0) order->done.insert(k);
    if (int k = number(target, "/v1/jobs?source=s"); k > 0) {
      // For k = 5 this checks source 1, for k = 9 sources 1 to 5; for k up to 4 it checks nothing,
      // as those may start together. Violations are collected and not asserted here, because this
      // runs on the runtime's threads.
      for (int i = 1; i <= k - 4; ++i) {
        if (!order->done.contains(i)) order->broken.push_back(fmt::format("s{} started before s{} was done", k, i));
      }
      // Held until sources 2 to 4 are done, unless they already are (on a
      // busy machine they may all be done before this request comes).
      if (k == 1 && !(order->done.contains(2) && order->done.contains(3) && order->done.contains(4))) {
        order->held = std::move(reply);
        return true;
      }
    }
    return false;
  };
  answered = [this, order](const std::string&) {
    // The reply is taken out under the lock but called after it is released, as answering may set
    // off further work that needs the mutex.
    std::optional<rt::http::Reply> release;
    {
      std::lock_guard lock(mutex);
      if (order->held && order->done.contains(2) && order->done.contains(3) && order->done.contains(4)) {
        release = std::move(order->held);
        // Moving from an optional leaves it engaged. Without this reset the next answer would find
        // it set and reply a second time.
        order->held.reset();
      }
    }
    if (release) (*release)(rt::http::Response::json(200, R"({"data":[],"total":0})"));
  };
  serve();
  Json d = document();
  {
    // Locked because the callback of the last answer may still be running on another thread.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order->broken.empty()) << ::testing::PrintToString(order->broken);
  }
  ASSERT_EQ(d["sources"].size(), 10u);
  // The first source is made to finish after sources 2 to 4, so the order here cannot come from
  // the order of completion.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(d["sources"][i]["id"], fmt::format("s{}", i + 1));
  EXPECT_EQ(d["sources"][9]["problem"]["code"], "in_place");
  EXPECT_EQ(count("/v1/jobs?source=lake"), 0u);
  EXPECT_EQ(count("/v1/sources/lake"), 0u);
}

TEST_F(McpWorkspaceView, ASourceWhoseStreamsFailGetsTheNoteAndTheOthersAreWhole) {
  answers["/v1/sources"] = {200, R"([{"id":"s1","name":"One","connector":"shop","lastSyncedAt":"2026-03-10T00:00:00Z"},
                                     {"id":"s2","name":"Two","connector":"shop","scheduleMinutes":60}])"};
  answers["/v1/jobs?source=s1&kind=source_sync&limit=200"] = {200, R"({"data":[],"total":0})"};
  answers["/v1/sources/s1/streams"] = {500, R"({"error":"streams broke"})"};
  // Only one of 350 imports is listed, and it failed. That leaves open whether an older one loaded
  // data, so the request answered below is needed.
  answers["/v1/jobs?source=s2&kind=source_sync&limit=200"] = {
      200, R"({"data":[{"status":"failed","finishedAt":"2026-03-09T00:00:00Z"}],"total":350})"};
  answers["/v1/sources/s2/streams"] = {200, R"([{"stream":"orders","enabled":true,"everyHours":2}])"};
  answers["/v1/jobs?source=s2&kind=source_sync&status=completed,warning&limit=1"] = {200, R"({"data":[],"total":1})"};
  serve();
  Json d = document();
  EXPECT_EQ(d["sources"][0]["note"],
            "Its imports and streams could not be read (streams broke.), so failing_streams and problem are unknown; "
            "use get_item on this source.");
  EXPECT_EQ(d["sources"][0]["failing_streams"], nullptr);
  // Null beside a note means unknown, not that all is well.
  EXPECT_EQ(d["sources"][0]["problem"], nullptr);
  EXPECT_EQ(d["sources"][1]["note"], nullptr);
  // The fetched streams are used: two hours give 120 minutes in place of the source's 60.
  EXPECT_EQ(d["sources"][1]["schedule_minutes"], 120);
  EXPECT_EQ(d["sources"][1]["failing_streams"], Json::array());
  // The older completed import makes it loaded: no never_synced.
  EXPECT_EQ(d["sources"][1]["problem"], nullptr);
  // Once the streams have failed, the record of this source is given up and the older imports are
  // not asked for.
  EXPECT_EQ(count("/v1/jobs?source=s1&kind=source_sync&status="), 0u);
}

// An extra request is made only if none of the listed imports loaded data and the total says there
// are more than those listed. A warning among them settles it even with a total of 900. Statuses
// are compared exactly, so "Completed" and "warning " do not count as loaded, and a missing total
// asks for nothing. In the older answer only a numeric total above zero counts, not the text "1".
TEST_F(McpWorkspaceView, OlderImportsAreAskedForOnlyPastTheListedOnes) {
  struct Case {
    const char* jobs;
    const char* older;  // nullptr: not asked
    bool asked, ever_loaded;
  } cases[] = {
      {R"({"data":[],"total":0})", nullptr, false, false},
      {R"({"data":[{"status":"failed"}]})", nullptr, false, false},
      {R"({"data":[{"status":"failed"}],"total":350})", R"({"total":1})", true, true},
      {R"({"data":[{"status":"failed"}],"total":350})", R"({"total":0})", true, false},
      {R"({"data":[{"status":"failed"}],"total":350})", R"({"total":"1"})", true, false},
      {R"({"data":[{"status":"Completed"},{"status":"warning "}],"total":2})", nullptr, false, false},
      {R"({"data":[{"status":"failed"},{"status":"warning"}],"total":900})", nullptr, false, true},
  };
  for (const auto& c : cases) {
    answers["/v1/jobs?source=s&kind=source_sync&limit=200"] = {200, c.jobs};
    answers["/v1/sources/s/streams"] = {200, "[]"};
    if (c.older) answers["/v1/jobs?source=s&kind=source_sync&status=completed,warning&limit=1"] = {200, c.older};
    serve();
    auto client = EngineClient::create(socket()).value();
    auto record = test::await(*runtime, workspace::source_record(client, "s", "shop"));
    ASSERT_TRUE(std::holds_alternative<workspace::SourceRecord>(record)) << c.jobs;
    EXPECT_EQ(std::get<workspace::SourceRecord>(record).ever_loaded, c.ever_loaded) << c.jobs;
    EXPECT_EQ(count("/v1/jobs?source=s&kind=source_sync&status="), c.asked ? 1u : 0u) << c.jobs;
    engine.reset();
    std::filesystem::remove(socket());
  }
  // A failed streams request fails the record and asks nothing more.
  answers["/v1/jobs?source=s&kind=source_sync&limit=200"] = {200, R"({"data":[],"total":5})"};
  answers["/v1/sources/s/streams"] = {502, R"({"error":"upstream"})"};
  serve();
  auto client = EngineClient::create(socket()).value();
  auto record = test::await(*runtime, workspace::source_record(client, "s", "woocommerce"));
  ASSERT_TRUE(std::holds_alternative<EngineError>(record));
  EXPECT_EQ(std::get<EngineError>(record).message, "upstream");
  EXPECT_EQ(targets().size(), 2u);
  // No fetch input asks nothing.
  EXPECT_TRUE(test::await(*runtime, workspace::source_records(client, {})).empty());
  EXPECT_EQ(targets().size(), 2u);
}

// Calls cancelled as their sources' records come in, each on a strand of
// its own as a tool call is, on the runtime's many workers: each ends once,
// with its records or with the cancellation, whichever came first.
TEST_F(McpWorkspaceView, RecordsCancelledAsTheyComeInEndOnce) {
  constexpr int kCalls = 1200;
  // One strand per call keeps the emission of a signal and the work of its coroutine from running
  // at the same time. A cancellation_signal does no locking of its own.
  std::vector<boost::asio::strand<boost::asio::any_io_executor>> strands;
  for (int i = 0; i < kCalls; ++i) strands.push_back(boost::asio::make_strand(rt::executor(*runtime)));
  // The slots refer to these signals, which can be neither copied nor moved and have to outlive
  // the calls.
  std::deque<boost::asio::cancellation_signal> signals(kCalls);
  std::mutex ended_mutex;
  std::condition_variable ended_cv;
  std::vector<int> ends(kCalls, 0);
  int ended = 0;
  int emitted = 0;
  // Each call asks for its source's imports only, which the engine does not
  // know; its cancellation follows the answer after a few turns of its
  // strand, more for some calls than for others.
  answered = [&](const std::string& target) {
    auto at = target.find("src-");
    if (at == std::string::npos) return;
    int i = std::stoi(target.substr(at + 4));
    // The function captures the pointer to itself so that it can post itself again. That keeps it
    // alive between turns, and clearing it after the emission breaks the cycle.
    auto turn = std::make_shared<std::function<void(int)>>();
    *turn = [&, i, turn](int left) {
      // Each turn goes to the back of the strand's queue, which lets steps of the call run in
      // between. With 0 to 5 turns, from i % 6, the cancellation meets the calls at different
      // stages.
      if (left > 0) return boost::asio::post(strands[i], [turn, left] { (*turn)(left - 1); });
      signals[i].emit(boost::asio::cancellation_type::terminal);
      // Counting comes after emit(), so once all are counted no signal is in use any more.
      // Notifying under the lock keeps the waiting test from returning and destroying the
      // condition variable while it is still being notified.
      std::lock_guard lock(ended_mutex);
      ++emitted;
      ended_cv.notify_all();
      *turn = nullptr;
    };
    boost::asio::post(strands[i], [turn, left = i % 6] { (*turn)(left); });
  };
  // Every call in flight at once is served: past the cap, the answers would be 503s.
  serve(2 * kCalls);
  auto client = EngineClient::create(socket()).value();
  for (int i = 0; i < kCalls; ++i) {
    // The stub knows no such source, so the jobs request is answered with a 404 and the record
    // ends after this one request.
    std::vector<workspace::FetchInput> inputs = {workspace::SourceRef{fmt::format("src-{}", i), "nobody"}};
    auto work = workspace::source_records(client, std::move(inputs));
    // The result is ignored, as records and cancellation are both allowed. What counts is how many
    // times each call comes here.
    auto done = [&, i](std::exception_ptr, std::vector<workspace::Record>) {
      std::lock_guard lock(ended_mutex);
      ++ends[i];
      ++ended;
      ended_cv.notify_all();
    };
    boost::asio::co_spawn(strands[i], std::move(work),
                          boost::asio::bind_cancellation_slot(signals[i].slot(), std::move(done)));
  }
  // A call ends only once its one request is answered, and every answer
  // leads to one cancellation.
  std::unique_lock lock(ended_mutex);
  // Waits for both counters because the callbacks refer to local variables: returning when only
  // the calls have ended would leave emissions running against destroyed objects.
  ended_cv.wait(lock, [&] { return ended == kCalls && emitted == kCalls; });
  // The sum alone could hide a call that ended twice beside one that did not end, so each call
  // must show exactly one end.
  EXPECT_EQ(std::count(ends.begin(), ends.end(), 1), kCalls);
}

TEST_F(McpWorkspaceView, ASourceIdReachesItsPathsAsOneEncodedValue) {
  // Unencoded, the "&kind=x" in this id would read as a parameter of its own in the jobs query,
  // and the "/" would split the streams path in two. The answers exist only under the encoded
  // targets.
  answers["/v1/sources"] = {200, R"([{"id":"a&kind=x/b","connector":"shop"}])"};
  answers["/v1/jobs?source=a%26kind%3Dx%2Fb&kind=source_sync&limit=200"] = {200, R"({"data":[],"total":0})"};
  answers["/v1/sources/a%26kind%3Dx%2Fb/streams"] = {200, "[]"};
  serve();
  Json d = document();
  // A request to any other target would have got a 404 and left a note here.
  EXPECT_EQ(d["sources"][0]["note"], nullptr);
  EXPECT_EQ(count("/v1/jobs?source=a%26kind%3Dx%2Fb&kind=source_sync&limit=200"), 1u);
  EXPECT_EQ(count("/v1/sources/a%26kind%3Dx%2Fb/streams"), 1u);
}

TEST_F(McpWorkspaceView, AFailedQueryLeavesTheDataDatesEmpty) {
  // Uses a connector from the catalog, since the days of the data are only looked up for streams
  // whose definitions are known.
  answers["/v1/sources"] = {200, R"([{"id":"s1","connector":"woocommerce","lastSyncedAt":"2026-03-10T00:00:00Z"}])"};
  answers["/v1/jobs?source=s1&kind=source_sync&limit=200"] = {
      200, R"({"data":[{"status":"completed","finishedAt":"2026-03-10T00:00:00Z"}],"total":1})"};
  answers["/v1/sources/s1/streams"] = {200, R"([{"stream":"orders","enabled":true}])"};
  answers["/v1/sources/s1/tables"] = {200, R"([{"name":"woocommerce_s1_orders","stream":"orders"}])"};
  serve();
  Json d = document();
  // The query was sent once and, having no entry in the answers, got a 404. This asserts that the
  // null below comes from that failure and not from a query that was left out.
  ASSERT_EQ(count("/v1/query"), 1u);
  // A lost query costs only the dates of the data. Unlike a failure of the streams request, it
  // leaves no note and does not touch the freshness.
  EXPECT_EQ(d["sources"][0]["data_through"], nullptr);
  EXPECT_EQ(d["sources"][0]["freshness"], "fresh");
  EXPECT_EQ(d["sources"][0]["note"], nullptr);
  engine.reset();
  std::filesystem::remove(socket());
  // "nope" is no stream of this source, so its later day, 03-10, is ignored and the result is the
  // day of orders, 03-09.
  answers["/v1/query"] = {200, R"({"rows":[["orders","2026-03-09 10:00:00"],["nope","2026-03-10"]]})"};
  serve();
  d = document();
  EXPECT_EQ(d["sources"][0]["data_through"], "2026-03-09");
}

}  // namespace
