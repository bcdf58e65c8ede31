/*
 * Counts requests per key in sliding windows made of small buckets, and works out when the next
 * one fits. Each key has one SharedState, whose mutex guards the State inside. State takes the
 * time from its caller, and prune has to run before next_free or record, since those two count
 * whatever buckets are there. Throttles set a cooldown and lengthen a streak that raises later
 * waits; a success ends the streak. Both changes go to the UsageStore through save, and state()
 * reads the stored form back when it builds a key's state.
 */
#include "ingest/http/limiter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::limits {

UsageStore::~UsageStore() = default;

// Uses the same one-minute threshold as to_json, which leaves shorter windows out of the saved
// form; the two have to change together.
bool Rules::lasting() const {
  return std::any_of(rates.begin(), rates.end(), [](const Rate& r) { return r.window_ms >= 60'000; });
}

// Sixty buckets to a window: 60'000 ms gives buckets of 1'000 ms. Windows under 60 ms would give
// 0, and floor_to divides by this width, hence the minimum of 1.
std::int64_t bucket_width(const Rate& rate) { return std::max<std::int64_t>(rate.window_ms / 60, 1); }

namespace {

// Integer division rounds towards zero, so times before the epoch need one step down: -1 with
// width 1000 gives -1000, not 0.
std::int64_t floor_to(std::int64_t t, std::int64_t width) {
  std::int64_t q = t / width;
  if (t % width != 0 && t < 0) --q;
  return q * width;
}

std::uint64_t sum(const std::deque<Bucket>& q) {
  std::uint64_t s = 0;
  for (const auto& b : q) s += b.count;
  return s;
}

}  // namespace

// Needs each queue sorted oldest first. A bucket is dropped only when its last possible request
// has left the window: with a 60'000 ms window and 1'000 ms buckets, the one starting at 0 may
// hold a request from 999, so it stays until 61'000.
void State::prune(std::int64_t now) {
  for (std::size_t i = 0; i < windows.size() && i < rules.rates.size(); ++i) {
    const Rate& r = rules.rates[i];
    std::int64_t w = bucket_width(r);
    auto& q = windows[i];
    // Buckets that begin after now's: the wall clock was set back. Their
    // requests count from now's bucket, so that the next one waits a
    // window at most, not until the clock is back where it was.
    const std::int64_t current = floor_to(now, w);
    std::uint64_t later = 0;
    while (!q.empty() && q.back().start > current) {
      later += q.back().count;
      q.pop_back();
    }
    if (later > 0) {
      if (q.empty() || q.back().start != current) q.push_back({current, 0});
      // Added up in 64 bits and capped, so that merging large buckets cannot wrap to a small
      // count.
      q.back().count = static_cast<std::uint32_t>(std::min<std::uint64_t>(q.back().count + later, UINT32_MAX));
    }
    while (!q.empty() && q.front().start + w + r.window_ms <= now) q.pop_front();
  }
}

// The result is the latest of the cooldown and the moment each full window has room again; none
// means a request may go now.
std::optional<std::int64_t> State::next_free(std::int64_t now) const {
  std::int64_t t = std::max(now, cooldown_until);
  for (std::size_t i = 0; i < windows.size() && i < rules.rates.size(); ++i) {
    const Rate& r = rules.rates[i];
    std::uint64_t used = sum(windows[i]);
    if (used < r.requests) continue;
    // How many of the oldest requests must expire before one more fits. With a limit of 10 and 12
    // used, need is 3: a first bucket of 2 leaves 1 to go, and the next bucket covers it, so its
    // expiry is the time to wait for.
    std::uint64_t need = used - r.requests + 1;
    for (const auto& b : windows[i]) {
      if (b.count >= need) {
        t = std::max(t, b.start + bucket_width(r) + r.window_ms);
        break;
      }
      need -= b.count;
    }
  }
  if (t > now) return t;
  return std::nullopt;
}

// Counts the request in every window without checking the limits. Returns the fewest requests left
// in any of them, or none when there are no rates.
std::optional<std::uint32_t> State::record(std::int64_t now) {
  std::optional<std::uint32_t> fewest;
  for (std::size_t i = 0; i < windows.size() && i < rules.rates.size(); ++i) {
    const Rate& r = rules.rates[i];
    std::int64_t b = floor_to(now, bucket_width(r));
    auto& q = windows[i];
    // Only the newest bucket is compared. That keeps the queue sorted as long as prune has already
    // folded back any bucket that starts later than now's.
    if (!q.empty() && q.back().start == b) {
      ++q.back().count;
    } else {
      q.push_back({b, 1});
    }
    std::uint64_t used = sum(q);
    // Stops at 0 when the window is over its limit, where the unsigned subtraction would wrap.
    auto left = static_cast<std::uint32_t>(used >= r.requests ? 0 : r.requests - used);
    fewest = fewest ? std::min(*fewest, left) : left;
  }
  return fewest;
}

nlohmann::ordered_json State::to_json() const {
  nlohmann::ordered_json w = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < windows.size() && i < rules.rates.size(); ++i) {
    if (rules.rates[i].window_ms < 60'000) continue;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& b : windows[i]) list.push_back({b.start, b.count});
    // Keyed by window length, not position, so load_into still finds the right counts after the
    // rates are reordered.
    w[std::to_string(rules.rates[i].window_ms)] = std::move(list);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["windows"] = std::move(w);
  out["cooldown_until"] = cooldown_until;
  out["consecutive_throttles"] = consecutive_throttles;
  return out;
}

namespace {

std::optional<std::int64_t> signed_int(const nlohmann::ordered_json& v) {
  // The JSON library reports unsigned values as integers too, so they are excluded here and get
  // their own range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> low_bits(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Takes over what it can read and leaves the rest at its defaults. The rules must be set and
// windows resized beforehand, because buckets are stored by the index of their rate. Expired
// buckets are loaded as well; prune removes them later.
void load_into(State& s, const nlohmann::ordered_json& value) {
  if (!value.is_object()) return;
  if (auto it = value.find("cooldown_until"); it != value.end()) {
    if (auto n = signed_int(*it)) s.cooldown_until = *n;
  }
  if (auto it = value.find("consecutive_throttles"); it != value.end()) {
    if (auto n = low_bits(*it)) s.consecutive_throttles = *n;
  }
  auto windows = value.find("windows");
  if (windows == value.end() || !windows->is_object()) return;
  for (std::size_t i = 0; i < s.rules.rates.size(); ++i) {
    auto it = windows->find(std::to_string(s.rules.rates[i].window_ms));
    if (it == windows->end() || !it->is_array()) continue;
    for (const auto& e : *it) {
      if (!e.is_array() || e.size() < 2) continue;
      auto start = signed_int(e[0]);
      auto count = low_bits(e[1]);
      if (start && count) s.windows[i].push_back({*start, *count});
    }
  }
}

}  // namespace

Limiter::Limiter() : Limiter(32) {}

// A limit of zero is raised to one, as no request could ever start without a permit. Without a
// blocking function, save writes on the calling thread.
Limiter::Limiter(std::size_t in_flight, Blocking blocking, std::shared_ptr<Clock> clock)
    : in_flight_(std::make_shared<Permits>(std::max<std::size_t>(in_flight, 1))),
      in_flight_limit_(std::max<std::size_t>(in_flight, 1)),
      blocking_(std::move(blocking)),
      clock_(clock ? std::move(clock) : system_clock()) {}

std::shared_ptr<Limiter> Limiter::with_in_flight(std::size_t n) { return std::make_shared<Limiter>(n); }

// The map lock is held to the end, so two callers with the same new key get one state and the
// store is read once. The store's load must therefore not call back into anything that ends up
// here. When the rules differ from the known ones, a new state built from the store takes the
// key's place in the map.
std::shared_ptr<SharedState> Limiter::state(const std::string& key, const Rules& rules,
                                            const std::shared_ptr<UsageStore>& store) {
  std::lock_guard map_lock(map_mutex_);
  if (auto it = states_.find(key); it != states_.end()) {
    std::lock_guard state_lock(it->second->mutex);
    if (it->second->state.rules == rules) return it->second;
  }
  auto fresh = std::make_shared<SharedState>();
  State& s = fresh->state;
  s.rules = rules;
  // Must come before load_into, which indexes windows by rate.
  s.windows.resize(rules.rates.size());
  if (store) {
    if (auto saved = store->load(key)) load_into(s, *saved);
  }
  // A limit of 0 still gets one permit; usage() allows for that.
  if (rules.concurrent) s.concurrency = std::make_shared<Permits>(std::max<std::uint32_t>(*rules.concurrent, 1));
  states_[key] = fresh;
  return fresh;
}

// Takes over the caller's lock and always returns with it released, so callers must not touch the
// state afterwards. The state is turned into text under the lock, while the store is written
// without it.
void Limiter::save(const std::string& key, const std::shared_ptr<SharedState>& state,
                   std::unique_lock<std::mutex>& lock, const std::shared_ptr<UsageStore>& store) {
  if (!store) {
    lock.unlock();
    return;
  }
  // Replaces a text still waiting to be written: three changes during one slow write lead to a
  // single further write, of the last one.
  state->unsaved = state->state.to_json().dump();
  bool start = !state->writing;
  state->writing = true;
  lock.unlock();
  if (!start) return;
  // One writer per key at a time, always writing the newest form, so an
  // older form never lands after a newer one.
  auto write = [key, state, store] {
    // The captured pointers keep the state and the store alive until the loop ends, even if the
    // limiter is gone by then.
    for (;;) {
      std::string text;
      {
        std::lock_guard l(state->mutex);
        if (!state->unsaved) {
          // Cleared under the same lock that found nothing to write. With a gap between the two, a
          // save could see a writer still active and leave its text with nobody to write it.
          state->writing = false;
          return;
        }
        text = std::move(*state->unsaved);
        state->unsaved.reset();
      }
      store->save(key, nlohmann::ordered_json::parse(text));
    }
  };
  if (blocking_) {
    blocking_(std::move(write));
  } else {
    write();
  }
}

namespace {

// Doubles from 5 seconds: a streak of 0 gives 5, 1 gives 10, 5 gives 160, and from 6 on 320 is cut
// to 300. Limiting the shift to 6 also keeps it valid for any streak.
std::uint64_t base_seconds(std::uint32_t consecutive) {
  std::uint64_t base = 5ull << std::min<std::uint32_t>(consecutive, 6);
  return std::min<std::uint64_t>(base, 300);
}

constexpr std::int64_t kDay = 86'400;

// The whole text must be digits, with an optional minus: "08" gives 8, "8x" and "+8" give none.
// Callers have to rule out negative values themselves.
std::optional<std::int64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Days from 1970-01-01 to a Gregorian date. Years are counted from March, which puts the leap day
// at the end. For 1 January 1970, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 +
// 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The order matters: month_of turns the position into the month's number.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// A time of day, "08:49:37" or "08:49", as seconds.
std::optional<std::int64_t> time_of_day(std::string_view hms) {
  std::int64_t hh = 0, mm = 0, ss = 0;
  if (hms.size() == 8 && hms[2] == ':' && hms[5] == ':') {
    auto h = number(hms.substr(0, 2)), m = number(hms.substr(3, 2)), s = number(hms.substr(6, 2));
    if (!h || !m || !s) return std::nullopt;
    hh = *h, mm = *m, ss = *s;
  } else if (hms.size() == 5 && hms[2] == ':') {
    auto h = number(hms.substr(0, 2)), m = number(hms.substr(3, 2));
    if (!h || !m) return std::nullopt;
    hh = *h, mm = *m;
  } else {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds, so 23:59:60 gives 86400, the start of the next day.
  if (hh < 0 || mm < 0 || ss < 0 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return hh * 3600 + mm * 60 + ss;
}

// A zone's offset east of UTC in seconds.
std::optional<std::int64_t> zone_offset(std::string_view zone) {
  if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") return 0;
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto h = number(zone.substr(1, 2)), m = number(zone.substr(3, 2));
    if (!h || !m || *h < 0 || *m < 0) return std::nullopt;
    // "-0500" gives -18000. unix_seconds subtracts the offset, so 08:00 in that zone becomes 13:00
    // UTC.
    return (*h * 3600 + *m * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return std::nullopt;
}

std::optional<unsigned> month_of(std::string_view name) {
  auto month = std::find(kMonths.begin(), kMonths.end(), name);
  if (month == kMonths.end()) return std::nullopt;
  return static_cast<unsigned>(month - kMonths.begin() + 1);
}

// Takes the field parsers' results as they come: one empty value makes the whole date none, so
// http_date need not check each of them.
std::optional<std::int64_t> unix_seconds(std::int64_t year, std::optional<unsigned> month,
                                         std::optional<std::int64_t> day, std::optional<std::int64_t> seconds,
                                         std::int64_t offset) {
  // An HTTP date's year has four digits: a longer one is no date (and would
  // overflow the day count).
  if (!month || !day || !seconds || *day < 1 || *day > 31 || year < 1900 || year > 9999) return std::nullopt;
  // For 06 Nov 1994 08:49:37 GMT this is 9075 days * 86400 + 31777 = 784111777.
  return days_from_civil(year, *month, static_cast<unsigned>(*day)) * kDay + *seconds - offset;
}

// An HTTP date as Unix seconds, in the three forms a recipient accepts
// (RFC 9110 section 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT" (weekday
// optional, a numeric zone allowed), the obsolete "Sunday, 06-Nov-94
// 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994" (in UTC). A
// two-digit year is the latest one not more than 50 years after `now_year`.
std::optional<std::int64_t> http_date(std::string_view text, std::int64_t now_year) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text::is_ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !text::is_ascii_space(text[i])) ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  bool weekday = !parts.empty() && parts[0].ends_with(',');
  if (weekday) parts.erase(parts.begin());
  // The asctime form has five parts, as does "06 Nov 1994 08:49:37 GMT" without its weekday; only
  // a weekday name in first place tells them apart.
  if (parts.size() == 5 && !weekday && std::find(kWeekdays.begin(), kWeekdays.end(), parts[0]) != kWeekdays.end()) {
    auto year = number(parts[4]);
    if (!year) return std::nullopt;
    return unix_seconds(*year, month_of(parts[1]), number(parts[2]), time_of_day(parts[3]), 0);
  }
  if (parts.size() == 3 && weekday) {
    std::string_view date = parts[0];
    // Fixes the layout "06-Nov-94", so the substr positions below are within the text.
    if (date.size() != 9 || date[2] != '-' || date[6] != '-') return std::nullopt;
    auto yy = number(date.substr(7, 2));
    auto offset = zone_offset(parts[2]);
    if (!yy || *yy < 0 || !offset) return std::nullopt;
    std::int64_t year = now_year - now_year % 100 + *yy;
    if (year > now_year + 50) year -= 100;
    return unix_seconds(year, month_of(date.substr(3, 3)), number(date.substr(0, 2)), time_of_day(parts[1]), *offset);
  }
  if (parts.size() != 5) return std::nullopt;
  auto year = number(parts[2]);
  auto offset = zone_offset(parts[4]);
  if (!year || !offset) return std::nullopt;
  return unix_seconds(*year, month_of(parts[1]), number(parts[0]), time_of_day(parts[3]), *offset);
}

// The civil year of Unix milliseconds.
std::int64_t year_of(std::int64_t ms) {
  using namespace std::chrono;
  const auto day = floor<days>(sys_time<milliseconds>(milliseconds(std::max<std::int64_t>(ms, 0))));
  return static_cast<int>(year_month_day(day).year());
}

}  // namespace

// None means there was no header or it could not be read, while 0 means the server named a moment
// that has come. Both forms are capped at one day.
std::optional<std::uint64_t> retry_after_seconds(const std::optional<std::string>& retry_after, std::int64_t now_ms) {
  if (!retry_after) return std::nullopt;
  std::string_view t = text::trim_ascii(*retry_after);
  if (auto n = http::index_text(t)) return std::min<std::uint64_t>(*n, kDay);
  if (auto date = http_date(t, year_of(now_ms))) {
    std::int64_t ms = *date * 1000 - now_ms;
    if (ms <= 0) return 0;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms / 1000), kDay);
  }
  return std::nullopt;
}

// Falls back to the doubling wait only when the header gives nothing; an explicit 0 is kept. The
// cap here is an hour, so "7200" gives 3600.
std::uint64_t throttle_wait(const std::optional<std::string>& retry_after, std::uint32_t consecutive,
                            std::int64_t now_ms) {
  if (auto asked = retry_after_seconds(retry_after, now_ms)) return std::min<std::uint64_t>(*asked, 3600);
  return base_seconds(consecutive);
}

// Only computes the wait; throttled() applies it and lengthens the streak. Call this one first:
// after throttled(), even a first throttle would count as the second and start from 10 seconds
// instead of 5.
Limiter::Duration Limiter::next_throttle_wait(const std::string& key, const Rules& rules,
                                              const std::shared_ptr<UsageStore>& store,
                                              const std::optional<std::string>& retry_after,
                                              std::optional<Duration> named_wait) {
  auto s = state(key, rules, store);
  std::uint32_t c = 0;
  {
    std::lock_guard l(s->mutex);
    c = s->state.consecutive_throttles;
  }
  Duration base = std::chrono::seconds(base_seconds(c));
  Duration wait = base;
  if (named_wait || retry_after) {
    Duration hint =
        named_wait ? *named_wait : Duration(std::chrono::seconds(throttle_wait(retry_after, c, clock_->now_ms())));
    // The first throttle follows the hint even when it is shorter than 5 seconds. Later ones wait
    // at least the doubling time: with a streak of 3, a hint of 10 seconds becomes 40, and one of
    // 90 stays 90.
    wait = c == 0 ? hint : std::max(hint, base);
  }
  return std::min<Duration>(wait, std::chrono::seconds(kDay));
}

void Limiter::throttled(const std::string& key, const Rules& rules, const std::shared_ptr<UsageStore>& store,
                        Duration wait) {
  auto s = state(key, rules, store);
  std::unique_lock l(s->mutex);
  std::int64_t now = clock_->now_ms();
  auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(wait, Duration::zero())).count();
  // Saturate far-future waits instead of overflowing.
  std::int64_t until = wait_ms > INT64_MAX - now ? INT64_MAX : now + wait_ms;
  // The cooldown only moves later, so a short wait from one request cannot cut off a longer one
  // set by another.
  s->state.cooldown_until = std::max(s->state.cooldown_until, until);
  // Stays at the maximum, since wrapping to 0 would look like a success and restart the waits at 5
  // seconds.
  if (s->state.consecutive_throttles != UINT32_MAX) ++s->state.consecutive_throttles;
  save(key, s, l, store);
}

void Limiter::succeeded(const std::string& key, const Rules& rules, const std::shared_ptr<UsageStore>& store) {
  succeeded(key, state(key, rules, store), store);
}

void Limiter::succeeded(const std::string& key, const std::shared_ptr<SharedState>& s,
                        const std::shared_ptr<UsageStore>& store) {
  std::unique_lock l(s->mutex);
  // Ordinary successes stop here, which spares the store a write for each request. A success that
  // does end a streak leaves the cooldown as it is.
  if (s->state.consecutive_throttles == 0) return;
  s->state.consecutive_throttles = 0;
  save(key, s, l, store);
}

LimiterUsage Limiter::usage(const std::string& key, const Rules& rules, const std::shared_ptr<UsageStore>& store) {
  auto s = state(key, rules, store);
  std::lock_guard l(s->mutex);
  std::int64_t now = clock_->now_ms();
  // Without this, requests that have already left their window would still be reported as used.
  s->state.prune(now);
  LimiterUsage out;
  for (std::size_t i = 0; i < rules.rates.size(); ++i) {
    const Rate& r = rules.rates[i];
    WindowUsage w;
    w.requests = r.requests;
    w.length = std::chrono::milliseconds(r.window_ms);
    const auto& q = s->state.windows[i];
    w.used = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum(q), UINT32_MAX));
    // This is the start of the bucket, so the oldest request itself may be up to one bucket width
    // younger.
    if (!q.empty()) w.oldest = TimePoint(std::chrono::milliseconds(q.front().start));
    out.windows.push_back(w);
  }
  out.concurrent = rules.concurrent;
  if (rules.concurrent && s->state.concurrency) {
    auto free = s->state.concurrency->available();
    // Derived from the free permits: 8 allowed and 5 free gives 3. With a limit of 0 there is
    // still one permit, and the comparison keeps 0 - 1 from wrapping.
    out.in_use = *rules.concurrent > free ? static_cast<std::uint32_t>(*rules.concurrent - free) : 0;
  }
  if (s->state.cooldown_until > now) out.cooldown_until = TimePoint(std::chrono::milliseconds(s->state.cooldown_until));
  return out;
}

}  // namespace tarvo_ingest::limits
