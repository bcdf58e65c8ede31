#include "ingest/manifest/sections/outputs.hpp"

#include <algorithm>
#include <string_view>

#include "decode/decoder.hpp"

namespace tarvo_ingest::manifest {

const decode::Enum<Load>& decode_shape(decode::Tag<Load>) {
  static const auto e = decode::Enum<Load>("Load", {{"merge", Load::Merge},
                                                    {"append", Load::Append},
                                                    {"partition_replace", Load::PartitionReplace},
                                                    {"full_replace", Load::FullReplace}});
  return e;
}

const decode::Enum<FreshnessMode>& decode_shape(decode::Tag<FreshnessMode>) {
  static const auto e = decode::Enum<FreshnessMode>(
      "FreshnessMode",
      {{"column", FreshnessMode::Column}, {"stream", FreshnessMode::Stream}, {"none", FreshnessMode::None}});
  return e;
}

const decode::Enum<ModelRole>& decode_shape(decode::Tag<ModelRole>) {
  static const auto e = decode::Enum<ModelRole>("ModelRole", {{"ad_data", ModelRole::AdData},
                                                              {"seo_data", ModelRole::SeoData},
                                                              {"social_data", ModelRole::SocialData},
                                                              {"event", ModelRole::Event},
                                                              {"user", ModelRole::User}});
  return e;
}

const decode::Enum<EventProjection>& decode_shape(decode::Tag<EventProjection>) {
  static const auto e = decode::Enum<EventProjection>("EventProjection", {{"mixpanel", EventProjection::Mixpanel}});
  return e;
}

const decode::Enum<DefaultSystem>& decode_shape(decode::Tag<DefaultSystem>) {
  static const auto e = decode::Enum<DefaultSystem>("DefaultSystem", {{"record", DefaultSystem::Record},
                                                                      {"device", DefaultSystem::Device},
                                                                      {"email", DefaultSystem::Email},
                                                                      {"phone", DefaultSystem::Phone}});
  return e;
}

// A key that is absent when left out but may still be missing at the end of
// the list form is declared "defaulted" over an optional member.

const decode::Struct<QualitySpec>& decode_shape(decode::Tag<QualitySpec>) {
  static const auto s = decode::Struct<QualitySpec>("QualitySpec", decode::Unknown::Refuse)
                            .optional("freshness_column", &QualitySpec::freshness_column)
                            .defaulted("freshness", &QualitySpec::freshness)
                            .defaulted("max_age_hours", &QualitySpec::max_age_hours)
                            .defaulted("required_columns", &QualitySpec::required_columns)
                            .defaulted("key_columns", &QualitySpec::key_columns)
                            .defaulted("not_empty", &QualitySpec::not_empty);
  return s;
}

namespace sections {

const decode::Struct<OutputSpec>& decode_shape(decode::Tag<OutputSpec>) {
  static const auto s = decode::Struct<OutputSpec>("OutputSpec", decode::Unknown::Refuse)
                            .optional("table_suffix", &OutputSpec::table_suffix)
                            .required("schema", &OutputSpec::schema)
                            .defaulted("load", &OutputSpec::load)
                            .defaulted("unique_keys", &OutputSpec::unique_keys)
                            .optional("partition_field", &OutputSpec::partition_field)
                            .optional("latest_by", &OutputSpec::latest_by)
                            .defaulted("keep_when_null", &OutputSpec::keep_when_null)
                            .optional("dated_by", &OutputSpec::dated_by)
                            .optional("quality", &OutputSpec::quality);
  return s;
}

}  // namespace sections

const decode::Struct<IdentityDefault>& decode_shape(decode::Tag<IdentityDefault>) {
  static const auto s = decode::Struct<IdentityDefault>("IdentityDefault", decode::Unknown::Refuse)
                            .required("column", &IdentityDefault::column)
                            .required("system", &IdentityDefault::system);
  return s;
}

const decode::Struct<CustomerDefaults>& decode_shape(decode::Tag<CustomerDefaults>) {
  static const auto s = decode::Struct<CustomerDefaults>("CustomerDefaults", decode::Unknown::Refuse)
                            .required("key_system", &CustomerDefaults::key_system)
                            .defaulted("identity", &CustomerDefaults::identity);
  return s;
}

const decode::Struct<ConnectorModelSpec>& decode_shape(decode::Tag<ConnectorModelSpec>) {
  static const auto s = decode::Struct<ConnectorModelSpec>("ConnectorModelSpec", decode::Unknown::Refuse)
                            .required("key", &ConnectorModelSpec::key)
                            .required("name", &ConnectorModelSpec::name)
                            .defaulted("description", &ConnectorModelSpec::description)
                            .required("sql", &ConnectorModelSpec::sql)
                            .defaulted("role", &ConnectorModelSpec::role)
                            .defaulted("fields", &ConnectorModelSpec::fields)
                            .defaulted("projection", &ConnectorModelSpec::projection)
                            .defaulted("customer", &ConnectorModelSpec::customer)
                            .defaulted("user_system", &ConnectorModelSpec::user_system);
  return s;
}

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every name right after `prefix`, once each. The scan goes on right after
// the prefix, so "tables.tables.x" names "tables" and then "x".
std::vector<std::string> names_after(std::string_view sql, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = sql.find(prefix, at)) != std::string_view::npos) {
    at += prefix.size();
    std::size_t end = at;
    while (end < sql.size() && name_char(sql[end])) ++end;
    std::string name(sql.substr(at, end - at));
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::vector<std::string> ConnectorModelSpec::streams() const { return names_after(sql, "tables."); }
std::vector<std::string> ConnectorModelSpec::models() const { return names_after(sql, "models."); }

}  // namespace tarvo_ingest::manifest
