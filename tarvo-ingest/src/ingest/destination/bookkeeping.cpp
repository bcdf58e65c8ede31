#include "ingest/destination/bookkeeping.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sqltext/quote.hpp"

namespace tarvo_ingest::destination::rows {
namespace {

std::string table(std::string_view name) { return sqltext::qualified(kStateSchema, name); }

using Status = std::expected<void, errs::Error>;

Status run(duck::Prepared& p) {
  auto r = p.execute();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Status delete_for(duck::Connection& conn, std::string_view name, std::string_view sync_id) {
  auto p = conn.prepare(fmt::format("DELETE FROM {} WHERE sync_id = ?", table(name)));
  if (!p) return std::unexpected(std::move(p.error()));
  p->bind_text(1, sync_id);
  return run(*p);
}

void bind_optional(duck::Prepared& p, std::size_t i, const std::optional<std::string>& v) {
  if (v)
    p.bind_text(i, *v);
  else
    p.bind_null(i);
}

// Steps 2 to 5 of a commit, inside its transaction.
Status commit_rows(duck::Connection& conn, std::string_view sync_id, std::string_view run_id, SentChange change,
                   const std::vector<SentRecord>& accepted, const std::vector<RejectionRecord>& rejected,
                   const std::optional<std::string>& cursor, OnRecord on_record) {
  // The accepted rows go in as one set: staged through the appender, then
  // one statement per change, the last of a key given twice winning, as row
  // by row statements would leave it (a batch of thousands of rows would
  // otherwise cost thousands of statements).
  if (!accepted.empty()) {
    if (auto made = conn.query("CREATE OR REPLACE TEMP TABLE __tarvo_commit (n BIGINT, key VARCHAR, hash VARCHAR, "
                               "payload VARCHAR)");
        !made)
      return std::unexpected(std::move(made.error()));
    auto stage = conn.appender("temp", "main", "__tarvo_commit");
    if (!stage) return std::unexpected(std::move(stage.error()));
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      const auto& row = accepted[i];
      stage->int64(static_cast<std::int64_t>(i)).text(row.key).text(row.hash);
      if (change == SentChange::RecordWithPayload)
        stage->text(row.payload);
      else
        stage->null();
      if (auto ok = stage->end_row(); !ok) return ok;
    }
    if (auto ok = stage->flush(); !ok) return ok;
    // A recorded row replaces what was on record for its key: the old row
    // goes first, then the new one (an upsert of the set costs several
    // times more in DuckDB).
    const std::string unsend =
        fmt::format("DELETE FROM {} WHERE sync_id = $1 AND key IN (SELECT key FROM __tarvo_commit)", table("sent"));
    // A key given twice keeps its last row; without one, every row goes in
    // as it is, with no window to compute.
    std::unordered_set<std::string_view> keys;
    keys.reserve(accepted.size());
    bool twice = false;
    for (const auto& row : accepted) twice = twice || !keys.insert(row.key).second;
    std::string record;
    if (change == SentChange::Record || change == SentChange::RecordWithPayload)
      record = fmt::format(
          "INSERT INTO {} (sync_id, key, hash, sent_at, payload) SELECT $1, key, hash, now()::TIMESTAMP, payload "
          "FROM __tarvo_commit{}",
          table("sent"), twice ? " QUALIFY row_number() OVER (PARTITION BY key ORDER BY n DESC) = 1" : "");
    const std::string unreject =
        fmt::format("DELETE FROM {} WHERE sync_id = $1 AND key IN (SELECT key FROM __tarvo_commit)", table("rejected"));
    for (const auto& sql : {change != SentChange::Leave && on_record.sent ? unsend : std::string(), record,
                            on_record.refused ? unreject : std::string()}) {
      if (sql.empty()) continue;
      auto p = conn.prepare(sql);
      if (!p) return std::unexpected(std::move(p.error()));
      p->bind_text(1, sync_id);
      if (auto ok = run(*p); !ok) return ok;
    }
  }
  if (!rejected.empty()) {
    auto reject = conn.prepare(
        fmt::format("INSERT INTO {} VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, now()::TIMESTAMP) "
                    "ON CONFLICT (sync_id, key) DO UPDATE SET "
                    "attempts = CASE WHEN rejected.hash = excluded.hash THEN rejected.attempts + 1 ELSE 1 END, "
                    "hash = excluded.hash, kind = excluded.kind, code = excluded.code, message = excluded.message, "
                    "payload = excluded.payload, run_id = excluded.run_id, rejected_at = excluded.rejected_at",
                    table("rejected")));
    if (!reject) return std::unexpected(std::move(reject.error()));
    for (const auto& row : rejected) {
      reject->bind_text(1, sync_id).bind_text(2, row.key).bind_text(3, row.hash).bind_text(4, row.kind);
      bind_optional(*reject, 5, row.code);
      reject->bind_text(6, row.message);
      bind_optional(*reject, 7, row.payload);
      reject->bind_text(8, run_id);
      if (auto ok = run(*reject); !ok) return ok;
    }
  }
  if (cursor) {
    auto save = conn.prepare(
        fmt::format("INSERT INTO {} VALUES (?, ?, now()::TIMESTAMP) "
                    "ON CONFLICT (sync_id) DO UPDATE SET value = excluded.value, saved_at = excluded.saved_at",
                    table("cursors")));
    if (!save) return std::unexpected(std::move(save.error()));
    save->bind_text(1, sync_id).bind_text(2, *cursor);
    if (auto ok = run(*save); !ok) return ok;
  }
  return {};
}

std::expected<std::optional<std::string>, errs::Error> first_text(duck::Prepared& p) {
  auto r = p.execute();
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->row_count() == 0) return std::nullopt;
  return r->text(0, 0);
}

// The effective choice of an object with choices exists and uses the
// object's own request.
bool plain_choice(const ObjectSpec& o, const sync::SyncSettings& s) {
  if (!o.operation) return true;
  const auto& choices = o.operation->choices;
  if (choices.empty()) return false;
  auto it = s.operation
                ? std::find_if(choices.begin(), choices.end(), [&](const auto& c) { return c.first == *s.operation; })
                : choices.begin();
  return it != choices.end() && !it->second.request;
}

bool same_json(const JsonValue& a, const JsonValue& b) { return a && b ? *a == *b : !a && !b; }

bool same_step(const normalise::UserTransform& a, const normalise::UserTransform& b) {
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.kind);
        if constexpr (std::is_same_v<T, normalise::Cast>) {
          return x.to == y.to;
        } else if constexpr (std::is_same_v<T, normalise::DateFormat>) {
          return x.format == y.format;
        } else if constexpr (std::is_same_v<T, normalise::Split> || std::is_same_v<T, normalise::Join>) {
          return x.delimiter == y.delimiter;
        } else if constexpr (std::is_same_v<T, normalise::DefaultIfNull>) {
          return same_json(x.value, y.value);
        } else if constexpr (std::is_same_v<T, normalise::MapValues>) {
          return same_json(x.map, y.map) && same_json(x.default_value, y.default_value);
        } else {
          return x == y;
        }
      },
      a.kind);
}

bool same_value(const sync::MappedValue& a, const sync::MappedValue& b) {
  const bool same_nulls = a.null_policy && b.null_policy ? a.null_policy->kind == b.null_policy->kind &&
                                                               a.null_policy->value == b.null_policy->value
                                                         : !a.null_policy && !b.null_policy;
  return a.column == b.column && a.value == b.value && same_nulls && a.transforms.size() == b.transforms.size() &&
         std::equal(a.transforms.begin(), a.transforms.end(), b.transforms.begin(), same_step);
}

// Whether both settings take a row's key the same way: from the same field,
// mapped alike. Rejections are kept by key, and a key made another way
// names other rows. Without a key field rows are known by their hash, which
// only the same values give.
bool same_key(const ObjectSpec& o, const sync::SyncSettings& before, const sync::SyncSettings& after) {
  const auto& field = before.key ? before.key : o.key;
  if (field != (after.key ? after.key : o.key)) return false;
  if (!field) return true;
  auto mapped = [&](const sync::SyncSettings& s) -> const sync::MappedValue* {
    auto it = std::find_if(s.mapping.begin(), s.mapping.end(), [&](const auto& m) { return m.first == *field; });
    return it == s.mapping.end() ? nullptr : &it->second;
  };
  const auto* a = mapped(before);
  const auto* b = mapped(after);
  return before.phone_country == after.phone_country && (a && b ? same_value(*a, *b) : !a && !b);
}

std::optional<std::string> target_id(const sync::SyncSettings& s) {
  if (!s.target || !s.target->id || s.target->id->empty()) return std::nullopt;
  return s.target->id;
}

}  // namespace

Status ensure_state(duck::Connection& conn) {
  const std::string s = sqltext::identifier(kStateSchema);
  auto r = conn.query(fmt::format(
      "CREATE SCHEMA IF NOT EXISTS {0}; "
      "CREATE TABLE IF NOT EXISTS {0}.sent (sync_id VARCHAR NOT NULL, key VARCHAR NOT NULL, hash VARCHAR NOT NULL, "
      "sent_at TIMESTAMP NOT NULL, PRIMARY KEY (sync_id, key)); "
      "ALTER TABLE {0}.sent ADD COLUMN IF NOT EXISTS payload VARCHAR; "
      "CREATE TABLE IF NOT EXISTS {0}.rejected (sync_id VARCHAR NOT NULL, key VARCHAR NOT NULL, "
      "hash VARCHAR NOT NULL, attempts BIGINT NOT NULL, kind VARCHAR NOT NULL, code VARCHAR, "
      "message VARCHAR NOT NULL, payload VARCHAR, run_id VARCHAR NOT NULL, rejected_at TIMESTAMP NOT NULL, "
      "PRIMARY KEY (sync_id, key)); "
      "CREATE TABLE IF NOT EXISTS {0}.cursors (sync_id VARCHAR PRIMARY KEY, value VARCHAR NOT NULL, "
      "saved_at TIMESTAMP NOT NULL); "
      "CREATE TABLE IF NOT EXISTS {0}.source_snapshots (sync_id VARCHAR PRIMARY KEY, snapshot_id BIGINT NOT NULL, "
      "saved_at TIMESTAMP NOT NULL)",
      s));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::int64_t, errs::Error> sent_count(duck::Connection& conn, std::string_view sync_id) {
  if (auto ok = ensure_state(conn); !ok) return std::unexpected(std::move(ok.error()));
  auto p = conn.prepare(fmt::format("SELECT count(*) FROM {} WHERE sync_id = ?", table("sent")));
  if (!p) return std::unexpected(std::move(p.error()));
  auto r = p->bind_text(1, sync_id).execute();
  if (!r) return std::unexpected(std::move(r.error()));
  auto n = r->int64(0, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->value_or(0);
}

std::expected<std::optional<std::string>, errs::Error> saved_cursor(duck::Connection& conn, std::string_view sync_id) {
  auto p = conn.prepare(fmt::format("SELECT value FROM {} WHERE sync_id = ?", table("cursors")));
  if (!p) return std::unexpected(std::move(p.error()));
  p->bind_text(1, sync_id);
  return first_text(*p);
}

std::string cursor_text(std::string_view saved) {
  if (!sqltext::has_nul(saved)) return sqltext::literal(saved);
  std::string out = "(";
  for (std::size_t at = saved.find('\0'); at != std::string_view::npos; at = saved.find('\0')) {
    out += sqltext::literal(saved.substr(0, at)) + " || chr(0) || ";
    saved.remove_prefix(at + 1);
  }
  return out + sqltext::literal(saved) + ")";
}

std::expected<std::optional<std::string>, errs::Error> cursor_after(duck::Connection& conn, std::string_view sync_id,
                                                                    std::string_view cursor_type,
                                                                    std::int64_t settled) {
  auto saved = saved_cursor(conn, sync_id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The type is the warehouse's own name of the cursor column's type.
  const std::string base = *saved ? fmt::format("TRY_CAST({} AS {})", cursor_text(**saved), cursor_type)
                                  : fmt::format("CAST(NULL AS {})", cursor_type);
  auto p = conn.prepare(
      fmt::format("WITH next AS (SELECT __cursor FROM __tarvo_pending WHERE __n = $1 + 1), "
                  "done AS (SELECT max(__cursor) AS c FROM __tarvo_pending WHERE __n <= $1 AND __cursor IS NOT NULL "
                  "AND (NOT EXISTS (SELECT 1 FROM next) OR __cursor < (SELECT __cursor FROM next))) "
                  "SELECT CAST(greatest(coalesce((SELECT c FROM done), {0}), {0}) AS VARCHAR)",
                  base));
  if (!p) return std::unexpected(std::move(p.error()));
  p->bind_int64(1, settled);
  return first_text(*p);
}

std::expected<OnRecord, errs::Error> pending_on_record(duck::Connection& conn, std::string_view sync_id) {
  auto p = conn.prepare(
      fmt::format("SELECT EXISTS (SELECT 1 FROM __tarvo_pending p JOIN {0} s ON s.sync_id = $1 AND s.key = p.__rkey), "
                  "EXISTS (SELECT 1 FROM __tarvo_pending p JOIN {1} r ON r.sync_id = $1 AND r.key = p.__rkey)",
                  table("sent"), table("rejected")));
  if (!p) return std::unexpected(std::move(p.error()));
  auto r = p->bind_text(1, sync_id).execute();
  if (!r) return std::unexpected(std::move(r.error()));
  OnRecord out;
  for (auto [column, flag] : {std::pair{std::size_t{0}, &out.sent}, std::pair{std::size_t{1}, &out.refused}}) {
    auto v = r->boolean(0, column);
    if (!v) return std::unexpected(std::move(v.error()));
    *flag = v->value_or(true);
  }
  return out;
}

Status commit(duck::Connection& conn, std::string_view sync_id, std::string_view run_id, SentChange change,
              const std::vector<SentRecord>& accepted, const std::vector<RejectionRecord>& rejected,
              const std::optional<std::string>& cursor, OnRecord on_record) {
  if (auto begin = conn.query("BEGIN TRANSACTION"); !begin) return std::unexpected(std::move(begin.error()));
  auto done = commit_rows(conn, sync_id, run_id, change, accepted, rejected, cursor, on_record);
  if (!done) {
    (void)conn.query("ROLLBACK");
    return done;
  }
  if (auto end = conn.query("COMMIT"); !end) return std::unexpected(std::move(end.error()));
  return {};
}

std::expected<std::vector<RejectedRow>, errs::Error> rejected(duck::Connection& conn, std::string_view sync_id,
                                                              std::int64_t limit) {
  if (auto ok = ensure_state(conn); !ok) return std::unexpected(std::move(ok.error()));
  auto p = conn.prepare(fmt::format(
      "SELECT key, attempts, kind, code, message, payload, run_id, strftime(rejected_at, '%Y-%m-%dT%H:%M:%SZ') "
      "FROM {} WHERE sync_id = ? ORDER BY rejected_at DESC, key LIMIT ?",
      table("rejected")));
  if (!p) return std::unexpected(std::move(p.error()));
  auto r = p->bind_text(1, sync_id).bind_int64(2, limit).execute();
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<RejectedRow> out;
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    RejectedRow row;
    auto text = [&](std::size_t c) { return r->text(i, c).value_or(std::nullopt); };
    row.key = text(0).value_or("");
    row.attempts = r->int64(i, 1).value_or(std::nullopt).value_or(0);
    row.kind = text(2).value_or("");
    row.code = text(3);
    row.message = text(4).value_or("");
    row.payload = text(5);
    row.run_id = text(6).value_or("");
    row.rejected_at = text(7).value_or("");
    out.push_back(std::move(row));
  }
  return out;
}

Status forget(duck::Connection& conn, std::string_view sync_id) {
  if (auto ok = ensure_state(conn); !ok) return ok;
  for (std::string_view name : {"sent", "rejected", "cursors", "source_snapshots"})
    if (auto ok = delete_for(conn, name, sync_id); !ok) return ok;
  return {};
}

std::expected<Kept, errs::Error> changed(duck::Connection& conn, std::string_view sync_id, const ObjectSpec& object,
                                         const sync::SyncSettings& before, const sync::SyncSettings& after) {
  auto clear = [&](std::initializer_list<std::string_view> tables, Kept kept) -> std::expected<Kept, errs::Error> {
    if (auto ok = ensure_state(conn); !ok) return std::unexpected(std::move(ok.error()));
    for (auto name : tables)
      if (auto ok = delete_for(conn, name, sync_id); !ok) return std::unexpected(std::move(ok.error()));
    return kept;
  };
  bool same_list = object.row_is_key && plain_choice(object, before) && plain_choice(object, after) &&
                   before.mode == Mode::HashDiff && after.mode == Mode::HashDiff && before.object == after.object &&
                   target_id(before) && target_id(before) == target_id(after);
  if (same_list) return clear({"rejected", "cursors"}, Kept::SentRows);
  bool same_events = object.resend == Resend::Unsafe && before.object == after.object &&
                     before.mode == Mode::Incremental && after.mode == Mode::Incremental && before.cursor &&
                     before.cursor == after.cursor;
  // The rows refused before the cursor are read again only by their
  // rejections: without them, a mapping mended for them would never send them.
  // A key taken another way would send the rows its keys now name, sent
  // already.
  if (same_events && same_key(object, before, after)) return clear({"sent", "source_snapshots"}, Kept::Cursor);
  if (same_events) return clear({"sent", "rejected", "source_snapshots"}, Kept::Cursor);
  if (auto ok = forget(conn, sync_id); !ok) return std::unexpected(std::move(ok.error()));
  return Kept::Nothing;
}

}  // namespace tarvo_ingest::destination::rows
