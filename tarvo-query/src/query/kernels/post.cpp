#include "query/kernels/post.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tarvo_query::kernels {

namespace {

struct VectorHash {
  std::size_t operator()(const std::vector<std::string>& key) const {
    std::size_t h = 0;
    for (const auto& part : key) h = h * 1'000'003u ^ std::hash<std::string>{}(part);
    return h;
  }
};

std::optional<double> operand(const result::Row& row, const std::string& key) {
  const result::Value* v = row.find(key);
  return v ? v->number() : std::nullopt;
}

std::optional<double> apply(BlendOperation op, double l, double r) {
  switch (op) {
    case BlendOperation::Divide:
      if (r == 0) return std::nullopt;
      return l / r;
    case BlendOperation::DividePercent:
      if (r == 0) return std::nullopt;
      return l / r * 100;
    case BlendOperation::Add:
      return l + r;
    case BlendOperation::Subtract:
      return l - r;
    case BlendOperation::Multiply:
      return l * r;
  }
  return l * r;
}

}  // namespace

BlendOperation blend_operation_from(std::uint64_t stored) {
  return stored > 4 ? BlendOperation::Multiply : static_cast<BlendOperation>(stored);
}

std::string blend_key_text(const result::Value* value) {
  if (value == nullptr || value->is_null()) return "__null__";
  if (const auto* s = value->string()) return *s;
  return result::compact_json(*value);
}

Table blend_rows(std::vector<result::Row> left, std::vector<result::Row> right, const BlendSettings& settings) {
  auto key_of = [&](const result::Row& row) {
    std::vector<std::string> key;
    key.reserve(settings.join_keys.size());
    for (const auto& k : settings.join_keys) key.push_back(blend_key_text(row.find(k)));
    return key;
  };
  auto is_join_key = [&](const std::string& k) {
    return std::find(settings.join_keys.begin(), settings.join_keys.end(), k) != settings.join_keys.end();
  };

  std::unordered_map<std::vector<std::string>, result::Row, VectorHash> by_key;
  std::vector<std::vector<std::string>> order;
  order.reserve(left.size() + right.size());
  for (auto& row : left) {
    auto key = key_of(row);
    order.push_back(key);
    by_key.insert_or_assign(std::move(key), std::move(row));
  }
  for (auto& row : right) {
    auto key = key_of(row);
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      order.push_back(key);
      by_key.emplace(std::move(key), std::move(row));
      continue;
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (is_join_key(row[i].first)) continue;
      it->second.set(row[i].first, std::move(row.value_at(i)));
    }
  }

  Table t;
  t.rows.reserve(by_key.size());
  for (const auto& key : order) {
    auto it = by_key.find(key);
    if (it == by_key.end()) continue;  // a repeated key, already taken
    result::Row row = std::move(it->second);
    by_key.erase(it);
    for (const auto& d : settings.derived_columns) {
      const auto l = operand(row, d.left);
      const auto r = operand(row, d.right);
      std::optional<double> v;
      if (l && r) v = apply(d.operation, *l, *r);
      row.set(d.key, v && std::isfinite(*v) ? result::Value(*v) : result::Value());
    }
    t.rows.push_back(std::move(row));
  }

  if (!settings.sort_keys.empty() && t.rows.size() >= 2) {
    std::stable_sort(t.rows.begin(), t.rows.end(), [&](const result::Row& a, const result::Row& b) {
      for (const auto& s : settings.sort_keys) {
        const auto c = result::compare_json_values(a.find(s.key), b.find(s.key));
        if (c != 0) return s.descending ? c > 0 : c < 0;
      }
      return false;
    });
  }

  if (!t.rows.empty()) {
    for (const auto& [key, value] : t.rows.front()) {
      result::QueryResultColumn c;
      c.key = key;
      c.label = key;
      if (is_join_key(key)) {
        c.role = result::ColumnRole::Dimension;
        c.dimension_id = key;
      } else {
        c.role = result::ColumnRole::Measure;
        c.measure_id = key;
      }
      c.data_type = value.is_number() ? result::ColumnDataType::Number : result::ColumnDataType::String;
      t.columns.push_back(std::move(c));
    }
  }
  return t;
}

void append_compare_change_pct(std::vector<result::Row>& rows, const std::vector<std::string>& measure_keys) {
  if (rows.empty() || measure_keys.empty()) return;
  std::vector<std::string> previous_keys, change_keys;
  for (const auto& m : measure_keys) {
    previous_keys.push_back(m + "_previous");
    change_keys.push_back(m + "_change_pct");
  }
  for (auto& row : rows) {
    for (std::size_t i = 0; i < measure_keys.size(); ++i) {
      const auto current = operand(row, measure_keys[i]);
      const auto previous = operand(row, previous_keys[i]);
      result::Value change;
      if (current && previous && *previous != 0) change = percent_of((*current - *previous) / std::fabs(*previous));
      row.set(change_keys[i], std::move(change));
    }
  }
}

}  // namespace tarvo_query::kernels
