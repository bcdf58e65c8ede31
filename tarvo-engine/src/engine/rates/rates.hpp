// engine/rates/rates.hpp: daily USD exchange rates for the reporting currency.
//
//   auto env = rates::for_engine(state);
//   if (rates::due(env.db, now).value_or(false)) rates::apply(env, false);
//   auto code = rates::checked(" eur ");        // "EUR", nothing for blanks, or the sentence
//   auto sql = rates::cross_rates("EUR");       // a sub-query of factors into EUR
//
// The rates live in the warehouse table tarvo.usd_exchange_rates, replaced
// whole from one public JSON-lines file (gzip or plain), downloaded at most
// once a day (once an hour after a failed try) while a reporting currency is
// chosen. The attempt's time and failure are kept in the settings
// `rates_checked_at` and `rates_failed`; `rates_last_modified` is the stored
// file's stamp, sent back as If-Modified-Since so an unchanged file costs a
// 304.
//
// Threads: every function blocks (SQLite, DuckDB, HTTP); run them on the
// blocking pool. The store holds the warehouse writer's lock throughout.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"

namespace duck {
class Connection;
}
namespace tarvo_engine::control {
class ControlDb;
}
namespace tarvo_engine::workspace {
class Workspace;
}
namespace tarvo_engine::http_client {
class Client;
}
namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::rates {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The currencies there are rates for, in the order the refusal lists them.
inline constexpr std::array<std::string_view, 26> kCurrencies = {
    "AED", "AUD", "BRL", "CAD", "CHF", "CNY", "EUR", "GBP", "HKD", "IDR", "ILS", "INR", "JPY",
    "KRW", "KWD", "MXN", "NOK", "NZD", "RUB", "SAR", "SEK", "SGD", "THB", "TRY", "USD", "ZAR",
};

// The largest file taken, packed or unpacked: 64 MiB.
inline constexpr std::size_t kMaxFile = 64u << 20;

struct Rate {
  std::string currency;  // three letters A to Z
  double usd_rate = 0;   // units of the currency one US dollar buys; finite, above 0
  std::chrono::year_month_day date{};

  bool operator==(const Rate&) const = default;
};

// What a refresh needs of the engine. `rebuild_models` keeps the models that
// convert into the reporting currency in step; empty when there are none.
struct Env {
  control::ControlDb& db;
  workspace::Workspace& workspace;
  std::shared_ptr<const http_client::Client> client;
  std::string address;
  std::chrono::milliseconds time_limit{20000};
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::function<std::expected<void, errs::Error>()> rebuild_models;
};

// The engine's own: its control database, warehouse, client and address;
// `models::rates_env` adds the rebuild of the built-in models.
Env for_engine(api::EngineState& state);

// The built-in address of the public rates file.
std::string_view default_address();

// The stored `reporting_currency` when it is one of kCurrencies exactly.
std::expected<std::optional<std::string>, errs::Error> reporting_currency(control::ControlDb& db);
// Whether a refresh is due at `now`.
std::expected<bool, errs::Error> due(control::ControlDb& db, std::chrono::system_clock::time_point now);
// "{currency}|{rates_last_modified}", or nothing without a reporting currency.
std::expected<std::optional<std::string>, errs::Error> stamp(control::ControlDb& db);
// The user's choice of currency: nothing for blanks, else the listed code
// whatever its letter case, else the sentence that refuses it.
std::expected<std::optional<std::string>, std::string> checked(std::string_view text);
// A parenthesised sub-query: per date and currency the factor that turns an
// amount in that currency into `currency`.
std::string cross_rates(std::string_view currency);

std::expected<void, errs::Error> ensure_table(duck::Connection& connection);
std::expected<std::vector<Rate>, errs::Error> parse(std::string_view bytes);
// Replaces the table's rows with `rates` in one transaction.
std::expected<void, errs::Error> store(workspace::Workspace& workspace, const std::vector<Rate>& rates);

struct Status {
  std::optional<std::string> latest_date;
  std::optional<std::string> checked_at;
  std::optional<std::string> failed;
};
std::expected<Status, errs::Error> status(workspace::Workspace& workspace, control::ControlDb& db);

// The settings route's writes. Whether the currency changed (a stored code
// that is not listed counts as none).
std::expected<bool, errs::Error> set_reporting_currency(control::ControlDb& db, std::optional<std::string> code);
// Due, or at once when `at_once` and no file was ever stored.
std::expected<bool, errs::Error> rates_refresh_due(control::ControlDb& db, bool at_once,
                                                   std::chrono::system_clock::time_point now);
std::expected<std::optional<std::string>, errs::Error> read_rates_last_modified(control::ControlDb& db);
// Parses and stores a downloaded file and its stamp; false when its rates
// are those already stored, which leaves everything as it was.
std::expected<bool, errs::Error> store_downloaded_rates(const Env& env, std::string_view bytes,
                                                        const std::optional<std::string>& last_modified);
// Rebuilds the currency models when the currency changed or the stamp
// differs from the one they were built with.
std::expected<void, errs::Error> refresh_currency_models(const Env& env, bool currency_changed);

// "The exchange rates could not be reached: {}" and "The exchange rates
// stopped mid-download: {}", with the file's address taken out.
errs::Error unreachable_error(const errs::Error& transport, std::string_view address);
errs::Error download_error(const errs::Error& transport, std::string_view address);

// What `rates_failed` keeps of a failed refresh: the error's text, cut to
// its first 300 characters (never inside a character).
std::string failed_text(const errs::Error& error);

// Fetches the file; true when a new file was stored, false when it was
// unchanged.
std::expected<bool, errs::Error> download(const Env& env);
// One refresh: decides, downloads, records the attempt and keeps the models
// in step. Reports through the settings and the log only.
void apply(const Env& env, bool currency_changed);

}  // namespace tarvo_engine::rates
