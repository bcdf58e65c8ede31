#include "engine/rates/rates.hpp"

#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/workspace/workspace.hpp"
#include "slog/slog.hpp"
#include "support/gzip.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace rates = tarvo_engine::rates;
namespace control = tarvo_engine::control;

std::string message_of(const std::expected<std::vector<rates::Rate>, errs::Error>& r) {
  return r ? "ok" : r.error().chain();
}

}  // namespace

TEST(RatesChoice, ChecksTheUsersCurrency) {
  const std::string listed =
      "AED, AUD, BRL, CAD, CHF, CNY, EUR, GBP, HKD, IDR, ILS, INR, JPY, KRW, KWD, MXN, NOK, NZD, RUB, SAR, SEK, SGD, "
      "THB, TRY, USD, ZAR";
  struct Case {
    const char* input;
    std::optional<std::string> code;
    std::string error;
  } cases[] = {
      {"EUR", "EUR", ""},
      {" eur\t", "EUR", ""},
      {"zar", "ZAR", ""},
      {"   ", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"XYZ", std::nullopt, "XYZ is not a currency qel has exchange rates for. Choose one of " + listed + "."},
      {" euro ", std::nullopt, "euro is not a currency qel has exchange rates for. Choose one of " + listed + "."},
  };
  for (const auto& c : cases) {
    auto got = rates::checked(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, c.code) << c.input;
    }
  }
  EXPECT_EQ(rates::cross_rates("EUR"),
            "(SELECT base.date, base.currency AS base_currency, target.currency AS target_currency,\n"
            "target.usd_rate / base.usd_rate AS exchange_rate\n"
            "FROM \"tarvo\".\"usd_exchange_rates\" AS base\n"
            "JOIN \"tarvo\".\"usd_exchange_rates\" AS target ON target.date = base.date\n"
            "WHERE target.currency = 'EUR' AND base.usd_rate > 0)");
}

TEST(RatesFile, ReadsEveryLineOrSaysWhichOneFailed) {
  const std::string good =
      "{\"date\":\"2026-12-01\",\"currency\":\"EUR\",\"usd_rate\":0.92,\"source\":\"ecb\"}\r\n"
      "\n"
      "  [\"2026-12-01\", \"JPY\", 151.5]  \n"
      "{\"date\":\"2026-12-02\",\"currency\":\"EUR\",\"usd_rate\":0.93}";
  auto plain = rates::parse(good);
  ASSERT_TRUE(plain) << plain.error().chain();
  ASSERT_EQ(plain->size(), 3u);
  EXPECT_EQ(plain->at(1), (rates::Rate{"JPY", 151.5, std::chrono::year{2026} / 12 / 1}));
  auto packed = rates::parse(test::gzip(good));
  ASSERT_TRUE(packed) << packed.error().chain();
  EXPECT_EQ(*packed, *plain);

  auto line = [](const char* currency, const char* rate) {
    return fmt::format("{{\"date\":\"2026-12-01\",\"currency\":\"{}\",\"usd_rate\":{}}}\n", currency, rate);
  };
  std::string ok = line("EUR", "0.9") + line("GBP", "0.8");
  const char* not_a_rate = "line 3 of the exchange rates file is not a currency's rate";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"third line lacks its rate", ok + "{\"date\":\"2026-12-01\",\"currency\":\"USD\"}\n",
       "line 3 of the exchange rates file: missing field `usd_rate` at line 1 column 38"},
      {"lower case", ok + line("usd", "1"), not_a_rate},
      {"two letters", ok + line("US", "1"), not_a_rate},
      {"four letters", ok + line("USDX", "1"), not_a_rate},
      {"a rate of 0", ok + line("USD", "0"), not_a_rate},
      {"a negative rate", ok + line("USD", "-1.5"), not_a_rate},
      {"a second rate for a day", ok + line("EUR", "0.95"),
       "line 3 of the exchange rates file gives EUR a second rate for 2026-12-01"},
      {"not a date", ok + "{\"date\":\"2026-13-01\",\"currency\":\"USD\",\"usd_rate\":1}\n",
       "line 3 of the exchange rates file: invalid value: string \"2026-13-01\", expected a calendar date as "
       "YYYY-MM-DD at line 1 column 20"},
      {"a key twice", ok + "{\"date\":\"2026-12-01\",\"currency\":\"USD\",\"currency\":\"EUR\",\"usd_rate\":1}\n",
       "line 3 of the exchange rates file: duplicate field `currency` at line 1 column 48"},
      {"more after the value", ok + "{\"date\":\"2026-12-01\",\"currency\":\"USD\",\"usd_rate\":1} 2\n",
       "line 3 of the exchange rates file: trailing characters at line 1 column 53"},
      {"blank lines only", "\n  \n\r\n", "the exchange rates file has no rates"},
      {"empty", "", "the exchange rates file has no rates"},
      {"not text", ok + "\xff\xfe", "the exchange rates file is not text: its bytes are not valid UTF-8"},
      {"damaged gzip", std::string("\x1f\x8b\x08\x00garbage", 11), "unpacking the exchange rates file: "},
      {"cut gzip", test::gzip(ok).substr(0, 20), "unpacking the exchange rates file: the gzip data ends early"},
  };
  for (const auto& c : cases) {
    auto got = message_of(rates::parse(c.bytes));
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error)) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.what;
    }
  }
  // The same rate given twice is the same conversion.
  auto repeated = rates::parse(ok + line("EUR", "0.9"));
  ASSERT_TRUE(repeated) << repeated.error().chain();
  EXPECT_EQ(repeated->size(), 3u);
}

TEST(RatesFile, RefusesMoreThan64MiBUnpackedWhereverTheCutWouldFall) {
  // Rows of 64 bytes end exactly at the limit: a cut there would read as a
  // whole file of the first million rates.
  const std::string even = "{\"date\":\"2026-12-01\",\"currency\":\"EUR\",\"usd_rate\":0.92000000000}\n";
  ASSERT_EQ(even.size(), 64u);
  for (const std::string& row :
       {even, std::string("{\"date\":\"2026-12-01\",\"currency\":\"EUR\",\"usd_rate\":0.92}\n")}) {
    std::string big;
    while (big.size() < rates::kMaxFile) big += row;
    big += "{\"date\":\"2026-12-31\",\"currency\":\"EUR\",\"usd_rate\":0.9}\n";
    EXPECT_EQ(message_of(rates::parse(test::gzip(big))), "The exchange rates file is larger than expected")
        << row.size();
  }
  // Exactly the limit unpacked is taken.
  std::string whole;
  while (whole.size() < rates::kMaxFile) whole += even;
  ASSERT_EQ(whole.size(), rates::kMaxFile);
  auto all = rates::parse(test::gzip(whole));
  ASSERT_TRUE(all) << all.error().chain();
  EXPECT_EQ(all->size(), rates::kMaxFile / 64);
}

TEST(RatesFile, ReadsEveryMemberOfAFilePackedInParts) {
  // gzip reads concatenated members as one file (RFC 1952, section 2.2).
  const std::string first = "{\"date\":\"2026-12-01\",\"currency\":\"EUR\",\"usd_rate\":0.92}\n";
  const std::string second = "{\"date\":\"2026-12-02\",\"currency\":\"EUR\",\"usd_rate\":0.93}\n";
  auto both = rates::parse(test::gzip(first) + test::gzip(second) + test::gzip(""));
  ASSERT_TRUE(both) << both.error().chain();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].usd_rate, 0.93);
  // A second member cut short is a file cut short.
  EXPECT_EQ(message_of(rates::parse(test::gzip(first) + test::gzip(second).substr(0, 20))),
            "unpacking the exchange rates file: the gzip data ends early");
}

namespace {

// A one-thread HTTP server on 127.0.0.1 that answers each request with the
// reply the test chose for it and keeps every request head.
class RatesServer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds before_head{0};
    std::optional<std::size_t> stall_after;  // send this much body, then nothing more
  };

  std::string url() const { return server_.base() + "/usd.jsonl.gz"; }
  void reply(Reply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // The value of a header of the last request, or nothing.
  std::optional<std::string> last_header(std::string_view name) {
    auto all = heads();
    if (all.empty()) return std::nullopt;
    auto key = "\r\n" + std::string(name) + ": ";
    auto at = all.back().find(key);
    if (at == std::string::npos) return std::nullopt;
    auto from = at + key.size();
    return all.back().substr(from, all.back().find("\r\n", from) - from);
  }

 private:
  // Waits, but no longer than the client stays: a client that gave up
  // frees the server for the next request.
  void pause(int c, std::chrono::milliseconds most) {
    for (auto end = std::chrono::steady_clock::now() + most;
         !server_.stopping() && std::chrono::steady_clock::now() < end;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        char byte;
        if (::recv(c, &byte, 1, MSG_PEEK) <= 0) return;
      }
    }
  }
  void send_all(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    Reply r;
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
      r = reply_;
    }
    pause(c, r.before_head);
    std::string out =
        fmt::format("HTTP/1.1 {} Answer\r\nContent-Length: {}\r\nConnection: close\r\n", r.status, r.body.size());
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    send_all(c, out);
    if (r.stall_after) {
      send_all(c, std::string_view(r.body).substr(0, *r.stall_after));
      pause(c, 3000ms);
    } else {
      send_all(c, r.body);
    }
  }

  std::mutex mutex_;
  Reply reply_;
  std::vector<std::string> heads_;
  // Last, so its thread starts after and is joined before what serve() uses.
  test::LoopbackServer server_{[this](int c) { serve(c); }};
};

const std::string kFile =
    "{\"date\":\"2026-12-01\",\"currency\":\"EUR\",\"usd_rate\":0.92}\n"
    "{\"date\":\"2026-12-01\",\"currency\":\"GBP\",\"usd_rate\":0.79}\n"
    "{\"date\":\"2026-12-02\",\"currency\":\"EUR\",\"usd_rate\":0.93}\n";
const char* kStamp = "Tue, 01 Dec 2026 06:00:00 GMT";

class RatesRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = std::move(*tarvo_engine::workspace::Workspace::open({folder_.path()}));
    client_ = std::move(*tarvo_engine::http_client::Client::create({.user_agent = "TarvoLocal/test"}));
    db().set_clock([this] { return now_; });
  }
  control::ControlDb& db() { return workspace_->control(); }
  rates::Env env() {
    rates::Env e{.db = db(), .workspace = *workspace_, .client = client_, .address = server_.url()};
    e.time_limit = 10s;
    e.clock = [this] { return now_; };
    e.rebuild_models = [this]() -> std::expected<void, errs::Error> {
      ++rebuilds_;
      if (models_fail_) return std::unexpected(errs::Error("the Ads model is missing"));
      return control::set_setting(db(), "ads_reporting_currency", rates::stamp(db())->value_or(""));
    };
    return e;
  }
  std::optional<std::string> setting(const char* key) { return control::setting(db(), key).value(); }
  void set(const char* key, const char* value) { ASSERT_TRUE(control::set_setting(db(), key, value)); }
  std::string table() {
    auto reader = workspace_->reader();
    auto r = reader->query(
        "SELECT coalesce(string_agg(CAST(date AS VARCHAR) || ' ' || currency || ' ' || CAST(usd_rate AS VARCHAR), "
        "', ' ORDER BY date, currency), '') FROM tarvo.usd_exchange_rates");
    if (!r) return "no table";
    return r->text(0, 0)->value_or("");
  }
  void serve_file(std::optional<std::string> stamp = kStamp) {
    RatesServer::Reply r{.body = test::gzip(kFile)};
    if (stamp) r.headers.push_back({"Last-Modified", *stamp});
    server_.reply(std::move(r));
  }

  test::TempDir folder_;
  std::unique_ptr<tarvo_engine::workspace::Workspace> workspace_;
  std::shared_ptr<tarvo_engine::http_client::Client> client_;
  RatesServer server_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + 10h + 5min + 58s;
  int rebuilds_ = 0;
  bool models_fail_ = false;
};

const char* kStored = "2026-12-01 EUR 0.92, 2026-12-01 GBP 0.79, 2026-12-02 EUR 0.93";

}  // namespace

TEST_F(RatesRefresh, IsDueDailyHourlyAfterAFailureAndOnlyWithACurrency) {
  struct Case {
    const char* what;
    const char* currency;
    std::optional<std::string> checked;
    bool failed;
    bool due;
  } cases[] = {
      {"no currency", nullptr, std::nullopt, false, false},
      {"a code in lower case", "eur", std::nullopt, false, false},
      {"never checked", "EUR", std::nullopt, false, true},
      {"unreadable check time", "EUR", "yesterday", false, true},
      {"23 h 59 min ago", "EUR", "2026-12-12T10:06:58Z", false, false},
      {"24 h ago", "EUR", "2026-12-12T10:05:58Z", false, true},
      {"59 min after a failure", "EUR", "2026-12-13T09:06:58Z", true, false},
      {"60 min after a failure", "EUR", "2026-12-13T09:05:58Z", true, true},
      {"checked in the future", "EUR", "2026-12-13T11:00:00Z", false, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(control::clear_setting(db(), "reporting_currency"));
    ASSERT_TRUE(control::clear_setting(db(), "rates_checked_at"));
    ASSERT_TRUE(control::clear_setting(db(), "rates_failed"));
    if (c.currency) set("reporting_currency", c.currency);
    if (c.checked) set("rates_checked_at", c.checked->c_str());
    if (c.failed) set("rates_failed", "");
    EXPECT_EQ(rates::due(db(), now_).value(), c.due) << c.what;
    EXPECT_EQ(rates::rates_refresh_due(db(), false, now_).value(), c.due) << c.what;
  }
  // At once after a first choice, whatever the check's age, until a file is stored.
  set("rates_checked_at", "2026-12-13T10:00:00Z");
  EXPECT_TRUE(rates::rates_refresh_due(db(), true, now_).value());
  set("rates_last_modified", kStamp);
  EXPECT_FALSE(rates::rates_refresh_due(db(), true, now_).value());
}

TEST_F(RatesRefresh, ReportsWhetherTheCurrencyChanged) {
  struct Case {
    const char* what;
    const char* stored;
    std::optional<std::string> chosen;
    bool changed;
  } cases[] = {
      {"the same code", "EUR", "EUR", false},         {"another code", "EUR", "GBP", true},
      {"after an unlisted code", "XYZ", "EUR", true}, {"cleared, never set", nullptr, std::nullopt, false},
      {"cleared", "EUR", std::nullopt, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(control::clear_setting(db(), "reporting_currency"));
    if (c.stored) set("reporting_currency", c.stored);
    EXPECT_EQ(rates::set_reporting_currency(db(), c.chosen).value(), c.changed) << c.what;
    EXPECT_EQ(setting("reporting_currency"), c.chosen) << c.what;
  }
}

TEST_F(RatesRefresh, StoresAFileThenSendsItsStampAndKeepsAnUnchangedOne) {
  set("reporting_currency", "EUR");
  serve_file();
  slog::Capture cap;
  rates::apply(env(), false);
  EXPECT_EQ(table(), kStored);
  EXPECT_EQ(setting("rates_last_modified"), kStamp);
  EXPECT_EQ(setting("rates_checked_at"), "2026-12-13T10:05:58Z");
  EXPECT_EQ(setting("rates_failed"), std::nullopt);
  EXPECT_EQ(cap.count("exchange rates downloaded"), 1u);
  EXPECT_EQ(server_.last_header("If-Modified-Since"), std::nullopt);
  EXPECT_EQ(rebuilds_, 1);  // the new stamp converts the Ads
  EXPECT_EQ(setting("ads_reporting_currency"), std::string("EUR|") + kStamp);

  // A day later the server says nothing changed.
  now_ += 24h;
  set("rates_failed", "an earlier failure");
  server_.reply({.status = 304});
  rates::apply(env(), false);
  EXPECT_EQ(server_.last_header("If-Modified-Since"), kStamp);
  EXPECT_EQ(setting("rates_checked_at"), "2026-12-14T10:05:58Z");
  EXPECT_EQ(setting("rates_failed"), std::nullopt);
  EXPECT_EQ(setting("rates_last_modified"), kStamp);
  EXPECT_EQ(table(), kStored);
  EXPECT_EQ(rebuilds_, 1);

  // A server that sends the same file again, with no stamp of its own,
  // changes nothing either.
  now_ += 24h;
  serve_file(std::nullopt);
  rates::apply(env(), false);
  EXPECT_EQ(setting("rates_last_modified"), kStamp);
  EXPECT_EQ(rebuilds_, 1);

  // A server that ignores If-Modified-Since and sends changed rates under
  // its old stamp: the rates are new, and the Ads are converted with them.
  now_ += 24h;
  server_.reply({.headers = {{"Last-Modified", kStamp}},
                 .body = test::gzip("{\"date\":\"2026-12-01\",\"currency\":\"EUR\",\"usd_rate\":0.5}\n")});
  rates::apply(env(), false);
  EXPECT_EQ(table(), "2026-12-01 EUR 0.5");
  EXPECT_EQ(setting("rates_last_modified"), kStamp);
  EXPECT_EQ(rebuilds_, 2);
}

TEST_F(RatesRefresh, AFileWithoutAStampIsStampedWithItsStoreTimeSentBackAsAnHttpDate) {
  set("reporting_currency", "EUR");
  serve_file(std::nullopt);
  rates::apply(env(), true);
  EXPECT_EQ(setting("rates_last_modified"), "2026-12-13T10:05:58Z");
  now_ += 25h;
  server_.reply({.status = 304});
  rates::apply(env(), false);
  EXPECT_EQ(server_.last_header("If-Modified-Since"), "Sun, 13 Dec 2026 10:05:58 GMT");
}

TEST_F(RatesRefresh, RecordsEachFailureAndKeepsTheRatesItHas) {
  set("reporting_currency", "EUR");
  serve_file();
  rates::apply(env(), false);
  ASSERT_EQ(table(), kStored);

  std::string big(rates::kMaxFile + 1, 'x');
  std::string exact(rates::kMaxFile, ' ');
  struct Case {
    const char* what;
    RatesServer::Reply reply;
    std::string failed;  // a text that ends with ": " is a prefix
  } cases[] = {
      {"a server error", {.status = 503, .body = "busy"}, "The exchange rates' server answered 503"},
      {"a redirect loop's end", {.status = 404}, "The exchange rates' server answered 404"},
      {"over 64 MiB", {.body = big}, "The exchange rates file is larger than expected"},
      {"exactly 64 MiB of blanks", {.body = exact}, "the exchange rates file has no rates"},
      {"slower than the limit",
       {.body = test::gzip(kFile), .before_head = 3000ms},
       "The exchange rates could not be reached: "},
      {"stops mid-body", {.body = test::gzip(kFile), .stall_after = 10}, "The exchange rates stopped mid-download: "},
      {"a line that does not read",
       {.body = "{\"date\":\"2026-12-03\",\"currency\":\"EUR\"}\n"},
       "line 1 of the exchange rates file: missing field `usd_rate` at line 1 column 38"},
  };
  for (const auto& c : cases) {
    now_ += 25h;
    server_.reply(c.reply);
    slog::Capture cap;
    // A short limit for the answers that never finish, a roomy one for the
    // rest, so a busy machine cannot turn a large answer into a time-out.
    auto e = env();
    if (c.reply.before_head > 0ms || c.reply.stall_after) e.time_limit = 300ms;
    rates::apply(e, false);
    auto failed = setting("rates_failed").value_or("(none)");
    if (c.failed.ends_with(": ")) {
      EXPECT_TRUE(failed.starts_with(c.failed)) << c.what << ": " << failed;
      EXPECT_EQ(failed.find(server_.url()), std::string::npos) << c.what << ": " << failed;
      EXPECT_EQ(failed.find("127.0.0.1"), std::string::npos) << c.what << ": " << failed;
    } else {
      EXPECT_EQ(failed, c.failed) << c.what;
    }
    EXPECT_EQ(cap.messages(), std::vector<std::string>{"exchange rates: " + failed + "; qel keeps the rates it has"})
        << c.what;
    EXPECT_EQ(table(), kStored) << c.what;
    EXPECT_EQ(setting("rates_last_modified"), kStamp) << c.what;
  }
}

TEST(RatesFailedText, AFailureIsKeptToItsFirst300Characters) {
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string error;
    std::string kept;
  } cases[] = {
      {"The exchange rates' server answered 503", "The exchange rates' server answered 503"},
      {repeat("a", 300), repeat("a", 300)},
      {repeat("a", 301), repeat("a", 300)},
      // "é" is two bytes and one character: the cut counts characters.
      {repeat("\u00e9", 301), repeat("\u00e9", 300)},
      {repeat("a", 299) + "\u00e9\u00e9", repeat("a", 299) + "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(rates::failed_text(errs::Error(c.error)), c.kept) << c.error.size();
}

TEST_F(RatesRefresh, CannotReachAClosedPort) {
  set("reporting_currency", "EUR");
  auto e = env();
  e.address = "http://127.0.0.1:1/usd.jsonl.gz";
  rates::apply(e, false);
  EXPECT_EQ(setting("rates_failed"), "The exchange rates could not be reached: Couldn't connect to server");
}

TEST_F(RatesRefresh, WithoutACurrencyNothingIsFetchedButTheModelsFollow) {
  set("ads_reporting_currency", "EUR|");
  slog::Capture cap;
  rates::apply(env(), true);
  EXPECT_TRUE(server_.heads().empty());
  EXPECT_EQ(setting("rates_checked_at"), std::nullopt);
  EXPECT_EQ(rebuilds_, 1);  // the Ads were built for a currency no longer chosen

  set("reporting_currency", "EUR");
  set("rates_checked_at", "2026-12-13T10:00:00Z");
  set("rates_last_modified", kStamp);
  models_fail_ = true;
  rates::apply(env(), false);
  EXPECT_TRUE(server_.heads().empty());  // not due
  EXPECT_EQ(rebuilds_, 2);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"could not convert the Ads: the Ads model is missing"});
}

// A workspace without Ads records no stamp, so a currency cleared there
// leaves the stamps alike; its events' values were in that currency, so the
// change rebuilds the models all the same.
TEST_F(RatesRefresh, AChangedCurrencyRebuildsTheModelsWhenTheStampsAgree) {
  rates::apply(env(), false);
  EXPECT_EQ(rebuilds_, 0);  // no currency then or now
  rates::apply(env(), true);
  EXPECT_EQ(rebuilds_, 1);
}

TEST_F(RatesRefresh, StatusGivesTheLatestDateOnceThereAreRates) {
  auto before = rates::status(*workspace_, db());
  ASSERT_TRUE(before) << before.error().chain();
  EXPECT_EQ(before->latest_date, std::nullopt);
  set("reporting_currency", "EUR");
  serve_file();
  rates::apply(env(), false);
  auto after = rates::status(*workspace_, db()).value();
  EXPECT_EQ(after.latest_date, "2026-12-02");
  EXPECT_EQ(after.checked_at, "2026-12-13T10:05:58Z");
  EXPECT_EQ(after.failed, std::nullopt);
}
