// duck/duck.hpp: a small RAII layer over DuckDB's C API.
//
//   duck::Config config;
//   config.set("threads", "2").set("max_memory", "512MiB");
//   auto db = duck::Database::open("warehouse.duckdb", config);
//   auto conn = duck::Connection::connect(*db);
//   auto names = conn->prepare("SELECT name FROM t WHERE id = ?");
//   auto result = names->bind_int64(1, 7).execute();
//   auto name = result->text(0, 0);  // std::optional<std::string>, or an error
//
//   auto rows = conn->prepare("SELECT id, name FROM t")->stream();  // chunk by chunk
//   while (*rows->next())
//     for (std::size_t r = 0; r < rows->rows(); ++r) use(rows->column(0).int64(r));
//
// Ownership: a Database is owned by shared pointers; every Connection holds
// one, so the database file closes when the last connection (and the last
// statement or result made from it) goes. A Prepared statement and a Result
// keep their connection open for as long as they live.
//
// Threads: a Connection, its statements and its results are used by one
// thread at a time. `Connection::interrupt` and `Interrupter::interrupt` are
// the exceptions: any thread may call them while another thread runs a
// statement on the connection. Separate connections to one database run in
// parallel; DuckDB coordinates them.
//
// Errors: every failure is an errs::Error whose message is DuckDB's own error
// text, unchanged ("INTERRUPT Error: Interrupted!"). A statement that ran out
// of memory, was interrupted, found no room on the disk or met a database
// DuckDB has stopped also carries that kind (`duck::kind`), taken from
// DuckDB's error type (and for a full disk its I/O text), so callers need not
// read the text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"

namespace duck {

// The failures callers treat apart; everything else is Other.
//  - DiskFull: a write of the database or its log found no space left on the
//    device; the database goes on once there is room.
//  - Invalidated: a fatal error (a checkpoint that could not be written, say)
//    stopped the database; every later statement on any of its connections
//    fails until it is opened again.
enum class ErrorKind { Other, OutOfMemory, Interrupted, DiskFull, Invalidated };

// The payload of a classified DuckDB error.
struct DuckFault {
  ErrorKind kind = ErrorKind::Other;
};

// The kind of the first classified DuckDB failure in the chain, or Other.
ErrorKind kind(const errs::Error& error);

// The kind a DuckDB error text names by its leading type ("FATAL Error: …",
// "IO Error: … No space left on device"), for a caller that kept only the
// text; words further in (a quoted name, say) never count.
ErrorKind kind_of_text(std::string_view text);

// The version of the DuckDB library loaded at run time, as it names itself
// ("v1.5.5").
std::string_view library_version();

// Options set before the database opens, in the order given (DuckDB's names,
// for example "max_memory", "threads", "temp_directory",
// "enable_external_access", "autoload_known_extensions").
class Config {
 public:
  Config& set(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& options() const { return options_; }

 private:
  std::vector<std::pair<std::string, std::string>> options_;
};

// The text DuckDB reads as `path` itself, for a database file or a
// "temp_directory": DuckDB reads a leading "~" as the home folder, so a
// relative path that starts with one is written from the current folder
// ("./~/ws"), where the file system has it.
std::string file_name(const std::filesystem::path& path);

class Database {
 public:
  // Opens (creating when missing) the database file; an empty path or
  // ":memory:" opens an in-memory database. Fails with DuckDB's text when an
  // option is unknown or its value is refused, or when the file cannot be
  // opened; and at once for a path that holds a "?", under which DuckDB
  // would keep the database's log in another folder.
  static std::expected<std::shared_ptr<Database>, errs::Error> open(const std::filesystem::path& path,
                                                                    const Config& config = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  struct Handle;  // the C handle, defined in duck.cpp

 private:
  Database() = default;
  friend class Connection;
  std::unique_ptr<Handle> handle_;
};

class Result;
class Stream;
class Prepared;
class Appender;
class Chunk;
struct ConnectionState;  // the C handle of one connection, defined in duck.cpp

// Interrupts the statement running on a connection, from any thread. It
// does nothing once the connection has closed, so it may outlive it.
class Interrupter {
 public:
  void interrupt() const;

 private:
  friend class Connection;
  std::weak_ptr<ConnectionState> state_;
};

// The row function of a scalar function over texts: the row's arguments
// (none for a NULL) to its result (none for NULL). DuckDB may call it from
// several of its threads at once; it must not throw.
using TextFunction = std::function<std::optional<std::string>(std::span<const std::optional<std::string_view>>)>;

class Connection {
 public:
  static std::expected<Connection, errs::Error> connect(std::shared_ptr<Database> database);

  // A new, independent connection to the same open database.
  std::expected<Connection, errs::Error> clone() const;

  // Runs one or more statements separated by semicolons; the result is that
  // of the last one. A text holding a NUL byte is refused with a sentence
  // before DuckDB sees it (it would read the statement cut short there), by
  // `prepare` too.
  std::expected<Result, errs::Error> query(std::string_view sql);
  std::expected<Prepared, errs::Error> prepare(std::string_view sql);
  // An appender that adds rows to the table `catalog`.`schema`.`table`
  // ("temp", "main" for a temporary table); the names are taken as they
  // are, never read as SQL (a name holding a NUL byte is refused).
  std::expected<Appender, errs::Error> appender(std::string_view catalog, std::string_view schema,
                                                std::string_view table);
  // Adds the scalar function `name` of `arity` VARCHAR arguments and a
  // VARCHAR result to the database's catalog, as a set of that one
  // overload; NULL arguments are passed on to `fn`, not answered NULL. A
  // name the catalog has already is refused by DuckDB.
  std::expected<void, errs::Error> register_text_function(std::string_view name, std::size_t arity, TextFunction fn);

  // Makes `name(VARCHAR) -> VARCHAR` call `fn` on each row's text: a NULL
  // row and a row `fn` gives none for are NULL. It lives in the database's
  // catalog, so every connection of the database sees it; a name that is
  // there already is left as it is. `fn` must not throw.
  using UnaryTextFunction = std::optional<std::string> (*)(std::string_view);
  std::expected<void, errs::Error> register_text_function(std::string_view name, UnaryTextFunction fn);

  // Stops the statement running now, if any; a statement that starts later
  // is not affected. Safe from any thread.
  void interrupt();
  Interrupter interrupter() const;

  // False only for a moved-from connection.
  bool is_open() const { return state_ != nullptr; }

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;  // closes the connection unless a statement or result still holds it

 private:
  explicit Connection(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}
  std::shared_ptr<ConnectionState> state_;
};

// A prepared statement. Parameters are numbered from 1. The bind calls
// chain; the first refused bind (an index out of range, a text that is not
// UTF-8) is kept and returned by every later `execute`, which then runs
// nothing. Bindings stay in place between executions.
class Prepared {
 public:
  Prepared& bind_text(std::size_t index, std::string_view value);
  Prepared& bind_int64(std::size_t index, std::int64_t value);
  Prepared& bind_double(std::size_t index, double value);
  Prepared& bind_bool(std::size_t index, bool value);
  Prepared& bind_null(std::size_t index);
  std::size_t parameter_count() const;

  std::expected<Result, errs::Error> execute();
  // Runs the statement and reads its answer chunk by chunk.
  std::expected<Stream, errs::Error> stream();
  // Runs the statement to its end first, then reads its answer chunk by
  // chunk as `stream` does, in the same order; DuckDB holds the whole answer
  // until the stream has gone. A statement whose rows keep the table's order
  // (a scan and filter, say) streams on one thread; run this way it runs on
  // all of the database's threads. Failures come from here, not from `next`.
  std::expected<Stream, errs::Error> stream_after_run();

  Prepared(Prepared&&) noexcept;
  Prepared& operator=(Prepared&&) noexcept;
  ~Prepared();

  struct Impl;

 private:
  friend class Connection;
  std::expected<Stream, errs::Error> started(bool run_first);
  explicit Prepared(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Rows for one table in DuckDB's own column layout, built apart from the
// appender that hands them over, so that several threads can each fill a
// chunk of their own while one thread appends. Each row gives one cell per
// column of the table, in column order, through the cell call of the
// column's type: `text` for VARCHAR, `int64` for BIGINT, `float64` for
// DOUBLE, `null` for any; then `end_row`. A cell of the wrong type or count
// is kept as the error of the next `end_row`, and the row is not added. A
// chunk holds `capacity()` rows; `end_row` on a full chunk fails.
class Chunk {
 public:
  Chunk& text(std::string_view value);
  // The same without copying: the text must stay valid and unchanged until
  // the chunk has been appended (or has gone).
  Chunk& kept_text(std::string_view value);
  Chunk& int64(std::int64_t value);
  Chunk& float64(double value);
  Chunk& null();
  std::expected<void, errs::Error> end_row();

  std::size_t rows() const;
  std::size_t capacity() const;
  bool full() const { return rows() == capacity(); }

  Chunk(Chunk&&) noexcept;
  Chunk& operator=(Chunk&&) noexcept;
  ~Chunk();

  struct Impl;

 private:
  friend class Appender;
  explicit Chunk(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Rows added to one table without SQL. Either row by row through the cell
// calls (as a Chunk's, full chunks going to DuckDB as they fill), or whole
// chunks made by `chunk` and handed over by `append`. `flush` hands over the
// rest and writes the rows into the table. An appender that goes without
// `flush` may leave some of its rows in the table and not others. One
// thread at a time, like its connection.
class Appender {
 public:
  Appender& text(std::string_view value);
  // The same without copying: the text must stay valid and unchanged until
  // the next `flush` has returned (or the appender has gone).
  Appender& kept_text(std::string_view value);
  Appender& int64(std::int64_t value);
  Appender& float64(double value);
  Appender& boolean(bool value);  // for BOOLEAN
  Appender& null();
  std::expected<void, errs::Error> end_row();

  // An empty chunk of the table's columns; any thread may fill it.
  std::expected<Chunk, errs::Error> chunk() const;
  // Hands the chunk's rows to DuckDB (which copies them) after the rows
  // given so far; the chunk is empty again afterwards, whatever happened.
  std::expected<void, errs::Error> append(Chunk& chunk);
  // Hands the stream's current chunk to DuckDB as it is, so that a table
  // moves between databases with its nested and typed values unchanged; the
  // stream's columns must be the table's, in order and type.
  std::expected<void, errs::Error> append(const Stream& stream);
  std::expected<void, errs::Error> flush();

  Appender(Appender&&) noexcept;
  Appender& operator=(Appender&&) noexcept;
  ~Appender();

  struct Impl;

 private:
  friend class Connection;
  explicit Appender(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The logical type of a result column, as DuckDB names it.
enum class Type : std::uint8_t {
  Null,
  Boolean,
  TinyInt,
  SmallInt,
  Integer,
  BigInt,
  UTinyInt,
  USmallInt,
  UInteger,
  UBigInt,
  HugeInt,
  UHugeInt,
  Float,
  Double,
  Decimal,
  Varchar,
  Blob,
  Date,
  Time,
  TimeNs,
  TimeTz,
  Timestamp,
  TimestampS,
  TimestampMs,
  TimestampNs,
  TimestampTz,
  Interval,
  Uuid,
  Enum,
  List,
  Struct,
  Map,
  Array,
  Union,
  Bit,
  BigNum,
  Other,
};
// "INTEGER", "TIMESTAMP WITH TIME ZONE", ...
std::string_view name_of(Type type);

// A 128-bit integer as DuckDB keeps it: upper × 2^64 + lower. For UHUGEINT
// the upper half is read as unsigned.
struct Int128 {
  std::uint64_t lower = 0;
  std::int64_t upper = 0;
};

struct ColumnType;  // the logical type of one column with its children, defined in duck.cpp

// One column of the chunk a Stream stands on, read by row (from 0) through
// the accessor of its type: `int64` for the signed integers and for
// UTINYINT to UINTEGER, `uint64` for every unsigned one, `int128` for
// HUGEINT and UHUGEINT, `float64` for FLOAT and DOUBLE, `bytes` for VARCHAR
// and BLOB, `days` for DATE, `count` for the TIMESTAMP kinds (in the type's
// own unit: seconds, milliseconds, microseconds, nanoseconds) and `boolean`.
// Reading a NULL cell or a cell through another type's accessor is the
// caller's fault; `is_null` first. Valid until the stream moves on.
// `bigints`, `integers` and `uintegers` give a BIGINT, INTEGER or UINTEGER
// column's cells as one array, for reading a whole chunk in a loop;
// `no_nulls` says whether any of its first `rows` cells is NULL.
class Vector {
 public:
  Type type() const { return type_; }
  bool is_null(std::size_t row) const { return validity_ && !((validity_[row >> 6] >> (row & 63)) & 1); }
  bool no_nulls(std::size_t rows) const {
    if (!validity_) return true;
    for (std::size_t w = 0; w < rows / 64; ++w)
      if (validity_[w] != ~std::uint64_t{0}) return false;
    const std::size_t rest = rows % 64;
    return rest == 0 || (validity_[rows / 64] | (~std::uint64_t{0} << rest)) == ~std::uint64_t{0};
  }
  const std::int64_t* bigints() const {
    return type_ == Type::BigInt ? static_cast<const std::int64_t*>(data_) : nullptr;
  }
  const std::int32_t* integers() const {
    return type_ == Type::Integer ? static_cast<const std::int32_t*>(data_) : nullptr;
  }
  const std::uint32_t* uintegers() const {
    return type_ == Type::UInteger ? static_cast<const std::uint32_t*>(data_) : nullptr;
  }
  bool boolean(std::size_t row) const { return static_cast<const bool*>(data_)[row]; }
  std::int64_t int64(std::size_t row) const;
  std::uint64_t uint64(std::size_t row) const;
  Int128 int128(std::size_t row) const { return static_cast<const Int128*>(data_)[row]; }
  double float64(std::size_t row) const {
    return type_ == Type::Float ? static_cast<double>(static_cast<const float*>(data_)[row])
                                : static_cast<const double*>(data_)[row];
  }
  std::string_view bytes(std::size_t row) const;
  std::int32_t days(std::size_t row) const { return static_cast<const std::int32_t*>(data_)[row]; }
  std::int64_t count(std::size_t row) const { return static_cast<const std::int64_t*>(data_)[row]; }
  // A DECIMAL's exact text: its digits with the scale's decimal places
  // ("12.50", "-0.05").
  std::string decimal_text(std::size_t row) const;
  // The value as a text that names its type and shows its raw parts, for
  // any type ("INTERVAL(months: 1, days: 2, micros: 0)", "LIST([INTEGER(1)])",
  // "NULL").
  std::string diagnostic(std::size_t row) const;

 private:
  friend class Stream;
  friend class Prepared;
  Type type_ = Type::Null;
  const ColumnType* column_ = nullptr;
  void* vector_ = nullptr;  // the duckdb_vector
  const void* data_ = nullptr;
  const std::uint64_t* validity_ = nullptr;
};

// The answer of a statement read one chunk at a time, as DuckDB makes it:
// only the current chunk is in memory. `next` moves to the next chunk (false
// after the last); a failure while the statement still runs (an interrupt,
// memory running out) comes from `next`, classified as `kind` tells. The
// stream holds its connection busy: nothing else may run on it until the
// stream has gone.
class Stream {
 public:
  std::size_t column_count() const;
  const std::vector<std::string>& columns() const;
  Type type(std::size_t column) const;

  std::expected<bool, errs::Error> next();
  // Rows of the current chunk, and its columns.
  std::size_t rows() const;
  const Vector& column(std::size_t column) const;

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  struct Impl;

 private:
  friend class Prepared;
  friend class Appender;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The whole answer of a statement, read into memory. Cells are read by row
// and column (from 0) as the column's own type: `text` for VARCHAR,
// `int64` for any integer type whose value fits, `boolean` for BOOLEAN,
// `float64` for DOUBLE and FLOAT. A SQL NULL reads as nothing; a row or
// column out of range, or a column of another type, is an error. Cast in
// SQL ("CAST(x AS VARCHAR)") to read other types.
class Result {
 public:
  std::size_t column_count() const;
  const std::vector<std::string>& columns() const;
  // For INSERT, UPDATE and DELETE: one row with the BIGINT column "Count".
  std::size_t row_count() const;

  std::expected<std::optional<std::string>, errs::Error> text(std::size_t row, std::size_t column) const;
  std::expected<std::optional<std::int64_t>, errs::Error> int64(std::size_t row, std::size_t column) const;
  std::expected<std::optional<bool>, errs::Error> boolean(std::size_t row, std::size_t column) const;
  std::expected<std::optional<double>, errs::Error> float64(std::size_t row, std::size_t column) const;

  Result(Result&&) noexcept;
  Result& operator=(Result&&) noexcept;
  ~Result();

  struct Impl;

 private:
  friend class Connection;
  friend class Prepared;
  explicit Result(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace duck
