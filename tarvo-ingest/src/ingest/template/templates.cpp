#include "ingest/template/templates.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/case.hpp"
#include "text/trim.hpp"
#include "url/url.hpp"

namespace tarvo_ingest::template_ {

namespace {

using jinja::Args;
using jinja::ErrorKind;
using jinja::Value;
using FilterResult = std::expected<Value, jinja::Error>;

// The amount of `add_days` and `add_seconds` is a duration of at most
// ±(2^63 − 1) milliseconds, as the connectors' original runtime had it.
constexpr std::int64_t kMaxSeconds = 9'223'372'036'854'775;
constexpr std::int64_t kMaxDays = 106'751'991'167;

jinja::Error invalid(std::string detail) { return jinja::Error(ErrorKind::InvalidOperation, std::move(detail)); }

// An absent, none or undefined zone, and the empty text, mean UTC.
std::expected<const date::time_zone*, jinja::Error> zone_arg(const Args& args) {
  const Value* z = args.get(0, "zone");
  if (z == nullptr || z->is_none() || z->is_undefined()) return utc_zone();
  std::string name = z->to_string();
  if (name.empty()) return utc_zone();
  const date::time_zone* zone = find_zone(name);
  if (zone == nullptr) return std::unexpected(invalid(fmt::format("{} is not a time zone", name)));
  return zone;
}

// The engine's integer conversion, as its `int` filter does it.
std::expected<std::int64_t, jinja::Error> whole_number(const Value& v) {
  if (v.is_int() || v.is_bool()) return v.as_int();
  auto from_float = [&](double f) -> std::expected<std::int64_t, jinja::Error> {
    if (!std::isfinite(f) || std::fabs(f) >= 9.2233720368547758e18) {
      return std::unexpected(invalid("cannot convert float to a 64-bit integer"));
    }
    return static_cast<std::int64_t>(std::trunc(f));
  };
  if (v.is_float()) return from_float(v.as_float());
  if (v.is_string()) {
    std::string_view s = text::trim_ascii(v.as_string());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t i = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return i;
    double f = 0;
    auto [fend, fec] = std::from_chars(s.data(), s.data() + s.size(), f);
    if (fec == std::errc() && fend == s.data() + s.size() && !s.empty()) return from_float(f);
  }
  return std::unexpected(invalid(fmt::format("{} is not a whole number", v.repr())));
}

FilterResult f_date(const Value& v, const Args& a) {
  if (auto ok = a.check({"zone"}, 0); !ok) return std::unexpected(ok.error());
  auto t = parse_time(v);
  if (!t) return std::unexpected(std::move(t.error()));
  auto zone = zone_arg(a);
  if (!zone) return std::unexpected(zone.error());
  auto day = day_in(*zone, *t);
  if (!day) return std::unexpected(invalid("the date is out of range"));
  return Value(format_date(*day));
}

FilterResult f_iso(const Value& v, const Args& a) {
  if (auto ok = a.check(std::initializer_list<std::string_view>{}, 0); !ok) return std::unexpected(ok.error());
  auto t = parse_time(v);
  if (!t) return std::unexpected(std::move(t.error()));
  return Value(format_iso(*t));
}

FilterResult shift(const Value& v, const Args& a, std::string_view param, std::int64_t unit, std::int64_t max) {
  std::string_view params[] = {param};
  if (auto ok = a.check(params, 1); !ok) return std::unexpected(ok.error());
  auto t = parse_time(v);
  if (!t) return std::unexpected(std::move(t.error()));
  auto amount = whole_number(*a.get(0, param));
  if (!amount) return std::unexpected(amount.error());
  if (*amount > max || *amount < -max)
    return std::unexpected(invalid(fmt::format("{} {} is too large", *amount, param)));
  auto moved = add_seconds(*t, *amount * unit);
  if (!moved) return std::unexpected(invalid("the date is out of range"));
  return Value(format_rfc3339(*moved));
}

FilterResult f_add_days(const Value& v, const Args& a) { return shift(v, a, "days", 86'400, kMaxDays); }
FilterResult f_add_seconds(const Value& v, const Args& a) { return shift(v, a, "seconds", 1, kMaxSeconds); }

// A whole number of microseconds, the finest step of the providers that
// keep times to the microsecond (an exclusive bound moved by one such step
// takes in what lies exactly at it).
FilterResult f_add_microseconds(const Value& v, const Args& a) {
  std::string_view params[] = {"microseconds"};
  if (auto ok = a.check(params, 1); !ok) return std::unexpected(ok.error());
  auto t = parse_time(v);
  if (!t) return std::unexpected(std::move(t.error()));
  auto amount = whole_number(*a.get(0, "microseconds"));
  if (!amount) return std::unexpected(amount.error());
  constexpr std::int64_t kPerSecond = 1'000'000;
  if (*amount > kMaxSeconds * 1000 || *amount < -kMaxSeconds * 1000)
    return std::unexpected(invalid(fmt::format("{} microseconds is too large", *amount)));
  std::int64_t whole = *amount / kPerSecond;
  std::int64_t rest = *amount % kPerSecond;
  if (rest < 0) {
    rest += kPerSecond;
    --whole;
  }
  std::int64_t nanos = static_cast<std::int64_t>(t->nanos) + rest * 1000;
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++whole;
  }
  auto moved = add_seconds(Instant{t->seconds, static_cast<std::uint32_t>(nanos)}, whole);
  if (!moved) return std::unexpected(invalid("the date is out of range"));
  return Value(format_rfc3339(*moved));
}

FilterResult f_unix_ms(const Value& v, const Args& a) {
  if (auto ok = a.check(std::initializer_list<std::string_view>{}, 0); !ok) return std::unexpected(ok.error());
  auto t = parse_time(v);
  if (!t) return std::unexpected(std::move(t.error()));
  // Seconds are floored and the fraction is positive, so this floors to the
  // millisecond before 1970 as after it.
  std::int64_t ms = t->seconds * 1000 + t->nanos / 1'000'000;
  return Value(fmt::format("{}", ms));
}

FilterResult f_wall_clock(const Value& v, const Args& a) {
  if (auto ok = a.check({"zone"}, 0); !ok) return std::unexpected(ok.error());
  auto t = parse_time(v);
  if (!t) return std::unexpected(std::move(t.error()));
  auto zone = zone_arg(a);
  if (!zone) return std::unexpected(zone.error());
  std::int64_t offset = offset_at(*zone, *t);
  if (!add_seconds(*t, offset)) return std::unexpected(invalid("the date is out of range"));
  return Value(format_wall_clock(*t, offset));
}

// Whether the value is a JSON-like document: engine objects and undefined
// values are not.
bool is_document(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::Object:
      return false;
    case Value::Kind::List:
      for (const Value& e : v.as_list()) {
        if (!is_document(e)) return false;
      }
      return true;
    case Value::Kind::Map:
      for (const auto& [k, e] : v.as_map()) {
        if (!is_document(e)) return false;
      }
      return true;
    case Value::Kind::Float:
      return std::isfinite(v.as_float());
    default:
      return true;
  }
}

void collect(const Value& v, std::string_view key, std::vector<Value>& out) {
  if (v.is_map()) {
    for (const auto& [k, e] : v.as_map()) {
      if (k == key) out.push_back(e);
      collect(e, key, out);
    }
  } else if (v.is_list()) {
    for (const Value& e : v.as_list()) collect(e, key, out);
  }
}

FilterResult f_values_of(const Value& v, const Args& a) {
  if (auto ok = a.check({"key"}, 1); !ok) return std::unexpected(ok.error());
  std::string key = a.get(0, "key")->to_string();
  std::vector<Value> found;
  if (is_document(v)) collect(v, key, found);
  return Value::list(std::move(found));
}

FilterResult f_host(const Value& v, const Args& a) {
  if (auto ok = a.check(std::initializer_list<std::string_view>{}, 0); !ok) return std::unexpected(ok.error());
  std::string_view text = v.is_string() ? text::trim_ascii(v.as_string()) : std::string_view();
  std::string url = text.find("://") != std::string_view::npos ? std::string(text) : fmt::format("https://{}", text);
  // The reading every host check shares, so that a hosts entry made with this
  // filter names the host the requests go to.
  auto parsed = url::parse(url, {.encode = true, .allow_spaces = true});
  if (!parsed) return std::unexpected(invalid(fmt::format("{} is not an address", text)));
  return Value(std::move(parsed->host));
}

// A Link header split at `sep` where it stands outside a <target> and
// outside a quoted parameter value: a target may hold commas and
// semicolons (Shopify's next pages repeat `fields=id,title`), and so may a
// quoted title. A target or a quote that never closes holds no separator:
// the text is split at the ones it took in, as though it were not there.
std::vector<std::string_view> split_link(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool angle = false;
  bool quote = false;
  std::vector<std::size_t> held;  // separators inside the open target or quote
  auto cut = [&](std::size_t at) {
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  };
  auto release = [&] {
    for (std::size_t at : held) cut(at);
    held.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == '\\' && i + 1 < s.size()) {
        ++i;
      } else if (c == '"') {
        quote = false;
        held.clear();
      } else if (c == sep) {
        held.push_back(i);
      }
    } else if (angle) {
      if (c == '>') {
        angle = false;
        held.clear();
      } else if (c == '<') {
        // The open target never closed: this one starts anew.
        release();
      } else if (c == sep) {
        held.push_back(i);
      }
    } else if (c == '<') {
      angle = true;
    } else if (c == '"') {
      quote = true;
    } else if (c == sep) {
      cut(i);
    }
  }
  release();
  parts.push_back(s.substr(start));
  return parts;
}

FilterResult f_link_next(const Value& v, const Args& a) {
  if (auto ok = a.check(std::initializer_list<std::string_view>{}, 0); !ok) return std::unexpected(ok.error());
  if (!v.is_string()) return Value("");
  for (std::string_view part : split_link(v.as_string(), ',')) {
    auto pieces = split_link(part, ';');
    std::string_view target = text::trim_ascii(pieces[0]);
    if (pieces.size() < 2 || target.size() < 2 || target.front() != '<' || target.back() != '>') continue;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      std::size_t eq = pieces[i].find('=');
      if (eq == std::string_view::npos) continue;
      if (!text::iequals(text::trim_ascii(pieces[i].substr(0, eq)), "rel")) continue;
      std::string_view value = text::trim_ascii(pieces[i].substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      std::size_t w = 0;
      while (w < value.size()) {
        while (w < value.size() && text::is_ascii_space(value[w])) ++w;
        std::size_t start = w;
        while (w < value.size() && !text::is_ascii_space(value[w])) ++w;
        if (w > start && text::iequals(value.substr(start, w - start), "next")) {
          return Value(std::string(text::trim_ascii(target.substr(1, target.size() - 2))));
        }
      }
    }
  }
  return Value("");
}

std::set<std::string> as_set(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

}  // namespace

std::expected<Instant, jinja::Error> parse_time(const jinja::Value& value) {
  if (value.is_string()) {
    if (auto t = read_time(value.as_string())) return *t;
  }
  return std::unexpected(invalid(fmt::format("{} is not a time", value.to_string())));
}

// A connector's texts are few and rendered again for every page, so
// compiling each once saves most of a render; past the bound (texts that
// change from call to call) they are compiled without being kept.
struct Templates::Kept {
  static constexpr std::size_t kMost = 1024;
  // Looked up by the text itself, with no key string made for each render.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class T>
  using Map = std::unordered_map<std::string, T, Hash, std::equal_to<>>;
  std::mutex mutex;
  Map<jinja::Template> templates;
  Map<jinja::Expression> expressions;
};

Templates::Templates() : kept_(std::make_shared<Kept>()) {
  jinja::Limits limits = env_.limits();
  limits.fuel = 200'000;
  env_.set_limits(limits);
  env_.add_filter("date", f_date);
  env_.add_filter("iso", f_iso);
  env_.add_filter("add_days", f_add_days);
  env_.add_filter("add_seconds", f_add_seconds);
  env_.add_filter("add_microseconds", f_add_microseconds);
  env_.add_filter("unix_ms", f_unix_ms);
  env_.add_filter("wall_clock", f_wall_clock);
  env_.add_filter("values_of", f_values_of);
  env_.add_filter("host", f_host);
  env_.add_filter("link_next", f_link_next);
}

std::expected<jinja::Template, jinja::Error> Templates::compiled(std::string_view text) const {
  {
    std::lock_guard lock(kept_->mutex);
    if (auto it = kept_->templates.find(text); it != kept_->templates.end()) return it->second;
  }
  auto t = env_.compile(text);
  if (!t) return t;
  std::lock_guard lock(kept_->mutex);
  if (kept_->templates.size() < Kept::kMost) kept_->templates.emplace(std::string(text), *t);
  return t;
}

std::expected<jinja::Expression, jinja::Error> Templates::compiled_expression(std::string_view expression) const {
  {
    std::lock_guard lock(kept_->mutex);
    if (auto it = kept_->expressions.find(expression); it != kept_->expressions.end()) return it->second;
  }
  auto e = env_.compile_expression(expression);
  if (!e) return e;
  std::lock_guard lock(kept_->mutex);
  if (kept_->expressions.size() < Kept::kMost) kept_->expressions.emplace(std::string(expression), *e);
  return e;
}

std::expected<std::set<std::string>, jinja::Error> Templates::names(std::string_view text) const {
  auto t = env_.compile(text);
  if (!t) return std::unexpected(std::move(t.error()));
  return as_set(t->undeclared_names());
}

std::expected<std::set<std::string>, jinja::Error> Templates::expression_names(std::string_view expression) const {
  auto e = env_.compile_expression(expression);
  if (!e) return std::unexpected(std::move(e.error()));
  return as_set(e->undeclared_names());
}

std::expected<std::string, error::IngestError> render_text(const Templates& templates, std::string_view text,
                                                           const jinja::Value& context) {
  return render_text(templates, text, context, jinja::Finalize());
}

std::expected<std::string, error::IngestError> render_text(const Templates& templates, std::string_view text,
                                                           const jinja::Value& context,
                                                           const jinja::Finalize& finalize) {
  if (text.find("{{") == std::string_view::npos && text.find("{%") == std::string_view::npos) {
    return std::string(text);
  }
  auto fail = [&](const jinja::Error& e) {
    return std::unexpected(
        error::IngestError{error::ErrorKind::Config, fmt::format("template `{}`: {}", text, e.text())});
  };
  auto t = templates.compiled(text);
  if (!t) return fail(t.error());
  auto out = finalize ? t->render(context, finalize) : t->render(context);
  if (!out) return fail(out.error());
  return std::move(*out);
}

std::expected<std::string, error::IngestError> render_text(const Templates& templates, std::string_view text,
                                                           const nlohmann::json& context) {
  return render_text(templates, text, jinja::Value::from_json(context));
}

namespace {

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t'; }

// The value a dotted path names in the context, when every step is a key of
// an object; the template language reads a map's keys first too.
const nlohmann::ordered_json* at_plain_path(std::string_view path, const nlohmann::ordered_json& context) {
  const nlohmann::ordered_json* at = &context;
  bool first = true;
  while (!path.empty()) {
    std::size_t dot = path.find('.');
    std::string_view name = path.substr(0, dot);
    if (name.empty() || !name_start(name.front())) return nullptr;
    for (char c : name) {
      if (!name_char(c)) return nullptr;
    }
    // Literals, not names.
    if (first &&
        (name == "true" || name == "false" || name == "none" || name == "True" || name == "False" || name == "None")) {
      return nullptr;
    }
    first = false;
    if (!at->is_object()) return nullptr;
    // The object's own entries, in order: a keyed find would make a key
    // string for each step.
    const nlohmann::ordered_json* next = nullptr;
    for (const auto& [key, value] : at->get_ref<const nlohmann::ordered_json::object_t&>()) {
      if (key == name) {
        next = &value;
        break;
      }
    }
    if (!next) return nullptr;
    at = next;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
    if (path.empty()) return nullptr;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> render_plain(const Templates& templates, std::string_view text,
                                        const nlohmann::ordered_json& context) {
  // Each "{" is found once and the mark it opens read, and each kind of
  // line break takes one search: requests render their texts on every call,
  // and a search per mark (or one call per character) costs far more.
  bool output = false, block = false, comment = false;
  for (std::size_t i = text.find('{'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('{', i + 1)) {
    const char next = text[i + 1];
    output = output || next == '{';
    block = block || next == '%';
    comment = comment || next == '#';
  }
  const bool line_break = text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
  if (!output && !block) return std::string(text);
  // Blocks, comments and line breaks (the engine drops a last one) are the
  // engine's to read.
  if (block || comment || line_break) return std::nullopt;
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    // Whitespace control marks are the engine's too.
    if (!inner.empty() && (inner.front() == '-' || inner.front() == '+' || inner.back() == '-')) return std::nullopt;
    while (!inner.empty() && blank(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && blank(inner.back())) inner.remove_suffix(1);
    const nlohmann::ordered_json* value = at_plain_path(inner, context);
    if (!value) return std::nullopt;
    if (value->is_string()) {
      out.append(value->get_ref<const std::string&>());
    } else if (value->is_number_integer() && !value->is_number_unsigned()) {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, value->get<std::int64_t>()).ptr;
      out.append(digits, end);
    } else if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, value->get<std::uint64_t>()).ptr;
      out.append(digits, end);
    } else {
      return std::nullopt;
    }
    pos = close + 2;
  }
  // A text past the engine's limit gets the engine's error.
  if (out.size() > templates.environment().limits().max_string_bytes) return std::nullopt;
  return out;
}

std::expected<bool, error::IngestError> evaluate_expression(const Templates& templates, std::string_view expression,
                                                            const jinja::Value& context) {
  auto fail = [&](const jinja::Error& e) {
    return std::unexpected(
        error::IngestError{error::ErrorKind::Config, fmt::format("condition `{}`: {}", expression, e.text())});
  };
  auto e = templates.compiled_expression(expression);
  if (!e) return fail(e.error());
  auto v = e->evaluate(context);
  if (!v) return fail(v.error());
  return v->truthy();
}

std::expected<bool, error::IngestError> evaluate_expression(const Templates& templates, std::string_view expression,
                                                            const nlohmann::json& context) {
  return evaluate_expression(templates, expression, jinja::Value::from_json(context));
}

}  // namespace tarvo_ingest::template_
