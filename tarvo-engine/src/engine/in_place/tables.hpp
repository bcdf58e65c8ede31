// engine/in_place/tables.hpp: the tables of a BigQuery place as the engine
// keeps them: one table's record, a kept listing and the engine's kept lists.
//
//   auto info = in_place::TableInfo::read(table_json);      // never fails
//   auto kept = lists.get(root, source_id, in_place::place(setup));
//   if (!kept) kept = lists.keep(root, source_id, {.place = place, .tables = t, .listed_at = now});
//   auto permit = lists.lock(source_id);                     // one listing of a source at a time
//
// A kept list is one JSON file per source in the workspace's "in-place"
// folder, written to a ".json.partial" sibling and renamed over the old one.
// No TableLists operation fails: file problems are logged and count as no
// kept list.
//
// Threads: TableLists is shared by every handler; its maps sit behind their
// own mutexes. get, keep and forget touch files: call them on the blocking
// pool. A KeptTables is immutable once shared.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/connectors/connector.hpp"

namespace rt {
class Runtime;
class Semaphore;
}  // namespace rt

namespace tarvo_engine::in_place {

using Json = nlohmann::ordered_json;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Partitioning {
  std::string by;                      // "day", "hour", … or "range"
  std::optional<std::string> field{};  // none: by ingestion time
  bool operator==(const Partitioning&) const = default;
};

struct TableInfo {
  std::string id;  // "{dataset}.{table}" in a project-wide listing
  std::string kind = "table";
  std::optional<std::int64_t> rows{};
  std::optional<std::int64_t> bytes{};
  std::optional<Partitioning> partitioning{};
  // The schema's field list as BigQuery gave it; null when absent or read
  // back from a kept list.
  std::shared_ptr<const Json> fields{};

  // From one table of a list page or a table's metadata.
  static TableInfo read(const Json& table);
  // The kept form: id, kind, rows, bytes, partitioning.
  Json to_json() const;
};

// A count as BigQuery writes it: a JSON integer or a decimal text with an
// optional sign within the signed 64-bit range; anything else is none.
std::optional<std::int64_t> count_of(const Json& value);

struct KeptTables {
  std::uint32_t version = 1;
  std::string place;
  std::vector<TableInfo> tables;
  Instant listed_at{};
};

// The file text: compact, keys version, place, listedAt, tables.
std::string write_kept(const KeptTables& kept);
// Any key order; all four keys required; only white space may follow.
std::expected<KeptTables, std::string> read_kept(std::string_view text);

class TableLists {
 public:
  explicit TableLists(rt::Runtime& runtime);
  ~TableLists();
  TableLists(const TableLists&) = delete;
  TableLists& operator=(const TableLists&) = delete;

  // The source's kept list when it was listed from `place`.
  std::shared_ptr<const KeptTables> get(const std::filesystem::path& root, const std::string& source_id,
                                        const std::string& place);
  std::shared_ptr<const KeptTables> keep(const std::filesystem::path& root, const std::string& source_id,
                                         KeptTables kept);
  // The source's one-permit semaphore, made on first use and kept.
  std::shared_ptr<rt::Semaphore> lock(const std::string& source_id);
  void forget(const std::filesystem::path& root, const std::string& source_id);
  std::chrono::seconds max_age() const;

  static std::filesystem::path file_of(const std::filesystem::path& root, std::string_view source_id);

 private:
  rt::Runtime& runtime_;
  std::mutex lists_mutex_;
  std::map<std::string, std::shared_ptr<const KeptTables>, std::less<>> lists_;
  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<rt::Semaphore>, std::less<>> locks_;
  mutable std::mutex age_mutex_;
  std::chrono::seconds max_age_{3600};
};

// Lists a place's tables (reader, listing, order by id, details).
using Lister =
    std::function<boost::asio::awaitable<std::expected<std::vector<TableInfo>, connectors::ConnectorError>>()>;

// Lists the source's place again in the background and keeps the result,
// unless another listing of the source holds its permit; the outcome is
// only logged.
void list_again(rt::Runtime& runtime, std::shared_ptr<TableLists> lists, std::filesystem::path root,
                std::string source_id, std::string place, Lister list);

}  // namespace tarvo_engine::in_place
