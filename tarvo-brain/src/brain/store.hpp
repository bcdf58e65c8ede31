// brain/store.hpp: the orchestrator store, brain.sqlite.
//
//   auto conn = sqlite::Connection::open(root / "brain.sqlite", {.uri = true});
//   auto store = store::BrainStore::init(std::move(*conn));   // settings, schema, upgrades
//   if (!store) return store.error().to_error().context("opening the embedded orchestrator brain");
//
// The store owns exactly one SQLite connection. It is not thread-safe: its
// owner keeps it behind a mutex and holds that lock for every use of
// connection(), including a publish and the routing pass that follows it.
#pragma once
#include <expected>
#include <memory>
#include <set>
#include <string>

#include "brain/store_error.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_brain::store {

// The schema version that init leaves in SQLite's user_version.
inline constexpr int kSchemaVersion = 9;

class BrainStore {
 public:
  // Takes the open connection over, sets WAL, synchronous FULL, a 5000 ms
  // busy time-out and foreign keys, then creates a new schema or upgrades an
  // older one step by step (each step in its own transaction). A database of
  // a newer version is left as it is. On failure the connection is closed.
  static std::expected<BrainStore, StoreError> init(sqlite::Connection connection);

  BrainStore(BrainStore&&) noexcept = default;
  BrainStore& operator=(BrainStore&&) noexcept = default;
  BrainStore(const BrainStore&) = delete;
  BrainStore& operator=(const BrainStore&) = delete;

  sqlite::Connection& connection() { return connection_; }
  // The rows routing has set aside as unreadable, kept for the store's life
  // so that each is logged once.
  std::set<std::string>& set_aside() { return *set_aside_; }

 private:
  explicit BrainStore(sqlite::Connection connection) : connection_(std::move(connection)) {}
  sqlite::Connection connection_;
  std::unique_ptr<std::set<std::string>> set_aside_ = std::make_unique<std::set<std::string>>();
};

}  // namespace tarvo_brain::store
