// engine/semantic/contract.hpp: the semantic registry as documents: the compact
// v3 document the builder fills, the flat current document expanded from it,
// their JSON forms, content revisions, registry identities and the check every
// build ends with.
//
//   RegistryV3Document doc = ...;                  // filled by semantic::builder
//   stamp_revision(doc);                           // SHA-256 of its canonical JSON
//   CurrentRegistryDocument flat = expand_v3(doc);
//   if (auto bad = validate_v2(flat); !bad) fail(bad.error());   // "Registry table is missing: models.events"
//   registry_identity("metric:5F0C…-…");           // the UUID's 32 digits in lowercase
//
// Records are plain values written in a fixed key order; ordered maps are
// std::map, so their keys come out in ascending byte order whatever order
// they were filled in. Nothing here reads a document back, and nothing holds
// state: every function is pure and safe from any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/semantic/joins.hpp"

namespace tarvo_engine::semantic::contract {

using Json = nlohmann::ordered_json;
template <class T>
using Map = std::map<std::string, T, std::less<>>;

struct RegistryV3Workspace {
  std::string timezone;
  std::optional<std::string> currency;
  std::optional<std::vector<std::string>> audience_order;
  std::optional<std::vector<std::string>> property_order;
};

struct RegistryV3TableColumn {
  std::string name;
  std::string type;

  bool operator==(const RegistryV3TableColumn&) const = default;
};

struct RegistryV3TableField {
  std::optional<std::string> column;
  std::optional<Json> path;
  std::optional<std::string> computed;
  std::optional<std::string> expression;
  std::optional<std::string> type;  // written as null when absent
};

struct RegistryV3Table {
  std::optional<std::string> owner;
  std::optional<bool> canonical;
  std::vector<RegistryV3TableColumn> columns;
  std::optional<std::string> type;  // "TABLE" or "VIEW"
  std::optional<std::vector<std::string>> reads;
  std::optional<Map<RegistryV3TableField>> fields;
};

struct RegistryV3Property {
  std::optional<std::string> column;
  std::optional<Json> path;
  std::optional<std::string> computed;
  std::optional<std::string> expression;
  std::optional<bool> unmapped;
  std::optional<std::string> type;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<bool> hidden;
  std::optional<bool> undeclared;
  std::optional<std::vector<std::string>> joins;
  std::optional<std::string> unavailable;
  std::optional<std::string> quality_subject_id;
  std::optional<std::string> reporting_type;
};

struct RegistryV3Event {
  std::string name;
  std::string owner;
  std::string mapping;
  std::string table;
  std::string input_type;
  std::optional<std::string> event_column;
  std::optional<std::string> time_property;
  std::optional<std::string> date_property;
  std::optional<std::string> timezone;
  std::optional<std::string> source_id_column;
  std::optional<std::string> property_container;
  std::optional<std::string> row_id;
  std::vector<Json> identity;
  Map<RegistryV3Property> properties;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> status;
};

struct RegistryV3SharedEventProperty {
  std::optional<std::string> reporting_type;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> status;
};

struct RegistryV3Owned {
  std::string owner;
  std::uint64_t at = 0;
  Json entry;
};

// Users, ads and each group. All three keys absent is the empty entity,
// written as {}.
struct RegistryV3SharedEntity {
  std::optional<std::string> id;
  std::optional<Json> header;
  std::optional<std::vector<RegistryV3Owned>> bindings;
};

struct RegistryV3AttributionVersionRef {
  std::string id;
  std::string model_id;
};

struct RegistryV3AttributionMeta {
  std::optional<std::string> default_model_id;  // written as null when absent
  std::vector<RegistryV3AttributionVersionRef> model_versions;
};

struct RegistryV3Unavailable {
  std::string subject;
  std::string reason;

  bool operator==(const RegistryV3Unavailable&) const = default;
};

struct RegistryV3Problems {
  std::vector<RegistryV3Unavailable> unavailable;
  Map<std::vector<std::string>> events;
};

struct RegistryV3Document {
  std::uint8_t schema_version = 3;
  std::string workspace_id;
  std::string revision;
  RegistryV3Workspace workspace;
  Map<Json> sources;
  std::vector<std::string> order;
  Map<RegistryV3Table> tables;
  Map<RegistryV3Event> events;
  // Absent is left out of the JSON; present and empty is written as {}.
  std::optional<Map<RegistryV3SharedEventProperty>> shared_event_properties;
  RegistryV3SharedEntity users;
  Map<RegistryV3SharedEntity> groups;
  RegistryV3SharedEntity ads;
  Map<Json> entities;
  Map<Json> computed_properties;
  Map<Json> integrations;
  std::optional<RegistryV3AttributionMeta> attribution;
  RegistryV3Problems problems;

  Json serialize() const;
};

struct RegistryV2Context {
  std::string timezone;
};

struct RegistryV2Table {
  std::optional<bool> canonical;
  std::vector<RegistryV3TableColumn> columns;
};

struct CurrentRegistryDocument {
  std::uint8_t schema_version = 2;
  std::string revision;
  std::string workspace_id;
  RegistryV2Context context;
  Map<Json> sources;
  Map<RegistryV2Table> tables;
  std::vector<Json> entities;     // in the order of the v3 `order`
  Map<Json> computed_properties;  // left out of the JSON when empty
  Map<std::vector<std::string>> unavailable_events;
  std::vector<RegistryV3Unavailable> unavailable;

  Json serialize() const;
};

// What one build gives: the v3 document and the join contracts beside it.
struct WorkspaceSemanticRegistry {
  RegistryV3Document document;
  std::vector<joins::SemanticJoinContract> joins;

  // {"document": the v3 document, "joins": [...]}.
  Json serialize() const;
};

// The writers of the nested records, keys in their fixed order.
Json to_json(const RegistryV3Workspace& workspace);
Json to_json(const RegistryV3TableColumn& column);
Json to_json(const RegistryV3TableField& field);
Json to_json(const RegistryV3Table& table);
Json to_json(const RegistryV3Property& property);
Json to_json(const RegistryV3Event& event);
Json to_json(const RegistryV3SharedEventProperty& property);
Json to_json(const RegistryV3Owned& owned);
Json to_json(const RegistryV3SharedEntity& entity);
Json to_json(const RegistryV3AttributionVersionRef& ref);
Json to_json(const RegistryV3AttributionMeta& meta);
Json to_json(const RegistryV3Unavailable& unavailable);
Json to_json(const RegistryV3Problems& problems);
Json to_json(const RegistryV2Context& context);
Json to_json(const RegistryV2Table& table);

// The digest of the bytes in 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// A deep copy with every object's keys in ascending byte order; arrays keep
// their order.
Json canonicalize_json(const Json& value);
// The compact text of the canonical form: no white space, controls as \b \f
// \n \r \t or \u00xx (lowercase), other characters as their UTF-8 bytes,
// numbers in their shortest form. Invalid UTF-8 is written as U+FFFD, so
// writing never fails.
std::string canonical_text(const Json& value);
// Exactly 32 characters of 0-9 and a-f.
bool is_opaque_identity(std::string_view text);
// The name itself when opaque; else, after at most one kind prefix
// ("computed:", "audience:", "metric:"), an opaque key or a UUID's digits in
// lowercase; else the first 32 hex digits of the SHA-256 of
// "tarvo:semantic-registry:v2:" and the whole name.
std::string registry_identity(std::string_view name);
// The key the registry lists an event under: one per source and event name.
std::string event_key(std::string_view source_id, std::string_view event_name);

// The revision of the document as it stands with an empty revision, stored
// into it.
void stamp_revision(RegistryV3Document& document);
void stamp_revision(CurrentRegistryDocument& document);

// One event entity of the current document.
Json expand_event(std::string_view id, const RegistryV3Event& event, std::string_view workspace_timezone);
// Users, ads or a group as an entity object whose mapping lists its bindings
// by `at` under `list_key`; none without an id or an object header.
std::optional<Json> expand_shared_entity(const RegistryV3SharedEntity& entity, std::string_view list_key);
// The current document, revision stamped. The v3 document is only read.
CurrentRegistryDocument expand_v3(const RegistryV3Document& document);

// The first rule the document breaks, as the sentence the build fails with.
std::expected<void, std::string> validate_v2(const CurrentRegistryDocument& document);
// The verdict validate_v2 gives the expansion of the document (the same
// sentence when it fails), reached without building the expanded entities:
// the check every build ends with.
std::expected<void, std::string> validate_expansion(const RegistryV3Document& document);

}  // namespace tarvo_engine::semantic::contract
