/*
 * Talks to the BigQuery REST API: signs in with a service account key, lists datasets and tables,
 * runs and pages queries, loads rows and changes tables. Requests of a client go through attempt,
 * which gets a token and turns the HTTP status into an answer, an empty optional for 404, or a
 * ConnectorError. Copies of a client share one State and with it the token. An inserted job is
 * handed to finished, which polls until it is done, has failed or has run out of time; query_rows
 * then reads one page of results, and the cell helpers turn its JSON into text.
 */
#include "engine/destinations/bigquery.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "engine/in_place/in_place.hpp"
#include "ingest/bigquery/service_account_key.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/clock.hpp"
#include "ingest/http/form.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/oauth/grants.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/secrets.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::destinations::bigquery {

namespace asio = boost::asio;
using connectors::ConnectorErrorKind;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "tarvo_engine::destinations::bigquery";
constexpr std::string_view kEditorRoles = "BigQuery Data Editor and BigQuery Job User roles";
constexpr std::string_view kReaderRoles = "BigQuery Data Viewer and BigQuery Job User roles";
// Listings and metadata reads in flight at once within one call.
constexpr std::size_t kAtOnce = 8;
// The largest answer body read; a listing page of 1000 tables is far less.
constexpr std::uint64_t kMaxBody = 64ull << 20;

// The kind chosen by these four matters beyond the wording: tables() tries a dataset again only
// when its failure is Upstream, so a refusal that a retry cannot change belongs under Denied or
// Invalid.
ConnectorError invalid(std::string m) { return ConnectorError{ConnectorErrorKind::Invalid, std::move(m)}; }
ConnectorError refused(std::string m) { return ConnectorError{ConnectorErrorKind::Denied, std::move(m)}; }
ConnectorError unavailable(std::string m) { return ConnectorError{ConnectorErrorKind::Upstream, std::move(m)}; }
ConnectorError internal(std::string m) { return ConnectorError{ConnectorErrorKind::Engine, std::move(m)}; }

// Answers a null pointer when the path is missing, so callers can ask for a deep path without
// testing each level. The contains test comes first because a const lookup of a missing path is an
// error. The result points into the given value and is good only while that value lives unchanged.
const Json* at(const Json& value, const Json::json_pointer& pointer) {
  if (!value.is_object() && !value.is_array()) return nullptr;
  if (!value.contains(pointer)) return nullptr;
  return &value[pointer];
}

std::optional<std::string> text_at(const Json& value, const char* pointer) {
  const Json* v = at(value, Json::json_pointer(pointer));
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// BigQuery writes its 64-bit counts as JSON strings, so the value goes through count_of rather
// than a plain number read. A missing path gives nothing, which lets callers tell "not reported"
// from zero.
std::optional<std::int64_t> count_at(const Json& value, const char* pointer) {
  const Json* v = at(value, Json::json_pointer(pointer));
  return v ? in_place::count_of(*v) : std::nullopt;
}

// The blanks are listed by hand because isspace is undefined for a negative char, which a byte of
// UTF-8 text can be. Text of blanks alone comes back empty, and make reads an empty dataset as
// none given.
std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// At most 500 bytes, cut before a character that would not fit whole.
std::string cut_message(std::string text) {
  if (text.size() <= 500) return text;
  // The byte at 500 exists because shorter text has already returned. If it continues a character,
  // the cut steps back to that character's first byte: a three-byte character at 499 to 501 moves
  // the end from 500 to 499, and the whole character is left out.
  std::size_t end = 500;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

Expected<tarvo_ingest::bigquery::ServiceAccountKey> read_key(const std::string& text) {
  return in_place::read_key(text);
}

namespace {

// Runs fn(0) … fn(count - 1) with at most kAtOnce running at once and
// answers their results in index order; a call that throws gives `failed`,
// so the caller never waits for a worker that is gone.
template <class R>
asio::awaitable<std::vector<R>> bounded(rt::Runtime& runtime, std::size_t count,
                                        std::function<asio::awaitable<R>(std::size_t)> fn, R failed) {
  std::vector<R> results;
  if (count == 0) co_return results;
  // Held by shared pointer and passed to each worker as an argument, so it lives until the last
  // worker is finished with it. The mutex guards next and out.
  struct Shared {
    std::mutex mutex;
    std::size_t next = 0;
    std::vector<std::optional<R>> out;
    std::function<asio::awaitable<R>(std::size_t)> fn;
    std::shared_ptr<rt::Semaphore> done;
  };
  auto shared = std::make_shared<Shared>();
  shared->out.resize(count);
  shared->fn = std::move(fn);
  shared->done = std::make_shared<rt::Semaphore>(rt::executor(runtime), 0);
  // The lambda captures nothing on purpose: a coroutine does not keep its lambda's captures alive,
  // but its parameters are stored in its own frame.
  auto worker = [](std::shared_ptr<Shared> s) -> asio::awaitable<void> {
    for (;;) {
      std::size_t i = 0;
      {
        // Taking an index under the lock gives each one to exactly one worker. The lock ends with
        // this block, before the call is awaited, so a slow call does not hold up the others.
        std::lock_guard l(s->mutex);
        if (s->next >= s->out.size()) break;
        i = s->next++;
      }
      std::optional<R> r;
      try {
        auto made = s->fn(i);
        r.emplace(co_await std::move(made));
      } catch (const std::exception&) {
        // A throw leaves the slot empty, and the worker goes on to the next index. It must not
        // leave the loop this way, or its release below would not happen and the caller would wait
        // on.
        r.reset();
      }
      std::lock_guard l(s->mutex);
      if (r) s->out[i].emplace(std::move(*r));
    }
    s->done->release();
  };
  // No more workers start than there are items: 3 items start 3 workers, 20 items start 8, which
  // then share the remaining 12 as they come free.
  const std::size_t workers = std::min(kAtOnce, count);
  for (std::size_t w = 0; w < workers; ++w) rt::co_spawn_detached(runtime, worker(shared));
  // Each worker releases once when no index is left, so acquiring as many as were started waits
  // for all of them. Only then are the slots read without the lock.
  co_await shared->done->acquire(workers);
  results.reserve(count);
  for (auto& r : shared->out) results.push_back(r ? std::move(*r) : failed);
  co_return results;
}

// "%Y-%m-%d %H:%M:%S%.f UTC" of whole microseconds since 1970; none
// outside the calendar.
std::optional<std::string> timestamp_text(std::int64_t micros) {
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t rest = micros % 1'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow to keep the fraction and the
  // time of day positive. For -1 microsecond, seconds is 0 and rest is -1; they become -1 and
  // 999999, then the day becomes -1 with 86399 seconds in it: 1969-12-31 23:59:59.999999 UTC.
  if (rest < 0) {
    rest += 1'000'000;
    --seconds;
  }
  std::int64_t days = seconds / 86'400;
  std::int64_t in_day = seconds % 86'400;
  if (in_day < 0) {
    in_day += 86'400;
    --days;
  }
  // About 9999 years either side of 1970 is what the calendar types hold.
  if (days < -4'371'000 || days > 2'932'896) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  if (!ymd.ok()) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3600,
                                in_day / 60 % 60, in_day % 60);
  // The fraction is left out when zero, has three digits when it is whole milliseconds and six
  // otherwise: 500000 gives ".500" and 1500 gives ".001500".
  if (rest != 0) out += rest % 1000 == 0 ? fmt::format(".{:03}", rest / 1000) : fmt::format(".{:06}", rest);
  out += " UTC";
  return out;
}

// Wraps the text as a JSON string so that cells and counts follow the same rule for what an
// integer is.
std::optional<std::int64_t> integer_text(std::string_view s) { return in_place::count_of(Json(std::string(s))); }

}  // namespace

// Works byte by byte, keeping only the unreserved characters of a URI. A character of several
// bytes becomes several escapes: "é" in UTF-8 gives "%C3%A9", and a space gives "%20". The
// unsigned char matters, as a negative value would not format as two hex digits.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

// One path segment. A dot segment would climb the path (the transport
// removes such segments), so its dots are encoded too.
std::string segment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return percent_encode(s);
}

}  // namespace

// What all copies of a client share. The fields down to roles are set once in make and only read
// afterwards; token is the part that changes, under its mutex. An empty dataset means the client
// covers the whole project, with tables named "dataset.table".
struct BigQuery::State {
  Link link;
  std::string api;
  std::string token_url;
  std::optional<tarvo_ingest::bigquery::ServiceAccountKey> key;
  std::string project;
  std::string dataset;
  std::string_view roles;
  // One task at a time exchanges the key for a token; the rest wait and
  // take its token.
  std::shared_ptr<rt::Semaphore> token_gate;
  std::mutex token_mutex;
  // The access token and the moment it runs out. The moment is on the steady clock, so a change of
  // the system time neither stretches nor shortens it.
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> token;
};

// Checks the link, the key and the project before any state is made, and sends nothing: a key that
// reads well but is refused by Google shows only at the first request. The dataset is optional and
// trimmed, and one made of blanks counts as not given.
Expected<BigQuery> BigQuery::make(const Link& link, const Json& setup, const Json& secrets, std::string_view roles) {
  if (!link.runtime || !link.transport) return std::unexpected(internal("the BigQuery client has no transport"));
  const Json* key_text =
      secrets.is_object() && secrets.contains("service_account_json") ? &secrets["service_account_json"] : nullptr;
  if (!key_text || !key_text->is_string()) return std::unexpected(internal("the setup has no service_account_json"));
  auto key = read_key(key_text->get<std::string>());
  if (!key) return std::unexpected(std::move(key.error()));
  std::string api(kApiRoot);
  std::string token_url(kTokenUrl);
  if (link.api_root) {
    // Another API root moves the token endpoint with it. Trailing slashes are dropped because each
    // path is appended with its own slash: a root ending in "/" would otherwise give "//token".
    api = *link.api_root;
    while (!api.empty() && api.back() == '/') api.pop_back();
    token_url = api + "/token";
  }
  if (!setup.is_object() || !setup.contains("project_id") || !setup["project_id"].is_string()) {
    return std::unexpected(internal("the setup has no project_id"));
  }
  std::string dataset;
  if (setup.contains("dataset_id") && setup["dataset_id"].is_string()) {
    dataset = trimmed(setup["dataset_id"].get_ref<const std::string&>());
  }
  auto state = std::make_shared<State>();
  state->link = link;
  state->api = std::move(api);
  state->token_url = std::move(token_url);
  state->key.emplace(std::move(*key));
  state->project = setup["project_id"].get<std::string>();
  state->dataset = std::move(dataset);
  state->roles = roles;
  state->token_gate = std::make_shared<rt::Semaphore>(rt::executor(*link.runtime), 1);
  return BigQuery(std::move(state));
}

// Differs from reader only in the roles named when access is denied. It grants and limits nothing
// by itself: what the client may do depends on the key.
Expected<BigQuery> BigQuery::create(const Link& link, const Json& setup, const Json& secrets) {
  return make(link, setup, secrets, kEditorRoles);
}

Expected<BigQuery> BigQuery::reader(const Link& link, const Json& setup, const Json& secrets) {
  return make(link, setup, secrets, kReaderRoles);
}

const std::string& BigQuery::project() const { return state_->project; }
const std::string& BigQuery::dataset() const { return state_->dataset; }
const std::string& BigQuery::api() const { return state_->api; }

// With a dataset set, the name is taken whole, dots included. Without one, it is split at the
// first dot: "sales.orders" gives "sales" and "orders", while a name with no dot gives an empty
// dataset. This undoes the prefix that tables() puts on its ids.
std::pair<std::string, std::string> BigQuery::place(std::string_view table) const {
  if (!state_->dataset.empty()) return {state_->dataset, std::string(table)};
  auto dot = table.find('.');
  if (dot == std::string_view::npos) return {std::string(), std::string(table)};
  return {std::string(table.substr(0, dot)), std::string(table.substr(dot + 1))};
}

std::string BigQuery::table_url(std::string_view table) const {
  auto [dataset, id] = place(table);
  return fmt::format("{}/bigquery/v2/projects/{}/datasets/{}/tables/{}", state_->api, segment(state_->project),
                     segment(dataset), segment(id));
}

Json BigQuery::query_config(std::string_view sql) const {
  Json q = Json::object();
  q["query"] = std::string(sql);
  // The API takes legacy SQL unless told otherwise, so this must be sent each time.
  q["useLegacySql"] = false;
  // A default dataset lets the query name tables without their dataset. Without one configured,
  // the query has to qualify them itself.
  if (!state_->dataset.empty()) {
    q["defaultDataset"] = Json{{"projectId", state_->project}, {"datasetId", state_->dataset}};
  }
  return q;
}

namespace {

struct Exchanged {
  std::uint16_t status = 0;
  std::string body;
};

// Sends one request under the body limit. Only a failed transport is an error here; an answer of
// any status comes back as a result, because the token grant and attempt read statuses
// differently.
asio::awaitable<Expected<Exchanged>> exchange(const Link& link, tarvo_ingest::http::Request request) {
  request.max_body = kMaxBody;
  auto answer = co_await link.transport->perform(std::move(request));
  if (!answer) {
    co_return std::unexpected(
        unavailable(fmt::format("Could not reach BigQuery: {}", tarvo_ingest::http::with_causes(answer.error()))));
  }
  co_return Exchanged{answer->status, answer->body.text()};
}

}  // namespace

// Gives a token with more than 300 seconds left, exchanging the key for a new one when needed. The
// gate is held across the whole exchange, so callers arriving together cause one exchange: those
// who waited look at the stored token again and find it fresh. After a failed exchange nothing is
// stored, and the next one in line tries for itself.
asio::awaitable<Expected<std::string>> BigQuery::token() const {
  auto& s = *state_;
  std::string token;
  {
    auto gate = s.token_gate;
    bool entered = co_await gate->acquire();
    if (!entered) co_return std::unexpected(internal("the BigQuery client is closing"));
    // Gives the permit back on every way out, the early error returns included. Without it, one
    // failed sign-in would leave later callers waiting at the gate.
    struct Release {
      std::shared_ptr<rt::Semaphore> gate;
      ~Release() { gate->release(); }
    } release{gate};
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard l(s.token_mutex);
      // The margin keeps a token from running out while a request is under way. One granted for
      // 3600 seconds is reused for 3300 and then replaced.
      if (s.token && s.token->second > now + 300s) token = s.token->first;
    }
    if (token.empty()) {
      // Issue time uses the system clock, since Google compares it with real time; the steady
      // clock used for the stored token has no relation to the calendar.
      const auto issued =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // The audience is Google's token endpoint even when a test's stand-in
      // answers the grant: the assertion names who it is meant for.
      auto assertion = s.key->assertion(kScope, kTokenUrl, issued);
      if (!assertion) co_return std::unexpected(internal("signing the token request"));
      tarvo_ingest::http::Request grant;
      grant.method = "POST";
      grant.url = s.token_url;
      grant.set_header("Content-Type", "application/x-www-form-urlencoded");
      grant.body = "grant_type=" + tarvo_ingest::http::form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                   "&assertion=" + tarvo_ingest::http::form_encode(*assertion);
      auto sent = co_await exchange(s.link, std::move(grant));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      Json answer = Json::parse(sent->body, nullptr, false);
      if (answer.is_discarded()) answer = nullptr;
      if (sent->status < 200 || sent->status > 299) {
        std::string reason = "no reason given";
        const char* key = answer.is_object() && answer.contains("error_description") ? "error_description" : "error";
        if (answer.is_object() && answer.contains(key) && answer[key].is_string()) {
          // The signed assertion is a grant for its hour: a refusal that
          // quotes it back shows it hidden.
          const std::string sent_grant[] = {*assertion};
          reason = text::hide_secrets(answer[key].get_ref<const std::string&>(), sent_grant);
        }
        // A 4xx means Google turned this key down, so asking again with it will not help. Any
        // other failing status is reported as Google's trouble, under the kind that tables() tries
        // once more.
        if (sent->status >= 400 && sent->status <= 499) {
          co_return std::unexpected(refused(fmt::format("Google refused the service account key: {}", reason)));
        }
        co_return std::unexpected(unavailable(
            fmt::format("Google sign-in returned {}: {}", tarvo_ingest::oauth::status_line(sent->status), reason)));
      }
      if (!answer.is_object() || !answer.contains("access_token") || !answer["access_token"].is_string()) {
        co_return std::unexpected(unavailable("Google returned no access token."));
      }
      token = answer["access_token"].get<std::string>();
      // Used when the answer gives no usable lifetime. The cap above ten years also keeps the sum
      // with the clock's present time within range.
      std::int64_t lifetime = 3600;
      if (answer.contains("expires_in") && answer["expires_in"].is_number_integer()) {
        auto n = in_place::count_of(answer["expires_in"]);
        // A lifetime of more than ten years counts as ten years.
        if (n && *n >= 0) lifetime = std::min<std::int64_t>(*n, 315'360'000);
      }
      std::lock_guard l(s.token_mutex);
      s.token.emplace(token, std::chrono::steady_clock::now() + std::chrono::seconds(lifetime));
    }
  }
  co_return token;
}

// A null body sends no content type and no content. Otherwise the JSON is written with invalid
// UTF-8 replaced, because the default way of writing it would throw on a stray byte in, say, a
// query's text.
asio::awaitable<Expected<std::optional<Json>>> BigQuery::send(std::string method, std::string url,
                                                              const Json* body) const {
  if (!body) co_return co_await send_body(std::move(method), std::move(url), "", std::string());
  co_return co_await send_body(std::move(method), std::move(url), "application/json",
                               body->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// An answer together with whether its failure is likely to pass. The flag is set for a 5xx, a rate
// limit and a 429 other than a used-up quota. It stays false for a failed sign-in or transport, so
// the job polls do not ride those out.
struct BigQuery::Sent {
  Expected<std::optional<Json>> answer;
  bool passing = false;
};

asio::awaitable<Expected<std::optional<Json>>> BigQuery::send_body(std::string method, std::string url,
                                                                   std::string content_type, std::string body) const {
  auto sent = co_await attempt(std::move(method), std::move(url), std::move(content_type), std::move(body));
  co_return std::move(sent.answer);
}

// Three outcomes must be kept apart: an error, an empty optional for 404, and a present value for
// 2xx. The 404 is left to the caller, since it may mean a missing dataset, a lost job or a table
// already deleted. A 2xx body that is no JSON is present but null, and the readers then find no
// fields in it.
asio::awaitable<BigQuery::Sent> BigQuery::attempt(std::string method, std::string url, std::string content_type,
                                                  std::string body) const {
  auto& s = *state_;
  auto failed = [](ConnectorError e, bool passing = false) {
    return Sent{.answer = std::unexpected(std::move(e)), .passing = passing};
  };
  auto token = co_await this->token();
  if (!token) co_return failed(std::move(token.error()));
  tarvo_ingest::http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.set_header("Authorization", "Bearer " + *token);
  if (!content_type.empty()) {
    request.set_header("Content-Type", content_type);
    request.body = std::move(body);
  }
  auto sent = co_await exchange(s.link, std::move(request));
  if (!sent) co_return failed(std::move(sent.error()));
  if (sent->status == 404) co_return Sent{.answer = std::optional<Json>()};
  if (sent->status >= 200 && sent->status <= 299) {
    // An answer nested past any answer's depth is no JSON: its cells and
    // schemas would be copied once a level.
    Json parsed = decode::nests_deeper_than(sent->body, decode::kOutsideNesting)
                      ? Json(Json::value_t::discarded)
                      : Json::parse(sent->body, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
    co_return Sent{.answer = std::optional<Json>(std::move(parsed))};
  }
  // A proxy's page or a verbose gateway may quote the request back, its
  // Authorization header among it.
  const std::string sent_token[] = {*token};
  const std::string message = error_message(sent->body, sent_token);
  // BigQuery answers its request and quota limits with 403 and the reason
  // rateLimitExceeded or quotaExceeded ("Troubleshoot quota and limit
  // errors"): a wait, not a missing role. A rate limit passes within
  // seconds; a quota (often a daily one) only when it resets, so asking
  // again soon would not help and the user is told to wait for the reset.
  if (sent->status == 403 || sent->status == 429) {
    // Read from the raw body because error_message keeps only the text. A body that is no JSON
    // yields no reason, so a plain 403 page falls through to the missing-role message below.
    const auto reason = text_at(Json::parse(sent->body, nullptr, false), "/error/errors/0/reason");
    if (reason == "quotaExceeded") {
      co_return failed(unavailable(fmt::format(
          "BigQuery's quota for the project is used up; queries can run again once it resets (see the project's "
          "quotas in the Google Cloud console): {}",
          message)));
    }
    if (sent->status == 429 || reason == "rateLimitExceeded") {
      co_return failed(
          unavailable(
              fmt::format("BigQuery's limits for the project are used up for now. Try again in a minute: {}", message)),
          true);
    }
  }
  // A 429 has already returned, and a 403 gets here only when its reason is neither a quota nor a
  // rate limit. In the default case 503 counts as passing, while an unexpected 302 has the same
  // error kind but is not worth polling through.
  switch (sent->status) {
    case 400:
    case 409:
    case 412:
      co_return failed(refused(fmt::format("BigQuery refused the request: {}", message)));
    case 401:
    case 403:
      co_return failed(
          refused(fmt::format("Access denied. Make sure the service account has the {}: {}", s.roles, message)));
    default:
      co_return failed(unavailable(fmt::format("BigQuery returned {}: {}", sent->status, message)),
                       sent->status >= 500);
  }
}

asio::awaitable<Expected<std::vector<std::string>>> BigQuery::datasets() const {
  const std::string first =
      fmt::format("{}/bigquery/v2/projects/{}/datasets?maxResults=1000", state_->api, segment(state_->project));
  std::vector<std::string> ids;
  std::string url = first;
  for (;;) {
    auto page = co_await send("GET", url);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!*page) co_return std::unexpected(refused(fmt::format("Project \"{}\" was not found.", state_->project)));
    for (auto& id : dataset_ids(**page)) ids.push_back(std::move(id));
    auto token = next_page(**page);
    if (!token) break;
    // Built from the first address each time, so page tokens replace one another instead of piling
    // up. The token is encoded because it may hold characters that have a meaning in a query
    // string.
    url = first + "&pageToken=" + percent_encode(*token);
  }
  std::sort(ids.begin(), ids.end());
  co_return ids;
}

// Reads every page before answering, and a failure on a later page discards the earlier ones. The
// ids are left without a dataset prefix; tables() adds it when it lists a whole project.
asio::awaitable<Expected<std::vector<TableInfo>>> BigQuery::dataset_tables(std::string dataset) const {
  const std::string first = fmt::format("{}/bigquery/v2/projects/{}/datasets/{}/tables?maxResults=1000", state_->api,
                                        segment(state_->project), segment(dataset));
  std::vector<TableInfo> tables;
  std::string url = first;
  for (;;) {
    auto page = co_await send("GET", url);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!*page) {
      co_return std::unexpected(
          refused(fmt::format("Dataset \"{}\" was not found in project \"{}\".", dataset, state_->project)));
    }
    for (auto& t : page_tables(**page)) tables.push_back(std::move(t));
    auto token = next_page(**page);
    if (!token) break;
    url = first + "&pageToken=" + percent_encode(*token);
  }
  co_return tables;
}

// Lists the set dataset, or every dataset of the project a few at a time. In the second case a
// dataset that cannot be listed is logged and left out, so one closed dataset does not hide the
// others. The call fails only if no table at all was found and at least one dataset failed.
asio::awaitable<Expected<std::vector<TableInfo>>> BigQuery::tables() const {
  if (!state_->dataset.empty()) co_return co_await dataset_tables(state_->dataset);
  auto ids = co_await datasets();
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  // The workers hold their own copy of the client and share the list of names, so nothing they use
  // depends on this coroutine's locals.
  BigQuery self = *this;
  auto names = std::make_shared<std::vector<std::string>>(*ids);
  std::function<asio::awaitable<Expected<std::vector<TableInfo>>>(std::size_t)> one =
      [self, names](std::size_t i) -> asio::awaitable<Expected<std::vector<TableInfo>>> {
    auto listed = co_await self.dataset_tables((*names)[i]);
    // A passing failure of one dataset is tried once more at once.
    if (!listed && listed.error().kind == ConnectorErrorKind::Upstream)
      listed = co_await self.dataset_tables((*names)[i]);
    co_return listed;
  };
  Expected<std::vector<TableInfo>> stopped = std::unexpected(internal("listing the dataset stopped"));
  auto results = co_await bounded(*state_->link.runtime, names->size(), std::move(one), std::move(stopped));
  std::vector<TableInfo> out;
  std::optional<ConnectorError> last_failure;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string& dataset = (*names)[i];
    if (!results[i]) {
      slog::warn(kTarget, fmt::format("could not list the dataset's tables: {}", results[i].error().display()),
                 {slog::str("dataset", dataset)});
      last_failure = results[i].error();
      continue;
    }
    for (auto& t : *results[i]) {
      // The prefix makes ids unique across datasets and is what place() splits off again: "orders"
      // listed in "sales" becomes "sales.orders".
      t.id = fmt::format("{}.{}", dataset, t.id);
      out.push_back(std::move(t));
    }
  }
  if (out.empty() && last_failure) co_return std::unexpected(std::move(*last_failure));
  co_return out;
}

// An empty optional means that the table does not exist, which is not an error here. The name
// follows place(), so it needs its dataset when the client has none set.
asio::awaitable<Expected<std::optional<TableInfo>>> BigQuery::table_info(std::string table) const {
  auto answer = co_await send("GET", table_url(table));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::optional<TableInfo>();
  co_return std::optional<TableInfo>(TableInfo::read(**answer));
}

// Replaces each listed entry with its full metadata, at the cost of one request a table. It does
// not fail as a whole: a table that cannot be read is logged and keeps what the listing said.
// Order and length stay as given.
asio::awaitable<std::vector<TableInfo>> BigQuery::with_details(std::vector<TableInfo> tables) const {
  BigQuery self = *this;
  auto ids = std::make_shared<std::vector<std::string>>();
  for (const auto& t : tables) ids->push_back(t.id);
  std::function<asio::awaitable<Expected<std::optional<TableInfo>>>(std::size_t)> one =
      [self, ids](std::size_t i) -> asio::awaitable<Expected<std::optional<TableInfo>>> {
    co_return co_await self.table_info((*ids)[i]);
  };
  Expected<std::optional<TableInfo>> stopped = std::unexpected(internal("reading the metadata stopped"));
  auto results = co_await bounded(*state_->link.runtime, ids->size(), std::move(one), std::move(stopped));
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (!results[i]) {
      slog::warn(kTarget, fmt::format("could not read the table's metadata: {}", results[i].error().display()),
                 {slog::str("table", tables[i].id)});
      continue;
    }
    // A table gone since the listing stays as it was listed.
    if (!*results[i]) continue;
    TableInfo full = std::move(**results[i]);
    // The listed id is kept because tables() may have put the dataset in front of it, and later
    // calls find the table by that form.
    full.id = std::move(tables[i].id);
    tables[i] = std::move(full);
  }
  co_return tables;
}

namespace {

// Passing failures in a row (5xx, rate limits) a job wait or a results read
// rides out before it gives up. BigQuery asks callers to poll again after
// such an answer; on the wait's schedule three more tries span at least
// 1.75 s and at most 15 s, past a short outage or rate window, while a
// BigQuery that keeps failing is still reported within seconds.
constexpr int kPassingInARow = 3;

// Asks BigQuery to cancel a job the wait gives up on, so that it neither
// runs on nor is billed for; a refusal is only logged, as the wait's own
// error is what the caller needs to hear.
asio::awaitable<void> cancel_job(const BigQuery& bq, std::string url, std::string id) {
  auto cancelled = co_await bq.send("POST", std::move(url));
  if (!cancelled) {
    slog::warn(kTarget, fmt::format("could not cancel the BigQuery job: {}", cancelled.error().display()),
               {slog::str("job", id)});
  }
}

// Waits until the inserted job is done, at most `limit`; a job still
// running then, or one whose polls fail for good, is cancelled.
asio::awaitable<Expected<Json>> finished(const BigQuery& bq, const Link& link, Json job, std::string_view task,
                                         std::chrono::seconds limit) {
  auto clock = link.clock ? link.clock : tarvo_ingest::limits::system_clock();
  const std::int64_t started = clock->now_ms();
  std::chrono::milliseconds delay = 250ms;
  int passing = 0;
  for (;;) {
    if (text_at(job, "/status/state") == "DONE") {
      // An error result, whatever it holds, is a job that failed ("If
      // present, indicates that the job has completed and was
      // unsuccessful"); its message, else its reason, says why.
      const Json* error = at(job, Json::json_pointer("/status/errorResult"));
      if (error && !error->is_null()) {
        auto why = text_at(job, "/status/errorResult/message");
        if (!why) why = text_at(job, "/status/errorResult/reason");
        co_return std::unexpected(
            refused(fmt::format("BigQuery could not {}: {}", task, why.value_or("no reason given"))));
      }
      co_return job;
    }
    auto id = text_at(job, "/jobReference/jobId");
    if (!id) co_return std::unexpected(unavailable("BigQuery returned a job without an id."));
    std::string suffix;
    // A job outside the US and EU multi-regions is found only with its location, so the location
    // goes on both the poll and the cancel address.
    if (auto location = text_at(job, "/jobReference/location")) suffix = "?location=" + percent_encode(*location);
    const std::string job_url =
        fmt::format("{}/bigquery/v2/projects/{}/jobs/{}", bq.api(), segment(bq.project()), segment(*id));
    // Tested between polls, so a wait can overrun the limit by one sleep and one request. The
    // message counts whole minutes: 300 seconds reads as 5.
    if (clock->now_ms() - started > std::chrono::milliseconds(limit).count()) {
      co_await cancel_job(bq, job_url + "/cancel" + suffix, *id);
      co_return std::unexpected(unavailable(fmt::format(
          "BigQuery did not finish ({}) within {} minutes, so the job was canceled.", task, limit.count() / 60)));
    }
    co_await clock->sleep(delay);
    // The waits run 250 ms, 500 ms, 1 s, 2 s, 4 s and then 5 s each: short queries return quickly
    // and long ones are not polled hard.
    delay = std::min<std::chrono::milliseconds>(delay * 2, 5s);
    auto polled = co_await bq.attempt("GET", job_url + suffix, "", "");
    // The third passing failure in a row is still ridden out and the fourth ends the wait. Any
    // other failure ends it at once. Either way the job may still be running, hence the cancel.
    if (!polled.answer) {
      // The job as last seen is still running: the next turn polls it again.
      if (polled.passing && ++passing <= kPassingInARow) continue;
      co_await cancel_job(bq, job_url + "/cancel" + suffix, *id);
      co_return std::unexpected(std::move(polled.answer.error()));
    }
    // A good poll starts the count again, so a long job can live through many short outages as
    // long as they do not follow one another.
    passing = 0;
    if (!*polled.answer) co_return std::unexpected(unavailable(fmt::format("BigQuery lost the job ({}).", task)));
    job = std::move(**polled.answer);
  }
}

// A page of a done job's results; a passing failure is read again on the
// schedule of a job wait, a few times in a row at most.
asio::awaitable<Expected<std::optional<Json>>> results_page(const BigQuery& bq, const Link& link, std::string url) {
  auto clock = link.clock ? link.clock : tarvo_ingest::limits::system_clock();
  std::chrono::milliseconds delay = 250ms;
  for (int passing = 0;; ++passing) {
    auto read = co_await bq.attempt("GET", url, "", "");
    if (read.answer || !read.passing || passing == kPassingInARow) co_return std::move(read.answer);
    co_await clock->sleep(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, 5s);
  }
}

}  // namespace

// Answers one page of a query's rows. Without a job it estimates the query, checks it, runs it and
// waits; with one it goes straight to the results, so further pages do not run the query again.
// The parameters are taken by value because the coroutine reads them after it has been suspended.
asio::awaitable<std::expected<SourceQueryAnswer, QueryRefusal>> query_rows(Link link, Json setup, Json secrets,
                                                                           QueryRequest request) {
  const auto started = std::chrono::steady_clock::now();
  auto fail = [](ConnectorError e) { return std::unexpected(QueryRefusal(std::move(e))); };
  auto made = BigQuery::reader(link, setup, secrets);
  if (!made) co_return fail(std::move(made.error()));
  const BigQuery& bq = *made;
  SourceQueryAnswer out;
  out.offset = request.offset;
  if (request.job) {
    out.job = *request.job;
  } else {
    const std::string jobs_url = fmt::format("{}/bigquery/v2/projects/{}/jobs", bq.api(), segment(bq.project()));
    // A dry run is not billed and returns no rows. It must come before the real insert, as it
    // supplies the statement type and the byte estimate that decide whether the query may run.
    Json dry{{"configuration", Json{{"dryRun", true}, {"query", bq.query_config(request.sql)}}}};
    auto estimated = co_await bq.send("POST", jobs_url, &dry);
    if (!estimated) co_return fail(std::move(estimated.error()));
    const Json estimate = *estimated ? std::move(**estimated) : Json(nullptr);
    std::int64_t bytes = 0;
    if (auto b = count_at(estimate, "/statistics/query/totalBytesProcessed")) {
      bytes = *b;
    } else if (auto total = count_at(estimate, "/statistics/totalBytesProcessed")) {
      bytes = *total;
    }
    // BigQuery's own reading of the text is the last word on what it does.
    auto type = text_at(estimate, "/statistics/query/statementType").value_or("SELECT");
    if (type != "SELECT") {
      co_return fail(invalid(fmt::format("Studio runs SELECT queries only. BigQuery reads this as {}.", type)));
    }
    // Answers the estimate instead of a plain error, so the caller can show the size and ask again
    // with allow_large set.
    if (bytes > kLargeQueryBytes && !request.allow_large) co_return std::unexpected(QueryRefusal(TooLarge{bytes}));
    Json run{{"configuration", Json{{"query", bq.query_config(request.sql)}}}};
    auto inserted = co_await bq.send("POST", jobs_url, &run);
    if (!inserted) co_return fail(std::move(inserted.error()));
    if (!*inserted) co_return fail(refused("BigQuery could not run the query."));
    auto job = co_await finished(bq, link, std::move(**inserted), "run the query", 300s);
    if (!job) co_return fail(std::move(job.error()));
    // Handed back to the caller, who sends it with the next request to page on. The billed and
    // processed bytes are filled only on this path, so they are absent when an earlier job is
    // paged.
    out.job.id = text_at(*job, "/jobReference/jobId").value_or("");
    out.job.location = text_at(*job, "/jobReference/location");
    out.bytes_billed = count_at(*job, "/statistics/query/totalBytesBilled");
    out.bytes_processed = count_at(*job, "/statistics/query/totalBytesProcessed");
  }
  // Timestamps are asked for as whole microseconds, which is the form cell_value turns into text.
  // Dropping that option would break its reading of TIMESTAMP cells.
  std::string page_url = fmt::format(
      "{}/bigquery/v2/projects/{}/queries/{}?maxResults={}&startIndex={}&formatOptions.useInt64Timestamp=true",
      bq.api(), segment(bq.project()), segment(out.job.id), kPageRows, out.offset);
  if (out.job.location) page_url += "&location=" + percent_encode(*out.job.location);
  auto page = co_await results_page(bq, link, page_url);
  if (!page) co_return fail(std::move(page.error()));
  if (!*page) co_return fail(invalid("BigQuery no longer has this query's results. Run it again."));
  read_results(**page, out);
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  co_return out;
}

// Every row gets as many entries as the schema has fields. A row with too few cells is filled with
// nulls and surplus cells are left out, so column and entry always match by position.
std::vector<std::vector<std::optional<std::string>>> result_rows(const Json& fields, const Json& answer) {
  std::vector<std::vector<std::optional<std::string>>> out;
  const Json* rows = at(answer, Json::json_pointer("/rows"));
  if (!rows || !rows->is_array()) return out;
  const std::size_t width = fields.is_array() ? fields.size() : 0;
  for (const Json& row : *rows) {
    const Json* cells = at(row, Json::json_pointer("/f"));
    std::vector<std::optional<std::string>> entries;
    entries.reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
      Json value = nullptr;
      if (cells && cells->is_array() && i < cells->size()) {
        const Json& cell = (*cells)[i];
        if (cell.is_object() && cell.contains("v")) value = cell["v"];
      }
      // Top-level cells are read untyped and keep BigQuery's own digits. An INT64 of
      // 9007199254740993 stays exact as text, while a reader that holds numbers as doubles would
      // round it.
      entries.push_back(cell_text(cell_value(value, fields[i], false)));
    }
    out.push_back(std::move(entries));
  }
  return out;
}

// Replaces the columns, rows and total and leaves the rest of the answer alone, so what query_rows
// has already set stays. Without a schema, each row comes out with no entries.
void read_results(const Json& answer, SourceQueryAnswer& into) {
  static const Json kNone = Json::array();
  const Json* fields = at(answer, Json::json_pointer("/schema/fields"));
  if (!fields || !fields->is_array()) fields = &kNone;
  into.columns.clear();
  for (const Json& f : *fields) {
    Column c{.name = text_at(f, "/name").value_or(""), .type = text_at(f, "/type").value_or("STRING")};
    // BigQuery marks an array by its mode, not its type: a STRING field with mode REPEATED is
    // shown as ARRAY<STRING>.
    if (text_at(f, "/mode") == "REPEATED") c.type = fmt::format("ARRAY<{}>", c.type);
    into.columns.push_back(std::move(c));
  }
  into.rows = result_rows(*fields, answer);
  into.total_rows = count_at(answer, "/totalRows").value_or(0);
}

std::vector<std::string> dataset_ids(const Json& page) {
  std::vector<std::string> ids;
  const Json* list = at(page, Json::json_pointer("/datasets"));
  if (!list || !list->is_array()) return ids;
  for (const Json& d : *list) {
    if (auto id = text_at(d, "/datasetReference/datasetId")) ids.push_back(std::move(*id));
  }
  return ids;
}

std::vector<TableInfo> page_tables(const Json& page) {
  std::vector<TableInfo> tables;
  const Json* list = at(page, Json::json_pointer("/tables"));
  if (!list || !list->is_array()) return tables;
  for (const Json& t : *list) tables.push_back(TableInfo::read(t));
  return tables;
}

// An empty token counts as the end. If it were passed on, the listing loops would ask for another
// page with no position in it.
std::optional<std::string> next_page(const Json& page) {
  auto token = text_at(page, "/nextPageToken");
  if (!token || token->empty()) return std::nullopt;
  return token;
}

// Prefers BigQuery's own message and falls back to the whole body, which covers a proxy's HTML
// page or plain text. The last step replaces invalid bytes, since the result ends up in messages
// and logs that expect UTF-8.
std::string error_message(std::string_view body, std::span<const std::string> hidden) {
  std::string message(body);
  Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) {
    if (auto m = text_at(parsed, "/error/message")) message = *m;
  }
  // Hidden whole, then cut: a piece of a secret is no form the hiding finds.
  if (!hidden.empty()) message = text::hide_secrets(message, hidden);
  return text::utf8_lossy(cut_message(std::move(message)));
}

// A null cell stays JSON null, apart from an empty string. Location and byte counts are left out
// when unknown rather than written as null or zero, so a reader can tell them from a query that
// billed nothing.
Json query_answer_json(const SourceQueryAnswer& a) {
  Json out = Json::object();
  Json columns = Json::array();
  for (const auto& c : a.columns) columns.push_back(Json{{"name", c.name}, {"type", c.type}});
  out["columns"] = std::move(columns);
  Json rows = Json::array();
  for (const auto& r : a.rows) {
    Json row = Json::array();
    for (const auto& v : r) row.push_back(v ? Json(*v) : Json(nullptr));
    rows.push_back(std::move(row));
  }
  out["rows"] = std::move(rows);
  out["totalRows"] = a.total_rows;
  out["offset"] = a.offset;
  out["limit"] = a.limit;
  out["durationMs"] = a.duration_ms;
  Json job = Json::object();
  job["id"] = a.job.id;
  if (a.job.location) job["location"] = *a.job.location;
  out["job"] = std::move(job);
  if (a.bytes_billed) out["bytesBilled"] = *a.bytes_billed;
  if (a.bytes_processed) out["bytesProcessed"] = *a.bytes_processed;
  return out;
}

// Turns one cell of BigQuery's wire form, where scalars arrive as strings, into plain JSON by its
// schema field. With typed false, booleans and numbers stay as their text; inside arrays and
// records it is always true, so nested values become real JSON. Text that does not fit its type is
// returned unchanged.
Json cell_value(const Json& value, const Json& field, bool typed) {
  if (value.is_null()) return nullptr;
  if (text_at(field, "/mode") == "REPEATED") {
    Json out = Json::array();
    if (!value.is_array()) return out;
    Json element = field.is_object() ? field : Json::object();
    // The elements carry the same field as the array. Without the change of mode, each would be
    // taken for an array again. With it, an INTEGER array of cells "1" and "2" becomes [1,2].
    element["mode"] = "NULLABLE";
    for (const Json& e : value) {
      out.push_back(cell_value(e.is_object() && e.contains("v") ? e["v"] : Json(nullptr), element, true));
    }
    return out;
  }
  const std::string type = text_at(field, "/type").value_or("STRING");
  if (type == "RECORD" || type == "STRUCT") {
    Json out = Json::object();
    const Json* sub = at(field, Json::json_pointer("/fields"));
    const Json* cells = at(value, Json::json_pointer("/f"));
    if (!sub || !sub->is_array()) return out;
    // Cells carry no names, so the sub-fields and cells are matched by position. A missing cell
    // gives null under its name, and the object keeps every field of the schema.
    for (std::size_t i = 0; i < sub->size(); ++i) {
      Json v = nullptr;
      if (cells && cells->is_array() && i < cells->size()) {
        const Json& cell = (*cells)[i];
        if (cell.is_object() && cell.contains("v")) v = cell["v"];
      }
      out[text_at((*sub)[i], "/name").value_or("")] = cell_value(v, (*sub)[i], true);
    }
    return out;
  }
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  // Done even when typed is false, because the raw value is a count of microseconds that nobody
  // could read: "1500000" becomes "1970-01-01 00:00:01.500 UTC". A value outside the calendar
  // keeps its digits.
  if (type == "TIMESTAMP") {
    if (auto micros = integer_text(text)) {
      if (auto t = timestamp_text(*micros)) return *t;
    }
    return value;
  }
  if (!typed) return value;
  if (type == "BOOL" || type == "BOOLEAN") return text == "true";
  if (type == "INTEGER" || type == "INT64") {
    if (auto n = integer_text(text)) return *n;
    return value;
  }
  if (type == "FLOAT" || type == "FLOAT64") {
    std::string_view t = text;
    // One sign at most: "+-1.5" is no number.
    const bool plus = !t.empty() && t.front() == '+';
    if (plus) t.remove_prefix(1);
    if (plus && !t.empty() && t.front() == '-') return value;
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
    // The whole text must be used up, so "1.5x" stays text. NaN and the infinities do too:
    // from_chars reads them, but JSON has no number for them and they would be written as null.
    if (!t.empty() && ec == std::errc{} && end == t.data() + t.size() && std::isfinite(d)) return d;
    return value;
  }
  return value;
}

// Strings come out bare, without JSON quotes, and everything else as compact JSON: an array of 1
// and 2 gives "[1,2]". Only null gives nothing, so a cell holding the word "null" remains distinct
// from an empty one.
std::optional<std::string> cell_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Checks first that the key can list what the setup points at: the project's datasets when no
// dataset is set, else the tables of that dataset. One table is enough to ask for, since only the
// access matters and an empty dataset passes too.
boost::asio::awaitable<std::expected<void, connectors::ConnectorError>> check_setup(Link link, Json setup,
                                                                                    Json secrets) {
  using Result = std::expected<void, connectors::ConnectorError>;
  auto bq = BigQuery::reader(link, setup, secrets);
  if (!bq) co_return Result(std::unexpect, std::move(bq.error()));
  if (bq->dataset().empty()) {
    auto listed = co_await bq->datasets();
    if (!listed) co_return Result(std::unexpect, std::move(listed.error()));
  } else {
    auto url = fmt::format("{}/bigquery/v2/projects/{}/datasets/{}/tables?maxResults=1", bq->api(),
                           percent_encode(bq->project()), percent_encode(bq->dataset()));
    auto answer = co_await bq->send("GET", std::move(url));
    if (!answer) co_return Result(std::unexpect, std::move(answer.error()));
    if (!*answer) {
      co_return Result(std::unexpect,
                       connectors::ConnectorError{connectors::ConnectorErrorKind::Denied,
                                                  fmt::format("Dataset \"{}\" was not found in project \"{}\".",
                                                              bq->dataset(), bq->project())});
    }
  }
  // Every read of the source is a query job: a key that may list the tables
  // but not run a job would pass here and fail every query after it.
  auto jobs = co_await bq->check_dataset();
  if (!jobs) co_return Result(std::unexpect, std::move(jobs.error()));
  co_return Result();
}

}  // namespace

connectors::InPlaceCheck setup_check(Link link) {
  // Not a coroutine itself: the check owns copies of what it reads.
  return [link = std::move(link)](const Json& setup, const Json& secrets) { return check_setup(link, setup, secrets); };
}

}  // namespace tarvo_engine::destinations::bigquery

namespace tarvo_engine::destinations::bigquery {

const Link& BigQuery::link() const { return state_->link; }

// The backticks are needed for project ids with a hyphen, which standard SQL would not otherwise
// take as one name: `my-project.sales.orders`. The table name follows the same rule of place() as
// the addresses do.
std::string BigQuery::table_path(std::string_view table) const {
  auto [dataset, id] = place(table);
  return fmt::format("`{}.{}.{}`", state_->project, dataset, id);
}

asio::awaitable<Expected<void>> BigQuery::check_dataset() const {
  if (!state_->dataset.empty()) {
    auto answer = co_await send(
        "GET", fmt::format("{}/bigquery/v2/projects/{}/datasets/{}", state_->api, state_->project, state_->dataset));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!*answer) {
      co_return std::unexpected(
          refused(fmt::format("Dataset \"{}\" was not found in project \"{}\". Create it in BigQuery, then try again.",
                              state_->dataset, state_->project)));
    }
  }
  Json dry = Json::object();
  dry["configuration"] = Json::object();
  // Planning "SELECT 1" needs the right to create jobs but touches no table and bills nothing, so
  // the role is tested without a trace in the data.
  dry["configuration"]["dryRun"] = true;
  dry["configuration"]["query"] = Json{{"query", "SELECT 1"}, {"useLegacySql", false}};
  auto answer =
      co_await send("POST", fmt::format("{}/bigquery/v2/projects/{}/jobs", state_->api, state_->project), &dry);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Expected<void>();
}

// A name already in use is answered with 409, which attempt turns into a Denied error: calling
// this twice for the same table fails the second time. The table goes into the client's own
// dataset, so that must be set.
asio::awaitable<Expected<void>> BigQuery::create_table(std::string table, Json fields) const {
  Json body = Json::object();
  body["tableReference"] = Json{{"projectId", state_->project}, {"datasetId", state_->dataset}, {"tableId", table}};
  body["schema"] = Json{{"fields", std::move(fields)}};
  auto answer = co_await send(
      "POST",
      fmt::format("{}/bigquery/v2/projects/{}/datasets/{}/tables", state_->api, state_->project, state_->dataset),
      &body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Expected<void>();
}

// A 404 arrives as an empty answer, not an error, so deleting a table that is already gone
// succeeds and the call can be repeated.
asio::awaitable<Expected<void>> BigQuery::delete_table(std::string table) const {
  auto answer = co_await send("DELETE", table_url(table));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Expected<void>();
}

// Runs a statement as a job and waits for it to end, so success means it has taken effect, not
// merely that it was accepted. No default dataset is sent, unlike in query_config, so the SQL must
// name its tables in full, as table_path does.
asio::awaitable<Expected<Json>> BigQuery::execute(std::string sql, std::string task) const {
  Json body = Json::object();
  body["configuration"] = Json{{"query", Json{{"query", std::move(sql)}, {"useLegacySql", false}}}};
  auto answer =
      co_await send("POST", fmt::format("{}/bigquery/v2/projects/{}/jobs", state_->api, state_->project), &body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::unexpected(refused(fmt::format("BigQuery could not {}.", task)));
  co_return co_await wait_for_job(*this, std::move(**answer), std::move(task));
}

// Puts the job's configuration and the rows into one body, parted by the boundary lines.
// Newline-delimited JSON cannot hold such a line itself, as no JSON value begins with "--".
std::string multipart_body(const Json& configuration, std::string rows) {
  const std::string config = configuration.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string head = fmt::format(
      "--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}\r\n--{0}\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      kBoundary, config);
  std::string tail = fmt::format("\r\n--{}--\r\n", kBoundary);
  // Room for the head and tail is made in one step, so the insert and the append below do not each
  // copy a large load into new memory.
  if (rows.capacity() < rows.size() + head.size() + tail.size()) rows.reserve(rows.size() + head.size() + tail.size());
  rows.insert(0, head);
  rows += tail;
  return rows;
}

// Creates the table if it is missing; the disposition is BigQuery's write mode, such as
// WRITE_APPEND or WRITE_TRUNCATE, and decides what happens to rows already there. Configuration
// and data go to the upload address in one request, and the returned job is then waited for like
// any other.
asio::awaitable<Expected<Json>> BigQuery::load(std::string table, Json fields, std::string rows,
                                               std::string disposition) const {
  Json load = Json::object();
  load["destinationTable"] = Json{{"projectId", state_->project}, {"datasetId", state_->dataset}, {"tableId", table}};
  load["schema"] = Json{{"fields", std::move(fields)}};
  load["sourceFormat"] = "NEWLINE_DELIMITED_JSON";
  load["createDisposition"] = "CREATE_IF_NEEDED";
  load["writeDisposition"] = std::move(disposition);
  Json configuration = Json::object();
  configuration["configuration"] = Json{{"load", std::move(load)}};
  std::string body = multipart_body(configuration, std::move(rows));
  auto answer = co_await send_body(
      "POST", fmt::format("{}/upload/bigquery/v2/projects/{}/jobs?uploadType=multipart", state_->api, state_->project),
      fmt::format("multipart/related; boundary={}", kBoundary), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::unexpected(refused(fmt::format("BigQuery could not load {}.", table)));
  co_return co_await wait_for_job(*this, std::move(**answer), fmt::format("load {}", table));
}

// Takes the task as a string of its own, which lives in this coroutine's frame while finished
// holds a view of it.
asio::awaitable<Expected<Json>> wait_for_job(const BigQuery& bq, Json job, std::string task,
                                             std::chrono::seconds limit) {
  co_return co_await finished(bq, bq.link(), std::move(job), task, limit);
}

}  // namespace tarvo_engine::destinations::bigquery
