/*
 * Builds the field lists that People, Events and Aggregate Data can be mapped to, and writes them
 * as JSON. Each builder takes its columns from the embedded role schema, adds a label, display
 * type, group and flags to each, and looks up a description by column name. schemas runs the three
 * builders in turn. A role schema that cannot be loaded fails the whole call, while absent
 * descriptions only leave the fields without one.
 */
#include "engine/semantic/shapes.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/schema/schema_sources.hpp"
#include "ingest/schema/table_schema.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::semantic::shapes {
namespace {

using Json = nlohmann::ordered_json;
using Kind = tarvo_ingest::schema::ColumnType::Kind;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An empty result makes to_json leave the description key out, rather than write it as null or as
// empty text.
std::optional<std::string> described(const std::map<std::string, std::string, std::less<>>& descriptions,
                                     std::string_view name) {
  auto it = descriptions.find(name);
  if (it == descriptions.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<tarvo_ingest::schema::Column>, errs::Error> role_columns(SemanticDataType type) {
  auto table = tarvo_ingest::schema::embedded(role_schema(type));
  if (!table) return std::unexpected(std::move(table.error()));
  return std::move(table->columns);
}

// Sets only what follows from the column itself. The flags required, pinned, allow_constant and
// allow_every_column keep their defaults until the calling builder sets them.
FieldSpec field(const tarvo_ingest::schema::Column& column, std::string group,
                const std::map<std::string, std::string, std::less<>>& descriptions) {
  return {.name = column.name,
          .label = field_label(column.name),
          .data_type = std::string(display_type(column.kind.kind)),
          .group = std::move(group),
          .description = described(descriptions, column.name)};
}

std::expected<SemanticSchema, errs::Error> people() {
  auto columns = role_columns(SemanticDataType::User);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto descriptions = field_descriptions(role_schema(SemanticDataType::User));
  SemanticSchema out{.data_type = SemanticDataType::User, .label = "People"};
  for (const auto& c : *columns) {
    // ingested_at is kept out of the list, so it is never offered as a People field.
    if (c.name == "ingested_at") continue;
    FieldSpec f = field(c, c.name == "user_id" ? "Key" : "Profile", descriptions);
    f.required = c.name == "user_id";
    f.pinned = one_of(c.name, {"user_id", "email", "phone", "created_at", "properties"});
    f.allow_every_column = c.name == "properties";
    out.fields.push_back(std::move(f));
  }
  return out;
}

// For fields with no column in the role schema: the type is given directly as display text, and
// the description is passed in rather than looked up.
FieldSpec appended(std::string_view name, std::string_view type, std::string_view group, std::string_view description) {
  return {.name = std::string(name),
          .label = field_label(name),
          .data_type = std::string(type),
          .group = std::string(group),
          .description = std::string(description)};
}

std::expected<SemanticSchema, errs::Error> events() {
  auto columns = role_columns(SemanticDataType::Event);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto descriptions = field_descriptions(role_schema(SemanticDataType::Event));
  SemanticSchema out{.data_type = SemanticDataType::Event, .label = "Events"};
  for (const auto& c : *columns) {
    FieldSpec f = field(c, "Core", descriptions);
    f.required = one_of(c.name, {"event_name", "timestamp"});
    f.pinned = one_of(c.name, {"event_name", "timestamp", "user_id", "properties"});
    f.allow_constant = c.name == "event_name";
    f.allow_every_column = c.name == "properties";
    out.fields.push_back(std::move(f));
  }
  // From here on the fields are fixed and follow the schema's own columns. Nothing merges equal
  // names, so a column of the same name in the event role schema would appear twice. These fields
  // keep the default flags, so the assignments in the loop above do not reach them.
  out.fields.push_back(appended("value", "float", "Value", "Numeric monetary value in reporting currency."));
  out.fields.push_back(appended("currency", "string", "Value", "3-letter currency code for value (e.g. USD)."));
  out.fields.push_back(
      appended("source_value", "float", "Value", "Numeric value in the original transaction currency."));
  out.fields.push_back(appended("source_currency", "string", "Value", "Original transaction 3-letter currency code."));
  for (auto name : {"utm_source", "utm_medium", "utm_campaign", "utm_content", "utm_term", "utm_id",
                    "utm_source_platform", "utm_campaign_id", "utm_creative_format", "utm_marketing_tactic", "click_id",
                    "click_id_type", "referrer_url", "referring_domain"}) {
    out.fields.push_back(appended(name, "string", "Marketing", "Attribution / campaign tracking parameter."));
  }
  for (auto name : {"page_url", "page_domain", "page_path", "page_title"}) {
    out.fields.push_back(appended(name, "string", "Page", "Page context where the event occurred."));
  }
  return out;
}

std::expected<SemanticSchema, errs::Error> aggregate_data() {
  auto columns = role_columns(SemanticDataType::AdData);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto descriptions = field_descriptions(role_schema(SemanticDataType::AdData));
  SemanticSchema out{.data_type = SemanticDataType::AdData,
                     .label = "Aggregate Data",
                     .aggregate_kind = "ads",
                     .aggregate_label = "Ads"};
  for (const auto& c : *columns) {
    // Dimensions is what remains when no test below matches: v_campaign_name stays there, v_clicks
    // goes to Metrics and utm_source to UTMs. A new metric column must be added to the list below,
    // or it lands in Dimensions.
    std::string group = "Dimensions";
    if (one_of(c.name, {"v_date", "insert_id", "v_ad_platform"})) {
      group = "Core";
    } else if (one_of(c.name, {"v_spend", "v_spend_local", "v_impressions", "v_clicks", "v_interactions",
                               "v_conversions", "v_revenue"})) {
      group = "Metrics";
    } else if (c.name.starts_with("utm_")) {
      group = "UTMs";
    }
    FieldSpec f = field(c, std::move(group), descriptions);
    f.required = c.name == "v_date";
    f.pinned = one_of(c.name, {"v_date", "v_ad_platform", "v_campaign_name", "v_spend", "v_impressions", "v_clicks",
                               "v_conversions", "v_revenue"});
    f.allow_constant = c.name == "v_ad_platform";
    out.fields.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Several kinds can share one text: Float and Numeric both show as "float", so the kind cannot be
// recovered from the result.
std::string_view display_type(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Float:
    case Kind::Numeric:
      return "float";
    case Kind::Boolean:
      return "boolean";
    case Kind::Timestamp:
      return "timestamp";
    case Kind::Date:
      return "date";
    case Kind::Json:
      return "json";
    case Kind::Record:
      return "object";
  }
  return "string";
}

std::string_view text(SemanticDataType type) {
  switch (type) {
    case SemanticDataType::AdData:
      return "ad_data";
    case SemanticDataType::SeoData:
      return "seo_data";
    case SemanticDataType::SocialData:
      return "social_data";
    case SemanticDataType::Event:
      return "event";
    case SemanticDataType::User:
      return "user";
  }
  return "user";
}

// The name serves both role_columns and field_descriptions, so columns and descriptions come from
// the same role schema.
std::string_view role_schema(SemanticDataType type) {
  switch (type) {
    case SemanticDataType::AdData:
      return "local/roles/ad_data";
    case SemanticDataType::SeoData:
      return "local/roles/seo_data";
    case SemanticDataType::SocialData:
      return "local/roles/social_data";
    case SemanticDataType::Event:
      return "local/roles/event";
    case SemanticDataType::User:
      return "local/roles/user";
  }
  return "local/roles/user";
}

std::optional<SemanticDataType> data_type_of(std::string_view t) {
  // Inverts text by trying each type, so the two cannot drift apart, but a new enumerator must be
  // added to this list to be recognised. The match is exact: "event" is found, "Event" is not, and
  // there is no fallback to User.
  for (auto type : {SemanticDataType::AdData, SemanticDataType::SeoData, SemanticDataType::SocialData,
                    SemanticDataType::Event, SemanticDataType::User}) {
    if (text(type) == t) return type;
  }
  return std::nullopt;
}

// Holds for the types that have a builder in schemas. SeoData and SocialData have a text and a
// role schema name but no field list, so a new builder needs a change here too.
bool mappable(SemanticDataType type) {
  return type == SemanticDataType::User || type == SemanticDataType::Event || type == SemanticDataType::AdData;
}

// The choices named are the labels set by the three builders, so a changed label has to be changed
// here as well. The sent text is quoted as it came.
std::string unsupported_data_type(std::string_view sent) {
  return fmt::format("Unsupported semantic data type \"{}\". Choose People, Events, or Aggregate Data.", sent);
}

std::expected<std::vector<SemanticSchema>, errs::Error> schemas() {
  std::vector<SemanticSchema> out;
  // The order here is the order of the result. The first failure ends the loop and drops the
  // shapes already built, so a caller gets all three or an error.
  for (auto make : {people, events, aggregate_data}) {
    auto shape = make();
    if (!shape) return std::unexpected(std::move(shape.error()));
    out.push_back(std::move(*shape));
  }
  return out;
}

// Drops a leading "v_", splits at underscores and joins the pieces with spaces: "v_ad_platform"
// becomes "Ad Platform", and "utm_campaign_id" becomes "UTM Campaign ID". The name "v_" alone
// gives an empty label.
std::string field_label(std::string_view name) {
  if (name.size() >= 2 && name.starts_with("v_")) name.remove_prefix(2);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('_', start);
    // The last piece has no underscore after it, so npos is passed on as the length, which substr
    // reads as the rest of the text.
    std::string_view piece = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // start is 0 only for the first piece. An empty piece still adds its space, so "a__b" becomes
    // "A" and "B" with two spaces between.
    if (start > 0) out.push_back(' ');
    if (piece == "url") {
      out += "URL";
    } else if (piece == "utm") {
      out += "UTM";
    } else if (piece == "dma") {
      out += "DMA";
    } else if (piece == "id") {
      out += "ID";
    } else if (piece == "ad") {
      out += "Ad";
    } else if (!piece.empty()) {
      // Field names are the role schemas' own column names, plain ASCII.
      char first = piece.front();
      // The range test changes only a to z and does not depend on the locale; a digit or a capital
      // passes through as it is.
      out.push_back(first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first);
      out.append(piece.substr(1));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::map<std::string, std::string, std::less<>> field_descriptions(std::string_view role_schema_name) {
  std::map<std::string, std::string, std::less<>> out;
  auto fields = tarvo_ingest::schema::bigquery_fields(role_schema_name);
  // A source that cannot be read, or is not an array, gives an empty map rather than an error, so
  // the builders carry on with undescribed fields.
  if (!fields || !fields->is_array()) return out;
  for (const auto& f : *fields) {
    if (!f.is_object()) continue;
    auto name = f.find("name");
    auto description = f.find("description");
    if (name == f.end() || !name->is_string() || description == f.end() || !description->is_string()) continue;
    auto trimmed = text::trim_unicode(description->get_ref<const std::string&>());
    // A description of nothing but white space counts as none. When a name occurs twice, the last
    // description that is not blank wins.
    if (trimmed.empty()) continue;
    out.insert_or_assign(name->get<std::string>(), std::string(trimmed));
  }
  return out;
}

Json to_json(const FieldSpec& f) {
  Json out = Json::object();
  out["name"] = f.name;
  out["label"] = f.label;
  out["dataType"] = f.data_type;
  out["group"] = f.group;
  out["required"] = f.required;
  out["pinned"] = f.pinned;
  out["allowConstant"] = f.allow_constant;
  out["allowEveryColumn"] = f.allow_every_column;
  if (f.description) out["description"] = *f.description;
  return out;
}

Json to_json(const SemanticSchema& s) {
  Json fields = Json::array();
  for (const auto& f : s.fields) fields.push_back(to_json(f));
  Json out = Json::object();
  out["dataType"] = text(s.data_type);
  out["label"] = s.label;
  // Only aggregate_data sets these two, so the keys are missing, not null, for People and Events.
  if (s.aggregate_kind) out["aggregateKind"] = *s.aggregate_kind;
  if (s.aggregate_label) out["aggregateLabel"] = *s.aggregate_label;
  out["fields"] = std::move(fields);
  return out;
}

}  // namespace tarvo_engine::semantic::shapes
