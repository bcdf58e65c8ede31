#include "ingest/duckdb/stage.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "duck/duck.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "ingest/manifest/columns/row_batch.hpp"
#include "ingest/schema/quote.hpp"
#include "ingest/template/time.hpp"
#include "text/digits.hpp"

namespace tarvo_ingest::duckdb {

namespace {

using Json = nlohmann::ordered_json;
using schema::Column;
using schema::ColumnType;
using Kind = ColumnType::Kind;

bool holds_timestamp(const ColumnType& type) {
  if (type.kind == Kind::Timestamp) return true;
  if (type.kind != Kind::Record) return false;
  for (const auto& f : type.fields) {
    if (holds_timestamp(f.kind)) return true;
  }
  return false;
}

// The first "extracted_at", else the first "insert_time", that is a plain
// TIMESTAMP column.
std::optional<std::size_t> load_time_index(std::span<const Column> columns) {
  for (std::string_view name : {"extracted_at", "insert_time"}) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name != name) continue;
      if (columns[i].kind.kind == Kind::Timestamp && !columns[i].repeated) return i;
      break;
    }
  }
  return std::nullopt;
}

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Every field written is non-negative (a year's sign is written apart).
void put_digits(std::string& out, std::int64_t value, int width) {
  text::append_digits(out, static_cast<std::uint64_t>(value), width);
}

// Seconds since the epoch as "%Y-%m-%d %H:%M:%S%.6f" in UTC, rounded to whole
// microseconds (half away from zero), appended to `out`; false (and nothing
// appended) outside the calendar's years -262143 to 262142.
bool append_epoch_text(std::string& out, double seconds) {
  if (!std::isfinite(seconds)) return false;
  const double micros_f = std::round(seconds * 1e6);
  // Far past those years anyway, and inside what 64 bits hold.
  if (std::fabs(micros_f) > 8.3e18) return false;
  const auto micros = static_cast<std::int64_t>(micros_f);
  constexpr std::int64_t kDay = 86'400'000'000;
  std::int64_t days = micros / kDay;
  std::int64_t rest = micros % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  if (year < -262143 || year > 262142) return false;
  // Years past four digits carry their sign, as ISO 8601's expanded form does.
  if (year < 0) {
    out += '-';
    put_digits(out, -year, 4);
  } else {
    if (year > 9999) out += '+';
    put_digits(out, year, 4);
  }
  const std::int64_t secs = rest / 1'000'000;
  out += '-';
  put_digits(out, month, 2);
  out += '-';
  put_digits(out, day, 2);
  out += ' ';
  put_digits(out, secs / 3600, 2);
  out += ':';
  put_digits(out, secs / 60 % 60, 2);
  out += ':';
  put_digits(out, secs % 60, 2);
  out += '.';
  put_digits(out, rest % 1'000'000, 6);
  return true;
}

// A JSON string trimmed of white space read as a float (decimal or exponent
// form), else as an RFC 3339 instant in epoch milliseconds. "NaN" and "inf"
// are neither: read as numbers, they sorted above every time and won their
// key over the rows written later.
std::optional<double> latest_from_text(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string_view number = text;
  if (number.size() > 1 && number.front() == '+' && number[1] != '-' && number[1] != '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc() && end == number.data() + number.size()) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  }
  if (auto t = template_::parse_rfc3339(text)) {
    return static_cast<double>(t->seconds * 1000 + static_cast<std::int64_t>(t->nanos / 1'000'000));
  }
  return std::nullopt;
}

std::optional<double> latest_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return latest_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Writes compact JSON into one reused buffer, so a value costs no allocation
// once the buffer has grown; invalid UTF-8 is replaced, never thrown on.
class Writer {
 public:
  Writer()
      : serializer_(nlohmann::detail::output_adapter<char>(buffer_), ' ', nlohmann::json::error_handler_t::replace) {}
  std::string_view dump(const Json& value) {
    buffer_.clear();
    serializer_.dump(value, false, false, 0);
    return buffer_;
  }
  // Appends the value's JSON to `out`.
  void append(std::string& out, const Json& value) { out += dump(value); }

  // Appends the value's JSON with the times of the column normalised: an
  // epoch number in a TIMESTAMP becomes its date-time text, inside RECORDs
  // too; a REPEATED column's array element by element, any other value of a
  // REPEATED column as it is.
  void append_normalised(std::string& out, const Json& value, const Column& column) {
    if (!column.repeated) {
      append_type(out, value, column.kind);
      return;
    }
    if (!value.is_array()) {
      append(out, value);
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      append_type(out, element, column.kind);
    }
    out += ']';
  }

 private:
  void append_type(std::string& out, const Json& value, const ColumnType& type) {
    if (type.kind == Kind::Timestamp && value.is_number()) {
      const std::size_t mark = out.size();
      out += '"';
      if (append_epoch_text(out, value.get<double>())) {
        out += '"';
        return;
      }
      out.resize(mark);
    } else if (type.kind == Kind::Record && value.is_object() && holds_timestamp(type)) {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        decode::append_json_string(out, it.key());
        out += ':';
        const Column* field = nullptr;
        for (const auto& f : type.fields) {
          if (f.name == it.key()) {
            field = &f;
            break;
          }
        }
        if (field && holds_timestamp(field->kind)) {
          append_normalised(out, it.value(), *field);
        } else {
          append(out, it.value());
        }
      }
      out += '}';
      return;
    }
    append(out, value);
  }

 public:
 private:
  std::string buffer_;
  nlohmann::detail::serializer<Json> serializer_;
};

// What every row of one call shares, read-only.
struct Layout {
  std::span<const Column> columns;
  std::vector<bool> normalises;  // per column: a TIMESTAMP, or a RECORD holding one at any depth
  // Keys are looked up once per field; the first column of a name wins.
  std::unordered_map<std::string_view, std::size_t> index;
  std::optional<std::size_t> load_time_column;
  std::string_view load_time;
  std::optional<std::string_view> latest_by;
};

// Turns records into staging rows of one chunk. One per thread: its buffers
// are reused from row to row.
class RowWriter {
 public:
  explicit RowWriter(const Layout& layout) : layout_(layout), cells_(layout.columns.size()) {}

  std::expected<void, errs::Error> write(std::span<const Json> records, std::int64_t first_seq, duck::Chunk& chunk) {
    for (std::size_t r = 0; r < records.size(); ++r) {
      write_row(records[r], first_seq + static_cast<std::int64_t>(r), chunk);
      if (auto e = chunk.end_row(); !e) return e;
    }
    return {};
  }

  // Rows `begin` to `end` of a batch, staged as the same rows made JSON
  // objects would be.
  std::expected<void, errs::Error> write(const columns::RowBatch& batch, std::size_t begin, std::size_t end,
                                         std::int64_t first_seq, duck::Chunk& chunk) {
    place_batch(batch);
    for (std::size_t r = begin; r < end; ++r) {
      write_batch_row(batch, r, first_seq + static_cast<std::int64_t>(r - begin), chunk);
      if (auto e = chunk.end_row(); !e) return e;
    }
    return {};
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Where the batch's columns go: the same for every row, as its rows all
  // have the same keys in the same order.
  void place_batch(const columns::RowBatch& batch) {
    const auto columns = layout_.columns;
    const auto& names = batch.names();
    batch_cells_.assign(columns.size(), kNone);
    batch_unknown_.clear();
    batch_latest_ = kNone;
    for (std::size_t b = 0; b < names.size(); ++b) {
      const std::string& key = names[b];
      std::optional<std::size_t> slot;
      if (b < columns.size() && columns[b].name == key) {
        slot = b;
      } else if (auto found = layout_.index.find(key); found != layout_.index.end()) {
        slot = found->second;
      }
      const bool is_latest = layout_.latest_by && key == *layout_.latest_by;
      if (is_latest) batch_latest_ = b;
      if (slot) {
        if (batch_cells_[*slot] == kNone) batch_cells_[*slot] = b;
        continue;
      }
      if (is_latest) continue;
      batch_unknown_.push_back(b);
    }
  }

  // The cell as the JSON value a row would hold, without an allocation for
  // a number; valid until the next call.
  const Json& cell_json(const columns::RowBatch& batch, const columns::Cell& cell) {
    using CellKind = columns::Cell::Kind;
    static const Json kNull;
    static const Json kFalse(false);
    static const Json kTrue(true);
    switch (cell.kind) {
      case CellKind::Null:
        return kNull;
      case CellKind::False:
        return kFalse;
      case CellKind::True:
        return kTrue;
      case CellKind::Int:
        int_.get_ref<Json::number_integer_t&>() = cell.int64();
        return int_;
      case CellKind::UInt:
        uint_.get_ref<Json::number_unsigned_t&>() = cell.uint64();
        return uint_;
      case CellKind::Double:
        double_.get_ref<Json::number_float_t&>() = cell.float64();
        return double_;
      case CellKind::Text:
        text_.get_ref<std::string&>().assign(batch.text(cell));
        return text_;
      case CellKind::Value:
        return batch.value(cell);
    }
    return kNull;
  }

  void write_batch_row(const columns::RowBatch& batch, std::size_t r, std::int64_t seq, duck::Chunk& chunk) {
    using CellKind = columns::Cell::Kind;
    const auto columns = layout_.columns;
    const auto cells = batch.row_cells(r);
    chunk.int64(seq);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::size_t b = batch_cells_[c];
      if (b == kNone) {
        if (layout_.load_time_column == c) {
          chunk.kept_text(layout_.load_time);
        } else {
          chunk.null();
        }
        continue;
      }
      const columns::Cell& cell = cells[b];
      if (cell.kind == CellKind::Null) {
        chunk.null();
      } else if (cell.kind == CellKind::Text) {
        // The batch outlives the appending, so its texts need no copy.
        chunk.kept_text(batch.text(cell));
      } else if (!layout_.normalises[c]) {
        chunk.text(writer_.dump(cell_json(batch, cell)));
      } else {
        const Json& value = cell_json(batch, cell);
        cell_.clear();
        if (!columns[c].repeated && columns[c].kind.kind == Kind::Timestamp) {
          if (!value.is_number() || !append_epoch_text(cell_, value.get<double>())) writer_.append(cell_, value);
        } else {
          writer_.append_normalised(cell_, value, columns[c]);
        }
        chunk.text(cell_);
      }
    }
    unknown_.clear();
    for (std::size_t b : batch_unknown_) {
      unknown_ += unknown_.empty() ? '{' : ',';
      decode::append_json_string(unknown_, batch.names()[b]);
      unknown_ += ':';
      writer_.append(unknown_, cell_json(batch, cells[b]));
    }
    if (unknown_.empty()) {
      chunk.null();
    } else {
      unknown_ += '}';
      chunk.text(unknown_);
    }
    std::optional<double> latest;
    if (batch_latest_ != kNone) {
      const columns::Cell& cell = cells[batch_latest_];
      if (cell.kind == CellKind::Text) {
        latest = latest_from_text(batch.text(cell));
      } else if (cell.kind != CellKind::Value) {
        latest = latest_of(cell_json(batch, cell));
      }
    }
    if (latest) {
      chunk.float64(*latest);
    } else {
      chunk.null();
    }
  }

  void write_row(const Json& record, std::int64_t seq, duck::Chunk& chunk) {
    const auto columns = layout_.columns;
    std::fill(cells_.begin(), cells_.end(), nullptr);
    unknown_.clear();
    const Json* latest = nullptr;
    if (record.is_object()) {
      std::size_t position = 0;
      for (auto it = record.begin(); it != record.end(); ++it, ++position) {
        const std::string& key = it.key();
        // Rows made by a column program usually come in schema order.
        std::optional<std::size_t> slot;
        if (position < columns.size() && columns[position].name == key) {
          slot = position;
        } else if (auto found = layout_.index.find(key); found != layout_.index.end()) {
          slot = found->second;
        }
        const bool is_latest = layout_.latest_by && key == *layout_.latest_by;
        if (is_latest) latest = &it.value();
        if (slot) {
          if (!cells_[*slot]) cells_[*slot] = &it.value();
          continue;
        }
        if (is_latest) continue;
        unknown_ += unknown_.empty() ? '{' : ',';
        decode::append_json_string(unknown_, key);
        unknown_ += ':';
        writer_.append(unknown_, it.value());
      }
    }
    chunk.int64(seq);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const Json* value = cells_[c];
      if (!value) {
        if (layout_.load_time_column == c) {
          chunk.kept_text(layout_.load_time);
        } else {
          chunk.null();
        }
        continue;
      }
      if (value->is_null()) {
        chunk.null();
      } else if (value->is_string()) {
        // The slice outlives the appending, so its texts need no copy.
        chunk.kept_text(value->get_ref<const std::string&>());
      } else if (!layout_.normalises[c]) {
        chunk.text(writer_.dump(*value));
      } else {
        cell_.clear();
        if (!columns[c].repeated && columns[c].kind.kind == Kind::Timestamp) {
          // A time normalised at the top is written without its quotes.
          if (!value->is_number() || !append_epoch_text(cell_, value->get<double>())) writer_.append(cell_, *value);
        } else {
          writer_.append_normalised(cell_, *value, columns[c]);
        }
        chunk.text(cell_);
      }
    }
    if (unknown_.empty()) {
      chunk.null();
    } else {
      unknown_ += '}';
      chunk.text(unknown_);
    }
    if (auto l = latest ? latest_of(*latest) : std::nullopt) {
      chunk.float64(*l);
    } else {
      chunk.null();
    }
  }

  const Layout& layout_;
  Writer writer_;
  std::string unknown_;
  std::string cell_;
  std::vector<const Json*> cells_;
  // Per schema column, the batch column it takes, else kNone.
  std::vector<std::size_t> batch_cells_;
  std::vector<std::size_t> batch_unknown_;
  std::size_t batch_latest_ = kNone;
  Json int_ = Json(std::int64_t{0});
  Json uint_ = Json(std::uint64_t{0});
  Json double_ = Json(0.0);
  Json text_ = Json(std::string());
};

// Threads that turn records into rows beside the one that appends; DuckDB's
// own appending stays on the calling thread.
constexpr std::size_t kWriters = 4;

}  // namespace

struct Stager::State {
  std::vector<Column> columns;
  Layout layout;
  std::string load_time;
  std::optional<std::string> latest_by;
  std::optional<duck::Appender> appender;
  std::vector<duck::Chunk> chunks;
  // Not movable: each writes into buffers of its own.
  std::vector<std::unique_ptr<RowWriter>> row_writers;
  std::vector<std::expected<void, errs::Error>> outcomes;
  std::vector<std::size_t> block_starts;
  std::int64_t next_seq = 0;
};

Stager::Stager(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stager::Stager(Stager&&) noexcept = default;
Stager& Stager::operator=(Stager&&) noexcept = default;
Stager::~Stager() = default;

std::expected<Stager, errs::Error> Stager::open(duck::Connection& connection, std::string_view table,
                                                std::span<const Column> columns, std::string_view load_time,
                                                std::optional<std::string_view> latest_by) {
  const std::string stage = stage_ref(table);
  std::string create = fmt::format("CREATE TEMP TABLE IF NOT EXISTS {} (\"_seq\" BIGINT, ", stage);
  for (const auto& c : columns) {
    create += schema::quote(c.name);
    create += " VARCHAR, ";
  }
  create += "\"_unknown\" VARCHAR, \"_latest\" DOUBLE);";
  if (auto r = connection.query(create); !r) return std::unexpected(std::move(r.error()));
  auto counted = connection.query(fmt::format("SELECT count(*) FROM {}", stage));
  if (!counted) return std::unexpected(std::move(counted.error()));
  auto base = counted->int64(0, 0);
  if (!base) return std::unexpected(std::move(base.error()));

  // The layout points into the state's own copies, which never move.
  auto state = std::make_unique<State>();
  state->columns.assign(columns.begin(), columns.end());
  state->load_time = std::string(load_time);
  if (latest_by) state->latest_by = std::string(*latest_by);
  state->next_seq = base->value_or(0);
  const std::span<const Column> own(state->columns);
  Layout& layout = state->layout;
  layout.columns = own;
  layout.load_time_column = load_time_index(own);
  layout.load_time = state->load_time;
  if (state->latest_by) layout.latest_by = *state->latest_by;
  layout.normalises.reserve(own.size());
  layout.index.reserve(own.size() * 2);
  for (std::size_t i = 0; i < own.size(); ++i) {
    layout.normalises.push_back(holds_timestamp(own[i].kind));
    layout.index.emplace(own[i].name, i);
  }
  auto appender = connection.appender("temp", "main", stage_name(table));
  if (!appender) return std::unexpected(std::move(appender.error()));
  state->appender.emplace(std::move(*appender));
  return Stager(std::move(state));
}

namespace {

// Stages `count` rows, block by block: `write_block(writer, begin, end,
// first_seq, chunk)` fills a chunk with rows begin to end.
template <class WriteBlock>
std::expected<std::size_t, errs::Error> stage_blocks(Stager::State& s, std::size_t count,
                                                     const WriteBlock& write_block) {
  if (count == 0) return 0;
  if (s.chunks.empty()) {
    auto first_chunk = s.appender->chunk();
    if (!first_chunk) return std::unexpected(std::move(first_chunk.error()));
    s.chunks.push_back(std::move(*first_chunk));
  }
  const std::size_t per_chunk = s.chunks.front().capacity();
  // Where each block of rows starts. Appending waits for the first block to
  // be filled, so the first blocks are small and double up to a whole chunk.
  std::vector<std::size_t>& starts = s.block_starts;
  starts.clear();
  for (std::size_t at = 0, size = std::max<std::size_t>(per_chunk / 8, 1); at < count;
       at += size, size = std::min(per_chunk, size * 2)) {
    starts.push_back(at);
  }
  const std::size_t blocks = starts.size();
  starts.push_back(count);
  const std::int64_t first_seq = s.next_seq;
  const auto block_seq = [&](std::size_t b) { return first_seq + static_cast<std::int64_t>(starts[b]); };
  if (s.row_writers.empty()) s.row_writers.push_back(std::make_unique<RowWriter>(s.layout));

  if (count <= per_chunk) {
    if (auto w = write_block(*s.row_writers[0], 0, count, first_seq, s.chunks[0]); !w)
      return std::unexpected(std::move(w.error()));
    if (auto a = s.appender->append(s.chunks[0]); !a) return std::unexpected(std::move(a.error()));
    s.next_seq += static_cast<std::int64_t>(count);
    return count;
  }

  // DuckDB's appending is the slower half and stays on this thread, so it
  // goes on while the helpers fill the next chunks: helper w fills blocks w,
  // w + writers, ... into a ring of twice as many chunks, each block's chunk
  // once the block that used it before has been appended.
  const std::size_t writers = std::min(blocks, kWriters);
  const std::size_t ring = 2 * writers;
  while (s.chunks.size() < ring) {
    auto chunk = s.appender->chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    s.chunks.push_back(std::move(*chunk));
  }
  while (s.row_writers.size() < writers) s.row_writers.push_back(std::make_unique<RowWriter>(s.layout));
  s.outcomes.resize(std::max(s.outcomes.size(), ring));
  // The block each chunk of the ring holds once it is filled, else -1.
  const auto filled = std::make_unique<std::atomic<std::int64_t>[]>(ring);
  for (std::size_t i = 0; i < ring; ++i) filled[i].store(-1);
  std::atomic<std::size_t> appended = 0;  // blocks handed to DuckDB so far
  std::atomic<bool> stop = false;
  std::expected<void, errs::Error> outcome;
  {
    std::vector<std::jthread> helpers;
    // Ends before the helpers are joined, however the block is left (an
    // error, a thread that could not start): each helper still waiting for a
    // chunk wakes and fills no other.
    struct Release {
      std::atomic<bool>& stop;
      std::atomic<std::size_t>& appended;
      ~Release() {
        stop.store(true);
        appended.fetch_add(1);
        appended.notify_all();
      }
    } release{stop, appended};
    helpers.reserve(writers);
    for (std::size_t w = 0; w < writers; ++w) {
      helpers.emplace_back([&, w] {
        for (std::size_t b = w; b < blocks; b += writers) {
          for (std::size_t seen = appended.load(); seen + ring <= b; seen = appended.load()) {
            if (stop.load()) return;
            appended.wait(seen);
          }
          if (stop.load()) return;
          const std::size_t slot = b % ring;
          try {
            s.outcomes[slot] = write_block(*s.row_writers[w], starts[b], starts[b + 1], block_seq(b), s.chunks[slot]);
          } catch (const std::exception& e) {
            s.outcomes[slot] = std::unexpected(errs::Error(e.what()));
          }
          filled[slot].store(static_cast<std::int64_t>(b));
          filled[slot].notify_one();
        }
      });
    }
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t slot = b % ring;
      for (std::int64_t v = filled[slot].load(); v != static_cast<std::int64_t>(b); v = filled[slot].load()) {
        filled[slot].wait(v);
      }
      if (!s.outcomes[slot]) {
        outcome = std::unexpected(std::move(s.outcomes[slot].error()));
      } else if (auto a = s.appender->append(s.chunks[slot]); !a) {
        outcome = std::unexpected(std::move(a.error()));
      }
      if (!outcome) break;
      appended.fetch_add(1);
      appended.notify_all();
    }
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  s.next_seq += static_cast<std::int64_t>(count);
  return count;
}

}  // namespace

std::expected<std::size_t, errs::Error> Stager::stage(std::span<const Json> rows) {
  return stage_blocks(
      *state_, rows.size(),
      [rows](RowWriter& writer, std::size_t begin, std::size_t end, std::int64_t seq, duck::Chunk& chunk) {
        return writer.write(rows.subspan(begin, end - begin), seq, chunk);
      });
}

std::expected<std::size_t, errs::Error> Stager::stage(const columns::RowBatch& batch) {
  return stage_blocks(*state_, batch.size(),
                      [&batch](RowWriter& writer, std::size_t begin, std::size_t end, std::int64_t seq,
                               duck::Chunk& chunk) { return writer.write(batch, begin, end, seq, chunk); });
}

std::expected<void, errs::Error> Stager::flush() {
  if (auto f = state_->appender->flush(); !f) return std::unexpected(std::move(f.error()));
  return {};
}

std::expected<std::size_t, errs::Error> stage_rows_by(duck::Connection& connection, std::string_view table,
                                                      std::span<const Column> columns, std::span<const Json> rows,
                                                      std::string_view load_time,
                                                      std::optional<std::string_view> latest_by) {
  if (rows.empty()) return 0;
  auto stager = Stager::open(connection, table, columns, load_time, latest_by);
  if (!stager) return std::unexpected(std::move(stager.error()));
  auto n = stager->stage(rows);
  if (!n) return n;
  if (auto f = stager->flush(); !f) return std::unexpected(std::move(f.error()));
  return *n;
}

std::expected<void, errs::Error> drop_stage(duck::Connection& connection, std::string_view table) {
  auto r = connection.query(fmt::format("DROP TABLE IF EXISTS {};", stage_ref(table)));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace tarvo_ingest::duckdb
