// engine/semantic/shapes.hpp: the canonical shapes a table or model is mapped
// to (People, Events, Aggregate Data), built from the embedded role schemas
// of the connector layer, so a field added to a role schema is offered here
// without a change.
//
//   auto shapes = schemas();                     // People, Events, Aggregate Data
//   auto type = data_type_of("event");           // SemanticDataType::Event
//   if (!mappable(type)) refuse(unsupported_data_type("seo_data"));
//   field_label("v_destination_url_suffix");     // "Destination URL Suffix"
//
// Every call reads the role schemas again; nothing is kept. Safe from any
// thread.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"
#include "ingest/schema/table_schema.hpp"

namespace tarvo_engine::semantic::shapes {

// The roles, in this order; each names its embedded role schema.
enum class SemanticDataType : std::uint8_t { AdData, SeoData, SocialData, Event, User };

std::string_view text(SemanticDataType type);         // "ad_data", ..., "user"
std::string_view role_schema(SemanticDataType type);  // "local/roles/ad_data", ...
// A role field's type as forms show it: "string", "integer", "float" (also
// for NUMERIC), "boolean", "timestamp", "date", "json", "object" for a RECORD.
std::string_view display_type(tarvo_ingest::schema::ColumnType::Kind kind);
// Exact, case-sensitive.
std::optional<SemanticDataType> data_type_of(std::string_view text);
// Only People, Events and Aggregate Data have a shape.
bool mappable(SemanticDataType type);
// "Unsupported semantic data type "{}". Choose People, Events, or Aggregate Data."
std::string unsupported_data_type(std::string_view sent);

struct FieldSpec {
  std::string name;
  std::string label;
  std::string data_type;  // string, integer, float, boolean, timestamp, date, json, object
  std::string group;
  bool required = false;
  bool pinned = false;
  bool allow_constant = false;
  bool allow_every_column = false;
  std::optional<std::string> description;

  bool operator==(const FieldSpec&) const = default;
};

struct SemanticSchema {
  SemanticDataType data_type = SemanticDataType::User;
  std::string label;
  std::optional<std::string> aggregate_kind;   // "ads" for Aggregate Data
  std::optional<std::string> aggregate_label;  // "Ads" for Aggregate Data
  std::vector<FieldSpec> fields;
};

// People, Events, Aggregate Data; a role schema that does not read fails the
// whole call with its error.
std::expected<std::vector<SemanticSchema>, errs::Error> schemas();

// "v_" dropped, then each underscore-separated piece capitalised (url, utm,
// dma, id and ad have their own spellings), joined by blanks.
std::string field_label(std::string_view name);
// Field name to trimmed description, for fields whose description is not
// blank; empty when the schema's raw fields cannot be read.
std::map<std::string, std::string, std::less<>> field_descriptions(std::string_view role_schema_name);

nlohmann::ordered_json to_json(const FieldSpec& field);
nlohmann::ordered_json to_json(const SemanticSchema& schema);

}  // namespace tarvo_engine::semantic::shapes
