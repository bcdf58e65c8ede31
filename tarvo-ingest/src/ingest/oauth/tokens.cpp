#include "ingest/oauth/tokens.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo_ingest::oauth {

namespace chrono = std::chrono;

const Instant kEarliest = chrono::sys_days(chrono::year(1678) / 1 / 1);
const Instant kLatest = chrono::sys_days(chrono::year(2262) / 1 / 1);

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

Instant clamp_seconds(long double seconds) {
  // Compared in seconds first, so the nanosecond count never overflows.
  long double low = chrono::duration_cast<chrono::seconds>(kEarliest.time_since_epoch()).count();
  long double high = chrono::duration_cast<chrono::seconds>(kLatest.time_since_epoch()).count();
  if (seconds <= low) return kEarliest;
  if (seconds >= high) return kLatest;
  return Instant(chrono::seconds(static_cast<std::int64_t>(seconds)));
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Instant after(Instant at, std::int64_t seconds) {
  std::int64_t base = chrono::duration_cast<chrono::seconds>(at.time_since_epoch()).count();
  long double sum = static_cast<long double>(base) + static_cast<long double>(seconds);
  Instant whole = clamp_seconds(sum);
  if (whole == kEarliest || whole == kLatest) return whole;
  auto sub = at.time_since_epoch() - chrono::duration_cast<chrono::seconds>(at.time_since_epoch());
  Instant out = whole + sub;
  return out > kLatest ? kLatest : out;
}

Instant from_unix_ms(std::int64_t ms) {
  const std::int64_t low = chrono::duration_cast<chrono::milliseconds>(kEarliest.time_since_epoch()).count();
  const std::int64_t high = chrono::duration_cast<chrono::milliseconds>(kLatest.time_since_epoch()).count();
  if (ms <= low) return kEarliest;
  if (ms >= high) return kLatest;
  return Instant(chrono::milliseconds(ms));
}

std::string rfc3339(Instant at) {
  auto day = chrono::floor<chrono::days>(at);
  chrono::year_month_day ymd(day);
  chrono::hh_mm_ss<chrono::nanoseconds> time(at - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  std::int64_t ns = time.subseconds().count();
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += "+00:00";
  return out;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  chrono::year_month_day ymd{chrono::year(y), chrono::month(static_cast<unsigned>(mo)),
                             chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t ns = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t start = at;
    std::int64_t scale = kNsPerSecond;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      scale /= 10;
      ns += (s[at] - '0') * scale;  // digits past the ninth add nothing
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  long double seconds = static_cast<long double>(chrono::sys_days(ymd).time_since_epoch().count()) * 86400.0L +
                        h * 3600 + mi * 60 + sec - offset;
  Instant whole = clamp_seconds(seconds);
  if (whole == kEarliest || whole == kLatest) return whole;
  Instant out = whole + chrono::nanoseconds(ns);
  return out > kLatest ? kLatest : out;
}

nlohmann::ordered_json Tokens::to_secrets() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["access_token"] = access_token;
  out["refresh_token"] = refresh_token;
  out["expires_at"] = rfc3339(expires_at);
  if (token_secret) out["token_secret"] = *token_secret;
  return out;
}

std::optional<Tokens> Tokens::from_secrets(const nlohmann::ordered_json& secrets) {
  if (!secrets.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto it = secrets.find(key);
    if (it == secrets.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const std::string* access = text("access_token");
  const std::string* refresh = text("refresh_token");
  const std::string* expires = text("expires_at");
  if (!access || !refresh || !expires) return std::nullopt;
  auto at = parse_rfc3339(*expires);
  if (!at) return std::nullopt;
  Tokens out{.access_token = *access, .refresh_token = *refresh, .expires_at = *at};
  if (const std::string* secret = text("token_secret")) out.token_secret = *secret;
  return out;
}

}  // namespace tarvo_ingest::oauth
