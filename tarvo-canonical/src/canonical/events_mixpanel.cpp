// canonical/events_mixpanel.cpp: the Mixpanel export projection.
#include "canonical/events_mixpanel.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "canonical/names.hpp"

namespace tarvo_canonical::events::mixpanel {

namespace {

using config::Producer;
using Sql = std::expected<std::string, errs::Error>;

constexpr std::array<std::string_view, 10> kCampaign = {
    "utm_source", "utm_medium",          "utm_campaign",    "utm_content",         "utm_term",
    "utm_id",     "utm_source_platform", "utm_campaign_id", "utm_creative_format", "utm_marketing_tactic"};
constexpr std::array<std::string_view, 7> kClickIds = {"gclid",  "fbclid", "msclkid",  "ttclid",
                                                       "wbraid", "gbraid", "li_fat_id"};
constexpr std::array<std::string_view, 18> kBookkeeping = {"mp_api_endpoint",
                                                           "mp_api_timestamp_ms",
                                                           "mp_processing_time_ms",
                                                           "mp_event_size",
                                                           "mp_sent_by_lib_version",
                                                           "mp_loader",
                                                           "import",
                                                           "user_agent",
                                                           "mp_replay_id",
                                                           "mp_replay_retention_period",
                                                           "replay_length_ms",
                                                           "replay_start_url",
                                                           "replay_version",
                                                           "replay_env",
                                                           "replay_region",
                                                           "replay_start_time",
                                                           "batch_start_time",
                                                           "seq_no"};
constexpr std::array<std::string_view, 29> kOthers = {"referrer",
                                                      "referring_domain",
                                                      "current_url",
                                                      "current_domain",
                                                      "current_page_title",
                                                      "email",
                                                      "phone",
                                                      "session_id",
                                                      "currency",
                                                      "value",
                                                      "revenue",
                                                      "amount",
                                                      "mp_country_code",
                                                      "region",
                                                      "city",
                                                      "os",
                                                      "os_version",
                                                      "browser",
                                                      "browser_version",
                                                      "device",
                                                      "manufacturer",
                                                      "brand",
                                                      "model",
                                                      "screen_width",
                                                      "screen_height",
                                                      "app_version_string",
                                                      "app_build_number",
                                                      "mp_lib",
                                                      "lib_version"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kGeo = {
    {{"country_code", "mp_country_code"}, {"region", "region"}, {"city", "city"}}};
constexpr std::array<std::string_view, 10> kDevice = {"os",           "os_version",   "browser", "browser_version",
                                                      "device",       "manufacturer", "brand",   "model",
                                                      "screen_width", "screen_height"};

// The declared properties in their order; a key's index counts from 1.
const std::vector<std::string_view>& declared() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> all;
    auto add = [&](auto list) {
      for (auto k : list)
        if (std::find(all.begin(), all.end(), k) == all.end()) all.push_back(k);
    };
    add(kCampaign);
    add(kClickIds);
    add(kOthers);
    add(kBookkeeping);
    return all;
  }();
  return keys;
}

std::size_t index_of(std::string_view key) {
  const auto& keys = declared();
  return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin()) + 1;
}

class Reader {
 public:
  explicit Reader(const Producer& p) : p_(p) {}
  // The key's mapping, else its property.
  Sql value(std::string_view key) const {
    auto m = p_.mapped(key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m) return **m;
    return fmt::format("bq_json_value(raw.jv[{}])", index_of(key));
  }
  Sql text(std::string_view key) const { return wrap("bq_text", key); }
  Sql identifier(std::string_view key) const { return wrap("bq_identifier", key); }

 private:
  Sql wrap(std::string_view fn, std::string_view key) const {
    auto v = value(key);
    if (!v) return v;
    return fmt::format("{}({})", fn, *v);
  }
  const Producer& p_;
};

// The mapping of `key` wrapped in `fn`, else `otherwise`.
Sql mapped_or(const Producer& p, std::string_view key, std::string_view fn, const Sql& otherwise) {
  auto m = p.mapped(key);
  if (!m) return std::unexpected(std::move(m.error()));
  if (*m) return fmt::format("{}({})", fn, **m);
  return otherwise;
}

}  // namespace

std::expected<std::string, errs::Error> select_sql(const Producer& p, std::string_view table_sql,
                                                   std::string_view reporting_currency,
                                                   const std::optional<std::string>& since) {
  const Reader read(p);
  auto time = p.required("timestamp");
  if (!time) return time;
  if (time->size() < 4 || !time->starts_with("raw.") || time->find("json_extract") != std::string::npos)
    return std::unexpected(errs::Error(fmt::format("{}: timestamp mapping requires a typed physical column", p.label)));
  auto props_mapped = p.mapped("properties");
  if (!props_mapped) return std::unexpected(std::move(props_mapped.error()));
  const std::string props = props_mapped->value_or("raw.\"properties\"");
  if (!props.starts_with("raw.") || props.find("json_extract") != std::string::npos)
    return std::unexpected(errs::Error(fmt::format("{}: properties mapping requires a complete JSON column", p.label)));
  auto name = p.required("event_name");
  if (!name) return name;

  std::string paths;
  for (auto k : declared())
    paths += fmt::format("{}{}", paths.empty() ? "" : ", ", names::literal(fmt::format("$.\"{}\"", k)));
  std::string src = fmt::format("SELECT raw.*, json_extract(raw.{}, [{}]) AS jv\nFROM {} AS raw\nWHERE {} IS NOT NULL",
                                props.substr(4), paths, table_sql, *time);
  if (since) src += fmt::format(" AND raw.\"extracted_at\" > {}", *since);

  std::vector<std::string> items;
  std::optional<errs::Error> failed;
  auto take = [&](Sql sql) -> std::string {
    if (!sql) {
      if (!failed) failed = sql.error();
      return {};
    }
    return *sql;
  };

  auto passthrough = p.passthrough_sql();
  if (!passthrough) return passthrough;
  const std::string distinct = "bq_json_str(raw.\"distinct_id\")";
  const std::string event = "bq_json_str(raw.\"event\")";
  const std::string when = "bq_json_ts(raw.\"event_time\")";
  const auto hashed = fmt::format(
      "'h:' || sha256('{{\"distinct_id\":' || {} || ',\"event\":' || {} || ',\"event_time\":' || {} || "
      "',\"properties\":' || COALESCE(CAST(raw.\"properties\" AS VARCHAR), 'null') || '}}')",
      distinct, event, when);
  const auto key = fmt::format(
      "'mp2:' || sha256('{{\"source_id\":' || bq_json_str({}) || ',\"event\":' || {} || ',\"insert_id\":' || "
      "bq_json_str(CASE WHEN raw.\"insert_id\" IS NULL OR CAST(raw.\"insert_id\" AS VARCHAR) = '' THEN {} ELSE "
      "CAST(raw.\"insert_id\" AS VARCHAR) END) || ',\"event_time\":' || {} || ',\"distinct_id\":' || {} || '}}')",
      names::literal(p.source_id), event, hashed, when, distinct);
  items.push_back(fmt::format("{}{} AS event_key", *passthrough, key));
  items.push_back(fmt::format("{} AS source_id", names::literal(p.source_id)));
  items.push_back(fmt::format("{} AS model_id", names::literal(p.model_id)));
  items.push_back("'mixpanel-event-projection:v7' AS model_version");
  items.push_back(fmt::format("bq_text({}) AS event_name", *name));
  items.push_back(fmt::format("CAST({} AS TIMESTAMP) AS event_time", *time));
  items.push_back(take(mapped_or(p, "user_id", "bq_identifier", std::string("CAST(NULL AS VARCHAR)"))) + " AS user_id");

  auto anonymous = p.mapped("anonymous_id");
  if (anonymous && !*anonymous) anonymous = p.mapped("device_id");
  if (!anonymous) return std::unexpected(std::move(anonymous.error()));
  auto external = p.mapped("external_user_id");
  if (!external) return std::unexpected(std::move(external.error()));
  items.push_back(fmt::format(
      "struct_pack(anonymous_id := bq_identifier({}), external_user_id := bq_identifier({}), email := {}, phone := {}, "
      "customer_id := {}) AS identifiers",
      anonymous->value_or("raw.\"device_id\""), external->value_or("raw.\"user_id\""), take(read.identifier("email")),
      take(read.identifier("phone")),
      take(mapped_or(p, "customer_id", "bq_identifier", std::string("CAST(NULL AS VARCHAR)")))));
  items.push_back(fmt::format("COALESCE(bq_numeric({}), bq_numeric({}), bq_numeric({})) AS source_value",
                              take(read.text("value")), take(read.text("revenue")), take(read.text("amount"))));
  items.push_back(take(read.text("currency")) + " AS currency_prop");

  std::string marketing;
  for (auto k : kCampaign) marketing += fmt::format("{} := {}, ", k, take(read.text(k)));
  std::string clicks, types;
  for (auto k : kClickIds) {
    const auto id = take(read.identifier(k));
    clicks += fmt::format("{}{}", clicks.empty() ? "" : ", ", id);
    types += fmt::format("{}WHEN {} IS NOT NULL THEN '{}'", types.empty() ? "" : " ", id, k);
  }
  marketing +=
      fmt::format("click_id := {}, ", take(mapped_or(p, "click_id", "bq_identifier", "COALESCE(" + clicks + ")")));
  marketing +=
      fmt::format("click_id_type := {}, ", take(mapped_or(p, "click_id_type", "bq_text", "CASE " + types + " END")));
  marketing +=
      fmt::format("referrer_url := {}, ", take(mapped_or(p, "referrer_url", "bq_text", read.text("referrer"))));
  marketing += fmt::format("referring_domain := {}", take(read.text("referring_domain")));
  items.push_back(fmt::format("struct_pack({}) AS marketing", marketing));

  const auto url = take(read.text("current_url"));
  items.push_back(fmt::format(
      "struct_pack(url := {0}, domain := COALESCE({1}, bq_net_host({0})), path := bq_text(regexp_extract({0}, "
      "'^[a-zA-Z][a-zA-Z0-9+.-]*://[^/?#]*([^?#]*)', 1)), title := {2}) AS page",
      url, take(read.text("current_domain")), take(read.text("current_page_title"))));

  std::string geo, device;
  for (const auto& [f, k] : kGeo) geo += fmt::format("{}{} := {}", geo.empty() ? "" : ", ", f, take(read.text(k)));
  for (auto k : kDevice) {
    auto t = take(read.text(k));
    if (k == "screen_width" || k == "screen_height")
      t = fmt::format(
          "CASE WHEN regexp_full_match({0}, '\\s*[+-]?[0-9]+\\s*') THEN TRY_CAST(bq_trim({0}) AS BIGINT) END", t);
    device += fmt::format("{}{} := {}", device.empty() ? "" : ", ", k, t);
  }
  items.push_back(fmt::format(
      "struct_pack(geo := struct_pack({}), device := struct_pack({}), app := struct_pack(version := {}, build := {}), "
      "library := struct_pack(name := {}, version := {})) AS context",
      geo, device, take(read.text("app_version_string")), take(read.text("app_build_number")),
      take(read.text("mp_lib")), take(read.text("lib_version"))));
  items.push_back(take(read.identifier("session_id")) + " AS session_id");
  items.push_back(fmt::format("CAST({} AS VARCHAR) AS properties", props));

  std::vector<std::pair<std::string, std::string>> kept = {{"insert_id", "to_json(raw.\"insert_id\")"}};
  for (auto k : kBookkeeping) kept.emplace_back(std::string(k), fmt::format("raw.jv[{}]", index_of(k)));
  std::sort(kept.begin(), kept.end());
  std::string entries;
  for (const auto& [k, e] : kept)
    entries += fmt::format(
        "{2}CASE WHEN {1} IS NULL OR json_type({1}) = 'NULL' THEN NULL ELSE '\"{0}\":' || CAST({1} AS VARCHAR) END", k,
        e, entries.empty() ? "" : ", ");
  items.push_back(fmt::format(
      "'{{' || array_to_string(list_filter([{}], x -> x IS NOT NULL), ',') || '}}' AS source_metadata", entries));
  items.push_back("CAST(NULL AS TIMESTAMP) AS source_updated_at");
  items.push_back("raw.\"extracted_at\" AS ingested_at");
  items.push_back("false AS is_deleted");
  if (failed) return std::unexpected(std::move(*failed));

  std::string shaped;
  for (std::size_t i = 0; i < items.size(); ++i) shaped += fmt::format("{}\n  {}", i ? "," : "", items[i]);
  return fmt::format(
      "WITH src AS (\n{}\n),\n"
      "shaped AS (\nSELECT{}\nFROM src AS raw\n),\n"
      "valued AS (\nSELECT * EXCLUDE (currency_prop), upper(COALESCE(currency_prop, CASE WHEN source_value IS NOT NULL "
      "THEN {} END)) AS source_currency\nFROM shaped\n)\n"
      "SELECT *, CAST(NULL AS DECIMAL(38, 9)) AS value, CAST(NULL AS VARCHAR) AS currency, identifiers.anonymous_id AS "
      "device_id\nFROM valued",
      src, shaped, names::literal(reporting_currency));
}

}  // namespace tarvo_canonical::events::mixpanel
