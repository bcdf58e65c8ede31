#include "query/kernels/table.hpp"

#include <limits>

namespace tarvo_query::kernels {

result::QueryResultColumn dimension_column(std::string key, std::string label, result::ColumnDataType type) {
  result::QueryResultColumn c;
  c.dimension_id = key;
  c.key = std::move(key);
  c.label = std::move(label);
  c.role = result::ColumnRole::Dimension;
  c.data_type = type;
  return c;
}

result::QueryResultColumn measure_column(std::string key, std::string label, result::ColumnDataType type) {
  result::QueryResultColumn c;
  c.measure_id = key;
  c.key = std::move(key);
  c.label = std::move(label);
  c.role = result::ColumnRole::Measure;
  c.data_type = type;
  return c;
}

result::Value rounded(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double v = std::round(x * scale) / scale;
  return std::isfinite(v) ? result::Value(v) : result::Value();
}

result::Value percent_of(double ratio) {
  const double v = std::round(ratio * 10'000.0) / 100.0;
  return std::isfinite(v) ? result::Value(v) : result::Value();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace tarvo_query::kernels
