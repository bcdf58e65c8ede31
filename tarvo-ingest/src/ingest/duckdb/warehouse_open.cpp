#include "ingest/duckdb/warehouse_open.hpp"

#include <sched.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include <algorithm>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "ingest/schema/quote.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::duckdb {

namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kMemoryFloor = 512 * kMiB;
constexpr std::uint64_t kMemoryWhenUnknown = 2048 * kMiB;
constexpr unsigned kMaxThreads = 4;

std::optional<std::uint64_t> physical_memory() {
#if defined(__APPLE__)
  std::uint64_t size = 0;
  std::size_t len = sizeof(size);
  if (sysctlbyname("hw.memsize", &size, &len, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return size;
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#endif
}

std::optional<unsigned> available_parallelism() {
#if defined(__linux__)
  // The CPUs this process may run on, which a container or taskset can narrow.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

Limits Limits::for_machine(std::filesystem::path temp_dir, std::optional<std::uint64_t> memory_bytes,
                           std::optional<unsigned> parallelism) {
  Limits limits;
  limits.temp_dir = std::move(temp_dir);
  limits.memory_bytes = memory_bytes ? std::max(*memory_bytes / 4, kMemoryFloor) : kMemoryWhenUnknown;
  limits.threads = parallelism ? std::min(*parallelism, kMaxThreads) : kMaxThreads;
  return limits;
}

Limits Limits::for_this_machine(std::filesystem::path temp_dir) {
  return for_machine(std::move(temp_dir), physical_memory(), available_parallelism());
}

namespace {

duck::Config engine_config(const Limits& limits) {
  duck::Config config;
  config.set("autoinstall_known_extensions", "0")
      .set("autoload_known_extensions", "0")
      .set("autoinstall_known_extensions", "false")
      .set("allow_community_extensions", "false")
      .set("max_memory", fmt::format("{}MiB", limits.memory_bytes / kMiB))
      .set("threads", fmt::format("{}", std::max(limits.threads, 1u)));
  if (limits.temp_dir) config.set("temp_directory", text::utf8_lossy(duck::file_name(*limits.temp_dir)));
  // Last, so that nothing after it needs file access: the database file
  // and the temporary folder stay usable, other files do not.
  config.set("enable_external_access", "false");
  return config;
}

// DuckDB takes the time zone only once the database is open. Set globally,
// it holds for this connection and every later one to the same database.
std::expected<duck::Connection, errs::Error> connect_in_utc(std::shared_ptr<duck::Database> db) {
  auto conn = duck::Connection::connect(std::move(db));
  if (!conn) return conn;
  if (auto r = conn->query("SET GLOBAL TimeZone = 'UTC'"); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

}  // namespace

std::expected<duck::Connection, errs::Error> open(const std::filesystem::path& path, const Limits& limits) {
  if (limits.temp_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*limits.temp_dir, ec);
    if (ec) {
      return std::unexpected(errs::Error(ec.message()).context(fmt::format("creating {}", limits.temp_dir->string())));
    }
  }
  const auto context = [&] { return fmt::format("opening {}", path.string()); };
  auto db = duck::Database::open(path, engine_config(limits));
  if (!db) return std::unexpected(std::move(db.error()).context(context()));
  auto conn = connect_in_utc(std::move(*db));
  if (!conn) return std::unexpected(std::move(conn.error()).context(context()));
  return std::move(*conn);
}

namespace {

// An in-memory database spills into a folder of its own. DuckDB's default,
// ".tmp" in the working folder, is shared by every in-memory database of
// every process started there, and their spill files then collide. DuckDB
// makes the folder when it first spills and removes it when the database
// closes; the random name keeps another user from placing it beforehand.
std::filesystem::path private_spill_folder() {
  std::random_device random;
  std::uniform_int_distribution<std::uint64_t> pick;
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = std::filesystem::path("/tmp");
  return base / fmt::format("tarvo-scratch-{:016x}{:016x}", pick(random), pick(random));
}

}  // namespace

std::expected<duck::Connection, errs::Error> open_in_memory() {
  const Limits limits{.temp_dir = private_spill_folder(), .memory_bytes = 256 * kMiB, .threads = 2};
  auto db = duck::Database::open(":memory:", engine_config(limits));
  if (!db) return std::unexpected(std::move(db.error()));
  return connect_in_utc(std::move(*db));
}

std::string qualified(std::string_view schema, std::string_view name) {
  std::string out = schema::quote(schema);
  out += '.';
  out += schema::quote(name);
  return out;
}

std::string raw_table_name(std::string_view connector, std::string_view source_id, std::string_view stream) {
  // Twelve characters, not bytes, so a multi-byte character is never cut.
  std::string short_id;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < source_id.size() && chars < 12;) {
    const unsigned char lead = static_cast<unsigned char>(source_id[i]);
    std::size_t len = 1;
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    len = std::min(len, source_id.size() - i);
    if (!(len == 1 && lead == '-')) {
      short_id.append(source_id.substr(i, len));
      ++chars;
    }
    i += len;
  }
  return fmt::format("{}_{}_{}", connector, short_id, stream);
}

}  // namespace tarvo_ingest::duckdb
