// identity/incremental.hpp: what an incremental identity run shares with
// every run: key lists staged as tables, the record hash, the index tables
// and the deletes of a patch; and the incremental preparation itself.
//
//   incremental::Stage stage(&reader);
//   auto keys = stage.keys("delta_keys", changed);  // "temp.main._identity_stage_delta_keys"
//   auto sql = incremental::write_patch_delete_sql("identity", patch, stage);
//
// A stage belongs to one thread, that of its connection, and removes what it
// staged when it goes; keys reach DuckDB through appenders, never as SQL text.
#pragma once
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errs/error.hpp"
#include "identity/config.hpp"

namespace duck {
class Connection;
}

namespace tarvo_identity::publish {
struct RunSummary;
}

namespace tarvo_identity::incremental {

struct RecordKey {
  std::string source_id;
  std::string model_id;
  std::string record_key;
  auto operator<=>(const RecordKey&) const = default;
};

struct IdKey {
  std::string id_system;
  std::string scope;
  std::string identifier_value;
  auto operator<=>(const IdKey&) const = default;
};

// What an incremental run replaces in the published tables.
struct Patch {
  std::vector<std::string> person_ids;  // ascending, without repeats
  std::vector<RecordKey> record_keys;   // ascending, without repeats
};

// The record's own row_hash, or the MD5 of its content when it has none.
extern const std::string_view RECORD_HASH_SQL;

// A private folder under the system's temporary folder, removed with all it
// holds when its owner drops it.
class TempParquetDir {
 public:
  static std::expected<TempParquetDir, errs::Error> create();
  const std::filesystem::path& path() const { return path_; }
  TempParquetDir(TempParquetDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempParquetDir& operator=(TempParquetDir&&) = delete;
  ~TempParquetDir();

 private:
  explicit TempParquetDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Lists staged for one connection: temporary tables of it, or Parquet files
// in a private folder when one is given. Each call gives the table
// expression to use after FROM; dropping the stage removes every list.
class Stage {
 public:
  explicit Stage(duck::Connection* conn, std::optional<TempParquetDir> parquet = std::nullopt);
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage();

  std::expected<std::string, errs::Error> ids(std::string_view name, const std::vector<IdKey>& rows);
  std::expected<std::string, errs::Error> keys(std::string_view name, const std::vector<RecordKey>& rows);
  std::expected<std::string, errs::Error> vuids(std::string_view name, const std::vector<std::string>& rows);

  const std::vector<std::string>& staged_tables() const { return staged_tables_; }

 private:
  std::expected<std::string, errs::Error> stage(std::string_view name, std::string_view columns, std::size_t width,
                                                std::size_t count,
                                                const std::function<std::string_view(std::size_t)>& cell);
  std::vector<std::string> staged_tables_;
  std::optional<std::filesystem::path> parquet_dir_;
  std::optional<TempParquetDir> parquet_owner_;
  duck::Connection* stage_conn_;
};

// Leaves `out_shared_values` and `out_record_hashes` in the work database,
// from `nodes`, `node_out` and `records`.
std::expected<void, errs::Error> build_index_tables(duck::Connection& work);

// The deletes that remove a patch's rows from the published tables of
// `schema`; they name the stage's tables, so they run on its connection
// before it goes. Empty when the patch is.
std::expected<std::string, errs::Error> write_patch_delete_sql(std::string_view schema, const Patch& patch,
                                                               Stage& stage);

// The configuration text, compared between runs to see a change.
std::string config_fingerprint(const config::IdentityConfig& config);

inline constexpr std::size_t INCREMENTAL_CAP = 50'000;
inline constexpr std::size_t SUBGRAPH_CAP = 2'000;

struct Unchanged {};
struct Ready {
  Patch patch;
};
struct Fallback {
  std::string reason;  // one of the fixed reasons
};
using Prepared = std::variant<Unchanged, Ready, Fallback>;

// Compares the records' hashes with the published ones and, when the change
// stays within the caps, fills the work database's `records` and `previous`
// with only the affected records and persons.
std::expected<Prepared, errs::Error> prepare(duck::Connection& reader, std::string_view schema,
                                             std::string_view records_query, duck::Connection& work,
                                             const config::IdentityConfig& config, bool parquet);

// The resolution of a Ready run, over the work database `prepare` filled
// (with its previous identifiers). The degree cap is counted over the whole
// graph, which an incremental run does not hold, so a run whose resolution
// holds any value back as shared falls back to a full run ("incremental
// resolution holds back a shared value"): only full runs publish shared
// values. Otherwise the run's summary, for `publish_incremental`.
std::expected<std::variant<publish::RunSummary, Fallback>, errs::Error> resolve_patch(
    duck::Connection& work, const config::IdentityConfig& config, std::int64_t run_at_ms);

}  // namespace tarvo_identity::incremental
