// The sending loop: token, memory gate, limits, signing, the send and what
// the answer means.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "ingest/http/cancellable.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/credentials.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/sign.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/template/templates.hpp"
#include "jinja/value.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::http {

namespace asio = boost::asio;
using error::ErrorKind;
using error::IngestError;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kMaxResends = 20;
constexpr std::uint32_t kCriticalPressure = 4;

// A send that failed before it could be attempted, as an answer to await.
asio::awaitable<Expected<Reply>> failed(IngestError error) { co_return std::unexpected(std::move(error)); }

// Holds a one-permit lock for the rest of a scope.
struct Held {
  limits::Permits* permits;
  ~Held() {
    if (permits) permits->release();
  }
};

std::string url_path(const std::string& url) {
  if (auto u = parse_url(url)) return u->path;
  return {};
}

}  // namespace

IngestError Client::build_failure(const Request& request) {
  return IngestError{request.build_error_in_value ? ErrorKind::Config : ErrorKind::Internal,
                     fmt::format("building a request: {}", request.build_error.value_or(""))};
}

std::shared_ptr<limits::Clock> Client::wait_clock() const {
  if (clock) return clock;
  return limits.limiter->clock();
}

asio::awaitable<Expected<Reply>> Client::send(const Json& context, BuildStep build,
                                              std::optional<std::string> budget_name, bool raw, bool resend) const {
  if (credentials) return send_signed_in(context, std::move(build), std::move(budget_name), raw, resend);
  // Without credentials the request is built at once (building reads only
  // the run's fixed parts and the caller's values) and handed to the
  // attempt: no coroutine frame of this step's own for every request.
  auto built = build();
  if (!built) return failed(std::move(built.error()));
  return attempt(context, std::move(*built), std::move(budget_name), raw, resend);
}

asio::awaitable<Expected<Reply>> Client::send_signed_in(const Json& context, BuildStep build,
                                                        std::optional<std::string> budget_name, bool raw,
                                                        bool resend) const {
  // A canceled job asks the token service for nothing: a renewal goes out
  // with the source's refresh token, for a request that would not be sent.
  const std::atomic<bool>& cancel = *limits.cancel;
  auto canceled = [&cancel] { return cancel.load(std::memory_order_relaxed); };
  if (canceled()) co_return std::unexpected(limits::canceled());
  std::optional<std::string> used;
  bool exchanged = false;
  if (credentials) {
    auto fresh = co_await credentials->fresh(std::nullopt);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    auto applies = trades(context);
    if (!applies) co_return std::unexpected(std::move(applies.error()));
    if (*applies) {
      exchanged = true;
      auto ok = co_await with_token_renewing(context, std::nullopt);
      if (!ok) co_return std::unexpected(std::move(ok.error()));
    }
    used = credentials->access_token();
  }
  auto built = build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto first = co_await attempt(context, std::move(*built), budget_name, raw, resend);
  if (!credentials || first) co_return first;
  const IngestError& e = first.error();
  if (e.status != std::optional<std::uint16_t>(401) && e.kind != ErrorKind::Auth) co_return first;
  // Refused once the job was canceled: the job ends canceled, with no renewal.
  if (canceled()) co_return std::unexpected(limits::canceled());
  Expected<void> renewed;
  if (exchanged) {
    renewed = co_await with_token_renewing(context, used);
  } else {
    renewed = co_await credentials->fresh(used);
  }
  if (!renewed) {
    // A renewal that failed for a reason of its own (the sign-in service
    // down or slow) says nothing of the sign-in: the answer is its failure,
    // which the next sync tries again, not the refusal it came from.
    if (e.status == std::optional<std::uint16_t>(401) || renewed.error().kind != ErrorKind::Auth)
      co_return std::unexpected(std::move(renewed.error()));
    co_return first;
  }
  auto again = build();
  if (!again) co_return std::unexpected(std::move(again.error()));
  co_return co_await attempt(context, std::move(*again), budget_name, raw, resend);
}

asio::awaitable<Expected<void>> Client::with_token_renewing(const Json& context,
                                                            std::optional<std::string> refused) const {
  const std::optional<std::string> user = credentials->held_access_token();
  auto ok = co_await with_token(context, refused);
  if (ok) co_return ok;
  const IngestError& e = ok.error();
  if (e.status != std::optional<std::uint16_t>(401) && e.kind != ErrorKind::Auth) co_return ok;
  if (limits.cancel->load(std::memory_order_relaxed)) co_return std::unexpected(limits::canceled());
  auto renewed = co_await credentials->fresh(user);
  if (!renewed) {
    // As for a refused request: a renewal that failed for a reason of its
    // own is the answer.
    if (e.status == std::optional<std::uint16_t>(401) || renewed.error().kind != ErrorKind::Auth)
      co_return std::unexpected(std::move(renewed.error()));
    co_return ok;
  }
  co_return co_await with_token(context, refused);
}

asio::awaitable<Expected<void>> Client::with_token(const Json& context,
                                                   std::optional<std::string> refused_token) const {
  auto& lock = credentials->exchange_lock();
  if (!lock.try_acquire()) co_await lock.acquire();
  Held held{&lock};
  auto current = credentials->exchanged();
  if (current && (!refused_token || *current != *refused_token)) co_return Expected<void>{};
  const auto& exchange = *std::get<manifest::AuthSpec::Oauth2>(manifest.auth.kind).exchange;
  paginate::Page page;
  auto built = build(exchange.request, context, context, page, nullptr);
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto reply = co_await attempt(context, std::move(*built), exchange.request.budget, false, true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  Json body = Json::parse(reply->answer.body.text(), nullptr, false);
  if (body.is_discarded()) {
    co_return std::unexpected(IngestError{
        ErrorKind::Transient, fmt::format("{} sent an answer without a token. Try again.", manifest.display_name)});
  }
  const Json* token = at_path(body, exchange.token);
  if (!token || !token->is_string()) {
    co_return std::unexpected(IngestError{
        ErrorKind::Auth,
        fmt::format("{} gave no token for this source. Reconnect it and check its access.", manifest.display_name)});
  }
  credentials->set_exchanged(token->get<std::string>());
  co_return Expected<void>{};
}

asio::awaitable<Expected<Reply>> Client::attempt(const Json& context, Built built,
                                                 std::optional<std::string> budget_name, bool raw, bool resend) const {
  auto resolved = budget(budget_name, context);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const Budget& b = *resolved;
  auto wait_on = wait_clock();
  const std::atomic<bool>& cancel = *limits.cancel;
  const memory::MachineFacts& facts = machine ? *machine : memory::machine();
  auto& limiter = *limits.limiter;
  std::optional<Built> held(std::move(built));
  std::uint32_t resends = 0;
  const std::int64_t started = wait_on->now_ms();
  // Without max_wait_seconds a request still never waits forever: its waits
  // together stay within the default bound, past it the stream stops and the
  // next sync goes on. With it, a provider's cooldown that lasts longer than
  // a refusal may ask to wait still stops the stream: one that another
  // request's ask-later left (a daily quota) stops this stream as that
  // refusal did, where the request waited it out (up to the hour a
  // Retry-After is held to) and kept the sync running meanwhile. The
  // budget's own rate rules, and shorter cooldowns, are waited out.
  const std::optional<std::uint64_t> max_wait = manifest.errors.max_wait_seconds;
  const std::int64_t bound_ms = static_cast<std::int64_t>(default_wait_bound.count()) * 1000;
  // A manifest's own slowing down is pacing, always waited out: its longest
  // wait never stops a request.
  std::uint64_t longest_wait = max_wait.value_or(0);
  for (const auto& rule : manifest.limits.slow_down) longest_wait = std::max(longest_wait, rule.wait_seconds);
  const auto longest_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(longest_wait, 1ull << 40)) * 1000;
  // Whether waiting until `until` takes this request's waits past the bound
  // (without max_wait_seconds), or the budget cools down for longer than
  // max_wait_seconds (with it). The cooldown is held to the longest wait in
  // whole seconds, as a refusal's wait is: one a fraction of a second past
  // it is waited out.
  auto over_bound = [&](std::int64_t until, std::optional<std::int64_t> cooldown_until = std::nullopt) {
    if (!max_wait) return until - started > bound_ms;
    return cooldown_until && (*cooldown_until - wait_on->now_ms()) / 1000 > longest_ms / 1000;
  };
  auto exhausted = [&](std::int64_t until) {
    IngestError why{ErrorKind::RateLimit, "its limit is used up"};
    auto wait = std::chrono::milliseconds(std::max<std::int64_t>(until - wait_on->now_ms(), 0));
    return later(b, wait, why, std::nullopt, /*throttled=*/false);
  };
  for (;;) {
    // Memory gate.
    if (memory) {
      while (facts.pressure_level() == std::optional<std::uint32_t>(kCriticalPressure)) {
        memory->set_paused(true);
        if (cancel.load(std::memory_order_relaxed)) {
          memory->set_paused(false);
          co_return std::unexpected(limits::canceled());
        }
        co_await wait_on->sleep(250ms);
      }
      memory->set_paused(false);
    }
    // Limits.
    auto state = limiter.state(b.key, b.rules, limits.store);
    const std::int64_t acquire_start = wait_on->now_ms();
    bool waited = false;
    Reply reply;
    std::shared_ptr<limits::Permits> concurrency;
    {
      std::lock_guard l(state->mutex);
      concurrency = state->state.concurrency;
    }
    if (concurrency) {
      if (!concurrency->try_acquire()) {
        limits.note_wait(b.label, limits::Wait::in_flight());
        waited = true;
        auto got = co_await limits::cancellable(cancel, concurrency->acquire());
        if (!got) {
          limits.note_wait(b.label, std::nullopt);
          co_return std::unexpected(std::move(got.error()));
        }
        if (!*got) {
          limits.note_wait(b.label, std::nullopt);
          co_return std::unexpected(IngestError{ErrorKind::Internal, "a budget's concurrency closed"});
        }
      }
      reply.budget_permit = limits::Permit(concurrency);
    }
    std::optional<std::uint32_t> left;
    for (;;) {
      if (cancel.load(std::memory_order_relaxed)) {
        if (waited) limits.note_wait(b.label, std::nullopt);
        co_return std::unexpected(limits::canceled());
      }
      std::unique_lock l(state->mutex);
      std::int64_t now = wait_on->now_ms();
      state->state.prune(now);
      auto next = state->state.next_free(now);
      if (next) {
        const std::int64_t cooldown_until = state->state.cooldown_until;
        l.unlock();
        // The cap is the wait the first look may find; a place lost since to
        // another request of the budget (a sync's) may take as long again.
        const auto cap_ms = budget_wait_cap ? std::chrono::milliseconds(*budget_wait_cap).count() : 0;
        if (over_bound(*next, cooldown_until) || (budget_wait_cap && *next - started > (waited ? 2 : 1) * cap_ms)) {
          if (waited) limits.note_wait(b.label, std::nullopt);
          co_return std::unexpected(exhausted(*next));
        }
        limits.note_wait(b.label, limits::Wait::until_time(limits::TimePoint(std::chrono::milliseconds(*next))));
        waited = true;
        co_await wait_on->sleep(std::chrono::milliseconds(std::clamp<std::int64_t>(*next - now, 1, 500)));
        continue;
      }
      left = state->state.record(now);
      if (state->state.rules.lasting() || state->state.cooldown_until > now) {
        limiter.save(b.key, state, l, limits.store);
      }
      break;
    }
    auto engine = limiter.in_flight();
    if (!engine->try_acquire()) {
      limits.note_wait(b.label, limits::Wait::in_flight());
      waited = true;
      auto got = co_await limits::cancellable(cancel, engine->acquire());
      if (!got) {
        limits.note_wait(b.label, std::nullopt);
        co_return std::unexpected(std::move(got.error()));
      }
      if (!*got) {
        limits.note_wait(b.label, std::nullopt);
        co_return std::unexpected(IngestError{ErrorKind::Internal, "the engine's concurrency closed"});
      }
    }
    reply.engine_permit = limits::Permit(engine);
    if (waited) limits.note_wait(b.label, std::nullopt);
    limits.count(b.label, {.left = left, .waited = std::chrono::milliseconds(wait_on->now_ms() - acquire_start)});

    // The request is sent as held, and kept while it may be sent again; only
    // a signed one is a copy, since each attempt is signed afresh.
    if (!held) co_return std::unexpected(IngestError{ErrorKind::Internal, "the request can't be sent again"});
    Request& request = held->request;
    // A download is bounded by its idle limit instead: a slow but steady
    // body may take longer than the request time-out.
    // A time-out longer than the clock's milliseconds reach never fires,
    // rather than wrapping round to one that fires at once.
    if (!raw && !request.idle_timeout) {
      const std::uint64_t seconds = manifest.http.timeout_seconds;
      if (seconds <= static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000)) {
        request.timeout = std::chrono::seconds(seconds);
      } else {
        request.timeout.reset();
      }
    }
    if (request.build_error) co_return std::unexpected(build_failure(request));
    // The transport itself watches the job's cancel flag while it sends.
    request.cancel = &cancel;
    std::optional<Built> signed_copy;
    if (request.header("x-tarvo-sign")) {
      signed_copy = resend ? *held : std::move(*held);
      signed_copy->request.take_header("x-tarvo-sign");
      auto signed_request = co_await sign(credentials.get(), manifest.display_name, std::move(signed_copy->request));
      if (!signed_request) co_return std::unexpected(std::move(signed_request.error()));
      signed_copy->request = std::move(*signed_request);
      signed_copy->request.cancel = &cancel;
    }
    counters.requests.fetch_add(1, std::memory_order_relaxed);
    auto send_start = std::chrono::steady_clock::now();
    auto answered = co_await dispatch_borrowed(signed_copy ? *signed_copy : *held);
    signed_copy.reset();
    if (!resend) held.reset();
    if (!answered && answered.error().kind == ErrorKind::Canceled)
      co_return std::unexpected(std::move(answered.error()));
    counters.add_provider(send_start);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    Answer& answer = *answered;
    std::optional<std::string> retry_after;
    if (const std::string* ra = answer.header("retry-after"); ra && visible_ascii(*ra)) retry_after = *ra;

    std::string body_text;
    if (answer.status >= 200 && answer.status <= 299) {
      slow_down(answer, b);
      if (raw || !manifest.errors.on_success) {
        limiter.succeeded(b.key, state, limits.store);
        reply.answer = std::move(answer);
        co_return reply;
      }
      Json ctx = Json::object();
      ctx["status"] = answer.status;
      ctx["headers"] = answer_headers(answer.headers);
      std::string text = answer.body.text();
      // A body nested past any answer's depth is no JSON to the test: its
      // context is copied and read once a level.
      Json parsed = decode::nests_deeper_than(text, decode::kOutsideNesting) ? Json(Json::value_t::discarded)
                                                                             : Json::parse(text, nullptr, false);
      ctx["response"] = parsed.is_discarded() ? Json(nullptr) : std::move(parsed);
      auto refuses =
          template_::evaluate_expression(templates, *manifest.errors.on_success, jinja::Value::from_json(ctx));
      if (!refuses || !*refuses) {
        limiter.succeeded(b.key, state, limits.store);
        reply.answer = std::move(answer);
        co_return reply;
      }
    }
    body_text = text::utf8_lossy(answer.body.text());
    // Read only for a refusal: a success never needs the path parsed again.
    Refusal refusal = refused(answer.status, body_text, answer_headers(answer.headers), url_path(answer.url));
    if (refusal.error.kind != ErrorKind::RateLimit) {
      // A destination may name the refused rows in the answer it refuses with.
      refusal.error.body = std::move(body_text);
      co_return std::unexpected(std::move(refusal.error));
    }
    auto wait = limiter.next_throttle_wait(b.key, b.rules, limits.store, retry_after, refusal.wait);
    auto wait_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    // The wait is held to an hour, but the sentence names what the provider
    // asked for (a day's limit used up), where it said "60 minutes".
    std::optional<std::chrono::nanoseconds> asked;
    if (!refusal.wait) {
      if (auto seconds = limits::retry_after_seconds(retry_after, wait_on->now_ms())) {
        asked = std::chrono::seconds(*seconds);
      }
    }
    if (max_wait && wait_seconds > *max_wait) co_return std::unexpected(later(b, wait, refusal.error, asked));
    std::int64_t until = wait_on->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (over_bound(until)) co_return std::unexpected(later(b, wait, refusal.error, asked));
    if (resend && held && resends < kMaxResends) {
      ++resends;
      limits.throttled(b.label);
      limiter.throttled(b.key, b.rules, limits.store, wait);
      slog::info("tarvo_ingest::http", "provider throttled a request; waiting",
                 {slog::disp("budget", b.label), slog::num("wait_s", wait_seconds)});
      continue;  // the permits go back as `reply` goes
    }
    co_return std::unexpected(std::move(refusal.error));
  }
}

}  // namespace tarvo_ingest::http
