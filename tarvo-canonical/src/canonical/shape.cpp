// canonical/shape.cpp: the canonical column list and the currency wrapper.
#include "canonical/shape.hpp"

#include <fmt/format.h>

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

}  // namespace tarvo_canonical::events::shape
