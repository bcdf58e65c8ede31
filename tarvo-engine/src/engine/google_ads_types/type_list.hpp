// engine/google_ads_types/type_list.hpp: the Google Ads resource types of one
// API version, each with its fields (path, kind, choices, list or not, and
// whether it may be written), built from Google's discovery document.
//
//   auto list = google_ads_types::parse(discovery, "v23");   // expected<TypeList, errs::Error>
//   std::string stored = google_ads_types::to_json(*list);    // the same bytes as the API answer
//   auto back = google_ads_types::read(stored);               // expected<TypeList, decode::Error>
//   const FieldType* f = list->resources.at("campaign").field("status");
//
// Building never fails on a malformed part below the schemas: what does not
// resolve simply adds nothing, so only three sentences can come out of it.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "decode/decoder.hpp"
#include "errs/error.hpp"

namespace decode {
class JsonWriter;
}

namespace tarvo_engine::google_ads_types {

enum class FieldKind : std::uint8_t { Text, Integer, Number, Boolean, Choice, Bytes, Object };

// Ordered from least to most restrictive, so the higher of two is the stricter.
enum class FieldAccess : std::uint8_t { Editable, CreateOnly, ReadOnly };

struct FieldType {
  std::string path;  // dotted snake case within the resource
  FieldKind kind = FieldKind::Object;
  std::vector<std::string> choices;  // for a choice, in Google's order
  bool repeated = false;
  FieldAccess access = FieldAccess::ReadOnly;

  bool operator==(const FieldType&) const = default;
};

// A top-level field of a resource that holds another changeable resource.
struct Embedded {
  std::string prefix;
  std::string resource;

  bool operator==(const Embedded&) const = default;
};

struct ResourceType {
  std::string name;                   // snake case, its key in the list
  std::optional<std::string> mutate;  // the customer collection taking its operations
  std::vector<FieldType> fields;      // in document order, messages flattened in place
  std::vector<Embedded> embedded;

  // The first field whose path is `path`, byte for byte.
  const FieldType* field(std::string_view path) const;

  bool operator==(const ResourceType&) const = default;
};

struct TypeList {
  std::uint32_t format = 0;  // 1 for every list built here; 0 for one stored without it
  std::string api_version;
  std::map<std::string, ResourceType> resources;
  std::optional<std::set<std::string>> selectable;  // filled by the pull's field read

  bool operator==(const TypeList&) const = default;
};

// The layout version every list built here carries.
inline constexpr std::uint32_t current_format = 1;

// "AdGroupAd" -> "ad_group_ad": each ASCII capital lowered, with "_" before
// it unless it opens the text.
std::string snake(std::string_view camel);
void append_snake(std::string& out, std::string_view camel);  // snake(camel) added to out

// The list for `api_version` from the discovery document (objects in their
// written order).
std::expected<TypeList, errs::Error> parse(const nlohmann::ordered_json& discovery, std::string_view api_version);

std::string_view kind_name(FieldKind kind);
std::string_view access_name(FieldAccess access);

// The one compact writing of the records, for stored lists and answers alike.
void write(decode::JsonWriter& w, const FieldType& field);
void write(decode::JsonWriter& w, const Embedded& embedded);
void write(decode::JsonWriter& w, const ResourceType& resource);
void write(decode::JsonWriter& w, const TypeList& list);
std::string to_json(const ResourceType& resource);
std::string to_json(const TypeList& list);

const decode::Enum<FieldKind>& decode_shape(decode::Tag<FieldKind>);
const decode::Enum<FieldAccess>& decode_shape(decode::Tag<FieldAccess>);
const decode::Struct<FieldType>& decode_shape(decode::Tag<FieldType>);
const decode::Struct<Embedded>& decode_shape(decode::Tag<Embedded>);
const decode::Struct<ResourceType>& decode_shape(decode::Tag<ResourceType>);
const decode::Struct<TypeList>& decode_shape(decode::Tag<TypeList>);

// A stored list read back; lenient where the writer leaves keys out.
std::expected<TypeList, decode::Error> read(std::string_view json);

}  // namespace tarvo_engine::google_ads_types
