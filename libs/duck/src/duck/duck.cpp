#include "duck/duck.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <duckdb.h>
#include <fmt/format.h>

namespace duck {

std::string_view library_version() { return duckdb_library_version(); }

struct Database::Handle {
  duckdb_database db = nullptr;
  ~Handle() {
    if (db) duckdb_close(&db);
  }
};

struct ConnectionState {
  std::shared_ptr<Database> database;  // keeps the database open while this connection lives
  duckdb_connection conn = nullptr;
  ~ConnectionState() {
    if (conn) duckdb_disconnect(&conn);
  }
};

struct Prepared::Impl {
  std::shared_ptr<ConnectionState> connection;
  duckdb_prepared_statement stmt = nullptr;
  std::optional<errs::Error> bind_error;  // the first refused bind, reported by execute
  ~Impl() {
    if (stmt) duckdb_destroy_prepare(&stmt);
  }
};

struct Result::Impl {
  // The chunks are allocated by the database's buffer manager, so the
  // connection (and with it the database) stays open until they are freed.
  std::shared_ptr<ConnectionState> connection;
  std::vector<std::string> columns;
  std::vector<duckdb_type> types;
  std::vector<duckdb_data_chunk> chunks;
  std::vector<std::size_t> starts;  // first row of each chunk
  std::size_t rows = 0;
  ~Impl() {
    for (auto& c : chunks) duckdb_destroy_data_chunk(&c);
  }
};

struct Chunk::Impl {
  std::shared_ptr<const std::vector<duckdb_type>> types;
  duckdb_data_chunk chunk = nullptr;
  std::vector<duckdb_vector> vectors;  // of `chunk`, fetched again after each reset
  std::vector<void*> data;
  std::vector<uint64_t*> validity;  // writable masks, made on the first NULL of a chunk
  idx_t capacity = 0;
  idx_t rows = 0;        // complete rows
  std::size_t cell = 0;  // the next cell of the row being written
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
  void fetch_vectors() {
    for (std::size_t c = 0; c < columns(); ++c) {
      vectors[c] = duckdb_data_chunk_get_vector(chunk, c);
      data[c] = duckdb_vector_get_data(vectors[c]);
      validity[c] = nullptr;
    }
    block = 0;
    used = 0;
  }
  void reset() {
    duckdb_data_chunk_reset(chunk);
    rows = 0;
    cell = 0;
    row_error.reset();
    fetch_vectors();
  }
  // Room for `size` bytes that stay put until the chunk is reset.
  char* room(std::size_t size) {
    if (size > kBlockBytes) {
      // A text larger than a block gets a block of its own, kept apart.
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(block), std::make_unique<char[]>(size));
      return blocks[block++].get();
    }
    if (block < blocks.size() && used + size > kBlockBytes) {
      ++block;
      used = 0;
    }
    if (block == blocks.size()) blocks.push_back(std::make_unique<char[]>(kBlockBytes));
    char* at = blocks[block].get() + used;
    used += size;
    return at;
  }
  // The slot of the next cell when the column has type `want`, else none
  // (and the row's error is set).
  std::optional<std::size_t> slot(duckdb_type want, std::string_view what);
  void refuse(duckdb_type want, std::string_view what);
  void put_text(std::string_view value, bool copy);
  void put_null();
  std::expected<void, errs::Error> end_row();
};

struct Appender::Impl {
  std::shared_ptr<ConnectionState> connection;
  duckdb_appender appender = nullptr;
  std::shared_ptr<const std::vector<duckdb_type>> types;
  std::vector<duckdb_logical_type> logical;
  std::unique_ptr<Chunk::Impl> rows;  // the chunk of the row-by-row calls

  ~Impl() {
    rows.reset();
    for (auto& l : logical) duckdb_destroy_logical_type(&l);
    if (appender) duckdb_appender_destroy(&appender);
  }
  std::expected<std::unique_ptr<Chunk::Impl>, errs::Error> make_chunk() const;
  errs::Error appender_error(std::string_view fallback) const;
  std::expected<void, errs::Error> hand_over(Chunk::Impl& chunk);
};

namespace {

errs::Error closed_error() { return errs::Error("the DuckDB connection is closed"); }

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
std::expected<std::unique_ptr<Result::Impl>, errs::Error> take_result(
    duckdb_state state, duckdb_result& result, const std::shared_ptr<ConnectionState>& connection) {
  if (state == DuckDBError) {
    const char* text = duckdb_result_error(&result);
    std::string message = text ? text : "DuckDB query failed";
    ErrorKind kind = ErrorKind::Other;
    switch (duckdb_result_error_type(&result)) {
      case DUCKDB_ERROR_OUT_OF_MEMORY:
        kind = ErrorKind::OutOfMemory;
        break;
      case DUCKDB_ERROR_INTERRUPT:
        kind = ErrorKind::Interrupted;
        break;
      default:
        break;
    }
    errs::Error e = kind == ErrorKind::Other ? errs::Error(std::move(message))
                                             : errs::Error::with(DuckFault{kind}, std::move(message));
    duckdb_destroy_result(&result);
    return std::unexpected(std::move(e));
  }
  auto impl = std::make_unique<Result::Impl>();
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
    if (size == 0) {
      duckdb_destroy_data_chunk(&chunk);
      continue;
    }
    impl->starts.push_back(impl->rows);
    impl->chunks.push_back(chunk);
    impl->rows += size;
  }
  duckdb_destroy_result(&result);
  return impl;
}

struct CellRef {
  duckdb_vector vector;
  idx_t row;  // within the chunk
  duckdb_type type;
  bool valid;
};

std::expected<CellRef, errs::Error> locate(const Result::Impl& impl, std::size_t row, std::size_t column) {
  if (column >= impl.columns.size()) {
    return std::unexpected(
        errs::Error(fmt::format("column {} is out of range: the result has {} columns", column, impl.columns.size())));
  }
  if (row >= impl.rows) {
    return std::unexpected(errs::Error(fmt::format("row {} is out of range: the result has {} rows", row, impl.rows)));
  }
  const auto it = std::upper_bound(impl.starts.begin(), impl.starts.end(), row);
  const std::size_t chunk_index = static_cast<std::size_t>(it - impl.starts.begin()) - 1;
  duckdb_data_chunk chunk = impl.chunks[chunk_index];
  CellRef ref{};
  ref.vector = duckdb_data_chunk_get_vector(chunk, column);
  ref.row = row - impl.starts[chunk_index];
  ref.type = impl.types[column];
  uint64_t* validity = duckdb_vector_get_validity(ref.vector);
  ref.valid = validity == nullptr || duckdb_validity_row_is_valid(validity, ref.row);
  return ref;
}

errs::Error wrong_type(const Result::Impl& impl, std::size_t column, std::string_view wanted) {
  return errs::Error(fmt::format("column {} (\"{}\") is {}, not {}", column, impl.columns[column],
                                 type_name(impl.types[column]), wanted));
}

template <typename T>
T at(const CellRef& ref) {
  return static_cast<const T*>(duckdb_vector_get_data(ref.vector))[ref.row];
}

}  // namespace

ErrorKind kind(const errs::Error& error) {
  const auto* fault = error.find<DuckFault>();
  return fault ? fault->kind : ErrorKind::Other;
}

// --- Config, Database ------------------------------------------------------

Config& Config::set(std::string name, std::string value) {
  options_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Database::~Database() = default;

std::expected<std::shared_ptr<Database>, errs::Error> Database::open(const std::filesystem::path& path,
                                                                     const Config& config) {
  duckdb_config cfg = nullptr;
  if (duckdb_create_config(&cfg) == DuckDBError) {
    return std::unexpected(errs::Error("DuckDB could not make a configuration"));
  }
  struct ConfigGuard {
    duckdb_config& c;
    ~ConfigGuard() { duckdb_destroy_config(&c); }
  } guard{cfg};
  for (const auto& [name, value] : config.options()) {
    if (duckdb_set_config(cfg, name.c_str(), value.c_str()) == DuckDBError) {
      return std::unexpected(errs::Error(fmt::format("DuckDB does not accept the option {} = {}", name, value)));
    }
  }
  const std::string file = path.string();
  auto handle = std::make_unique<Handle>();
  char* error = nullptr;
  if (duckdb_open_ext(file.empty() ? nullptr : file.c_str(), &handle->db, cfg, &error) == DuckDBError) {
    errs::Error e(error ? error : "DuckDB could not open the database");
    if (error) duckdb_free(error);
    handle->db = nullptr;
    return std::unexpected(std::move(e));
  }
  std::shared_ptr<Database> db(new Database());
  db->handle_ = std::move(handle);
  return db;
}

// --- Connection -------------------------------------------------------------

std::expected<Connection, errs::Error> Connection::connect(std::shared_ptr<Database> database) {
  if (!database || !database->handle_ || !database->handle_->db) {
    return std::unexpected(errs::Error("no open DuckDB database to connect to"));
  }
  auto state = std::make_shared<ConnectionState>();
  if (duckdb_connect(database->handle_->db, &state->conn) == DuckDBError) {
    state->conn = nullptr;
    return std::unexpected(errs::Error("DuckDB could not open a connection to the database"));
  }
  state->database = std::move(database);
  return Connection(std::move(state));
}

std::expected<Connection, errs::Error> Connection::clone() const {
  if (!state_) return std::unexpected(closed_error());
  return connect(state_->database);
}

std::expected<Result, errs::Error> Connection::query(std::string_view sql) {
  if (!state_) return std::unexpected(closed_error());
  const std::string text(sql);
  duckdb_result result;
  const duckdb_state st = duckdb_query(state_->conn, text.c_str(), &result);
  auto impl = take_result(st, result, state_);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return Result(std::move(*impl));
}

std::expected<Prepared, errs::Error> Connection::prepare(std::string_view sql) {
  if (!state_) return std::unexpected(closed_error());
  const std::string text(sql);
  auto impl = std::make_unique<Prepared::Impl>();
  impl->connection = state_;
  if (duckdb_prepare(state_->conn, text.c_str(), &impl->stmt) == DuckDBError) {
    const char* error = impl->stmt ? duckdb_prepare_error(impl->stmt) : nullptr;
    return std::unexpected(errs::Error(error ? error : "DuckDB could not prepare the statement"));
  }
  return Prepared(std::move(impl));
}

std::expected<Appender, errs::Error> Connection::appender(std::string_view catalog, std::string_view schema,
                                                          std::string_view table) {
  if (!state_) return std::unexpected(closed_error());
  auto impl = std::make_unique<Appender::Impl>();
  impl->connection = state_;
  const std::string c(catalog), s(schema), t(table);
  if (duckdb_appender_create_ext(state_->conn, c.c_str(), s.c_str(), t.c_str(), &impl->appender) == DuckDBError) {
    errs::Error e = impl->appender ? impl->appender_error("DuckDB could not make an appender")
                                   : errs::Error("DuckDB could not make an appender");
    return std::unexpected(std::move(e));
  }
  const idx_t n = duckdb_appender_column_count(impl->appender);
  std::vector<duckdb_type> types(n);
  impl->logical.resize(n);
  for (idx_t i = 0; i < n; ++i) {
    impl->logical[i] = duckdb_appender_column_type(impl->appender, i);
    types[i] = duckdb_get_type_id(impl->logical[i]);
  }
  impl->types = std::make_shared<const std::vector<duckdb_type>>(std::move(types));
  auto rows = impl->make_chunk();
  if (!rows) return std::unexpected(std::move(rows.error()));
  impl->rows = std::move(*rows);
  return Appender(std::move(impl));
}

void Connection::interrupt() {
  if (state_ && state_->conn) duckdb_interrupt(state_->conn);
}

Interrupter Connection::interrupter() const {
  Interrupter i;
  i.state_ = state_;
  return i;
}

void Interrupter::interrupt() const {
  if (auto state = state_.lock(); state && state->conn) duckdb_interrupt(state->conn);
}

// --- Prepared ---------------------------------------------------------------

Prepared::Prepared(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;
Prepared::~Prepared() = default;

namespace {

// `refused` words the failure when DuckDB gives no text of its own (it gives
// one for an index out of range, none for a text that is not UTF-8).
template <typename Bind>
void bind_with(Prepared::Impl* impl, std::size_t index, std::string_view refused, Bind&& bind) {
  if (!impl || impl->bind_error) return;
  if (bind(impl->stmt, static_cast<idx_t>(index)) == DuckDBError) {
    const char* text = duckdb_prepare_error(impl->stmt);
    impl->bind_error = errs::Error(text ? std::string(text) : fmt::format("parameter {}: {}", index, refused));
  }
}

}  // namespace

Prepared& Prepared::bind_text(std::size_t index, std::string_view value) {
  bind_with(impl_.get(), index, "DuckDB refused the text (it is not valid UTF-8)",
            [&](duckdb_prepared_statement s, idx_t i) {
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
  if (cell >= columns()) {
    row_error = errs::Error(fmt::format("the row has more cells than the table's {} columns", columns()));
  } else {
    row_error = errs::Error(fmt::format("cell {} is {}, but the column is {}", cell, what, type_name((*types)[cell])));
  }
}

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
  if (value.size() > std::numeric_limits<uint32_t>::max()) {
    row_error = errs::Error("a text longer than 4 GiB cannot be appended");
    return;
  }
  duckdb_string_t& s = static_cast<duckdb_string_t*>(data[*c])[rows];
  s = duckdb_string_t{};
  s.value.inlined.length = static_cast<uint32_t>(value.size());
  if (value.size() <= sizeof(s.value.inlined.inlined)) {
    if (!value.empty()) std::memcpy(s.value.inlined.inlined, value.data(), value.size());
    return;
  }
  std::memcpy(s.value.pointer.prefix, value.data(), sizeof(s.value.pointer.prefix));
  if (copy) {
    char* at = room(value.size());
    std::memcpy(at, value.data(), value.size());
    s.value.pointer.ptr = at;
  } else {
    s.value.pointer.ptr = const_cast<char*>(value.data());
  }
}

void Chunk::Impl::put_null() {
  if (auto c = slot(DUCKDB_TYPE_INVALID, "NULL")) {
    uint64_t*& mask = validity[*c];
    if (!mask) {
      duckdb_vector_ensure_validity_writable(vectors[*c]);
      mask = duckdb_vector_get_validity(vectors[*c]);
    }
    duckdb_validity_set_row_invalid(mask, rows);
  }
}

std::expected<void, errs::Error> Chunk::Impl::end_row() {
  if (!row_error && cell != columns()) {
    row_error = errs::Error(fmt::format("the row has {} cells, but the table has {} columns", cell, columns()));
  }
  if (!row_error && rows == capacity) row_error = errs::Error("the chunk is full");
  cell = 0;
  if (row_error) {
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

Chunk& Chunk::text(std::string_view value) {
  impl_->put_text(value, true);
  return *this;
}

Chunk& Chunk::kept_text(std::string_view value) {
  impl_->put_text(value, false);
  return *this;
}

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

errs::Error Appender::Impl::appender_error(std::string_view fallback) const {
  duckdb_error_data data = duckdb_appender_error_data(appender);
  const char* text = data ? duckdb_error_data_message(data) : nullptr;
  std::string message = text && *text ? std::string(text) : std::string(fallback);
  const duckdb_error_type type = data ? duckdb_error_data_error_type(data) : DUCKDB_ERROR_INVALID;
  if (data) duckdb_destroy_error_data(&data);
  if (type == DUCKDB_ERROR_OUT_OF_MEMORY)
    return errs::Error::with(DuckFault{ErrorKind::OutOfMemory}, std::move(message));
  return errs::Error(std::move(message));
}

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
  chunk->capacity = duckdb_vector_size();
  chunk->fetch_vectors();
  return chunk;
}

std::expected<void, errs::Error> Appender::Impl::hand_over(Chunk::Impl& chunk) {
  if (chunk.rows == 0) {
    chunk.reset();
    return {};
  }
  duckdb_data_chunk_set_size(chunk.chunk, chunk.rows);
  const bool failed = duckdb_append_data_chunk(appender, chunk.chunk) == DuckDBError;
  chunk.reset();
  if (failed) return std::unexpected(appender_error("DuckDB refused the appended rows"));
  return {};
}

Appender::Appender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Appender::Appender(Appender&&) noexcept = default;
Appender& Appender::operator=(Appender&&) noexcept = default;
Appender::~Appender() = default;

Appender& Appender::text(std::string_view value) {
  impl_->rows->put_text(value, true);
  return *this;
}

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

Appender& Appender::null() {
  impl_->rows->put_null();
  return *this;
}

std::expected<void, errs::Error> Appender::end_row() {
  if (auto r = impl_->rows->end_row(); !r) return r;
  if (impl_->rows->rows == impl_->rows->capacity) return impl_->hand_over(*impl_->rows);
  return {};
}

std::expected<Chunk, errs::Error> Appender::chunk() const {
  auto made = impl_->make_chunk();
  if (!made) return std::unexpected(std::move(made.error()));
  return Chunk(std::move(*made));
}

std::expected<void, errs::Error> Appender::append(Chunk& chunk) {
  // The rows given one by one so far go first, so that the order holds.
  if (auto r = impl_->hand_over(*impl_->rows); !r) {
    chunk.impl_->reset();
    return r;
  }
  return impl_->hand_over(*chunk.impl_);
}

std::expected<void, errs::Error> Appender::flush() {
  Chunk::Impl& rows = *impl_->rows;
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

const std::vector<std::string>& Result::columns() const {
  static const std::vector<std::string> none;
  return impl_ ? impl_->columns : none;
}

std::size_t Result::row_count() const { return impl_ ? impl_->rows : 0; }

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

std::expected<std::optional<std::int64_t>, errs::Error> Result::int64(std::size_t row, std::size_t column) const {
  if (!impl_) return std::unexpected(errs::Error("the result was moved away"));
  auto ref = locate(*impl_, row, column);
  if (!ref) return std::unexpected(std::move(ref.error()));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  auto too_big = [&] {
    return errs::Error(fmt::format("column {} (\"{}\") holds a value that does not fit a 64-bit integer in row {}",
                                   column, impl_->columns[column], row));
  };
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
      if (v > static_cast<std::uint64_t>(kMax)) return std::unexpected(too_big());
      return static_cast<std::int64_t>(v);
    }
    default: {  // HUGEINT: upper * 2^64 + lower
      const auto v = at<duckdb_hugeint>(*ref);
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
