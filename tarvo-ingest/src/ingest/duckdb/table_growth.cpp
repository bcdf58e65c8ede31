#include "ingest/duckdb/table_growth.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "ingest/schema/quote.hpp"
#include "text/case.hpp"

namespace tarvo_ingest::duckdb {

namespace {

using schema::quote;

// A DuckDB type text read into the three kinds that growth compares.
struct TypeTree {
  enum class Kind { Struct, List, Other } kind = Kind::Other;
  std::vector<std::pair<std::string, std::unique_ptr<TypeTree>>> fields;  // Struct
  std::unique_ptr<TypeTree> element;                                      // List
  std::string text;                                                       // Other
};

class TypeReader {
 public:
  explicit TypeReader(std::string_view text) : text_(text) {}

  // The whole text as one type, or none when anything is left over.
  std::optional<TypeTree> read_all() {
    auto tree = read_type();
    if (!tree || at_ != text_.size()) return std::nullopt;
    return std::move(*tree);
  }

 private:
  bool take(std::string_view s) {
    if (text_.substr(at_).starts_with(s)) {
      at_ += s.size();
      return true;
    }
    return false;
  }

  std::optional<std::string> read_name() {
    if (at_ < text_.size() && text_[at_] == '"') {
      std::string name;
      for (++at_; at_ < text_.size(); ++at_) {
        if (text_[at_] != '"') {
          name += text_[at_];
        } else if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
          name += '"';
          ++at_;
        } else {
          ++at_;
          return name;
        }
      }
      return std::nullopt;
    }
    const auto end = text_.find(' ', at_);
    if (end == std::string_view::npos || end == at_) return std::nullopt;
    std::string name(text_.substr(at_, end - at_));
    at_ = end;
    return name;
  }

  std::optional<TypeTree> read_type() {
    TypeTree tree;
    if (take("STRUCT(")) {
      tree.kind = TypeTree::Kind::Struct;
      do {
        auto name = read_name();
        if (!name || !take(" ")) return std::nullopt;
        auto field = read_type();
        if (!field) return std::nullopt;
        tree.fields.emplace_back(std::move(*name), std::make_unique<TypeTree>(std::move(*field)));
      } while (take(", "));
      if (!take(")")) return std::nullopt;
    } else {
      // Any other type runs to a comma or closing parenthesis outside its
      // own parentheses (DECIMAL(38,9), MAP(VARCHAR, BIGINT)), or to "[]".
      const std::size_t start = at_;
      int depth = 0;
      for (; at_ < text_.size(); ++at_) {
        const char c = text_[at_];
        if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (depth == 0) break;
          --depth;
        } else if (depth == 0 && (c == ',' || c == '[')) {
          break;
        }
      }
      if (depth != 0 || at_ == start) return std::nullopt;
      tree.text = std::string(text_.substr(start, at_ - start));
    }
    while (take("[]")) {
      TypeTree list;
      list.kind = TypeTree::Kind::List;
      list.element = std::make_unique<TypeTree>(std::move(tree));
      tree = std::move(list);
    }
    return tree;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::string type_text(const TypeTree& tree) {
  switch (tree.kind) {
    case TypeTree::Kind::Struct: {
      std::string out = "STRUCT(";
      for (std::size_t i = 0; i < tree.fields.size(); ++i) {
        if (i) out += ", ";
        out += quote(tree.fields[i].first);
        out += ' ';
        out += type_text(*tree.fields[i].second);
      }
      return out + ")";
    }
    case TypeTree::Kind::List:
      return type_text(*tree.element) + "[]";
    case TypeTree::Kind::Other:
      break;
  }
  return tree.text;
}

// Whether `stored` grows into `wanted`, collecting the wanted fields that
// `stored` lacks. The path holds the names as the table spells them: DuckDB
// 1.5.5 loses the whole database when an ALTER names a field in another
// letter case.
bool grows(const TypeTree& stored, const TypeTree& wanted, std::vector<std::string>& path,
           std::vector<FieldToAdd>& collect) {
  if (stored.kind != wanted.kind) return false;
  switch (stored.kind) {
    case TypeTree::Kind::Other:
      return text::iequals(stored.text, wanted.text);
    case TypeTree::Kind::List: {
      std::vector<FieldToAdd> inner;
      return grows(*stored.element, *wanted.element, path, inner) && inner.empty();
    }
    case TypeTree::Kind::Struct:
      break;
  }
  std::vector<bool> matched(wanted.fields.size(), false);
  for (const auto& [name, type] : stored.fields) {
    std::optional<std::size_t> found;
    for (std::size_t w = 0; w < wanted.fields.size(); ++w) {
      if (!matched[w] && text::iequals(wanted.fields[w].first, name)) {
        found = w;
        break;
      }
    }
    if (!found) return false;
    matched[*found] = true;
    path.push_back(name);
    const bool ok = grows(*type, *wanted.fields[*found].second, path, collect);
    path.pop_back();
    if (!ok) return false;
  }
  for (std::size_t w = 0; w < wanted.fields.size(); ++w) {
    if (matched[w]) continue;
    FieldToAdd add{.path = path, .type = type_text(*wanted.fields[w].second)};
    add.path.push_back(wanted.fields[w].first);
    collect.push_back(std::move(add));
  }
  return true;
}

using Columns = std::vector<std::pair<std::string, std::string>>;

std::expected<Columns, errs::Error> columns_of(duck::Connection& connection, std::string_view database,
                                               std::string_view schema_name, std::string_view table) {
  // The table the warehouse finds by the name: the one of that name, else
  // the one whose name differs in ASCII letter case alone, as its catalog
  // folds names ("Orders" is "orders", "Äpfel" is not "äpfel"). SQL's lower()
  // folds every letter, so it only narrows the rows read here.
  auto statement = connection.prepare(
      "SELECT table_name, column_name, data_type FROM duckdb_columns() WHERE database_name = ? AND schema_name = ? "
      "AND lower(table_name) = lower(?)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto result = statement->bind_text(1, database).bind_text(2, schema_name).bind_text(3, table).execute();
  if (!result) return std::unexpected(std::move(result.error()));
  struct Row {
    std::string table, column, type;
  };
  std::vector<Row> rows;
  rows.reserve(result->row_count());
  bool exact = false;
  for (std::size_t r = 0; r < result->row_count(); ++r) {
    auto owner = result->text(r, 0);
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto name = result->text(r, 1);
    if (!name) return std::unexpected(std::move(name.error()));
    auto type = result->text(r, 2);
    if (!type) return std::unexpected(std::move(type.error()));
    rows.push_back({owner->value_or(""), name->value_or(""), type->value_or("")});
    exact = exact || rows.back().table == table;
  }
  Columns out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    if (exact ? row.table != table : !text::iequals(row.table, table)) continue;
    out.emplace_back(std::move(row.column), std::move(row.type));
  }
  return out;
}

const std::pair<std::string, std::string>* find_column(const Columns& columns, std::string_view name) {
  for (const auto& c : columns) {
    if (text::iequals(c.first, name)) return &c;
  }
  return nullptr;
}

}  // namespace

std::expected<ColumnChanges, errs::Error> column_changes_in(duck::Connection& connection, const Place& place,
                                                            std::string_view table, const schema::TableSchema& schema) {
  std::string database;
  std::string schema_name = "raw";
  if (place.named) {
    database = place.named->database;
    schema_name = place.named->schema;
  } else {
    auto current = connection.query("SELECT current_database()");
    if (!current) return std::unexpected(std::move(current.error()));
    auto name = current->text(0, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    database = name->value_or("");
  }
  auto stored = columns_of(connection, database, schema_name, table);
  if (!stored) return std::unexpected(std::move(stored.error()));

  const std::string shape = fmt::format("_shape_{}", table);
  if (auto r = connection.query(fmt::format("DROP TABLE IF EXISTS temp.main.{}; CREATE TEMP TABLE {} ({});",
                                            quote(shape), quote(shape), schema.columns_sql_as(false)));
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto wanted = columns_of(connection, "temp", "main", shape);
  if (auto r = connection.query(fmt::format("DROP TABLE IF EXISTS temp.main.{};", quote(shape))); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (!wanted) return std::unexpected(std::move(wanted.error()));

  ColumnChanges changes;
  for (const auto& column : schema.columns) {
    const auto* have = find_column(*stored, column.name);
    const auto* shaped = find_column(*wanted, column.name);
    const std::string wanted_type = shaped ? shaped->second : column.duckdb_as(false);
    if (!have) {
      changes.to_add.push_back(column);
      continue;
    }
    if (have->second == wanted_type) continue;
    auto stored_tree = TypeReader(have->second).read_all();
    auto wanted_tree = TypeReader(wanted_type).read_all();
    if (stored_tree && wanted_tree && stored_tree->kind == TypeTree::Kind::Struct &&
        wanted_tree->kind == TypeTree::Kind::Struct) {
      std::vector<std::string> path{have->first};
      std::vector<FieldToAdd> fields;
      if (grows(*stored_tree, *wanted_tree, path, fields)) {
        for (auto& f : fields) changes.fields_to_add.push_back(std::move(f));
        continue;
      }
    }
    changes.changed.push_back({.name = have->first, .stored_type = have->second, .wanted_type = wanted_type});
  }
  return changes;
}

std::expected<void, errs::Error> ensure_table_in(duck::Connection& connection, const Place& place,
                                                 std::string_view table, const schema::TableSchema& schema) {
  const std::string raw = place.raw(table);
  if (auto r = connection.query(fmt::format("{} CREATE TABLE IF NOT EXISTS {} ({});", create_schema_sql(place), raw,
                                            schema.columns_sql_as(false)));
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto changes = column_changes_in(connection, place, table, schema);
  if (!changes) return std::unexpected(std::move(changes.error()));
  if (!changes->changed.empty()) {
    const auto& first = changes->changed.front();
    return std::unexpected(errs::Error(fmt::format(
        "table {} has column {} as {}, but the connector now loads it as {}; columns keep their type, so this stream "
        "cannot load until the table is changed by hand",
        table, first.name, first.stored_type, first.wanted_type)));
  }
  for (const auto& column : changes->to_add) {
    auto r = connection.query(
        fmt::format("ALTER TABLE {} ADD COLUMN {} {};", raw, quote(column.name), column.duckdb_as(false)));
    if (!r)
      return std::unexpected(std::move(r.error()).context(fmt::format("adding column {} to {}", column.name, table)));
  }
  for (const auto& field : changes->fields_to_add) {
    std::string quoted;
    std::string plain;
    for (std::size_t i = 0; i < field.path.size(); ++i) {
      if (i) {
        quoted += '.';
        plain += '.';
      }
      quoted += quote(field.path[i]);
      plain += field.path[i];
    }
    auto r = connection.query(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", raw, quoted, field.type));
    if (!r) return std::unexpected(std::move(r.error()).context(fmt::format("adding field {} to {}", plain, table)));
  }
  return {};
}

std::expected<void, errs::Error> ensure_table(duck::Connection& connection, std::string_view table,
                                              const schema::TableSchema& schema) {
  return ensure_table_in(connection, Place{}, table, schema);
}

std::expected<bool, errs::Error> table_exists_in(duck::Connection& connection, const Place& place,
                                                 std::string_view schema_name, std::string_view table) {
  auto look = connection.prepare(
      "SELECT count(*) FROM duckdb_tables() WHERE NOT temporary AND (? IS NULL OR database_name = ?) AND "
      "schema_name = ? AND table_name = ?");
  if (!look) return std::unexpected(look.error());
  if (place.named) {
    look->bind_text(1, place.named->database).bind_text(2, place.named->database);
  } else {
    look->bind_null(1).bind_null(2);
  }
  look->bind_text(3, schema_name).bind_text(4, table);
  auto found = look->execute();
  if (!found) return std::unexpected(found.error());
  auto n = found->int64(0, 0);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) > 0;
}

}  // namespace tarvo_ingest::duckdb
