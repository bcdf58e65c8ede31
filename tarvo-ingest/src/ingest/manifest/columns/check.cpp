#include "ingest/manifest/columns/check.hpp"

#include <cmath>
#include <cstddef>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo_ingest::columns {

namespace {

// The reading modes that make a point in time, which `format`,
// `date_in_zone` and `wall_clock_zone` shape.
bool reads_a_time(const ColumnSpec& c) {
  return c.as && (*c.as == ReadAs::UnixTime || *c.as == ReadAs::UnixMs || *c.as == ReadAs::WallClock);
}

int source_count(const ColumnSpec& c) {
  return int(c.from.has_value()) + int(c.value != nullptr) + int(c.config.has_value()) + int(c.run.has_value()) +
         int(c.now.has_value()) + int(c.md5.has_value()) + int(c.parent.has_value()) + int(c.record) +
         int(c.pick.has_value());
}

std::optional<std::size_t> position(const ColumnSet& set, std::string_view name) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i].first == name) return i;
  }
  return std::nullopt;
}

// What `columns` or `items` asks of its holder and of itself, then the
// programs inside, checked as a set of their own; their problems come here,
// before the holder's later rules.
void check_nested(const ColumnSpec& c, const ColumnSet& nested, std::string_view key, const std::string& path,
                  std::vector<std::string>& out) {
  if (!c.from && !c.parent && !c.record) out.push_back(fmt::format("{}.{}: needs from, parent or record", path, key));
  if (nested.empty()) out.push_back(fmt::format("{}.{}: needs at least one column", path, key));
  for (auto& p : check(nested, fmt::format("{}.{}", path, key))) out.push_back(std::move(p));
}

void check_program(const ColumnSpec& c, const std::string& path, const ColumnSet& set, std::vector<std::string>& out) {
  if (c.null_unless_is && !c.null_unless_is->empty() && !c.null_unless)
    out.push_back(fmt::format("{}.null_unless_is: needs null_unless", path));
  if (source_count(c) != 1)
    out.push_back(
        fmt::format("{}: give exactly one of from, value, config, run, now, md5, parent, record or pick", path));
  if (c.md5) {
    for (const auto& name : *c.md5) {
      if (!position(set, name)) out.push_back(fmt::format("{}.md5: no column named {}", path, name));
    }
  }
  if (c.md5_text && !c.md5) out.push_back(fmt::format("{}.md5_text: needs md5", path));
  if (c.date_in_zone && !reads_a_time(c))
    out.push_back(fmt::format("{}: date_in_zone needs as: unix_time, unix_ms or wall_clock", path));
  if (c.date_in_zone && c.format) out.push_back(fmt::format("{}: give format or date_in_zone, not both", path));
  if (c.format && !c.now && !reads_a_time(c))
    out.push_back(fmt::format("{}: format applies to as: unix_time, unix_ms or now", path));
  if (reads_a_time(c) && !c.format && !c.date_in_zone)
    out.push_back(fmt::format("{}: as: unix_time, unix_ms and wall_clock need a format", path));
  if (c.wall_clock_zone && !reads_a_time(c))
    out.push_back(fmt::format("{}: wall_clock_zone needs as: unix_time, unix_ms or wall_clock", path));
  if (c.as && !c.from && !c.parent && !(c.now && *c.as == ReadAs::DateText))
    out.push_back(fmt::format("{}: as needs from, parent, or now with as: date_text", path));
  if (c.map) {
    if (!c.from && !c.run && !c.parent && !c.pick)
      out.push_back(fmt::format("{}.map: needs from, run, parent or pick", path));
    if (c.map->empty()) out.push_back(fmt::format("{}.map: needs at least one entry", path));
  }
  if (c.after_last && c.after_last->empty()) out.push_back(fmt::format("{}.after_last: needs a character", path));
  const bool number_source = c.from || c.parent || c.pick;
  if (c.multiply) {
    if (!number_source) out.push_back(fmt::format("{}.multiply: needs from, parent or pick", path));
    if (!std::isfinite(*c.multiply)) out.push_back(fmt::format("{}.multiply: must be a number", path));
  }
  if (c.divide) {
    if (!number_source) out.push_back(fmt::format("{}.divide: needs from, parent or pick", path));
    if (!std::isfinite(*c.divide) || *c.divide == 0.0)
      out.push_back(fmt::format("{}.divide: must be a number other than 0", path));
  }
  if (c.columns) check_nested(c, *c.columns, "columns", path, out);
  if (c.items) check_nested(c, *c.items, "items", path, out);
  // With both given, that is the problem; the conversions are judged
  // against an object or a list only when the spec makes one of them.
  if (bool(c.columns) != bool(c.items) &&
      (c.divide || c.multiply || c.keys || c.map || c.after_last || c.as || c.to || c.lower || c.join))
    out.push_back(
        fmt::format("{}: columns and items make an object or a list; convert values in their own columns", path));
  if (c.columns && c.items) out.push_back(fmt::format("{}: give columns or items, not both", path));
  if (c.join && (c.to || c.lower)) out.push_back(fmt::format("{}.join: makes text; give it without to or lower", path));

  // A fallback computes from the same row, so its `md5` names the holder's set.
  if (c.otherwise) check_program(*c.otherwise, path + ".otherwise", set, out);
}

// The set's columns that a column uses: its `md5` names, then those of its
// fallbacks, in written order; names outside the set are rule problems, not uses.
std::vector<std::size_t> uses(const ColumnSet& set, const ColumnSpec& column) {
  std::vector<std::size_t> out;
  for (const ColumnSpec* c = &column; c != nullptr; c = c->otherwise.get()) {
    if (!c->md5) continue;
    for (const auto& name : *c->md5) {
      if (auto i = position(set, name)) out.push_back(*i);
    }
  }
  return out;
}

enum class Walk : unsigned char { Unseen, OnTheWay, Done };

// Walks from column `start` along the uses, depth first and without
// recursion (a set may be long). Gives the columns from `start` up to and
// including the one met again while still on the way, if any. Finished
// columns are not walked again: nothing reached from them loops.
std::optional<std::vector<std::size_t>> cycle_from(const std::vector<std::vector<std::size_t>>& used,
                                                   std::vector<Walk>& state, std::size_t start) {
  if (state[start] != Walk::Unseen) return std::nullopt;
  struct Step {
    std::size_t column;
    std::size_t next_use = 0;
  };
  std::vector<Step> way{{start}};
  state[start] = Walk::OnTheWay;
  while (!way.empty()) {
    Step& top = way.back();
    if (top.next_use == used[top.column].size()) {
      state[top.column] = Walk::Done;
      way.pop_back();
      continue;
    }
    std::size_t next = used[top.column][top.next_use++];
    if (state[next] == Walk::OnTheWay) {
      std::vector<std::size_t> cycle;
      for (const auto& s : way) cycle.push_back(s.column);
      cycle.push_back(next);
      return cycle;
    }
    if (state[next] == Walk::Unseen) {
      state[next] = Walk::OnTheWay;
      way.push_back({next});
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> check(const ColumnSet& set, std::string_view set_path) {
  std::vector<std::string> out;
  for (const auto& [name, column] : set) check_program(column, fmt::format("{}.{}", set_path, name), set, out);

  std::vector<std::vector<std::size_t>> used;
  used.reserve(set.size());
  for (const auto& entry : set) used.push_back(uses(set, entry.second));
  std::vector<Walk> state(set.size(), Walk::Unseen);
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (auto cycle = cycle_from(used, state, i)) {
      std::string names;
      for (std::size_t k : *cycle) {
        if (!names.empty()) names += " → ";
        names += set[k].first;
      }
      out.push_back(fmt::format("{}: columns use each other in a cycle: {}", set_path, names));
      break;
    }
  }
  return out;
}

}  // namespace tarvo_ingest::columns
