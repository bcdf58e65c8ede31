// The REST answer kind: a filtered, ordered page of a fixture's records in
// the sheet's envelope, or one record.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <expected>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "ingest/template/time.hpp"
#include "testkit/gaql/gaql.hpp"
#include "testkit/records/values.hpp"
#include "testkit/restli/restli.hpp"
#include "testkit/serve/answer.hpp"

namespace tarvo_testkit::serve {

namespace {

using OJson = nlohmann::ordered_json;
using sheet::PagingStyle;
using sheet::TimeFormat;
namespace tpl = tarvo_ingest::template_;

constexpr std::int64_t kYear2000 = 946684800;
constexpr std::int64_t kFutureSlack = 34'560'000;  // 400 days

std::string text_of(const OJson& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string member_text(const OJson& record, std::string_view name) {
  if (!record.is_object()) return {};
  auto it = record.find(std::string(name));
  return it == record.end() ? std::string() : text_of(*it);
}

// The member at a dotted path, or null when any step is missing.
const OJson* at_path(const OJson& record, std::string_view dotted) {
  const OJson* cur = &record;
  for (;;) {
    auto dot = dotted.find('.');
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(dotted.substr(0, dot)));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    dotted.remove_prefix(dot + 1);
  }
}

// The text of a record's id, which a provider may keep inside a nested
// object ("transaction_info.transaction_id").
std::string id_text(const OJson& record, std::string_view dotted) {
  const OJson* v = at_path(record, dotted);
  return v ? text_of(*v) : std::string();
}

// One sign at most, then digits: "+-5" is no number.
std::optional<std::int64_t> signed_number(std::string_view s) {
  if (s.starts_with("+")) {
    s.remove_prefix(1);
    if (s.starts_with("-")) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Digits after at most one plus sign, as an unsigned number is written.
std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return s.empty() ? std::nullopt : std::optional(v);
}

// RFC 3339, then "%Y-%m-%dT%H:%M:%S%z", then the same without the offset
// read as UTC; whole seconds since 1970.
std::optional<std::int64_t> iso_seconds(std::string_view s) {
  if (auto t = tpl::parse_rfc3339(s)) return t->seconds;
  if (s.size() < 19 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto day = tpl::parse_calendar_date(s.substr(0, 10));
  auto h = digits(s.substr(11, 2)), m = digits(s.substr(14, 2)), sec = digits(s.substr(17, 2));
  if (!day || !h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  std::int64_t t = *day * 86400 + *h * 3600 + *m * 60 + *sec;
  std::string_view zone = s.substr(19);
  if (zone.empty()) return t;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  std::string hhmm;
  for (char c : zone.substr(1)) {
    if (c != ':') hhmm += c;
  }
  auto oh = hhmm.size() == 4 ? digits(std::string_view(hhmm).substr(0, 2)) : std::nullopt;
  auto om = hhmm.size() == 4 ? digits(std::string_view(hhmm).substr(2, 2)) : std::nullopt;
  if (!oh || !om) return std::nullopt;
  std::int64_t offset = *oh * 3600 + *om * 60;
  return zone[0] == '+' ? t - offset : t + offset;
}

// A Microsoft JSON date, "/Date(1573755038314+0000)/" (milliseconds since
// 1970, then the writer's offset, which does not move the instant), as Xero
// writes its times: the time in whole seconds.
std::optional<std::int64_t> json_date_ms(std::string_view s) {
  constexpr std::string_view open = "/Date(", close = ")/";
  if (!s.starts_with(open) || !s.ends_with(close) || s.size() <= open.size() + close.size()) return std::nullopt;
  s = s.substr(open.size(), s.size() - open.size() - close.size());
  std::size_t end = s.front() == '-' ? 1 : 0;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  std::string_view zone = s.substr(end);
  if (!zone.empty() && (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !digits(zone.substr(1)))) {
    return std::nullopt;
  }
  return signed_number(s.substr(0, end));
}

// Milliseconds to the whole second they lie in, the most negative count
// included (its negation does not fit).
std::int64_t floor_seconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

std::optional<std::int64_t> json_date_seconds(std::string_view s) {
  auto ms = json_date_ms(s);
  if (!ms) return std::nullopt;
  return floor_seconds(*ms);
}

std::optional<std::int64_t> parse_time(TimeFormat f, std::string_view s) {
  switch (f) {
    case TimeFormat::Unix:
      return signed_number(s);
    case TimeFormat::Date:
      return tpl::parse_calendar_date(s);
    case TimeFormat::Iso:
      return iso_seconds(s);
    case TimeFormat::UnixMs:
      if (auto ms = signed_number(s)) return floor_seconds(*ms);
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view format_name(TimeFormat f) {
  switch (f) {
    case TimeFormat::Unix:
      return "Unix seconds";
    case TimeFormat::Date:
      return "a day (YYYY-MM-DD)";
    case TimeFormat::Iso:
      return "a time (YYYY-MM-DDTHH:MM:SS)";
    case TimeFormat::UnixMs:
      return "Unix milliseconds";
  }
  return "";
}

// The record's member a time filter names (dots step into objects), if it
// has one.
const OJson* filtered_member(const sheet::TimeFilter& filter, const OJson& record) {
  std::string pointer = "/" + filter.field;
  std::replace(pointer.begin(), pointer.end(), '.', '/');
  try {
    OJson::json_pointer p(pointer);
    if (!record.contains(p)) return nullptr;
    return &record.at(p);
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

// The time of a record's member in Unix milliseconds, for a filter asked in
// them: a number of milliseconds, as a number or a text, or a time written
// as text, to its millisecond.
std::optional<std::int64_t> record_ms(const sheet::TimeFilter& filter, const OJson& record) {
  const OJson* v = filtered_member(filter, record);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (!v->is_string()) return std::nullopt;
  const auto& text = v->get_ref<const std::string&>();
  if (auto ms = signed_number(text)) return ms;
  if (auto t = tpl::parse_rfc3339(text)) return t->seconds * 1000 + t->nanos / 1000000;
  if (auto s = iso_seconds(text)) return *s * 1000;
  return std::nullopt;
}

// The time of a record's member in the filter's unit, when it is usable.
std::optional<std::int64_t> record_time(const sheet::TimeFilter& filter, const OJson& record) {
  const OJson* v = filtered_member(filter, record);
  if (!v) return std::nullopt;
  if (filter.format == TimeFormat::Unix) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
  }
  // A filter asked in milliseconds may compare a record's number of
  // milliseconds or its time written as text (HubSpot's search asks for
  // milliseconds of properties its records write as ISO times).
  if (filter.format == TimeFormat::UnixMs) {
    if (v->is_number_integer()) return parse_time(TimeFormat::UnixMs, std::to_string(v->get<std::int64_t>()));
    if (!v->is_string()) return std::nullopt;
    const auto& text = v->get_ref<const std::string&>();
    if (auto t = parse_time(TimeFormat::UnixMs, text)) return t;
    return iso_seconds(text);
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view text = v->get_ref<const std::string&>();
  // A day written with its midnight ("2024-05-01 00:00:00"), as reports
  // by day name theirs, is that day.
  if (filter.format == TimeFormat::Date && text.size() == 19 && text[10] == ' ' && text.substr(11) == "00:00:00") {
    text = text.substr(0, 10);
  }
  // A record may write its time as a JSON date where the filter is asked
  // with a text (Xero's UpdatedDateUTC against If-Modified-Since).
  if (auto seconds = json_date_seconds(text)) {
    return filter.format == TimeFormat::Date ? std::optional<std::int64_t>(*seconds / 86400) : seconds;
  }
  return parse_time(filter.format, text);
}

std::int64_t order_key(const OJson& record, const std::string& by) {
  if (!record.is_object()) return 0;
  auto it = record.find(by);
  if (it == record.end()) return 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string rfc3339(std::int64_t seconds) {
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rest = seconds - days * 86400;
  // Days to a civil date (Howard Hinnant's algorithm).
  std::int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
}

const std::string* binding(const sheet::Bindings& b, std::string_view name) {
  for (const auto& [n, v] : b) {
    if (n == name) return &v;
  }
  return nullptr;
}

const std::string* first_param(const Pairs& q, std::string_view name) {
  for (const auto& [n, v] : q) {
    if (n == name) return &v;
  }
  return nullptr;
}

// A `where` value: "header:Name" names a request header (Amazon's profile
// scope); "{x}" or "x" names a path placeholder, else a query parameter;
// none gives the empty text.
std::string where_value(std::string_view text, const sheet::Bindings& b, const Pairs& query,
                        const Pairs* headers = nullptr) {
  if (text.starts_with("header:")) {
    std::string name(text.substr(7));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (headers) {
      for (const auto& [n, v] : *headers) {
        if (n == name) return v;
      }
    }
    return {};
  }
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  if (auto v = binding(b, text)) return *v;
  if (auto v = first_param(query, text)) return *v;
  return {};
}

Answer body_answer(OJson body, std::uint16_t status = 200) {
  return Answer{std::make_shared<const OJson>(std::move(body)), status, {}};
}

Answer object_answer(const Shared& shared, KitState& state, const Request& request, const Found& found, Call call) {
  const auto& ep = found.endpoint;
  std::string fixture = ep.fixture.value_or(found.name);
  std::vector<std::pair<std::string, std::string>> conditions;
  for (const auto& [member, text] : ep.where) {
    conditions.emplace_back(member, where_value(text, found.bindings, request.query));
  }
  std::optional<OJson> record;
  const auto& fixtures = state.records.fixtures();
  auto it = std::find_if(fixtures.begin(), fixtures.end(), [&](const auto& f) { return f.first == fixture; });
  if (it != fixtures.end() && !it->second.is_list()) {
    record = it->second.value();
  } else {
    for (auto& r : state.records.get(fixture)) {
      bool all = std::all_of(conditions.begin(), conditions.end(), [&](const auto& c) {
        const OJson* v = at_path(r, c.first);
        return (v ? text_of(*v) : std::string()) == c.second;
      });
      if (all) {
        record = std::move(r);
        break;
      }
    }
  }
  if (!record) {
    if (conditions.empty()) return record_call(state, std::move(call), body_answer(nullptr));
    if (ep.missing) {
      auto [status, body] = refusal(shared, *ep.missing);
      return record_call(state, std::move(call), body_answer(std::move(body), status));
    }
    return violate(shared, state, std::move(call),
                   fmt::format("{} has no {} record for {}", shared.sheet.provider, fixture, request.path));
  }
  if (ep.hands_out && record->is_object()) {
    auto h = record->find(*ep.hands_out);
    if (h != record->end() && h->is_string()) {
      auto value = h->get<std::string>();
      if (std::find(state.handed_out.begin(), state.handed_out.end(), value) == state.handed_out.end()) {
        state.handed_out.push_back(std::move(value));
      }
    }
  }
  if (record->is_object()) {
    auto id = record->find("id");
    if (id != record->end() && id->is_string()) call.served.push_back(id->get<std::string>());
  }
  return record_call(state, std::move(call), body_answer(records::served(*record)));
}

}  // namespace

std::optional<std::int64_t> time_value(TimeFormat format, std::string_view text) { return parse_time(format, text); }

std::optional<std::string> time_complaint(std::int64_t seconds, records::Instant now) {
  std::int64_t latest = now.seconds + kFutureSlack;
  if (seconds > latest) {
    std::int64_t ms = seconds / 1000;
    if (ms > kYear2000 && ms < latest) return "is far in the future: milliseconds where seconds are expected?";
    return "is far in the future";
  }
  if (seconds < kYear2000) return "is before 2000";
  return std::nullopt;
}

namespace {

struct Bounds {
  std::optional<std::int64_t> lower, upper;
};

// The bounds a time filter's parameters ask, in the filter's unit; with
// `exact`, a filter asked in Unix milliseconds keeps them in milliseconds,
// as its provider compares them. Without `now` the values are not judged
// again (the request side did).
std::expected<Bounds, std::string> read_bounds(const sheet::TimeFilter& filter, const Pairs& query,
                                               std::optional<records::Instant> now, bool exact) {
  std::optional<std::int64_t> lower, upper;
  for (const auto& [param, bound] : filter.ops) {
    for (const auto& [name, sent] : query) {
      std::string value = sent;
      if (name != param) {
        // "time_ranges[].since": the member of a parameter that holds a JSON
        // object, as OpenAI's insights take their time range.
        auto dot = param.rfind('.');
        if (dot == std::string::npos || std::string_view(param).substr(0, dot) != name) continue;
        // "dateRange.start": a member of a Rest.li record, as LinkedIn takes
        // its ranges; a date record reads as its day.
        if (sent.starts_with("(")) {
          auto record = restli::parse(sent);
          const OJson* member = record && record->is_object() && record->contains(param.substr(dot + 1))
                                    ? &(*record)[param.substr(dot + 1)]
                                    : nullptr;
          auto day = member ? restli::day_text(*member) : std::nullopt;
          if (!member || (!day && !member->is_string())) {
            return std::unexpected(fmt::format("{}={} holds no Rest.li member {}", name, sent, param.substr(dot + 1)));
          }
          value = day ? *day : member->get<std::string>();
        } else {
          auto object = OJson::parse(sent, nullptr, false);
          if (!object.is_object() || !object.contains(param.substr(dot + 1)) ||
              !object[param.substr(dot + 1)].is_string()) {
            return std::unexpected(fmt::format("{}={} holds no text {}", name, sent, param.substr(dot + 1)));
          }
          value = object[param.substr(dot + 1)].get<std::string>();
        }
      }
      auto t = parse_time(filter.format, value);
      if (!t) return std::unexpected(fmt::format("{}={} is not {}", name, value, format_name(filter.format)));
      std::int64_t seconds = filter.format == TimeFormat::Date ? *t * 86400 : *t;
      if (now) {
        if (auto complaint = time_complaint(seconds, *now)) {
          return std::unexpected(fmt::format("{}={} {}", name, value, *complaint));
        }
        if (filter.min_age_seconds && seconds >= now->seconds - static_cast<std::int64_t>(*filter.min_age_seconds)) {
          return std::unexpected(fmt::format("{}={} is not more than {} seconds before the request", name, value,
                                             *filter.min_age_seconds));
        }
      }
      std::int64_t v = *t;
      if (exact && filter.format == TimeFormat::UnixMs) v = signed_number(value).value_or(v);
      auto raise = [&](std::int64_t x) { lower = lower ? std::max(*lower, x) : x; };
      auto drop = [&](std::int64_t x) { upper = upper ? std::min(*upper, x) : x; };
      switch (bound) {
        case sheet::Bound::Gt:
          raise(v + 1);
          break;
        case sheet::Bound::Gte:
          raise(v);
          break;
        case sheet::Bound::Lt:
          drop(v - 1);
          break;
        case sheet::Bound::Lte:
          drop(v);
          break;
      }
    }
  }
  return Bounds{lower, upper};
}

}  // namespace

Pairs time_filter_pairs(const sheet::TimeFilter& filter, const Request& request) {
  Pairs asked = request.query;
  for (const auto& [op, _] : filter.ops) {
    std::string lower = op;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [header, value] : request.headers) {
      if (header == lower) asked.emplace_back(op, value);
    }
  }
  return asked;
}

std::optional<std::string> time_window(const sheet::TimeFilter& filter, const Pairs& query, records::Instant now,
                                       Call& call) {
  auto bounds = read_bounds(filter, query, now, false);
  if (!bounds) return std::move(bounds.error());
  auto [lower, upper] = *bounds;
  if (filter.max_days && lower && upper) {
    std::int64_t unit = filter.format == TimeFormat::Date ? 1 : 86400;
    const std::int64_t extra =
        filter.format == TimeFormat::Date ? 0 : static_cast<std::int64_t>(filter.max_extra_hours.value_or(0)) * 3600;
    if (*upper - *lower > static_cast<std::int64_t>(*filter.max_days) * unit + extra) {
      return fmt::format("the range asked is longer than the {} days one call may ask", *filter.max_days);
    }
  }
  if (lower || upper) call.range = calls::Range{lower, upper};
  return std::nullopt;
}

namespace {

// What the steps of one list answer share: the request, the records as the
// steps narrow them, and the page the paging step cuts. A step that ends the
// answer early gives the answer; the call moves into it.
struct ListAnswer {
  const Shared& shared;
  KitState& state;
  const Request& request;
  const Found& found;
  Call call;
  std::vector<OJson> list{};
  std::optional<std::int64_t> days{};
  std::size_t total = 0, start = 0, size = 1;
  // The number of a page asked by its number, which a page past the end
  // keeps though its start is held at the end; none: the start's page.
  std::optional<std::uint64_t> page_number{};
  bool more = false;
  std::optional<std::string> next{};
  std::string id_member = "id";
  // The query parameters that carry the paging position, left out of the
  // envelope's `query`.
  std::vector<std::string> cursor_params{};
  std::string session{};
  // A query-language search: its query, whose SELECT cuts each row served.
  std::optional<gaql::Query> gaql{};

  const sheet::Endpoint& endpoint() const { return found.endpoint; }
  Answer violation(std::string_view message) { return violate(shared, state, std::move(call), message); }
  Answer refused(std::pair<std::uint16_t, OJson> refusal) {
    return record_call(state, std::move(call), body_answer(std::move(refusal.second), refusal.first));
  }
};

using Ended = std::optional<Answer>;

Ended refuse_missing_parent(ListAnswer& a) {
  const auto& parent = a.endpoint().parent;
  if (!parent) return std::nullopt;
  const auto* bound = binding(a.found.bindings, parent->param);
  std::string value = bound ? *bound : std::string();
  auto parents = a.state.records.get(parent->fixture);
  bool there = std::any_of(parents.begin(), parents.end(), [&](const OJson& r) {
    return r.is_object() && r.contains(parent->key) && member_text(r, parent->key) == value;
  });
  if (there) return std::nullopt;
  return a.refused(refusal(a.shared, parent->missing, {{"value", value}}));
}

// A member named with dots that no record holds as such is reached by its
// path ("customer.id").
void keep_where_matches(ListAnswer& a) {
  for (const auto& [member, text] : a.endpoint().where) {
    std::string value = where_value(text, a.found.bindings, a.request.query, &a.request.headers);
    std::erase_if(a.list, [&](const OJson& r) {
      if (r.is_object() && !r.contains(member) && member.find('.') != std::string::npos) {
        return id_text(r, member) != value;
      }
      return member_text(r, member) != value;
    });
  }
}

// The fixture a query-language search reads (by its FROM resource), or
// the violation. The date segments need a finite range of days, as the
// provider refuses a query that selects them without one.
std::expected<std::string, std::string> read_gaql(ListAnswer& a) {
  const auto& spec = *a.endpoint().gaql;
  const OJson& body = *a.request.body;
  const std::string* text = nullptr;
  if (body.is_object() && body.contains("query") && body["query"].is_string()) {
    text = &body["query"].get_ref<const std::string&>();
  } else {
    text = first_param(a.request.query, "query");
  }
  if (!text) return std::unexpected(fmt::format("{} needs the parameter query", a.found.name));
  auto q = gaql::parse(*text);
  if (!q) return std::unexpected(fmt::format("query: {}", q.error()));
  auto named = [&](const auto& list) {
    return std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.first == q->from; });
  };
  bool attributes_only = std::none_of(q->select.begin(), q->select.end(), [](const std::string& f) {
    return f.starts_with("segments.") || f.starts_with("metrics.");
  });
  const std::string* fixture = nullptr;
  if (auto it = named(spec.resources); it != spec.resources.end()) fixture = &it->second;
  if (auto it = named(spec.attributes); attributes_only && it != spec.attributes.end()) fixture = &it->second;
  if (!fixture) {
    return std::unexpected(fmt::format("{} has no rows of the resource {} (provider.yaml endpoints.{}.gaql.resources)",
                                       a.shared.sheet.provider, q->from, a.found.name));
  }
  if (auto limit = named(spec.limits); limit != spec.limits.end()) {
    if (!q->limit) {
      return std::unexpected(fmt::format("query: a query of {} needs a LIMIT of at most {}", q->from, limit->second));
    }
    if (*q->limit > limit->second) {
      return std::unexpected(
          fmt::format("query: a query of {} takes a LIMIT of at most {}, not {}", q->from, limit->second, *q->limit));
    }
  }
  auto bounds = gaql::date_bounds(*q, "segments.date");
  if (!bounds) return std::unexpected(fmt::format("query: {}", bounds.error()));
  for (std::string_view segment :
       {"segments.date", "segments.week", "segments.month", "segments.quarter", "segments.year"}) {
    bool selected = std::find(q->select.begin(), q->select.end(), segment) != q->select.end();
    if (selected && (!bounds->first || !bounds->last)) {
      return std::unexpected(
          fmt::format("query: a query that selects {} needs a finite range of segments.date in its "
                      "WHERE",
                      segment));
    }
  }
  for (auto day : {bounds->first, bounds->last}) {
    if (!day) continue;
    if (auto complaint = time_complaint(*day * 86400, a.state.records.now())) {
      return std::unexpected(fmt::format("query: segments.date {}", *complaint));
    }
  }
  if (bounds->first || bounds->last) a.call.range = calls::Range{bounds->first, bounds->last};
  std::string out = *fixture;
  a.gaql = std::move(*q);
  return out;
}

// A query that starts further back than the provider keeps its resource
// is refused as the sheet says (Google's START_DATE_TOO_OLD of change
// events). The bound is read as a day, whatever its time: the request's day
// in UTC stands for the account's, and a day more than `days` before it
// is too old. The request's time is the kit's clock's, which a run whose
// clock skips its waits has moved on past the records' time.
Ended refuse_too_old(ListAnswer& a) {
  if (!a.gaql) return std::nullopt;
  const auto& spec = *a.endpoint().gaql;
  auto oldest =
      std::find_if(spec.oldest.begin(), spec.oldest.end(), [&](const auto& r) { return r.first == a.gaql->from; });
  if (oldest == spec.oldest.end()) return std::nullopt;
  const sheet::GaqlOldest& rule = oldest->second;
  records::Instant now = a.shared.request_now();
  if (a.state.records.now().seconds > now.seconds) now = a.state.records.now();
  const std::int64_t today = now.seconds >= 0 ? now.seconds / 86400 : -((-now.seconds + 86399) / 86400);
  for (const auto& c : a.gaql->where) {
    if (c.field != rule.field || c.values.empty()) continue;
    if (c.op != gaql::Op::Ge && c.op != gaql::Op::Gt && c.op != gaql::Op::Eq && c.op != gaql::Op::Between) continue;
    auto day = tpl::parse_calendar_date(std::string_view(c.values[0]).substr(0, 10));
    if (!day || *day >= today - static_cast<std::int64_t>(rule.days)) continue;
    return a.refused(refusal(a.shared, rule.refused, {{"value", c.values[0]}}));
  }
  return std::nullopt;
}

void apply_gaql(ListAnswer& a) {
  if (!a.gaql) return;
  std::erase_if(a.list, [&](const OJson& r) {
    return !std::all_of(a.gaql->where.begin(), a.gaql->where.end(),
                        [&](const gaql::Condition& c) { return gaql::matches(c, r); });
  });
  gaql::order_and_limit(*a.gaql, a.list);
}

// The values a parameter filter takes from the request; none means the
// filter leaves the list alone.
std::optional<std::vector<std::string>> filter_values(ListAnswer& a, const std::string& pattern,
                                                      const sheet::ParamFilter& f) {
  std::vector<std::string> sent;
  for (const auto& [name, value] : a.request.query) {
    if (sheet::glob(pattern, name)) sent.push_back(value);
  }
  if (!f.json && !f.restli) {
    if (sent.empty()) {
      std::erase_if(a.list, [&](const OJson& r) {
        auto t = member_text(r, f.field);
        return std::find(f.absent_omits.begin(), f.absent_omits.end(), t) != f.absent_omits.end();
      });
      return std::nullopt;
    }
    return sent;
  }
  std::vector<std::string> values;
  if (f.restli) {
    for (const auto& s : sent) {
      auto v = restli::parse(s);
      if (!v) continue;
      const OJson* part = &*v;
      if (!f.restli->empty()) {
        if (!v->is_object() || !v->contains(*f.restli)) continue;
        part = &(*v)[*f.restli];
      }
      if (part->is_array()) {
        for (const auto& e : *part) values.push_back(text_of(e));
      } else {
        values.push_back(text_of(*part));
      }
    }
    if (values.empty()) return std::nullopt;
    return values;
  }
  for (const auto& s : sent) {
    // A value nested past any request's depth is no JSON the kit reads: its
    // values would be written out once a level.
    if (decode::nests_deeper_than(s, decode::kOutsideNesting)) continue;
    auto v = OJson::parse(s, nullptr, false);
    if (v.is_discarded()) continue;
    const OJson* part = &v;
    if (!f.json->empty()) {
      if (!v.is_object() || !v.contains(*f.json)) continue;
      part = &v[*f.json];
    }
    if (part->is_array()) {
      for (const auto& e : *part) values.push_back(text_of(e));
    } else {
      values.push_back(text_of(*part));
    }
  }
  if (values.empty()) return std::nullopt;
  return values;
}

void apply_param_filters(ListAnswer& a) {
  for (const auto& [pattern, f] : a.endpoint().filters) {
    auto values = filter_values(a, pattern, f);
    if (!values) continue;
    if (values->size() == 1 && f.all && (*values)[0] == *f.all) continue;
    std::erase_if(a.list, [&](const OJson& r) {
      return std::find(values->begin(), values->end(), member_text(r, f.field)) == values->end();
    });
  }
}

void apply_time_filter(ListAnswer& a) {
  const auto& filter = a.endpoint().filter;
  if (!filter || !a.call.range) return;
  std::optional<std::int64_t> lower = a.call.range->start, upper = a.call.range->end;
  if (!lower && !upper) return;
  // The call's range is kept in seconds; a provider that takes milliseconds
  // compares them, so two times within one second stay apart.
  if (filter->format == TimeFormat::UnixMs) {
    if (auto exact = read_bounds(*filter, time_filter_pairs(*filter, a.request), std::nullopt, true)) {
      std::erase_if(a.list, [&](const OJson& r) {
        auto t = record_ms(*filter, r);
        return !t || (exact->lower && *t < *exact->lower) || (exact->upper && *t > *exact->upper);
      });
      return;
    }
  }
  std::erase_if(a.list, [&](const OJson& r) {
    auto t = record_time(*filter, r);
    return !t || (lower && *t < *lower) || (upper && *t > *upper);
  });
}

Ended make_report_or_series(ListAnswer& a) {
  if (a.endpoint().report) {
    if (auto problem = report_step(a.shared, a.found, a.request, a.list)) return a.violation(*problem);
  }
  if (a.endpoint().series) {
    if (auto problem = series_step(a.shared, a.found, a.request, a.call, a.list, a.days)) return a.violation(*problem);
  }
  return std::nullopt;
}

void order_records(ListAnswer& a) {
  const auto& order = a.endpoint().order;
  if (!order || order->by.empty() || order->by == "none") return;
  const auto& by = order->by;
  bool newest = order->newest_first;
  std::stable_sort(a.list.begin(), a.list.end(), [&](const OJson& x, const OJson& y) {
    auto kx = std::pair(order_key(x, by), member_text(x, "id"));
    auto ky = std::pair(order_key(y, by), member_text(y, "id"));
    return newest ? ky < kx : kx < ky;
  });
}

// One condition of a PostgREST logic tree: a leaf `column.op.value`, or
// the conditions of a nested `and(...)` (all) or `or(...)`.
struct Condition {
  bool leaf = false;
  bool all = false;
  std::vector<Condition> items;
  std::string column, op, value;
};

// Reads a logic tree's list "(c1,c2,...)" from `text` at `at`; a value may
// be written in double quotes, a backslash keeping the character after it.
std::expected<std::vector<Condition>, std::string> read_conditions(std::string_view text, std::size_t& at,
                                                                   int depth = 0) {
  if (depth > 16) return std::unexpected("the logic tree nests too deep");
  if (at >= text.size() || text[at] != '(') return std::unexpected(fmt::format("expected ( at {}", at));
  ++at;
  std::vector<Condition> items;
  for (;;) {
    Condition c;
    if (text.substr(at).starts_with("and(") || text.substr(at).starts_with("or(")) {
      c.all = text[at] == 'a';
      at += c.all ? 3 : 2;
      auto nested = read_conditions(text, at, depth + 1);
      if (!nested) return nested;
      c.items = std::move(*nested);
    } else {
      c.leaf = true;
      auto dot = text.find('.', at);
      auto second = dot == std::string_view::npos ? dot : text.find('.', dot + 1);
      if (second == std::string_view::npos) return std::unexpected(fmt::format("expected column.op.value at {}", at));
      c.column = std::string(text.substr(at, dot - at));
      c.op = std::string(text.substr(dot + 1, second - dot - 1));
      at = second + 1;
      if (at < text.size() && text[at] == '"') {
        for (++at;; ++at) {
          if (at >= text.size()) return std::unexpected("a quoted value is not closed");
          if (text[at] == '"') break;
          if (text[at] == '\\' && at + 1 < text.size()) ++at;
          c.value.push_back(text[at]);
        }
        ++at;
      } else {
        while (at < text.size() && text[at] != ',' && text[at] != ')') c.value.push_back(text[at++]);
      }
    }
    items.push_back(std::move(c));
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    if (at < text.size() && text[at] == ')') {
      ++at;
      return items;
    }
    return std::unexpected(fmt::format("expected , or ) at {}", at));
  }
}

// Whether a record meets a condition as Postgres compares: a number member
// with the value read as a number, any other by its text, a null never but
// to `is.null`.
std::expected<bool, std::string> meets(const OJson& r, const Condition& c) {
  if (!c.leaf) {
    for (const auto& item : c.items) {
      auto m = meets(r, item);
      if (!m) return m;
      if (*m != c.all) return !c.all;
    }
    return c.all;
  }
  auto it = r.is_object() ? r.find(c.column) : r.end();
  const bool null = it == r.end() || it->is_null();
  if (c.op == "is") {
    if (c.value != "null") return std::unexpected(fmt::format("the kit reads no is.{}", c.value));
    return null;
  }
  static const std::vector<std::string> kOps = {"eq", "neq", "gt", "gte", "lt", "lte"};
  if (std::find(kOps.begin(), kOps.end(), c.op) == kOps.end())
    return std::unexpected(fmt::format("the kit reads no operator {}", c.op));
  if (null) return false;
  int order = 0;
  if (it->is_number()) {
    char* end = nullptr;
    const double v = std::strtod(c.value.c_str(), &end);
    if (c.value.empty() || end != c.value.c_str() + c.value.size()) return false;
    const double m = it->get<double>();
    order = m < v ? -1 : m > v ? 1 : 0;
  } else {
    const std::string m = text_of(*it);
    order = m < c.value ? -1 : m > c.value ? 1 : 0;
  }
  if (c.op == "eq") return order == 0;
  if (c.op == "neq") return order != 0;
  if (c.op == "gt") return order > 0;
  if (c.op == "gte") return order >= 0;
  if (c.op == "lt") return order < 0;
  return order <= 0;
}

// A page asked by a logic tree rather than at an offset (the rows past the
// last one read, by a key) goes on from the last page of its list that said
// there was more, whatever offset that page named; so does a page asked at
// an offset right after one asked by a tree, as its offset counts the rows
// read, not the tree's.
void follow_tree_pages(ListAnswer& a) {
  if (!a.endpoint().logic_trees) return;
  const bool by_tree = first_param(a.request.query, "or") || first_param(a.request.query, "and");
  const bool after_tree = a.state.tree_asked.contains(a.request.path);
  if (by_tree ? !a.call.page_in : (a.call.page_in && after_tree)) {
    auto it = a.state.tree_pages.find(a.request.path);
    if (it != a.state.tree_pages.end()) a.call.page_in = it->second;
  }
  if (by_tree) {
    a.state.tree_asked.insert(a.request.path);
  } else {
    a.state.tree_asked.erase(a.request.path);
  }
  if (a.next) {
    a.state.tree_pages[a.request.path] = *a.next;
  } else {
    a.state.tree_pages.erase(a.request.path);
  }
}

// Keeps the records that meet the request's logic trees (`or=(...)` and
// `and=(...)`), when the endpoint reads them.
Ended apply_logic_trees(ListAnswer& a) {
  if (!a.endpoint().logic_trees) return std::nullopt;
  for (const char* name : {"or", "and"}) {
    const auto* asked = first_param(a.request.query, name);
    if (!asked) continue;
    std::size_t at = 0;
    auto items = read_conditions(*asked, at);
    if (items && at != asked->size()) items = std::unexpected(fmt::format("text past the tree at {}", at));
    if (!items) return a.violation(fmt::format("{}={} is no logic tree: {}", name, *asked, items.error()));
    Condition tree;
    tree.all = std::string_view(name) == "and";
    tree.items = std::move(*items);
    std::string problem;
    std::erase_if(a.list, [&](const OJson& r) {
      auto m = meets(r, tree);
      if (!m && problem.empty()) problem = m.error();
      return !m || !*m;
    });
    if (!problem.empty()) return a.violation(fmt::format("{}={}: {}", name, *asked, problem));
  }
  return std::nullopt;
}

// Two members in the order Postgres sorts them ascending: numbers by value,
// texts by their bytes, nulls (and absent members) last; JSON dates (Xero's
// times) by their instant.
int compare_members(const OJson* x, const OJson* y) {
  const bool x_null = !x || x->is_null(), y_null = !y || y->is_null();
  if (x_null || y_null) return static_cast<int>(x_null) - static_cast<int>(y_null);
  if (x->is_number() && y->is_number()) {
    const double a = x->get<double>(), b = y->get<double>();
    return a < b ? -1 : a > b ? 1 : 0;
  }
  const std::string a = text_of(*x), b = text_of(*y);
  if (auto ta = json_date_ms(a)) {
    if (auto tb = json_date_ms(b)) return *ta < *tb ? -1 : *ta > *tb ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

// The columns of an order as asked, each with whether it is descending:
// PostgREST's "code.asc,line_no.desc", or with `words` Xero's
// "UpdatedDateUTC DESC, Name" (a column alone is ascending).
std::vector<std::pair<std::string, bool>> order_columns(std::string_view asked, bool words) {
  std::vector<std::pair<std::string, bool>> columns;
  for (std::string_view rest = asked; !rest.empty();) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    bool descending = false;
    if (words) {
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      const auto blank = item.rfind(' ');
      if (blank != std::string_view::npos) {
        std::string way(item.substr(blank + 1));
        for (char& c : way) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (way == "asc" || way == "desc") {
          descending = way == "desc";
          item = item.substr(0, blank);
          while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        }
      }
    } else if (item.ends_with(".asc")) {
      item.remove_suffix(4);
    } else if (item.ends_with(".desc")) {
      item.remove_suffix(5);
      descending = true;
    }
    columns.emplace_back(std::string(item), descending);
  }
  return columns;
}

// The list in the order its query parameter asks (see sheet::Order), or the
// answer that ends the call.
Ended order_as_asked(ListAnswer& a) {
  const auto& order = *a.endpoint().order;
  const std::string* asked = first_param(a.request.query, *order.param);
  if ((!asked || asked->empty()) && order.unasked) asked = &*order.unasked;
  if (!asked || asked->empty()) {
    return a.violation(fmt::format("{} gives rows in no fixed order without {}: offset pages can skip or repeat rows",
                                   a.shared.sheet.provider, *order.param));
  }
  auto columns = order_columns(*asked, order.words);  // name, descending
  for (const auto& [column, _] : columns) {
    const bool held =
        std::any_of(a.list.begin(), a.list.end(), [&](const OJson& r) { return r.is_object() && r.contains(column); });
    if (held || a.list.empty()) continue;
    if (!order.unknown) return a.violation(fmt::format("no record has the column {} to order by", column));
    JsonPairs pairs{{"value", column}};
    for (const auto& [name, value] : a.found.bindings) pairs.emplace_back(name, value);
    return a.refused(refusal(a.shared, *order.unknown, std::move(pairs)));
  }
  // The provider's own tie-break comes after the columns asked.
  if (order.then &&
      std::none_of(columns.begin(), columns.end(), [&](const auto& c) { return c.first == *order.then; })) {
    columns.emplace_back(*order.then, false);
  }
  auto compare = [&](const OJson& x, const OJson& y) {
    for (const auto& [column, descending] : columns) {
      auto member = [&](const OJson& r) -> const OJson* {
        auto it = r.is_object() ? r.find(column) : r.end();
        return it == r.end() ? nullptr : &*it;
      };
      if (int c = compare_members(member(x), member(y)); c != 0) return descending ? -c : c;
    }
    return 0;
  };
  std::stable_sort(a.list.begin(), a.list.end(), [&](const OJson& x, const OJson& y) { return compare(x, y) < 0; });
  for (std::size_t i = 1; i < a.list.size(); ++i) {
    if (compare(a.list[i - 1], a.list[i]) == 0) {
      return a.violation(
          fmt::format("the order {} leaves two rows tied: offset pages can skip or repeat them", *asked));
    }
  }
  return std::nullopt;
}

// The served page size, or the refusal of an asked size the sheet refuses.
std::expected<std::size_t, Answer> served_page_size(ListAnswer& a, const sheet::Paging& p) {
  std::uint64_t asked = p.size_default;
  const auto* sent = p.size_param ? first_param(a.request.query, *p.size_param) : nullptr;
  if (sent) {
    auto n = unsigned_number(*sent);
    if (!n || *n == 0 || *n > p.size_max) {
      if (p.size_refused) {
        auto message = fmt::format("{}={} is not a page size {} takes (1 to {})", *p.size_param, *sent,
                                   a.shared.sheet.provider, p.size_max);
        auto refused = refusal(a.shared, *p.size_refused, {{"value", *sent}, {"param", *p.size_param}});
        a.state.violations.push_back(calls::violation_text(a.call, message));
        a.call.violation = std::move(message);
        return std::unexpected(a.refused(std::move(refused)));
      }
      if (n) asked = *n;
    } else {
      asked = *n;
    }
  }
  std::uint64_t served = std::min(asked, p.size_max);
  if (!p.as_asked && p.style != PagingStyle::Offset)
    served = std::min<std::uint64_t>(served, a.state.records.page_size());
  return static_cast<std::size_t>(std::max<std::uint64_t>(served, 1));
}

// The cursor the request presents; the first page's own number counts as
// none.
const std::string* presented_cursor(const ListAnswer& a, const sheet::Paging& p) {
  const std::string* cursor = first_param(a.request.query, p.param);
  if (cursor && ((p.style == PagingStyle::Offset && *cursor == "0") ||
                 (p.style == PagingStyle::Page && *cursor == std::to_string(p.first)))) {
    return nullptr;
  }
  return cursor;
}

// A first page hands out a new paging session; a later one needs one the
// kit handed out.
Ended check_session(ListAnswer& a, const sheet::Paging& p, bool later_page) {
  if (!p.session) return std::nullopt;
  a.cursor_params.push_back(*p.session);
  const std::string* sent = first_param(a.request.query, *p.session);
  if (sent && !sent->empty()) {
    if (std::find(a.state.sessions.begin(), a.state.sessions.end(), *sent) == a.state.sessions.end()) {
      return a.violation(
          fmt::format("{}={} names no paging session {} handed out", *p.session, *sent, a.shared.sheet.provider));
    }
    a.session = *sent;
  } else if (later_page) {
    return a.violation(fmt::format("{} needs the parameter {} past its first page", a.found.name, *p.session));
  } else {
    a.session = fmt::format("{}{}{:04}", a.shared.sheet.provider, kSessionInfix, a.state.sessions.size() + 1);
    a.state.sessions.push_back(a.session);
  }
  return std::nullopt;
}

std::optional<std::int64_t> cursor_time(const ListAnswer& a, const OJson& r) {
  return iso_seconds(id_text(r, a.id_member));
}

// A time to its fraction of a second, for keysets that compare times as
// the provider keeps them; a time without an offset counts as UTC.
std::optional<tpl::Instant> precise_time(std::string_view text) {
  if (auto t = tpl::parse_rfc3339(text)) return t;
  if (auto s = iso_seconds(text)) return tpl::Instant{*s, 0};
  return std::nullopt;
}

// Where the presented cursor puts the page's first record, by the style.
Ended find_start(ListAnswer& a, const sheet::Paging& p, const std::string& cursor) {
  switch (p.style) {
    case PagingStyle::AfterId: {
      auto it =
          std::find_if(a.list.begin(), a.list.end(), [&](const OJson& r) { return id_text(r, a.id_member) == cursor; });
      if (it == a.list.end()) return a.violation(fmt::format("{}={} names no record this list holds", p.param, cursor));
      a.start = static_cast<std::size_t>(it - a.list.begin()) + 1;
      break;
    }
    case PagingStyle::Offset: {
      auto n = unsigned_number(cursor);
      if (!n) return a.violation(fmt::format("{}={} is not a record number", p.param, cursor));
      a.start = static_cast<std::size_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::size_t>::max()));
      break;
    }
    case PagingStyle::Page: {
      auto n = unsigned_number(cursor);
      if (!n || *n < p.first) return a.violation(fmt::format("{}={} is not a page number", p.param, cursor));
      // A page far past the end starts past the end rather than wrapping.
      std::uint64_t index = *n - p.first;
      a.start = index > a.total / a.size ? a.total + 1 : static_cast<std::size_t>(index * a.size);
      a.page_number = *n;
      break;
    }
    case PagingStyle::BeforeTime: {
      auto t = precise_time(cursor);
      if (!t) return a.violation(fmt::format("{}={} is not an ISO time", p.param, cursor));
      auto it = std::find_if(a.list.begin(), a.list.end(), [&](const OJson& r) {
        auto rt = precise_time(id_text(r, a.id_member));
        return rt && *rt < *t;
      });
      a.start = static_cast<std::size_t>(it - a.list.begin());
      break;
    }
    case PagingStyle::TimeCursor: {
      auto t = iso_seconds(cursor);
      if (!t) return a.violation(fmt::format("{}={} is not an ISO time", p.param, cursor));
      auto it = std::find_if(a.list.begin(), a.list.end(), [&](const OJson& r) {
        auto rt = cursor_time(a, r);
        return rt && *rt >= *t;
      });
      a.start = static_cast<std::size_t>(it - a.list.begin());
      break;
    }
  }
  return std::nullopt;
}

void set_next_cursor(ListAnswer& a, const sheet::Paging& p, const std::vector<OJson>& page,
                     const std::vector<OJson>& after) {
  switch (p.style) {
    case PagingStyle::AfterId:
      if (a.more) a.next = id_text(page.back(), a.id_member);
      break;
    case PagingStyle::Offset:
      if (a.more) a.next = std::to_string(a.start + a.size);
      break;
    case PagingStyle::Page:
      if (a.more) a.next = std::to_string(a.start / a.size + p.first + 1);
      break;
    case PagingStyle::BeforeTime:
      if (a.more) a.next = id_text(page.back(), a.id_member);
      break;
    case PagingStyle::TimeCursor:
      if (!after.empty()) {
        a.next = id_text(after.front(), a.id_member);
      } else if (!page.empty()) {
        if (auto t = cursor_time(a, page.back())) a.next = rfc3339(*t + 1);
      }
      break;
  }
}

// Cuts the page out of the list; without paging the page is the whole list.
Ended cut_page(ListAnswer& a) {
  a.total = a.list.size();
  a.size = std::max<std::size_t>(a.total, 1);
  const auto& paging = a.endpoint().paging;
  if (!paging) return std::nullopt;
  const auto& p = *paging;
  a.id_member = p.id.value_or("id");
  a.cursor_params.push_back(p.param);
  auto size = served_page_size(a, p);
  if (!size) return std::move(size.error());
  a.size = *size;
  const std::string* cursor = presented_cursor(a, p);
  if (cursor) a.call.page_in = *cursor;
  if (auto ended = check_session(a, p, cursor != nullptr)) return ended;
  if (p.style == PagingStyle::TimeCursor) {
    std::stable_sort(a.list.begin(), a.list.end(), [&](const OJson& x, const OJson& y) {
      auto tx = cursor_time(a, x), ty = cursor_time(a, y);
      if (!tx || !ty) return !tx && ty;
      return *tx < *ty;
    });
  } else if (p.style == PagingStyle::BeforeTime) {
    // Newest first; records whose time does not parse come last, past every cursor.
    std::stable_sort(a.list.begin(), a.list.end(), [&](const OJson& x, const OJson& y) {
      auto tx = precise_time(id_text(x, a.id_member)), ty = precise_time(id_text(y, a.id_member));
      if (!tx || !ty) return tx && !ty;
      return *tx > *ty;
    });
  }
  if (cursor) {
    if (auto ended = find_start(a, p, *cursor)) return ended;
  }
  if (p.most && a.total > p.most->records) {
    return a.refused(refusal(a.shared, p.most->refused, {{"most", p.most->records}}));
  }
  if (p.reach && a.start >= p.reach->records) {
    auto message = fmt::format("{} pages past the {} records one query of {} reaches", a.found.name, p.reach->records,
                               a.shared.sheet.provider);
    auto refused = refusal(a.shared, p.reach->refused, {{"reach", p.reach->records}});
    a.state.violations.push_back(calls::violation_text(a.call, message));
    a.call.violation = std::move(message);
    return a.refused(std::move(refused));
  }
  a.more = a.start < a.total && a.size < a.total - a.start;
  std::size_t begin = std::min(a.start, a.total), end = std::min(a.total, begin + a.size);
  std::vector<OJson> page(std::make_move_iterator(a.list.begin() + begin),
                          std::make_move_iterator(a.list.begin() + end));
  std::vector<OJson> after(a.list.begin() + end, a.list.end());
  set_next_cursor(a, p, page, after);
  a.list = std::move(page);
  return std::nullopt;
}

// Drops the page's withheld records (see sheet::Endpoint::withheld) after
// the page was cut and counted.
void withhold(ListAnswer& a) {
  const auto& member = a.endpoint().withheld;
  if (!member) return;
  std::erase_if(a.list, [&](const OJson& r) {
    auto it = r.is_object() ? r.find(*member) : r.end();
    return it != r.end() && it->is_boolean() && it->get<bool>();
  });
}

// The page's records as served, and their ids in the call log.
OJson shape_page(ListAnswer& a, const std::vector<std::string>& expansions) {
  OJson shaped = OJson::array();
  for (auto& r : shape_records(a.list, a.endpoint(), a.state.records, expansions, a.shared.templates)) {
    if (r.is_object()) {
      for (const auto& member : a.endpoint().hidden) r.erase(member);
      if (a.endpoint().withheld) r.erase(*a.endpoint().withheld);
    }
    shaped.push_back(a.gaql ? gaql::project(r, a.gaql->select) : std::move(r));
  }
  for (const auto& r : a.list) {
    auto id = id_text(r, a.id_member);
    if (!id.empty()) a.call.served.push_back(std::move(id));
  }
  return shaped;
}

// The last refresh of the endpoint's data: the start of the hour its lag
// before now, less a second.
std::optional<records::Instant> refreshed_at(const ListAnswer& a) {
  const auto& r = a.endpoint().refreshed;
  if (!r) return std::nullopt;
  std::int64_t behind = a.state.records.now().seconds - static_cast<std::int64_t>(r->lag_minutes) * 60;
  std::int64_t hour = behind >= 0 ? behind / 3600 : -((-behind + 3599) / 3600);
  return records::Instant{hour * 3600 - 1, 0};
}

Ended refuse_past_refresh(ListAnswer& a) {
  auto at = refreshed_at(a);
  if (!at) return std::nullopt;
  const auto& r = *a.endpoint().refreshed;
  const std::string* sent = first_param(a.request.query, r.param);
  if (!sent) return std::nullopt;
  auto t = iso_seconds(*sent);
  if (!t || *t <= at->seconds) return std::nullopt;
  return a.refused(refusal(a.shared, r.refused, {{"value", *sent}, {"param", r.param}}));
}

// A range that starts before the days the provider keeps, refused as it
// refuses one.
Ended refuse_before_retention(ListAnswer& a) {
  const auto& ep = a.endpoint();
  if (!ep.retention || !ep.filter || !a.call.range || !a.call.range->start) return std::nullopt;
  const std::int64_t now = a.state.records.now().seconds;
  const std::int64_t today = now >= 0 ? now / 86400 : -((-now + 86399) / 86400);
  const std::int64_t first_day =
      today - (static_cast<std::int64_t>(std::max<std::uint32_t>(ep.retention->days, 1)) - 1);
  const std::int64_t first = ep.filter->format == TimeFormat::Date ? first_day : first_day * 86400;
  if (*a.call.range->start >= first) return std::nullopt;
  return a.refused(refusal(a.shared, ep.retention->refused, {}));
}

// What the envelope and the answer's headers see.
OJson list_context(const ListAnswer& a, OJson shaped) {
  const auto& ep = a.endpoint();
  Pairs query;
  for (const auto& pair : a.request.query) {
    if (std::find(a.cursor_params.begin(), a.cursor_params.end(), pair.first) == a.cursor_params.end()) {
      query.push_back(pair);
    }
  }
  std::uint64_t first_page = ep.paging ? ep.paging->first : 1;
  OJson context = OJson::object();
  context["records"] = std::move(shaped);
  context["more"] = a.more;
  context["next"] = a.next.value_or(std::string());
  context["query"] = encode_form(query);
  context["path"] = a.request.path;
  context["page"] = a.page_number ? *a.page_number : a.start / a.size + first_page;
  context["pages"] = ep.paging ? (a.total + a.size - 1) / a.size : 1;
  context["total"] = a.total;
  context["days"] = a.days ? OJson(*a.days) : OJson(nullptr);
  context["size"] = a.size;
  context["session"] = a.session;
  context["field_mask"] = a.gaql ? gaql::field_mask(a.gaql->select) : std::string();
  // The first value of each parameter asked, for answers that echo them.
  OJson params = OJson::object();
  for (const auto& [name, value] : a.request.query) {
    if (!params.contains(name)) params[name] = value;
  }
  context["params"] = std::move(params);
  // Every value of each parameter, in the order asked, for answers that
  // echo a list (a report's dimension and metric headers, say).
  // The same values as objects {"name": value}, as answers echo the names
  // they were asked for in headers.
  OJson lists = OJson::object(), named = OJson::object();
  for (const auto& [name, value] : a.request.query) {
    if (!lists.contains(name)) {
      lists[name] = OJson::array();
      named[name] = OJson::array();
    }
    lists[name].push_back(value);
    named[name].push_back(OJson{{"name", value}});
  }
  context["param_lists"] = std::move(lists);
  context["param_named"] = std::move(named);
  if (auto at = refreshed_at(a)) context["refreshed"] = records::time(*at, nullptr);
  return context;
}

// The answer's body; a bare list is moved out of the context.
OJson envelope_body(const ListAnswer& a, OJson& context) {
  const auto& ep = a.endpoint();
  if (!ep.envelope) return std::move(context["records"]);
  auto v = records::eval(a.shared.templates, **ep.envelope, context);
  return v ? std::move(*v) : OJson(nullptr);
}

// A header whose template fails or renders empty is left out, as a provider
// sends no `Link` on a list that fits one page.
Pairs answer_headers(const ListAnswer& a, const OJson& context) {
  Pairs headers;
  for (const auto& [name, tmpl] : a.endpoint().answer_headers) {
    auto text = records::render_template(a.shared.templates, tmpl, context);
    if (text && !text->empty()) headers.emplace_back(name, std::move(*text));
  }
  return headers;
}

}  // namespace

Answer rest_answer(const Shared& shared, KitState& state, const Request& request, const Found& found, Call call,
                   const std::vector<std::string>& expansions) {
  const auto& ep = found.endpoint;
  if (ep.kind == sheet::Kind::Object) return object_answer(shared, state, request, found, std::move(call));

  ListAnswer a{shared, state, request, found, std::move(call)};
  if (auto ended = refuse_missing_parent(a)) return std::move(*ended);
  if (auto ended = refuse_past_refresh(a)) return std::move(*ended);
  if (auto ended = refuse_before_retention(a)) return std::move(*ended);
  std::string fixture = ep.fixture.value_or(found.name);
  if (ep.gaql) {
    auto read = read_gaql(a);
    if (!read) return a.violation(read.error());
    fixture = std::move(*read);
    if (auto ended = refuse_too_old(a)) return std::move(*ended);
  }
  a.list = state.records.get(fixture);
  keep_where_matches(a);
  apply_param_filters(a);
  apply_time_filter(a);
  apply_gaql(a);
  if (auto ended = apply_logic_trees(a)) return std::move(*ended);
  if (auto ended = make_report_or_series(a)) return std::move(*ended);
  if (ep.order && ep.order->param) {
    if (auto ended = order_as_asked(a)) return std::move(*ended);
  } else {
    order_records(a);
  }
  if (auto ended = cut_page(a)) return std::move(*ended);
  withhold(a);
  a.call.page_out = a.next;
  follow_tree_pages(a);
  OJson context = list_context(a, shape_page(a, expansions));
  Pairs headers = answer_headers(a, context);
  Answer answered = body_answer(envelope_body(a, context));
  answered.headers = std::move(headers);
  answered.lines = ep.lines;
  return record_call(state, std::move(a.call), std::move(answered));
}

}  // namespace tarvo_testkit::serve
