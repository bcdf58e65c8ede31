#include "engine/projections/projections.hpp"

#include <fmt/format.h>

#include "canonical/customers.hpp"
#include "duck/duck.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::projections {

namespace {

namespace customers = tarvo_canonical::customers;
using tarvo_canonical::IdSystem;
using tarvo_canonical::Owner;
using tarvo_canonical::events::config::Producer;

std::string col(std::string_view name) { return "raw." + sqltext::identifier(name); }

bool has(const Producer& p, std::string_view field) { return p.fields.contains(std::string(field)); }

std::string text_or_null(const Producer& p, std::string_view field) {
  if (!has(p, field)) return "CAST(NULL AS VARCHAR)";
  return fmt::format("CAST({} AS VARCHAR)", col(p.fields.at(std::string(field))));
}

constexpr const char* kMarketing[] = {
    "utm_source", "utm_medium",          "utm_campaign",    "utm_content",         "utm_term",
    "utm_id",     "utm_source_platform", "utm_campaign_id", "utm_creative_format", "utm_marketing_tactic",
    "click_id",   "click_id_type",       "referrer_url",    "referring_domain"};
constexpr std::pair<const char*, const char*> kPage[] = {
    {"url", "page_url"}, {"domain", "page_domain"}, {"path", "page_path"}, {"title", "page_title"}};

customers::SystemSpec spec_of(const IdSystem& system) {
  const bool shared = system.id == "email" || system.id == "phone";
  return {system.id, shared ? "shared" : "record", system.match};
}

}  // namespace

std::string Projections::owner_name(const Owner& owner) const {
  if (owner.kind == Owner::Kind::Model) return "model";
  auto it = owner_names_.find(owner.id);
  return it == owner_names_.end() ? "source" : it->second;
}

std::expected<void, errs::Error> Projections::install_temp(duck::Connection& conn) const {
  auto made = conn.query(
      "CREATE OR REPLACE TEMP MACRO bq_trim(x) AS trim(CAST(x AS VARCHAR));\n"
      "CREATE OR REPLACE TEMP MACRO bq_json_str(x) AS CAST(x AS VARCHAR);\n"
      "CREATE OR REPLACE TEMP MACRO bq_json_value(x) AS json_extract_string(x, '$');\n"
      "CREATE OR REPLACE TEMP MACRO bq_numeric(x) AS TRY_CAST(x AS DECIMAL(38, 9));");
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

std::expected<std::string, errs::Error> Projections::mapped_select_sql(const Producer& p,
                                                                       std::string_view relation) const {
  std::string user_key;
  if (has(p, "user_id")) {
    user_key = "user_id";
  } else if (has(p, "email")) {
    user_key = "email";
  } else {
    return std::unexpected(errs::Error(fmt::format("{}: the mapping has neither user_id nor email", p.label)));
  }
  for (const char* required : {"event_name", "timestamp"}) {
    if (!has(p, required)) {
      return std::unexpected(errs::Error(fmt::format("{}: the mapping has no \"{}\"", p.label, required)));
    }
  }
  // The properties column is the row's JSON object, or an empty object when
  // its text is not JSON or not an object. TRY_CAST parses the text once
  // (NULL when it is not JSON, the text unchanged when it is); JSON that
  // begins with a brace is an object, so only other texts are parsed again
  // for their type. A column of DuckDB's JSON type holds JSON already (a
  // mapped part casts its properties to it), so there a value that begins
  // with a brace is taken as it stands, without a parse; DuckDB folds the
  // `typeof` test as it binds, so a row pays for one branch alone. A member
  // is looked up only in a text that holds its name, or holds a backslash
  // (an escaped name): any other text cannot have it, and each lookup parses
  // the text once more. An unmapped field is the member alone, blank read as
  // none inside the lookup's branch: a NULLIF and COALESCE around it would
  // cost every row, where only the rows that hold the name can have the
  // member.
  const std::string text =
      has(p, "properties") ? fmt::format("CAST({} AS VARCHAR)", col(p.fields.at("properties"))) : std::string();
  const std::string props = has(p, "properties")
                                ? fmt::format(
                                      "CASE WHEN typeof({1}) = 'JSON' THEN (CASE WHEN {1} IS NULL THEN '{{}}'::JSON "
                                      "WHEN starts_with({0}, '{{') THEN CAST({1} AS JSON) "
                                      "WHEN json_type(TRY_CAST({0} AS JSON)) = 'OBJECT' THEN TRY_CAST({0} AS JSON) "
                                      "ELSE '{{}}'::JSON END) "
                                      "WHEN TRY_CAST({0} AS JSON) IS NULL THEN '{{}}'::JSON "
                                      "WHEN starts_with({0}, '{{') THEN TRY_CAST({0} AS JSON) "
                                      "WHEN json_type(TRY_CAST({0} AS JSON)) = 'OBJECT' THEN TRY_CAST({0} AS JSON) "
                                      "ELSE '{{}}'::JSON END",
                                      text, col(p.fields.at("properties")))
                                : std::string("'{}'::JSON");
  auto from_props = [&](std::string_view field) {
    auto lookup = [&](bool blank_is_null) {
      auto value =
          fmt::format("json_extract_string({}, {})", props, sqltext::literal(sqltext::json_member_path(field)));
      if (blank_is_null) value = fmt::format("NULLIF({}, '')", value);
      return fmt::format("CASE WHEN contains({0}, {1}) OR contains({0}, '\\') THEN {2} END", text,
                         sqltext::literal(field), value);
    };
    if (!has(p, field)) return text.empty() ? std::string("CAST(NULL AS VARCHAR)") : lookup(true);
    auto member = text.empty() ? std::string("CAST(NULL AS VARCHAR)") : lookup(false);
    return fmt::format("NULLIF(COALESCE({}, {}), '')", text_or_null(p, field), member);
  };
  const auto identifiers = fmt::format(
      "struct_pack(anonymous_id := {}, external_user_id := {}, email := {}, phone := {}, customer_id := {})",
      text_or_null(p, "anonymous_id"), text_or_null(p, "external_user_id"), from_props("email"), from_props("phone"),
      text_or_null(p, "customer_id"));
  std::string marketing;
  for (const char* f : kMarketing)
    marketing += fmt::format("{}{} := {}", marketing.empty() ? "" : ", ", f, text_or_null(p, f));
  std::string page;
  for (const auto& [f, field] : kPage)
    page += fmt::format("{}{} := {}", page.empty() ? "" : ", ", f, text_or_null(p, field));
  auto money = [&](const std::optional<std::string>& column, bool amount) {
    if (!column) return std::string(amount ? "CAST(NULL AS DECIMAL(38, 9))" : "CAST(NULL AS VARCHAR)");
    return amount ? fmt::format("TRY_CAST({} AS DECIMAL(38, 9))", col(*column))
                  : fmt::format("upper(CAST({} AS VARCHAR))", col(*column));
  };
  // The row's own key (the table rules' key column, which every mapped row
  // carries under its canonical name) where it is set, else a hash of the
  // whole row: CASE computes the hash for those rows alone, and hashing every
  // row's JSON text costs more than the rest of the projection.
  const std::string hash = "'h:' || sha256(CAST(to_json(raw) AS VARCHAR))";
  const auto key = col(p.rules.key_column.empty() ? std::string("insert_id") : p.rules.key_column);
  const auto key_piece = fmt::format(
      "CASE WHEN NULLIF(CAST({0} AS VARCHAR), '') IS NOT NULL THEN CAST({0} AS VARCHAR) ELSE {1} END", key, hash);
  return fmt::format(
      "SELECT\n"
      "  {0} || ':' || {1} AS event_key,\n"
      "  {2} AS source_id,\n"
      "  {3} AS model_id,\n"
      "  'mapped-event-projection:v3' AS model_version,\n"
      "  CAST({4} AS VARCHAR) AS event_name,\n"
      "  CAST({5} AS TIMESTAMP) AS event_time,\n"
      "  CAST({6} AS VARCHAR) AS user_id,\n"
      "  {7} AS identifiers,\n"
      "  {8} AS value,\n"
      "  {9} AS currency,\n"
      "  {10} AS source_value,\n"
      "  {11} AS source_currency,\n"
      "  struct_pack({12}) AS marketing,\n"
      "  struct_pack({13}) AS page,\n"
      "  {14} AS properties,\n"
      "  CAST(NULL AS VARCHAR) AS source_metadata,\n"
      "  CAST(NULL AS TIMESTAMP) AS source_updated_at,\n"
      "  CAST(current_timestamp AS TIMESTAMP) AS ingested_at,\n"
      "  CAST(false AS BOOLEAN) AS is_deleted,\n"
      "  CAST(NULL AS VARCHAR) AS device_id\n"
      "FROM {15} AS raw",
      sqltext::literal(p.label), key_piece, sqltext::literal(p.source_id), sqltext::literal(p.model_id),
      col(p.fields.at("event_name")), col(p.fields.at("timestamp")), col(p.fields.at(user_key)), identifiers,
      money(p.value, true), money(p.currency, false), money(p.source_value, true), money(p.source_currency, false),
      marketing, page, props, relation);
}

std::expected<std::string, errs::Error> Projections::mixpanel_select_sql(const Producer& p, std::string_view,
                                                                         const std::optional<std::string>&,
                                                                         const std::optional<std::string>&) const {
  return std::unexpected(
      errs::Error(fmt::format("{}: events exported from Mixpanel are not read into the Events model here", p.label)));
}

std::expected<std::string, errs::Error> Projections::with_identity(std::string_view select, const Producer& p) const {
  return fmt::format(
      "SELECT * EXCLUDE (device_id), CAST(NULL AS VARCHAR) AS device_id, {} AS id_system, {} AS \"scope\", "
      "{} AS identifier_value\nFROM (\n{}\n) AS person",
      sqltext::literal(p.user.system), sqltext::literal(p.user.scope),
      customers::normalize("person.user_id", p.user.match), select);
}

std::string Projections::settle_sql(std::string_view, std::string_view settled_table,
                                    const std::vector<std::string>& role_models,
                                    const std::vector<std::string>& rebuilt_models) const {
  auto ids = [](const std::vector<std::string>& list) {
    if (list.empty()) return std::string("NULL");
    std::string out;
    for (const auto& id : list) out += (out.empty() ? "" : ", ") + sqltext::literal(id);
    return out;
  };
  return fmt::format("DELETE FROM {} WHERE model_id NOT IN ({}) OR model_id IN ({});", settled_table, ids(role_models),
                     ids(rebuilt_models));
}

IdSystem Projections::device_system(const Owner& owner) const {
  auto s = customers::device_system(owner_name(owner), owner.id);
  return {s.key, s.normalisation};
}

IdSystem Projections::email_system() const {
  auto s = customers::email_system();
  return {s.key, s.normalisation};
}

IdSystem Projections::key_system(const Owner& owner, std::string_view column) const {
  auto s = customers::key_system(owner_name(owner), owner.id, column);
  return {s.key, s.normalisation};
}

std::string Projections::scope(const IdSystem& system, const Owner& owner) const {
  return customers::scope(spec_of(system), owner.kind == Owner::Kind::Model, owner.id);
}

std::string Projections::every_attribute() const { return customers::every_attribute(); }

std::string Projections::identifier_column(std::size_t index) const { return customers::identifier_column(index); }

std::expected<std::string, errs::Error> Projections::source_records_sql(const tarvo_canonical::CustomerMapping& mapping,
                                                                        std::string_view select) const {
  customers::CustomerRecordsSpec spec;
  spec.system = spec_of(mapping.key_system);
  for (const auto& id : mapping.identifiers) spec.identifiers.push_back({id.column, spec_of(id.system)});
  spec.owner = {owner_name(mapping.owner), mapping.owner.id};
  spec.model_name = "customers";
  return customers::source_records_sql(spec, select);
}

const Projections& services() {
  static const Projections shared;
  return shared;
}

}  // namespace tarvo_engine::projections
