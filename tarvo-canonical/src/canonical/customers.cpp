// canonical/customers.cpp: ID systems and the customer-record SQL.
#include "canonical/customers.hpp"

#include <fmt/format.h>

#include "canonical/phones.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_canonical::customers {

namespace {

constexpr const char* kBookkeeping[] = {
    "job_id", "insert_time", "extracted_at", "source_id", "_tarvo_provider_record_hash", "token", "operation",
    "_op",    "_collection", "_ingested_at", "loaded_at"};

// Strips Unicode white space at both ends (tab, line breaks, U+0085 and every
// separator), as the events' trim does, so that an id copied with a tab or a
// line separator still meets the same id in events; DuckDB's trim keeps them.
std::string trimmed(std::string_view value_sql) {
  return fmt::format(
      R"(regexp_replace(CAST({} AS VARCHAR), '^[\s\x{{0B}}\x{{85}}\p{{Z}}]+|[\s\x{{0B}}\x{{85}}\p{{Z}}]+$', '', 'g'))",
      value_sql);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

SystemSpec email_system() { return {"email", "shared", "email"}; }
SystemSpec phone_system() { return {"phone", "shared", "e164_phone"}; }

SystemSpec scoped_system(std::string_view owner_name, std::string_view owner_id, std::string_view suffix,
                         std::string_view kind) {
  std::string slug;
  for (std::size_t i = 0; i < owner_name.size();) {
    const auto c = static_cast<unsigned char>(owner_name[i]);
    std::size_t width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (width == 1 && is_ascii_alnum(static_cast<char>(c))) {
      slug.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else {
      slug.push_back('_');
    }
    i += width;
  }
  if (slug.empty() || slug.front() < 'a' || slug.front() > 'z') slug = "source";
  std::string prefix;
  for (char c : owner_id) {
    if (c == '-') continue;
    if (prefix.size() == 8) break;
    prefix.push_back(c);
  }
  auto key = fmt::format("{}_{}_{}", slug, prefix, suffix);
  if (key.size() > 64) key.resize(64);
  return {key, std::string(kind), "exact"};
}

SystemSpec record_system(std::string_view owner_name, std::string_view owner_id) {
  return scoped_system(owner_name, owner_id, "user_id", "record");
}

SystemSpec device_system(std::string_view owner_name, std::string_view owner_id) {
  return scoped_system(owner_name, owner_id, "device_id", "device");
}

SystemSpec key_system(std::string_view owner_name, std::string_view owner_id, std::string_view key_column) {
  if (key_column == "email" || key_column.ends_with("_email")) return email_system();
  return record_system(owner_name, owner_id);
}

std::optional<SystemSpec> named_system(std::string_view name, std::string_view owner_name, std::string_view owner_id) {
  if (name == "email") return email_system();
  if (name == "phone") return phone_system();
  if (name == "record") return record_system(owner_name, owner_id);
  if (name == "device") return device_system(owner_name, owner_id);
  return std::nullopt;
}

std::string scope(const SystemSpec& system, bool model_owner, std::string_view owner_id) {
  if (system.kind == "shared") return "account";
  return fmt::format("{}/{}", model_owner ? "model" : "source", owner_id);
}

std::string normalize(std::string_view value_sql, std::string_view normalisation) {
  // A text without an "@" is no address: "null", "undefined", "0" or "n/a"
  // left in an export would otherwise join every customer who holds it.
  if (normalisation == "email")
    return fmt::format("nullif(regexp_extract(lower({}), '(?s)^.*@.*$'), '')", trimmed(value_sql));
  if (normalisation == "e164_phone") return phone_e164(value_sql);
  return trimmed(value_sql);
}

std::string phone_e164(std::string_view value_sql) {
  auto digits = fmt::format("regexp_replace(CAST({} AS VARCHAR), '[^0-9]', '', 'g')", value_sql);
  return fmt::format("COALESCE({0}(CAST({1} AS VARCHAR)), CASE WHEN length({2}) >= 7 THEN '+' || {2} END)",
                     phones::kFunction, value_sql, digits);
}

std::string identifier_column(std::size_t index) { return fmt::format("__identifier_{}", index); }

std::string every_attribute() {
  std::string list;
  for (const char* name : kBookkeeping) list += (list.empty() ? "" : ", ") + sqltext::literal(name);
  return fmt::format("to_json(struct_pack(*COLUMNS(c -> c NOT IN ({}))))", list);
}

std::string source_records_sql(const CustomerRecordsSpec& spec, std::string_view inner_sql) {
  const bool model_owner = spec.owner.name == "model";
  auto one = [&](const SystemSpec& system, const std::string& value) {
    return fmt::format("{{'id_system': {}, 'scope': {}, 'value': {}}}", sqltext::literal(system.key),
                       sqltext::literal(scope(system, model_owner, spec.owner.id)),
                       normalize(value, system.normalisation));
  };
  std::string ids = one(spec.system, "CASE WHEN p.device_id IS NULL THEN p.user_id END");
  for (std::size_t i = 0; i < spec.identifiers.size(); ++i) {
    ids += ", " + one(spec.identifiers[i].system, "p." + sqltext::identifier(identifier_column(i)));
  }
  const auto identifiers = fmt::format("list_filter([{}], i -> i.value IS NOT NULL AND i.value <> '')", ids);
  const auto model_id = fmt::format("{}:{}", spec.owner.name, spec.model_name);
  const auto version =
      spec.version ? fmt::format("{}:v{}", spec.owner.name, *spec.version) : std::string(spec.owner.name);
  return fmt::format(
      "SELECT\n"
      "  CAST(p.user_id AS VARCHAR) AS record_key,\n"
      "  CAST({0} AS VARCHAR) AS source_id,\n"
      "  CAST({1} AS VARCHAR) AS model_id,\n"
      "  CAST({2} AS VARCHAR) AS model_version,\n"
      "  {3} AS identifiers,\n"
      "  p.email, p.phone, p.first_name, p.last_name, p.full_name,\n"
      "  struct_pack(country := p.country, region := p.region, city := p.city, postal_code := p.postal_code) AS geo,\n"
      "  p.created_at AS source_created_at,\n"
      "  p.last_seen_at AS last_activity_at,\n"
      "  p.properties,\n"
      "  p.\"timestamp\" AS source_updated_at,\n"
      "  p.ingested_at,\n"
      "  COALESCE(p.is_deleted, false) AS is_deleted,\n"
      "  md5(CAST(to_json(struct_pack(identifiers := {3}, email := p.email, phone := p.phone, first_name := "
      "p.first_name, last_name := p.last_name, full_name := p.full_name, country := p.country, region := p.region, "
      "city := p.city, postal_code := p.postal_code, source_created_at := p.created_at, last_activity_at := "
      "p.last_seen_at, properties := p.properties, is_deleted := COALESCE(p.is_deleted, false))) AS VARCHAR)) AS "
      "row_hash,\n"
      "  COALESCE(p.ingested_at, p.\"timestamp\") AS changed_at\n"
      "FROM (\n{4}\n) AS p\n"
      "WHERE p.user_id IS NOT NULL",
      sqltext::literal(spec.owner.id), sqltext::literal(model_id), sqltext::literal(version), identifiers, inner_sql);
}

}  // namespace tarvo_canonical::customers
