// ingest/state/state_store.hpp: the run's store of stream cursors, in memory or in a
// JSON state file.
//
//   auto state = FileState::open("/runs/shop/state.json");  // empty when the file is missing
//   state->save("orders", "2024-05-01T00:00:00Z");          // also rewrites the file
//   state->cursor("orders");                                // "2024-05-01T00:00:00Z"
//
// The state file is one JSON object from stream name to cursor, members in
// the order the streams first got a cursor, each on its own line indented by
// two spaces, with no line feed after the closing brace:
//
//   {
//     "orders": "2024-05-01T00:00:00Z",
//     "refunds": "2024-04-30T12:00:00Z"
//   }
//
// Threads: every operation may be called from several tasks of a run at once.
// `cursor` only waits for the in-memory update of a save, never for its file
// write. Saves of one state reach the file one at a time and in the order they
// changed the mapping, so the file always ends holding the newest mapping.
// `save` blocks on file writes and syncs: call it from the blocking pool.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::run {

// Where a run keeps its cursors: a state file, memory, or the sync job's
// stream watermarks.
class StateStore {
 public:
  virtual ~StateStore() = default;

  // The stream's stored cursor; nothing when the stream has none, or when its
  // stored value is not a text.
  virtual std::expected<std::optional<std::string>, error::IngestError> cursor(std::string_view stream) const = 0;

  // Stores the stream's cursor.
  virtual std::expected<void, error::IngestError> save(std::string_view stream, std::string_view cursor) = 0;

  // Whether the stream is read from its start whatever an earlier sync
  // committed: the store left its cursor out on purpose.
  virtual bool starts_over(std::string_view /*stream*/) const { return false; }
};

}  // namespace tarvo_ingest::run

namespace tarvo_ingest::state {

class FileState final : public run::StateStore {
 public:
  // A state that lives in memory only (draft and test runs): nothing of it
  // ever reaches the disk.
  static FileState in_memory();

  // A state backed by the file at `path`, starting from the cursors the file
  // holds; a missing file is a first run and starts empty. Fails with
  // "reading the cursors from <path>: <reason>" when the file cannot be read
  // or is not a JSON object.
  static std::expected<FileState, error::IngestError> open(const std::filesystem::path& path);

  FileState(FileState&&) noexcept;
  FileState& operator=(FileState&&) noexcept;
  ~FileState() override;

  std::expected<std::optional<std::string>, error::IngestError> cursor(std::string_view stream) const override;

  // Records the cursor (a stream keeps its place, a new one goes last) and,
  // for a file-backed state, writes the whole mapping to a temporary file
  // beside the state file, syncs it and renames it over the state file.
  // Fails with "saving the cursors to <path>: <reason>"; the mapping keeps
  // the new cursor even then, the old file stays as it was, no temporary
  // file is left behind, and the next successful save writes it all out.
  std::expected<void, error::IngestError> save(std::string_view stream, std::string_view cursor) override;

 private:
  struct Inner;
  explicit FileState(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace tarvo_ingest::state
