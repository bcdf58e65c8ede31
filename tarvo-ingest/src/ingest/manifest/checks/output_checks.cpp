#include "ingest/manifest/checks/output_checks.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "ingest/manifest/columns/check.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/schema/table_schema.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::manifest::checks {
namespace {

using Problems = std::vector<std::string>;
using schema::ColumnType;
using schema::TableSchema;

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The stream's table schema, or none when it cannot be read; the reason is
// what the output rule reports.
std::optional<TableSchema> readable(std::string_view key) {
  auto table = schema::embedded(key);
  if (!table) return std::nullopt;
  return std::move(*table);
}

// Transform columns against the schema (run after the incremental start).
void check_transform_columns(std::string_view name, const StreamSpec& s, Problems& out) {
  if (!s.transform) return;
  const std::string base = fmt::format("streams.{}", name);
  auto found = columns::check(s.transform->columns, fmt::format("{}.transform.columns", base));
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  // An unreadable schema is reported once, with the output.
  auto table = readable(s.output.schema);
  if (!table) return;
  for (const auto& [column_name, spec] : s.transform->columns) {
    if (const auto* column = table->column(column_name)) {
      check_nested_columns(spec, *column, fmt::format("{}.transform.columns.{}", base, column_name), out);
    } else if (s.output.latest_by != column_name) {
      // The latest_by column only orders the merge and is never written.
      out.push_back(fmt::format("{}.transform.columns.{}: not a column of {}", base, column_name, s.output.schema));
    }
  }
}

// The rules that need the table's columns (the schema was read).
void check_against_schema(const std::string& base, const sections::OutputSpec& o, const TableSchema& table,
                          bool incremental, Problems& out) {
  const std::string& key = o.schema;
  auto missing = [&](std::string_view at, std::string_view column) {
    if (table.column(column) == nullptr)
      out.push_back(fmt::format("{}.output.{}: {} is not a column of {}", base, at, column, key));
  };

  if (o.load == Load::Merge && o.unique_keys.empty())
    out.push_back(fmt::format("{}.output.unique_keys: at least one key for load: merge", base));

  if (o.load == Load::PartitionReplace) {
    if (!o.partition_field) {
      out.push_back(fmt::format("{}.output.partition_field: needed for load: partition_replace", base));
    } else if (const auto* column = table.column(*o.partition_field); column == nullptr) {
      missing("partition_field", *o.partition_field);
    } else if (column->kind.kind != ColumnType::Kind::Date && column->kind.kind != ColumnType::Kind::Timestamp) {
      out.push_back(
          fmt::format("{}.output.partition_field: {} is not a DATE or TIMESTAMP column", base, *o.partition_field));
    }
  } else if (o.partition_field) {
    out.push_back(fmt::format("{}.output.partition_field: only for load: partition_replace", base));
  }

  if (o.load == Load::FullReplace && incremental)
    out.push_back(fmt::format("{}.output.load: full_replace is for streams without incremental windows", base));

  if (o.dated_by) {
    if (const auto* column = table.column(*o.dated_by); column == nullptr) {
      missing("dated_by", *o.dated_by);
    } else if (auto k = column->kind.kind;
               k != ColumnType::Kind::Date && k != ColumnType::Kind::Timestamp && k != ColumnType::Kind::String) {
      out.push_back(fmt::format("{}.output.dated_by: {} is not a DATE, TIMESTAMP or STRING column", base, *o.dated_by));
    }
  }

  if (o.quality) {
    const auto& q = *o.quality;
    if (q.max_age_hours == 0) out.push_back(fmt::format("{}.output.quality.max_age_hours: must be at least 1", base));
    if (q.freshness == FreshnessMode::Column && !q.freshness_column)
      out.push_back(fmt::format("{}.output.quality.freshness_column: needed for freshness: column", base));
    // `not_empty` is a flag (the table must hold a row) and names no column.
    if (q.freshness_column) missing("quality.freshness_column", *q.freshness_column);
    for (const auto& c : q.required_columns) missing("quality.required_columns", c);
    for (const auto& c : q.key_columns) missing("quality.key_columns", c);
  }

  for (const auto& c : o.unique_keys) missing("unique_keys", c);
  for (const auto& c : o.keep_when_null) missing("keep_when_null", c);
}

// The incremental cursor is read from the rows the stream writes, its first
// segment a key of the row (a later one a field or index inside it): a
// transform's columns when the row is made of them, else the record's keys,
// of which only the table's columns are known to be there.
void check_cursor_field(const std::string& base, const StreamSpec& s, const TableSchema& table, Problems& out) {
  if (!s.incremental || !s.incremental->cursor_field) return;
  const std::string_view field = ::text::trim_unicode(*s.incremental->cursor_field);
  if (field.empty()) return;
  const std::string at = fmt::format("{}.incremental.cursor_field", base);
  // Each segment names a key: an empty one reads nothing, and the cursor
  // would never move.
  if (field.front() == '.' || field.back() == '.' || field.find("..") != std::string_view::npos) {
    out.push_back(fmt::format("{}: {} has an empty name between its dots or at an end", at, field));
    return;
  }
  const std::string_view head = field.substr(0, field.find('.'));
  if (s.transform) {
    const auto& set = s.transform->columns;
    if (std::any_of(set.begin(), set.end(), [&](const auto& entry) { return entry.first == head; })) return;
    if (!s.transform->record || listed(s.transform->exclude, head)) {
      // A table column the transform does not write stays null.
      if (table.column(head) != nullptr) {
        out.push_back(fmt::format("{}: no transform column named {}", at, head));
      } else {
        out.push_back(fmt::format("{}: {} is not a column of {}", at, head, s.output.schema));
      }
      return;
    }
  }
  if (table.column(head) == nullptr)
    out.push_back(fmt::format("{}: {} is not a column of {}", at, head, s.output.schema));
}

// The suffixes seen so far in one walk, in the order the streams came.
struct Suffixes {
  std::set<std::string, std::less<>> seen;
};

void check_output(const std::vector<std::string>& inferring, Suffixes& suffixes, std::string_view name,
                  const StreamSpec& s, Problems& out) {
  const std::string base = fmt::format("streams.{}", name);
  const auto& o = s.output;

  if (auto table = schema::embedded(o.schema)) {
    check_against_schema(base, o, *table, s.incremental.has_value(), out);
    check_cursor_field(base, s, *table, out);
  } else if (!listed(inferring, o.schema)) {
    out.push_back(fmt::format("{}.output.schema: {}", base, table.error().chain()));
  }

  if (o.latest_by) {
    bool named = false;
    if (s.transform) {
      const auto& set = s.transform->columns;
      named = std::any_of(set.begin(), set.end(), [&](const auto& entry) { return entry.first == *o.latest_by; });
    }
    if (!named) out.push_back(fmt::format("{}.output.latest_by: no transform column named {}", base, *o.latest_by));
    if (o.load != Load::Merge) out.push_back(fmt::format("{}.output.latest_by: only for load: merge", base));
  }

  for (const auto& entry : o.keep_when_null) {
    if (o.load != Load::Merge) out.push_back(fmt::format("{}.output.keep_when_null: only for load: merge", base));
    if (listed(o.unique_keys, entry))
      out.push_back(fmt::format("{}.output.keep_when_null: {} is a unique key", base, entry));
  }

  // Two streams writing one table would overwrite each other's rows; the
  // warehouse reads a table's name in any letter case.
  std::string suffix = text::ascii_lower(o.table_suffix ? *o.table_suffix : std::string(name));
  if (!suffixes.seen.insert(std::move(suffix)).second)
    out.push_back(fmt::format("{}.output.table_suffix: used by two streams", base));
}

}  // namespace

void check_nested_columns(const columns::ColumnSpec& spec, const schema::Column& column, std::string_view path,
                          std::vector<std::string>& out) {
  if (!spec.columns && !spec.items) return;
  const auto& fields = column.kind.fields;
  if (fields.empty()) {
    out.push_back(fmt::format("{}: {} is not a RECORD", path, column.name));
    return;
  }
  if (spec.items && !column.repeated)
    out.push_back(fmt::format("{}.items: {} is not repeated; give columns", path, column.name));
  if (spec.columns && column.repeated)
    out.push_back(fmt::format("{}.columns: {} is repeated; give items", path, column.name));
  // The nested programs are still held against the record's fields, so one
  // run names every misplaced field as well as the wrong form.
  const std::pair<const char*, const columns::ColumnSet*> lists[] = {{"columns", spec.columns.get()},
                                                                     {"items", spec.items.get()}};
  for (const auto& [list, set] : lists) {
    if (set == nullptr) continue;
    for (const auto& [nested_name, nested] : *set) {
      auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == nested_name; });
      if (field != fields.end()) {
        check_nested_columns(nested, *field, fmt::format("{}.{}.{}", path, list, nested_name), out);
      } else {
        out.push_back(fmt::format("{}.{}.{}: not a field of {}", path, list, nested_name, column.name));
      }
    }
  }
}

StreamCheckHooks stream_check_hooks(const std::vector<std::string>& inferring) {
  StreamCheckHooks hooks;
  // An unreadable schema, inferred or not, has no columns to check against.
  hooks.schema_columns = [](std::string_view key) -> std::optional<std::vector<std::string>> {
    auto table = readable(key);
    if (!table) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(table->columns.size());
    for (const auto& c : table->columns) names.push_back(c.name);
    return names;
  };
  hooks.columns = check_transform_columns;
  auto suffixes = std::make_shared<Suffixes>();
  hooks.output = [inferring, suffixes](std::string_view name, const StreamSpec& s, Problems& out) {
    check_output(inferring, *suffixes, name, s, out);
  };
  return hooks;
}

}  // namespace tarvo_ingest::manifest::checks
