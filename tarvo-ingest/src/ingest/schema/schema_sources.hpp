// ingest/schema/schema_sources.hpp: table schemas by key, from the four places a
// schema text can come from.
//
//   auto table = tarvo_ingest::schema::embedded("stripe/source/charges");
//   if (!table) log(table.error().chain());   // "schema k: column c: unsupported column type X"
//
// A lookup tries, in order: the calling thread's inline schemas (set by
// ScopedInlineSchemas while one connector is validated), the workspace
// registry, the drafts folder's schemas, the built-in table. Nothing is
// cached; every call reads and converts the text anew.
//
// Threads: any thread may look schemas up at any time. The workspace registry
// is guarded by one process-wide read-write lock, held only while one text
// is found and copied or while one connector's schemas go in. The draft
// schemas are set once and read without a lock afterwards. Inline schemas
// belong to one thread and are never seen by another.
#pragma once
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"
#include "ingest/schema/table_schema.hpp"

namespace tarvo_ingest::schema {

// Schema key to schema JSON text.
using SchemaTexts = std::unordered_map<std::string, std::string>;

// The JSON text under the key from the first source that has it, or "no
// embedded schema {}"; a draft schema file that could not be used fails with
// the message recorded for it.
std::expected<std::string, errs::Error> schema_text(std::string_view key);

// The key's schema as columns; a text that does not read fails under
// "schema {}" (the key).
std::expected<TableSchema, errs::Error> embedded(std::string_view key);

// The key's schema as a BigQuery load job wants it: per field only name,
// type, mode, description (each left out when it is the empty text) and
// fields (recursively, objects only), spellings as written.
std::expected<nlohmann::ordered_json, errs::Error> bigquery_fields(std::string_view key);

// The schemas of workspace-authored connectors, for the life of the process.
class WorkspaceSchemas {
 public:
  // Inserts or replaces every pair under one write lock. A key of the
  // built-in table is refused ("Workspace connector schema '{}' conflicts
  // with a built-in schema.") and then nothing is inserted, so a workspace
  // connector cannot change the tables of a built-in connector.
  std::expected<void, errs::Error> put(const SchemaTexts& schemas);
  // A copy of the text under the key, taken under the read lock.
  std::optional<std::string> get(std::string_view key) const;
  // A copy of every entry, taken under the read lock.
  SchemaTexts list() const;
  bool empty() const;

 private:
  mutable std::shared_mutex mutex_;
  SchemaTexts texts_;
};

// The process-wide registry, created empty on first use.
WorkspaceSchemas& workspace_schemas();

// One schema file of the drafts folder: its key and either its text or the
// message that says why it could not be used.
struct DraftSchema {
  std::string key;
  std::expected<std::string, std::string> text;
};

// Records the drafts folder's schemas, in the order lookups should scan them
// (the first entry of a key wins). Only once per process: a second call
// fails with "a drafts folder is loaded already" and changes nothing.
std::expected<void, errs::Error> record_draft_schemas(std::vector<DraftSchema> entries);

// While it lives, the calling thread's lookups see `schemas` first; the
// inline schemas that were there before come back when it ends, whatever
// happened meanwhile. Not movable: it belongs to one scope of one thread.
class ScopedInlineSchemas {
 public:
  explicit ScopedInlineSchemas(SchemaTexts schemas);
  ~ScopedInlineSchemas();
  ScopedInlineSchemas(const ScopedInlineSchemas&) = delete;
  ScopedInlineSchemas& operator=(const ScopedInlineSchemas&) = delete;

 private:
  SchemaTexts previous_;
};

}  // namespace tarvo_ingest::schema
