// canonical/shape.cpp: the canonical column list and the currency wrapper.
#include "canonical/shape.hpp"

#include <fmt/format.h>

#include "canonical/config.hpp"
#include "canonical/names.hpp"

namespace tarvo_canonical::events::shape {

std::string columns(std::string_view properties_type) {
  return fmt::format(
      "event_key VARCHAR, source_id VARCHAR, model_id VARCHAR, model_version VARCHAR, event_name VARCHAR, "
      "event_time TIMESTAMP, user_id VARCHAR, "
      "identifiers STRUCT(anonymous_id VARCHAR, external_user_id VARCHAR, email VARCHAR, phone VARCHAR, "
      "customer_id VARCHAR), "
      "value DECIMAL(38, 9), currency VARCHAR, source_value DECIMAL(38, 9), source_currency VARCHAR, "
      "marketing STRUCT(utm_source VARCHAR, utm_medium VARCHAR, utm_campaign VARCHAR, utm_content VARCHAR, "
      "utm_term VARCHAR, utm_id VARCHAR, utm_source_platform VARCHAR, utm_campaign_id VARCHAR, "
      "utm_creative_format VARCHAR, utm_marketing_tactic VARCHAR, click_id VARCHAR, click_id_type VARCHAR, "
      "referrer_url VARCHAR, referring_domain VARCHAR), "
      "page STRUCT(url VARCHAR, domain VARCHAR, path VARCHAR, title VARCHAR), "
      "context STRUCT(geo STRUCT(country_code VARCHAR, region VARCHAR, city VARCHAR), "
      "device STRUCT(os VARCHAR, os_version VARCHAR, browser VARCHAR, browser_version VARCHAR, device VARCHAR, "
      "manufacturer VARCHAR, brand VARCHAR, model VARCHAR, screen_width BIGINT, screen_height BIGINT), "
      "app STRUCT(version VARCHAR, build VARCHAR), library STRUCT(name VARCHAR, version VARCHAR)), "
      "session_id VARCHAR, properties {}, source_metadata VARCHAR, source_updated_at TIMESTAMP, "
      "ingested_at TIMESTAMP, is_deleted BOOLEAN, device_id VARCHAR, id_system VARCHAR, scope VARCHAR, "
      "identifier_value VARCHAR",
      properties_type);
}

std::string with_reporting_value(std::string_view select, std::string_view currency) {
  return fmt::format(
      "SELECT * REPLACE (\n"
      "  COALESCE(value, CASE WHEN source_currency = {0} THEN source_value END) AS value,\n"
      "  CASE WHEN value IS NOT NULL OR source_value IS NOT NULL THEN COALESCE(currency, {0}) ELSE currency END AS "
      "currency\n"
      ") FROM (\n{1}\n) AS modelled",
      names::literal(currency), select);
}

std::string with_identity(std::string_view select, const config::Producer& producer) {
  const std::string null = "CAST(NULL AS VARCHAR)";
  const auto& user = producer.user;
  // The model always names a user system; a system without a key names none.
  const bool has_user = !user.system.empty();
  const auto* device = producer.device ? &*producer.device : nullptr;
  std::string n1 = null, n2 = null, n3 = null;
  if (has_user) {
    const auto user_expr = user.normalised("user_id");
    auto mapping_of = [&](const std::string& key) -> const std::string* {
      if (auto in = producer.fields.find(key); in != producer.fields.end()) return &in->second;
      if (auto in = producer.required_fields.find(key); in != producer.required_fields.end()) return &in->second;
      return nullptr;
    };
    const auto* user_key = mapping_of("user_id");
    const bool device_prefix = producer.kind == "mixpanel" && user_key && *user_key == "distinct_id" && device &&
                               device->system != user.system;
    if (device_prefix) {
      const std::string prefixed = "starts_with(CAST(user_id AS VARCHAR), '$device:')";
      n1 = fmt::format("CASE WHEN {} THEN NULL ELSE {} END", prefixed, user_expr);
      n2 = fmt::format("CASE WHEN {} THEN substr(CAST(user_id AS VARCHAR), 9) END", prefixed);
    } else {
      n1 = user_expr;
    }
    if (device) n3 = device->normalised("device_id");
  }
  const std::string user_system = has_user ? names::literal(user.system) : null;
  const std::string user_scope = has_user ? names::literal(user.scope) : null;
  const std::string device_system = device ? names::literal(device->system) : null;
  const std::string device_scope = device ? names::literal(device->scope) : null;
  auto pick = [](std::string_view a, std::string_view b, std::string_view c) {
    return fmt::format("CASE WHEN n1 <> '' THEN {} WHEN n2 <> '' THEN {} WHEN n3 <> '' THEN {} END", a, b, c);
  };
  return fmt::format(
      "SELECT * EXCLUDE (n1, n2, n3),\n"
      "  {} AS id_system,\n"
      "  {} AS \"scope\",\n"
      "  {} AS identifier_value\n"
      "FROM (SELECT *, {} AS n1, {} AS n2, {} AS n3 FROM (\n{}\n  ) AS shaped) AS prepared",
      pick(user_system, device_system, device_system), pick(user_scope, device_scope, device_scope),
      pick("n1", "n2", "n3"), n1, n2, n3, select);
}

}  // namespace tarvo_canonical::events::shape
