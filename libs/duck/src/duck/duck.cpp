/*
 * Wraps DuckDB's C API in owning C++ types and turns its status codes into errs::Error values.
 * Control runs from Database::open through Connection::connect to queries, prepared statements and
 * appenders, which share a ConnectionState that in turn holds the Database open. Rows come back
 * either fully read, as a Result, or chunk by chunk, as a Stream. Rows go in cell by cell in
 * column order, closed by end_row, and an Appender is finished with flush. A refused cell or bind
 * is remembered and reported by the later end_row or execute.
 */
#include "duck/duck.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <duckdb.h>
#include <fmt/format.h>

namespace duck {

std::string_view library_version() { return duckdb_library_version(); }

// Owns the DuckDB handle and closes it when the Database goes. A null handle means that opening
// failed and there is nothing to close.
struct Database::Handle {
  duckdb_database db = nullptr;
  ~Handle() {
    if (db) duckdb_close(&db);
  }
};

// Shared by the statements, results, streams and appenders made from a connection, so it closes
// when the last of them is gone. The destructor body runs before the members are released, which
// puts the disconnect ahead of the release of the database.
struct ConnectionState {
  std::shared_ptr<Database> database;  // keeps the database open while this connection lives
  duckdb_connection conn = nullptr;
  ~ConnectionState() {
    if (conn) duckdb_disconnect(&conn);
  }
};

// The statement is destroyed in the destructor body, while the connection member still holds the
// connection open.
struct Prepared::Impl {
  std::shared_ptr<ConnectionState> connection;
  duckdb_prepared_statement stmt = nullptr;
  std::optional<errs::Error> bind_error;  // the first refused bind, reported by execute
  ~Impl() {
    if (stmt) duckdb_destroy_prepare(&stmt);
  }
};

// A fully read result: cells are looked up by row across the chunks and read from DuckDB's vectors
// when asked for.
struct Result::Impl {
  // The chunks are allocated by the database's buffer manager, so the
  // connection (and with it the database) stays open until they are freed.
  std::shared_ptr<ConnectionState> connection;
  std::vector<std::string> columns;
  std::vector<duckdb_type> types;
  std::vector<duckdb_data_chunk> chunks;
  // For chunks of 2048, 2048 and 10 rows this is 0, 2048, 4096, with 4106 rows in total; locate
  // searches it.
  std::vector<std::size_t> starts;  // first row of each chunk
  std::size_t rows = 0;
  ~Impl() {
    for (auto& c : chunks) duckdb_destroy_data_chunk(&c);
  }
};

// One DuckDB data chunk being filled row by row. Cells are written straight into the column
// vectors at index `rows`, which is both the number of finished rows and the position of the row
// in progress. A row counts once end_row has raised `rows`; until then its slots may be
// overwritten.
struct Chunk::Impl {
  // Shared with the appender that made the chunk; a cell's type is checked against it.
  std::shared_ptr<const std::vector<duckdb_type>> types;
  duckdb_data_chunk chunk = nullptr;
  std::vector<duckdb_vector> vectors;  // of `chunk`, fetched again after each reset
  // Start of each column's value array, cached so that writing a cell needs no call into DuckDB.
  std::vector<void*> data;
  std::vector<uint64_t*> validity;  // writable masks, made on the first NULL of a chunk
  idx_t capacity = 0;
  idx_t rows = 0;        // complete rows
  std::size_t cell = 0;  // the next cell of the row being written
  // The first error of the current row. While it is set, slot refuses further cells, so later ones
  // cannot hide the cause.
  std::optional<errs::Error> row_error;
  // The bytes of the copied texts. DuckDB copies the chunk when it is
  // appended, so the blocks are reused afterwards.
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t block = 0;  // the block being filled
  std::size_t used = 0;   // bytes of it in use

  static constexpr std::size_t kBlockBytes = 256 * 1024;

  ~Impl() {
    if (chunk) duckdb_destroy_data_chunk(&chunk);
  }
  std::size_t columns() const { return types->size(); }
  // Caches the vector, data and mask pointers, which must be taken anew after a chunk reset. It
  // also rewinds the text blocks, so it may run only when the texts of the previous rows are no
  // longer needed.
  void fetch_vectors() {
    for (std::size_t c = 0; c < columns(); ++c) {
      vectors[c] = duckdb_data_chunk_get_vector(chunk, c);
      data[c] = duckdb_vector_get_data(vectors[c]);
      validity[c] = nullptr;
    }
    block = 0;
    used = 0;
  }
  // Drops the rows and any half-written row, but keeps the allocated text blocks for the next
  // round.
  void reset() {
    duckdb_data_chunk_reset(chunk);
    rows = 0;
    cell = 0;
    row_error.reset();
    fetch_vectors();
  }
  // Room for `size` bytes that stay put until the chunk is reset.
  char* room(std::size_t size) {
    // The large block is put in front of the current one, which moves up by one and keeps its
    // fill. With blocks [A], block 0 and 100 bytes used, the result is [L, A], block 1 and still
    // 100 used. Only the owning pointers move in the vector, so addresses already stored in cells
    // stay valid.
    if (size > kBlockBytes) {
      // A text larger than a block gets a block of its own, kept apart.
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(block), std::make_unique<char[]>(size));
      return blocks[block++].get();
    }
    // A text is not split across blocks. With 262000 of 262144 bytes used, a text of 200 bytes
    // starts the next block, and the rest of the old one stays unused until the reset.
    if (block < blocks.size() && used + size > kBlockBytes) {
      ++block;
      used = 0;
    }
    // A block is allocated when first needed; after a reset the existing ones are filled again
    // before any new one is made.
    if (block == blocks.size()) blocks.push_back(std::make_unique<char[]>(kBlockBytes));
    char* at = blocks[block].get() + used;
    used += size;
    return at;
  }
  // The slot of the next cell when the column has type `want`, else none
  // (and the row's error is set).
  std::optional<std::size_t> slot(duckdb_type want, std::string_view what);
  void refuse(duckdb_type want, std::string_view what);
  // With `copy` false, a long text is stored as a pointer to the caller's bytes, which must then
  // stay alive and unchanged until the chunk has been appended or reset.
  void put_text(std::string_view value, bool copy);
  void put_null();
  std::expected<void, errs::Error> end_row();
};

// Holds the DuckDB appender, the table's column types in both forms and the chunk behind the
// row-by-row calls. Chunks for callers are made from the same types.
struct Appender::Impl {
  std::shared_ptr<ConnectionState> connection;
  duckdb_appender appender = nullptr;
  std::shared_ptr<const std::vector<duckdb_type>> types;
  std::vector<duckdb_logical_type> logical;
  std::unique_ptr<Chunk::Impl> rows;  // the chunk of the row-by-row calls

  // The chunk and the logical types go first, then the appender; the connection, a member, is
  // released after this body and so outlives all three.
  ~Impl() {
    rows.reset();
    for (auto& l : logical) duckdb_destroy_logical_type(&l);
    if (appender) duckdb_appender_destroy(&appender);
  }
  // Makes an empty chunk with the table's column types, used for the appender's own rows and for
  // those that callers fill.
  std::expected<std::unique_ptr<Chunk::Impl>, errs::Error> make_chunk() const;
  errs::Error appender_error(std::string_view fallback) const;
  // Passes the chunk's finished rows to DuckDB and empties the chunk, whether or not DuckDB takes
  // them.
  std::expected<void, errs::Error> hand_over(Chunk::Impl& chunk);
};

namespace {

errs::Error closed_error() { return errs::Error("the DuckDB connection is closed"); }

// DuckDB takes statements as C strings: a NUL byte would end the text there
// and the rest would silently not run, so such a text is never handed over.
std::optional<errs::Error> nul_refusal(std::string_view sql) {
  const auto at = sql.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return errs::Error(fmt::format(
      "The SQL text holds a NUL byte (at byte {} of {}), which would cut the statement short; it was not run.", at,
      sql.size()));
}

// Names for error messages; a type without a case here reads as "another type".
std::string_view type_name(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_BOOLEAN:
      return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT:
      return "TINYINT";
    case DUCKDB_TYPE_SMALLINT:
      return "SMALLINT";
    case DUCKDB_TYPE_INTEGER:
      return "INTEGER";
    case DUCKDB_TYPE_BIGINT:
      return "BIGINT";
    case DUCKDB_TYPE_UTINYINT:
      return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT:
      return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER:
      return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT:
      return "UBIGINT";
    case DUCKDB_TYPE_HUGEINT:
      return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT:
      return "UHUGEINT";
    case DUCKDB_TYPE_FLOAT:
      return "FLOAT";
    case DUCKDB_TYPE_DOUBLE:
      return "DOUBLE";
    case DUCKDB_TYPE_DECIMAL:
      return "DECIMAL";
    case DUCKDB_TYPE_VARCHAR:
      return "VARCHAR";
    case DUCKDB_TYPE_BLOB:
      return "BLOB";
    case DUCKDB_TYPE_DATE:
      return "DATE";
    case DUCKDB_TYPE_TIME:
      return "TIME";
    case DUCKDB_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_INTERVAL:
      return "INTERVAL";
    case DUCKDB_TYPE_UUID:
      return "UUID";
    case DUCKDB_TYPE_ENUM:
      return "ENUM";
    case DUCKDB_TYPE_LIST:
      return "LIST";
    case DUCKDB_TYPE_STRUCT:
      return "STRUCT";
    case DUCKDB_TYPE_MAP:
      return "MAP";
    case DUCKDB_TYPE_ARRAY:
      return "ARRAY";
    case DUCKDB_TYPE_SQLNULL:
      return "NULL";
    default:
      return "another type";
  }
}

// Takes over a materialized result: reads its chunks and frees it. On
// failure the result's error text is returned unchanged.
// The failure a result holds, with its kind.
// The system's text for ENOSPC, which DuckDB puts after the file it could not
// write ("Could not write file \"…\": No space left on device").
constexpr std::string_view kNoSpace = "No space left on device";

// The kind of a failure by DuckDB's error type and its text. Every fatal error
// stops the database (DuckDB invalidates it), so it comes before the full
// disk its text may also name.
// What DuckDB passes on of an allocation the system refused outside its
// own memory accounting: the exception's text alone, under any type.
constexpr std::string_view kBadAlloc = "std::bad_alloc";

// The bare allocation text is compared whole and first, as it may come under any type. After that
// the type decides, and the text matters for I/O and transaction errors alone: an I/O error ending
// in "No space left on device" is DiskFull, while a fatal error with the same ending is
// Invalidated.
ErrorKind kind_of(duckdb_error_type type, std::string_view text) {
  if (text == kBadAlloc) return ErrorKind::OutOfMemory;
  switch (type) {
    case DUCKDB_ERROR_FATAL:
      return ErrorKind::Invalidated;
    case DUCKDB_ERROR_OUT_OF_MEMORY:
      return ErrorKind::OutOfMemory;
    case DUCKDB_ERROR_INTERRUPT:
      return ErrorKind::Interrupted;
    // A write that failed comes as an I/O error, or inside the commit that
    // wrote the log.
    case DUCKDB_ERROR_IO:
    case DUCKDB_ERROR_TRANSACTION:
      return text.find(kNoSpace) != std::string_view::npos ? ErrorKind::DiskFull : ErrorKind::Other;
    default:
      return ErrorKind::Other;
  }
}

// Attaches a DuckFault only when the kind says something; kind() reads it back and takes its
// absence as Other. The kind is worked out before the message is moved from.
errs::Error classified(duckdb_error_type type, std::string message) {
  const ErrorKind kind = kind_of(type, message);
  return kind == ErrorKind::Other ? errs::Error(std::move(message))
                                  : errs::Error::with(DuckFault{kind}, std::move(message));
}

// The text belongs to the result, so this must run before the result is destroyed; the error keeps
// a copy of its own.
errs::Error result_failure(duckdb_result& result) {
  const char* text = duckdb_result_error(&result);
  return classified(duckdb_result_error_type(&result), text ? text : "DuckDB query failed");
}

// Takes ownership of `result` on every path, so callers must not destroy it, whether the statement
// succeeded or not.
std::expected<std::unique_ptr<Result::Impl>, errs::Error> take_result(
    duckdb_state state, duckdb_result& result, const std::shared_ptr<ConnectionState>& connection) {
  // A failed query still leaves a result that holds the error text and has to be destroyed.
  if (state == DuckDBError) {
    errs::Error e = result_failure(result);
    duckdb_destroy_result(&result);
    return std::unexpected(std::move(e));
  }
  auto impl = std::make_unique<Result::Impl>();
  // Set before the first chunk is stored, so that an early return also frees the chunks while the
  // connection is open.
  impl->connection = connection;
  const idx_t n = duckdb_column_count(&result);
  impl->columns.reserve(n);
  impl->types.reserve(n);
  for (idx_t c = 0; c < n; ++c) {
    const char* name = duckdb_column_name(&result, c);
    impl->columns.emplace_back(name ? name : "");
    impl->types.push_back(duckdb_column_type(&result, c));
  }
  // Fetched chunks are copies that stay valid after the result is freed.
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
    const idx_t size = duckdb_data_chunk_get_size(chunk);
    // An empty chunk has no row to look up. Leaving it out keeps `starts` strictly increasing.
    if (size == 0) {
      duckdb_destroy_data_chunk(&chunk);
      continue;
    }
    // The chunk starts at the number of rows read so far, so this must come before the count is
    // raised.
    impl->starts.push_back(impl->rows);
    impl->chunks.push_back(chunk);
    impl->rows += size;
  }
  // No chunk is also what a fetch that failed gives (its copy found no
  // memory): the result then holds the error, and the rows read are not all.
  if (duckdb_result_error(&result) != nullptr) {
    errs::Error e = result_failure(result);
    duckdb_destroy_result(&result);
    return std::unexpected(std::move(e));
  }
  duckdb_destroy_result(&result);
  return impl;
}

// Where one cell lies. The vector is borrowed from the result's chunk, so a CellRef must not
// outlive the Result.
struct CellRef {
  duckdb_vector vector;
  idx_t row;  // within the chunk
  duckdb_type type;
  bool valid;
};

// Turns a row of the whole result into a chunk and a row within it, after checking both indexes.
// The typed readers of Result go through here before they touch DuckDB's memory.
std::expected<CellRef, errs::Error> locate(const Result::Impl& impl, std::size_t row, std::size_t column) {
  if (column >= impl.columns.size()) {
    return std::unexpected(
        errs::Error(fmt::format("column {} is out of range: the result has {} columns", column, impl.columns.size())));
  }
  if (row >= impl.rows) {
    return std::unexpected(errs::Error(fmt::format("row {} is out of range: the result has {} rows", row, impl.rows)));
  }
  // Finds the last chunk that starts at or before the row. With starts 0, 2048, 4096, row 2050
  // gives an iterator to 4096, index 2; less one that is chunk 1, and the row within it is 2050 -
  // 2048 = 2. The first start is 0 and the row is in range, so the iterator is past the beginning
  // and the subtraction cannot wrap.
  const auto it = std::upper_bound(impl.starts.begin(), impl.starts.end(), row);
  const std::size_t chunk_index = static_cast<std::size_t>(it - impl.starts.begin()) - 1;
  duckdb_data_chunk chunk = impl.chunks[chunk_index];
  CellRef ref{};
  ref.vector = duckdb_data_chunk_get_vector(chunk, column);
  ref.row = row - impl.starts[chunk_index];
  ref.type = impl.types[column];
  // DuckDB gives no mask for a vector without NULLs, so a null pointer means that each row is
  // valid.
  uint64_t* validity = duckdb_vector_get_validity(ref.vector);
  ref.valid = validity == nullptr || duckdb_validity_row_is_valid(validity, ref.row);
  return ref;
}

// Indexes the column lists directly, so the column must have passed locate first.
errs::Error wrong_type(const Result::Impl& impl, std::size_t column, std::string_view wanted) {
  return errs::Error(fmt::format("column {} (\"{}\") is {}, not {}", column, impl.columns[column],
                                 type_name(impl.types[column]), wanted));
}

// Reads the value as T without a check: T must be the storage type of the column, and the cell
// must be valid.
template <typename T>
T at(const CellRef& ref) {
  return static_cast<const T*>(duckdb_vector_get_data(ref.vector))[ref.row];
}

}  // namespace

// An error from elsewhere, or one without a fault attached, counts as Other.
ErrorKind kind(const errs::Error& error) {
  const auto* fault = error.find<DuckFault>();
  return fault ? fault->kind : ErrorKind::Other;
}

// For failures that come as text alone. The leading type name is mapped back to DuckDB's error
// type and then judged by kind_of with the whole text, so "IO Error: ... No space left on device"
// still gives DiskFull. Any other prefix, such as "Catalog Error: ", gives Other.
ErrorKind kind_of_text(std::string_view text) {
  // DuckDB writes each type's name before " Error: ".
  struct Named {
    std::string_view prefix;
    duckdb_error_type type;
  };
  static constexpr Named kNamed[] = {
      {"FATAL Error: ", DUCKDB_ERROR_FATAL},
      {"Out of Memory Error: ", DUCKDB_ERROR_OUT_OF_MEMORY},
      {"INTERRUPT Error: ", DUCKDB_ERROR_INTERRUPT},
      {"IO Error: ", DUCKDB_ERROR_IO},
      {"TransactionContext Error: ", DUCKDB_ERROR_TRANSACTION},
  };
  for (const auto& named : kNamed) {
    if (text.starts_with(named.prefix)) return kind_of(named.type, text);
  }
  return text == kBadAlloc ? ErrorKind::OutOfMemory : ErrorKind::Other;
}

// --- Config, Database ------------------------------------------------------

Config& Config::set(std::string name, std::string value) {
  options_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Defined here because destroying the owned Handle needs its full type.
Database::~Database() = default;

// DuckDB reads a leading "~" as the home directory. "~x.db" becomes "./~x.db", which names a file
// of that name in the working directory.
std::string file_name(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!text.empty() && text.front() == '~') text.insert(0, "./");
  return text;
}

std::expected<std::shared_ptr<Database>, errs::Error> Database::open(const std::filesystem::path& path,
                                                                     const Config& config) {
  duckdb_config cfg = nullptr;
  if (duckdb_create_config(&cfg) == DuckDBError) {
    return std::unexpected(errs::Error("DuckDB could not make a configuration"));
  }
  // Frees the configuration on every way out of this function, the early error returns included.
  struct ConfigGuard {
    duckdb_config& c;
    ~ConfigGuard() { duckdb_destroy_config(&c); }
  } guard{cfg};
  for (const auto& [name, value] : config.options()) {
    if (duckdb_set_config(cfg, name.c_str(), value.c_str()) == DuckDBError) {
      return std::unexpected(errs::Error(fmt::format("DuckDB does not accept the option {} = {}", name, value)));
    }
  }
  const std::string file = file_name(path);
  // DuckDB reads what follows a "?" as options: the database opens, but its
  // log goes to "<before>.wal?<after>" and no change can be committed.
  std::error_code whole_ec;
  // An empty path and ":memory:" name no file, so the working directory does not matter for them.
  const bool named = !file.empty() && file != ":memory:";
  // The second test catches a relative path whose own text is clean but whose working directory
  // holds a "?". If the absolute path cannot be worked out, the call with an error code returns an
  // empty path and the test finds nothing.
  if (file.find('?') != std::string::npos ||
      (named && std::filesystem::absolute(path, whole_ec).native().find('?') != std::string::npos)) {
    return std::unexpected(
        errs::Error(fmt::format("DuckDB cannot keep a database under a path that holds a \"?\": {}", path.string())));
  }
  auto handle = std::make_unique<Handle>();
  char* error = nullptr;
  // A null path opens a database in memory.
  if (duckdb_open_ext(file.empty() ? nullptr : file.c_str(), &handle->db, cfg, &error) == DuckDBError) {
    // The error text is allocated by DuckDB and is ours to free, so it is copied into the error
    // first.
    errs::Error e(error ? error : "DuckDB could not open the database");
    if (error) duckdb_free(error);
    // Cleared so that the handle's destructor does not close a database that did not open.
    handle->db = nullptr;
    return std::unexpected(std::move(e));
  }
  std::shared_ptr<Database> db(new Database());
  db->handle_ = std::move(handle);
  return db;
}

// --- Connection -------------------------------------------------------------

std::expected<Connection, errs::Error> Connection::connect(std::shared_ptr<Database> database) {
  // Rejects both a null pointer and a Database without an open handle before anything is read
  // through it.
  if (!database || !database->handle_ || !database->handle_->db) {
    return std::unexpected(errs::Error("no open DuckDB database to connect to"));
  }
  auto state = std::make_shared<ConnectionState>();
  if (duckdb_connect(database->handle_->db, &state->conn) == DuckDBError) {
    // Cleared so that the state's destructor does not disconnect a connection that was not made.
    state->conn = nullptr;
    return std::unexpected(errs::Error("DuckDB could not open a connection to the database"));
  }
  // From here on the connection keeps the database open, even if the caller drops its own pointer.
  state->database = std::move(database);
  return Connection(std::move(state));
}

// Opens a second connection to the same database. It is independent of this one, so a transaction
// begun here does not extend to it.
std::expected<Connection, errs::Error> Connection::clone() const {
  if (!state_) return std::unexpected(closed_error());
  return connect(state_->database);
}

// Runs the text and reads the whole result into memory before returning; for large results a
// prepared statement's stream() avoids that.
std::expected<Result, errs::Error> Connection::query(std::string_view sql) {
  if (!state_) return std::unexpected(closed_error());
  if (auto refused = nul_refusal(sql)) return std::unexpected(std::move(*refused));
  // A string_view need not end in a NUL byte, which the C API relies on, so the text is copied
  // into a string.
  const std::string text(sql);
  duckdb_result result;
  const duckdb_state st = duckdb_query(state_->conn, text.c_str(), &result);
  auto impl = take_result(st, result, state_);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return Result(std::move(*impl));
}

namespace {

// What a registered function needs at call time. It lives on the heap, owned by DuckDB once it has
// been attached as extra info.
struct TextFunctionInfo {
  std::size_t arity = 0;
  TextFunction fn;
};

// DuckDB calls this with a chunk of input rows. It looks up each argument column once, then calls
// the C++ function row by row with views into the input, and writes a text or NULL into the
// output. The views are valid only during the call, so the function must copy what it wants to
// keep.
void run_text_function(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const auto* f = static_cast<const TextFunctionInfo*>(duckdb_scalar_function_get_extra_info(info));
  const idx_t rows = duckdb_data_chunk_get_size(input);
  std::vector<duckdb_string_t*> data(f->arity);
  std::vector<std::uint64_t*> validity(f->arity);
  for (std::size_t i = 0; i < f->arity; ++i) {
    duckdb_vector v = duckdb_data_chunk_get_vector(input, i);
    data[i] = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v));
    validity[i] = duckdb_vector_get_validity(v);
  }
  // One buffer serves all rows; each slot is set or cleared again for every row.
  std::vector<std::optional<std::string_view>> args(f->arity);
  for (idx_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < f->arity; ++i) {
      if (validity[i] && !duckdb_validity_row_is_valid(validity[i], r)) {
        args[i].reset();
        continue;
      }
      // The cell is used in place: a short text lies inside the cell itself, so a view into a
      // local copy would dangle by the time the function runs.
      duckdb_string_t* cell = &data[i][r];
      args[i] = std::string_view(duckdb_string_t_data(cell), duckdb_string_t_length(*cell));
    }
    // An empty optional stands for SQL NULL, on the way in as well as out.
    auto out = f->fn(args);
    if (out) {
      duckdb_vector_assign_string_element_len(output, r, out->data(), out->size());
    } else {
      // The output may have no mask yet, so one has to be made before a row can be marked NULL.
      duckdb_vector_ensure_validity_writable(output);
      duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), r);
    }
  }
}

}  // namespace

std::expected<void, errs::Error> Connection::register_text_function(std::string_view name, std::size_t arity,
                                                                    TextFunction fn) {
  if (!state_) return std::unexpected(closed_error());
  const std::string text(name);
  duckdb_scalar_function_set set = duckdb_create_scalar_function_set(text.c_str());
  duckdb_scalar_function function = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(function, text.c_str());
  duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  // Each parameter and the return value are VARCHAR, so the function sees and gives text only. The
  // type handle is needed just for these calls and is destroyed right after them.
  for (std::size_t i = 0; i < arity; ++i) duckdb_scalar_function_add_parameter(function, varchar);
  duckdb_scalar_function_set_return_type(function, varchar);
  duckdb_destroy_logical_type(&varchar);
  duckdb_scalar_function_set_function(function, run_text_function);
  // NULL arguments reach the row function, which decides what they mean.
  duckdb_scalar_function_set_special_handling(function);
  // DuckDB takes over the object and frees it through the given deleter, so nothing here deletes
  // it, even when the registration fails.
  duckdb_scalar_function_set_extra_info(function, new TextFunctionInfo{arity, std::move(fn)},
                                        [](void* p) { delete static_cast<TextFunctionInfo*>(p); });
  // The set is registered only if it took the function; either failure gives the same error below.
  bool ok = duckdb_add_scalar_function_to_set(set, function) == DuckDBSuccess &&
            duckdb_register_scalar_function_set(state_->conn, set) == DuckDBSuccess;
  // Both handles are ours to destroy on success as well as on failure, so this comes before the
  // check of the outcome.
  duckdb_destroy_scalar_function(&function);
  duckdb_destroy_scalar_function_set(&set);
  if (!ok) return std::unexpected(errs::Error(fmt::format("DuckDB could not register the function {}", text)));
  return {};
}

// Compiles one statement for binding and repeated runs. On failure, `impl` still frees the
// statement handle that DuckDB leaves behind to carry the error text.
std::expected<Prepared, errs::Error> Connection::prepare(std::string_view sql) {
  if (!state_) return std::unexpected(closed_error());
  if (auto refused = nul_refusal(sql)) return std::unexpected(std::move(*refused));
  const std::string text(sql);
  auto impl = std::make_unique<Prepared::Impl>();
  impl->connection = state_;
  if (duckdb_prepare(state_->conn, text.c_str(), &impl->stmt) == DuckDBError) {
    // The text belongs to the statement, so it is used while `impl` is alive.
    const char* error = impl->stmt ? duckdb_prepare_error(impl->stmt) : nullptr;
    if (!error) return std::unexpected(errs::Error("DuckDB could not prepare the statement"));
    // A refused preparation gives its text alone; its leading type tells a
    // stopped database or a full disk.
    const ErrorKind kind = kind_of_text(error);
    // Only these two kinds are attached as a fault; any other refusal keeps its text and reads as
    // Other through kind().
    if (kind != ErrorKind::Invalidated && kind != ErrorKind::DiskFull) return std::unexpected(errs::Error(error));
    return std::unexpected(errs::Error::with(DuckFault{kind}, error));
  }
  return Prepared(std::move(impl));
}

// Opens an appender on a table and learns its column types from DuckDB, so each later cell can be
// checked before it is written.
std::expected<Appender, errs::Error> Connection::appender(std::string_view catalog, std::string_view schema,
                                                          std::string_view table) {
  if (!state_) return std::unexpected(closed_error());
  for (std::string_view name : {catalog, schema, table})
    if (name.find('\0') != std::string_view::npos)
      return std::unexpected(errs::Error("A table name holds a NUL byte, which DuckDB would read cut short."));
  auto impl = std::make_unique<Appender::Impl>();
  impl->connection = state_;
  const std::string c(catalog), s(schema), t(table);
  // When creation fails, DuckDB may still leave an appender that holds the reason; without one a
  // general message has to do.
  if (duckdb_appender_create_ext(state_->conn, c.c_str(), s.c_str(), t.c_str(), &impl->appender) == DuckDBError) {
    errs::Error e = impl->appender ? impl->appender_error("DuckDB could not make an appender")
                                   : errs::Error("DuckDB could not make an appender");
    return std::unexpected(std::move(e));
  }
  const idx_t n = duckdb_appender_column_count(impl->appender);
  std::vector<duckdb_type> types(n);
  // The slots start as null and are filled one by one; the destructor walks over all of them.
  impl->logical.resize(n);
  for (idx_t i = 0; i < n; ++i) {
    impl->logical[i] = duckdb_appender_column_type(impl->appender, i);
    // The plain type ids are what slot compares with; the logical types are needed again whenever
    // a chunk is made.
    types[i] = duckdb_get_type_id(impl->logical[i]);
  }
  impl->types = std::make_shared<const std::vector<duckdb_type>>(std::move(types));
  auto rows = impl->make_chunk();
  if (!rows) return std::unexpected(std::move(rows.error()));
  impl->rows = std::move(*rows);
  return Appender(std::move(impl));
}

// Registers a one-argument function once per database: if a function of that name already exists,
// whatever its arguments, this succeeds and leaves it as it is.
std::expected<void, errs::Error> Connection::register_text_function(std::string_view name, UnaryTextFunction fn) {
  if (!state_) return std::unexpected(closed_error());
  // The name is bound as a parameter, so quotes in it need no escaping. The query yields one row
  // with one boolean.
  auto exists = [&]() -> std::expected<bool, errs::Error> {
    auto check = prepare("SELECT count(*) > 0 FROM duckdb_functions() WHERE function_name = $1");
    if (!check) return std::unexpected(std::move(check.error()));
    auto found = check->bind_text(1, name).execute();
    if (!found) return std::unexpected(std::move(found.error()));
    auto flag = found->boolean(0, 0);
    if (!flag) return std::unexpected(std::move(flag.error()));
    return flag->value_or(false);
  };
  auto before = exists();
  if (!before) return std::unexpected(std::move(before.error()));
  if (*before) return {};
  // Goes through the general overload with an arity of 1. A NULL argument gives NULL without
  // calling `fn`.
  const bool registered = register_text_function(name, 1, [fn](std::span<const std::optional<std::string_view>> args) {
                            return args[0] ? fn(*args[0]) : std::optional<std::string>();
                          }).has_value();
  if (registered) return {};
  // Another connection of the database may have registered it meanwhile.
  auto after = exists();
  if (!after) return std::unexpected(std::move(after.error()));
  if (*after) return {};
  return std::unexpected(errs::Error(fmt::format("DuckDB could not register the function {}", name)));
}

// Asks DuckDB to stop the statement running on this connection; the stopped statement then fails
// with an interrupt error. Does nothing on a moved-away connection.
void Connection::interrupt() {
  if (state_ && state_->conn) duckdb_interrupt(state_->conn);
}

// The handle holds a weak reference, so it does not keep the connection or the database open.
Interrupter Connection::interrupter() const {
  Interrupter i;
  i.state_ = state_;
  return i;
}

// Locking the weak reference keeps the connection alive for the length of the call; if it has
// already closed, nothing happens.
void Interrupter::interrupt() const {
  if (auto state = state_.lock(); state && state->conn) duckdb_interrupt(state->conn);
}

// --- Prepared ---------------------------------------------------------------

Prepared::Prepared(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here, where Impl is complete, as the owning
// pointer needs.
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;
Prepared::~Prepared() = default;

namespace {

// `refused` words the failure when DuckDB gives no text of its own (it gives
// one for an index out of range, none for a text that is not UTF-8).
template <typename Bind>
void bind_with(Prepared::Impl* impl, std::size_t index, std::string_view refused, Bind&& bind) {
  // Once a bind has failed the later ones are skipped, so the first error is the one reported.
  // Binds on a moved-away statement are ignored here, as execute reports that case.
  if (!impl || impl->bind_error) return;
  if (bind(impl->stmt, static_cast<idx_t>(index)) == DuckDBError) {
    const char* text = duckdb_prepare_error(impl->stmt);
    impl->bind_error = errs::Error(text ? std::string(text) : fmt::format("parameter {}: {}", index, refused));
  }
}

}  // namespace

// Binds by position, counted from 1. The chained calls return the statement itself, so a failure
// is held until execute.
Prepared& Prepared::bind_text(std::size_t index, std::string_view value) {
  bind_with(impl_.get(), index, "DuckDB refused the text (it is not valid UTF-8)",
            [&](duckdb_prepared_statement s, idx_t i) {
              // An empty view may carry a null pointer, so a real empty string is passed in its
              // place.
              return duckdb_bind_varchar_length(s, i, value.empty() ? "" : value.data(), value.size());
            });
  return *this;
}

Prepared& Prepared::bind_int64(std::size_t index, std::int64_t value) {
  bind_with(impl_.get(), index, "DuckDB refused the integer",
            [&](duckdb_prepared_statement s, idx_t i) { return duckdb_bind_int64(s, i, value); });
  return *this;
}

Prepared& Prepared::bind_double(std::size_t index, double value) {
  bind_with(impl_.get(), index, "DuckDB refused the number",
            [&](duckdb_prepared_statement s, idx_t i) { return duckdb_bind_double(s, i, value); });
  return *this;
}

Prepared& Prepared::bind_bool(std::size_t index, bool value) {
  bind_with(impl_.get(), index, "DuckDB refused the boolean",
            [&](duckdb_prepared_statement s, idx_t i) { return duckdb_bind_boolean(s, i, value); });
  return *this;
}

Prepared& Prepared::bind_null(std::size_t index) {
  bind_with(impl_.get(), index, "DuckDB refused NULL",
            [&](duckdb_prepared_statement s, idx_t i) { return duckdb_bind_null(s, i); });
  return *this;
}

std::size_t Prepared::parameter_count() const { return impl_ ? duckdb_nparams(impl_->stmt) : 0; }

// Runs the statement with the current binds and reads all its rows. A bind error is copied, not
// cleared, so every later execute or stream of this statement fails with it too.
std::expected<Result, errs::Error> Prepared::execute() {
  if (!impl_) return std::unexpected(errs::Error("the prepared statement was moved away"));
  if (impl_->bind_error) return std::unexpected(*impl_->bind_error);
  duckdb_result result;
  const duckdb_state st = duckdb_execute_prepared(impl_->stmt, &result);
  auto impl = take_result(st, result, impl_->connection);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return Result(std::move(*impl));
}

// --- Chunk, Appender --------------------------------------------------------

// Kept out of line: the cells of a well-formed row never come here.
[[gnu::noinline, gnu::cold]] void Chunk::Impl::refuse(duckdb_type, std::string_view what) {
  // The count is checked first, because the message of the other branch looks up the column's type
  // and would read past the end of the list.
  if (cell >= columns()) {
    row_error = errs::Error(fmt::format("the row has more cells than the table's {} columns", columns()));
  } else {
    row_error = errs::Error(fmt::format("cell {} is {}, but the column is {}", cell, what, type_name((*types)[cell])));
  }
}

// The gate for each cell: it checks the position and the type, advances to the next cell and
// returns the column to write to. DUCKDB_TYPE_INVALID stands for "any type" and is what put_null
// passes. On a refusal the position does not move, and the row's error stays until end_row.
inline std::optional<std::size_t> Chunk::Impl::slot(duckdb_type want, std::string_view what) {
  if (row_error) [[unlikely]]
    return std::nullopt;
  if (cell >= columns() || (want != DUCKDB_TYPE_INVALID && (*types)[cell] != want)) [[unlikely]] {
    refuse(want, what);
    return std::nullopt;
  }
  const std::size_t c = cell++;
  // A slot that held NULL in a row given up is valid again.
  if (want != DUCKDB_TYPE_INVALID && validity[c]) duckdb_validity_set_row_valid(validity[c], rows);
  return c;
}

// Writes the string cell itself: a short text inside it, a longer one as
// its length, first four bytes and a pointer, as DuckDB lays strings out.
void Chunk::Impl::put_text(std::string_view value, bool copy) {
  auto c = slot(DUCKDB_TYPE_VARCHAR, "a text");
  if (!c) return;
  // The length field of a string cell has 32 bits.
  if (value.size() > std::numeric_limits<uint32_t>::max()) {
    row_error = errs::Error("a text longer than 4 GiB cannot be appended");
    return;
  }
  duckdb_string_t& s = static_cast<duckdb_string_t*>(data[*c])[rows];
  // The slot may hold an earlier, abandoned row, so it is cleared, which also leaves the unused
  // inline bytes zero.
  s = duckdb_string_t{};
  s.value.inlined.length = static_cast<uint32_t>(value.size());
  // The inline space is 12 bytes: a text of 12 stays in the cell, and one of 13 takes the pointer
  // form below.
  if (value.size() <= sizeof(s.value.inlined.inlined)) {
    // An empty view may have a null pointer, which memcpy must not be given.
    if (!value.empty()) std::memcpy(s.value.inlined.inlined, value.data(), value.size());
    return;
  }
  // The text is longer than the inline space here, so the four prefix bytes exist.
  std::memcpy(s.value.pointer.prefix, value.data(), sizeof(s.value.pointer.prefix));
  if (copy) {
    char* at = room(value.size());
    std::memcpy(at, value.data(), value.size());
    s.value.pointer.ptr = at;
  } else {
    // The cell's field is not const, though the caller's bytes are only meant to be read.
    s.value.pointer.ptr = const_cast<char*>(value.data());
  }
}

// Any column takes NULL, so the type is not checked. The value slot is left as it is, since the
// mask marks it as unset.
void Chunk::Impl::put_null() {
  if (auto c = slot(DUCKDB_TYPE_INVALID, "NULL")) {
    // A reference to the cached pointer, so the mask made for the column's first NULL is found
    // again by later rows and by slot.
    uint64_t*& mask = validity[*c];
    if (!mask) {
      duckdb_vector_ensure_validity_writable(vectors[*c]);
      mask = duckdb_vector_get_validity(vectors[*c]);
    }
    duckdb_validity_set_row_invalid(mask, rows);
  }
}

// Closes the row: checks that it has a cell for each column, then counts it. On any error the row
// is dropped and the same slots serve the next row.
std::expected<void, errs::Error> Chunk::Impl::end_row() {
  // An earlier cell error is kept, as it explains the short row better than the count would.
  if (!row_error && cell != columns()) {
    row_error = errs::Error(fmt::format("the row has {} cells, but the table has {} columns", cell, columns()));
  }
  if (!row_error && rows == capacity) row_error = errs::Error("the chunk is full");
  // Done on failure as well, so that the next row starts at the first column.
  cell = 0;
  if (row_error) {
    // The error is moved out and cleared, so one bad row does not spoil those after it.
    errs::Error e = std::move(*row_error);
    row_error.reset();
    return std::unexpected(std::move(e));
  }
  ++rows;
  return {};
}

Chunk::Chunk(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Chunk::Chunk(Chunk&&) noexcept = default;
Chunk& Chunk::operator=(Chunk&&) noexcept = default;
Chunk::~Chunk() = default;

// Copies the bytes, so `value` may go away once the call returns.
Chunk& Chunk::text(std::string_view value) {
  impl_->put_text(value, true);
  return *this;
}

// Spares the copy of a long text; the caller keeps the bytes alive until this chunk has been
// appended.
Chunk& Chunk::kept_text(std::string_view value) {
  impl_->put_text(value, false);
  return *this;
}

// The column must be BIGINT exactly: the value is stored as eight bytes, so an INTEGER column is
// refused and not narrowed.
Chunk& Chunk::int64(std::int64_t value) {
  if (auto c = impl_->slot(DUCKDB_TYPE_BIGINT, "an integer")) {
    static_cast<std::int64_t*>(impl_->data[*c])[impl_->rows] = value;
  }
  return *this;
}

Chunk& Chunk::float64(double value) {
  if (auto c = impl_->slot(DUCKDB_TYPE_DOUBLE, "a number")) static_cast<double*>(impl_->data[*c])[impl_->rows] = value;
  return *this;
}

Chunk& Chunk::null() {
  impl_->put_null();
  return *this;
}

std::expected<void, errs::Error> Chunk::end_row() { return impl_->end_row(); }
std::size_t Chunk::rows() const { return impl_->rows; }
std::size_t Chunk::capacity() const { return impl_->capacity; }

// Reads the appender's last error. The message is copied before the error data is freed, and an
// empty or absent text gives way to `fallback`.
errs::Error Appender::Impl::appender_error(std::string_view fallback) const {
  duckdb_error_data data = duckdb_appender_error_data(appender);
  const char* text = data ? duckdb_error_data_message(data) : nullptr;
  std::string message = text && *text ? std::string(text) : std::string(fallback);
  const duckdb_error_type type = data ? duckdb_error_data_error_type(data) : DUCKDB_ERROR_INVALID;
  if (data) duckdb_destroy_error_data(&data);
  // An interrupt is a statement's; the appender keeps its plain text then.
  if (type == DUCKDB_ERROR_INTERRUPT) return errs::Error(std::move(message));
  return classified(type, std::move(message));
}

// Builds the DuckDB chunk and sizes the caches to the number of columns before fetch_vectors
// writes into them.
std::expected<std::unique_ptr<Chunk::Impl>, errs::Error> Appender::Impl::make_chunk() const {
  auto chunk = std::make_unique<Chunk::Impl>();
  chunk->types = types;
  // duckdb_create_data_chunk takes the types as a non-const array.
  auto logical_types = logical;
  chunk->chunk = duckdb_create_data_chunk(logical_types.data(), logical_types.size());
  if (!chunk->chunk) return std::unexpected(errs::Error("DuckDB could not make a data chunk for the appender"));
  chunk->vectors.resize(types->size());
  chunk->data.resize(types->size());
  chunk->validity.resize(types->size());
  // The number of rows that one DuckDB vector holds, 2048 in a standard build.
  chunk->capacity = duckdb_vector_size();
  chunk->fetch_vectors();
  return chunk;
}

std::expected<void, errs::Error> Appender::Impl::hand_over(Chunk::Impl& chunk) {
  // Without finished rows there is nothing to append, but the reset still clears a half-written
  // row.
  if (chunk.rows == 0) {
    chunk.reset();
    return {};
  }
  // DuckDB takes the row count from the chunk and cannot know what was written into the vectors,
  // so it must be set before the append.
  duckdb_data_chunk_set_size(chunk.chunk, chunk.rows);
  const bool failed = duckdb_append_data_chunk(appender, chunk.chunk) == DuckDBError;
  // The reset frees the chunk for new rows even after a failure. The error is held by the
  // appender, so it can still be read afterwards.
  chunk.reset();
  if (failed) return std::unexpected(appender_error("DuckDB refused the appended rows"));
  return {};
}

Appender::Appender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Appender::Appender(Appender&&) noexcept = default;
Appender& Appender::operator=(Appender&&) noexcept = default;
Appender::~Appender() = default;

// The row-by-row calls write into the appender's own chunk under the same rules as Chunk: cells in
// column order, errors held until end_row.
Appender& Appender::text(std::string_view value) {
  impl_->rows->put_text(value, true);
  return *this;
}

// For a long text the bytes must outlive the hand-over of this row, which happens when the chunk
// fills up, at an append or at flush.
Appender& Appender::kept_text(std::string_view value) {
  impl_->rows->put_text(value, false);
  return *this;
}

Appender& Appender::int64(std::int64_t value) {
  if (auto c = impl_->rows->slot(DUCKDB_TYPE_BIGINT, "an integer")) {
    static_cast<std::int64_t*>(impl_->rows->data[*c])[impl_->rows->rows] = value;
  }
  return *this;
}

Appender& Appender::float64(double value) {
  if (auto c = impl_->rows->slot(DUCKDB_TYPE_DOUBLE, "a number")) {
    static_cast<double*>(impl_->rows->data[*c])[impl_->rows->rows] = value;
  }
  return *this;
}

Appender& Appender::boolean(bool value) {
  if (auto c = impl_->rows->slot(DUCKDB_TYPE_BOOLEAN, "a boolean")) {
    static_cast<bool*>(impl_->rows->data[*c])[impl_->rows->rows] = value;
  }
  return *this;
}

Appender& Appender::null() {
  impl_->rows->put_null();
  return *this;
}

// Closes the row and passes the chunk on as soon as it is full: with a capacity of 2048 the 2048th
// row does so. An error from here can therefore concern the whole batch and not just the last row.
std::expected<void, errs::Error> Appender::end_row() {
  if (auto r = impl_->rows->end_row(); !r) return r;
  if (impl_->rows->rows == impl_->rows->capacity) return impl_->hand_over(*impl_->rows);
  return {};
}

// Gives a separate chunk for the same columns, to be filled on its own and handed back through
// append. It shares just the read-only list of types with the appender's own rows.
std::expected<Chunk, errs::Error> Appender::chunk() const {
  auto made = impl_->make_chunk();
  if (!made) return std::unexpected(std::move(made.error()));
  return Chunk(std::move(*made));
}

std::expected<void, errs::Error> Appender::append(Chunk& chunk) {
  // The rows given one by one so far go first, so that the order holds.
  if (auto r = impl_->hand_over(*impl_->rows); !r) {
    // The caller's chunk is emptied here too, so after any outcome it can be filled afresh; its
    // rows were not written.
    chunk.impl_->reset();
    return r;
  }
  // The chunk is left empty and ready for reuse, so one Chunk can serve many batches.
  return impl_->hand_over(*chunk.impl_);
}

// Hands over the remaining rows and has DuckDB write them to the table, so it belongs after the
// last row: it is here that errors found while writing come to light.
std::expected<void, errs::Error> Appender::flush() {
  Chunk::Impl& rows = *impl_->rows;
  // Cells without an end_row are refused and dropped. The finished rows stay in the chunk, so a
  // second flush can still write them.
  if (rows.cell != 0 || rows.row_error) {
    rows.cell = 0;
    rows.row_error.reset();
    return std::unexpected(errs::Error("a row was left without its end"));
  }
  if (auto r = impl_->hand_over(rows); !r) return r;
  if (duckdb_appender_flush(impl_->appender) == DuckDBError) {
    return std::unexpected(impl_->appender_error("DuckDB could not write the appended rows"));
  }
  return {};
}

// --- Result -----------------------------------------------------------------

Result::Result(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Result::Result(Result&&) noexcept = default;
Result& Result::operator=(Result&&) noexcept = default;
Result::~Result() = default;

std::size_t Result::column_count() const { return impl_ ? impl_->columns.size() : 0; }

// A moved-away result returns a static empty list, so the reference is valid in that case too.
const std::vector<std::string>& Result::columns() const {
  static const std::vector<std::string> none;
  return impl_ ? impl_->columns : none;
}

std::size_t Result::row_count() const { return impl_ ? impl_->rows : 0; }

// There are three outcomes: an error, an empty optional for SQL NULL, or the text. The type is
// checked before the NULL, so reading a column of the wrong type fails on each of its rows and not
// just on those with a value.
std::expected<std::optional<std::string>, errs::Error> Result::text(std::size_t row, std::size_t column) const {
  if (!impl_) return std::unexpected(errs::Error("the result was moved away"));
  auto ref = locate(*impl_, row, column);
  if (!ref) return std::unexpected(std::move(ref.error()));
  if (ref->type != DUCKDB_TYPE_VARCHAR) return std::unexpected(wrong_type(*impl_, column, "VARCHAR"));
  if (!ref->valid) return std::nullopt;
  auto* strings = static_cast<duckdb_string_t*>(duckdb_vector_get_data(ref->vector));
  duckdb_string_t& s = strings[ref->row];
  return std::string(duckdb_string_t_data(&s), duckdb_string_t_length(s));
}

// Accepts each listed integer width and widens it to 64 bits; a value outside the signed range is
// an error and is not wrapped.
std::expected<std::optional<std::int64_t>, errs::Error> Result::int64(std::size_t row, std::size_t column) const {
  if (!impl_) return std::unexpected(errs::Error("the result was moved away"));
  auto ref = locate(*impl_, row, column);
  if (!ref) return std::unexpected(std::move(ref.error()));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  auto too_big = [&] {
    return errs::Error(fmt::format("column {} (\"{}\") holds a value that does not fit a 64-bit integer in row {}",
                                   column, impl_->columns[column], row));
  };
  // This first pass settles the type alone, so that a NULL in a column of another type is still
  // reported as a wrong type.
  switch (ref->type) {
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_HUGEINT:
      break;
    default:
      return std::unexpected(wrong_type(*impl_, column, "an integer"));
  }
  if (!ref->valid) return std::nullopt;
  switch (ref->type) {
    case DUCKDB_TYPE_TINYINT:
      return static_cast<std::int64_t>(at<std::int8_t>(*ref));
    case DUCKDB_TYPE_SMALLINT:
      return static_cast<std::int64_t>(at<std::int16_t>(*ref));
    case DUCKDB_TYPE_INTEGER:
      return static_cast<std::int64_t>(at<std::int32_t>(*ref));
    case DUCKDB_TYPE_BIGINT:
      return at<std::int64_t>(*ref);
    case DUCKDB_TYPE_UTINYINT:
      return static_cast<std::int64_t>(at<std::uint8_t>(*ref));
    case DUCKDB_TYPE_USMALLINT:
      return static_cast<std::int64_t>(at<std::uint16_t>(*ref));
    case DUCKDB_TYPE_UINTEGER:
      return static_cast<std::int64_t>(at<std::uint32_t>(*ref));
    case DUCKDB_TYPE_UBIGINT: {
      const auto v = at<std::uint64_t>(*ref);
      // The upper half of the unsigned range does not fit: 9223372036854775808 is refused.
      if (v > static_cast<std::uint64_t>(kMax)) return std::unexpected(too_big());
      return static_cast<std::int64_t>(v);
    }
    default: {  // HUGEINT: upper * 2^64 + lower
      const auto v = at<duckdb_hugeint>(*ref);
      // A value fits if its upper half only repeats the sign of the lower half. -1 has upper -1
      // and lower 2^64 - 1, whose top bit is set, so it fits and casts to -1. -2^63 - 1 has upper
      // -1 but lower 2^63 - 1, with the top bit clear, so it is refused.
      const bool fits_positive = v.upper == 0 && v.lower <= static_cast<std::uint64_t>(kMax);
      const bool fits_negative = v.upper == -1 && v.lower > static_cast<std::uint64_t>(kMax);
      if (!fits_positive && !fits_negative) return std::unexpected(too_big());
      return static_cast<std::int64_t>(v.lower);
    }
  }
}

std::expected<std::optional<bool>, errs::Error> Result::boolean(std::size_t row, std::size_t column) const {
  if (!impl_) return std::unexpected(errs::Error("the result was moved away"));
  auto ref = locate(*impl_, row, column);
  if (!ref) return std::unexpected(std::move(ref.error()));
  if (ref->type != DUCKDB_TYPE_BOOLEAN) return std::unexpected(wrong_type(*impl_, column, "BOOLEAN"));
  if (!ref->valid) return std::nullopt;
  return at<bool>(*ref);
}

// FLOAT is widened, which is exact. Integer and DECIMAL columns are refused, so the SQL must cast
// them.
std::expected<std::optional<double>, errs::Error> Result::float64(std::size_t row, std::size_t column) const {
  if (!impl_) return std::unexpected(errs::Error("the result was moved away"));
  auto ref = locate(*impl_, row, column);
  if (!ref) return std::unexpected(std::move(ref.error()));
  if (ref->type == DUCKDB_TYPE_DOUBLE) {
    if (!ref->valid) return std::nullopt;
    return at<double>(*ref);
  }
  if (ref->type == DUCKDB_TYPE_FLOAT) {
    if (!ref->valid) return std::nullopt;
    return static_cast<double>(at<float>(*ref));
  }
  return std::unexpected(wrong_type(*impl_, column, "DOUBLE"));
}

}  // namespace duck

// --- Stream -----------------------------------------------------------------

namespace duck {

// A column's type read out of DuckDB once, when a stream starts, and nested like the type itself.
// Reading DECIMAL values and rendering cells use it in place of DuckDB's type handles.
struct ColumnType {
  Type type = Type::Other;
  duckdb_type physical = DUCKDB_TYPE_INVALID;  // DuckDB's own id
  std::uint8_t scale = 0;                      // DECIMAL
  duckdb_type internal = DUCKDB_TYPE_INVALID;  // storage of DECIMAL and ENUM
  std::vector<std::string> labels;             // ENUM dictionary
  std::vector<std::string> names;              // STRUCT fields, UNION members
  std::vector<ColumnType> children;            // LIST/ARRAY element, MAP entry, STRUCT fields, UNION tag + members
  // Elements per row of an ARRAY; its rows lie one after another in the child vector.
  idx_t array_size = 0;
};

namespace {

// Ids without a counterpart become Type::Other, which render shows as "(?)" in place of a value.
Type type_of(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_SQLNULL:
      return Type::Null;
    case DUCKDB_TYPE_BOOLEAN:
      return Type::Boolean;
    case DUCKDB_TYPE_TINYINT:
      return Type::TinyInt;
    case DUCKDB_TYPE_SMALLINT:
      return Type::SmallInt;
    case DUCKDB_TYPE_INTEGER:
      return Type::Integer;
    case DUCKDB_TYPE_BIGINT:
      return Type::BigInt;
    case DUCKDB_TYPE_UTINYINT:
      return Type::UTinyInt;
    case DUCKDB_TYPE_USMALLINT:
      return Type::USmallInt;
    case DUCKDB_TYPE_UINTEGER:
      return Type::UInteger;
    case DUCKDB_TYPE_UBIGINT:
      return Type::UBigInt;
    case DUCKDB_TYPE_HUGEINT:
      return Type::HugeInt;
    case DUCKDB_TYPE_UHUGEINT:
      return Type::UHugeInt;
    case DUCKDB_TYPE_FLOAT:
      return Type::Float;
    case DUCKDB_TYPE_DOUBLE:
      return Type::Double;
    case DUCKDB_TYPE_DECIMAL:
      return Type::Decimal;
    case DUCKDB_TYPE_VARCHAR:
      return Type::Varchar;
    case DUCKDB_TYPE_BLOB:
      return Type::Blob;
    case DUCKDB_TYPE_DATE:
      return Type::Date;
    case DUCKDB_TYPE_TIME:
      return Type::Time;
    case DUCKDB_TYPE_TIME_NS:
      return Type::TimeNs;
    case DUCKDB_TYPE_TIME_TZ:
      return Type::TimeTz;
    case DUCKDB_TYPE_TIMESTAMP:
      return Type::Timestamp;
    case DUCKDB_TYPE_TIMESTAMP_S:
      return Type::TimestampS;
    case DUCKDB_TYPE_TIMESTAMP_MS:
      return Type::TimestampMs;
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return Type::TimestampNs;
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return Type::TimestampTz;
    case DUCKDB_TYPE_INTERVAL:
      return Type::Interval;
    case DUCKDB_TYPE_UUID:
      return Type::Uuid;
    case DUCKDB_TYPE_ENUM:
      return Type::Enum;
    case DUCKDB_TYPE_LIST:
      return Type::List;
    case DUCKDB_TYPE_STRUCT:
      return Type::Struct;
    case DUCKDB_TYPE_MAP:
      return Type::Map;
    case DUCKDB_TYPE_ARRAY:
      return Type::Array;
    case DUCKDB_TYPE_UNION:
      return Type::Union;
    case DUCKDB_TYPE_BIT:
      return Type::Bit;
    case DUCKDB_TYPE_BIGNUM:
      return Type::BigNum;
    default:
      return Type::Other;
  }
}

// Copies a string that DuckDB allocated and frees it; null gives an empty string.
std::string take_text(char* text) {
  std::string out = text ? text : "";
  if (text) duckdb_free(text);
  return out;
}

// Reads a logical type and its children; the handle is destroyed here.
ColumnType describe(duckdb_logical_type logical) {
  // Each recursive call gets a fresh child handle and destroys that one, so each handle is freed
  // once, by the call that received it.
  ColumnType c;
  c.physical = duckdb_get_type_id(logical);
  c.type = type_of(c.physical);
  switch (c.type) {
    case Type::Decimal:
      c.scale = duckdb_decimal_scale(logical);
      c.internal = duckdb_decimal_internal_type(logical);
      break;
    case Type::Enum: {
      c.internal = duckdb_enum_internal_type(logical);
      const uint32_t n = duckdb_enum_dictionary_size(logical);
      // The labels are kept in dictionary order, because a cell stores just the index.
      for (uint32_t i = 0; i < n; ++i) c.labels.push_back(take_text(duckdb_enum_dictionary_value(logical, i)));
      break;
    }
    case Type::List:
    case Type::Map:  // a list of STRUCT(key, value)
      c.children.push_back(describe(duckdb_list_type_child_type(logical)));
      break;
    case Type::Array:
      c.array_size = duckdb_array_type_array_size(logical);
      c.children.push_back(describe(duckdb_array_type_child_type(logical)));
      break;
    case Type::Struct: {
      const idx_t n = duckdb_struct_type_child_count(logical);
      for (idx_t i = 0; i < n; ++i) {
        c.names.push_back(take_text(duckdb_struct_type_child_name(logical, i)));
        c.children.push_back(describe(duckdb_struct_type_child_type(logical, i)));
      }
      break;
    }
    case Type::Union: {
      // Stored as a struct whose first field is the member's tag.
      ColumnType tag;
      tag.type = Type::UTinyInt;
      tag.physical = DUCKDB_TYPE_UTINYINT;
      // The tag takes child 0 and has no name, so names[i] belongs to children[i + 1].
      c.children.push_back(std::move(tag));
      const idx_t n = duckdb_union_type_member_count(logical);
      for (idx_t i = 0; i < n; ++i) {
        c.names.push_back(take_text(duckdb_union_type_member_name(logical, i)));
        c.children.push_back(describe(duckdb_union_type_member_type(logical, i)));
      }
      break;
    }
    default:
      break;
  }
  // The children above were read through this handle, so it goes last.
  duckdb_destroy_logical_type(&logical);
  return c;
}

// A missing mask means that the vector has no NULLs.
bool row_valid(duckdb_vector v, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(v);
  return validity == nullptr || duckdb_validity_row_is_valid(validity, row);
}

// An unchecked read: T must match the column's storage type.
template <typename T>
T cell(duckdb_vector v, idx_t row) {
  return static_cast<const T*>(duckdb_vector_get_data(v))[row];
}

// The view points into the vector, for a short text into the cell itself, so it is valid as long
// as the chunk. The cell is addressed in place, as a view into a copy would dangle.
std::string_view string_cell(duckdb_vector v, idx_t row) {
  auto* s = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v)) + row;
  return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
}

// Collects the digits from the last to the first and reverses them: 120 gives "0", "2", "1" and
// then "120". Zero is handled apart, since the loop would yield nothing.
std::string u128_digits(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {out.rbegin(), out.rend()};
}

// Joins the halves into one unsigned number and negates that in two's complement, so even the
// lowest value, -2^127, does not overflow. With upper -1 and lower 2^64 - 5, ~u + 1 is 5 and the
// text is "-5".
std::string i128_digits(Int128 v) {
  const auto u = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(v.upper)) << 64) | v.lower;
  if (v.upper < 0) return "-" + u128_digits(~u + 1);
  return u128_digits(u);
}

// Digits of `value` with `scale` of them after the point.
std::string decimal_digits(Int128 value, std::uint8_t scale) {
  // 12345 with scale 2 gives "123.45". For -5 with scale 2 the sign is set aside, "5" is padded
  // with 2 + 1 - 1 = 2 zeros to "005", the point makes it "0.05" and the sign returns: "-0.05".
  // The padding leaves at least one digit before the point.
  std::string digits = i128_digits(value);
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.erase(0, 1);
  if (scale > 0) {
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, ".");
  }
  return negative ? "-" + digits : digits;
}

// DuckDB stores a DECIMAL in the smallest integer that holds its width, so the storage type picks
// the read; what is not 16, 32 or 64 bits is a HUGEINT.
Int128 decimal_value(const ColumnType& c, duckdb_vector v, idx_t row) {
  // Extends the sign into the upper half: -3 becomes lower 2^64 - 3 and upper -1.
  auto widen = [](std::int64_t x) { return Int128{static_cast<std::uint64_t>(x), x < 0 ? -1 : 0}; };
  switch (c.internal) {
    case DUCKDB_TYPE_SMALLINT:
      return widen(cell<std::int16_t>(v, row));
    case DUCKDB_TYPE_INTEGER:
      return widen(cell<std::int32_t>(v, row));
    case DUCKDB_TYPE_BIGINT:
      return widen(cell<std::int64_t>(v, row));
    default: {
      const auto h = cell<duckdb_hugeint>(v, row);
      return Int128{h.lower, h.upper};
    }
  }
}

// Escapes quotes and backslashes, so that the end of the text can be told; other bytes pass
// unchanged.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::string uuid_text(Int128 v) {
  // DuckDB flips the top bit so that UUIDs sort as their texts do.
  const std::uint64_t upper = static_cast<std::uint64_t>(v.upper) ^ (std::uint64_t{1} << 63);
  // Each half is padded to 16 hex digits, so leading zeros stay and the cuts at 8, 12, 16 and 20
  // fall in the right places.
  const std::string hex = fmt::format("{:016x}{:016x}", upper, v.lower);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string bit_text(std::string_view bytes) {
  // The first byte counts the padding bits at the front of the second.
  if (bytes.empty()) return "";
  // For the bytes 03 F5, padding is 3: F5 is 11110101 and its first three bits are skipped, which
  // leaves "10101".
  const unsigned padding = static_cast<unsigned char>(bytes[0]);
  std::string out;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    for (int b = 7; b >= 0; --b) {
      if (i == 1 && static_cast<unsigned>(7 - b) < padding) continue;
      out.push_back(((static_cast<unsigned char>(bytes[i]) >> b) & 1) ? '1' : '0');
    }
  }
  return out;
}

// Writes a cell as its type name and value, such as INTEGER(5), and calls itself for nested types,
// so a list reads LIST([INTEGER(1), NULL]). The NULL check comes first, as the slot under a NULL
// has no meaningful value.
std::string render(const ColumnType& c, duckdb_vector v, idx_t row) {
  if (!row_valid(v, row)) return "NULL";
  const std::string_view name = name_of(c.type);
  switch (c.type) {
    case Type::Null:
      return "NULL";
    case Type::Boolean:
      return fmt::format("{}({})", name, cell<bool>(v, row));
    case Type::TinyInt:
      return fmt::format("{}({})", name, cell<std::int8_t>(v, row));
    case Type::SmallInt:
      return fmt::format("{}({})", name, cell<std::int16_t>(v, row));
    case Type::Integer:
      return fmt::format("{}({})", name, cell<std::int32_t>(v, row));
    // Times and timestamps are shown as the raw stored count, without conversion to a calendar
    // date; the type name tells the unit.
    case Type::BigInt:
    case Type::Timestamp:
    case Type::TimestampS:
    case Type::TimestampMs:
    case Type::TimestampNs:
    case Type::TimestampTz:
    case Type::Time:
    case Type::TimeNs:
      return fmt::format("{}({})", name, cell<std::int64_t>(v, row));
    case Type::UTinyInt:
      return fmt::format("{}({})", name, cell<std::uint8_t>(v, row));
    case Type::USmallInt:
      return fmt::format("{}({})", name, cell<std::uint16_t>(v, row));
    case Type::UInteger:
      return fmt::format("{}({})", name, cell<std::uint32_t>(v, row));
    case Type::UBigInt:
      return fmt::format("{}({})", name, cell<std::uint64_t>(v, row));
    case Type::HugeInt: {
      const auto h = cell<duckdb_hugeint>(v, row);
      return fmt::format("{}({})", name, i128_digits({h.lower, h.upper}));
    }
    case Type::UHugeInt: {
      const auto h = cell<duckdb_uhugeint>(v, row);
      return fmt::format("{}({})", name, u128_digits((static_cast<unsigned __int128>(h.upper) << 64) | h.lower));
    }
    case Type::Float:
      return fmt::format("{}({})", name, cell<float>(v, row));
    case Type::Double:
      return fmt::format("{}({})", name, cell<double>(v, row));
    case Type::Decimal:
      return fmt::format("{}({})", name, decimal_digits(decimal_value(c, v, row), c.scale));
    case Type::Varchar:
    case Type::Blob:
      return fmt::format("{}({})", name, quote_text(string_cell(v, row)));
    case Type::Bit:
      return fmt::format("{}({})", name, bit_text(string_cell(v, row)));
    case Type::BigNum: {
      std::string hex;
      for (unsigned char ch : string_cell(v, row)) hex += fmt::format("{:02x}", ch);
      return fmt::format("{}({})", name, hex);
    }
    case Type::Date:
      return fmt::format("{}({})", name, cell<std::int32_t>(v, row));
    case Type::TimeTz: {
      const auto parts = duckdb_from_time_tz(cell<duckdb_time_tz>(v, row));
      // 01:02:03.000004 gives ((1 * 60 + 2) * 60 + 3) * 1000000 + 4 = 3723000004. Starting from a
      // 64-bit hour keeps the whole product in 64 bits.
      const std::int64_t micros =
          ((std::int64_t{parts.time.hour} * 60 + parts.time.min) * 60 + parts.time.sec) * 1'000'000 + parts.time.micros;
      return fmt::format("{}(micros: {}, offset: {})", name, micros, parts.offset);
    }
    case Type::Interval: {
      const auto i = cell<duckdb_interval>(v, row);
      return fmt::format("{}(months: {}, days: {}, micros: {})", name, i.months, i.days, i.micros);
    }
    case Type::Uuid: {
      const auto h = cell<duckdb_hugeint>(v, row);
      return fmt::format("{}({})", name, uuid_text({h.lower, h.upper}));
    }
    case Type::Enum: {
      std::uint64_t index = 0;
      // The width of the stored index depends on the size of the dictionary; what is neither 8 nor
      // 16 bits is read as 32.
      switch (c.internal) {
        case DUCKDB_TYPE_UTINYINT:
          index = cell<std::uint8_t>(v, row);
          break;
        case DUCKDB_TYPE_USMALLINT:
          index = cell<std::uint16_t>(v, row);
          break;
        default:
          index = cell<std::uint32_t>(v, row);
          break;
      }
      const std::string label = index < c.labels.size() ? quote_text(c.labels[index]) : "?";
      return fmt::format("{}({}, {})", name, index, label);
    }
    case Type::List:
    case Type::Map: {
      // The elements of all rows share one child vector, and each row holds its range in it:
      // offset 3 and length 2 mean child rows 3 and 4.
      const auto entry = cell<duckdb_list_entry>(v, row);
      duckdb_vector child = duckdb_list_vector_get_child(v);
      std::string out = fmt::format("{}([", name);
      for (idx_t i = 0; i < entry.length; ++i) {
        if (i) out += ", ";
        out += render(c.children[0], child, entry.offset + i);
      }
      return out + "])";
    }
    case Type::Array: {
      duckdb_vector child = duckdb_array_vector_get_child(v);
      std::string out = fmt::format("{}([", name);
      for (idx_t i = 0; i < c.array_size; ++i) {
        if (i) out += ", ";
        // The rows have a fixed size, so no offsets are stored: with size 3, row 2 reads child
        // rows 6 to 8.
        out += render(c.children[0], child, row * c.array_size + i);
      }
      return out + "])";
    }
    case Type::Struct: {
      std::string out = fmt::format("{}(", name);
      for (idx_t i = 0; i < c.children.size(); ++i) {
        if (i) out += ", ";
        // The fields of a struct are vectors of the same length as the struct, so the row index is
        // passed on unchanged.
        out += c.names[i] + ": " + render(c.children[i], duckdb_struct_vector_get_child(v, i), row);
      }
      return out + ")";
    }
    case Type::Union: {
      // Tag 1 means names[1] and child 2, since the tag itself is child 0.
      const std::uint8_t tag = cell<std::uint8_t>(duckdb_struct_vector_get_child(v, 0), row);
      if (tag >= c.names.size()) return fmt::format("{}(?)", name);
      return fmt::format("{}({}: {})", name, c.names[tag],
                         render(c.children[tag + 1u], duckdb_struct_vector_get_child(v, tag + 1u), row));
    }
    case Type::Other:
      break;
  }
  return fmt::format("{}(?)", name);
}

}  // namespace

// The names used by render. The switch has no default label, so a compiler that warns of missing
// cases points here when a type is added.
std::string_view name_of(Type type) {
  switch (type) {
    case Type::Null:
      return "NULL";
    case Type::Boolean:
      return "BOOLEAN";
    case Type::TinyInt:
      return "TINYINT";
    case Type::SmallInt:
      return "SMALLINT";
    case Type::Integer:
      return "INTEGER";
    case Type::BigInt:
      return "BIGINT";
    case Type::UTinyInt:
      return "UTINYINT";
    case Type::USmallInt:
      return "USMALLINT";
    case Type::UInteger:
      return "UINTEGER";
    case Type::UBigInt:
      return "UBIGINT";
    case Type::HugeInt:
      return "HUGEINT";
    case Type::UHugeInt:
      return "UHUGEINT";
    case Type::Float:
      return "FLOAT";
    case Type::Double:
      return "DOUBLE";
    case Type::Decimal:
      return "DECIMAL";
    case Type::Varchar:
      return "VARCHAR";
    case Type::Blob:
      return "BLOB";
    case Type::Date:
      return "DATE";
    case Type::Time:
      return "TIME";
    case Type::TimeNs:
      return "TIME_NS";
    case Type::TimeTz:
      return "TIME WITH TIME ZONE";
    case Type::Timestamp:
      return "TIMESTAMP";
    case Type::TimestampS:
      return "TIMESTAMP_S";
    case Type::TimestampMs:
      return "TIMESTAMP_MS";
    case Type::TimestampNs:
      return "TIMESTAMP_NS";
    case Type::TimestampTz:
      return "TIMESTAMP WITH TIME ZONE";
    case Type::Interval:
      return "INTERVAL";
    case Type::Uuid:
      return "UUID";
    case Type::Enum:
      return "ENUM";
    case Type::List:
      return "LIST";
    case Type::Struct:
      return "STRUCT";
    case Type::Map:
      return "MAP";
    case Type::Array:
      return "ARRAY";
    case Type::Union:
      return "UNION";
    case Type::Bit:
      return "BIT";
    case Type::BigNum:
      return "BIGNUM";
    case Type::Other:
      break;
  }
  return "another type";
}

// Widens the narrow integer types to 64 bits. There is no check of type or NULL: a type without a
// case is read as a 64-bit slot, so it has to be one stored that way, such as BIGINT or TIMESTAMP.
std::int64_t Vector::int64(std::size_t row) const {
  switch (type_) {
    case Type::TinyInt:
      return static_cast<const std::int8_t*>(data_)[row];
    case Type::SmallInt:
      return static_cast<const std::int16_t*>(data_)[row];
    case Type::Integer:
      return static_cast<const std::int32_t*>(data_)[row];
    case Type::UTinyInt:
      return static_cast<const std::uint8_t*>(data_)[row];
    case Type::USmallInt:
      return static_cast<const std::uint16_t*>(data_)[row];
    case Type::UInteger:
      return static_cast<const std::uint32_t*>(data_)[row];
    default:
      return static_cast<const std::int64_t*>(data_)[row];
  }
}

// The counterpart for unsigned columns, under the same preconditions; the default case is for
// UBIGINT.
std::uint64_t Vector::uint64(std::size_t row) const {
  switch (type_) {
    case Type::UTinyInt:
      return static_cast<const std::uint8_t*>(data_)[row];
    case Type::USmallInt:
      return static_cast<const std::uint16_t*>(data_)[row];
    case Type::UInteger:
      return static_cast<const std::uint32_t*>(data_)[row];
    default:
      return static_cast<const std::uint64_t*>(data_)[row];
  }
}

// The view lies in the stream's current chunk and ends with the next call of next().
std::string_view Vector::bytes(std::size_t row) const { return string_cell(static_cast<duckdb_vector>(vector_), row); }

// For DECIMAL columns with a valid cell, as the scale and storage come from the column's
// description.
std::string Vector::decimal_text(std::size_t row) const {
  return decimal_digits(decimal_value(*column_, static_cast<duckdb_vector>(vector_), row), column_->scale);
}

// Can be called for any type and for NULL cells, which render handles itself.
std::string Vector::diagnostic(std::size_t row) const {
  return render(*column_, static_cast<duckdb_vector>(vector_), row);
}

// A running statement and its current chunk. One chunk is held at a time, so memory use does not
// grow with the rows already read.
struct Stream::Impl {
  std::shared_ptr<ConnectionState> connection;
  duckdb_result result{};
  // Set once the statement has started; it tells the destructor that there is a result to destroy.
  bool open = false;
  std::vector<std::string> columns;
  // The vectors point at these elements, so the list must not change its size once they are set
  // up.
  std::vector<ColumnType> types;
  duckdb_data_chunk chunk = nullptr;
  std::size_t rows = 0;
  bool ended = false;  // DuckDB is not asked again after the last chunk
  // One per column, with type and description set once and the data pointers renewed for every
  // chunk.
  std::vector<Vector> vectors;

  // The chunk is freed before the result, and both before the connection, which as a member is
  // released after this body.
  ~Impl() {
    if (chunk) duckdb_destroy_data_chunk(&chunk);
    if (open) duckdb_destroy_result(&result);
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

std::size_t Stream::column_count() const { return impl_ ? impl_->columns.size() : 0; }

const std::vector<std::string>& Stream::columns() const {
  static const std::vector<std::string> none;
  return impl_ ? impl_->columns : none;
}

// An index out of range throws std::out_of_range; the stream must not have been moved away.
Type Stream::type(std::size_t column) const { return impl_->types.at(column).type; }

// Moves to the next chunk with rows: true when there is one, false at the end, an error if the
// statement failed on the way. The previous chunk is freed first, so views and pointers taken from
// it are invalid after this call, whatever it returns.
std::expected<bool, errs::Error> Stream::next() {
  if (!impl_) return std::unexpected(errs::Error("the stream was moved away"));
  Impl& s = *impl_;
  if (s.chunk) duckdb_destroy_data_chunk(&s.chunk);
  s.chunk = nullptr;
  s.rows = 0;
  if (s.ended) return false;
  while (true) {
    s.chunk = duckdb_fetch_chunk(s.result);
    if (!s.chunk) {
      // The end, or a failure of the statement while it ran.
      s.ended = true;
      if (duckdb_result_error(&s.result) != nullptr) return std::unexpected(result_failure(s.result));
      return false;
    }
    s.rows = duckdb_data_chunk_get_size(s.chunk);
    // An empty chunk is not the end, so it is dropped and the next one is fetched; callers see at
    // least one row after a true.
    if (s.rows > 0) break;
    duckdb_destroy_data_chunk(&s.chunk);
  }
  // Each chunk has vectors of its own, so the pointers of the last one cannot be reused.
  for (std::size_t c = 0; c < s.columns.size(); ++c) {
    Vector& v = s.vectors[c];
    duckdb_vector vector = duckdb_data_chunk_get_vector(s.chunk, c);
    v.vector_ = vector;
    v.data_ = duckdb_vector_get_data(vector);
    v.validity_ = duckdb_vector_get_validity(vector);
  }
  return true;
}

std::size_t Stream::rows() const { return impl_ ? impl_->rows : 0; }

const Vector& Stream::column(std::size_t column) const { return impl_->vectors.at(column); }

// Passes the stream's current chunk to DuckDB as it is, without going through single cells. The
// appender's own rows go first to keep the order. Before the first next() and after the end there
// is no chunk, and the call succeeds without adding any rows from the stream.
std::expected<void, errs::Error> Appender::append(const Stream& stream) {
  if (auto r = impl_->hand_over(*impl_->rows); !r) return r;
  if (!stream.impl_ || !stream.impl_->chunk) return {};
  if (duckdb_append_data_chunk(impl_->appender, stream.impl_->chunk) == DuckDBError) {
    return std::unexpected(impl_->appender_error("DuckDB refused the appended rows"));
  }
  return {};
}

// Common start of both stream forms. With `run_first` the statement runs to its end before this
// returns, so its failures show up here; otherwise it runs as chunks are fetched, and next() can
// still fail halfway.
std::expected<Stream, errs::Error> Prepared::started(bool run_first) {
  if (!impl_) return std::unexpected(errs::Error("the prepared statement was moved away"));
  if (impl_->bind_error) return std::unexpected(*impl_->bind_error);
  auto s = std::make_unique<Stream::Impl>();
  s->connection = impl_->connection;
  const duckdb_state state = run_first ? duckdb_execute_prepared(impl_->stmt, &s->result)
                                       : duckdb_execute_prepared_streaming(impl_->stmt, &s->result);
  if (state == DuckDBError) {
    errs::Error e = result_failure(s->result);
    // `open` is still false, so the destructor would not free the failed result; it is done here.
    duckdb_destroy_result(&s->result);
    return std::unexpected(std::move(e));
  }
  s->open = true;
  const idx_t n = duckdb_column_count(&s->result);
  s->columns.reserve(n);
  s->types.reserve(n);
  for (idx_t c = 0; c < n; ++c) {
    const char* name = duckdb_column_name(&s->result, c);
    s->columns.emplace_back(name ? name : "");
    // describe takes over the logical type handle and destroys it.
    s->types.push_back(describe(duckdb_column_logical_type(&s->result, c)));
  }
  s->vectors.resize(n);
  // Done after the types are complete, since growing that list would move its elements. Impl sits
  // on the heap, so these addresses also survive a move of the Stream.
  for (idx_t c = 0; c < n; ++c) {
    s->vectors[c].type_ = s->types[c].type;
    s->vectors[c].column_ = &s->types[c];
  }
  return Stream(std::move(s));
}

std::expected<Stream, errs::Error> Prepared::stream() { return started(false); }

std::expected<Stream, errs::Error> Prepared::stream_after_run() { return started(true); }

}  // namespace duck
