// Budgets, refused answers, waits and slow-down, read from the manifest.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/value_template.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/template/templates.hpp"
#include "ingest/template/time.hpp"
#include "jinja/value.hpp"
#include "slog/slog.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::http {

using error::ErrorKind;
using error::IngestError;

namespace {

std::int64_t per_ms(manifest::Per per) {
  switch (per) {
    case manifest::Per::Second:
      return 1'000;
    case manifest::Per::Minute:
      return 60'000;
    case manifest::Per::Hour:
      return 3'600'000;
    case manifest::Per::Day:
      return 86'400'000;
  }
  return 1'000;
}

// The answer's Content-Type, as answer_headers holds it; empty when none.
std::string_view content_type(const Json& headers) {
  if (!headers.is_object()) return {};
  auto it = headers.find("content-type");
  if (it == headers.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

Expected<Budget> budget_of(const manifest::Manifest& manifest, const std::string& name,
                           const manifest::BudgetSpec& spec, const template_::Templates& templates,
                           const Json& context) {
  // Rendered for every request: plainly when it can be, without converting
  // the whole context.
  auto plain = template_::render_plain(templates, spec.key, context);
  auto key = plain ? Expected<std::string>(std::move(*plain))
                   : template_::render_text(templates, spec.key, jinja::Value::from_json(context));
  if (!key) return std::unexpected(std::move(key.error()));
  // Joined by hand: this runs for every request, and formatting costs more
  // than the joins.
  Budget b;
  b.key.reserve(manifest.connector.size() + name.size() + key->size() + 2);
  b.key.append(manifest.connector).append(1, '/').append(name).append(1, '/').append(*key);
  if (spec.label) {
    b.label = *spec.label;
  } else {
    b.label.reserve(manifest.display_name.size() + name.size() + 9);
    b.label.append(manifest.display_name).append("'s ").append(name).append(" limit");
  }
  for (const auto& rule : spec.rules) {
    if (const auto* rate = std::get_if<manifest::LimitRule::Rate>(&rule.rule)) {
      b.rules.rates.push_back({rate->requests, per_ms(rate->per)});
    } else {
      b.rules.concurrent = std::get<manifest::LimitRule::Concurrent>(rule.rule).concurrent;
    }
  }
  return b;
}

Expected<Budget> Client::budget(const std::optional<std::string>& name_in, const Json& context) const {
  std::optional<std::string> name = name_in ? name_in : manifest.http.budget;
  if (!name) {
    return Budget{fmt::format("{}/_/{}", manifest.connector, limits.source_id),
                  fmt::format("{}'s limit", manifest.display_name),
                  {}};
  }
  auto it = std::find_if(manifest.limits.budgets.begin(), manifest.limits.budgets.end(),
                         [&](const auto& b) { return b.first == *name; });
  if (it == manifest.limits.budgets.end()) {
    return std::unexpected(IngestError{ErrorKind::Config, fmt::format("no budget named {} in limits.budgets", *name)});
  }
  return budget_of(manifest, *name, it->second, templates, context);
}

Refusal Client::refused(std::uint16_t status, std::string_view body, const Json& headers,
                        const std::optional<std::string>& path) const {
  const auto& errors = manifest.errors;
  // An answer nested past any error's depth is text: the rules' context
  // copies it, which would recurse once a level.
  Json parsed = decode::nests_deeper_than(body, decode::kOutsideNesting) ? Json(Json::value_t::discarded)
                                                                         : Json::parse(body, nullptr, false);
  bool is_json = !parsed.is_discarded();
  std::optional<std::string> provider_text;
  if (errors.message_path && is_json) {
    if (const Json* at = at_path(parsed, *errors.message_path); at && at->is_string())
      provider_text = at->get<std::string>();
  }
  // A body without the manifest's message is shown as a person reads it:
  // its escapes and references decoded, so that a secret it echoes in them
  // is written as the redaction finds it.
  std::string text = provider_text ? std::move(*provider_text) : readable_body(body, content_type(headers));
  // Hidden whole, then cut: cut first, a secret across the cut would leave
  // a piece that no redaction recognises.
  if (redact) text = redact(text);
  text = std::string(text::first_chars(text, 300));
  Json ctx = Json::object();
  ctx["status"] = status;
  ctx["error"] = text;
  ctx["display_name"] = manifest.display_name;
  // On the run's wait clock, so that a wait until a reset time the answer
  // names (in epoch seconds, say) is counted on the clock that waits.
  const std::int64_t now_ms = wait_clock()->now_ms();
  ctx["now"] = template_::format_rfc3339(
      template_::Instant{now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0),
                         static_cast<std::uint32_t>(((now_ms % 1000) + 1000) % 1000) * 1'000'000u});
  ctx["response"] = is_json ? parsed : Json(nullptr);
  ctx["headers"] = headers;
  ctx["path"] = path ? *path : "";
  const jinja::Value jctx = jinja::Value::from_json(ctx);
  const manifest::ErrorRule* rule = nullptr;
  for (const auto& r : errors.rules) {
    if (!r.status.empty() && std::find(r.status.begin(), r.status.end(), status) == r.status.end()) continue;
    if (r.when) {
      auto holds = template_::evaluate_expression(templates, *r.when, jctx);
      if (!holds || !*holds) continue;
    }
    rule = &r;
    break;
  }
  ErrorKind kind;
  if (rule) {
    kind = rule->category;
  } else if (status == 401) {
    kind = ErrorKind::Auth;
  } else if (status == 403) {
    kind = ErrorKind::Permission;
  } else if (status == 404) {
    kind = ErrorKind::NotFound;
  } else if (status == 408) {
    kind = ErrorKind::Timeout;
  } else if (status == 429) {
    kind = ErrorKind::RateLimit;
  } else if (status >= 500 && status <= 599) {
    kind = ErrorKind::Server;
  } else {
    kind = ErrorKind::Validation;
  }
  std::optional<std::string> message;
  const std::optional<std::string>& tmpl = rule && rule->message ? rule->message : errors.default_message;
  if (tmpl) {
    if (auto m = template_::render_text(templates, *tmpl, jctx)) message = std::move(*m);
  }
  if (!message) message = fmt::format("{} returned {}: {}", manifest.display_name, status, text);
  Refusal out{IngestError{kind, std::move(*message)}, std::nullopt, rule != nullptr};
  out.error.status = status;
  if (rule && rule->wait_seconds) {
    if (auto v = template_::evaluate_value(templates, *rule->wait_seconds, jctx); v && v->is_number()) {
      double s = v->get<double>();
      // Waits beyond a day are cut by every user of the wait; 2^33 seconds
      // (some 272 years) keeps the wait's nanoseconds within 64 bits, where
      // a longer one wrapped round to a negative wait that nobody waited.
      if (std::isfinite(s) && s > 0) {
        s = std::min(s, 8589934592.0);
        out.wait = std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
      }
    }
  }
  return out;
}

namespace {

std::string worded_wait(std::uint64_t seconds) {
  if (seconds >= 120) return fmt::format("{} minutes", seconds / 60 + (seconds % 60 ? 1 : 0));
  return fmt::format("{} seconds", seconds);
}

}  // namespace

IngestError Client::later(const Budget& b, std::chrono::nanoseconds wait, const IngestError& refusal,
                          std::optional<std::chrono::nanoseconds> asked, bool throttled) const {
  limits.throttled(b.label);
  // The stream stops for as long as the provider asked (a day's limit, past
  // the hour a Retry-After is held to while waiting), so the budget cools
  // down for that long: a request of another stream or of the next sync
  // stops naming what is left of it instead of an hour.
  const auto worded = asked ? std::max(*asked, wait) : wait;
  // Only a refusal counts towards the next back-off: a stream stopped by the
  // budget's own wait sent nothing.
  if (throttled) limits.limiter->throttled(b.key, b.rules, limits.store, worded);
  auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(worded).count());
  std::string_view msg = refusal.message;
  while (msg.ends_with('.')) msg.remove_suffix(1);
  IngestError e{ErrorKind::RateLimit,
                fmt::format("{} asks to wait {} before more requests: {}. The next sync goes on from here.",
                            manifest.display_name, worded_wait(seconds), msg)};
  e.later = true;
  return e;
}

IngestError Client::refused_answer(std::uint16_t status, std::string_view body, const Json& headers,
                                   const std::optional<std::string>& budget_name, const Json& context) const {
  Refusal r = refused(status, body, headers, std::nullopt);
  if (r.error.kind != ErrorKind::RateLimit) return std::move(r.error);
  auto b = budget(budget_name, context);
  if (!b) return std::move(b.error());
  std::chrono::nanoseconds wait = r.wait ? *r.wait : std::chrono::seconds(5);
  wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(86'400));
  return later(*b, wait, r.error);
}

void Client::slow_down(const Answer& answer, const Budget& b) const {
  const auto& rules = manifest.limits.slow_down;
  if (rules.empty()) return;
  Json ctx = Json::object();
  ctx["status"] = answer.status;
  ctx["headers"] = answer_headers(answer.headers);
  const jinja::Value jctx = jinja::Value::from_json(ctx);
  std::optional<std::uint64_t> wait;
  // The first rule that holds slows down, by the largest wait among it and
  // every later rule that holds too.
  for (const auto& rule : rules) {
    auto holds = template_::evaluate_expression(templates, rule.when, jctx);
    if (holds && *holds) wait = std::max(wait.value_or(0), rule.wait_seconds);
  }
  if (!wait) return;
  slog::info("tarvo_ingest::http", "provider limit nearly used up; slowing down",
             {slog::disp("budget", b.label), slog::num("wait_s", *wait)});
  // Held to 2^32 seconds (some 136 years): its nanoseconds fit 64 bits,
  // where a longer wait wrapped round to no pause at all, and its end is a
  // time the job's progress and the budget's usage can show.
  limits.limiter->throttled(b.key, b.rules, limits.store,
                            std::chrono::seconds(std::min<std::uint64_t>(*wait, std::uint64_t{1} << 32)));
}

Expected<bool> Client::trades(const Json& context) const {
  const auto* oauth = std::get_if<manifest::AuthSpec::Oauth2>(&manifest.auth.kind);
  if (!oauth || !oauth->exchange) return false;
  return template_::evaluate_expression(templates, oauth->exchange->when, jinja::Value::from_json(context));
}

}  // namespace tarvo_ingest::http
