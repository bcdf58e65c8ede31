#include <array>
#include <charconv>

#include <fmt/format.h>

#include "ingest/manifest/sections/outputs.hpp"
#include "ingest/quality/quality.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::quality {

using json = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 8> kKindNames = {"freshness", "row_count",    "empty_string", "schema",
                                                        "null_rate", "null_keyword", "custom_sql",   "delta_row_count"};
constexpr std::array<std::string_view, 5> kStatusNames = {"passed", "skipped", "warning", "failed", "error"};

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool non_empty_text(const json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }
bool is_number(const json* v) { return v && v->is_number(); }

bool holds_semicolon(const json* where) {
  return where && where->is_string() && where->get_ref<const std::string&>().find(';') != std::string::npos;
}

// A NUL byte cannot travel in SQL text, so settings holding one are refused
// before any of their texts reaches a statement.
bool holds_nul(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      if (key.find('\0') != std::string::npos || holds_nul(item)) return true;
    }
  }
  if (v.is_array()) {
    for (const auto& item : v) {
      if (holds_nul(item)) return true;
    }
  }
  return false;
}

std::optional<std::string> kind_problem(Kind kind, const json& s) {
  switch (kind) {
    case Kind::Freshness: {
      const json* hours = member(s, "max_age_hours");
      if (!is_number(hours) || !(hours->get<double>() > 0)) return "max_age_hours must be a number of hours";
      const json* mode = member(s, "mode");
      const std::string m = mode && mode->is_string() ? mode->get<std::string>() : "column";
      if (m == "column") {
        if (!non_empty_text(member(s, "timestamp_column"))) return "Choose the time column";
      } else if (m == "stream") {
        if (!non_empty_text(member(s, "stream"))) return "Choose the stream";
      } else {
        return "mode must be column or stream";
      }
      return std::nullopt;
    }
    case Kind::RowCount:
      if (!member(s, "threshold") && !is_number(member(s, "min")) && !is_number(member(s, "max"))) {
        return "row_count needs at least one of: threshold, min, max";
      }
      // Without a threshold the bounds are `min` and `max`: one given in
      // another form ("500") would be left out of every run, which would pass
      // a table the user meant to fail.
      if (!member(s, "threshold")) {
        for (const char* bound : {"min", "max"}) {
          const json* v = member(s, bound);
          if (v && !v->is_null() && !v->is_number()) return fmt::format("row_count `{}` must be a number", bound);
        }
      }
      if (holds_semicolon(member(s, "where"))) return "row_count `where` must not contain semicolons";
      return std::nullopt;
    case Kind::EmptyString: {
      if (!non_empty_text(member(s, "column_path"))) return "Choose a column";
      auto p = kinds::missing_predicate(s, "\"c\"");
      if (!p) return p.error();
      return std::nullopt;
    }
    case Kind::Schema: {
      auto non_empty = [&](const char* key, bool object) {
        const json* v = member(s, key);
        return v && (object ? v->is_object() : v->is_array()) && !v->empty();
      };
      if (non_empty("required_columns", false) || non_empty("forbidden_columns", false) ||
          non_empty("type_assertions", true)) {
        return std::nullopt;
      }
      return "schema needs at least one of: required_columns, forbidden_columns, type_assertions";
    }
    case Kind::NullRate:
    case Kind::NullKeyword: {
      if (!non_empty_text(member(s, "column_path"))) return "Choose a column";
      auto t = threshold::at_most_or_threshold(s, kind_name(kind));
      if (!t) return t.error();
      if (kind == Kind::NullKeyword) {
        const json* kw = member(s, "keywords");
        if (kw && !kw->is_null()) {
          bool ok = kw->is_array();
          for (const auto& w : ok ? *kw : json::array()) ok = ok && w.is_string();
          if (!ok) return "`keywords` must be a list of strings";
        }
      }
      return std::nullopt;
    }
    case Kind::CustomSql: {
      if (member(s, "column_rule")) {
        auto sql = kinds::column_rule_sql(s, Target{"raw", "t"});
        if (!sql) return sql.error();
        return std::nullopt;
      }
      if (!non_empty_text(member(s, "sql"))) return "custom_sql requires `sql`";
      const json* expect = member(s, "expect");
      const std::string e = expect && expect->is_string() ? expect->get<std::string>() : "empty_result";
      if (e == "scalar") {
        if (!member(s, "threshold")) return "expect=scalar requires `threshold`";
      } else if (e != "single_value_true" && e != "empty_result") {
        return fmt::format("unknown expect mode: {}", threshold::quoted(e));
      }
      return std::nullopt;
    }
    case Kind::DeltaRowCount:
      if (!non_empty_text(member(s, "ref_subject_id"))) return "delta_row_count requires `ref_subject_id`";
      if (!member(s, "threshold") && !is_number(member(s, "tolerance_pct"))) {
        return "delta_row_count needs `tolerance_pct` (or `threshold`)";
      }
      if (holds_semicolon(member(s, "where"))) return "delta_row_count `where` must not contain semicolons";
      return std::nullopt;
  }
  return std::nullopt;
}

// Digits of a fixed-width field; false when any is not a digit.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A time read in whole seconds and nanoseconds, on the system clock; none
// past the clock's range (its nanoseconds reach only from 1677 to 2262).
std::optional<std::chrono::system_clock::time_point> on_clock(std::chrono::sys_seconds t, std::int64_t nanos) {
  using namespace std::chrono;
  constexpr auto kFirst = duration_cast<seconds>(system_clock::duration::min()).count() + 1;
  constexpr auto kLast = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  const auto whole = t.time_since_epoch().count();
  if (whole < kFirst || whole > kLast) return std::nullopt;
  return time_point_cast<system_clock::duration>(t) + duration_cast<system_clock::duration>(nanoseconds(nanos));
}

}  // namespace

std::optional<Kind> parse_kind(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::string_view kind_name(Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string_view status_name(CheckStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

std::optional<CheckStatus> parse_status(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<CheckStatus>(i);
  }
  return std::nullopt;
}

json CheckResult::stored() const {
  return json{{"expected", expected},
              {"actual", actual},
              {"message", message ? json(*message) : json(nullptr)},
              {"metadata", metadata}};
}

std::optional<std::string> validate(Kind kind, const json& settings) {
  if (!settings.is_object()) return "The check's settings must be an object";
  if (auto policy = Policy::of(settings); !policy) return policy.error();
  if (holds_nul(settings)) return "The check's settings hold a NUL byte, which SQL text cannot carry.";
  if (const json* t = member(settings, "threshold")) {
    if (!t->is_string()) return "threshold must be text, such as \">= 1\"";
    if (auto parsed = threshold::parse(t->get_ref<const std::string&>()); !parsed) {
      return fmt::format("invalid threshold: {}", parsed.error());
    }
  }
  return kind_problem(kind, settings);
}

std::vector<CheckSpec> defaults(std::string_view stem, std::string_view stream, const manifest::QualitySpec& spec) {
  std::vector<CheckSpec> out;
  switch (spec.freshness) {
    case manifest::FreshnessMode::Stream:
      out.push_back({fmt::format("{}_freshness", stem), Kind::Freshness,
                     json{{"mode", "stream"}, {"stream", stream}, {"max_age_hours", spec.max_age_hours}}});
      break;
    case manifest::FreshnessMode::Column:
      out.push_back({fmt::format("{}_freshness", stem), Kind::Freshness,
                     json{{"mode", "column"},
                          {"timestamp_column", spec.freshness_column ? json(*spec.freshness_column) : json(nullptr)},
                          {"max_age_hours", spec.max_age_hours}}});
      break;
    default:
      break;
  }
  if (spec.not_empty) out.push_back({fmt::format("{}_not_empty", stem), Kind::RowCount, json{{"min", 1}}});
  if (!spec.required_columns.empty()) {
    out.push_back(
        {fmt::format("{}_required_columns", stem), Kind::Schema, json{{"required_columns", spec.required_columns}}});
  }
  for (const auto& column : spec.key_columns) {
    out.push_back(
        {fmt::format("{}_{}_present", stem, column), Kind::EmptyString, json{{"column_path", column}, {"max", 0}}});
  }
  return out;
}

void apply_policy(CheckResult& result, const json& settings) {
  auto policy = Policy::of(settings);
  if (!policy || !*policy) return;
  if (!result.metadata.is_object()) result.metadata = json::object();
  result.metadata["check_policy"] =
      json{{"on_failure", std::string((*policy)->name())}, {"outcome", std::string(status_name(result.status))}};
  if ((*policy)->kind == Policy::Warn && result.status == CheckStatus::Failed) result.status = CheckStatus::Warning;
}

std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view raw) {
  using namespace std::chrono;
  const std::string_view s = text::trim_unicode(raw);
  int y = 0, mo = 0, d = 0;
  if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  // Counted in seconds, which hold every year of four digits.
  sys_seconds t = sys_days(ymd);
  if (s.size() == 10) return on_clock(t, 0);
  const char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  int h = 0, mi = 0, sec = 0;
  if (!digits(s, 11, 2, h) || s.size() < 19 || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec) || h > 23 || mi > 59 || sec > 60) {
    return std::nullopt;
  }
  t += hours(h) + minutes(mi) + seconds(sec);
  std::int64_t frac = 0;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    int places = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (places < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++places;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    while (places < 9) {
      frac *= 10;
      ++places;
    }
  }
  if (i < s.size()) {
    const char c = s[i];
    if (c == 'Z' || c == 'z') {
      if (i + 1 != s.size()) return std::nullopt;
    } else if (c == '+' || c == '-') {
      int oh = 0, om = 0;
      std::size_t j = i + 1;
      if (!digits(s, j, 2, oh)) return std::nullopt;
      j += 2;
      if (j < s.size() && s[j] == ':') ++j;
      if (j < s.size()) {
        if (!digits(s, j, 2, om)) return std::nullopt;
        j += 2;
      }
      if (j != s.size() || oh > 23 || om > 59) return std::nullopt;
      const auto offset = hours(oh) + minutes(om);
      t = c == '+' ? t - offset : t + offset;
    } else {
      return std::nullopt;
    }
  }
  return on_clock(t, frac);
}

std::string bigquery_type(std::string_view type) {
  auto upper = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  };
  // A list of a type counts as that type. The marks come off the text as
  // it stands and the rest is copied once: a copy per mark took a time that
  // grew with the square of the name's length.
  std::string_view bare = text::trim_unicode(type);
  while (bare.size() >= 2 && bare.ends_with("[]")) bare = text::trim_unicode(bare.substr(0, bare.size() - 2));
  std::string t = upper(bare);
  if (t.size() > 5 && t.starts_with("STRUCT")) return "RECORD";
  if (t == "RECORD") return "RECORD";
  if (t.starts_with("DECIMAL") || t.starts_with("NUMERIC") || t == "BIGNUMERIC") return "NUMERIC";
  if (t.size() >= 9 && t.starts_with("TIMESTAMP")) return "TIMESTAMP";
  for (std::string_view s : {"STRING", "TEXT", "UUID", "VARCHAR"}) {
    if (t == s) return "STRING";
  }
  for (std::string_view s : {"INT", "INT64", "INTEGER", "BIGINT", "SMALLINT", "TINYINT", "HUGEINT", "UBIGINT",
                             "UINTEGER", "USMALLINT", "UTINYINT"}) {
    if (t == s) return "INT64";
  }
  for (std::string_view s : {"FLOAT", "FLOAT64", "DOUBLE", "REAL"}) {
    if (t == s) return "FLOAT64";
  }
  if (t == "BOOL" || t == "BOOLEAN") return "BOOL";
  if (t == "BLOB" || t == "BYTES") return "BYTES";
  return t;
}

}  // namespace tarvo_ingest::quality
