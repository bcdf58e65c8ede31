#include "engine/in_place/tables.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/timestamp.hpp"
#include "decode/decoder.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::in_place {

namespace fs = std::filesystem;
namespace timestamp = tarvo_contracts::timestamp;

namespace {

constexpr std::string_view kTarget = "tarvo_engine::in_place";

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// The kept file's own shapes: the table records written by to_json.
struct PartitioningFile {
  std::string by;
  std::optional<std::string> field;
};

struct TableFile {
  std::string id;
  std::string kind;
  std::optional<std::int64_t> rows;
  std::optional<std::int64_t> bytes;
  std::optional<PartitioningFile> partitioning;
};

struct KeptFile {
  std::uint32_t version = 0;
  std::string place;
  std::string listed_at;
  std::vector<TableFile> tables;
};

const decode::Struct<PartitioningFile>& decode_shape(decode::Tag<PartitioningFile>) {
  static const auto shape = decode::Struct<PartitioningFile>("Partitioning")
                                .required("by", &PartitioningFile::by)
                                .optional("field", &PartitioningFile::field);
  return shape;
}

const decode::Struct<TableFile>& decode_shape(decode::Tag<TableFile>) {
  static const auto shape = decode::Struct<TableFile>("TableInfo")
                                .required("id", &TableFile::id)
                                .required("kind", &TableFile::kind)
                                .optional("rows", &TableFile::rows)
                                .optional("bytes", &TableFile::bytes)
                                .optional("partitioning", &TableFile::partitioning);
  return shape;
}

const decode::Struct<KeptFile>& decode_shape(decode::Tag<KeptFile>) {
  static const auto shape = decode::Struct<KeptFile>("KeptTables")
                                .required("version", &KeptFile::version)
                                .required("place", &KeptFile::place)
                                .required("listedAt", &KeptFile::listed_at)
                                .required("tables", &KeptFile::tables);
  return shape;
}

}  // namespace

std::optional<std::int64_t> count_of(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_ref<const std::string&>();
  // One sign at most: after a "+" come digits alone, so "+-3" is no count.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

TableInfo TableInfo::read(const Json& table) {
  TableInfo out;
  if (auto type = text_of(member(table, "type"))) out.kind = lower(*type);
  if (const Json* time = member(table, "timePartitioning"); time && time->is_object()) {
    auto by = text_of(member(*time, "type"));
    out.partitioning = Partitioning{.by = by ? lower(*by) : "day", .field = text_of(member(*time, "field"))};
  } else if (const Json* range = member(table, "rangePartitioning"); range && range->is_object()) {
    out.partitioning = Partitioning{.by = "range", .field = text_of(member(*range, "field"))};
  }
  if (const Json* reference = member(table, "tableReference")) {
    if (auto id = text_of(member(*reference, "tableId"))) out.id = *id;
  }
  if (out.kind != "view") {
    if (const Json* rows = member(table, "numRows")) out.rows = count_of(*rows);
  }
  if (const Json* bytes = member(table, "numBytes")) out.bytes = count_of(*bytes);
  if (const Json* schema = member(table, "schema")) {
    if (const Json* fields = member(*schema, "fields")) out.fields = std::make_shared<const Json>(*fields);
  }
  return out;
}

Json TableInfo::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["kind"] = kind;
  out["rows"] = rows ? Json(*rows) : Json(nullptr);
  out["bytes"] = bytes ? Json(*bytes) : Json(nullptr);
  if (partitioning) {
    Json p = Json::object();
    p["by"] = partitioning->by;
    if (partitioning->field) p["field"] = *partitioning->field;
    out["partitioning"] = std::move(p);
  } else {
    out["partitioning"] = nullptr;
  }
  return out;
}

std::string write_kept(const KeptTables& kept) {
  Json out = Json::object();
  out["version"] = kept.version;
  out["place"] = kept.place;
  out["listedAt"] = timestamp::format(kept.listed_at, timestamp::Suffix::Z);
  Json tables = Json::array();
  for (const auto& t : kept.tables) tables.push_back(t.to_json());
  out["tables"] = std::move(tables);
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<KeptTables, std::string> read_kept(std::string_view text) {
  auto file = decode::from_json<KeptFile>(text);
  if (!file) return std::unexpected(file.error().detail());
  auto at = timestamp::parse_rfc3339(file->listed_at);
  if (!at) return std::unexpected(fmt::format("listedAt: {}", timestamp::message(at.error())));
  KeptTables out{.version = file->version, .place = std::move(file->place), .tables = {}, .listed_at = at->utc};
  out.tables.reserve(file->tables.size());
  for (auto& t : file->tables) {
    TableInfo info{.id = std::move(t.id), .kind = std::move(t.kind), .rows = t.rows, .bytes = t.bytes};
    if (t.partitioning)
      info.partitioning = Partitioning{std::move(t.partitioning->by), std::move(t.partitioning->field)};
    out.tables.push_back(std::move(info));
  }
  return out;
}

TableLists::TableLists(rt::Runtime& runtime) : runtime_(runtime) {}

TableLists::~TableLists() = default;

fs::path TableLists::file_of(const fs::path& root, std::string_view source_id) {
  return root / "in-place" / fmt::format("{}.json", source_id);
}

std::shared_ptr<const KeptTables> TableLists::get(const fs::path& root, const std::string& source_id,
                                                  const std::string& place) {
  std::lock_guard l(lists_mutex_);
  if (auto it = lists_.find(source_id); it != lists_.end()) {
    return it->second->place == place ? it->second : nullptr;
  }
  std::ifstream in(file_of(root, source_id), std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return nullptr;
  auto kept = read_kept(text.str());
  if (!kept) {
    slog::warn(kTarget, fmt::format("could not read the kept table list: {}", kept.error()),
               {slog::str("source", source_id)});
    return nullptr;
  }
  // A list of another format version waits to be overwritten by the next
  // listing.
  if (kept->version != 1) return nullptr;
  auto shared = std::make_shared<const KeptTables>(std::move(*kept));
  lists_[source_id] = shared;
  return shared->place == place ? shared : nullptr;
}

std::shared_ptr<const KeptTables> TableLists::keep(const fs::path& root, const std::string& source_id,
                                                   KeptTables kept) {
  auto shared = std::make_shared<const KeptTables>(std::move(kept));
  const fs::path target = file_of(root, source_id);
  fs::path partial = target;
  partial.replace_extension(".json.partial");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  std::string problem;
  if (ec) {
    problem = ec.message();
  } else {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << write_kept(*shared);
    out.close();
    if (!out) {
      problem = fmt::format("writing {} failed", partial.filename().string());
    } else {
      // Readers see the old file or the new one whole, never a part.
      fs::rename(partial, target, ec);
      if (ec) problem = ec.message();
    }
  }
  if (!problem.empty()) {
    fs::remove(partial, ec);
    slog::warn(kTarget, fmt::format("could not keep the table list on disk: {}", problem),
               {slog::str("source", source_id)});
  }
  std::lock_guard l(lists_mutex_);
  lists_[source_id] = shared;
  return shared;
}

std::shared_ptr<rt::Semaphore> TableLists::lock(const std::string& source_id) {
  std::lock_guard l(locks_mutex_);
  auto& slot = locks_[source_id];
  if (!slot) slot = std::make_shared<rt::Semaphore>(rt::executor(runtime_), 1);
  return slot;
}

void TableLists::forget(const fs::path& root, const std::string& source_id) {
  {
    std::lock_guard l(lists_mutex_);
    lists_.erase(source_id);
  }
  std::error_code ec;
  fs::remove(file_of(root, source_id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    slog::warn(kTarget, fmt::format("could not remove the kept table list: {}", ec.message()),
               {slog::str("source", source_id)});
  }
}

std::chrono::seconds TableLists::max_age() const {
  std::lock_guard l(age_mutex_);
  return max_age_;
}

namespace {

boost::asio::awaitable<void> listing_again(rt::Runtime& runtime, std::shared_ptr<TableLists> lists, fs::path root,
                                           std::string source_id, std::string place, Lister list) {
  auto permit = lists->lock(source_id);
  // A listing in progress will keep a fresh list: this one is not needed.
  if (!permit->try_acquire()) co_return;
  struct Release {
    std::shared_ptr<rt::Semaphore> permit;
    ~Release() { permit->release(); }
  } release{permit};
  const auto started = std::chrono::steady_clock::now();
  auto tables = co_await list();
  if (!tables) {
    slog::warn(kTarget, fmt::format("could not list the tables again: {}", tables.error().display()),
               {slog::str("source", source_id)});
    co_return;
  }
  const auto count = static_cast<std::uint64_t>(tables->size());
  auto keeping = [lists, root, source_id, place, tables = std::move(*tables)]() mutable {
    KeptTables kept{.place = place, .tables = std::move(tables), .listed_at = std::chrono::system_clock::now()};
    lists->keep(root, source_id, std::move(kept));
  };
  try {
    co_await rt::blocking(runtime, std::move(keeping));
  } catch (const rt::Cancelled&) {
    co_return;  // the engine is stopping: the next listing keeps a list
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  slog::info(kTarget, "listed the tables again",
             {slog::str("source", source_id), slog::num("tables", count), slog::num("seconds", seconds)});
}

}  // namespace

void list_again(rt::Runtime& runtime, std::shared_ptr<TableLists> lists, fs::path root, std::string source_id,
                std::string place, Lister list) {
  rt::co_spawn_detached(runtime, listing_again(runtime, std::move(lists), std::move(root), std::move(source_id),
                                               std::move(place), std::move(list)));
}

}  // namespace tarvo_engine::in_place
