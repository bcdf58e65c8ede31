// One write of a stored model's table, by its write mode, in one warehouse
// transaction.
//
// "replace" builds the new table straight from the model's SELECT, so the
// rows are written once. "merge" and "partition_replace" first keep the
// result in the run's temporary table `_qel_model_incoming`, which their key
// checks and their deletes read.
#include <functional>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/studio/analyze.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::model_tables {

namespace {

constexpr std::string_view kIncoming = "_qel_model_incoming";

using Unexpected = std::unexpected<errs::Error>;

// A column name as DuckDB matches names, in SQL: its ASCII letters folded
// and no other, so Code and code are one column and Été and été two, where
// lower() folds every script.
std::string name_key(std::string_view name_sql) {
  return fmt::format("translate({}, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')", name_sql);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string joined(const std::vector<std::string>& names, std::string_view sep,
                   const std::function<std::string(const std::string&)>& each) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += each(names[i]);
  }
  return out;
}

// The statements of one write inside its transaction; the first failure
// rolls everything back.
class Batch {
 public:
  Batch(duck::Connection& conn, const std::atomic<bool>* stop) : conn_(conn), stop_(stop) {}

  std::expected<duck::Result, errs::Error> run(const std::string& sql) {
    if (stop_ && stop_->load()) return Unexpected(errs::Error("the run was asked to stop"));
    return conn_.query(sql);
  }

  std::expected<std::int64_t, errs::Error> count(const std::string& sql) {
    auto r = run(sql);
    if (!r) return Unexpected(std::move(r.error()));
    auto n = r->int64(0, 0);
    if (!n) return Unexpected(std::move(n.error()));
    return n->value_or(0);
  }

  // Leaves the table as it was; the failure of the rollback itself is
  // passed over, since the connection goes with the run.
  void roll_back() { (void)conn_.query("ROLLBACK"); }

 private:
  duck::Connection& conn_;
  const std::atomic<bool>* stop_;
};

std::expected<std::int64_t, errs::Error> write_in(Batch& batch, const std::string& sql, const std::string& table,
                                                  bool view_holds_name, WriteMode mode,
                                                  const std::vector<std::string>& unique_keys,
                                                  const std::optional<std::string>& partition_field) {
  if (view_holds_name) {
    if (auto dropped = batch.run(fmt::format("DROP VIEW {}", table)); !dropped) {
      return Unexpected(std::move(dropped.error()));
    }
  }
  const std::string incoming = sqltext::identifier(kIncoming);
  if (mode == WriteMode::Replace) {
    auto built = batch.run(fmt::format("CREATE OR REPLACE TABLE {} AS {}", table, sql));
    if (!built) return Unexpected(std::move(built.error()));
    return batch.count(fmt::format("SELECT count(*) FROM {}", table));
  }

  if (auto staged = batch.run(fmt::format("CREATE OR REPLACE TEMP TABLE {} AS {}", incoming, sql)); !staged) {
    return Unexpected(std::move(staged.error()));
  }
  auto rows = batch.count(fmt::format("SELECT count(*) FROM {}", incoming));
  if (!rows) return Unexpected(std::move(rows.error()));
  auto quoted = [](const std::string& name) { return sqltext::identifier(name); };
  // The table kept between runs follows the SQL's columns, as a replace
  // takes the new shape; without them every later run failed on its insert.
  auto kept_table = [&]() -> std::expected<void, errs::Error> {
    if (auto made =
            batch.run(fmt::format("CREATE TABLE IF NOT EXISTS {} AS SELECT * FROM {} WHERE false", table, incoming));
        !made) {
      return Unexpected(std::move(made.error()));
    }
    // Each column the SQL gained is added, empty in the rows written before;
    // each whose type changed takes the type that holds both (DuckDB's own
    // union of the two), the rows before converted, where writing 12.5 into
    // the old INTEGER column made it 12.
    auto differ = batch.run(fmt::format(
        "SELECT i.column_name, t.column_type, i.column_type FROM (DESCRIBE {1}) AS i LEFT JOIN (DESCRIBE {0}) AS t "
        "ON {2} = {3} WHERE t.column_type IS DISTINCT FROM i.column_type",
        table, incoming, name_key("t.column_name"), name_key("i.column_name")));
    if (!differ) return Unexpected(std::move(differ.error()));
    for (std::size_t r = 0; r < differ->row_count(); ++r) {
      auto name = differ->text(r, 0);
      auto before = differ->text(r, 1);
      auto now = differ->text(r, 2);
      if (!name || !before || !now || !*name || !*now) return Unexpected(errs::Error("reading the model's columns"));
      const std::string column = quoted(**name);
      if (!*before) {
        if (auto added = batch.run(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, **now)); !added) {
          return Unexpected(std::move(added.error()));
        }
        continue;
      }
      auto both = batch.run(
          fmt::format("SELECT typeof(c) FROM (SELECT CAST(NULL AS {}) AS c UNION ALL SELECT CAST(NULL AS {})) LIMIT 1",
                      **before, **now));
      if (!both) return Unexpected(std::move(both.error()));
      auto type = both->text(0, 0);
      if (!type || !*type) return Unexpected(errs::Error("reading the model's columns"));
      if (**type == **before) continue;
      if (auto altered = batch.run(fmt::format("ALTER TABLE {} ALTER {} TYPE {}", table, column, **type)); !altered) {
        return Unexpected(
            std::move(altered.error())
                .context(fmt::format("the rows written before cannot take the new type {} of the column {}", **type,
                                     **name)));
      }
    }
    return {};
  };

  if (mode == WriteMode::Merge) {
    auto nulls = batch.count(
        fmt::format("SELECT count(*) FROM {} WHERE {}", incoming,
                    joined(unique_keys, " OR ", [&](const std::string& k) { return quoted(k) + " IS NULL"; })));
    if (!nulls) return Unexpected(std::move(nulls.error()));
    if (*nulls > 0) {
      return Unexpected(
          errs::Error(fmt::format("{} rows have no value in a unique key ({})", *nulls, fmt::join(unique_keys, ", "))));
    }
    auto keys = joined(unique_keys, ", ", quoted);
    auto repeated = batch.count(
        fmt::format("SELECT count(*) FROM (SELECT {0} FROM {1} GROUP BY {0} HAVING count(*) > 1)", keys, incoming));
    if (!repeated) return Unexpected(std::move(repeated.error()));
    if (*repeated > 0) {
      return Unexpected(errs::Error(
          fmt::format("{} unique keys ({}) appear more than once", *repeated, fmt::join(unique_keys, ", "))));
    }
    auto match =
        joined(unique_keys, " AND ", [&](const std::string& k) { return "t." + quoted(k) + " = i." + quoted(k); });
    if (auto kept = kept_table(); !kept) return Unexpected(std::move(kept.error()));
    auto merged =
        batch.run(fmt::format("DELETE FROM {0} AS t WHERE EXISTS (SELECT 1 FROM {1} AS i WHERE {2}); "
                              "INSERT INTO {0} BY NAME SELECT * FROM {1}",
                              table, incoming, match));
    if (!merged) return Unexpected(std::move(merged.error()));
  } else {
    if (!partition_field) return Unexpected(errs::Error("no partition field"));
    auto field = quoted(*partition_field);
    // The column was a DATE when the mode was chosen; SQL changed since may
    // give it another type, whose values would replace no stored date and
    // be written beside them.
    auto dates =
        batch.count(fmt::format("SELECT count(*) FROM (DESCRIBE {}) WHERE {} = {} AND upper(column_type) = 'DATE'",
                                incoming, name_key("column_name"), name_key(sqltext::literal(*partition_field))));
    if (!dates) return Unexpected(std::move(dates.error()));
    if (*dates == 0) {
      return Unexpected(errs::Error(fmt::format("{} is not a DATE column of this model.", *partition_field)));
    }
    auto nulls = batch.count(fmt::format("SELECT count(*) FROM {} WHERE {} IS NULL", incoming, field));
    if (!nulls) return Unexpected(std::move(nulls.error()));
    if (*nulls > 0) return Unexpected(errs::Error(fmt::format("{} rows have no {}", *nulls, *partition_field)));
    if (auto kept = kept_table(); !kept) return Unexpected(std::move(kept.error()));
    auto replaced =
        batch.run(fmt::format("DELETE FROM {0} WHERE {2} IN (SELECT DISTINCT {2} FROM {1}); "
                              "INSERT INTO {0} BY NAME SELECT * FROM {1}",
                              table, incoming, field));
    if (!replaced) return Unexpected(std::move(replaced.error()));
  }
  if (auto dropped = batch.run(fmt::format("DROP TABLE {}", incoming)); !dropped) {
    return Unexpected(std::move(dropped.error()));
  }
  return *rows;
}

}  // namespace

std::expected<std::int64_t, errs::Error> write_output(duck::Connection& conn, const control::Model& model,
                                                      const std::string& table,
                                                      const std::optional<std::string>& incremental_column,
                                                      WriteMode mode, const std::vector<std::string>& unique_keys,
                                                      const std::optional<std::string>& partition_field,
                                                      const std::atomic<bool>* stop) {
  auto kind = output_kind(conn, model.slug);
  if (!kind) return Unexpected(std::move(kind.error()));
  std::string since(kEpoch);
  if (*kind == OutputKind::Table && incremental_column) {
    // A table written before the column was in the model's SQL has no
    // value of it: everything is read, as into an empty table. Unchecked,
    // the column's name bound to the model's own column of that name and
    // every later run failed.
    auto has = Batch(conn, stop)
                   .count(fmt::format("SELECT count(*) FROM (DESCRIBE {}) WHERE {} = {}", table,
                                      name_key("column_name"), name_key(sqltext::literal(*incremental_column))));
    if (!has) return Unexpected(std::move(has.error()));
    if (*has > 0) {
      since = fmt::format("(SELECT coalesce(max(kept.{}), {}) FROM {} AS kept)",
                          sqltext::identifier(*incremental_column), kEpoch, table);
    }
  }
  auto analysis = studio::analyze_with(conn, replace_all(model.sql, kIncrementalSince, since));
  if (!analysis) return Unexpected(errs::Error(std::string(studio::message(analysis.error()))));

  Batch batch(conn, stop);
  if (auto begun = batch.run("BEGIN TRANSACTION"); !begun) return Unexpected(std::move(begun.error()));
  auto rows = write_in(batch, analysis->sql, table, *kind == OutputKind::View, mode, unique_keys, partition_field);
  if (!rows) {
    batch.roll_back();
    return Unexpected(std::move(rows.error()));
  }
  if (auto committed = batch.run("COMMIT"); !committed) {
    batch.roll_back();
    return Unexpected(std::move(committed.error()));
  }
  return *rows;
}

}  // namespace tarvo_engine::model_tables
