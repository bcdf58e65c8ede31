#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "connector_fixture.hpp"
#include "destination_rows_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/destination/deliver.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/run/redact.hpp"
#include "support/temp_dir.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace tarvo_ingest::destination::deliver;
using namespace destination_test;
using Json = nlohmann::ordered_json;

constexpr const char* kTop = destination_test::kFileTop;

// One object `contacts` keyed by email; `extra` adds keys to it.
std::string file_text(std::string_view extra, std::string_view resend = "safe", std::string_view batch = "{rows: 5}") {
  return fmt::format(
      "{}objects:\n"
      "  contacts:\n"
      "    label: Contacts\n"
      "    modes: [hash_diff, full_refresh, incremental]\n"
      "    resend: {}\n"
      "    key: email\n"
      "    fields: {{email: {{label: Email, required: true}}}}\n"
      "    batch: {}\n"
      "    request: {{method: POST, url: /batch}}\n"
      "    body: {{rows_at: inputs, row: {{email: {{field: email}}, trace: {{position: true}}}}}}\n"
      "{}",
      kTop, resend, batch, extra);
}

// The file's connector part, which the run's HTTP client reads.
std::string connector_part() {
  std::string text = kTop;
  return "connector: acme" + text.substr(text.find('\n'));
}

struct Delivering {
  explicit Delivering(const std::string& text, std::string_view rows_sql = "('a'), ('b'), ('c'), ('d'), ('e')")
      : file(*DestinationFile::load_custom(text)), fixture(connector_part(), provider.base_url()) {
    exec(conn, "CREATE TABLE people (email VARCHAR, updated BIGINT)");
    exec(conn, fmt::format("INSERT INTO people (email) VALUES {}", rows_sql));
  }
  DeliveryOutcome go(std::string_view settings_json) {
    const Delivery d = delivery(settings_json);
    auto out = test_support::run(fixture.runtime, run_delivery(d, std::move(conn)));
    EXPECT_TRUE(out.warehouse);
    conn = std::move(*out.warehouse);
    out.warehouse.reset();
    return out;
  }
  Delivery delivery(std::string_view settings_json) {
    return Delivery{.sync_id = "s1",
                    .job_id = "job1",
                    .settings = settings(settings_json),
                    .input = {"main", "people"},
                    .file = file,
                    .client = fixture.client,
                    .runtime = fixture.runtime,
                    .context = std::make_shared<const Json>(Json::object()),
                    .secret_context = std::make_shared<const Json>(Json::object()),
                    .line = [this](std::string_view level,
                                   std::string_view text) { lines.push_back(fmt::format("{} {}", level, text)); },
                    .clock = fixture.clock,
                    .cancel = &cancel,
                    .redactor = redactor};
  }
  std::vector<std::size_t> request_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& c : provider.calls()) out.push_back(Json::parse(c.body)["inputs"].size());
    return out;
  }
  test_support::FakeProvider provider;
  DestinationFile file;
  test_support::ConnectorFixture fixture;
  duck::Connection conn = memory_warehouse();
  std::vector<std::string> lines;
  std::atomic<bool> cancel{false};
  std::shared_ptr<const tarvo_ingest::run::Redactor> redactor;
};

const char* const kFull = R"({"object":"contacts","mode":"full_refresh","mapping":{"email":{"column":"email"}}})";

bool holds(const std::string& body, std::string_view email) {
  return body.find(fmt::format("\"email\":\"{}\"", email)) != std::string::npos;
}

}  // namespace

TEST(DeliveryRun, RefusedRowIsNarrowedDownAndRecorded) {
  Delivering run(file_text("    response: {rejected: {path: errors, index: trace, message: message}}\n"));
  run.provider.script([](const test_support::Call& c) {
    if (holds(c.body, "d")) return test_support::Reply::json(400, R"({"message":"bad email"})");
    return test_support::Reply::json(200, "{}");
  });
  auto out = run.go(kFull);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(run.request_sizes(), (std::vector<std::size_t>{5, 2, 3, 1, 2, 1, 1}));
  EXPECT_EQ(out.totals.accepted, 4);
  EXPECT_EQ(out.totals.rejected, 1);
  EXPECT_EQ(out.totals.batches, 1);
  EXPECT_EQ(scalar(run.conn, "SELECT code FROM _tarvo_destinations.rejected WHERE key = 'd'"), "400");
  EXPECT_EQ(run.lines.front(), "info Acme Contacts: 5 of 5 rows to send (Full refresh).");
  EXPECT_EQ(run.lines.back(), "warn Acme Contacts: 4 accepted, 1 rejected, 0 skipped.");
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                      R"(warn Acme Contacts: rejected d: Acme returned 400: {"message":"bad email"})"),
            run.lines.end());
}

// The deliveries of one push share its client, whose count of requests runs
// on over them: a later sync's run counted the earlier ones' requests too.
TEST(DeliveryRun, EachDeliveryCountsItsOwnRequests) {
  Delivering run(file_text("    response: {rejected: {path: errors, index: trace, message: message}}\n"));
  run.provider.script([](const test_support::Call& c) {
    if (holds(c.body, "d")) return test_support::Reply::json(400, R"({"message":"bad email"})");
    return test_support::Reply::json(200, "{}");
  });
  auto first = run.go(kFull);
  ASSERT_FALSE(first.stop) << first.stop->error.message;
  EXPECT_EQ(first.totals.requests, 7);
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto second = run.go(kFull);
  ASSERT_FALSE(second.stop) << second.stop->error.message;
  EXPECT_EQ(run.provider.call_count(), 8u);
  EXPECT_EQ(second.totals.requests, 1);
}

TEST(DeliveryRun, ListedIndexRejectsOneRowOfAnErrorAnswer) {
  Delivering run(file_text(
      "    response: {rejected: {path: failed_records, index: index, message: message}, rejected_statuses: [400]}\n"));
  run.provider.script([](const test_support::Call&) {
    return test_support::Reply::json(400, R"({"failed_records":[{"index":2,"message":"bad time"}]})");
  });
  auto out = run.go(kFull);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(run.provider.call_count(), 1u);
  EXPECT_EQ(out.totals.accepted, 4);
  EXPECT_EQ(scalar(run.conn, "SELECT message FROM _tarvo_destinations.rejected"), "bad time");
}

TEST(DeliveryRun, WholeAnswerRefusedAlikeStopsTheRun) {
  Delivering run(file_text("    response: {ok: {path: status, equals: 1, message: error}}\n", "safe", "{rows: 4}"),
                 "('a'), ('b'), ('c'), ('d')");
  run.provider.script(
      [](const test_support::Call&) { return test_support::Reply::json(200, R"({"status":0,"error":"x"})"); });
  auto out = run.go(kFull);
  ASSERT_TRUE(out.stop);
  EXPECT_EQ(out.stop->error.message, "The batch was refused: x");
  EXPECT_EQ(kind_text(out.stop->kind), "data");
  EXPECT_EQ(run.provider.call_count(), 3u);
  EXPECT_EQ(out.totals.sent, 0);
  EXPECT_EQ(scalar(run.conn, "SELECT count(*) FROM _tarvo_destinations.rejected"), "0");
  EXPECT_EQ(run.lines.back(), "warn Acme Contacts: stopped: The batch was refused: x");
}

TEST(DeliveryRun, SafeFailuresWaitTwoFourEightSeconds) {
  Delivering run(file_text(""), "('a')");
  run.provider.script(
      [](const test_support::Call&) { return test_support::Reply::json(503, R"({"message":"down"})"); });
  auto out = run.go(kFull);
  ASSERT_TRUE(out.stop);
  EXPECT_EQ(run.provider.call_count(), 4u);
  auto slept = run.fixture.clock->slept();
  std::vector<std::chrono::milliseconds> repeats;
  for (auto s : slept)
    if (s >= std::chrono::seconds(2)) repeats.push_back(s);
  EXPECT_EQ(repeats, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4),
                                                             std::chrono::seconds(8)}));
  EXPECT_EQ(kind_text(out.stop->kind), "provider");
}

TEST(DeliveryRun, DroppedConnectionOfAnUnsafeObjectMayHaveArrived) {
  Delivering run(file_text("", "unsafe", "{rows: 1}"), "('a')");
  run.provider.script([](const test_support::Call&) { return test_support::Reply{.hang_up = true}; });
  auto out = run.go(kFull);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(run.provider.call_count(), 1u);
  EXPECT_EQ(out.totals.unknown, 1);
  EXPECT_EQ(out.totals.accepted, 0);
  auto message = scalar(run.conn, "SELECT message FROM _tarvo_destinations.rejected");
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("May have arrived: ")) << *message;
  EXPECT_EQ(scalar(run.conn, "SELECT kind FROM _tarvo_destinations.rejected"), "unknown");
}

// Rows of an unsafe object whose connection closes before the answer may
// have arrived, and are not sent again: libcurl, which had reused the
// connection of the request before, sent them again on a new one.
TEST(DeliveryRun, AnUnsafeRequestOnAReusedConnectionIsNotSentAgain) {
  Delivering run(file_text("", "unsafe", "{rows: 1}"), "('a'), ('b')");
  std::atomic<int> asked{0};
  run.provider.script([&asked](const test_support::Call&) {
    if (asked++ == 1) return test_support::Reply{.hang_up = true};
    return test_support::Reply::json(200, "{}");
  });
  auto out = run.go(kFull);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(run.provider.call_count(), 2u);
  EXPECT_EQ(out.totals.accepted, 1);
  EXPECT_EQ(out.totals.unknown, 1);
}

TEST(DeliveryRun, CursorStopsBelowTheRowThatFailed) {
  Delivering run(file_text("", "safe", "{rows: 1}"));
  exec(run.conn, "DELETE FROM people");
  exec(run.conn, "INSERT INTO people VALUES ('a', 1), ('b', 2), ('c', 2), ('d', 2)");
  run.provider.script([](const test_support::Call& c) {
    if (holds(c.body, "d")) return test_support::Reply::json(401, R"({"message":"expired"})");
    return test_support::Reply::json(200, "{}");
  });
  auto out =
      run.go(R"({"object":"contacts","mode":"incremental","cursor":"updated","mapping":{"email":{"column":"email"}}})");
  ASSERT_TRUE(out.stop);
  EXPECT_EQ(kind_text(out.stop->kind), "credentials");
  EXPECT_EQ(out.totals.accepted, 3);
  EXPECT_EQ(scalar(run.conn, "SELECT value FROM _tarvo_destinations.cursors"), "1");
}

// A batch halved around a refused row sends its pieces one after another.
// A piece whose answer was lost counted the whole batch as one that may have
// arrived, rows never sent among them, which were then never sent; a piece
// that stopped the run dropped what the pieces before it had said, so the
// next run sent their rows again.
TEST(DeliveryRun, APieceOfAHalvedBatchThatStopsOrLosesItsAnswerKeepsWhatTheOthersSaid) {
  struct Case {
    std::string name;
    std::string resend;
    std::string settings;
    // The piece of one or two rows that fails, led by this row, and how.
    std::string alone;
    test_support::Reply failure;
    std::vector<std::size_t> sizes;
    std::string totals;  // accepted rejected unknown
    std::string sent;
    std::string rejected;
    std::string cursor;
    std::string next;  // the rows the next run sends
  };
  const std::string incremental =
      R"({"object":"contacts","mode":"incremental","cursor":"updated","mapping":{"email":{"column":"email"}}})";
  const std::string hash_diff = R"({"object":"contacts","mode":"hash_diff","mapping":{"email":{"column":"email"}}})";
  const std::vector<Case> cases = {
      {.name = "a lost answer",
       .resend = "unsafe",
       .settings = hash_diff,
       .alone = "c",
       .failure = test_support::Reply{.hang_up = true},
       .sizes = {5, 2, 3, 1, 2, 1, 1},
       .totals = "3 1 1",
       .sent = "a,b,c,e",
       .rejected = "c unknown,d data",
       .cursor = "-",
       .next = "d"},
      {.name = "a stop, changed rows",
       .resend = "safe",
       .settings = hash_diff,
       .alone = "e",
       .failure = test_support::Reply::json(401, R"({"message":"expired"})"),
       .sizes = {5, 2, 3, 1, 2, 1, 1},
       .totals = "3 1 0",
       .sent = "a,b,c",
       .rejected = "d data",
       .cursor = "-",
       .next = "d,e"},
      {.name = "a stop, incremental",
       .resend = "unsafe",
       .settings = incremental,
       .alone = "e",
       .failure = test_support::Reply::json(401, R"({"message":"expired"})"),
       .sizes = {5, 2, 3, 1, 2, 1, 1},
       .totals = "3 1 0",
       .sent = "",
       .rejected = "d data",
       .cursor = "4",
       .next = "d,e"},
      {.name = "a stop before any piece was answered",
       .resend = "safe",
       .settings = incremental,
       .alone = "a",
       .failure = test_support::Reply::json(401, R"({"message":"expired"})"),
       .sizes = {5, 2},
       .totals = "0 0 0",
       .sent = "",
       .rejected = "",
       .cursor = "-",
       .next = "a,b,c,d,e"},
  };
  for (const auto& c : cases) {
    Delivering run(file_text("    response: {rejected: {path: errors, index: trace, message: message}}\n", c.resend));
    exec(run.conn, "DELETE FROM people");
    exec(run.conn, "INSERT INTO people VALUES ('a', 1), ('b', 2), ('c', 3), ('d', 4), ('e', 5)");
    run.provider.script([&c](const test_support::Call& call) {
      const Json inputs = Json::parse(call.body)["inputs"];
      if (inputs.size() <= 2 && inputs[0]["email"] == c.alone) return c.failure;
      if (holds(call.body, "d")) return test_support::Reply::json(400, R"({"message":"bad email"})");
      return test_support::Reply::json(200, "{}");
    });
    auto out = run.go(c.settings);
    EXPECT_EQ(out.stop.has_value(), c.failure.status == 401) << c.name;
    EXPECT_EQ(run.request_sizes(), c.sizes) << c.name;
    EXPECT_EQ(fmt::format("{} {} {}", out.totals.accepted, out.totals.rejected, out.totals.unknown), c.totals)
        << c.name;
    EXPECT_EQ(scalar(run.conn, "SELECT coalesce(string_agg(key, ',' ORDER BY key), '') FROM _tarvo_destinations.sent"),
              c.sent)
        << c.name;
    EXPECT_EQ(scalar(run.conn,
                     "SELECT coalesce(string_agg(key || ' ' || kind, ',' ORDER BY key), '') FROM "
                     "_tarvo_destinations.rejected"),
              c.rejected)
        << c.name;
    EXPECT_EQ(scalar(run.conn, "SELECT coalesce(max(value), '-') FROM _tarvo_destinations.cursors"), c.cursor)
        << c.name;
    const std::size_t before = run.provider.call_count();
    run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
    auto again = run.go(c.settings);
    ASSERT_FALSE(again.stop) << c.name << ": " << again.stop->error.message;
    std::vector<std::string> next;
    const auto calls = run.provider.calls();
    for (std::size_t i = before; i < calls.size(); ++i) {
      const Json doc = Json::parse(calls[i].body);
      for (const auto& input : doc["inputs"]) next.push_back(input["email"]);
    }
    std::sort(next.begin(), next.end());
    EXPECT_EQ(fmt::format("{}", fmt::join(next, ",")), c.next) << c.name;
  }
}

// A lookup only reads: its lost answer changes nothing at the tool. It
// counted the whole batch as one that may have arrived, though no row of it
// had been written, and the rows were never sent.
TEST(DeliveryRun, ALookupWhoseAnswerWasLostIsAskedAgain) {
  std::string text = file_text(
      "    lookup:\n"
      "      request: {method: POST, url: /find}\n"
      "      body: {rows_at: inputs, row: {id: {field: email}}}\n"
      "      found: {path: results, field: email, answer: email, id: id}\n"
      "      missing: not found in Acme\n",
      "unsafe");
  const std::string body = "    body: {rows_at: inputs, row: {email: {field: email}, trace: {position: true}}}\n";
  text.replace(text.find(body), body.size(),
               "    body: {rows_at: inputs, row: {id: {lookup: true}, email: {field: email}}}\n");
  ASSERT_TRUE(DestinationFile::load_custom(text)) << DestinationFile::load_custom(text).error().text();
  Delivering run(text, "('a'), ('b')");
  std::atomic<int> finds{0};
  run.provider.script([&](const test_support::Call& c) {
    if (c.path == "/find" && finds++ == 0) return test_support::Reply{.hang_up = true};
    if (c.path == "/find")
      return test_support::Reply::json(200, R"({"results":[{"id":"7","email":"a"},{"id":"8","email":"b"}]})");
    return test_support::Reply::json(200, "{}");
  });
  auto out = run.go(kFull);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(finds.load(), 2);
  EXPECT_EQ(out.totals.accepted, 2);
  EXPECT_EQ(out.totals.unknown, 0);
  ASSERT_EQ(run.provider.call_count(), 3u);
  EXPECT_EQ(Json::parse(run.provider.calls()[2].body).dump(),
            R"({"inputs":[{"id":"7","email":"a"},{"id":"8","email":"b"}]})");
  EXPECT_EQ(scalar(run.conn, "SELECT count(*) FROM _tarvo_destinations.rejected"), "0");
}

// A text cursor may hold NUL bytes, which SQL text cannot: the saved one,
// written into the next statement as it was, failed the run's next commit
// and then every later run of the sync.
TEST(DeliveryRun, ATextCursorHoldingNulBytesMovesOn) {
  const char* incremental =
      R"({"object":"contacts","mode":"incremental","cursor":"tag","mapping":{"email":{"column":"email"}}})";
  // The rows' cursors are each prefix followed by 1, 2, 3 and 4, `\0`
  // standing for a NUL byte.
  for (std::string_view prefix : {"k\\0", "\\0\\0", "\\0x''y\\0"}) {
    auto with = [&](char last) { return fmt::format("replace('{}{}', '\\0', chr(0))", prefix, last); };
    Delivering run(file_text("", "safe", "{rows: 1}"), "('a')");
    exec(run.conn, "CREATE OR REPLACE TABLE people (email VARCHAR, tag VARCHAR)");
    exec(run.conn,
         fmt::format("INSERT INTO people VALUES ('a', {}), ('b', {}), ('c', {})", with('1'), with('2'), with('3')));
    run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
    auto out = run.go(incremental);
    ASSERT_FALSE(out.stop) << prefix << ": " << out.stop->error.message;
    EXPECT_EQ(out.totals.accepted, 3) << prefix;
    EXPECT_EQ(scalar(run.conn, fmt::format("SELECT value = {} FROM _tarvo_destinations.cursors", with('3'))), "true")
        << prefix;
    exec(run.conn, fmt::format("INSERT INTO people VALUES ('d', {})", with('4')));
    auto again = run.go(incremental);
    ASSERT_FALSE(again.stop) << prefix << ": " << again.stop->error.message;
    EXPECT_EQ(again.totals.counts.pending, 1u) << prefix;
    ASSERT_EQ(run.provider.call_count(), 4u) << prefix;
    EXPECT_TRUE(holds(run.provider.calls().back().body, "d")) << prefix;
  }
}

TEST(DeliveryRun, CancelStopsAfterAPage) {
  Delivering run(file_text(""));
  run.cancel = true;
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto out = run.go(kFull);
  ASSERT_TRUE(out.stop);
  EXPECT_EQ(out.stop->error.message, "Canceled by user.");
  EXPECT_EQ(out.stop->error.kind, tarvo_ingest::error::ErrorKind::Canceled);
}

TEST(DeliveryRun, CancelDuringAPageSendsTheRestOfThatPageOnly) {
  // Pages of five rows, one a request: the cancel comes with the first
  // request and is seen once the first page has gone.
  Delivering run(file_text("", "safe", "{rows: 1}"), "('a'), ('b'), ('c'), ('d'), ('e'), ('f'), ('g')");
  run.provider.script([&run](const test_support::Call&) {
    run.cancel = true;
    return test_support::Reply::json(200, "{}");
  });
  auto out = run.go(kFull);
  ASSERT_TRUE(out.stop);
  EXPECT_EQ(out.stop->error.message, "Canceled by user.");
  std::vector<std::string> emails;
  for (const auto& c : run.provider.calls()) emails.push_back(Json::parse(c.body)["inputs"][0]["email"]);
  EXPECT_EQ(emails, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(out.totals.accepted, 5);
}

namespace {

// Holds a run's staging of its rows until let go.
struct StagingHold {
  void hold() {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [this] { return let_go; });
  }
  void wait_holding() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return holding; });
  }
  void release() {
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex);
    return let_go;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool let_go = false;
};

}  // namespace

TEST(DeliveryRun, RunEndedWhileItsRowsAreStagedEndsAfterTheStaging) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    std::string file;
    bool abort;  // the run's caller cancels it; else the session refuses
  };
  const std::vector<Case> cases = {
      {"aborted while the first page goes out", file_text(""), true},
      {"session refused", file_text("    session: {open: {request: {method: POST, url: /session}, id: sid}}\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Delivering run(c.file, "('a'), ('b'), ('c'), ('d'), ('e'), ('f'), ('g'), ('h')");
    run.provider.script([](const test_support::Call& call) {
      if (call.path == "/session") return test_support::Reply::json(400, R"({"message":"no"})");
      return test_support::Reply::json(200, "{}");
    });
    auto other = run.conn.clone();
    ASSERT_TRUE(other);
    StagingHold hold;
    Delivery d = run.delivery(kFull);
    d.before_staging = [&hold] { hold.hold(); };

    // The run ends: its outcome or what it threw, and whether the staging
    // had been let go by then.
    struct Ended {
      std::exception_ptr error;
      std::optional<DeliveryOutcome> outcome;
      bool released = false;
    };
    std::promise<Ended> ended;
    auto strand = asio::make_strand(rt::executor(run.fixture.runtime));
    asio::cancellation_signal abort;
    asio::co_spawn(strand, run_delivery(d, std::move(run.conn)),
                   asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e, DeliveryOutcome out) {
                     Ended end{.error = e, .released = hold.released()};
                     if (!e) end.outcome = std::move(out);
                     ended.set_value(std::move(end));
                   }));
    hold.wait_holding();
    if (c.abort) {
      std::promise<void> emitted;
      asio::post(strand, [&] {
        abort.emit(asio::cancellation_type::terminal);
        emitted.set_value();
      });
      emitted.get_future().wait();
    }
    hold.release();
    auto end = ended.get_future().get();
    EXPECT_TRUE(end.released);
    if (c.abort) {
      ASSERT_TRUE(end.error);
      try {
        std::rethrow_exception(end.error);
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      } catch (...) {
        ADD_FAILURE() << "the run threw what a cancellation does not";
      }
    } else {
      ASSERT_FALSE(end.error);
      ASSERT_TRUE(end.outcome->stop);
      EXPECT_EQ(kind_text(end.outcome->stop->kind), "data");
      // The connection came back once the rows were staged on it.
      ASSERT_TRUE(end.outcome->warehouse);
      EXPECT_EQ(scalar(*end.outcome->warehouse, "SELECT count(*) FROM __tarvo_pending"), "8");
    }
    // The database goes on serving the connections left on it.
    EXPECT_EQ(scalar(*other, "SELECT count(*) FROM people"), "8");
  }
}

TEST(DeliveryRun, BadObjectChoiceAndColumnStopBeforeSending) {
  Delivering run(file_text(""));
  auto none = run.go(R"({"object":"deals","mode":"full_refresh"})");
  ASSERT_TRUE(none.stop);
  EXPECT_EQ(none.stop->error.message, "Acme has no object deals.");
  EXPECT_EQ(kind_text(none.stop->kind), "mapping");
  auto choice = run.go(R"({"object":"contacts","mode":"full_refresh","operation":"merge"})");
  EXPECT_EQ(choice.stop->error.message, "Contacts has no choice merge.");
  // Settings saved against an input that has since lost its columns (a
  // model's SQL edited, a CSV uploaded without them) say which, in the words
  // the settings check uses.
  struct Lost {
    const char* settings;
    const char* message;
  };
  for (
      const Lost& c : {
          Lost{R"({"object":"contacts","mode":"full_refresh","mapping":{"email":{"column":"mail"}}})",
               "The input changed since this sync was set up: Email: the input has no column mail."},
          Lost{
              R"({"object":"contacts","mode":"incremental","cursor":"changed","mapping":{"email":{"column":"email"}}})",
              "The input changed since this sync was set up: Cursor: the input has no column changed."},
      }) {
    auto column = run.go(c.settings);
    ASSERT_TRUE(column.stop) << c.settings;
    EXPECT_EQ(column.stop->error.message, c.message);
    EXPECT_EQ(kind_text(column.stop->kind), "mapping");
  }
  EXPECT_EQ(run.provider.call_count(), 0u);
}

TEST(DeliveryRun, FieldTheFileDroppedStopsBeforeSending) {
  // A mapped field the new version of the file no longer has was left out of
  // every row and the run completed, while saving the same settings again
  // was refused.
  auto with_name = [](std::string text) {
    for (auto [from, to] :
         {std::pair{"fields: {email: {label: Email, required: true}}",
                    "fields: {email: {label: Email, required: true}, name: {label: Name}}"},
          std::pair{"row: {email: {field: email},", "row: {email: {field: email}, name: {field: name},"}}) {
      auto at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, std::string_view(from).size(), to);
    }
    return text;
  };
  const char* const named =
      R"({"object":"contacts","mode":"full_refresh","mapping":{"email":{"column":"email"},"name":{"column":"email"}}})";
  Delivering run(with_name(file_text("")));
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto before = run.go(named);
  ASSERT_FALSE(before.stop) << before.stop->error.message;
  EXPECT_EQ(run.provider.call_count(), 1u);
  EXPECT_TRUE(run.provider.calls()[0].body.find(R"("name":"a")") != std::string::npos) << run.provider.calls()[0].body;

  run.file = *DestinationFile::load_custom(file_text(""));
  const auto& contacts = run.file.objects[0].second;
  const auto saved = settings(named).check(contacts, {{"email", "VARCHAR"}});
  ASSERT_TRUE(saved);
  EXPECT_NE(std::find(saved->begin(), saved->end(), "Contacts has no field name."), saved->end());
  auto after = run.go(named);
  ASSERT_TRUE(after.stop);
  EXPECT_EQ(after.stop->error.message, "Contacts has no field name.");
  EXPECT_EQ(kind_text(after.stop->kind), "mapping");
  EXPECT_EQ(after.totals.sent, 0);
  EXPECT_EQ(run.provider.call_count(), 1u);
  // The settings without the field go on as before.
  auto kept = run.go(kFull);
  ASSERT_FALSE(kept.stop) << kept.stop->error.message;
  EXPECT_EQ(run.provider.call_count(), 2u);
}

TEST(DeliveryRun, RemovalOverTheLimitIsRefusedWithoutARequest) {
  std::string rows;
  for (int i = 0; i < 89; ++i) rows += fmt::format("{}('k{}')", i ? ", " : "", i);
  Delivering run(
      file_text("    remove: {request: {method: DELETE, url: /batch}}\n"
                "    operation: {label: Mode, choices: {replace: {label: Replace, remove_missing: true}}}\n"),
      rows);
  std::vector<rows::SentRecord> sent;
  for (int i = 0; i < 100; ++i) sent.push_back({fmt::format("k{}", i), "old", R"({"f":{"email":"x"},"p":null})"});
  ASSERT_TRUE(rows::ensure_state(run.conn));
  ASSERT_TRUE(rows::commit(run.conn, "s1", "job0", rows::SentChange::RecordWithPayload, sent, {}, std::nullopt));
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto out = run.go(
      R"({"object":"contacts","mode":"hash_diff","maxRemovalPercent":10,"mapping":{"email":{"column":"email"}}})");
  ASSERT_TRUE(out.stop);
  EXPECT_EQ(out.stop->error.message,
            "Acme Contacts: refused to remove 11 of 100 sent rows (exceeds max_removal_percent=10%).");
  EXPECT_EQ(kind_text(out.stop->kind), "data");
  for (const auto& c : run.provider.calls()) EXPECT_NE(c.method, "DELETE");
}

TEST(DeliveryRun, LookupWritesFoundRowsAndSkipsOrCreatesTheOthers) {
  const std::string lookup =
      "    lookup:\n"
      "      request: {method: POST, url: /find}\n"
      "      body: {rows_at: inputs, row: {id: {field: email}}}\n"
      "      found: {path: results, field: email, answer: properties.email, id: id}\n";
  auto row = [](std::string_view text) {
    std::string t = file_text(text, "safe", "{rows: 5}");
    auto at = t.find("    body: {rows_at: inputs, row: {email: {field: email}, trace: {position: true}}}\n");
    return t.replace(
        at, std::string("    body: {rows_at: inputs, row: {email: {field: email}, trace: {position: true}}}\n").size(),
        "    body: {rows_at: inputs, row: {id: {lookup: true}, email: {field: email}}}\n");
  };
  auto answer = [](const test_support::Call& c) {
    if (c.path == "/find")
      return test_support::Reply::json(
          200, R"({"results":[{"id":"7","properties":{"email":"A"}},{"id":"9","properties":{"email":"c"}},)"
               R"({"id":"8","properties":{"email":"a"}}]})");
    return test_support::Reply::json(200, "{}");
  };
  {
    Delivering run(row(lookup + "      missing: not found in Acme\n"), "('a'), ('b'), ('c')");
    run.provider.script(answer);
    auto out = run.go(kFull);
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    auto calls = run.provider.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(Json::parse(calls[1].body).dump(), R"({"inputs":[{"id":"7","email":"a"},{"id":"9","email":"c"}]})");
    EXPECT_EQ(out.totals.accepted, 2);
    EXPECT_EQ(out.totals.skipped, (std::map<std::string, std::int64_t>{{"not found in Acme", 1}}));
  }
  {
    Delivering run(row(lookup + "      create: {request: {method: POST, url: /create}, body: {rows_at: inputs, row: "
                                "{email: {field: email}}}}\n"),
                   "('a'), ('b')");
    run.provider.script(answer);
    auto out = run.go(kFull);
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    auto calls = run.provider.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].path, "/create");
    EXPECT_EQ(Json::parse(calls[2].body).dump(), R"({"inputs":[{"email":"b"}]})");
    EXPECT_EQ(out.totals.accepted, 2);
  }
}

TEST(DeliveryRun, BulkSessionIsOpenedAndCommitted) {
  std::string text = file_text(
      "    session: {open: {request: {method: POST, url: /session}, id: sid}, commit: {method: POST, url: "
      "'/session/{{ session.id }}/commit'}}\n");
  text.replace(text.find("url: /batch}"), std::string("url: /batch}").size(), "url: '/batch/{{ session.id }}'}");
  {
    Delivering run(text, "('a')");
    run.provider.script([](const test_support::Call& c) {
      if (c.path == "/session") return test_support::Reply::json(200, R"({"sid":42})");
      return test_support::Reply::json(200, "{}");
    });
    auto out = run.go(kFull);
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    std::vector<std::string> paths;
    for (const auto& c : run.provider.calls()) paths.push_back(c.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/session", "/batch/42", "/session/42/commit"}));
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "info Acme Contacts: committed bulk session."),
              run.lines.end());
    EXPECT_EQ(out.totals.requests, 3);
  }
  {
    Delivering run(text, "('a')");
    run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, R"({"sid":""})"); });
    auto out = run.go(kFull);
    ASSERT_TRUE(out.stop);
    EXPECT_EQ(out.stop->error.message, "Acme Contacts: session.open response has no id at sid");
    EXPECT_EQ(kind_text(out.stop->kind), "data");
    EXPECT_EQ(run.provider.call_count(), 1u);
  }
}

TEST(DeliveryRun, ReceiptsArePolledAndFailedRecordsRejected) {
  Delivering run(
      file_text("    response: {receipt: {id: rid, request: {url: /status, params: {id: '{{ receipt.id }}'}},\n"
                "               status: state, pending: [PROCESSING], failures: errors, count: n, reason: why,\n"
                "               polls: 3, wait_seconds: 5}}\n"));
  std::atomic<int> polls{0};
  run.provider.script([&](const test_support::Call& c) {
    if (c.path == "/status") {
      if (polls++ == 0) return test_support::Reply::json(200, R"({"state":"PROCESSING"})");
      return test_support::Reply::json(200, R"({"state":"DONE","errors":[{"n":2,"why":"bad email"}]})");
    }
    return test_support::Reply::json(200, R"({"rid":"r1"})");
  });
  auto out = run.go(kFull);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(polls.load(), 2);
  EXPECT_EQ(run.provider.calls()[1].query, "id=r1");
  EXPECT_EQ(out.totals.accepted, 3);
  EXPECT_EQ(out.totals.rejected, 2);
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "warn Acme Contacts: 2 records failed: bad email."),
            run.lines.end());
}

// A status read that fails is read again at the next poll; one that is
// never read says so, and its rows stay counted as accepted.
TEST(DeliveryRun, AReceiptWhoseStatusCannotBeReadIsPolledAgainAndSaysSo) {
  const std::string receipt = file_text(
      "    response: {receipt: {id: rid, request: {url: /status, params: {id: '{{ receipt.id }}'}},\n"
      "               status: state, pending: [PROCESSING], failures: errors, count: n, reason: why,\n"
      "               polls: 3, wait_seconds: 5}}\n");
  struct Case {
    int failing;  // status reads that fail before it answers
    int polls;
    std::int64_t accepted;
    std::int64_t rejected;
    std::string line;
  } cases[] = {
      {1, 2, 3, 2, "warn Acme Contacts: 2 records failed: bad email."},
      {5, 3, 5, 0,
       "warn Acme Contacts: the outcome of 1 batches could not be read (Acme returned 500: {\"error\":\"down\"}); "
       "their rows count as accepted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Delivering run(receipt);
    std::atomic<int> polls{0};
    run.provider.script([&](const test_support::Call& call) {
      if (call.path == "/status") {
        if (polls++ < c.failing) return test_support::Reply::json(500, R"({"error":"down"})");
        return test_support::Reply::json(200, R"({"state":"DONE","errors":[{"n":2,"why":"bad email"}]})");
      }
      return test_support::Reply::json(200, R"({"rid":"r1"})");
    });
    auto out = run.go(kFull);
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    EXPECT_EQ(polls.load(), c.polls);
    EXPECT_EQ(out.totals.accepted, c.accepted);
    EXPECT_EQ(out.totals.rejected, c.rejected);
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), c.line), run.lines.end())
        << testing::PrintToString(run.lines);
  }
}

// A status or lookup answer nested past any answer's depth is no JSON: the
// records and ids read from it would be copied once a level. A status that
// cannot be read leaves the rows accepted; a lookup that finds nothing skips
// them.
TEST(DeliveryRun, AFollowUpAnswerNestedPastAnyAnswersDepthIsNoJson) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  {
    Delivering run(
        file_text("    response: {receipt: {id: rid, request: {url: /status, params: {id: '{{ receipt.id }}'}},\n"
                  "               status: state, pending: [PROCESSING], failures: errors, count: n, reason: why,\n"
                  "               polls: 3, wait_seconds: 5}}\n"));
    run.provider.script([deep](const test_support::Call& c) {
      if (c.path == "/status") return test_support::Reply::json(200, R"({"state":"DONE","errors":)" + deep + "}");
      return test_support::Reply::json(200, R"({"rid":"r1"})");
    });
    auto out = run.go(kFull);
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    EXPECT_EQ(out.totals.accepted, 5);
    EXPECT_EQ(out.totals.rejected, 0);
  }
  {
    std::string text = file_text(
        "    lookup:\n"
        "      request: {method: POST, url: /find}\n"
        "      body: {rows_at: inputs, row: {id: {field: email}}}\n"
        "      found: {path: results, field: email, answer: properties.email, id: id}\n"
        "      missing: not found in Acme\n");
    const std::string body = "    body: {rows_at: inputs, row: {email: {field: email}, trace: {position: true}}}\n";
    text.replace(text.find(body), body.size(),
                 "    body: {rows_at: inputs, row: {id: {lookup: true}, email: {field: email}}}\n");
    Delivering run(text, "('a'), ('b')");
    run.provider.script([deep](const test_support::Call&) {
      return test_support::Reply::json(200, R"({"results":[{"id":"7","properties":{"email":)" + deep + "}}]}");
    });
    auto out = run.go(kFull);
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    EXPECT_EQ(run.provider.calls().size(), 1u);
    EXPECT_EQ(out.totals.accepted, 0);
    EXPECT_EQ(out.totals.skipped, (std::map<std::string, std::int64_t>{{"not found in Acme", 2}}));
  }
}

TEST(DeliveryRun, FinishingRequestOnlyAfterRowsWereAccepted) {
  std::string text = file_text(
      "    operation: {label: Mode, choices: {replace: {label: Replace, finish: {method: POST, url: /finish}}}}\n");
  Delivering run(text, "('a')");
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto out = run.go(kFull);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(run.provider.calls().back().path, "/finish");
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                      "info Acme Contacts: asked to remove members this run did not send."),
            run.lines.end());
  exec(run.conn, "DELETE FROM people");
  auto empty = run.go(kFull);
  EXPECT_EQ(run.provider.call_count(), 2u);
  EXPECT_NE(
      std::find(run.lines.begin(), run.lines.end(), "info Acme Contacts: no rows were sent, so nothing was removed."),
      run.lines.end());
}

TEST(DeliveryRun, NoSecretInAStopALineOrARejection) {
  const std::string secret = "sk_live_0123456789";
  Delivering run(file_text("", "safe", "{rows: 1}"), "('a'), ('b')");
  run.redactor = std::make_shared<const tarvo_ingest::run::Redactor>(Json{{"api_key", secret}});
  run.provider.script([&](const test_support::Call& c) {
    if (holds(c.body, "a")) return test_support::Reply::json(400, "key " + secret + " is not allowed here");
    return test_support::Reply::json(401, "token " + secret + " expired");
  });
  auto out = run.go(kFull);
  ASSERT_TRUE(out.stop);
  EXPECT_EQ(out.stop->error.message.find(secret), std::string::npos) << out.stop->error.message;
  for (const auto& line : run.lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  auto message = scalar(run.conn, "SELECT message FROM _tarvo_destinations.rejected");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->find(secret), std::string::npos) << *message;
  EXPECT_NE(message->find("[redacted]"), std::string::npos) << *message;
}

namespace {

// Counts the run's reads of its input (its columns, then each page), so that
// a test can hold a request until the reading has gone so far.
struct InputReads {
  std::mutex mutex;
  std::condition_variable read;
  int reads = 0;
  std::shared_ptr<RefreshHook> hook() {
    auto h = std::make_shared<RefreshHook>();
    h->fn = [this](duck::Connection&) -> std::expected<void, errs::Error> {
      std::lock_guard lock(mutex);
      ++reads;
      read.notify_all();
      return {};
    };
    return h;
  }
};

}  // namespace

// The next page is read while the waves of the page before go out, so that
// a destination answering at once waits on its answers rather than on each
// page's reading: here the first request is held until the input has been
// read a third time (its columns, the rows to send, the second page).
TEST(DeliveryRun, TheNextPageIsReadWhileTheWavesBeforeItGoOut) {
  struct Case {
    const char* name;
    const char* batch;
    int rows;
  } cases[] = {
      {"pages of five rows, a wave each", "{rows: 1}", 15},
      {"pages of six rows, two waves of three", "{rows: 1, parallel: 3}", 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> values;
    for (int i = 0; i < c.rows; ++i) values.push_back(fmt::format("('r{:02}')", i));
    Delivering run(file_text("", "safe", c.batch), fmt::format("{}", fmt::join(values, ", ")));
    InputReads input;
    bool first = true;
    bool read_ahead = false;
    run.provider.script([&](const test_support::Call&) {
      std::unique_lock lock(input.mutex);
      if (std::exchange(first, false))
        read_ahead = input.read.wait_for(lock, std::chrono::seconds(10), [&] { return input.reads >= 3; });
      return test_support::Reply::json(200, "{}");
    });
    Delivery d = run.delivery(kFull);
    d.refresh = input.hook();
    auto out = test_support::run(run.fixture.runtime, run_delivery(d, std::move(run.conn)));
    ASSERT_TRUE(out.warehouse);
    run.conn = std::move(*out.warehouse);
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    EXPECT_TRUE(read_ahead);
    EXPECT_EQ(out.totals.accepted, c.rows);
    EXPECT_EQ(run.provider.call_count(), static_cast<std::size_t>(c.rows));
    // Every page once, and the empty one after the last.
    std::lock_guard lock(input.mutex);
    EXPECT_EQ(input.reads, 5);
  }
}

// A run that stops while the next page has been read ahead sends nothing of
// that page, records nothing of it and counts nothing of it: the request of
// the first page's third row is held until the second page is read, then
// fails, or the cancel comes with it, or what it took cannot be saved. The
// second row of each page has no name, so that each page has a row counted
// as skipped when it is made ready.
TEST(DeliveryRun, AStopWhileTheNextPageIsReadAheadLeavesThatPageUnsentAndUncounted) {
  struct Case {
    const char* name;
    test_support::Reply failure;  // the held request's answer
    bool cancel = false;
    bool unsaved = false;  // what the held request took cannot be saved
    const char* stop;      // the stop's message, its start
    const char* sent;      // the rows sent, each once
    std::int64_t accepted, batches;
    const char* on_record;  // Changed rows: the rows on record as sent
    const char* cursor;     // Incremental: the cursor saved
  };
  const Case cases[] = {
      {"canceled", test_support::Reply::json(200, "{}"), true, false, "Canceled by user.", "r00,r02,r03,r04", 4, 4,
       "r00,r02,r03,r04", "4"},
      {"a fatal answer", test_support::Reply::json(401, R"({"message":"expired"})"), false, false, "Acme returned 401",
       "r00,r02", 1, 2, "r00", "0"},
      {"a rate limit", test_support::Reply{.status = 429, .headers = {{"Retry-After", "40000"}}, .body = "Day limit"},
       false, false, "Acme asks to wait", "r00,r02", 1, 2, "r00", "0"},
      {"a provider down", test_support::Reply::json(503, R"({"message":"down"})"), false, false, "Acme returned 503",
       "r00,r02", 1, 2, "r00", "0"},
      // The wave after it is out while it is recorded.
      {"a failed save", test_support::Reply::json(200, "{}"), false, true,
       "Could not save what was sent: ", "r00,r02,r03", 3, 3, "r00,r03", "0"},
  };
  std::string text = file_text("", "safe", "{rows: 1}");
  for (auto [from, to] :
       {std::pair<std::string, std::string>{"fields: {email: {label: Email, required: true}}",
                                            "fields: {email: {label: Email, required: true}, name: "
                                            "{label: Name, required: true}}"},
        {"row: {email: {field: email}, trace: {position: true}}", "row: {email: {field: email}, name: {field: name}}"}})
    text.replace(text.find(from), from.size(), to);
  const char* modes[] = {"hash_diff", "incremental"};
  for (const auto& c : cases)
    for (const char* mode : modes) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, mode));
      Delivering run(text);
      exec(run.conn, "CREATE OR REPLACE TABLE people (email VARCHAR, name VARCHAR, updated BIGINT)");
      // Pages of five rows, ordered by `updated`; the second of each page has no name.
      exec(run.conn,
           "INSERT INTO people SELECT printf('r%02d', i), CASE WHEN i % 5 = 1 THEN NULL ELSE 'n' END, i FROM "
           "range(15) t(i)");
      ASSERT_TRUE(rows::ensure_state(run.conn));
      if (c.unsaved) {
        exec(run.conn, "DROP TABLE _tarvo_destinations.sent");
        exec(run.conn,
             "CREATE TABLE _tarvo_destinations.sent (sync_id VARCHAR NOT NULL, key VARCHAR NOT NULL CHECK (key <> "
             "'r02'), hash VARCHAR NOT NULL, sent_at TIMESTAMP NOT NULL, payload VARCHAR, PRIMARY KEY (sync_id, key))");
        exec(run.conn, "DROP TABLE _tarvo_destinations.cursors");
        exec(run.conn,
             "CREATE TABLE _tarvo_destinations.cursors (sync_id VARCHAR PRIMARY KEY, value VARCHAR NOT NULL CHECK "
             "(value <> '2'), saved_at TIMESTAMP NOT NULL)");
      }
      InputReads input;
      bool held = false;
      bool read_ahead = false;
      run.provider.script([&](const test_support::Call& call) {
        if (!holds(call.body, "r02")) return test_support::Reply::json(200, "{}");
        std::unique_lock lock(input.mutex);
        // Its columns, the rows to send with the first page, the second page.
        if (!std::exchange(held, true))
          read_ahead = input.read.wait_for(lock, std::chrono::seconds(10), [&] { return input.reads >= 3; });
        if (c.cancel) run.cancel = true;
        return c.failure;
      });
      Delivery d = run.delivery(fmt::format(
          R"({{"object":"contacts","mode":"{}","cursor":"updated","mapping":{{"email":{{"column":"email"}},)"
          R"("name":{{"column":"name"}}}}}})",
          mode));
      d.refresh = input.hook();
      auto out = test_support::run(run.fixture.runtime, run_delivery(d, std::move(run.conn)));
      ASSERT_TRUE(out.warehouse);
      run.conn = std::move(*out.warehouse);
      EXPECT_TRUE(read_ahead);
      ASSERT_TRUE(out.stop);
      EXPECT_TRUE(out.stop->error.message.starts_with(c.stop)) << out.stop->error.message;
      std::vector<std::string> sent;
      for (const auto& call : run.provider.calls()) {
        const Json doc = Json::parse(call.body);
        for (const auto& row : doc["inputs"]) {
          const auto email = row["email"].get<std::string>();
          if (sent.empty() || sent.back() != email) sent.push_back(email);
        }
      }
      EXPECT_EQ(fmt::format("{}", fmt::join(sent, ",")), c.sent);
      EXPECT_EQ(out.totals.accepted, c.accepted);
      EXPECT_EQ(out.totals.sent, c.accepted);
      EXPECT_EQ(out.totals.rejected + out.totals.unknown, 0);
      EXPECT_EQ(out.totals.batches, c.batches);
      EXPECT_EQ(out.totals.skipped, (std::map<std::string, std::int64_t>{{"missing Name", 1}}));
      EXPECT_TRUE(out.totals.left_out.empty());
      const bool changed_rows = std::string_view(mode) == "hash_diff";
      EXPECT_EQ(scalar(run.conn,
                       "SELECT coalesce(string_agg(key, ',' ORDER BY key), '-') FROM "
                       "_tarvo_destinations.sent"),
                changed_rows ? c.on_record : "-");
      EXPECT_EQ(scalar(run.conn, "SELECT coalesce(max(value), '-') FROM _tarvo_destinations.cursors"),
                changed_rows ? "-" : c.cursor);
      EXPECT_EQ(scalar(run.conn, "SELECT count(*) FROM _tarvo_destinations.rejected"), "0");
    }
}

TEST(DeliveryRun, WavesSendParallelBatchesAtOnce) {
  Delivering run(file_text("", "safe", "{rows: 1, parallel: 3}"), "('a'), ('b'), ('c'), ('d'), ('e'), ('f'), ('g')");
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto out = run.go(kFull);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(run.provider.call_count(), 7u);
  EXPECT_EQ(out.totals.batches, 7);
  EXPECT_EQ(out.totals.accepted, 7);
  EXPECT_EQ(out.totals.sent, 7);
}

TEST(DeliveryRun, BatchesOfMoreRowsThanAnyInputSendItWhole) {
  // The rows of a page were these times the waves' batches, which wrapped
  // past the int64 range into a negative LIMIT that failed every push.
  for (const char* batch :
       {"{rows: 18446744073709551615}", "{rows: 1844674407370955162}", "{rows: 1844674407370955162, parallel: 2}",
        "{rows: 4611686018427387904, parallel: 3}", "{rows: 2, parallel: 18446744073709551615}"}) {
    Delivering run(file_text("", "safe", batch));
    run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
    auto out = run.go(kFull);
    ASSERT_FALSE(out.stop) << batch << ": " << out.stop->error.message;
    EXPECT_EQ(out.totals.sent, 5) << batch;
    EXPECT_EQ(out.totals.accepted, 5) << batch;
    const auto whole = std::string_view(batch).starts_with("{rows: 2,") ? std::vector<std::size_t>{2, 2, 1}
                                                                        : std::vector<std::size_t>{5};
    auto sizes = run.request_sizes();
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    EXPECT_EQ(sizes, whole) << batch;
  }
}

TEST(DeliveryRun, RowsThatLeftTheInputAreRemoved) {
  Delivering run(
      file_text("    remove: {request: {method: DELETE, url: /batch}}\n"
                "    operation: {label: Mode, choices: {replace: {label: Replace, remove_missing: true}}}\n"),
      "('a'), ('b')");
  ASSERT_TRUE(rows::ensure_state(run.conn));
  ASSERT_TRUE(rows::commit(
      run.conn, "s1", "job0", rows::SentChange::RecordWithPayload,
      {{"x", "h", R"({"f":{"email":"x"},"p":null})"}, {"y", "h", R"({"f":{"email":"y"},"p":null})"}, {"z", "h", ""}},
      {}, std::nullopt));
  exec(run.conn, "UPDATE _tarvo_destinations.sent SET payload = NULL WHERE key = 'z'");
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto out = run.go(R"({"object":"contacts","mode":"hash_diff","mapping":{"email":{"column":"email"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  auto calls = run.provider.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(Json::parse(calls[1].body).dump(), R"({"inputs":[{"email":"x","trace":"0"},{"email":"y","trace":"1"}]})");
  EXPECT_EQ(out.totals.removals, 2);
  EXPECT_EQ(out.totals.unremovable, 1);
  EXPECT_EQ(rows::sent_count(run.conn, "s1"), 2);
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                      "warn Acme Contacts: 1 rows sent before can't be removed (sent before qel kept what it sent)."),
            run.lines.end());
  EXPECT_EQ(run.lines.back(), "info Acme Contacts: 2 accepted, 0 rejected, 0 skipped, 2 removed.");
}

TEST(DeliveryRun, SessionAnswerThatIsNotJsonStops) {
  // Not JSON at all, and a number no double holds: the reader calls the
  // second out of range, not a parse error, and both stop the run alike.
  struct Case {
    std::string body;
    std::string reason;
  };
  for (const Case& c : {Case{"<html>", "[json.exception.parse_error"},
                        Case{R"({"sid":"s-1","size":1e400})", "[json.exception.out_of_range.406] number overflow"}}) {
    Delivering run(file_text("    session: {open: {request: {method: POST, url: /session}, id: sid}}\n"), "('a')");
    run.provider.script([body = c.body](const test_support::Call&) { return test_support::Reply::json(200, body); });
    auto out = run.go(kFull);
    ASSERT_TRUE(out.stop) << c.body;
    EXPECT_TRUE(out.stop->error.message.starts_with("session.open invalid JSON: " + c.reason))
        << out.stop->error.message;
    EXPECT_EQ(kind_text(out.stop->kind), "data");
    EXPECT_EQ(run.provider.call_count(), 1u);
    EXPECT_EQ(scalar(run.conn, "SELECT count(*) FROM _tarvo_destinations.sent"), "0");
  }
}

TEST(DeliveryRun, TemplateErrorInARowSkipsItAndTheRunGoesOn) {
  std::string text = file_text("");
  const std::string row = "row: {email: {field: email}, trace: {position: true}}";
  text.replace(text.find(row), row.size(),
               "row: {email: {field: email}, note: \"{{ 'x' if (config.n | int) > 0 else 1 // (config.n | int) }}\"}");
  Delivering run(text, "('a'), ('b')");
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto out = run.go(kFull);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(run.provider.call_count(), 0u);
  ASSERT_EQ(out.totals.skipped.size(), 1u);
  EXPECT_TRUE(out.totals.skipped.begin()->first.starts_with("could not build the row: "))
      << out.totals.skipped.begin()->first;
  EXPECT_EQ(out.totals.skipped.begin()->second, 2);
}

// DuckDB writes a double that is no finite number as a bare NaN or
// Infinity, which is no JSON: one such value stopped every run of the sync
// as "a mapped row is not JSON" before any row of its page was sent.
TEST(DeliveryRun, NumbersThatAreNotFiniteGoAsNull) {
  const std::string text = fmt::format(
      "{}objects:\n"
      "  contacts:\n"
      "    label: Contacts\n"
      "    modes: [hash_diff, full_refresh]\n"
      "    resend: safe\n"
      "    key: email\n"
      "    fields: {{email: {{label: Email, required: true}}, n: {{label: N, kind: number}}, l: {{label: L, kind: "
      "json}}}}\n"
      "    batch: {{rows: 10}}\n"
      "    request: {{method: POST, url: /batch}}\n"
      "    body: {{rows_at: inputs, row: {{email: {{field: email}}, n: {{field: n}}, l: {{field: l}}}}}}\n",
      kTop);
  struct Case {
    std::string email;  // also the row's key
    std::string n;      // SQL of the number column
    std::string l;      // SQL of the list column
    std::string sent;   // the row as sent
  };
  const std::vector<Case> cases = {
      {"a", "'nan'::DOUBLE", "[1.5, 'inf'::DOUBLE]", R"({"email":"a","l":[1.5,null]})"},
      {"b", "'inf'::DOUBLE", "[]", R"({"email":"b","l":[]})"},
      {"c", "'-inf'::DOUBLE", "['-inf'::DOUBLE]", R"({"email":"c","l":[null]})"},
      {"NaN \"Infinity\" -Infinity", "2.5", "NULL", R"({"email":"NaN \"Infinity\" -Infinity","n":2.5})"},
  };
  std::string values;
  for (const auto& c : cases)
    values += fmt::format("{}('{}', {}, {}, {})", values.empty() ? "" : ", ", c.email, c.n,
                          c.l == "[]" ? "CAST([] AS DOUBLE[])" : c.l, c.email == "a" ? "'inf'" : "'1'");
  Delivering run(text, "('x')");
  exec(run.conn, "CREATE OR REPLACE TABLE people (email VARCHAR, n DOUBLE, l DOUBLE[], t VARCHAR)");
  exec(run.conn, "INSERT INTO people VALUES " + values);
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  for (const char* mode : {"full_refresh", "hash_diff"}) {
    auto out = run.go(fmt::format(
        R"({{"object":"contacts","mode":"{}","mapping":{{"email":{{"column":"email"}},"n":{{"column":"n"}},"l":{{"column":"l"}}}}}})",
        mode));
    ASSERT_FALSE(out.stop) << mode << ": " << out.stop->error.message;
    EXPECT_EQ(out.totals.accepted, 4) << mode;
    auto calls = run.provider.calls();
    ASSERT_FALSE(calls.empty());
    std::vector<std::string> sent;
    const Json body = Json::parse(calls.back().body);
    for (const auto& row : body["inputs"]) sent.push_back(row.dump());
    std::sort(sent.begin(), sent.end());
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.sent);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected) << mode;
  }
  // A text the number field casts to an infinite double goes as null too.
  auto out = run.go(
      R"({"object":"contacts","mode":"full_refresh","mapping":{"email":{"column":"email"},"n":{"column":"t"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(out.totals.accepted, 4);
  EXPECT_EQ(Json::parse(run.provider.calls().back().body)["inputs"][1].dump(), R"({"email":"a"})");
}

TEST(DeliveryRun, FailedCommitLeavesTheRowsToSendAgain) {
  Delivering run(file_text(""), "('a'), ('b')");
  ASSERT_TRUE(rows::ensure_state(run.conn));
  // A sent table that refuses this sync's rows makes the commit fail.
  exec(run.conn, "DROP TABLE _tarvo_destinations.sent");
  exec(run.conn,
       "CREATE TABLE _tarvo_destinations.sent (sync_id VARCHAR CHECK (sync_id <> 's1'), key VARCHAR, "
       "hash VARCHAR, sent_at TIMESTAMP, payload VARCHAR)");
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  const char* changed = R"({"object":"contacts","mode":"hash_diff","mapping":{"email":{"column":"email"}}})";
  auto out = run.go(changed);
  ASSERT_TRUE(out.stop);
  EXPECT_TRUE(out.stop->error.message.starts_with("Could not save what was sent: ")) << out.stop->error.message;
  EXPECT_EQ(kind_text(out.stop->kind), "engine");
  EXPECT_EQ(rows::sent_count(run.conn, "s1"), 0);
  exec(run.conn, "DROP TABLE _tarvo_destinations.sent");
  auto again = run.go(changed);
  ASSERT_FALSE(again.stop) << again.stop->error.message;
  EXPECT_EQ(again.totals.counts.pending, 2u);
  EXPECT_EQ(again.totals.accepted, 2);
}

// A warehouse that stops while the rows are out (a checkpoint the full disk
// refused) is told in the engine's sentence, where the user read DuckDB's
// text of an invalidated database; nothing is on record as sent.
TEST(DeliveryRun, ACommitTheStoppedWarehouseRefusesSaysSoInTheEnginesWords) {
  test::TempDir dir;
  Delivering run(file_text(""), "('a'), ('b')");
  auto opened = tarvo_ingest::duckdb::open(
      dir / "warehouse.duckdb", tarvo_ingest::duckdb::Limits{.temp_dir = dir / "spill", .memory_bytes = 256 << 20});
  ASSERT_TRUE(opened) << opened.error().chain();
  run.conn = std::move(*opened);
  exec(run.conn, "CREATE TABLE people (email VARCHAR, updated BIGINT)");
  exec(run.conn, "INSERT INTO people (email) VALUES ('a'), ('b')");
  exec(run.conn, "CREATE TABLE filler AS SELECT i, 'row ' || i AS t FROM range(100000) t(i)");
  auto other = run.conn.clone();
  ASSERT_TRUE(other);
  std::atomic<bool> stopped{false};
  run.provider.script([&](const test_support::Call&) {
    if (!stopped.exchange(true)) {
      // The checkpoint meets a file size limit below what it must write, as
      // a full disk refuses it, and DuckDB stops the database.
      rlimit before{};
      ::getrlimit(RLIMIT_FSIZE, &before);
      auto* previous = ::signal(SIGXFSZ, SIG_IGN);
      rlimit capped = before;
      capped.rlim_cur = 64 * 1024;
      ::setrlimit(RLIMIT_FSIZE, &capped);
      auto checkpoint = other->query("CHECKPOINT");
      ::setrlimit(RLIMIT_FSIZE, &before);
      ::signal(SIGXFSZ, previous);
      EXPECT_FALSE(checkpoint);
    }
    return test_support::Reply::json(200, "{}");
  });
  auto out = run.go(kFull);
  ASSERT_TRUE(out.stop);
  EXPECT_EQ(out.stop->error.message,
            "Could not save what was sent: The warehouse stopped after a write to the disk failed. Restart qel to "
            "use it again.");
  ASSERT_TRUE(out.stop->error.detail);
  EXPECT_NE(out.stop->error.detail->find("invalidated"), std::string::npos) << *out.stop->error.detail;
  EXPECT_EQ(kind_text(out.stop->kind), "engine");
}

// A warehouse already stopped when the rows are chosen is told the same way,
// and nothing is sent.
TEST(DeliveryRun, ARowChoiceTheStoppedWarehouseRefusesSaysSoInTheEnginesWords) {
  test::TempDir dir;
  Delivering run(file_text(""), "('a'), ('b')");
  auto opened = tarvo_ingest::duckdb::open(
      dir / "warehouse.duckdb", tarvo_ingest::duckdb::Limits{.temp_dir = dir / "spill", .memory_bytes = 256 << 20});
  ASSERT_TRUE(opened) << opened.error().chain();
  run.conn = std::move(*opened);
  exec(run.conn, "CREATE TABLE people (email VARCHAR, updated BIGINT)");
  exec(run.conn, "INSERT INTO people (email) VALUES ('a'), ('b')");
  exec(run.conn, "CREATE TABLE filler AS SELECT i, 'row ' || i AS t FROM range(100000) t(i)");
  {
    // A checkpoint that meets a file size limit below what it must write, as
    // a full disk refuses it, stops the database.
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = before;
    capped.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &capped);
    auto checkpoint = run.conn.query("CHECKPOINT");
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(checkpoint);
  }
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto out = run.go(kFull);
  ASSERT_TRUE(out.stop);
  EXPECT_EQ(out.stop->error.message,
            "Could not read the rows to send: The warehouse stopped after a write to the disk failed. Restart qel to "
            "use it again.");
  ASSERT_TRUE(out.stop->error.detail);
  EXPECT_NE(out.stop->error.detail->find("invalidated"), std::string::npos) << *out.stop->error.detail;
  EXPECT_EQ(kind_text(out.stop->kind), "engine");
  EXPECT_TRUE(run.provider.calls().empty());
}

TEST(DeliveryRun, ParallelBatchesSendAndRecordEveryRowOnce) {
  std::string rows_sql;
  for (int i = 0; i < 23; ++i) rows_sql += fmt::format("{}('r{:02}')", i ? ", " : "", i);
  Delivering run(file_text("    response: {rejected: {path: errors, index: trace, message: message}}\n", "safe",
                           "{rows: 4, parallel: 3}"),
                 rows_sql);
  run.provider.script([](const test_support::Call& c) {
    if (holds(c.body, "r09")) return test_support::Reply::json(400, R"({"message":"bad email"})");
    return test_support::Reply::json(200, "{}");
  });
  const char* hash_diff = R"({"object":"contacts","mode":"hash_diff","mapping":{"email":{"column":"email"}}})";
  auto out = run.go(hash_diff);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  std::vector<std::string> bodies;
  for (const auto& c : run.provider.calls()) bodies.push_back(c.body);
  std::sort(bodies.begin(), bodies.end());
  // Batches of four, the refused one halved down to its row.
  std::vector<std::string> want;
  for (auto [from, to] : std::vector<std::pair<int, int>>{
           {0, 4}, {4, 8}, {8, 12}, {8, 10}, {8, 9}, {9, 10}, {10, 12}, {12, 16}, {16, 20}, {20, 23}}) {
    std::string body = R"({"inputs":[)";
    for (int i = from; i < to; ++i)
      body += fmt::format(R"({}{{"email":"r{:02}","trace":"{}"}})", i > from ? "," : "", i, i - from);
    want.push_back(body + "]}");
  }
  EXPECT_EQ(bodies, want);
  EXPECT_EQ(out.totals.batches, 6);
  EXPECT_EQ(out.totals.accepted, 22);
  EXPECT_EQ(out.totals.rejected, 1);
  EXPECT_EQ(scalar(run.conn, "SELECT string_agg(key || ' ' || hash, ',' ORDER BY key) FROM _tarvo_destinations.sent"),
            "r00 9075fb5fa0837045ef4c625481a06fed,r01 767e8d817934e47fa36a4092d7cccf74,"
            "r02 7d526e901aa5a3857702e7985fef6c58,r03 76878ecdb388985cca8ded0bca98d4c4,"
            "r04 8ec40437b4452d1b079e581e9b97f1b5,r05 3f33a9f403f81dc2479ad8e14c197037,"
            "r06 48101bc5316e7c0678e59a7bffc5f64b,r07 b44e2bfab56ddb07864c161871504faf,"
            "r08 1aed3fc42b6d3b526660b081d2efbfc2,r10 bb49e6315c94b311589e41e4ce924f4b,"
            "r11 c87b06ddc04571944ab71c9913e06b1f,r12 0155558a0eb718989f3eb0e6dc8830ae,"
            "r13 1c79fa21a14b5a3c1ca18eb24bcb45a6,r14 25912f61e1c1cc78c57c68a0deec3b8f,"
            "r15 a9a4daa2b601b255310a7d1446b41bf1,r16 74ed5853d5c3556cf5d7b871b147058e,"
            "r17 ea4de8100aa0a3a4ecaccf66f4544af7,r18 32ae76632b44c444e0d8f2d23b085d7e,"
            "r19 5d637a759adf2e78cb05c4827c8592da,r20 146cd19b5aed258b692bc0ab7bc0f46f,"
            "r21 e133c35ecbbadd2e15919e66ba9d72b5,r22 773c0439d6ea758f3787b80a012ec488");
  EXPECT_EQ(scalar(run.conn,
                   "SELECT string_agg(key || ' ' || attempts || ' ' || kind || ' ' || code || ' ' || run_id, ',') "
                   "FROM _tarvo_destinations.rejected"),
            "r09 1 data 400 job1");
  auto again = run.go(hash_diff);
  ASSERT_FALSE(again.stop) << again.stop->error.message;
  EXPECT_EQ(again.totals.counts.pending, 1u);
}

TEST(DeliveryRun, FailedCommitKeepsTheCursorBelowItsRows) {
  Delivering run(file_text("", "safe", "{rows: 1}"));
  exec(run.conn, "DELETE FROM people");
  exec(run.conn, "INSERT INTO people VALUES ('a', 1), ('b', 2), ('c', 3), ('d', 4)");
  ASSERT_TRUE(rows::ensure_state(run.conn));
  // A cursor table that refuses the cursor past 'b' makes that commit fail.
  exec(run.conn, "DROP TABLE _tarvo_destinations.cursors");
  exec(run.conn,
       "CREATE TABLE _tarvo_destinations.cursors (sync_id VARCHAR PRIMARY KEY, value VARCHAR CHECK (value <> '2'), "
       "saved_at TIMESTAMP)");
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  const char* incremental =
      R"({"object":"contacts","mode":"incremental","cursor":"updated","mapping":{"email":{"column":"email"}}})";
  auto out = run.go(incremental);
  ASSERT_TRUE(out.stop);
  EXPECT_TRUE(out.stop->error.message.starts_with("Could not save what was sent: ")) << out.stop->error.message;
  EXPECT_EQ(scalar(run.conn, "SELECT value FROM _tarvo_destinations.cursors"), "1");
  exec(run.conn, "CREATE TABLE kept AS SELECT * FROM _tarvo_destinations.cursors");
  exec(run.conn, "DROP TABLE _tarvo_destinations.cursors");
  exec(run.conn,
       "CREATE TABLE _tarvo_destinations.cursors (sync_id VARCHAR PRIMARY KEY, value VARCHAR, saved_at TIMESTAMP)");
  exec(run.conn, "INSERT INTO _tarvo_destinations.cursors SELECT * FROM kept");
  auto again = run.go(incremental);
  ASSERT_FALSE(again.stop) << again.stop->error.message;
  EXPECT_EQ(again.totals.counts.pending, 3u);
  EXPECT_EQ(scalar(run.conn, "SELECT value FROM _tarvo_destinations.cursors"), "4");
}

TEST(DeliveryRun, RecordedRowsReplaceWhatWasOnRecordForTheirKeys) {
  Delivering run(file_text("    response: {rejected: {path: errors, index: trace, message: message}}\n"));
  run.provider.script([](const test_support::Call& c) {
    if (holds(c.body, "c")) return test_support::Reply::json(400, R"({"message":"bad email"})");
    return test_support::Reply::json(200, "{}");
  });
  const char* hash_diff = R"({"object":"contacts","mode":"hash_diff","mapping":{"email":{"column":"email"}}})";
  const std::string sent = "SELECT string_agg(key || ' ' || hash, ',' ORDER BY key) FROM _tarvo_destinations.sent";
  auto first = run.go(hash_diff);
  ASSERT_FALSE(first.stop) << first.stop->error.message;
  EXPECT_EQ(scalar(run.conn, "SELECT string_agg(key, ',') FROM _tarvo_destinations.rejected"), "c");
  const std::string recorded = scalar(run.conn, sent).value_or("");
  // Next run: a stale hash on record for a, the refused c now taken, and a
  // new row f; every key keeps one row with its own hash, c's refusal goes.
  exec(run.conn, "UPDATE _tarvo_destinations.sent SET hash = 'stale' WHERE key = 'a'");
  exec(run.conn, "INSERT INTO people (email) VALUES ('f')");
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto second = run.go(hash_diff);
  ASSERT_FALSE(second.stop) << second.stop->error.message;
  EXPECT_EQ(second.totals.counts.pending, 3u);
  EXPECT_EQ(second.totals.accepted, 3);
  EXPECT_EQ(scalar(run.conn, sent),
            "a 259f0ed69b9f2f539943bfe2927131f0,b c485ceb1575a0fa0a199570a52033f4d,"
            "c 92572c4877b42ebc2a28e8ef2aaa9fb6,d 2088b4d6df6401ad90c4627cddbb0ec4,"
            "e c3943201bbf35acafa963a2d3f520b46,f e27925a51476bcf2d0032d11c60728c7");
  EXPECT_EQ(scalar(run.conn, "SELECT count(*) FROM _tarvo_destinations.rejected"), "0");
  EXPECT_EQ(recorded,
            "a 259f0ed69b9f2f539943bfe2927131f0,b c485ceb1575a0fa0a199570a52033f4d,"
            "d 2088b4d6df6401ad90c4627cddbb0ec4,e c3943201bbf35acafa963a2d3f520b46");
}

TEST(DeliveryRun, KeyRefusedThenTakenInOneRunLeavesNoRefusal) {
  // Full refresh sends both rows of a key given twice, one batch each: the
  // first is refused, the second taken, which clears the refusal.
  Delivering run(file_text("", "safe", "{rows: 1}"), "('a'), ('a'), ('b')");
  std::atomic<int> calls{0};
  run.provider.script([&calls](const test_support::Call&) {
    if (calls++ == 0) return test_support::Reply::json(400, R"({"message":"bad email"})");
    return test_support::Reply::json(200, "{}");
  });
  auto out = run.go(kFull);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(out.totals.accepted, 2);
  EXPECT_EQ(out.totals.rejected, 1);
  EXPECT_EQ(scalar(run.conn, "SELECT count(*) FROM _tarvo_destinations.rejected"), "0");
}

namespace {

// The wave pins: an object of two required fields, sent three rows a
// request, four requests at once, out of pages of 24 rows.
std::string waves_file(std::string_view resend) {
  return fmt::format(
      "{}objects:\n"
      "  contacts:\n"
      "    label: Contacts\n"
      "    modes: [hash_diff, full_refresh, incremental]\n"
      "    resend: {}\n"
      "    key: email\n"
      "    fields: {{email: {{label: Email, required: true}}, name: {{label: Name, required: true}}}}\n"
      "    batch: {{rows: 3, parallel: 4}}\n"
      "    request: {{method: POST, url: /batch}}\n"
      "    body: {{rows_at: inputs, row: {{email: {{field: email}}, name: {{field: name}}, trace: {{position: "
      "true}}}}}}\n",
      kTop, resend);
}

// A row of the pins as "email name", its name "-" when it has none.
using PinRow = std::string;

std::vector<PinRow> numbered(int from, int to) {
  std::vector<PinRow> out;
  for (int i = from; i < to; ++i) out.push_back(fmt::format("r{:02} n{:02}", i, i));
  return out;
}

std::string body_of(const std::vector<PinRow>& rows) {
  std::string body = R"({"inputs":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto space = rows[i].find(' ');
    body += fmt::format(R"({}{{"email":"{}","name":"{}","trace":"{}"}})", i ? "," : "", rows[i].substr(0, space),
                        rows[i].substr(space + 1), i);
  }
  return body + "]}";
}

// The bodies of consecutive rows `per` at a time.
std::vector<std::string> bodies_of(const std::vector<PinRow>& rows, std::size_t per = 3) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows.size(); i += per)
    out.push_back(body_of({rows.begin() + static_cast<std::ptrdiff_t>(i),
                           rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + per))}));
  return out;
}

// The keys a body names, in its order.
std::vector<std::string> keys_in(const std::string& body) {
  std::vector<std::string> out;
  Json parsed = Json::parse(body);
  for (const auto& row : parsed["inputs"]) out.push_back(row["email"].get<std::string>());
  return out;
}

struct WavePin {
  const char* name;
  const char* resend;
  const char* settings;
  std::string people;  // (email, name, updated) rows
  std::function<test_support::Reply(const test_support::Call&)> answer;
  // Every body sent, in an order each key's bodies were sent in.
  std::vector<std::string> bodies;
  std::string sent;      // the keys recorded as sent, by key (changed rows only)
  std::string rejected;  // key kind code message, by key
  std::optional<std::string> cursor;
  std::optional<std::string> stop;
  std::string totals;  // sent accepted rejected unknown batches skipped
  std::vector<std::string> lines;
};

template <class... Parts>
std::vector<std::string> joined(const Parts&... parts) {
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

std::string people_of(int from, int to, std::string_view updated, const std::vector<int>& nameless = {}) {
  std::string out;
  for (int i = from; i < to; ++i) {
    const bool none = std::find(nameless.begin(), nameless.end(), i) != nameless.end();
    out += fmt::format("{}('r{:02}', {}, {})", out.empty() ? "" : ", ", i,
                       none ? std::string("NULL") : fmt::format("'n{:02}'", i), fmt::format(fmt::runtime(updated), i));
  }
  return out;
}

test_support::Reply refuse_with(const test_support::Call& c, std::initializer_list<std::string_view> emails,
                                int status) {
  for (auto e : emails)
    if (holds(c.body, e)) return test_support::Reply::json(status, R"({"message":"bad"})");
  return test_support::Reply::json(200, "{}");
}

std::vector<WavePin> wave_pins() {
  std::vector<WavePin> out;
  {
    // Changed rows: r20 has no name (skipped); the requests holding r13 and
    // r40 are refused and halved down to them.
    auto page1 = numbered(0, 24);
    page1.erase(page1.begin() + 20);
    WavePin pin{.name = "changed rows with refusals and a skipped row",
                .resend = "safe",
                .settings = R"({"object":"contacts","mode":"hash_diff","mapping":{"email":{"column":"email"},)"
                            R"("name":{"column":"name"}}})",
                .people = people_of(0, 60, "{}", {20}),
                .answer =
                    [](const test_support::Call& c) {
                      return refuse_with(c, {"r13", "r40"}, 400);
                    },
                .bodies = joined(bodies_of(page1), bodies_of(numbered(24, 48)), bodies_of(numbered(48, 60)),
                                 bodies_of(numbered(12, 13)), bodies_of(numbered(13, 15)), bodies_of(numbered(13, 14)),
                                 bodies_of(numbered(14, 15)), bodies_of(numbered(39, 40)), bodies_of(numbered(40, 42)),
                                 bodies_of(numbered(40, 41)), bodies_of(numbered(41, 42))),
                .rejected = R"(r13 data 400 Acme returned 400: {"message":"bad"},r40 data 400 Acme returned 400: )"
                            R"({"message":"bad"})",
                .totals = "59 57 2 0 20 missing Name=1",
                .lines = {"info Acme Contacts: 60 of 60 rows to send (Changed rows).",
                          R"(warn Acme Contacts: rejected r13: Acme returned 400: {"message":"bad"})",
                          "warn Acme Contacts: 57 accepted, 2 rejected, 1 skipped."}};
    for (int i = 0; i < 60; ++i)
      if (i != 13 && i != 20 && i != 40) pin.sent += fmt::format("{}r{:02}", pin.sent.empty() ? "" : ",", i);
    out.push_back(std::move(pin));
  }
  {
    // Incremental, two rows a cursor value: the request holding r31, in the
    // third wave, is refused for its credentials; the wave's other requests
    // are recorded, the cursor moves past the requests before it only, and
    // no later wave goes.
    WavePin pin{.name = "incremental stopped in its third wave",
                .resend = "safe",
                .settings = R"({"object":"contacts","mode":"incremental","cursor":"updated","mapping":)"
                            R"({"email":{"column":"email"},"name":{"column":"name"}}})",
                .people = people_of(0, 60, "{} // 2"),
                .answer = [](const test_support::Call& c) { return refuse_with(c, {"r31"}, 401); },
                .bodies = bodies_of(numbered(0, 36)),
                .cursor = "14",
                .stop = R"(credentials Acme returned 401: {"message":"bad"})",
                .totals = "33 33 0 0 12 ",
                .lines = {"info Acme Contacts: 60 of 60 rows to send (Incremental).",
                          "warn Acme Contacts: 33 accepted, 0 rejected, 0 skipped.",
                          R"(warn Acme Contacts: stopped: Acme returned 401: {"message":"bad"})"}};
    out.push_back(std::move(pin));
  }
  {
    // A dropped connection of an object that must not be sent twice: the
    // request's rows may have arrived, and the run goes on.
    WavePin pin{.name = "full refresh with a request that may have arrived",
                .resend = "unsafe",
                .settings = R"({"object":"contacts","mode":"full_refresh","mapping":{"email":{"column":"email"},)"
                            R"("name":{"column":"name"}}})",
                .people = people_of(0, 60, "{}"),
                .answer =
                    [](const test_support::Call& c) {
                      if (holds(c.body, "r07")) return test_support::Reply{.hang_up = true};
                      return test_support::Reply::json(200, "{}");
                    },
                .bodies = bodies_of(numbered(0, 60)),
                .rejected =
                    "r06 unknown - May have arrived,r07 unknown - May have arrived,r08 unknown - May have "
                    "arrived",
                .totals = "60 57 0 3 20 ",
                .lines = {"info Acme Contacts: 60 of 60 rows to send (Full refresh).",
                          "warn Acme Contacts: 57 accepted, 0 rejected, 0 skipped, 3 unknown."}};
    out.push_back(std::move(pin));
  }
  {
    // Incremental with a key given twice, far apart: its first row is
    // refused, its second taken, which leaves no refusal on record.
    std::vector<PinRow> page1 = numbered(0, 23);
    page1.insert(page1.begin() + 2, "dup old");
    std::vector<PinRow> page2 = numbered(23, 26);
    page2.push_back("dup new");
    for (auto& r : numbered(26, 30)) page2.push_back(r);
    WavePin pin{.name = "incremental with a key refused then taken",
                .resend = "safe",
                .settings = R"({"object":"contacts","mode":"incremental","cursor":"updated","mapping":)"
                            R"({"email":{"column":"email"},"name":{"column":"name"}}})",
                .people = people_of(0, 30, "{} * 2") + ", ('dup', 'old', 3), ('dup', 'new', 51)",
                .answer =
                    [](const test_support::Call& c) {
                      if (c.body.find(R"("name":"old")") != std::string::npos)
                        return test_support::Reply::json(400, R"({"message":"bad"})");
                      return test_support::Reply::json(200, "{}");
                    },
                .bodies = joined(bodies_of(page1),
                                 std::vector{body_of({"r00 n00"}), body_of({"r01 n01", "dup old"}),
                                             body_of({"r01 n01"}), body_of({"dup old"})},
                                 bodies_of(page2)),
                .cursor = "58",
                .totals = "32 31 1 0 11 ",
                .lines = {"info Acme Contacts: 32 of 32 rows to send (Incremental).",
                          R"(warn Acme Contacts: rejected dup: Acme returned 400: {"message":"bad"})",
                          "warn Acme Contacts: 31 accepted, 1 rejected, 0 skipped."}};
    out.push_back(std::move(pin));
  }
  return out;
}

}  // namespace

TEST(DeliveryRun, ParallelWavesSendAndRecordTheirRowsAsPinned) {
  for (auto& pin : wave_pins()) {
    SCOPED_TRACE(pin.name);
    Delivering run(waves_file(pin.resend));
    exec(run.conn, "DROP TABLE people");
    exec(run.conn, "CREATE TABLE people (email VARCHAR, name VARCHAR, updated BIGINT)");
    exec(run.conn, fmt::format("INSERT INTO people VALUES {}", pin.people));
    run.provider.script(pin.answer);
    auto out = run.go(pin.settings);
    if (pin.stop) {
      ASSERT_TRUE(out.stop);
      EXPECT_EQ(fmt::format("{} {}", kind_text(out.stop->kind), out.stop->error.message), *pin.stop);
    } else {
      ASSERT_FALSE(out.stop) << out.stop->error.message;
    }
    // The same bodies as a set, and each key's in the same order.
    std::vector<std::string> sent_bodies;
    for (const auto& c : run.provider.calls()) sent_bodies.push_back(c.body);
    auto sorted_sent = sent_bodies, sorted_want = pin.bodies;
    std::sort(sorted_sent.begin(), sorted_sent.end());
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(sorted_sent, sorted_want);
    auto per_key = [](const std::vector<std::string>& bodies) {
      std::map<std::string, std::vector<std::string>> out;
      for (const auto& b : bodies)
        for (const auto& k : keys_in(b)) out[k].push_back(b);
      return out;
    };
    EXPECT_EQ(per_key(sent_bodies), per_key(pin.bodies));
    // Each recorded key with the hash its pending row was selected with.
    EXPECT_EQ(scalar(run.conn, "SELECT coalesce(string_agg(key, ',' ORDER BY key), '') FROM _tarvo_destinations.sent"),
              pin.sent);
    EXPECT_EQ(scalar(run.conn,
                     "SELECT count(*) FROM _tarvo_destinations.sent s WHERE NOT EXISTS (SELECT 1 FROM __tarvo_pending "
                     "p WHERE p.__rkey = s.key AND p.__hash = s.hash AND p.__n = (SELECT max(__n) FROM "
                     "__tarvo_pending q WHERE q.__rkey = s.key AND q.__payload NOT LIKE '%\"old\"%'))"),
              "0");
    EXPECT_EQ(scalar(run.conn,
                     "SELECT coalesce(string_agg(key || ' ' || kind || ' ' || coalesce(code, '-') || ' ' || "
                     "CASE WHEN message LIKE 'May have arrived: %' THEN 'May have arrived' ELSE message END, ',' "
                     "ORDER BY key), '') FROM _tarvo_destinations.rejected"),
              pin.rejected);
    EXPECT_EQ(scalar(run.conn, "SELECT coalesce(max(value), '-') FROM _tarvo_destinations.cursors"),
              pin.cursor.value_or("-"));
    std::string skipped;
    for (const auto& [k, v] : out.totals.skipped) skipped += fmt::format("{}{}={}", skipped.empty() ? "" : ",", k, v);
    EXPECT_EQ(fmt::format("{} {} {} {} {} {}", out.totals.sent, out.totals.accepted, out.totals.rejected,
                          out.totals.unknown, out.totals.batches, skipped),
              pin.totals);
    EXPECT_EQ(run.lines, pin.lines);
  }
}

namespace {

// The page pins of Changed rows: fifty people sent three a request out of
// pages of fifteen rows, some of them on record before the run (two as
// they are, one with a stale hash, one parked, one refused once), one with
// no name (skipped), one key given twice.
struct PagePin {
  const char* name;
  std::uint64_t parallel;
  bool cursor;  // the sync orders by `updated` before the key
  int people;   // r00 ... before the key given twice
};

// The pending rows of the pin, as the run is to send them: every key but
// the two sent as they are and the parked one, by `updated` then key.
std::vector<std::string> page_pin_order(const PagePin& pin) {
  std::vector<std::pair<int, std::string>> rows;
  for (int i = 0; i < pin.people; ++i)
    if (i != 3 && i != 4 && i != 7) rows.emplace_back(pin.cursor ? (i * 7) % 13 : 0, fmt::format("r{:02}", i));
  if (pin.people > 10) rows.emplace_back(pin.cursor ? 20 : 0, "twice");
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.second);
  return out;
}

}  // namespace

TEST(DeliveryRun, ChangedRowsGoPageByPageInSendOrderAsPinned) {
  const PagePin pins[] = {
      {"one at a time, four pages", 1, false, 50},
      {"one at a time, ordered by a cursor", 1, true, 50},
      {"two at a time", 2, false, 50},
      {"less than a page", 1, false, 9},
      {"exactly two pages", 1, false, 32},
  };
  for (const auto& pin : pins) {
    SCOPED_TRACE(pin.name);
    Delivering run(fmt::format(
        "{}objects:\n"
        "  contacts:\n"
        "    label: Contacts\n"
        "    modes: [hash_diff]\n"
        "    resend: safe\n"
        "    key: email\n"
        "    fields: {{email: {{label: Email, required: true}}, name: {{label: Name, required: true}}}}\n"
        "    batch: {{rows: 3, parallel: {}}}\n"
        "    request: {{method: POST, url: /batch}}\n"
        "    body: {{rows_at: inputs, row: {{email: {{field: email}}, name: {{field: name}}, trace: {{position: "
        "true}}}}}}\n",
        kTop, pin.parallel));
    exec(run.conn, "DROP TABLE people");
    exec(run.conn, "CREATE TABLE people (email VARCHAR, name VARCHAR, updated BIGINT)");
    exec(run.conn,
         fmt::format("INSERT INTO people SELECT 'r' || lpad(CAST(i AS VARCHAR), 2, '0'), CASE WHEN i = 20 THEN NULL "
                     "ELSE 'n' || lpad(CAST(i AS VARCHAR), 2, '0') END, (i * 7) % 13 FROM range({}) t(i)",
                     pin.people));
    if (pin.people > 10) exec(run.conn, "INSERT INTO people VALUES ('twice', 'old', 1), ('twice', 'new', 20)");
    const std::string settings_json = fmt::format(
        R"({{"object":"contacts","mode":"hash_diff",{}"mapping":{{"email":{{"column":"email"}},"name":{{"column":"name"}}}}}})",
        pin.cursor ? R"("cursor":"updated",)" : "");
    // What was on record, with the hashes this selection gives.
    const auto& object = run.file.objects[0].second;
    ASSERT_TRUE(rows::select(run.conn, "s1", object, settings(settings_json), {"main", "people"}));
    exec(run.conn,
         "INSERT INTO _tarvo_destinations.sent (sync_id, key, hash, sent_at) SELECT 's1', __rkey, CASE WHEN __rkey = "
         "'r05' THEN 'stale' ELSE __hash END, TIMESTAMP '2024-01-01' FROM __tarvo_pending WHERE __rkey IN ('r03', "
         "'r04', 'r05')");
    exec(run.conn,
         "INSERT INTO _tarvo_destinations.rejected (sync_id, key, hash, attempts, kind, message, run_id, rejected_at) "
         "SELECT 's1', __rkey, __hash, CASE WHEN __rkey = 'r07' THEN 3 ELSE 1 END, 'data', 'no', 'run', TIMESTAMP "
         "'2024-01-01' FROM __tarvo_pending WHERE __rkey IN ('r07', 'r08')");
    ASSERT_TRUE(rows::select(run.conn, "s1", object, settings(settings_json), {"main", "people"}));
    const std::string staged_sql =
        "SELECT count(*) || ' ' || coalesce(string_agg(concat_ws('|', __n, __rkey, coalesce(CAST(__cursor AS "
        "VARCHAR), '-'), __hash, CAST(__payload AS VARCHAR), coalesce(__left_out, '-')), chr(10) ORDER BY __n), '') "
        "FROM __tarvo_pending";
    const auto staged = scalar(run.conn, staged_sql);

    auto out = run.go(settings_json);
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    // The bodies: each page's rows three a request, the skipped row left
    // out, a page's last request holding what is left of it.
    const auto order = page_pin_order(pin);
    std::vector<std::string> want;
    for (std::size_t page = 0; page < order.size(); page += 15) {
      std::vector<PinRow> rows_of_page;
      for (std::size_t i = page; i < std::min(order.size(), page + 15); ++i) {
        if (order[i] == "r20") continue;
        rows_of_page.push_back(order[i] == "twice" ? "twice new" : fmt::format("{} n{}", order[i], order[i].substr(1)));
      }
      for (auto& b : bodies_of(rows_of_page)) want.push_back(std::move(b));
    }
    std::vector<std::string> sent_bodies;
    for (const auto& c : run.provider.calls()) sent_bodies.push_back(c.body);
    if (pin.parallel == 1) {
      EXPECT_EQ(sent_bodies, want);
    } else {
      std::sort(sent_bodies.begin(), sent_bodies.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(sent_bodies, want);
    }
    // The run staged the same rows, and recorded every one it sent with its
    // hash; the parked row stays parked, the refusal of a row taken goes.
    EXPECT_EQ(scalar(run.conn, staged_sql), staged);
    std::string sent_keys;
    for (int i = 0; i < pin.people; ++i)
      if (i != 7 && i != 20) sent_keys += fmt::format("{}r{:02}", sent_keys.empty() ? "" : ",", i);
    if (pin.people > 10) sent_keys += ",twice";
    EXPECT_EQ(scalar(run.conn, "SELECT string_agg(key, ',' ORDER BY key) FROM _tarvo_destinations.sent"), sent_keys);
    EXPECT_EQ(scalar(run.conn,
                     "SELECT count(*) FROM _tarvo_destinations.sent s LEFT JOIN __tarvo_pending p ON p.__rkey = s.key "
                     "WHERE p.__hash IS DISTINCT FROM s.hash AND s.key NOT IN ('r03', 'r04')"),
              "0");
    EXPECT_EQ(scalar(run.conn,
                     "SELECT string_agg(key || ' ' || attempts, ',' ORDER BY key) FROM _tarvo_destinations.rejected"),
              "r07 3");
    const auto to_send = static_cast<std::int64_t>(order.size());
    const std::int64_t skipped = pin.people > 20 ? 1 : 0;
    EXPECT_EQ(out.totals.sent, to_send - skipped);
    EXPECT_EQ(out.totals.accepted, to_send - skipped);
    EXPECT_EQ(rows::to_json(out.totals.counts).dump(),
              fmt::format(R"({{"input":{},"pending":{},"unchanged":2,"duplicates":{},"removed":0,"noKey":0,)"
                          R"("noCursor":0,"parked":1}})",
                          pin.people + (pin.people > 10 ? 2 : 0), to_send, pin.people > 10 ? 1 : 0));
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             fmt::format("info Acme Contacts: {} of {} rows to send (Changed rows).", to_send,
                                         pin.people + (pin.people > 10 ? 2 : 0)),
                             fmt::format("info Acme Contacts: {} accepted, 0 rejected, {} skipped, 2 unchanged.",
                                         to_send - skipped, skipped)}));
  }
}

namespace {

// The bodies a run of the page pins sends for the rows staged in
// __tarvo_pending: in __n order, fifteen rows a page, three a request, a
// page's last request holding what is left of it, a row without an e-mail
// or a name left out.
std::vector<std::string> bodies_of_staged(duck::Connection& conn) {
  const std::string rows =
      scalar(conn,
             "SELECT coalesce(string_agg(coalesce(json_extract_string(__payload, '$.f.email'), '-') || ' ' || "
             "coalesce(json_extract_string(__payload, '$.f.name'), '-'), ',' ORDER BY __n), '') FROM __tarvo_pending")
          .value_or("");
  std::vector<PinRow> all;
  for (std::size_t at = 0; at < rows.size();) {
    const auto end = std::min(rows.find(',', at), rows.size());
    all.push_back(rows.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> out;
  for (std::size_t page = 0; page < all.size(); page += 15) {
    std::vector<PinRow> kept;
    for (std::size_t i = page; i < std::min(all.size(), page + 15); ++i)
      if (!all[i].starts_with("- ") && !all[i].ends_with(" -")) kept.push_back(all[i]);
    for (auto& b : bodies_of(kept)) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

TEST(DeliveryRun, EveryModeSendsItsPagesInOrderAsPinned) {
  // Full refresh and Incremental over pages of fifteen rows, one request at
  // a time: a row given twice as it is, a row with no e-mail and one with
  // no name (both skipped), then a second run on the same connection over
  // other rows, which must send those and none staged before.
  struct Case {
    const char* name;
    const char* settings;
    const char* mode_label;
  };
  const Case cases[] = {
      {"full refresh",
       R"({"object":"contacts","mode":"full_refresh","mapping":{"email":{"column":"email"},"name":{"column":"name"}}})",
       "Full refresh"},
      {"incremental",
       R"({"object":"contacts","mode":"incremental","cursor":"updated","mapping":{"email":{"column":"email"},)"
       R"("name":{"column":"name"}}})",
       "Incremental"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Delivering run(waves_file("safe"));
    auto& object = run.file.objects[0].second;
    object.batch.parallel = 1;
    run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
    const std::string staged_sql =
        "SELECT count(*) || ' ' || coalesce(string_agg(concat_ws('|', __n, __rkey, coalesce(CAST(__cursor AS "
        "VARCHAR), '-'), __hash, CAST(__payload AS VARCHAR), coalesce(__left_out, '-')), chr(10) ORDER BY __n), '') "
        "FROM __tarvo_pending";
    struct Round {
      int from, to;
      std::int64_t pending, skipped;
      const char* cursor;
    };
    const Round rounds[] = {{0, 40, 44, 2, "12"}, {30, 75, 49, 2, "12"}};
    for (const auto& round : rounds) {
      SCOPED_TRACE(round.from);
      exec(run.conn, "DROP TABLE IF EXISTS people");
      exec(run.conn, "CREATE TABLE people (email VARCHAR, name VARCHAR, updated BIGINT)");
      exec(run.conn, fmt::format("INSERT INTO people VALUES {}, ('twice', 'same', 5), ('twice', 'same', 5), "
                                 "(NULL, 'nobody', 6), ('nameless', NULL, 7)",
                                 people_of(round.from, round.to, "({} * 7) % 13")));
      if (round.from > 0) exec(run.conn, "DELETE FROM _tarvo_destinations.cursors");
      const std::size_t calls_before = run.provider.call_count();
      run.lines.clear();
      ASSERT_TRUE(rows::select(run.conn, "s1", object, settings(c.settings), {"main", "people"}));
      const std::string staged = scalar(run.conn, staged_sql).value_or("");
      const auto want = bodies_of_staged(run.conn);
      // What the connection holds before the run is no row of it.
      exec(run.conn, "DELETE FROM __tarvo_pending WHERE __n > 20 OR __n % 4 = 0");

      auto out = run.go(c.settings);
      ASSERT_FALSE(out.stop) << out.stop->error.message;
      std::vector<std::string> sent_bodies;
      const auto calls = run.provider.calls();
      for (std::size_t i = calls_before; i < calls.size(); ++i) sent_bodies.push_back(calls[i].body);
      EXPECT_EQ(sent_bodies, want);
      EXPECT_EQ(scalar(run.conn, staged_sql), staged);
      EXPECT_EQ(staged.substr(0, staged.find(' ')), std::to_string(round.pending));
      EXPECT_EQ(out.totals.sent, round.pending - round.skipped);
      EXPECT_EQ(out.totals.accepted, round.pending - round.skipped);
      EXPECT_EQ(rows::to_json(out.totals.counts).dump(),
                fmt::format(R"({{"input":{},"pending":{},"unchanged":0,"duplicates":0,"removed":0,"noKey":0,)"
                            R"("noCursor":0,"parked":0}})",
                            round.pending, round.pending));
      EXPECT_EQ(scalar(run.conn, "SELECT coalesce(max(value), '-') FROM _tarvo_destinations.cursors"),
                std::string_view(c.settings).find("incremental") != std::string_view::npos ? round.cursor : "-");
      EXPECT_EQ(run.lines.front(), fmt::format("info Acme Contacts: {} of {} rows to send ({}).", round.pending,
                                               round.pending, c.mode_label));
    }
  }
}

TEST(DeliveryRun, RowsSentAsTheirTextAloneAreRecordedAsRendered) {
  // Bodies without a position mark: every row goes as its kept text.
  auto plain = [](std::string_view extra) {
    std::string t = file_text(extra);
    const std::string row = "row: {email: {field: email}, trace: {position: true}}";
    return t.replace(t.find(row), row.size(), "row: {email: {field: email}, tier: gold}");
  };
  struct Case {
    std::string file;
    std::string settings;
    std::string query;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {plain(""), kFull, "SELECT payload FROM _tarvo_destinations.rejected WHERE key = 'd'",
       R"({"email":"d","tier":"gold"})"},
      {plain("    remove: {request: {method: DELETE, url: /batch}}\n"),
       R"({"object":"contacts","mode":"hash_diff","mapping":{"email":{"column":"email"}}})",
       "SELECT payload FROM _tarvo_destinations.sent WHERE key = 'a'", R"({"f":{"email":"a"},"p":null})"},
      // Answers that name rows read the rows' values.
      {plain("    response: {rejected: {path: errors, matching: {answer: email, row: [email]}, message: message}}\n"),
       kFull, "SELECT message FROM _tarvo_destinations.rejected WHERE key = 'b'", "no b"},
  };
  for (const auto& c : cases) {
    Delivering run(c.file);
    run.provider.script([](const test_support::Call& call) {
      if (holds(call.body, "d")) return test_support::Reply::json(400, R"({"message":"bad email"})");
      if (holds(call.body, "b"))
        return test_support::Reply::json(200, R"({"errors":[{"email":"b","message":"no b"}]})");
      return test_support::Reply::json(200, "{}");
    });
    auto out = run.go(c.settings);
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    EXPECT_EQ(scalar(run.conn, c.query), c.recorded) << c.query;
    for (const auto& call : run.provider.calls())
      if (call.method == "POST") EXPECT_NE(call.body.find(R"("tier":"gold")"), std::string::npos);
  }
}

// A removal carries the row as it was sent: the sync's own steps made it so
// before it went, and are not taken to it a second time.
TEST(DeliveryRun, RemovalSendsTheRowAsItWasSent) {
  Delivering run(
      file_text("    remove: {request: {method: DELETE, url: /batch}}\n"
                "    operation: {label: Mode, choices: {replace: {label: Replace, remove_missing: true}}}\n"),
      "('a'), ('b')");
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  const char* settings =
      R"({"object":"contacts","mode":"hash_diff","mapping":{"email":{"column":"email","transforms":[)"
      R"({"op":"map_values","map":{"a":"a@x.com","b":"b@x.com"},"default":"other@x.com"},{"op":"split","delimiter":","}]}}})";
  auto first = run.go(settings);
  ASSERT_FALSE(first.stop) << first.stop->error.message;
  ASSERT_EQ(run.provider.call_count(), 1u);
  EXPECT_EQ(Json::parse(run.provider.calls()[0].body).dump(),
            R"({"inputs":[{"email":["a@x.com"],"trace":"0"},{"email":["b@x.com"],"trace":"1"}]})");
  exec(run.conn, "DELETE FROM people WHERE email = 'b'");
  auto second = run.go(settings);
  ASSERT_FALSE(second.stop) << second.stop->error.message;
  auto calls = run.provider.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(Json::parse(calls[1].body).dump(), R"({"inputs":[{"email":["b@x.com"],"trace":"0"}]})");
  EXPECT_EQ(second.totals.removals, 1);
}

// A date step over a time column reads the warehouse's own text of it: a
// fraction of a second or an offset left the value null, and a required
// field's row was never sent.
TEST(DeliveryRun, DateStepReadsTheWarehousesTimes) {
  struct Case {
    std::string type;
    std::string value;
    std::string sent;
  };
  for (const Case& c : {Case{"TIMESTAMP", "2024-03-01 01:30:00.5", "2024-03-01T01:30:00.500+00:00"},
                        Case{"TIMESTAMPTZ", "2024-03-01 03:30:00+02", "2024-03-01T01:30:00+00:00"},
                        Case{"TIMESTAMP", "2024-03-01 01:30:00", "2024-03-01T01:30:00+00:00"},
                        Case{"DATE", "2024-03-01", "2024-03-01T00:00:00+00:00"}}) {
    Delivering run(file_text(""), "('a')");
    exec(run.conn, "DROP TABLE people");
    exec(run.conn, fmt::format("CREATE TABLE people AS SELECT CAST('{}' AS {}) AS email", c.value, c.type));
    run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
    auto out =
        run.go(R"({"object":"contacts","mode":"full_refresh","mapping":{"email":{"column":"email","transforms":[)"
               R"({"op":"date_format","format":"iso8601"}]}}})");
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    ASSERT_EQ(run.provider.call_count(), 1u) << c.type << " " << c.value;
    EXPECT_EQ(Json::parse(run.provider.calls()[0].body)["inputs"][0]["email"], c.sent) << c.type << " " << c.value;
    EXPECT_EQ(out.totals.accepted, 1);
  }
}
