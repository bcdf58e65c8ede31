#include "engine/metrics/dates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sqltext/quote.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::metrics::dates {

namespace {

using namespace std::chrono;

std::string invalid_date(std::string_view text) {
  return fmt::format("Invalid calendar date \"{}\" (expected YYYY-MM-DD).", text);
}

// Digits only, between `min` and `max` of them.
bool read_number(std::string_view s, std::size_t min, std::size_t max, int& out) {
  if (s.size() < min || s.size() > max) return false;
  out = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + (ch - '0');
  }
  return true;
}

sys_days days_of(Date d) { return sys_days(d); }
Date date_of(sys_days d) { return Date(d); }

// The same day of the month `delta` months away, no later than that month's
// last day.
Date shift_months_clamped(Date d, int delta) {
  year_month ym = year_month(d.year(), d.month()) + months(delta);
  unsigned last = static_cast<unsigned>((ym.year() / ym.month() / std::chrono::last).day());
  return Date(ym.year(), ym.month(), day(std::min(static_cast<unsigned>(d.day()), last)));
}

unsigned clamp_fiscal(unsigned m) { return std::clamp(m, 1U, 12U); }

// Sunday 0 .. Saturday 6; Monday for anything that is not a day name.
unsigned week_start_index(std::string_view name) {
  static constexpr const char* names[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  for (unsigned i = 0; i < 7; ++i)
    if (text::iequals(name, names[i])) return i;
  return 1;
}

}  // namespace

std::expected<Date, std::string> parse_date(std::string_view raw) {
  std::string_view s = text::trim_unicode(raw);
  auto first = s.find('-');
  auto second = first == std::string_view::npos ? first : s.find('-', first + 1);
  if (second == std::string_view::npos) return std::unexpected(invalid_date(raw));
  int y = 0;
  int m = 0;
  int d = 0;
  if (!read_number(s.substr(0, first), 1, 4, y) || !read_number(s.substr(first + 1, second - first - 1), 1, 2, m) ||
      !read_number(s.substr(second + 1), 1, 2, d))
    return std::unexpected(invalid_date(raw));
  Date out{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
  if (!out.ok()) return std::unexpected(invalid_date(raw));
  return out;
}

std::string format_date(Date d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

unsigned days_in_month(int y, unsigned m) {
  return static_cast<unsigned>((year(y) / month(m) / std::chrono::last).day());
}

DateRange trailing_window(Date end, std::int64_t days_back, std::int64_t offset) {
  sys_days e = days_of(end) - days(std::max<std::int64_t>(offset, 0));
  std::int64_t n = std::clamp<std::int64_t>(days_back, 1, 365);
  return {format_date(date_of(e - days(n))), format_date(date_of(e))};
}

std::expected<double, std::string> elapsed_period_percent(const TargetPeriod& period, Date as_of) {
  auto s = parse_date(period.start);
  if (!s) return std::unexpected(std::move(s.error()));
  auto e = parse_date(period.end);
  if (!e) return std::unexpected(std::move(e.error()));
  sys_days start = days_of(*s);
  sys_days end = days_of(*e);
  sys_days t = std::clamp(days_of(as_of), start, end);
  double elapsed = static_cast<double>((t - start).count() + 1);
  double total = static_cast<double>((end - start).count() + 1);
  return elapsed / total * 100.0;
}

std::expected<TargetPeriod, std::string> target_period_for_date(Date d, std::string_view cadence,
                                                                unsigned fiscal_start_month,
                                                                std::string_view week_start) {
  unsigned f = clamp_fiscal(fiscal_start_month);
  auto y = static_cast<int>(d.year());
  auto m = static_cast<unsigned>(d.month());
  int fiscal_year = m < f ? y - 1 : y;
  if (cadence == "weekly") {
    unsigned wd = weekday(days_of(d)).c_encoding();
    unsigned back = (wd + 7 - week_start_index(week_start)) % 7;
    sys_days start = days_of(d) - days(back);
    return TargetPeriod{format_date(date_of(start)), format_date(date_of(start + days(6)))};
  }
  if (cadence == "monthly") {
    Date start{d.year(), d.month(), day(1)};
    Date end = d.year() / d.month() / std::chrono::last;
    return TargetPeriod{format_date(start), format_date(end)};
  }
  if (cadence == "quarterly" || cadence == "annual") {
    unsigned t = (m + 12 - f) % 12;
    year_month start_ym = year(fiscal_year) / month(f);
    unsigned length = 12;
    if (cadence == "quarterly") {
      start_ym += months(3 * (t / 3));
      length = 3;
    }
    year_month next = start_ym + months(length);
    Date start = start_ym / day(1);
    sys_days end = days_of(next / day(1)) - days(1);
    return TargetPeriod{format_date(start), format_date(date_of(end))};
  }
  return std::unexpected(fmt::format("Unsupported target cadence \"{}\".", cadence));
}

std::expected<ComparisonMode, std::string> parse_comparison_mode(std::string_view raw) {
  std::string t = text::ascii_lower(text::trim_unicode(raw));
  if (t.empty() || t == "off" || t == "none") return ComparisonMode::Off;
  if (t == "previous_period" || t == "prior_period") return ComparisonMode::PreviousPeriod;
  if (t == "wow" || t == "previous_week") return ComparisonMode::Wow;
  if (t == "mom" || t == "previous_month") return ComparisonMode::Mom;
  if (t == "yoy" || t == "previous_year") return ComparisonMode::Yoy;
  if (t == "custom") return ComparisonMode::Custom;
  return std::unexpected(
      fmt::format("Unsupported comparison mode \"{}\". Use off, previous_period, wow, mom, yoy, or custom.", t));
}

std::string_view name_of(ComparisonMode m) {
  switch (m) {
    case ComparisonMode::Off:
      return "off";
    case ComparisonMode::PreviousPeriod:
      return "previous_period";
    case ComparisonMode::Wow:
      return "wow";
    case ComparisonMode::Mom:
      return "mom";
    case ComparisonMode::Yoy:
      return "yoy";
    case ComparisonMode::Custom:
      return "custom";
  }
  return "off";
}

std::expected<std::optional<DateRange>, std::string> derive_comparison_range(ComparisonMode mode,
                                                                             const DateRange& range,
                                                                             const std::optional<DateRange>& custom) {
  auto s = parse_date(range.from);
  if (!s) return std::unexpected(std::move(s.error()));
  auto e = parse_date(range.to);
  if (!e) return std::unexpected(std::move(e.error()));
  if (days_of(*e) < days_of(*s))
    return std::unexpected(fmt::format("Date range start ({}) must be <= end ({}).", range.from, range.to));
  auto out = [](Date a, Date b) { return std::optional<DateRange>(DateRange{format_date(a), format_date(b)}); };
  switch (mode) {
    case ComparisonMode::Off:
      return std::optional<DateRange>();
    case ComparisonMode::PreviousPeriod: {
      auto length = days_of(*e) - days_of(*s) + days(1);
      return out(date_of(days_of(*s) - length), date_of(days_of(*s) - days(1)));
    }
    case ComparisonMode::Wow:
      return out(date_of(days_of(*s) - days(7)), date_of(days_of(*e) - days(7)));
    case ComparisonMode::Mom:
      return out(shift_months_clamped(*s, -1), shift_months_clamped(*e, -1));
    case ComparisonMode::Yoy:
      return out(shift_months_clamped(*s, -12), shift_months_clamped(*e, -12));
    case ComparisonMode::Custom: {
      if (!custom) return std::optional<DateRange>();
      auto cs = parse_date(custom->from);
      if (!cs) return std::unexpected(std::move(cs.error()));
      auto ce = parse_date(custom->to);
      if (!ce) return std::unexpected(std::move(ce.error()));
      if (days_of(*ce) < days_of(*cs)) return std::unexpected("Custom comparison range start must be <= end.");
      return out(*cs, *ce);
    }
  }
  return std::optional<DateRange>();
}

std::optional<double> target_value_for_period(std::string_view source_type, std::optional<double> fixed,
                                              std::span<const ScheduleValue> schedule, const TargetPeriod& period,
                                              std::string_view cadence, unsigned fiscal_start_month,
                                              std::string_view week_start) {
  if (source_type == "fixed") return fixed;
  for (const auto& entry : schedule) {
    auto d = parse_date(entry.date);
    if (!d) continue;
    auto p = target_period_for_date(*d, cadence, fiscal_start_month, week_start);
    if (!p) continue;
    if (p->start == period.start) return entry.value;
  }
  return std::nullopt;
}

std::expected<MetricTargetProgress, std::string> evaluate_target_progress(
    std::string_view target_id, std::string_view cadence, std::string_view target_type, bool higher_is_better,
    const TargetPeriod& period, Date as_of, std::optional<double> actual, std::optional<double> target,
    std::optional<std::string> unavailable_reason) {
  auto elapsed = elapsed_period_percent(period, as_of);
  if (!elapsed) return std::unexpected(std::move(elapsed.error()));
  MetricTargetProgress p{.plan_id = std::string(target_id),
                         .cadence = std::string(cadence),
                         .target_type = std::string(target_type),
                         .period_start = period.start,
                         .period_end = period.end,
                         .as_of = format_date(as_of),
                         .actual_value = actual,
                         .target_value = target,
                         .time_elapsed_percent = *elapsed};
  if (!target) {
    p.status = "missing_target";
    p.reason = "No target value is available for this reporting period.";
    return p;
  }
  if (!actual) {
    p.status = "unavailable";
    p.reason = unavailable_reason ? std::move(*unavailable_reason) : std::string("The metric value is unavailable.");
    return p;
  }
  const double a = *actual;
  const double g = *target;
  std::optional<double> achievement = g != 0 ? std::optional<double>(a / g * 100.0) : std::nullopt;
  const bool reaches = higher_is_better ? a >= g : a <= g;
  // parse_date cannot fail here: elapsed_period_percent read the same text.
  const bool closed = days_of(*parse_date(period.end)) <= days_of(as_of);
  if (closed) {
    p.status = reaches ? "met" : "missed";
    p.achievement_percent = achievement;
    return p;
  }
  if (target_type == "end_of_period") {
    p.status = "in_progress";
    p.reason = "This target is assessed when the reporting period closes.";
    p.achievement_percent = achievement;
    return p;
  }
  if (g == 0) {
    p.status = reaches ? "on_target" : "off_target";
    return p;
  }
  p.achievement_percent = achievement;
  if (target_type == "cumulative") {
    double pace = *achievement - *elapsed;
    p.pace_delta_percent = pace;
    if (higher_is_better)
      p.status = a >= g ? "achieved" : pace >= 0 ? "ahead" : "behind";
    else
      p.status = pace <= 0 ? "ahead" : "behind";
    return p;
  }
  p.status = reaches ? "on_target" : "off_target";
  return p;
}

std::vector<std::string> sql_literal_list(std::span<const std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(sqltext::literal(t));
  return out;
}

}  // namespace tarvo_engine::metrics::dates
