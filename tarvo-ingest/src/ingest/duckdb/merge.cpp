#include "ingest/duckdb/merge.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/archive.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "ingest/duckdb/table_growth.hpp"
#include "ingest/schema/quote.hpp"
#include "text/case.hpp"

namespace tarvo_ingest::duckdb {

namespace {

using manifest::Load;
using schema::quote;
using Kind = schema::ColumnType::Kind;

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::expected<void, errs::Error> run(duck::Connection& connection, const std::string& sql) {
  if (auto r = connection.query(sql); !r) return std::unexpected(r.error());
  return {};
}

std::expected<std::optional<std::int64_t>, errs::Error> number(duck::Connection& connection, const std::string& sql,
                                                               std::size_t column = 0) {
  auto result = connection.query(sql);
  if (!result) return std::unexpected(result.error());
  return result->int64(0, column);
}

void quiet_rollback(duck::Connection& connection) { (void)connection.query("ROLLBACK"); }

// No transaction stays open after a commit, whether or not it succeeded.
std::expected<void, errs::Error> commit(duck::Connection& connection) {
  auto done = connection.query("COMMIT");
  quiet_rollback(connection);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The SQL texts of one window's write, built once from the schema and rules.
struct Texts {
  std::string raw;            // the qualified raw table
  std::string stage;          // the staging table
  std::string exprs;          // the typed values of `checked` under the columns' names
  std::string typed;          // the typed values of the staged texts, as "_typed_{i}"
  std::string slots;          // the "_typed_{i}" names (with more leading "_" when a column is named so)
  std::string misfits;        // the list of misfit column names of a row, read off the typed values
  std::string columns;        // the column list
  std::string typed_keys;     // the keys' load expressions, the partition of every de-duplication
  std::string key_filter;     // "WHERE ..." or empty
  std::string key_match;      // raw row against incoming row
  std::string keep;           // the keep-when-null updates
  std::string checked_match;  // raw row against a row of `checked`, by its typed keys
  std::string checked_keep;   // the keep-when-null updates of `checked`'s typed values
  std::string winner;         // the QUALIFY of de-duplication, over `checked`
  std::string winner_staged;  // the same over the staging table
  std::string staged_keys;    // the keys' load expressions over the staging table
  std::string key_fits;       // the conditions that every key's text converted, or empty
  std::string partition;      // the partition field's "_typed_{i}" name, or empty
};

// The start of the names of the typed values: "_typed_", with one more
// leading "_" for as long as a column's name begins with it (in any letter
// case, as DuckDB reads names). A column named "_typed_1" beside the typed
// value of that name was read in its place, as its staged text.
std::string slot_prefix(const schema::TableSchema& schema) {
  std::string prefix = "_typed_";
  const auto taken = [&] {
    return std::any_of(schema.columns.begin(), schema.columns.end(), [&](const schema::Column& c) {
      return c.name.size() >= prefix.size() &&
             ::text::iequals(std::string_view(c.name).substr(0, prefix.size()), prefix);
    });
  };
  while (taken()) prefix.insert(0, "_");
  return prefix;
}

Texts texts_for(const Place& place, std::string_view table, const schema::TableSchema& schema,
                const WriteRules& rules) {
  Texts t;
  t.raw = place.raw(table);
  t.stage = stage_ref(table);
  const std::string prefix = slot_prefix(schema);
  const auto slot_of = [&](std::size_t i) { return quote(fmt::format("{}{}", prefix, i)); };
  // Each load expression is computed once per row, into a column of
  // `checked` that the misfit list and the written rows both read.
  std::vector<std::string> names, typed, out, checks, slots;
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    const auto& c = schema.columns[i];
    const auto slot = slot_of(i);
    names.push_back(quote(c.name));
    typed.push_back(fmt::format("{} AS {}", load_expression(c), slot));
    slots.push_back(slot);
    out.push_back(fmt::format("{} AS {}", slot, quote(c.name)));
    if (c.kind.kind == Kind::Record) {
      // The typed read of a record leaves out the members its type does not
      // name (a field the provider added inside an object, or a key in other
      // letter case): the row is kept in the archive with what it sent, and
      // the typed record is written with the members it names.
      // So is a record holding a member whose value does not convert to its
      // type, which the typed read gives as NULL.
      const std::string json = fmt::format("TRY_CAST({} AS JSON)", quote(c.name));
      std::string lost = undeclared_member(c, json);
      if (const std::string unconverted = unconverted_member(c, json, slot); !unconverted.empty()) {
        lost += " OR " + unconverted;
      }
      checks.push_back(fmt::format("CASE WHEN {0} IS NOT NULL AND ({1} IS NULL OR {2}) THEN {3} END", quote(c.name),
                                   slot, lost, literal(c.name)));
    } else if (c.kind.kind != Kind::String || c.repeated) {
      // A list whose element does not convert ("x" among times) is read
      // with NULL in its place: its row too is kept in the archive.
      const std::string unconverted = unconverted_member(c, fmt::format("TRY_CAST({} AS JSON)", quote(c.name)), slot);
      checks.push_back(fmt::format("CASE WHEN {} IS NOT NULL AND ({} IS NULL{}) THEN {} END", quote(c.name), slot,
                                   unconverted.empty() ? "" : " OR " + unconverted, literal(c.name)));
    }
  }
  t.exprs = joined(out, ", ");
  t.typed = joined(typed, ", ");
  t.slots = joined(slots, ", ");
  t.misfits =
      checks.empty() ? "[]::VARCHAR[]" : fmt::format("list_filter([{}], x -> x IS NOT NULL)", joined(checks, ", "));
  t.columns = joined(names, ", ");
  std::vector<std::string> typed_keys, staged_keys, literals, match, stored, fits, checked_match, checked_stored;
  for (const auto& key : rules.unique_keys) {
    const auto* column = schema.column(key);
    const auto index = static_cast<std::size_t>(column - schema.columns.data());
    typed_keys.push_back(slot_of(index));
    staged_keys.push_back(load_expression(*column));
    literals.push_back(literal(key));
    match.push_back(fmt::format("{}.{} IS NOT DISTINCT FROM incoming.{}", t.raw, quote(key), quote(key)));
    stored.push_back(fmt::format("stored.{} IS NOT DISTINCT FROM incoming.{}", quote(key), quote(key)));
    checked_match.push_back(fmt::format("{}.{} IS NOT DISTINCT FROM checked.{}", t.raw, quote(key), typed_keys.back()));
    checked_stored.push_back(fmt::format("stored.{} IS NOT DISTINCT FROM checked.{}", quote(key), typed_keys.back()));
    if (column->kind.kind != Kind::String || column->repeated) {
      fits.push_back(fmt::format("NOT ({} IS NOT NULL AND {} IS NULL)", quote(key), load_expression(*column)));
    }
  }
  t.typed_keys = joined(typed_keys, ", ");
  const bool keyed_mode = rules.mode == Load::Merge || rules.mode == Load::FullReplace;
  if (keyed_mode && !rules.unique_keys.empty()) {
    t.key_filter = fmt::format("WHERE NOT list_has_any(\"_misfit\", [{}])", joined(literals, ", "));
  }
  t.key_match = joined(match, " AND ");
  const std::string stored_match = joined(stored, " AND ");
  t.checked_match = joined(checked_match, " AND ");
  const std::string checked_stored_match = joined(checked_stored, " AND ");
  for (const auto& c : rules.keep_when_null) {
    const auto q = quote(c);
    t.keep += fmt::format(
        "UPDATE incoming SET {0} = stored.{0} FROM {1} AS stored WHERE incoming.{0} IS NULL AND stored.{0} IS NOT NULL "
        "AND {2};",
        q, t.raw, stored_match);
    const auto slot = slot_of(static_cast<std::size_t>(schema.column(c) - schema.columns.data()));
    t.checked_keep += fmt::format(
        "UPDATE checked SET {0} = stored.{1} FROM {2} AS stored WHERE checked.{0} IS NULL AND stored.{1} IS NOT NULL "
        "AND {3};",
        slot, q, t.raw, checked_stored_match);
  }
  // A date replacement writes the rows whose key did not convert (their
  // key NULL, the archive keeping them), so each such row is a key of its
  // own: grouped by its NULL key, all but one of them, or a row with a real
  // NULL key, were left out of the table without a word.
  const std::string own_key =
      rules.mode == Load::PartitionReplace && !rules.unique_keys.empty()
          ? fmt::format(", CASE WHEN list_has_any(\"_misfit\", [{}]) THEN \"_seq\" END", joined(literals, ", "))
          : std::string();
  t.winner = fmt::format(
      "QUALIFY row_number() OVER (PARTITION BY {}{} ORDER BY \"_latest\" DESC NULLS LAST, \"_seq\" DESC) = 1",
      t.typed_keys, own_key);
  t.staged_keys = joined(staged_keys, ", ");
  t.winner_staged =
      fmt::format("QUALIFY row_number() OVER (PARTITION BY {} ORDER BY \"_latest\" DESC NULLS LAST, \"_seq\" DESC) = 1",
                  t.staged_keys);
  t.key_fits = joined(fits, " AND ");
  if (rules.partition_field) {
    if (const auto* column = schema.column(*rules.partition_field)) {
      t.partition = slot_of(static_cast<std::size_t>(column - schema.columns.data()));
    }
  }
  return t;
}

// `checked`: the staged rows (those `where` selects) with their typed values
// and the names of their columns whose text did not convert.
// The staged texts stay in the staging table, which the archive reads by
// "_seq" for the few rows it keeps; `checked` holds only what the write reads.
std::string checked_sql(const Texts& t, std::string_view where) {
  return fmt::format(
      "CREATE OR REPLACE TEMP TABLE checked AS SELECT \"_seq\", \"_latest\", \"_unknown\", {}, {} AS \"_misfit\" "
      "FROM (SELECT *, {} FROM {} {});",
      t.slots, t.misfits, t.typed, t.stage, where);
}

std::string incoming_sql(const Texts& t, std::string_view filter) {
  return fmt::format("CREATE OR REPLACE TEMP TABLE incoming AS SELECT {} FROM checked {}", t.exprs, filter);
}

// The part of a small window's write that depends on its load mode: the
// statement that makes `incoming` and the one that clears the raw table's
// rows the incoming ones replace.
struct ModeSql {
  std::string incoming;
  std::string apply;
};

std::expected<ModeSql, errs::Error> mode_sql(const Texts& t, std::string_view table, const WriteRules& rules) {
  const auto incoming = incoming_sql(t, t.key_filter);
  // The winners are chosen over the keys and ordering columns alone, then
  // their rows taken whole: a window over every typed column of `checked`
  // costs about as much as typing them.
  const auto winners =
      incoming_sql(t, fmt::format("WHERE \"_seq\" IN (SELECT \"_seq\" FROM checked {} {})", t.key_filter, t.winner));
  switch (rules.mode) {
    case Load::Merge:
      if (rules.unique_keys.empty())
        return std::unexpected(errs::Error(fmt::format("merging into {} needs unique keys", table)));
      return ModeSql{fmt::format("{};", winners),
                     fmt::format("{} DELETE FROM {} USING incoming WHERE {};", t.keep, t.raw, t.key_match)};
    case Load::Append:
      return ModeSql{fmt::format("{};", incoming), {}};
    case Load::PartitionReplace: {
      if (!rules.partition_field) {
        return std::unexpected(errs::Error(fmt::format("replacing dates in {} needs a partition field", table)));
      }
      const auto f = quote(*rules.partition_field);
      // With keys, a key staged twice in the window (a row that moved
      // between two pages while they were read) is written once, as a merge
      // writes it. The dates replaced are those of every row the window
      // read: replacing only the written rows' dates kept a day the key left
      // with its older rows, the key's among them.
      const bool every_day = !rules.unique_keys.empty() && !t.partition.empty();
      const auto days =
          every_day ? fmt::format("SELECT DISTINCT CAST({0} AS DATE) FROM checked WHERE {0} IS NOT NULL", t.partition)
                    : fmt::format("SELECT DISTINCT CAST({0} AS DATE) FROM incoming WHERE {0} IS NOT NULL", f);
      return ModeSql{fmt::format("{};", rules.unique_keys.empty() ? incoming : winners),
                     fmt::format("DELETE FROM {} WHERE CAST({} AS DATE) IN ({});", t.raw, f, days)};
    }
    case Load::FullReplace:
      if (!rules.unique_keys.empty())
        return ModeSql{fmt::format("{};", winners), fmt::format("DELETE FROM {};", t.raw)};
      return ModeSql{fmt::format("{};", incoming), fmt::format("DELETE FROM {};", t.raw)};
  }
  return std::unexpected(errs::Error("unknown load mode"));
}

// Drops the work tables a failed write may leave, so that their rows are not
// held in memory until the next write.
void drop_scratch(duck::Connection& connection) {
  (void)connection.query("DROP TABLE IF EXISTS temp.main.incoming; DROP TABLE IF EXISTS temp.main.checked;");
}

std::expected<void, errs::Error> check_rules(std::string_view table, const schema::TableSchema& schema,
                                             const WriteRules& rules) {
  for (const auto& c : rules.keep_when_null) {
    if (!schema.column(c))
      return std::unexpected(errs::Error(fmt::format("kept column {} is not a column of {}", c, table)));
  }
  if (!rules.keep_when_null.empty() && rules.mode != Load::Merge) {
    return std::unexpected(errs::Error(fmt::format("keeping stored values in {} is only for a merge", table)));
  }
  for (const auto& k : rules.unique_keys) {
    if (!schema.column(k))
      return std::unexpected(errs::Error(fmt::format("unique key {} is not a column of {}", k, table)));
  }
  return {};
}

std::expected<WriteOutcome, errs::Error> write_small(duck::Connection& connection, const Place& place,
                                                     std::string_view table, const schema::TableSchema& schema,
                                                     const Texts& t, const ModeSql& mode,
                                                     std::string_view in_transaction) {
  // The rows are typed and chosen before the transaction: DuckDB writes from
  // a committed table with all its threads, but from one made in the same
  // transaction with about half of them. Nothing of the raw table is read
  // yet, and the work tables are the connection's own.
  if (auto r = run(connection, checked_sql(t, "")); !r) {
    drop_scratch(connection);
    return std::unexpected(r.error().context(fmt::format("checking the values for {}", table)));
  }
  if (auto r = run(connection, mode.incoming); !r) {
    drop_scratch(connection);
    return std::unexpected(r.error().context(fmt::format("writing into {}", table)));
  }
  if (auto r = run(connection, "BEGIN TRANSACTION"); !r) {
    drop_scratch(connection);
    return std::unexpected(r.error());
  }
  auto work = [&]() -> std::expected<WriteOutcome, errs::Error> {
    WriteOutcome outcome;
    auto drift = archive_checked(connection, schema.columns, t.stage, place, table);
    if (!drift) return std::unexpected(drift.error());
    outcome.drift = std::move(*drift);
    if (auto r = run(connection, fmt::format("{} INSERT INTO {} ({}) SELECT {} FROM incoming;", mode.apply, t.raw,
                                             t.columns, t.columns));
        !r) {
      return std::unexpected(r.error().context(fmt::format("writing into {}", table)));
    }
    auto written = number(connection, "SELECT count(*) FROM incoming");
    if (!written) return std::unexpected(written.error());
    outcome.rows_written = static_cast<std::uint64_t>(written->value_or(0));
    if (!in_transaction.empty()) {
      if (auto r = run(connection, std::string(in_transaction)); !r) return std::unexpected(r.error());
    }
    if (auto r = run(connection, fmt::format("DROP TABLE incoming; DROP TABLE checked; DROP TABLE {};", t.stage)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = commit(connection); !r) return std::unexpected(r.error());
    return outcome;
  };
  auto outcome = work();
  if (!outcome) {
    quiet_rollback(connection);
    drop_scratch(connection);
  }
  return outcome;
}

std::expected<WriteOutcome, errs::Error> write_large(duck::Connection& connection, const Place& place,
                                                     std::string_view table, const schema::TableSchema& schema,
                                                     const Texts& t, const WriteRules& rules, std::size_t chunk,
                                                     std::uint64_t staged) {
  const bool merge = rules.mode == Load::Merge;
  const auto checking = fmt::format("checking the values for {}", table);
  const auto writing = fmt::format("writing into {}", table);
  // A merge whose staged keys all convert and differ writes every staged
  // row; one count over the keys finds that at half the cost of choosing
  // the winners.
  bool every_row_wins = !merge;
  if (merge) {
    // Rows whose key did not convert are never written, so they take no part
    // in choosing a key's winner either (as in a small window). The winners
    // are therefore exactly the rows a merge writes.
    const auto fits = t.key_fits.empty() ? std::string() : "WHERE " + t.key_fits;
    auto counts = connection.query(
        fmt::format("SELECT count(*), count(DISTINCT row({})) FROM {} {}", t.staged_keys, t.stage, fits));
    if (!counts) return std::unexpected(counts.error());
    auto fitting = counts->int64(0, 0);
    auto distinct = counts->int64(0, 1);
    if (!fitting) return std::unexpected(fitting.error());
    if (!distinct) return std::unexpected(distinct.error());
    every_row_wins = static_cast<std::uint64_t>(fitting->value_or(0)) == staged &&
                     static_cast<std::uint64_t>(distinct->value_or(0)) == staged;
    if (!every_row_wins) {
      if (auto r = run(connection, fmt::format("CREATE OR REPLACE TEMP TABLE winners AS SELECT \"_seq\" FROM {} {} {};",
                                               t.stage, fits, t.winner_staged));
          !r) {
        return std::unexpected(r.error());
      }
    }
  }
  auto bounds = connection.query(fmt::format("SELECT min(\"_seq\"), max(\"_seq\") FROM {}", t.stage));
  if (!bounds) return std::unexpected(bounds.error());
  auto lo = bounds->int64(0, 0);
  auto hi = bounds->int64(0, 1);
  if (!lo) return std::unexpected(lo.error());
  if (!hi) return std::unexpected(hi.error());
  const std::int64_t first_seq = lo->value_or(0);
  const std::int64_t last_seq = hi->value_or(-1);
  // A range's rows are written straight from `checked`: its typed values
  // are the rows to write, with no copy of them under the columns' names.
  const auto remove =
      merge ? fmt::format("{} DELETE FROM {} USING checked WHERE {};", t.checked_keep, t.raw, t.checked_match)
            : std::string();
  if (auto r = start_held(connection); !r) return std::unexpected(r.error());
  // A merge's first transaction holds its work tables; an append's one
  // transaction opens with its first range.
  if (merge) {
    if (auto r = run(connection, "BEGIN TRANSACTION"); !r) return std::unexpected(r.error());
  }
  const auto step = static_cast<std::int64_t>(chunk);
  // Keeps the rows of `checked` that go to the archive until the window is
  // written whole, and counts them.
  auto hold = [&](WriteOutcome& outcome) -> std::expected<void, errs::Error> {
    auto drift = hold_checked(connection, schema.columns, t.stage);
    if (!drift) return std::unexpected(drift.error());
    outcome.drift.add(*drift);
    return {};
  };
  auto work = [&]() -> std::expected<WriteOutcome, errs::Error> {
    WriteOutcome outcome;
    std::int64_t rows = static_cast<std::int64_t>(staged);
    if (!every_row_wins) {
      auto n = number(connection, "SELECT count(*) FROM winners");
      if (!n) return std::unexpected(n.error());
      rows = n->value_or(0);
    }
    // When every staged row is written and their "_seq" run without a gap,
    // the n-th row to write is the one of "_seq" lo + n - 1: the ranges are
    // spans of "_seq" and need no numbering.
    const bool spans =
        static_cast<std::uint64_t>(rows) == staged && last_seq - first_seq + 1 == static_cast<std::int64_t>(staged);
    if (!spans) {
      if (auto r = run(connection, fmt::format("CREATE OR REPLACE TEMP TABLE numbered AS SELECT \"_seq\", row_number() "
                                               "OVER (ORDER BY \"_seq\") AS \"_n\" FROM {};",
                                               every_row_wins ? t.stage : "winners"));
          !r) {
        return std::unexpected(r.error());
      }
    }
    // The typed values are the costliest part of a merge, so each row's are
    // computed once: the written rows (a merge's winners, every row of an
    // append) are checked as their range is written, and only the rows that
    // are not written, when there are any, are checked here for the archive.
    if (merge && static_cast<std::uint64_t>(rows) < staged) {
      for (std::int64_t s = first_seq; s <= last_seq; s += step) {
        if (auto r = run(connection, checked_sql(t, fmt::format("WHERE \"_seq\" BETWEEN {} AND {} AND \"_seq\" NOT IN "
                                                                "(SELECT \"_seq\" FROM winners)",
                                                                s, s + step - 1)));
            !r) {
          return std::unexpected(r.error().context(checking));
        }
        if (auto r = hold(outcome); !r) return std::unexpected(r.error());
        if (auto r = run(connection, "DROP TABLE checked;"); !r) return std::unexpected(r.error());
      }
    }
    if (merge) {
      if (auto r = commit(connection); !r) return std::unexpected(r.error());
    }
    // The misfits are archived with the last range (in its transaction), so
    // a merge that fails before it and is read again archives them once.
    auto finish = [&]() -> std::expected<void, errs::Error> {
      if (auto r = archive_held(connection, place, table); !r) return r;
      if (rules.in_transaction.empty()) return {};
      return run(connection, std::string(rules.in_transaction));
    };
    if (rows == 0) {
      if (auto r = run(connection, "BEGIN TRANSACTION"); !r) return std::unexpected(r.error());
      if (auto r = finish(); !r) return std::unexpected(r.error());
    }
    for (std::int64_t a = 1; a <= rows; a += step) {
      const std::int64_t b = a + step - 1;
      std::string where;
      if (spans) {
        where = fmt::format("WHERE \"_seq\" BETWEEN {} AND {}", first_seq + a - 1, first_seq + b - 1);
      } else {
        // The numbered rows are in "_seq" order, so each range is also a span
        // of "_seq" that lets DuckDB skip the rest of the staging table.
        auto span = connection.query(
            fmt::format("SELECT min(\"_seq\"), max(\"_seq\") FROM numbered WHERE \"_n\" BETWEEN {} AND {}", a, b));
        if (!span) return std::unexpected(span.error().context(writing));
        auto first = span->int64(0, 0);
        auto last = span->int64(0, 1);
        if (!first) return std::unexpected(first.error());
        if (!last) return std::unexpected(last.error());
        where = fmt::format(
            "WHERE \"_seq\" BETWEEN {} AND {} AND \"_seq\" IN (SELECT \"_seq\" FROM numbered WHERE \"_n\" BETWEEN {} "
            "AND {})",
            first->value_or(0), last->value_or(-1), a, b);
      }
      // A merge types its range before the range's transaction, an append its
      // first range before the window's: DuckDB writes from a committed table
      // with all its threads, but from one made in the same transaction with
      // about half of them. `checked` is the connection's own scratch, so a
      // failure leaves nothing of it behind that the next range or merge does
      // not replace.
      if (merge || a == 1) {
        if (auto r = run(connection, checked_sql(t, where)); !r) return std::unexpected(r.error().context(writing));
        if (auto r = run(connection, "BEGIN TRANSACTION"); !r) return std::unexpected(r.error());
      } else if (auto r = run(connection, checked_sql(t, where)); !r) {
        return std::unexpected(r.error().context(writing));
      }
      if (auto r = hold(outcome); !r) return std::unexpected(r.error());
      if (auto r = run(connection, fmt::format("{} INSERT INTO {} ({}) SELECT {} FROM checked;", remove, t.raw,
                                               t.columns, t.slots));
          !r) {
        return std::unexpected(r.error().context(writing));
      }
      auto written = number(connection, "SELECT count(*) FROM checked");
      if (!written) return std::unexpected(written.error());
      outcome.rows_written += static_cast<std::uint64_t>(written->value_or(0));
      if (auto r = run(connection, "DROP TABLE checked;"); !r) return std::unexpected(r.error());
      if (b >= rows) {
        if (auto r = finish(); !r) return std::unexpected(r.error());
      }
      if (merge) {
        if (auto r = commit(connection); !r) return std::unexpected(r.error());
      }
    }
    if (!merge || rows == 0) {
      if (auto r = commit(connection); !r) return std::unexpected(r.error());
    }
    return outcome;
  };
  auto outcome = work();
  if (!outcome) {
    quiet_rollback(connection);
    drop_scratch(connection);
    return outcome;
  }
  if (auto r = run(connection,
                   fmt::format("DROP TABLE IF EXISTS winners; DROP TABLE IF EXISTS numbered; DROP TABLE {};", t.stage));
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = drop_held(connection); !r) return std::unexpected(r.error());
  return outcome;
}

// A whole read that gave no rows replaces the table with none: the
// provider's list is empty now (every campaign removed, a file of only its
// header), where its old rows stayed for good. A table never made stays
// unmade.
std::expected<WriteOutcome, errs::Error> empty_the_table(duck::Connection& connection, const Place& place,
                                                         std::string_view table) {
  auto exists = table_exists_in(connection, place, place.named ? place.named->schema : "raw", table);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return WriteOutcome{};
  if (auto r = run(connection, fmt::format("DELETE FROM {};", place.raw(table))); !r) {
    return std::unexpected(r.error().context(fmt::format("emptying {}", table)));
  }
  return WriteOutcome{};
}

}  // namespace

std::expected<WriteOutcome, errs::Error> write_stage_chunked(duck::Connection& connection, const Place& place,
                                                             std::string_view table, const schema::TableSchema& schema,
                                                             const WriteRules& rules, std::size_t chunk_rows) {
  if (auto r = check_rules(table, schema, rules); !r) return std::unexpected(r.error());
  auto look = connection.prepare("SELECT count(*) FROM duckdb_tables() WHERE temporary AND table_name = ?");
  if (!look) return std::unexpected(look.error());
  look->bind_text(1, stage_name(table));
  auto found = look->execute();
  if (!found) return std::unexpected(found.error());
  auto staged_tables = found->int64(0, 0);
  if (!staged_tables) return std::unexpected(staged_tables.error());
  if (staged_tables->value_or(0) == 0) {
    if (rules.mode == Load::FullReplace) return empty_the_table(connection, place, table);
    return WriteOutcome{};
  }
  if (auto r = ensure_table_in(connection, place, table, schema); !r) return std::unexpected(r.error());
  const auto t = texts_for(place, table, schema, rules);
  auto mode = mode_sql(t, table, rules);
  if (!mode) return std::unexpected(mode.error());
  auto staged = number(connection, fmt::format("SELECT count(*) FROM {}", t.stage));
  if (!staged) return std::unexpected(staged.error());
  const bool chunked = rules.mode == Load::Merge || rules.mode == Load::Append;
  const auto chunk = std::max<std::size_t>(chunk_rows, 1);
  if (!chunked || static_cast<std::uint64_t>(staged->value_or(0)) <= chunk) {
    return write_small(connection, place, table, schema, t, *mode, rules.in_transaction);
  }
  return write_large(connection, place, table, schema, t, rules, chunk,
                     static_cast<std::uint64_t>(staged->value_or(0)));
}

std::expected<WriteOutcome, errs::Error> write_stage_in(duck::Connection& connection, const Place& place,
                                                        std::string_view table, const schema::TableSchema& schema,
                                                        const WriteRules& rules) {
  return write_stage_chunked(connection, place, table, schema, rules, kMergeChunkRows);
}

std::expected<WriteOutcome, errs::Error> write_stage_keeping(duck::Connection& connection, std::string_view table,
                                                             const schema::TableSchema& schema,
                                                             const WriteRules& rules) {
  return write_stage_in(connection, Place{}, table, schema, rules);
}

}  // namespace tarvo_ingest::duckdb
