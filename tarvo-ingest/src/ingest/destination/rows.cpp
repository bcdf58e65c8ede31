#include "ingest/destination/rows.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/destination/bookkeeping.hpp"
#include "ingest/destination/phone_sql.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_ingest::destination::rows {
namespace {

using Error = errs::Error;

std::string state(std::string_view name) { return sqltext::qualified(kStateSchema, name); }

std::expected<void, Error> run(duck::Connection& conn, const std::string& sql, std::string_view sync_id) {
  auto p = conn.prepare(sql);
  if (!p) return std::unexpected(std::move(p.error()));
  if (p->parameter_count() > 0) p->bind_text(1, sync_id);
  auto r = p->execute();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::uint64_t, Error> count(duck::Connection& conn, const std::string& sql, std::string_view sync_id) {
  auto p = conn.prepare(sql);
  if (!p) return std::unexpected(std::move(p.error()));
  if (p->parameter_count() > 0) p->bind_text(1, sync_id);
  auto r = p->execute();
  if (!r) return std::unexpected(std::move(r.error()));
  auto n = r->int64(0, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint64_t>(n->value_or(0));
}

std::string parked_test() {
  return fmt::format(
      "EXISTS (SELECT 1 FROM {} r WHERE r.sync_id = $1 AND r.key = coalesce(m.__key, m.__hash) AND r.hash = m.__hash "
      "AND r.attempts >= {})",
      state("rejected"), kParkAttempts);
}

// Whether the input is a table of at most two of DuckDB's row groups, which
// it would map on as many threads: spread, its rows are mapped on many, for
// the price of dealing them out first. A view is read as it gives its rows.
bool spread_worth(duck::Connection& conn, const Input& input) {
  static constexpr std::uint64_t kMostRows = 2 * 122'880;
  if (!conn.prepare(fmt::format("SELECT rowid % {} FROM {} LIMIT 0", kSpreadShares, input.sql()))) return false;
  auto n = count(conn, fmt::format("SELECT count(*) FROM {}", input.sql()), {});
  return n && *n <= kMostRows;
}

// The send order of the rows to send: by cursor, then key and hash, the
// place of a row in __tarvo_mapped telling apart rows alike in all three.
constexpr const char* kSendOrder = "__cursor NULLS FIRST, __key, __hash, __row";

// Row `i` of a page read: its key, hash, payload and left-out fields from
// column `first` on, numbered `n`.
PendingText pending_text(const duck::Result& r, std::size_t i, std::size_t first, std::int64_t n) {
  PendingText row;
  row.n = n;
  row.key = r.text(i, first).value_or(std::nullopt).value_or("");
  row.hash = r.text(i, first + 1).value_or(std::nullopt).value_or("");
  row.payload = r.text(i, first + 2).value_or(std::nullopt).value_or("");
  row.left_out = r.text(i, first + 3).value_or(std::nullopt).value_or("");
  return row;
}

// For rows that are their own key, the identifiers that name a member
// alone, where the sync maps them: the fields a row cannot be sent without
// (required, or one of those it needs one of), and the fields taken as an
// e-mail address or a phone number. Other fields (a name, a country) only
// help a destination match a member, and many members share them.
std::vector<std::string> member_identifiers(const ObjectSpec& object, const sync::SyncSettings& settings) {
  std::vector<std::string> out;
  if (!object.row_is_key || settings.key) return out;
  for (const auto& [name, field] : object.fields) {
    const auto& one_of = object.require_one_of;
    const bool names_alone =
        field.required || std::find(one_of.begin(), one_of.end(), name) != one_of.end() ||
        std::any_of(field.transforms.begin(), field.transforms.end(), [](Transform t) {
          return t == Transform::Email || t == Transform::EmailCanonical || t == Transform::PhoneE164;
        });
    const bool mapped =
        std::any_of(settings.mapping.begin(), settings.mapping.end(), [&](const auto& m) { return m.first == name; });
    if (names_alone && mapped) out.push_back(name);
  }
  return out;
}

// Fills __tarvo_held with the keys of the rows sent before that left the
// input by their key but of which an identifier (`member_identifiers`) is
// still carried by a row of the input, and counts them. A destination that
// takes the rows as members matches a removal by each of its identifiers:
// removing such a row would remove a member who is still in. They stay on
// record as sent, and are removed once none of their identifiers is left in
// the input. The input's values are those of the mapped rows, not those
// recorded for the rows sent before: a record holds what the mapping step
// made of a row, and a default number that step gave every row without a
// phone would have held each such member who left. Of the input's values,
// only those that a row which left also holds are looked at further: the
// rows that left are few beside the whole input.
std::expected<std::uint64_t, Error> hold_members(duck::Connection& conn, std::string_view sync_id,
                                                 const std::vector<std::string>& identifiers) {
  std::string held = "SELECT CAST(NULL AS VARCHAR) AS key WHERE false";
  if (!identifiers.empty()) {
    std::vector<std::string> left, carried;
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      const std::string path = sqltext::literal("$.f." + sqltext::json_member_path(identifiers[i]).substr(2));
      left.push_back(
          fmt::format("SELECT key, {0} AS field, json_extract_string(payload, {1}) AS value FROM left_rows", i, path));
      carried.push_back(
          fmt::format("SELECT {} AS field, json_extract_string(__payload, {}) AS value FROM __tarvo_mapped", i, path));
    }
    held = fmt::format(
        "WITH left_rows AS MATERIALIZED (SELECT s.key, CAST(s.payload AS JSON) AS payload FROM {0} s WHERE s.sync_id "
        "= $1 AND s.payload IS NOT NULL AND NOT EXISTS (SELECT 1 FROM __tarvo_keyed k WHERE k.__key = s.key)), "
        "wanted AS MATERIALIZED (SELECT * FROM ({2}) WHERE value IS NOT NULL AND value <> ''), carried AS (SELECT "
        "field, value FROM ({1}) SEMI JOIN (SELECT DISTINCT field, value FROM wanted) w USING (field, value)) "
        "SELECT DISTINCT w.key FROM wanted w SEMI JOIN carried c ON c.field = w.field AND c.value = w.value",
        state("sent"), fmt::join(carried, " UNION ALL "), fmt::join(left, " UNION ALL "));
  }
  if (auto ok = run(conn, fmt::format("CREATE OR REPLACE TEMP TABLE __tarvo_held AS {}", held), sync_id); !ok)
    return std::unexpected(std::move(ok.error()));
  return count(conn, "SELECT count(*) FROM __tarvo_held", sync_id);
}

}  // namespace

nlohmann::ordered_json to_json(const SelectionCounts& c) {
  return {{"input", c.input},     {"pending", c.pending}, {"unchanged", c.unchanged}, {"duplicates", c.duplicates},
          {"removed", c.removed}, {"noKey", c.no_key},    {"noCursor", c.no_cursor},  {"parked", c.parked}};
}

std::expected<std::vector<sync::Column>, Error> columns(duck::Connection& conn, const Input& input) {
  auto p = conn.prepare(
      "SELECT column_name, data_type FROM information_schema.columns\n"
      "WHERE table_schema = ? AND table_name = ? ORDER BY ordinal_position");
  if (!p) return std::unexpected(std::move(p.error()));
  auto r = p->bind_text(1, input.schema).bind_text(2, input.name).execute();
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->row_count() == 0) {
    auto described = conn.query(fmt::format("DESCRIBE SELECT * FROM {}", input.sql()));
    if (!described) return std::unexpected(std::move(described.error()));
    r = std::move(described);
  }
  std::vector<sync::Column> out;
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    auto name = r->text(i, 0);
    auto type = r->text(i, 1);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!type) return std::unexpected(std::move(type.error()));
    out.push_back({name->value_or(""), type->value_or("")});
  }
  return out;
}

std::expected<Chosen, Error> choose(duck::Connection& conn, std::string_view sync_id, const ObjectSpec& object,
                                    const sync::SyncSettings& settings, const Input& input) {
  if (auto ok = ensure_state(conn); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = normalise::register_phone_function(conn); !ok) return std::unexpected(std::move(ok.error()));
  auto cols = columns(conn, input);
  if (!cols) return std::unexpected(std::move(cols.error()));
  if (cols->empty())
    return std::unexpected(Error(fmt::format("{}.{} has no columns or does not exist", input.schema, input.name)));

  auto mapped = mapped_select(object, settings, *cols, input, spread_worth(conn, input));
  if (auto ok = run(conn, fmt::format("CREATE OR REPLACE TEMP TABLE __tarvo_mapped AS {}", mapped), sync_id); !ok)
    return std::unexpected(std::move(ok.error()));
  SelectionCounts counts;
  auto n = count(conn, "SELECT count(*) FROM __tarvo_mapped", sync_id);
  if (!n) return std::unexpected(std::move(n.error()));
  counts.input = *n;

  const std::string parked = parked_test();
  // The test a mapped row `m` passes to be sent, outside Changed rows.
  std::string selection;
  switch (settings.mode) {
    case Mode::FullRefresh:
      selection = fmt::format("NOT {}", parked);
      break;
    case Mode::Incremental: {
      auto saved = saved_cursor(conn, sync_id);
      if (!saved) return std::unexpected(std::move(saved.error()));
      std::string type = "VARCHAR";
      if (settings.cursor)
        for (const auto& c : *cols)
          if (c.name == *settings.cursor) type = c.type;
      auto nc = count(conn, "SELECT count(*) FROM __tarvo_mapped WHERE __cursor IS NULL", sync_id);
      if (!nc) return std::unexpected(std::move(nc.error()));
      counts.no_cursor = *nc;
      std::string newer = *saved ? fmt::format("m.__cursor > TRY_CAST({} AS {})", cursor_text(**saved), type) : "TRUE";
      selection = fmt::format(
          "m.__cursor IS NOT NULL AND NOT {} AND ({} OR EXISTS (SELECT 1 FROM {} r WHERE r.sync_id = $1 AND r.kind = "
          "'data' AND r.key = coalesce(m.__key, m.__hash)))",
          parked, newer, state("rejected"));
      break;
    }
    case Mode::HashDiff:
      break;
  }
  Chosen out;
  if (settings.mode == Mode::HashDiff) {
    auto nk = count(conn, "SELECT count(*) FROM __tarvo_mapped WHERE __key IS NULL", sync_id);
    if (!nk) return std::unexpected(std::move(nk.error()));
    counts.no_key = *nk;
    // One row per key, kept as its row number in __tarvo_mapped with what
    // was sent and refused for the key beside it, so the payloads are read
    // once more only for the rows to send. A key seen once keeps its row;
    // only the rows of keys seen more than once are ordered to choose one,
    // as a window over every row costs a sort of all of them by key. With
    // nothing of the sync on record, or none of its rows parked, there is
    // nothing to look each key up in.
    auto on_record = conn.prepare(fmt::format(
        "SELECT EXISTS (SELECT 1 FROM {} WHERE sync_id = $1), EXISTS (SELECT 1 FROM {} WHERE sync_id = $1 AND "
        "attempts >= {})",
        state("sent"), state("rejected"), kParkAttempts));
    if (!on_record) return std::unexpected(std::move(on_record.error()));
    on_record->bind_text(1, sync_id);
    auto found = on_record->execute();
    if (!found) return std::unexpected(std::move(found.error()));
    bool any[2] = {true, true};
    for (std::size_t i = 0; i < 2; ++i) {
      auto v = found->boolean(0, i);
      if (!v) return std::unexpected(std::move(v.error()));
      any[i] = v->value_or(true);
    }
    const auto [any_sent, any_parked] = any;
    if (auto ok = run(
            conn,
            fmt::format(
                "CREATE OR REPLACE TEMP TABLE __tarvo_keyed AS WITH keyed AS MATERIALIZED (SELECT rowid AS __row, "
                "__key, __hash, __cursor FROM __tarvo_mapped WHERE __key IS NOT NULL), repeated AS MATERIALIZED "
                "(SELECT __key FROM keyed GROUP BY __key HAVING count(*) > 1) "
                "SELECT k.__row, k.__key, k.__hash, k.__cursor, {} FROM (SELECT __row, __key, __hash, __cursor FROM "
                "keyed ANTI JOIN repeated USING (__key) UNION ALL SELECT __row, __key, __hash, __cursor FROM keyed "
                "SEMI JOIN repeated USING (__key) QUALIFY row_number() OVER (PARTITION BY __key ORDER BY __cursor "
                "DESC NULLS LAST, __hash) = 1) k{}{}",
                fmt::format("{} AS __known, {} AS __same, {} AS __parked", any_sent ? "s.key IS NOT NULL" : "false",
                            any_sent ? "coalesce(s.hash = k.__hash, false)" : "false",
                            any_parked ? "r.key IS NOT NULL" : "false"),
                any_sent ? fmt::format(" LEFT JOIN {} s ON s.sync_id = $1 AND s.key = k.__key", state("sent"))
                         : std::string(),
                any_parked ? fmt::format(" LEFT JOIN {} r ON r.sync_id = $1 AND r.key = k.__key AND r.hash = "
                                         "k.__hash AND r.attempts >= {}",
                                         state("rejected"), kParkAttempts)
                           : std::string()),
            sync_id);
        !ok)
      return std::unexpected(std::move(ok.error()));
    auto p = conn.prepare(
        fmt::format("SELECT count(*), count(*) FILTER (WHERE __known), count(*) FILTER (WHERE __same), "
                    "count(*) FILTER (WHERE __parked), (SELECT count(*) FROM {} WHERE sync_id = $1), count(*) FILTER "
                    "(WHERE NOT __same AND NOT __parked) FROM __tarvo_keyed",
                    state("sent")));
    if (!p) return std::unexpected(std::move(p.error()));
    p->bind_text(1, sync_id);
    auto r = p->execute();
    if (!r) return std::unexpected(std::move(r.error()));
    std::uint64_t figures[6] = {};
    for (std::size_t i = 0; i < 6; ++i) {
      auto v = r->int64(0, i);
      if (!v) return std::unexpected(std::move(v.error()));
      figures[i] = static_cast<std::uint64_t>(v->value_or(0));
    }
    const auto [keyed, known, same, parked_rows, sent_rows, to_send] = figures;
    counts.duplicates = counts.input - counts.no_key - keyed;
    counts.unchanged = same;
    // Members whose row changed are still in the input: their rows sent
    // before are held, neither removed nor counted as removed.
    auto held = hold_members(conn, sync_id,
                             sent_rows > known ? member_identifiers(object, settings) : std::vector<std::string>{});
    if (!held) return std::unexpected(std::move(held.error()));
    // Each key on record matches at most one kept row: those it does not
    // match left the input.
    counts.removed = sent_rows - known - *held;
    counts.parked = parked_rows;
    counts.pending = to_send;
    out.rows =
        "SELECT m.*, k.__row FROM __tarvo_keyed k JOIN __tarvo_mapped m ON m.rowid = k.__row WHERE NOT k.__same AND "
        "NOT k.__parked";
    out.order = "SELECT __row, __cursor, __key, __hash FROM __tarvo_keyed WHERE NOT __same AND NOT __parked";
  } else {
    auto p = count(conn, fmt::format("SELECT count(*) FROM __tarvo_mapped m WHERE {}", parked), sync_id);
    if (!p) return std::unexpected(std::move(p.error()));
    counts.parked = *p;
    out.rows = fmt::format("SELECT m.*, m.rowid AS __row FROM __tarvo_mapped m WHERE {}", selection);
    out.order =
        fmt::format("SELECT m.rowid AS __row, m.__cursor, m.__key, m.__hash FROM __tarvo_mapped m WHERE {}", selection);
    auto n = count(conn, fmt::format("SELECT count(*) FROM ({})", out.order), sync_id);
    if (!n) return std::unexpected(std::move(n.error()));
    counts.pending = *n;
  }
  out.counts = counts;
  return out;
}

std::expected<void, Error> stage(duck::Connection& conn, const Chosen& chosen, std::string_view sync_id) {
  return run(conn,
             fmt::format("CREATE OR REPLACE TEMP TABLE __tarvo_pending AS SELECT row_number() OVER (ORDER BY {}) AS "
                         "__n, coalesce(__key, __hash) AS __rkey, __cursor, __hash, __payload, __left_out FROM ({})",
                         kSendOrder, chosen.rows),
             sync_id);
}

std::expected<std::vector<PendingText>, Error> first_texts(duck::Connection& conn, const Chosen& chosen,
                                                           std::string_view sync_id, std::int64_t limit) {
  // The first rows by their keys alone, then only their payloads read.
  auto p = conn.prepare(
      fmt::format("SELECT coalesce(m.__key, m.__hash), m.__hash, CAST(m.__payload AS VARCHAR), m.__left_out FROM "
                  "(SELECT * FROM ({0}) ORDER BY {1} LIMIT {2}) f JOIN __tarvo_mapped m ON m.rowid = f.__row ORDER "
                  "BY {3}",
                  chosen.order, kSendOrder, std::max<std::int64_t>(limit, 0),
                  "f.__cursor NULLS FIRST, f.__key, f.__hash, f.__row"));
  if (!p) return std::unexpected(std::move(p.error()));
  if (p->parameter_count() > 0) p->bind_text(1, sync_id);
  auto r = p->execute();
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<PendingText> out;
  out.reserve(r->row_count());
  for (std::size_t i = 0; i < r->row_count(); ++i)
    out.push_back(pending_text(*r, i, 0, static_cast<std::int64_t>(i) + 1));
  return out;
}

std::expected<SelectionCounts, Error> select(duck::Connection& conn, std::string_view sync_id, const ObjectSpec& object,
                                             const sync::SyncSettings& settings, const Input& input) {
  auto chosen = choose(conn, sync_id, object, settings, input);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (auto ok = stage(conn, *chosen, sync_id); !ok) return std::unexpected(std::move(ok.error()));
  return chosen->counts;
}

std::expected<std::vector<PendingText>, Error> pending_texts(duck::Connection& conn, std::int64_t after,
                                                             std::int64_t limit) {
  auto p = conn.prepare(
      "SELECT __n, __rkey, __hash, CAST(__payload AS VARCHAR), __left_out FROM __tarvo_pending\n"
      "         WHERE __n > $1 AND __n <= $1 + $2");
  if (!p) return std::unexpected(std::move(p.error()));
  // __n numbers the rows from 1 without a gap, so a page is a range of it,
  // which the scan can skip to rather than sort the rest of the table; the
  // page's own rows are put in order here, which costs less than DuckDB's
  // sort of them.
  auto r = p->bind_int64(1, after).bind_int64(2, limit).execute();
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<PendingText> out;
  out.reserve(r->row_count());
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    auto n = r->int64(i, 0);
    if (!n) return std::unexpected(std::move(n.error()));
    out.push_back(pending_text(*r, i, 1, n->value_or(0)));
  }
  const auto by_n = [](const PendingText& a, const PendingText& b) { return a.n < b.n; };
  if (!std::is_sorted(out.begin(), out.end(), by_n)) std::sort(out.begin(), out.end(), by_n);
  return out;
}

namespace {

// DuckDB writes a double that is no finite number as the bare word NaN,
// Infinity or -Infinity, for which JSON has no room: such a value goes as
// null, as a value that cannot be cast to a number does. Texts are left
// as they are.
std::string finite_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      out += c;
      if (c == '\\' && i + 1 < text.size())
        out += text[++i];
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    bool replaced = false;
    for (std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
      if (text.substr(i).starts_with(word)) {
        out += "null";
        i += word.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  return out;
}

}  // namespace

std::expected<PendingRow, Error> pending_row(PendingText text) {
  PendingRow row{.n = text.n, .key = std::move(text.key), .hash = std::move(text.hash)};
  auto payload = nlohmann::ordered_json::parse(text.payload, nullptr, false);
  if (payload.is_discarded()) payload = nlohmann::ordered_json::parse(finite_only(text.payload), nullptr, false);
  if (payload.is_discarded()) return std::unexpected(Error("a mapped row is not JSON"));
  row.payload = std::make_shared<const nlohmann::ordered_json>(std::move(payload));
  std::string_view rest = text.left_out;
  if (!rest.empty())
    for (auto at = rest.find(',');; at = rest.find(',')) {
      if (!rest.substr(0, at).empty()) row.left_out.emplace_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  return row;
}

std::expected<std::vector<PendingRow>, Error> pending(duck::Connection& conn, std::int64_t after, std::int64_t limit) {
  auto texts = pending_texts(conn, after, limit);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<PendingRow> out;
  out.reserve(texts->size());
  for (auto& text : *texts) {
    auto row = pending_row(std::move(text));
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

std::expected<RemovalSelection, Error> select_removed(duck::Connection& conn, std::string_view sync_id) {
  const std::string from = fmt::format(
      "FROM {} s WHERE s.sync_id = $1 AND NOT EXISTS (SELECT 1 FROM __tarvo_keyed m WHERE m.__key = s.key) "
      "AND NOT EXISTS (SELECT 1 FROM __tarvo_held h WHERE h.key = s.key)",
      state("sent"));
  RemovalSelection out;
  auto forgotten = count(conn, fmt::format("SELECT count(*) {} AND s.payload IS NULL", from), sync_id);
  if (!forgotten) return std::unexpected(std::move(forgotten.error()));
  out.forgotten = static_cast<std::int64_t>(*forgotten);
  // DuckDB's DELETE takes no alias: the sent table is named `s` in `from`.
  if (auto ok =
          run(conn,
              fmt::format("DELETE FROM {} AS s WHERE s.sync_id = $1 AND NOT EXISTS (SELECT 1 FROM __tarvo_keyed m "
                          "WHERE m.__key = s.key) AND s.payload IS NULL",
                          state("sent")),
              sync_id);
      !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = run(conn,
                    fmt::format("CREATE OR REPLACE TEMP TABLE __tarvo_pending AS SELECT row_number() OVER (ORDER BY "
                                "s.key) AS __n, s.key AS __rkey, CAST(NULL AS VARCHAR) AS __cursor, s.hash AS __hash, "
                                "CAST(s.payload AS JSON) AS __payload, CAST(NULL AS VARCHAR) AS __left_out {}",
                                from),
                    sync_id);
      !ok)
    return std::unexpected(std::move(ok.error()));
  auto n = count(conn, "SELECT count(*) FROM __tarvo_pending", sync_id);
  if (!n) return std::unexpected(std::move(n.error()));
  out.to_remove = static_cast<std::int64_t>(*n);
  auto fields = conn.query("SELECT DISTINCT unnest(json_keys(json_extract(__payload, '$.f'))) FROM __tarvo_pending");
  if (!fields) return std::unexpected(std::move(fields.error()));
  for (std::size_t i = 0; i < fields->row_count(); ++i)
    if (auto t = fields->text(i, 0).value_or(std::nullopt)) out.fields.push_back(std::move(*t));
  return out;
}

}  // namespace tarvo_ingest::destination::rows
