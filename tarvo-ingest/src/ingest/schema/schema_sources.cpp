/*
 * Finds a schema text by key and turns it into typed columns or into a BigQuery field list. Both
 * conversions start from schema_text, which walks its sources in a fixed order and stops at the
 * first that knows the key. Each source is shared in its own way: a thread-local map, a map behind
 * a read-write lock, a vector published through an atomic flag, and a constant table. Texts leave
 * as copies, so a caller holds nothing that a later change could pull away.
 */
#include "ingest/schema/schema_sources.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/schema/builtin_schemas.hpp"

namespace tarvo_ingest::schema {

namespace {

thread_local SchemaTexts inline_schemas;

// The drafts slot: claimed by the one writer, then filled, then published.
// Readers look only after `drafts_ready`, so they never need a lock.
std::atomic<bool> drafts_claimed{false};
// Stored with release once the slot is filled and loaded with acquire in schema_text, so a reader
// that sees true also sees the whole vector.
std::atomic<bool> drafts_ready{false};

std::vector<DraftSchema>& draft_slot() {
  static std::vector<DraftSchema> slot;
  return slot;
}

// One element of a field list read for BigQuery: any JSON object, its keys
// in document order.
struct FieldObject {
  nlohmann::ordered_json value;
};

// Rebuilds a field with its keys in the order of the list below, whatever the text's order:
// {"type": "INT64", "x": 1, "name": "id", "mode": ""} becomes {"name": "id", "type": "INT64"}.
nlohmann::ordered_json pick_field_keys(const nlohmann::ordered_json& field) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* key : {"name", "type", "mode", "description"}) {
    auto it = field.find(key);
    if (it == field.end()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    out[key] = *it;
  }
  auto fields = field.find("fields");
  if (fields != field.end() && fields->is_array()) {
    nlohmann::ordered_json children = nlohmann::ordered_json::array();
    for (const auto& child : *fields) {
      if (child.is_object()) children.push_back(pick_field_keys(child));
    }
    out["fields"] = std::move(children);
  }
  return out;
}

}  // namespace

}  // namespace tarvo_ingest::schema

// Stands outside tarvo_ingest because a specialization must be declared in a namespace that
// encloses its template, and ahead of bigquery_fields, whose from_json call uses it.
template <>
struct decode::Codec<tarvo_ingest::schema::FieldObject> {
  static bool decode(Context& c, const Node& n, tarvo_ingest::schema::FieldObject& out) {
    // An element that is no object fails the whole read here, while pick_field_keys just skips one
    // among nested fields.
    if (!expect_mapping(c, n)) return false;
    return decode_json(c, n, out.value);
  }
};

namespace tarvo_ingest::schema {

std::expected<std::string, errs::Error> schema_text(std::string_view key) {
  const std::string k(key);
  if (!inline_schemas.empty()) {
    if (auto it = inline_schemas.find(k); it != inline_schemas.end()) return it->second;
  }
  if (auto text = workspace_schemas().get(key)) return std::move(*text);
  if (drafts_ready.load(std::memory_order_acquire)) {
    for (const auto& d : draft_slot()) {
      if (d.key != key) continue;
      if (d.text) return *d.text;
      // A draft recorded with an error ends the lookup, so a built-in text under the same key does
      // not hide the failure.
      return std::unexpected(errs::Error(d.text.error()));
    }
  }
  for (const auto& b : builtin_schemas()) {
    if (b.key != key) continue;
    // A key of the table whose text this build lacks must not read as a
    // table without columns.
    if (b.text.empty()) {
      return std::unexpected(errs::Error(fmt::format("the built-in schema {} is not part of this build", key)));
    }
    return std::string(b.text);
  }
  return std::unexpected(errs::Error(fmt::format("no embedded schema {}", key)));
}

std::expected<TableSchema, errs::Error> embedded(std::string_view key) {
  auto text = schema_text(key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto table = read_table_schema(*text);
  if (!table) return std::unexpected(std::move(table.error()).context(fmt::format("schema {}", key)));
  return table;
}

std::expected<nlohmann::ordered_json, errs::Error> bigquery_fields(std::string_view key) {
  auto text = schema_text(key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto objects = decode::from_json<std::vector<FieldObject>>(*text);
  if (!objects) {
    return std::unexpected(errs::Error(objects.error().located_message()).context(fmt::format("schema {}", key)));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& o : *objects) out.push_back(pick_field_keys(o.value));
  return out;
}

std::expected<void, errs::Error> WorkspaceSchemas::put(const SchemaTexts& schemas) {
  for (const auto& [key, text] : schemas) {
    if (is_builtin_schema_key(key)) {
      return std::unexpected(
          errs::Error(fmt::format("Workspace connector schema '{}' conflicts with a built-in schema.", key)));
    }
  }
  std::unique_lock lock(mutex_);
  for (const auto& [key, text] : schemas) texts_.insert_or_assign(key, text);
  return {};
}

std::optional<std::string> WorkspaceSchemas::get(std::string_view key) const {
  std::shared_lock lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  auto it = texts_.find(std::string(key));
  if (it == texts_.end()) return std::nullopt;
  // The copy is made before the lock is released; a reference would let the caller read the text
  // while put replaces it.
  return it->second;
}

SchemaTexts WorkspaceSchemas::list() const {
  std::shared_lock lock(mutex_);
  return texts_;
}

bool WorkspaceSchemas::empty() const {
  std::shared_lock lock(mutex_);
  return texts_.empty();
}

WorkspaceSchemas& workspace_schemas() {
  static WorkspaceSchemas registry;
  return registry;
}

std::expected<void, errs::Error> record_draft_schemas(std::vector<DraftSchema> entries) {
  // exchange hands back the old value, so of several callers at once a single one sees false and
  // goes on to write the slot.
  if (drafts_claimed.exchange(true)) return std::unexpected(errs::Error("a drafts folder is loaded already"));
  draft_slot() = std::move(entries);
  drafts_ready.store(true, std::memory_order_release);
  return {};
}

// Each scope keeps the map it replaced, so nested scopes must end in reverse order, on the thread
// that began them.
ScopedInlineSchemas::ScopedInlineSchemas(SchemaTexts schemas)
    : previous_(std::exchange(inline_schemas, std::move(schemas))) {}

ScopedInlineSchemas::~ScopedInlineSchemas() { inline_schemas = std::move(previous_); }

}  // namespace tarvo_ingest::schema
