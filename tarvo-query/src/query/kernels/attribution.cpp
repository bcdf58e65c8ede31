#include "query/kernels/attribution.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace tarvo_query::kernels {

namespace {

constexpr double kHalfLifeUs = 604'800'000'000.0;  // 7 days

struct Credit {
  double conversions = 0;
  double revenue = 0;
};

// The weights of `touches` under `model`, or false for a name outside the list.
bool weigh(std::string_view model, const std::vector<std::int64_t>& touch_times, std::int64_t conversion_time,
           std::vector<double>& w) {
  const std::size_t n = touch_times.size();
  w.assign(n, 0.0);
  auto linear = [&] { std::fill(w.begin(), w.end(), 1.0 / static_cast<double>(n)); };
  if (model == "linear") {
    linear();
  } else if (model == "first_touch" || model == "first_click") {
    w.front() = 1.0;
  } else if (model == "last_touch" || model == "last_click") {
    w.back() = 1.0;
  } else if (model == "position_based" || model == "u_shaped") {
    if (n == 1) {
      w[0] = 1.0;
    } else if (n == 2) {
      w[0] = w[1] = 0.5;
    } else {
      w.front() = 0.4;
      w.back() = 0.4;
      for (std::size_t i = 1; i + 1 < n; ++i) w[i] = 0.2 / static_cast<double>(n - 2);
    }
  } else if (model == "time_decay") {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double age = static_cast<double>(saturating_sub(conversion_time, touch_times[i]));
      w[i] = std::exp2(-age / kHalfLifeUs);
      sum += w[i];
    }
    if (sum > 0) {
      for (auto& x : w) x /= sum;
    } else {
      linear();
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::expected<Table, error::QueryError> evaluate_attribution(std::vector<AttributionEventRow>& rows,
                                                             const std::vector<std::string>& labels,
                                                             const std::vector<std::string>& given_models,
                                                             std::int64_t range_start_us, std::int64_t lookback_us,
                                                             const std::string& channel_label) {
  const std::vector<std::string> models = given_models.empty() ? std::vector<std::string>{"last_touch"} : given_models;
  std::sort(rows.begin(), rows.end(), [](const AttributionEventRow& a, const AttributionEventRow& b) {
    if (a.entity_key != b.entity_key) return a.entity_key < b.entity_key;
    if (a.time_us != b.time_us) return a.time_us < b.time_us;
    return a.is_conversion < b.is_conversion;
  });

  std::map<std::string, double, std::less<>> totals;
  std::map<std::pair<std::string, std::string>, Credit> credits;
  std::vector<std::int64_t> touch_times;
  std::vector<std::size_t> touch_rows;
  std::vector<double> weights;

  for (std::size_t first = 0; first < rows.size();) {
    std::size_t last = first + 1;
    while (last < rows.size() && rows[last].entity_key == rows[first].entity_key) ++last;
    for (std::size_t v = first; v < last; ++v) {
      const auto& conv = rows[v];
      if (!conv.is_conversion || conv.time_us < range_start_us) continue;
      const std::int64_t from = saturating_sub(conv.time_us, lookback_us);
      touch_times.clear();
      touch_rows.clear();
      for (std::size_t i = first; i <= v; ++i) {
        const auto& r = rows[i];
        if (r.channel_index >= 1 && r.time_us >= from && r.time_us <= conv.time_us) {
          touch_times.push_back(r.time_us);
          touch_rows.push_back(i);
        }
      }
      for (const auto& m : models) {
        totals[m] += 1;
        if (touch_rows.empty()) {
          auto& c = credits[{m, "(direct)"}];
          c.conversions += 1;
          c.revenue += conv.conversion_value;
          continue;
        }
        if (!weigh(m, touch_times, conv.time_us, weights))
          return std::unexpected(
              error::QueryError::unsupported(fmt::format("Unsupported attribution model \"{}\".", m)));
        for (std::size_t i = 0; i < touch_rows.size(); ++i) {
          const auto index = static_cast<std::size_t>(rows[touch_rows[i]].channel_index);
          const std::string& channel = index <= labels.size() ? labels[index - 1] : std::string("(direct)");
          auto& c = credits[{m, channel}];
          c.conversions += weights[i];
          c.revenue += weights[i] * conv.conversion_value;
        }
      }
    }
    first = last;
  }

  struct Entry {
    const std::string* model;
    const std::string* channel;
    double conversions, revenue, share;  // share: of the model's conversions, as a ratio
  };
  std::vector<Entry> entries;
  entries.reserve(credits.size());
  for (const auto& [key, c] : credits) {
    const double total = totals[key.first];
    entries.push_back({&key.first, &key.second, c.conversions, c.revenue, total > 0 ? c.conversions / total : 0});
  }
  auto total_order = [](double a, double b) {
    // The total order of doubles: compare the bit patterns as signed magnitudes.
    auto key = [](double d) {
      std::int64_t i;
      std::memcpy(&i, &d, sizeof i);
      return i < 0 ? i ^ std::numeric_limits<std::int64_t>::max() : i;
    };
    return key(a) <=> key(b);
  };
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (*a.model != *b.model) return *a.model < *b.model;
    if (auto c = total_order(a.revenue, b.revenue); c != 0) return c > 0;
    if (auto c = total_order(a.conversions, b.conversions); c != 0) return c > 0;
    return *a.channel < *b.channel;
  });

  using result::ColumnDataType;
  Table t;
  t.columns.push_back(dimension_column("channel", channel_label, ColumnDataType::String));
  t.columns.push_back(dimension_column("model", "Attribution Model", ColumnDataType::String));
  t.columns.push_back(measure_column("conversions", "Attributed Conversions"));
  t.columns.push_back(measure_column("revenue", "Attributed Revenue"));
  t.columns.push_back(measure_column("share_pct", "Share %"));
  for (const auto& e : entries) {
    result::Row row;
    row.reserve(5);
    row.append("channel", result::Value(*e.channel));
    row.append("model", result::Value(*e.model));
    row.append("conversions", rounded(e.conversions, 4));
    row.append("revenue", rounded(e.revenue, 2));
    row.append("share_pct", percent_of(e.share));
    t.rows.push_back(std::move(row));
  }
  return t;
}

}  // namespace tarvo_query::kernels
