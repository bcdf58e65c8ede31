#include "engine/mcp/query_data_periods.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/trim.hpp"

namespace tarvo_engine::mcp::query_data {

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::sys_days;

constexpr std::array<std::string_view, 10> kNumericTypes = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT",  "HUGEINT",
                                                            "FLOAT",   "REAL",     "DOUBLE",  "DECIMAL", "NUMERIC"};

// The first day "YYYY-MM-DD" can write.
constexpr sys_days kFirstDay{std::chrono::year{1} / 1 / 1};

// Digits only, `min` to `max` of them.
std::optional<unsigned> digits(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<sys_days> parse_day(std::string_view text) {
  auto first = text.find('-');
  auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto y = digits(text.substr(0, first), 4, 4);
  auto m = digits(text.substr(first + 1, second - first - 1), 1, 2);
  auto d = digits(text.substr(second + 1), 1, 2);
  if (!y || !m || !d || *y == 0) return std::nullopt;
  std::chrono::year_month_day day{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{*m},
                                  std::chrono::day{*d}};
  if (!day.ok()) return std::nullopt;
  return sys_days{day};
}

double rounded(double value, double scale) { return std::round(value * scale) / scale; }

Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(); }

std::optional<double> cell_number(const Json& cell) {
  if (cell.is_number()) return cell.get<double>();
  if (!cell.is_string()) return std::nullopt;
  const auto& text = cell.get_ref<const std::string&>();
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

}  // namespace

std::string format_day(sys_days day) {
  std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::expected<sys_days, std::string> date_argument(const Json& arguments, std::string_view key, sys_days fallback) {
  auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return fallback;
  if (!it->is_string()) return std::unexpected(fmt::format("{} must be a YYYY-MM-DD date string.", key));
  std::string_view trimmed = text::trim_unicode(it->get_ref<const std::string&>());
  if (trimmed.empty()) return fallback;
  auto day = parse_day(trimmed);
  if (!day) return std::unexpected(fmt::format("{} must be a YYYY-MM-DD date, got \"{}\".", key, trimmed));
  return *day;
}

std::expected<QueryDateRange, std::string> parse_date_range(const Json& arguments, sys_days today) {
  auto from = date_argument(arguments, "from", today - std::chrono::days{29});
  if (!from) return std::unexpected(from.error());
  auto to = date_argument(arguments, "to", today);
  if (!to) return std::unexpected(to.error());
  if (*from > *to) {
    return std::unexpected(
        fmt::format("`from` ({}) must be on or before `to` ({}).", format_day(*from), format_day(*to)));
  }
  return QueryDateRange{format_day(*from), format_day(*to), *from, *to};
}

std::expected<QueryDateRange, std::string> previous_date_range(sys_days from_day, sys_days to_day) {
  auto span = to_day - from_day;
  if (from_day - span - std::chrono::days{1} < kFirstDay) {
    return std::unexpected(fmt::format(
        "comparePrevious can't be used for this period: the period before it would begin before {}, the first day a "
        "date can name.",
        format_day(kFirstDay)));
  }
  sys_days to = from_day - std::chrono::days{1};
  sys_days from = to - span;
  return QueryDateRange{format_day(from), format_day(to), from, to};
}

Json sum_numeric_columns(const Json& columns, const Json& rows) {
  Json totals = Json::object();
  if (!columns.is_array()) return totals;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Json& c = columns[i];
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) continue;
    if (!c.contains("type") || !c["type"].is_string()) continue;
    std::string type = c["type"].get<std::string>();
    for (char& ch : type) ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    bool numeric = false;
    for (auto t : kNumericTypes) numeric = numeric || type.starts_with(t);
    if (!numeric) continue;
    double sum = 0;
    if (rows.is_array()) {
      for (const auto& row : rows) {
        if (!row.is_array() || row.size() <= i) continue;
        if (auto n = cell_number(row[i])) sum += *n;
      }
    }
    totals[c["name"].get<std::string>()] = number_or_null(rounded(sum, 10000));
  }
  return totals;
}

Json comparison(const QueryDateRange& previous, const Json& current_columns, const Json& current_rows,
                const Json& previous_columns, const Json& previous_rows) {
  Json current = sum_numeric_columns(current_columns, current_rows);
  Json before = sum_numeric_columns(previous_columns, previous_rows);
  Json delta = Json::object();
  for (const auto& [name, value] : current.items()) {
    if (!value.is_number()) continue;
    auto p = before.find(name);
    if (p == before.end() || !p->is_number()) continue;
    double prior = p->get<double>();
    // A previous total this close to zero has no meaningful percent change.
    if (std::abs(prior) <= std::numeric_limits<double>::epsilon()) continue;
    // Scaled by 10000 at once: by 100 and then by 100 again, a change of
    // 14.375 % came out a little short of the half and rounded to 14.37.
    delta[name] = rounded((value.get<double>() - prior) / prior * 10000, 1) / 100;
  }
  return Json{{"previous_range", {{"from", previous.from}, {"to", previous.to}}},
              {"current_totals", std::move(current)},
              {"previous_totals", std::move(before)},
              {"delta_percent", std::move(delta)}};
}

}  // namespace tarvo_engine::mcp::query_data
