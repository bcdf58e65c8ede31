#include "ingest/destination/normalise.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "ingest/destination/phone.hpp"
#include "ingest/template/time.hpp"
#include "text/trim.hpp"
#include "text/unicode_case.hpp"

namespace tarvo_ingest::destination::normalise {
namespace {

using Json = nlohmann::ordered_json;

std::string hex_digest(const EVP_MD* md, std::string_view text) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), bytes, &size, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

bool is_hex(char c, bool upper_too) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}

// 64 hexadecimal digits: a value hashed upstream.
bool hashed(std::string_view text, bool upper_too) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [&](char c) { return is_hex(c, upper_too); });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i], true)) return false;
  }
  return true;
}

std::string uuid_of(std::string_view text) {
  std::string h = hex_digest(EVP_md5(), text);
  h[12] = '4';
  h[16] = '8';
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

// Every text is lowered a code point at a time by its simple mapping, as
// DuckDB's lower() lowers it in the row selection: a default or a sync's own
// step that fills a field is sent, and hashed, as the same text in a column
// is ("İ" as "i", a final "Σ" as "σ", "É" as "é").
std::string lowered(std::string_view text) { return text::unicode_lower_each(text); }

std::optional<std::string> domain_of(std::string_view text) {
  std::string s = lowered(text::trim_unicode(text));
  std::string_view rest = s;
  if (auto at = rest.find("://"); at != std::string_view::npos && at > 0) {
    auto scheme = rest.substr(0, at);
    bool ok = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0 &&
              std::all_of(scheme.begin(), scheme.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
              });
    if (ok) rest.remove_prefix(at + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#:"));
  if (rest.size() > 3 && rest.starts_with("www.")) rest.remove_prefix(4);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Keeps the characters `keep` accepts of the lower-cased text.
template <class Keep>
std::string lower_kept(std::string_view text, Keep keep) {
  std::string lower = lowered(text);
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    auto c = static_cast<unsigned char>(lower[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::string_view ch(lower.data() + i, std::min(len, lower.size() - i));
    if (keep(ch)) out += ch;
    i += ch.size();
  }
  return out;
}

// Letters of any script are kept, as Meta keeps "valéry" and "정".
bool is_letter(std::string_view ch) { return text::unicode_letter(ch); }

// A US ZIP+4 code: five digits, a dash and four digits.
bool zip_plus_four(std::string_view t) {
  if (t.size() != 10 || t[5] != '-') return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (i != 5 && (t[i] < '0' || t[i] > '9')) return false;
  return true;
}

std::optional<std::string> year_of(std::string_view t) {
  for (std::size_t i = 0; i + 4 <= t.size(); ++i) {
    auto p = t.substr(i, 2);
    if ((p == "18" || p == "19" || p == "20") && std::isdigit(static_cast<unsigned char>(t[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(t[i + 3])))
      return std::string(t.substr(i, 4));
  }
  return std::nullopt;
}

std::optional<std::string> consent_of(std::string_view text) {
  std::string t = lowered(text::trim_unicode(text));
  for (const char* yes : {"1", "yes", "true", "granted", "consent_granted"})
    if (t == yes) return "CONSENT_GRANTED";
  for (const char* no : {"0", "no", "false", "denied", "consent_denied"})
    if (t == no) return "CONSENT_DENIED";
  return std::nullopt;
}

Json text_or_null(std::optional<std::string> t) { return t ? Json(std::move(*t)) : Json(); }

std::optional<double> read_double(std::string_view t) {
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

std::optional<std::int64_t> read_int(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

std::int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

Json cast(const Json& v, CastKind to) {
  if (v.is_null()) return v;
  switch (to) {
    case CastKind::String:
      return *value_text(v);
    case CastKind::Number:
      if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
      if (v.is_number()) return v;
      if (v.is_string()) {
        auto d = read_double(text::trim_unicode(v.get_ref<const std::string&>()));
        if (d && std::isfinite(*d)) return *d;
      }
      return nullptr;
    case CastKind::Integer:
      if (v.is_boolean()) return std::int64_t(v.get<bool>() ? 1 : 0);
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                           : std::int64_t(u);
      }
      if (v.is_number_integer()) return v.get<std::int64_t>();
      if (v.is_number_float()) return truncated(v.get<double>());
      if (v.is_string()) {
        auto t = text::trim_unicode(v.get_ref<const std::string&>());
        if (auto i = read_int(t)) return *i;
        if (auto d = read_double(t)) return truncated(*d);
      }
      return nullptr;
    case CastKind::Boolean:
      if (v.is_boolean()) return v;
      if (v.is_number()) return v.get<double>() != 0.0;
      if (v.is_string()) {
        auto t = ascii_lower(text::trim_unicode(v.get_ref<const std::string&>()));
        if (t == "1" || t == "y" || t == "yes" || t == "true") return true;
        if (t == "0" || t == "n" || t == "no" || t == "false") return false;
      }
      return nullptr;
  }
  return nullptr;
}

// "YYYY-MM-DD HH:MM:SS" with the given separator, as UTC.
std::optional<template_::Instant> wall_time(std::string_view t, char separator) {
  if (t.size() != 19 || t[10] != separator || t[13] != ':' || t[16] != ':') return std::nullopt;
  auto day = template_::parse_calendar_date(t.substr(0, 10));
  if (!day) return std::nullopt;
  int parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto p = t.substr(11 + 3 * i, 2);
    if (!std::isdigit(static_cast<unsigned char>(p[0])) || !std::isdigit(static_cast<unsigned char>(p[1])))
      return std::nullopt;
    parts[i] = (p[0] - '0') * 10 + (p[1] - '0');
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return template_::Instant{*day * 86400 + parts[0] * 3600 + parts[1] * 60 + parts[2], 0};
}

// Whole seconds or, from 10^12 on, milliseconds since 1970, floored.
std::optional<template_::Instant> epoch_instant(std::int64_t n) {
  template_::Instant t;
  if (n >= 1'000'000'000'000 || n <= -1'000'000'000'000) {
    std::int64_t s = n / 1000, ms = n % 1000;
    if (ms < 0) {
      ms += 1000;
      s -= 1;
    }
    t = {s, static_cast<std::uint32_t>(ms * 1'000'000)};
  } else {
    t = {n, 0};
  }
  if (!template_::representable(t)) return std::nullopt;
  return t;
}

std::optional<template_::Instant> instant_of(const Json& v) {
  if (v.is_string()) {
    auto t = text::trim_unicode(v.get_ref<const std::string&>());
    if (auto r = template_::parse_rfc3339(t)) return r;
    if (auto r = wall_time(t, ' ')) return r;
    if (auto r = wall_time(t, 'T')) return r;
    if (auto d = template_::parse_calendar_date(t)) return template_::Instant{*d * 86400, 0};
    if (auto i = read_int(t)) return epoch_instant(*i);
    // The warehouse's own text of a timestamp: a fraction of a second, and
    // an offset written "+00" or "+0200".
    if (auto canonical = template_::canonical_time(t)) return template_::parse_rfc3339(*canonical);
    return std::nullopt;
  }
  if (v.is_number()) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return epoch_instant(v.get<std::int64_t>());
    return epoch_instant(truncated(v.get<double>()));
  }
  return std::nullopt;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Json date_format(const Json& v, DateFormatKind format) {
  auto t = instant_of(v);
  if (!t) return nullptr;
  switch (format) {
    case DateFormatKind::EpochS:
      return t->seconds;
    case DateFormatKind::EpochMs:
      return t->seconds * 1000 + t->nanos / 1'000'000;
    case DateFormatKind::Iso8601:
      return template_::format_rfc3339(*t);
    case DateFormatKind::Date:
      return template_::format_date(floor_div(t->seconds, 86400));
  }
  return nullptr;
}

Json split(const Json& v, std::string_view delimiter) {
  auto t = value_text(v);
  if (!t || text::trim_unicode(*t).empty()) return nullptr;
  Json out = Json::array();
  auto keep = [&](std::string_view piece) {
    auto p = text::trim_unicode(piece);
    if (!p.empty()) out.push_back(std::string(p));
  };
  if (delimiter.empty()) {
    keep(*t);
    return out;
  }
  std::string_view rest = *t;
  for (auto at = rest.find(delimiter); at != std::string_view::npos; at = rest.find(delimiter)) {
    keep(rest.substr(0, at));
    rest.remove_prefix(at + delimiter.size());
  }
  keep(rest);
  return out;
}

Json join(const Json& v, std::string_view delimiter) {
  if (!v.is_array()) return v;
  std::string out;
  bool any = false;
  for (const auto& item : v) {
    auto t = value_text(item);
    if (!t) continue;
    if (any) out += delimiter;
    out += *t;
    any = true;
  }
  return any ? Json(std::move(out)) : Json();
}

Json map_values(const Json& v, const MapValues& m) {
  auto fallback = [&](const Json& otherwise) { return m.default_value ? *m.default_value : otherwise; };
  auto t = value_text(v);
  if (!t) return fallback(nullptr);
  if (m.map && m.map->contains(*t)) return (*m.map)[*t];
  return fallback(v);
}

}  // namespace

std::optional<std::string> value_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

Json apply_transform(const Json& value, Transform transform, std::string_view default_country) {
  auto text = value_text(value);
  if (!text) return nullptr;
  const std::string& t = *text;
  switch (transform) {
    case Transform::Trim:
      return std::string(text::trim_unicode(t));
    case Transform::Lower:
      return lowered(t);
    case Transform::Upper:
      return text::unicode_upper(t);
    case Transform::Sha256:
      // The digest of nothing would match nobody, or everybody sent blank.
      if (t.empty()) return nullptr;
      return hashed(t, false) ? t : hex_digest(EVP_sha256(), t);
    case Transform::Uuid:
      return is_uuid(t) ? ascii_lower(t) : uuid_of(t);
    case Transform::Domain:
      return text_or_null(domain_of(t));
    case Transform::EmailCanonical:
      return text_or_null(email_canonical(t));
    case Transform::Email: {
      auto trimmed = text::trim_unicode(t);
      return trimmed.empty() ? Json() : Json(lowered(trimmed));
    }
    case Transform::Postal: {
      if (hashed(t, true)) return ascii_lower(t);
      auto trimmed = text::trim_unicode(t);
      if (zip_plus_four(trimmed)) return std::string(trimmed.substr(0, 5));
      // The white space of the SQL's `\s`, as the row selection drops it.
      std::string kept = lower_kept(trimmed, [](std::string_view ch) {
        return ch.size() != 1 || std::string_view("\t\n\f\r -").find(ch[0]) == std::string_view::npos;
      });
      return kept.empty() ? Json() : Json(kept);
    }
    case Transform::PhoneE164:
      return text_or_null(phone_e164(t, default_country));
    case Transform::Digits: {
      if (hashed(t, true)) return ascii_lower(t);
      std::string d;
      for (char c : t)
        if (c >= '0' && c <= '9') d += c;
      return d.empty() ? Json() : Json(d);
    }
    case Transform::Name: {
      if (hashed(t, true)) return ascii_lower(t);
      // Letters and the white space of the SQL's `\s` (tab, line feed, form
      // feed, carriage return and space), as the row selection keeps them:
      // both sides give one value, and so one hash.
      std::string kept = lower_kept(t, [](std::string_view ch) {
        return is_letter(ch) || (ch.size() == 1 && std::string_view("\t\n\f\r ").find(ch[0]) != std::string_view::npos);
      });
      auto trimmed = text::trim_unicode(kept);
      return trimmed.empty() ? Json() : Json(std::string(trimmed));
    }
    case Transform::Letters: {
      if (hashed(t, true)) return ascii_lower(t);
      std::string kept = lower_kept(t, is_letter);
      return kept.empty() ? Json() : Json(kept);
    }
    case Transform::Gender: {
      if (hashed(t, true)) return ascii_lower(t);
      auto trimmed = text::trim_unicode(t);
      if (trimmed.empty()) return nullptr;
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(trimmed[0])));
      return c == 'f' || c == 'm' ? Json(std::string(1, c)) : Json();
    }
    case Transform::Year:
      if (hashed(t, true)) return ascii_lower(t);
      return text_or_null(year_of(t));
    case Transform::Consent:
      return text_or_null(consent_of(t));
  }
  return nullptr;
}

Json apply_user_transform(Json value, const UserTransform& transform, std::string_view default_country) {
  return std::visit(
      [&](const auto& step) -> Json {
        using S = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<S, Transform>) {
          return apply_transform(value, step, default_country);
        } else if constexpr (std::is_same_v<S, Cast>) {
          return cast(value, step.to);
        } else if constexpr (std::is_same_v<S, DateFormat>) {
          return date_format(value, step.format);
        } else if constexpr (std::is_same_v<S, Split>) {
          return split(value, step.delimiter);
        } else if constexpr (std::is_same_v<S, Join>) {
          return join(value, step.delimiter);
        } else if constexpr (std::is_same_v<S, DefaultIfNull>) {
          bool empty = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
          return empty ? (step.value ? *step.value : Json()) : std::move(value);
        } else {
          return map_values(value, step);
        }
      },
      transform.kind);
}

Json as_field_kind(const Json& value, FieldKind kind, std::optional<TimeFormat> format) {
  if (value.is_null()) return value;
  switch (kind) {
    case FieldKind::String:
    case FieldKind::Json:
      return value;
    case FieldKind::Number:
      return cast(value, CastKind::Number);
    case FieldKind::Integer:
      return cast(value, CastKind::Integer);
    case FieldKind::Boolean:
      return cast(value, CastKind::Boolean);
    case FieldKind::Time:
      break;
  }
  // A number in the field's epoch format is the time already.
  if (value.is_number() && format && *format != TimeFormat::Iso) return value;
  auto t = instant_of(value);
  if (!t) return nullptr;
  const std::int64_t day = floor_div(t->seconds, 86400);
  const std::int64_t second = t->seconds - day * 86400;
  auto wall = [&](char between) {
    return fmt::format("{}{}{:02}:{:02}:{:02}", template_::format_date(day), between, second / 3600, second / 60 % 60,
                       second % 60);
  };
  if (!format) {
    // The timestamp's text as the warehouse writes it, fraction trimmed.
    std::string out = wall(' ');
    if (t->nanos / 1000 != 0) {
      std::string micros = fmt::format("{:06}", t->nanos / 1000);
      while (micros.ends_with('0')) micros.pop_back();
      out += "." + micros;
    }
    return out;
  }
  switch (*format) {
    case TimeFormat::EpochS:
      return t->seconds;
    case TimeFormat::EpochMs:
      return t->seconds * 1000 + t->nanos / 1'000'000;
    case TimeFormat::EpochUs:
      return t->seconds * 1'000'000 + t->nanos / 1000;
    case TimeFormat::Iso:
      return fmt::format("{}.{:03}Z", wall('T'), t->nanos / 1'000'000);
  }
  return nullptr;
}

std::optional<std::string> email_canonical(std::string_view text) {
  auto trimmed = text::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  std::string lower = lowered(trimmed);
  auto at = lower.find('@');
  if (at == std::string::npos || lower.find('@', at + 1) != std::string::npos) return lower;
  std::string_view domain = std::string_view(lower).substr(at + 1);
  if (domain != "gmail.com" && domain != "googlemail.com") return lower;
  std::string_view local = std::string_view(lower).substr(0, at);
  local = local.substr(0, local.find('+'));
  std::string out;
  for (char c : local)
    if (c != '.') out += c;
  return fmt::format("{}@{}", out, domain);
}

std::optional<std::string> phone_e164(std::string_view text, std::string_view default_country) {
  auto trimmed = text::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  // Upper-case digits too, written as the lower-case ones a hash that
  // follows keeps as they are.
  if (hashed(trimmed, true)) return ascii_lower(trimmed);
  auto region = country_id(default_country);
  return e164_number(trimmed, region ? std::optional<std::string_view>(*region) : std::nullopt);
}

const std::vector<std::string_view>& regions() {
  // ISO 3166-1 alpha-2 less the territories without numbering metadata (AQ,
  // BV, GS, HM, PN, TF, UM), plus Ascension, Tristan da Cunha and Kosovo.
  static const std::vector<std::string_view> codes = {
      "AC", "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AR", "AS", "AT", "AU", "AW", "AX", "AZ", "BA", "BB", "BD",
      "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS", "BT", "BW", "BY", "BZ", "CA", "CC",
      "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ", "DE", "DJ",
      "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "GA", "GB",
      "GD", "GE", "GF", "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GT", "GU", "GW", "GY", "HK", "HN", "HR",
      "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM", "JO", "JP", "KE", "KG", "KH",
      "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC", "LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY",
      "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK", "ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS", "MT", "MU", "MV",
      "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE",
      "PF", "PG", "PH", "PK", "PL", "PM", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW", "SA", "SB",
      "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS", "ST", "SV", "SX", "SY", "SZ",
      "TA", "TC", "TD", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO", "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "US",
      "UY", "UZ", "VA", "VC", "VE", "VG", "VI", "VN", "VU", "WF", "WS", "XK", "YE", "YT", "ZA", "ZM", "ZW"};
  return codes;
}

std::optional<std::string> country_id(std::string_view text) {
  std::string code = ascii_upper(text::trim_unicode(text));
  if (code.size() != 2) return std::nullopt;
  const auto& all = regions();
  if (!std::binary_search(all.begin(), all.end(), std::string_view(code))) return std::nullopt;
  return code;
}

}  // namespace tarvo_ingest::destination::normalise
