#include "engine/rates/rates.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <zlib.h>

#include "contracts/json_error.hpp"
#include "contracts/timestamp.hpp"
#include "decode/decoder.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

#ifndef TARVO_RATES_DEFAULT_URL
#define TARVO_RATES_DEFAULT_URL "https://exchange-rates.invalid/usd_exchange_rates.jsonl.gz"
#endif

namespace tarvo_engine::rates {

namespace {

constexpr const char* kTarget = "tarvo_engine::rates";
constexpr std::string_view kSchema = "tarvo";
constexpr std::string_view kTable = "usd_exchange_rates";
constexpr std::string_view kStaging = "usd_exchange_rates_new";
constexpr std::size_t kFailedChars = 300;

using Unexpected = std::unexpected<errs::Error>;

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string qualified(std::string_view table) { return quoted(kSchema) + "." + quoted(table); }

std::optional<std::string_view> listed(std::string_view code) {
  for (auto c : kCurrencies) {
    if (c == code) return c;
  }
  return std::nullopt;
}

// The stamp's form of a day.
std::string date_text(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::optional<std::chrono::year_month_day> read_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::chrono::year_month_day d{std::chrono::year{num(0, 4)}, std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

// An RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT"), as If-Modified-Since
// takes it.
std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  std::chrono::weekday wd{days};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The stored stamp as a request header: a server's own Last-Modified goes
// back as it came; the time of a store (kept as RFC 3339 when the server
// sent none) becomes an HTTP date, the only form the header may carry.
std::string if_modified_since(const std::string& stored) {
  auto t = tarvo_contracts::timestamp::parse_rfc3339(stored);
  if (!t) return stored;
  return http_date(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->utc));
}

// A Last-Modified value worth keeping: visible ASCII and tabs only.
std::optional<std::string> kept_header(const http_client::Response& r) {
  for (const auto& h : r.headers) {
    if (h.name.size() != 13) continue;
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "last-modified") continue;
    if (h.value.empty()) return std::nullopt;
    for (unsigned char c : h.value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    return h.value;
  }
  return std::nullopt;
}

// The gzip data as text: every member of it, one after the other as gzip
// itself reads them (a file may be packed in parts); bytes after the last
// member that begin no other are left as they were. Text of more than
// kMaxFile bytes is refused rather than cut, so that part of a file is never
// taken for the whole.
std::expected<std::string, errs::Error> unpack(std::string_view bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return Unexpected(errs::Error("unpacking the exchange rates file").caused_by(errs::Error("zlib did not start")));
  }
  std::string out;
  std::vector<unsigned char> buffer(32 * 1024);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  int code = Z_OK;
  bool too_large = false;
  for (;;) {
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(buffer.size());
    code = inflate(&zs, Z_NO_FLUSH);
    std::size_t got = buffer.size() - zs.avail_out;
    if (got > kMaxFile - out.size()) {
      too_large = true;
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), got);
    if (code == Z_STREAM_END) {
      const bool another = zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b;
      if (!another) break;
      if (inflateReset(&zs) != Z_OK) break;
      code = Z_OK;
      continue;
    }
    if (code != Z_OK) break;
    if (got == 0 && zs.avail_in == 0) {
      code = Z_BUF_ERROR;
      break;
    }
  }
  std::string reason = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (too_large) return Unexpected(errs::Error("The exchange rates file is larger than expected"));
  if (code == Z_STREAM_END) return out;
  if (reason.empty()) reason = code == Z_BUF_ERROR ? "the gzip data ends early" : "the gzip data is damaged";
  return Unexpected(errs::Error("unpacking the exchange rates file").caused_by(errs::Error(reason)));
}

// One line of the file as the reader takes it.
struct RateLine {
  std::string date;
  std::string currency;
  double usd_rate = 0;
};

bool read_date_field(decode::Context& c, const decode::Node& node, RateLine& out) {
  if (!decode::Codec<std::string>::decode(c, node, out.date)) return false;
  if (!read_date(out.date)) return c.invalid_value(node, "a calendar date as YYYY-MM-DD");
  return true;
}

const decode::Struct<RateLine>& decode_shape(decode::Tag<RateLine>) {
  static const auto shape = decode::Struct<RateLine>("Rate")
                                .custom("date", decode::Presence::Required, read_date_field)
                                .required("currency", &RateLine::currency)
                                .required("usd_rate", &RateLine::usd_rate);
  return shape;
}

std::string error_text(const errs::Error& e) { return e.chain(); }

// What the transport said, without the address it was sent to.
std::string without_address(const errs::Error& transport, std::string_view address) {
  std::string text = transport.find<http_client::SendFailure>() && !transport.causes().empty()
                         ? fmt::format("{}", fmt::join(transport.causes(), ": "))
                         : transport.chain();
  if (!address.empty()) {
    for (auto at = text.find(address); at != std::string::npos; at = text.find(address, at))
      text.erase(at, address.size());
  }
  return text;
}

// Whether the rates table stands in the warehouse `reader` reads.
std::expected<bool, errs::Error> table_stands(auto& reader) {
  auto exists = reader.prepare("SELECT count(*) > 0 FROM duckdb_tables() WHERE schema_name = ? AND table_name = ?");
  if (!exists) return Unexpected(std::move(exists.error()));
  auto found = exists->bind_text(1, kSchema).bind_text(2, kTable).execute();
  if (!found) return Unexpected(std::move(found.error()));
  auto yes = found->boolean(0, 0);
  if (!yes) return Unexpected(std::move(yes.error()));
  return yes->value_or(false);
}

std::expected<std::vector<std::tuple<std::string, std::string, double>>, errs::Error> stored_rows(
    workspace::Workspace& workspace) {
  using Rows = std::vector<std::tuple<std::string, std::string, double>>;
  auto reader = workspace.reader();
  if (!reader) return Unexpected(std::move(reader.error()));
  auto yes = table_stands(*reader);
  if (!yes) return Unexpected(std::move(yes.error()));
  if (!*yes) return Rows{};
  auto r = reader->query(fmt::format("SELECT CAST(date AS VARCHAR), currency, usd_rate FROM {}", qualified(kTable)));
  if (!r) return Unexpected(std::move(r.error()));
  Rows rows;
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    auto d = r->text(i, 0);
    auto c = r->text(i, 1);
    auto v = r->float64(i, 2);
    if (!d || !c || !v) return Unexpected(!d ? d.error() : !c ? c.error() : v.error());
    rows.emplace_back(d->value_or(""), c->value_or(""), v->value_or(0));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace

std::string_view default_address() { return TARVO_RATES_DEFAULT_URL; }

Env for_engine(api::EngineState& state) {
  return Env{
      .db = state.control(),
      .workspace = state.workspace(),
      .client = state.client(),
      .address = state.rates_address().value_or(std::string(default_address())),
  };
}

std::expected<std::optional<std::string>, errs::Error> reporting_currency(control::ControlDb& db) {
  auto stored = control::setting(db, "reporting_currency");
  if (!stored) return Unexpected(std::move(stored.error()));
  if (!*stored || !listed(**stored)) return std::nullopt;
  return **stored;
}

std::expected<bool, errs::Error> due(control::ControlDb& db, std::chrono::system_clock::time_point now) {
  auto currency = reporting_currency(db);
  if (!currency) return Unexpected(std::move(currency.error()));
  if (!*currency) return false;
  auto checked_at = control::setting(db, "rates_checked_at");
  if (!checked_at) return Unexpected(std::move(checked_at.error()));
  if (!*checked_at) return true;
  auto at = tarvo_contracts::timestamp::parse_rfc3339(**checked_at);
  if (!at) return true;
  auto failed = control::setting(db, "rates_failed");
  if (!failed) return Unexpected(std::move(failed.error()));
  std::chrono::seconds wait(*failed ? 3600 : 86400);
  auto elapsed = std::chrono::time_point_cast<std::chrono::nanoseconds>(now) - at->utc;
  if (elapsed < std::chrono::nanoseconds::zero()) return true;
  return std::chrono::floor<std::chrono::seconds>(elapsed) >= wait;
}

std::expected<std::optional<std::string>, errs::Error> stamp(control::ControlDb& db) {
  auto currency = reporting_currency(db);
  if (!currency) return Unexpected(std::move(currency.error()));
  if (!*currency) return std::nullopt;
  auto modified = control::setting(db, "rates_last_modified");
  if (!modified) return Unexpected(std::move(modified.error()));
  return fmt::format("{}|{}", **currency, modified->value_or(""));
}

std::expected<std::optional<std::string>, std::string> checked(std::string_view input) {
  auto trimmed = text::trim_unicode(input);
  if (trimmed.empty()) return std::nullopt;
  for (auto code : kCurrencies) {
    bool same = trimmed.size() == code.size();
    for (std::size_t i = 0; same && i < code.size(); ++i) {
      same = std::toupper(static_cast<unsigned char>(trimmed[i])) == code[i];
    }
    if (same) return std::string(code);
  }
  return std::unexpected(fmt::format("{} is not a currency qel has exchange rates for. Choose one of {}.", trimmed,
                                     fmt::join(kCurrencies, ", ")));
}

std::string cross_rates(std::string_view currency) {
  std::string table = qualified(kTable);
  std::string code(currency);
  for (std::size_t at = code.find('\''); at != std::string::npos; at = code.find('\'', at + 2)) code.insert(at, "'");
  return fmt::format(
      "(SELECT base.date, base.currency AS base_currency, target.currency AS target_currency,\n"
      "target.usd_rate / base.usd_rate AS exchange_rate\n"
      "FROM {} AS base\n"
      "JOIN {} AS target ON target.date = base.date\n"
      "WHERE target.currency = '{}' AND base.usd_rate > 0)",
      table, table, code);
}

std::expected<void, errs::Error> ensure_table(duck::Connection& connection) {
  auto r = connection.query(fmt::format(
      "CREATE SCHEMA IF NOT EXISTS {};\nCREATE TABLE IF NOT EXISTS {} (date DATE, currency VARCHAR, usd_rate DOUBLE);",
      quoted(kSchema), qualified(kTable)));
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

std::expected<std::vector<Rate>, errs::Error> parse(std::string_view bytes) {
  std::string unpacked;
  std::string_view content = bytes;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
      static_cast<unsigned char>(bytes[1]) == 0x8b) {
    auto u = unpack(bytes);
    if (!u) return Unexpected(std::move(u.error()));
    unpacked = std::move(*u);
    content = unpacked;
  } else if (!text::valid_utf8(bytes)) {
    return Unexpected(
        errs::Error("the exchange rates file is not text").caused_by(errs::Error("its bytes are not valid UTF-8")));
  }

  std::vector<Rate> rates;
  std::vector<std::size_t> line_of;  // the file's line of each rate
  std::size_t number = 0;
  for (std::size_t start = 0; start <= content.size();) {
    auto end = content.find('\n', start);
    bool last = end == std::string_view::npos;
    auto line = content.substr(start, last ? std::string_view::npos : end - start);
    start = last ? content.size() + 1 : end + 1;
    if (last && line.empty()) break;  // the file ended with its line feed
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_ascii(line);
    if (line.empty()) continue;
    auto read = decode::from_json<RateLine>(line);
    if (!read) {
      return Unexpected(errs::Error(fmt::format("line {} of the exchange rates file", number))
                            .caused_by(errs::Error(tarvo_contracts::json_error(read.error()).text())));
    }
    bool code_ok = read->currency.size() == 3 && std::all_of(read->currency.begin(), read->currency.end(),
                                                             [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!code_ok || !std::isfinite(read->usd_rate) || !(read->usd_rate > 0)) {
      return Unexpected(
          errs::Error(fmt::format("line {} of the exchange rates file is not a currency's rate", number)));
    }
    rates.push_back({std::move(read->currency), read->usd_rate, *read_date(read->date)});
    line_of.push_back(number);
  }
  // Two rates for one day would leave the conversion to whichever the
  // reports happen to meet first: the first line that gives a day and
  // currency another rate is refused (the same rate again is the same).
  std::vector<std::size_t> order(rates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(rates[a].date, rates[a].currency, a) < std::tie(rates[b].date, rates[b].currency, b);
  });
  std::optional<std::size_t> second;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const Rate& before = rates[order[k - 1]];
    const Rate& here = rates[order[k]];
    if (here.date != before.date || here.currency != before.currency || here.usd_rate == before.usd_rate) continue;
    if (!second || order[k] < *second) second = order[k];
  }
  if (second) {
    const Rate& r = rates[*second];
    return Unexpected(errs::Error(fmt::format("line {} of the exchange rates file gives {} a second rate for {}",
                                              line_of[*second], r.currency, date_text(r.date))));
  }
  if (rates.empty()) return Unexpected(errs::Error("the exchange rates file has no rates"));
  return rates;
}

std::expected<void, errs::Error> store(workspace::Workspace& workspace, const std::vector<Rate>& rates) {
  auto conn = workspace.warehouse();
  if (auto r = ensure_table(*conn); !r) return r;
  if (auto r = conn->query(fmt::format("CREATE OR REPLACE TABLE {} (date VARCHAR, currency VARCHAR, usd_rate DOUBLE);",
                                       qualified(kStaging)));
      !r) {
    return Unexpected(std::move(r.error()));
  }
  auto fill = [&]() -> std::expected<void, errs::Error> {
    auto catalog = conn->query("SELECT current_database()");
    if (!catalog) return Unexpected(std::move(catalog.error()));
    auto name = catalog->text(0, 0);
    if (!name) return Unexpected(std::move(name.error()));
    auto appender = conn->appender(name->value_or(""), kSchema, kStaging);
    if (!appender) return Unexpected(std::move(appender.error()));
    for (const auto& rate : rates) {
      appender->text(date_text(rate.date)).text(rate.currency).float64(rate.usd_rate);
      if (auto r = appender->end_row(); !r) return r;
    }
    if (auto r = appender->flush(); !r) return r;
    auto swap = conn->query(fmt::format(
        "BEGIN;\nDELETE FROM {0};\nINSERT INTO {0}\nSELECT CAST(date AS DATE), currency, usd_rate FROM {1};\nCOMMIT;",
        qualified(kTable), qualified(kStaging)));
    if (!swap) return Unexpected(std::move(swap.error()));
    return {};
  };
  auto filled = fill();
  if (!filled) (void)conn->query("ROLLBACK;");
  (void)conn->query(fmt::format("DROP TABLE IF EXISTS {};", qualified(kStaging)));
  return filled;
}

std::expected<Status, errs::Error> status(workspace::Workspace& workspace, control::ControlDb& db) {
  Status out;
  auto reader = workspace.reader();
  if (!reader) return Unexpected(std::move(reader.error()));
  auto yes = table_stands(*reader);
  if (!yes) return Unexpected(std::move(yes.error()));
  if (*yes) {
    auto latest = reader->query(fmt::format("SELECT CAST(max(date) AS VARCHAR) FROM {}", qualified(kTable)));
    if (!latest) return Unexpected(std::move(latest.error()));
    auto t = latest->text(0, 0);
    if (!t) return Unexpected(std::move(t.error()));
    out.latest_date = *t;
  }
  auto checked_at = control::setting(db, "rates_checked_at");
  if (!checked_at) return Unexpected(std::move(checked_at.error()));
  auto failed = control::setting(db, "rates_failed");
  if (!failed) return Unexpected(std::move(failed.error()));
  out.checked_at = *checked_at;
  out.failed = *failed;
  return out;
}

std::expected<bool, errs::Error> set_reporting_currency(control::ControlDb& db, std::optional<std::string> code) {
  auto before = reporting_currency(db);
  if (!before) return Unexpected(std::move(before.error()));
  auto written =
      code ? control::set_setting(db, "reporting_currency", *code) : control::clear_setting(db, "reporting_currency");
  if (!written) return Unexpected(std::move(written.error()));
  return *before != code;
}

std::expected<bool, errs::Error> rates_refresh_due(control::ControlDb& db, bool at_once,
                                                   std::chrono::system_clock::time_point now) {
  auto currency = reporting_currency(db);
  if (!currency) return Unexpected(std::move(currency.error()));
  if (!*currency) return false;
  if (at_once) {
    auto modified = read_rates_last_modified(db);
    if (!modified) return Unexpected(std::move(modified.error()));
    if (!*modified) return true;
  }
  return due(db, now);
}

std::expected<std::optional<std::string>, errs::Error> read_rates_last_modified(control::ControlDb& db) {
  return control::setting(db, "rates_last_modified");
}

std::expected<bool, errs::Error> store_downloaded_rates(const Env& env, std::string_view bytes,
                                                        const std::optional<std::string>& last_modified) {
  auto rates = parse(bytes);
  if (!rates) return Unexpected(std::move(rates.error()));
  // A file that brings the rates already stored changes nothing, its stamp
  // included, so the models built on them are not rebuilt for nothing.
  auto before = stored_rows(env.workspace);
  if (!before) return Unexpected(std::move(before.error()));
  std::vector<std::tuple<std::string, std::string, double>> after;
  after.reserve(rates->size());
  for (const auto& r : *rates) after.emplace_back(date_text(r.date), r.currency, r.usd_rate);
  std::sort(after.begin(), after.end());
  if (!before->empty() && *before == after) return false;

  // The Ads' stamp no longer names the rates they were converted with, even
  // when the server sends the new rates under the Last-Modified it sent
  // before; forgotten first, so the next keep converts them again whatever
  // fails after.
  if (auto r = control::clear_setting(env.db, "ads_reporting_currency"); !r) return Unexpected(std::move(r.error()));
  if (auto r = store(env.workspace, *rates); !r) return Unexpected(std::move(r.error()));
  auto stamp_text = last_modified ? *last_modified : control::timestamp(env.clock());
  if (auto r = control::set_setting(env.db, "rates_last_modified", stamp_text); !r) {
    return Unexpected(std::move(r.error()));
  }
  slog::info(kTarget, "exchange rates downloaded", {slog::num("rates", static_cast<std::uint64_t>(rates->size()))});
  return true;
}

std::expected<void, errs::Error> refresh_currency_models(const Env& env, bool currency_changed) {
  auto now_stamp = stamp(env.db);
  if (!now_stamp) return Unexpected(std::move(now_stamp.error()));
  auto built = control::setting(env.db, "ads_reporting_currency");
  if (!built) return Unexpected(std::move(built.error()));
  // The stamp is the Ads' alone; the events' values follow the currency
  // itself, also in a workspace without Ads, where no stamp is recorded.
  if (*now_stamp == *built && !currency_changed) return {};
  if (!env.rebuild_models) return {};
  return env.rebuild_models();
}

std::string failed_text(const errs::Error& error) {
  return std::string(text::first_chars(error_text(error), kFailedChars));
}

errs::Error unreachable_error(const errs::Error& transport, std::string_view address) {
  return errs::Error(fmt::format("The exchange rates could not be reached: {}", without_address(transport, address)));
}

errs::Error download_error(const errs::Error& transport, std::string_view address) {
  return errs::Error(fmt::format("The exchange rates stopped mid-download: {}", without_address(transport, address)));
}

std::expected<bool, errs::Error> download(const Env& env) {
  auto stored = read_rates_last_modified(env.db);
  if (!stored) return Unexpected(std::move(stored.error()));
  http_client::Request request{.method = "GET", .url = env.address, .timeout = env.time_limit, .max_body = kMaxFile};
  if (*stored) request.headers.push_back({"If-Modified-Since", if_modified_since(**stored)});
  auto answer = env.client->send(request);
  if (!answer) {
    const auto* failure = answer.error().find<http_client::SendFailure>();
    if (failure && failure->too_large)
      return Unexpected(errs::Error("The exchange rates file is larger than expected"));
    if (failure && failure->answered) return Unexpected(download_error(answer.error(), env.address));
    return Unexpected(unreachable_error(answer.error(), env.address));
  }
  if (answer->status == 304) return false;
  if (answer->status < 200 || answer->status > 299) {
    return Unexpected(errs::Error(fmt::format("The exchange rates' server answered {}", answer->status)));
  }
  return store_downloaded_rates(env, answer->body, kept_header(*answer));
}

void apply(const Env& env, bool currency_changed) {
  std::optional<bool> refresh;
  try {
    auto decided = rates_refresh_due(env.db, currency_changed, env.clock());
    if (!decided) {
      slog::warn(kTarget, fmt::format("exchange rates: {}", error_text(decided.error())));
    } else {
      refresh = *decided;
    }
  } catch (const std::exception& e) {
    slog::warn(kTarget, fmt::format("exchange rates: {}", e.what()));
  }

  // New rates stored: the models built on the old ones are rebuilt, also
  // when the server sent them under the stamp it sent before.
  bool stored_new = false;
  if (refresh && *refresh) {
    std::expected<bool, errs::Error> attempt = Unexpected(errs::Error("the download did not run"));
    try {
      attempt = download(env);
    } catch (const std::exception& e) {
      attempt = Unexpected(errs::Error(e.what()));
    }
    stored_new = attempt && *attempt;
    auto recorded = control::set_setting(env.db, "rates_checked_at", control::timestamp(env.clock()));
    if (recorded) {
      if (attempt) {
        recorded = control::clear_setting(env.db, "rates_failed");
      } else {
        recorded = control::set_setting(env.db, "rates_failed", failed_text(attempt.error()));
      }
    }
    if (!recorded) {
      slog::warn(kTarget, fmt::format("exchange rates: {}; qel keeps the rates it has", error_text(recorded.error())));
    } else if (!attempt) {
      slog::warn(kTarget, fmt::format("exchange rates: {}; qel keeps the rates it has", error_text(attempt.error())));
    }
  }

  try {
    if (auto r = refresh_currency_models(env, currency_changed || stored_new); !r) {
      slog::warn(kTarget, fmt::format("could not convert the Ads: {}", error_text(r.error())));
    }
  } catch (const std::exception& e) {
    slog::warn(kTarget, fmt::format("could not convert the Ads: {}", e.what()));
  }
}

}  // namespace tarvo_engine::rates
