// model/kept/kept.cpp: kept model parts and the reporting-currency conversion.
#include "model/kept/kept.hpp"

#include <array>

#include <fmt/format.h>

#include "canonical/names.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/schema/quote.hpp"
#include "model/grouping/config.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_model::kept {

namespace {

using tarvo_canonical::names::literal;
using tarvo_ingest::manifest::FieldValue;
using tarvo_ingest::schema::quote;

constexpr std::array<std::string_view, 4> kValueFields = {"value", "currency", "source_value", "source_currency"};
constexpr std::array<std::string_view, 18> kTextFields = {
    "utm_source",  "utm_medium",          "utm_campaign",    "utm_content",         "utm_term",
    "utm_id",      "utm_source_platform", "utm_campaign_id", "utm_creative_format", "utm_marketing_tactic",
    "click_id",    "click_id_type",       "referrer_url",    "referring_domain",    "page_url",
    "page_domain", "page_path",           "page_title"};

// A value as the text it holds. DuckDB's cast of a JSON value to VARCHAR
// keeps its JSON form, so a JSON string ("order_paid") kept its quotes and a
// JSON null read as the text null; a JSON value is read as its text instead
// (a number or a boolean as written, null as NULL). The test is on the
// column's type, which DuckDB settles once, so any other value is cast as
// before.
std::string text_of(const std::string& value) {
  return fmt::format(
      "CASE WHEN typeof({0}) = 'JSON' THEN json_extract_string(CAST({0} AS VARCHAR), '$') ELSE CAST({0} AS VARCHAR) "
      "END",
      value);
}

// A time as the instant it names. DuckDB's cast of a text to TIMESTAMP drops
// a UTC offset ("2026-03-08T03:30:00+05:30" reads as 03:30, five and a half
// hours off), so a text that is not a plain date and time goes through
// TIMESTAMPTZ, in the connection's zone (UTC). The plain forms keep the
// plain cast, the cheaper one, and a value that is no text is cast as
// before; a time that cannot be read still fails the part. A JSON string is
// such a text, read without its quotes (its cast drops the offset as well).
std::string instant_of(const std::string& value) {
  return fmt::format(
      "CASE WHEN typeof({0}) NOT IN ('VARCHAR', 'JSON') OR regexp_full_match({1}, '\\s*[0-9]{{4}}-[0-9]{{2}}-"
      "[0-9]{{2}}([T ][0-9]{{2}}:[0-9]{{2}}(:[0-9]{{2}}(\\.[0-9]+)?)?Z?)?\\s*') THEN CAST({0} AS TIMESTAMP) ELSE "
      "CAST(CAST({1} AS TIMESTAMPTZ) AS TIMESTAMP) END",
      value, text_of(value));
}

// An ad row's day as written. The plain cast keeps the written wall time of
// a text with an offset, and fails on one that names its zone instead
// ("2024-03-10 23:00:00 America/New_York"), which says the same: the zone
// the source kept that day in. Such a text, when its zone reads, keeps the
// date and time before the name; any other value is cast as before.
std::string written_day_of(const std::string& value) {
  // The date and time (group 1), then the zone's name.
  constexpr std::string_view kZoned =
      "\\s*([0-9]{4}-[0-9]{2}-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]+)?)?)?)\\s+[A-Za-z][A-Za-z0-9_+-]*(/"
      "[A-Za-z0-9_+-]+)*\\s*";
  return fmt::format(
      "CASE WHEN typeof({0}) IN ('VARCHAR', 'JSON') AND regexp_full_match({1}, '{2}') AND TRY_CAST({1} AS TIMESTAMPTZ) "
      "IS NOT NULL THEN CAST(regexp_extract({1}, '^{2}$', 1) AS TIMESTAMP) ELSE CAST({0} AS TIMESTAMP) END",
      value, text_of(value), kZoned);
}

const std::string* mapped(const KeptPart& part, std::string_view field) {
  for (const auto& [k, v] : part.mapping)
    if (k == field) return &v;
  return nullptr;
}

}  // namespace

std::expected<std::string, errs::Error> part_sql(PartKind kind, bool with_source_columns,
                                                 const std::vector<tarvo_ingest::schema::Column>& shape,
                                                 const KeptPart& part, const tarvo_canonical::Services& services) {
  bool nul = sqltext::has_nul(part.source_id) || sqltext::has_nul(part.source_name);
  for (const auto& [k, v] : part.mapping) nul = nul || sqltext::has_nul(v);
  if (nul)
    return std::unexpected(
        errs::Error(fmt::format("The part of source {} holds a NUL byte, which SQL text cannot carry.",
                                grouping::quoted_name(part.source_id))));
  std::vector<std::string> items;
  for (const auto& column : shape) {
    std::string value = "NULL";
    bool column_read = false;
    if (const auto* text = mapped(part, column.name)) {
      auto meaning = FieldValue::of(*text);
      column_read = meaning.form == FieldValue::Form::Text;
      switch (meaning.form) {
        case FieldValue::Form::Any:
          value = kind == PartKind::User ? services.every_attribute() : "to_json(struct_pack(*COLUMNS(*)))";
          break;
        case FieldValue::Form::Exact:
          value = literal(meaning.text);
          break;
        case FieldValue::Form::Text:
          value = quote(meaning.text);
          break;
      }
    }
    // An event's or a person's time is an instant; the ad shape's one
    // time, its day (v_date), is the day its source reports the figures
    // for, as written (an offset names the zone that day was kept in, and
    // read as an instant it moved the spend of 00:00 at +14:00 to the day
    // before), so it keeps the plain cast. A person's times read through
    // another shape (the check of a model's People mapping) stay instants,
    // as the Customers model reads them.
    const bool ad_day = kind == PartKind::Other && column.name == "v_date";
    if (column.duckdb() == "TIMESTAMP" && ad_day) {
      items.push_back(fmt::format("{} AS {}", written_day_of(value), quote(column.name)));
    } else if (column.duckdb() == "TIMESTAMP") {
      items.push_back(fmt::format("{} AS {}", instant_of(value), quote(column.name)));
    } else if (column_read && column.duckdb() == "VARCHAR") {
      items.push_back(fmt::format("{} AS {}", text_of(value), quote(column.name)));
    } else if (kind == PartKind::Event && column_read && column.duckdb() == "JSON") {
      // An event's properties column holding no JSON gives none (the
      // projection reads them as an empty object), not a failure of every
      // event of the part.
      items.push_back(fmt::format("TRY_CAST({} AS JSON) AS {}", value, quote(column.name)));
    } else {
      items.push_back(fmt::format("CAST({} AS {}) AS {}", value, column.duckdb(), quote(column.name)));
    }
  }
  if (kind == PartKind::Event) {
    for (auto field : kValueFields)
      if (const auto* text = mapped(part, field)) items.push_back(fmt::format("{} AS {}", quote(*text), quote(field)));
    for (auto field : kTextFields)
      if (const auto* text = mapped(part, field))
        items.push_back(fmt::format("{} AS {}", text_of(quote(*text)), quote(field)));
  }
  if (with_source_columns) {
    items.push_back(fmt::format("CAST({} AS VARCHAR) AS \"source_id\"", literal(part.source_id)));
    items.push_back(fmt::format("CAST({} AS VARCHAR) AS \"source_name\"", literal(part.source_name)));
  }
  if (kind == PartKind::User && part.customer_mapping) {
    const auto& ids = part.customer_mapping->identifiers;
    for (std::size_t i = 0; i < ids.size(); ++i)
      items.push_back(fmt::format("{} AS {}", text_of(quote(ids[i].column)), quote(services.identifier_column(i))));
  }
  std::string list;
  for (const auto& item : items) list += (list.empty() ? "" : ",\n       ") + item;
  auto select = fmt::format("SELECT {}\nFROM {}", list, part.relation);
  if (kind != PartKind::User) return select;
  if (part.customer_mapping) return services.source_records_sql(*part.customer_mapping, select);
  slog::warn("tarvo_model::kept", "a user part has no customer mapping", {slog::disp("source", part.source_id)});
  // Without identifiers there are no customers to read: an empty relation of the same columns.
  tarvo_canonical::CustomerMapping none{
      {}, services.email_system(), {tarvo_canonical::Owner::Kind::Source, part.source_id}};
  return services.source_records_sql(none, fmt::format("SELECT * FROM ({}) WHERE false", select));
}

std::string union_sql(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : "\nUNION ALL\n") + parts[i];
  return out;
}

std::expected<std::string, errs::Error> ads_in_reporting_currency(std::string_view raw_ads_sql,
                                                                  std::string_view currency,
                                                                  std::string_view rates_relation) {
  bool iso = currency.size() == 3;
  for (char c : currency) iso = iso && c >= 'A' && c <= 'Z';
  if (!iso)
    return std::unexpected(
        errs::Error(fmt::format("reporting_currency {} is not a 3-letter ISO code", grouping::quoted_name(currency))));
  return fmt::format(
      "WITH raw_ads AS (\n"
      "{0}\n"
      "),\n"
      "normalized AS (\n"
      "SELECT *,\n"
      "COALESCE(v_spend_local, v_spend) AS __amt,\n"
      "COALESCE(NULLIF(upper(trim(v_currency_source)), ''), NULLIF(upper(trim(v_currency_reporting)), '')) AS __cur,\n"
      "COALESCE(upper(trim(v_currency_reporting)) = {1} AND v_spend IS NOT NULL, FALSE) AS __kept\n"
      "FROM raw_ads\n"
      "),\n"
      "rate_candidates AS (\n"
      "SELECT needed.src_cur, needed.rate_date, rate.exchange_rate,\n"
      "row_number() OVER (PARTITION BY needed.src_cur, needed.rate_date ORDER BY rate.date DESC) AS rate_rank\n"
      "FROM (\n"
      "SELECT DISTINCT __cur AS src_cur, CAST(v_date AS DATE) AS rate_date\n"
      "FROM normalized\n"
      "WHERE NOT __kept AND __cur IS NOT NULL AND __cur <> {1}\n"
      ") AS needed\n"
      "JOIN {2} AS rate\n"
      "ON rate.base_currency = needed.src_cur\n"
      "AND rate.target_currency = {1}\n"
      "AND rate.date <= needed.rate_date\n"
      "AND rate.date >= needed.rate_date - 7\n"
      ")\n"
      "SELECT normalized.* EXCLUDE (__amt, __cur, __kept) REPLACE (\n"
      "CASE\n"
      "WHEN normalized.__kept THEN normalized.v_spend\n"
      "WHEN normalized.__cur = {1} THEN normalized.__amt\n"
      "WHEN rate.exchange_rate IS NOT NULL THEN normalized.__amt * rate.exchange_rate\n"
      "ELSE CAST(NULL AS DOUBLE)\n"
      "END AS v_spend,\n"
      "CASE WHEN normalized.__kept THEN normalized.v_spend_local ELSE normalized.__amt END AS v_spend_local,\n"
      "CASE\n"
      "WHEN normalized.__kept OR normalized.__cur = {1} THEN normalized.v_revenue\n"
      "WHEN rate.exchange_rate IS NOT NULL THEN normalized.v_revenue * rate.exchange_rate\n"
      "ELSE CAST(NULL AS DOUBLE)\n"
      "END AS v_revenue,\n"
      "CASE\n"
      "WHEN normalized.__kept THEN {1}\n"
      "WHEN normalized.__cur = {1} AND normalized.__amt IS NOT NULL THEN {1}\n"
      "WHEN rate.exchange_rate IS NOT NULL AND normalized.__amt IS NOT NULL THEN {1}\n"
      "ELSE CAST(NULL AS VARCHAR)\n"
      "END AS v_currency_reporting,\n"
      "CASE WHEN normalized.__kept THEN normalized.v_currency_source ELSE normalized.__cur END AS v_currency_source,\n"
      "CASE\n"
      "WHEN normalized.__kept THEN normalized.v_currency_rate\n"
      "WHEN normalized.__cur = {1} THEN CAST(1 AS DOUBLE)\n"
      "WHEN rate.exchange_rate IS NOT NULL THEN CAST(rate.exchange_rate AS DOUBLE)\n"
      "ELSE CAST(NULL AS DOUBLE)\n"
      "END AS v_currency_rate\n"
      ")\n"
      "FROM normalized\n"
      "LEFT JOIN rate_candidates AS rate\n"
      "ON rate.src_cur = normalized.__cur\n"
      "AND rate.rate_date = CAST(normalized.v_date AS DATE)\n"
      "AND rate.rate_rank = 1",
      raw_ads_sql, literal(currency), rates_relation);
}

}  // namespace tarvo_model::kept
