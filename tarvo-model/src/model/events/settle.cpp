// model/events/settle.cpp: the settled table and the settlement of store orders.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "canonical/names.hpp"
#include "duck/duck.hpp"
#include "model/events/keep.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_model::events {

namespace {

constexpr std::string_view kTarget = "tarvo_model::events";
using tarvo_canonical::names::literal;

std::expected<void, errs::Error> exec(duck::Connection& conn, const std::string& sql) {
  auto r = conn.query(sql);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::string joined_literals(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += literal(id);
  }
  return out;
}

// The producers among the candidates whose rows carry a settlement role. Only
// a text that holds the member's name, or a backslash (an escaped name), is
// parsed for it: no other can have it.
std::expected<std::vector<std::string>, errs::Error> role_producers(duck::Connection& conn,
                                                                    const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  if (candidates.empty()) return out;
  auto r =
      conn.query(fmt::format("SELECT DISTINCT model_id FROM (\n"
                             "           SELECT model_id, properties FROM {0} WHERE model_id IN ({1})\n"
                             "           UNION ALL SELECT model_id, properties FROM {2} WHERE model_id IN ({1})\n"
                             "         ) WHERE CASE WHEN contains(CAST(properties AS VARCHAR), 'settlement_role')\n"
                             "           OR contains(CAST(properties AS VARCHAR), '\\')\n"
                             "           THEN json_extract_string(properties, '$.settlement_role') IS NOT NULL\n"
                             "           ELSE false END\n"
                             "         ORDER BY model_id",
                             events_table(), joined_literals(candidates), settled_table()));
  if (!r) return std::unexpected(std::move(r.error()));
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    auto id = r->text(i, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id) out.push_back(**id);
  }
  return out;
}

}  // namespace

std::expected<std::string, errs::Error> column_signature(duck::Connection& conn, std::string_view table) {
  auto read = conn.prepare(
      "SELECT coalesce(string_agg(column_name || ' ' || data_type, ',' ORDER BY column_index), '')\n"
      "             FROM duckdb_columns() WHERE schema_name = ? AND table_name = ?");
  if (!read) return std::unexpected(std::move(read.error()));
  auto r = read->bind_text(1, "tarvo").bind_text(2, table).execute();
  if (!r) return std::unexpected(std::move(r.error()));
  auto text = r->text(0, 0);
  if (!text) return std::unexpected(std::move(text.error()));
  return text->value_or("");
}

std::expected<bool, errs::Error> ensure_settled(duck::Connection& conn) {
  auto settled = column_signature(conn, "canonical_events_settled");
  if (!settled) return std::unexpected(settled.error());
  auto events = column_signature(conn, "canonical_events");
  if (!events) return std::unexpected(events.error());
  if (!settled->empty() && *settled == *events) return false;
  // Parked rows go back by name before the table takes the new columns, so nothing parked is lost.
  auto prefix = settled->empty() ? std::string()
                                 : fmt::format("INSERT INTO {0} BY NAME SELECT * FROM {1}; DROP TABLE {1};",
                                               events_table(), settled_table());
  auto made = exec(conn, fmt::format("BEGIN; {}\n         CREATE TABLE {} AS SELECT * FROM {} WHERE false;\n"
                                     "         COMMIT;",
                                     prefix, settled_table(), events_table()));
  if (!made) {
    (void)conn.query("ROLLBACK;");
    return std::unexpected(made.error());
  }
  return true;
}

std::optional<std::string> settle_store_orders(const WithWarehouse& with_warehouse, const std::vector<Pair>& pairs,
                                               const std::vector<KeptEntry>& kept, bool forced,
                                               const Services& services) {
  std::vector<std::string> candidates;
  for (const auto& p : pairs)
    if (p.producer.kind == "mapped") candidates.push_back(p.producer.model_id);
  std::vector<std::string> rebuilt;
  for (const auto& k : kept)
    if (k.mode == "build" && std::find(candidates.begin(), candidates.end(), k.model_id) != candidates.end())
      rebuilt.push_back(k.model_id);
  if (!forced && rebuilt.empty()) return std::nullopt;

  auto start = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  with_warehouse([&](duck::Connection& conn) {
    auto settled = [&]() -> std::expected<std::size_t, errs::Error> {
      auto roles = role_producers(conn, candidates);
      if (!roles) return std::unexpected(roles.error());
      // A settlement that failed before is owed until one commits.
      auto paid = fmt::format("DROP TABLE IF EXISTS {};", owed_table());
      if (roles->empty()) {
        auto r = exec(conn, fmt::format("BEGIN;\nDELETE FROM {};\n{}\nCOMMIT;", settled_table(), paid));
        if (!r) return std::unexpected(r.error());
        return 0;
      }
      std::vector<std::string> fresh;
      for (const auto& id : rebuilt)
        if (std::find(roles->begin(), roles->end(), id) != roles->end()) fresh.push_back(id);
      auto script = services.settle_sql(events_table(), settled_table(), *roles, fresh);
      auto r = exec(conn, fmt::format("BEGIN;\n{}\n{}\nCOMMIT;", script, paid));
      if (!r) return std::unexpected(r.error());
      return roles->size();
    }();
    if (settled) {
      if (*settled > 0)
        slog::info(
            kTarget, "settled store orders kept in step",
            {slog::num("producers", static_cast<std::uint64_t>(*settled)),
             slog::num("seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())});
      return;
    }
    (void)conn.query("ROLLBACK;");
    failure = settled.error().chain();
    slog::warn(kTarget, "could not settle store orders against their payments: " + *failure);
    // Both rows of a purchase count until the next keep settles them.
    (void)conn.query(fmt::format("CREATE TABLE IF NOT EXISTS {} (failed_at TIMESTAMP)", owed_table()));
  });
  return failure;
}

}  // namespace tarvo_model::events
