// Report and series answers: rows grouped by the requested dimensions with
// summed, ratio and weighted-mean metrics, and per-id daily series over the
// request's time range. Both take the place of a list's records.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/records/values.hpp"
#include "testkit/serve/answer.hpp"
#include "text/trim.hpp"

namespace tarvo_testkit::serve {

namespace {

using OJson = nlohmann::ordered_json;

std::string text_of(const OJson& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

const OJson* member(const OJson& record, const std::string& name) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(name);
  return it == record.end() ? nullptr : &*it;
}

std::string member_text(const OJson& record, const std::string& name) {
  const OJson* v = member(record, name);
  return v ? text_of(*v) : std::string();
}

// A decimal floating-point text, whole: an optional sign, digits, a
// fraction, an exponent, or inf and NaN.
std::optional<double> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> number_of(const OJson* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return decimal(v->get_ref<const std::string&>());
  return std::nullopt;
}

// Whole results below 9e15 are integers, other finite ones floating point,
// the rest null.
OJson number_rule(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (std::fabs(v) < 9e15 && v == std::trunc(v)) return static_cast<std::int64_t>(v);
  return v;
}

OJson float_rule(double v) { return std::isfinite(v) ? OJson(v) : OJson(nullptr); }

double sum_of(const std::vector<const OJson*>& records, const std::string& field) {
  double total = -0.0;
  for (const OJson* r : records) total += number_of(member(*r, field)).value_or(0.0);
  return total;
}

std::vector<std::string> values_of(const Pairs& query, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : query) {
    if (n == name) out.push_back(v);
  }
  return out;
}

bool listed(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Toward negative infinity, for every signed value.
std::int64_t floor_days(std::int64_t seconds) { return seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0); }

std::optional<std::int64_t> record_value(const sheet::TimeFilter& filter, const OJson& record,
                                         const std::string& pointer) {
  const OJson* v = nullptr;
  try {
    OJson::json_pointer p(pointer);
    if (!record.contains(p)) return std::nullopt;
    v = &record.at(p);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (filter.format == sheet::TimeFormat::Unix) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  return time_value(filter.format, v->get_ref<const std::string&>());
}

}  // namespace

std::vector<std::string> split_param_values(const Pairs& query, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : query) {
    if (n != name) continue;
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = text::trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::vector<OJson> report_rows(const sheet::ReportSpec& spec, const std::vector<std::string>& dimensions,
                               const std::vector<std::string>& metrics, const std::vector<OJson>& records) {
  std::vector<std::pair<std::vector<std::string>, std::vector<const OJson*>>> groups;
  std::map<std::vector<std::string>, std::size_t> index;
  for (const auto& r : records) {
    std::vector<std::string> key;
    for (const auto& d : dimensions) key.push_back(member_text(r, d));
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back(std::move(key), std::vector<const OJson*>{});
    groups[it->second].second.push_back(&r);
  }
  std::vector<OJson> rows;
  for (const auto& [key, members] : groups) {
    OJson computed = OJson::object();
    for (const auto& field : spec.sum) computed[field] = number_rule(sum_of(members, field));
    for (const auto& [name, ratio] : spec.ratio) {
      double d = sum_of(members, ratio.denominator);
      computed[name] = d == 0 ? OJson(0.0) : float_rule(sum_of(members, ratio.numerator) / d);
    }
    for (const auto& [field, weight] : spec.mean) {
      double w = sum_of(members, weight), weighted = -0.0;
      for (const OJson* r : members) {
        weighted += number_of(member(*r, field)).value_or(0.0) * number_of(member(*r, weight)).value_or(0.0);
      }
      computed[field] = w == 0 ? OJson(0.0) : float_rule(weighted / w);
    }
    OJson row = OJson::object();
    if (spec.value_objects) {
      OJson dims = OJson::array(), values = OJson::array();
      for (std::size_t i = 0; i < dimensions.size(); ++i) {
        std::string text = key[i];
        if (dimensions[i] == "date" && text.size() == 10) std::erase(text, '-');
        dims.push_back(OJson{{"value", std::move(text)}});
      }
      for (const auto& m : metrics) {
        auto it = computed.find(m);
        // A metric that overflowed shows as the text null.
        std::string text = it == computed.end() ? std::string("0")
                           : it->is_string()    ? it->get<std::string>()
                                                : it->dump();
        values.push_back(OJson{{"value", std::move(text)}});
      }
      row["dimensionValues"] = std::move(dims);
      row["metricValues"] = std::move(values);
    } else {
      if (spec.keys) {
        row[*spec.keys] = key;
      } else {
        for (std::size_t i = 0; i < dimensions.size(); ++i) row[dimensions[i]] = key[i];
      }
      for (const auto& [name, value] : computed.items()) row[name] = value;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> report_step(const Shared& shared, const Found& found, const Request& request,
                                       std::vector<OJson>& records) {
  const auto& spec = *found.endpoint.report;
  auto dimensions = values_of(request.query, spec.dimensions);
  for (const auto& d : dimensions) {
    if (!listed(spec.allowed, d)) return fmt::format("{} has no dimension {}", shared.sheet.provider, d);
  }
  std::vector<std::string> metrics;
  if (spec.metrics) {
    metrics = values_of(request.query, *spec.metrics);
    for (const auto& m : metrics) {
      if (!listed(spec.allowed_metrics, m)) return fmt::format("{} has no metric {}", shared.sheet.provider, m);
    }
  }
  records = report_rows(spec, dimensions, metrics, records);
  return std::nullopt;
}

std::optional<std::string> series_step(const Shared& shared, const Found& found, const Request& request,
                                       const Call& call, std::vector<OJson>& records,
                                       std::optional<std::int64_t>& days) {
  const auto& spec = *found.endpoint.series;
  const auto& name = found.name;
  auto ids = split_param_values(request.query, spec.ids);
  if (ids.empty() || ids.size() > spec.max_ids) {
    return fmt::format("{} takes 1 to {} ids in {}, got {}", name, spec.max_ids, spec.ids, ids.size());
  }
  const auto& filter = found.endpoint.filter;
  if (!filter) return fmt::format("{}: a series needs the endpoint's time filter", name);
  if (!call.range || !call.range->start || !call.range->end) {
    return fmt::format("{} needs both ends of its time range", name);
  }
  // Days of a date range are its dates, both ends included; a range of times
  // is cut into days of 24 hours from its start (X's DAY granularity, whose
  // start is the account's midnight), its end not included.
  const bool dates = filter->format == sheet::TimeFormat::Date;
  const std::int64_t start = *call.range->start, end = *call.range->end;
  auto index_of = [&](std::int64_t t) { return dates ? t - start : floor_days(t - start); };
  std::int64_t span = dates          ? end - start + 1
                      : end >= start ? floor_days(end - start + 86399)
                                     : floor_days(end - start) + 1;
  // A range up to the filter's extra hours longer than whole days (a night
  // the clocks went back is in it) counts those whole days.
  const std::int64_t extra = static_cast<std::int64_t>(filter->max_extra_hours.value_or(0)) * 3600;
  if (!dates && extra > 0 && end > start) span = std::max<std::int64_t>(floor_days(end - start - extra + 86399), 1);
  if (span < 1 || (spec.max_days && span > *spec.max_days)) {
    return fmt::format("{} spans {} days; it takes 1 to {}", name, span,
                       spec.max_days.value_or(std::numeric_limits<std::int64_t>::max()));
  }
  std::vector<std::string> groups;
  if (!spec.groups) {
    for (const auto& [group, fields] : spec.metrics) groups.push_back(group);
  } else {
    groups = split_param_values(request.query, *spec.groups);
  }
  std::vector<std::string> fields;
  for (const auto& g : groups) {
    auto it = std::find_if(spec.metrics.begin(), spec.metrics.end(), [&](const auto& e) { return e.first == g; });
    if (it == spec.metrics.end()) return fmt::format("{} has no metric group {}", shared.sheet.provider, g);
    for (const auto& f : it->second) {
      if (!listed(fields, f)) fields.push_back(f);
    }
  }
  std::string pointer = "/" + filter->field;
  std::replace(pointer.begin(), pointer.end(), '.', '/');

  std::vector<OJson> items;
  for (const auto& id : ids) {
    std::vector<std::pair<const OJson*, std::size_t>> mine;
    for (const auto& r : records) {
      if (member_text(r, spec.key) != id) continue;
      auto value = record_value(*filter, r, pointer);
      if (!value) continue;
      std::int64_t index = index_of(*value);
      if (index < 0 || index >= span) continue;
      mine.emplace_back(&r, static_cast<std::size_t>(index));
    }
    OJson metrics = OJson::object();
    for (const auto& field : fields) {
      std::vector<double> sums(static_cast<std::size_t>(span), 0.0);
      bool any = false;
      for (const auto& [r, index] : mine) {
        if (auto v = number_of(member(*r, field))) {
          sums[index] += *v;
          any = true;
        }
      }
      if (!any) {
        metrics[field] = nullptr;
        continue;
      }
      OJson out = OJson::array();
      for (double v : sums) out.push_back(number_rule(v));
      metrics[field] = std::move(out);
    }
    OJson context{{"id", id}, {"metrics", std::move(metrics)}, {"days", span}};
    if (!spec.item) {
      items.emplace_back(nullptr);
      continue;
    }
    auto item = records::eval(shared.templates, *spec.item, context);
    if (!item) return fmt::format("{}: the series item: {}", name, item.error());
    items.push_back(std::move(*item));
  }
  records = std::move(items);
  days = span;
  return std::nullopt;
}

}  // namespace tarvo_testkit::serve
