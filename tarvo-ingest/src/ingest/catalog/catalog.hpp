// ingest/catalog/catalog.hpp: which connectors exist and what each one is.
//
//   if (auto c = catalog::find("stripe")) use(c->info());
//   const auto& all = catalog::bundled();     // built-ins, then drafts
//   if (!all) log(all.error().chain());       // a built-in text is broken
//
// The connector list (built-in and draft connectors) is built once, at the
// first `find` or `bundled`, and never changes afterwards; drafts must be
// loaded (drafts.hpp) before that. Workspace-authored connectors live apart,
// in a WorkspaceCatalog the engine owns.
//
// Threads: concurrent first callers wait while one builds the list; all then
// read it without locks. The drafts waiting for first use sit behind a mutex.
#pragma once
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errs/error.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/catalog/drafts.hpp"
#include "ingest/error/ingest_error.hpp"
#include "ingest/schema/schema_sources.hpp"

namespace tarvo_ingest::catalog {

// One built-in connector: its name and its manifest text, as written.
struct BuiltinText {
  std::string_view name;
  std::string_view text;
};

// The built-in manifest texts, in table order. Only names with a manifest
// text shipped in the engine are here; `is_builtin` covers every name.
std::span<const BuiltinText> builtin_connectors();

using ConnectorList = std::vector<std::shared_ptr<const Connector>>;

// The built-in and draft connectors of one process. The engine uses the one
// instance behind `bundled`, `find` and `load_drafts`; a Catalog of its own
// serves other built-in tables (fixtures) the same way.
class Catalog {
 public:
  // Where draft schema entries go once read (the schema lookup's drafts slot
  // by default); a second call must fail with "a drafts folder is loaded
  // already".
  using SchemaSink = std::function<std::expected<void, errs::Error>(std::vector<schema::DraftSchema>)>;

  explicit Catalog(std::span<const BuiltinText> builtins, SchemaSink sink = schema::record_draft_schemas);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The list, built on the first call; the error when a built-in does not
  // load ("bundled connector {} is invalid:" and its problems).
  const std::expected<ConnectorList, errs::Error>& bundled();
  // Whether a call of `bundled` has given the list, so that a read of it
  // now builds nothing and waits for no other thread.
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // The first connector named exactly so, or null.
  std::shared_ptr<const Connector> find(std::string_view name);
  // Loads a drafts folder for the list to take at its first use.
  std::expected<LoadedDrafts, errs::Error> load_drafts(const std::filesystem::path& folder);

 private:
  void build();

  std::span<const BuiltinText> builtins_;
  SchemaSink sink_;
  std::once_flag once_;
  std::atomic<bool> built_{false};
  std::atomic<bool> ready_{false};
  std::optional<std::expected<ConnectorList, errs::Error>> list_;
  std::mutex pending_mutex_;
  std::optional<ConnectorList> pending_;
  bool taken_ = false;  // the list took the pending slot (under pending_mutex_)
};

// The engine's catalog, over builtin_connectors().
Catalog& process_catalog();

const std::expected<ConnectorList, errs::Error>& bundled();
std::shared_ptr<const Connector> find(std::string_view name);
// Whether the engine's catalog is ready (Catalog::ready).
bool bundled_ready();

// The workspace's own connectors. It has no lock: the engine keeps it behind
// a read-write lock and calls `upsert` with the write lock held.
class WorkspaceCatalog {
 public:
  WorkspaceCatalog() = default;

  // Registers the connector's table schemas and keeps the connector under
  // its name, replacing one of the same name. A built-in name is refused
  // (`config`), and so is a schema key of a built-in table; nothing changes
  // then.
  std::expected<void, error::IngestError> upsert(Connector connector, const schema::SchemaTexts& schemas);
  // Every connector, sorted by name (byte-wise ascending).
  std::vector<std::shared_ptr<const Connector>> workspace_connectors() const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const Connector>> connectors_;
};

}  // namespace tarvo_ingest::catalog
