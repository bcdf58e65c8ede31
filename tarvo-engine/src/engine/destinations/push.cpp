#include "engine/destinations/push.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <date/date.h>
#include <fmt/format.h>

#include "contracts/ids.hpp"
#include "duck/duck.hpp"
#include "engine/contract/job_figures.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/destinations.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/destinations/connector.hpp"
#include "engine/destinations/push_sql.hpp"
#include "engine/destinations/sync_runs.hpp"
#include "engine/quality/quality.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/state/job_endings.hpp"
#include "engine/usage/events.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "rt/asio.hpp"
#include "rt/task.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::destinations {

using Json = nlohmann::ordered_json;
using connectors::ConnectorError;
using connectors::ConnectorErrorKind;
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "tarvo_engine::destinations";

ConnectorError internal(std::string text) { return ConnectorError{ConnectorErrorKind::Engine, std::move(text)}; }
ConnectorError refused(std::string text) { return ConnectorError{ConnectorErrorKind::Denied, std::move(text)}; }

// A job event that cannot be written is logged; the push goes on.
void activity(api::EngineState& state, const std::string& job_id, std::string_view level, const std::string& line) {
  if (auto done = control::add_job_event(state.control(), job_id, level, line); !done) {
    slog::warn(kTarget, "could not record a job event: " + done.error().chain(), {slog::str("job", job_id)});
  }
}

// "%Y-%m-%d %H:%M:%S.ffffff" of now, UTC: the watermark of a table without
// a load-time column.
std::string now_mark() {
  return date::format("%Y-%m-%d %H:%M:%S",
                      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace

bigquery::Link link_for(api::EngineState& state) {
  std::optional<std::string> root;
  const auto& bases = state.overrides().connector_bases;
  if (auto it = bases.find("bigquery"); it != bases.end()) root = it->second;
  // Only a test's overridden base may be a local address.
  return bigquery::Link{
      .runtime = &state.runtime(),
      .transport = tarvo_ingest::http::Transport::create(state.runtime(), {.public_only = !root.has_value()}),
      .api_root = std::move(root),
      .clock = state.job_clock()};
}

namespace {

// What the warehouse reader hands the loader: a batch, or the reason it
// stopped.
struct Item {
  std::string bytes;
  std::uint64_t rows = 0;
  std::optional<std::string> error;
};

// Two batches at most wait between the blocking reader and the loader; the
// reader blocks on the third. Closing (the loader gave up) makes the
// reader's next put fail, so it stops at once.
class Channel {
 public:
  explicit Channel(rt::Runtime& runtime)
      : ready_(std::make_shared<rt::Semaphore>(rt::executor(runtime), 0)),
        finished_(std::make_shared<rt::Semaphore>(rt::executor(runtime), 0)) {}

  bool put(Item item) {
    {
      std::unique_lock l(mutex_);
      room_.wait(l, [&] { return closed_ || queue_.size() < 2; });
      if (closed_) return false;
      queue_.push_back(std::move(item));
    }
    ready_->release();
    return true;
  }
  // The reader has returned.
  void end() {
    {
      std::lock_guard l(mutex_);
      ended_ = true;
    }
    ready_->release();
    finished_->release();
  }
  void close() {
    {
      std::lock_guard l(mutex_);
      closed_ = true;
    }
    room_.notify_all();
  }
  // The next item; none once the reader ended and everything was taken.
  asio::awaitable<std::optional<Item>> take() {
    auto ready = ready_;
    if (!co_await ready->acquire()) co_return std::nullopt;
    std::optional<Item> out;
    {
      std::lock_guard l(mutex_);
      if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    room_.notify_all();
    co_return out;
  }
  asio::awaitable<void> wait_reader() {
    auto finished = finished_;
    co_await finished->acquire();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Item> queue_;
  bool closed_ = false;
  bool ended_ = false;
  std::shared_ptr<rt::Semaphore> ready_;
  std::shared_ptr<rt::Semaphore> finished_;
};

void read_batches(api::EngineState& state, const std::string& sql, const std::vector<std::string>& params,
                  Channel& channel, std::size_t batch_bytes) {
  auto fail = [&](const std::string& why) { channel.put(Item{.error = "reading the local rows: " + why}); };
  auto reader = state.workspace().reader();
  if (!reader) return fail(reader.error().chain());
  auto prepared = reader->prepare(sql);
  if (!prepared) return fail(prepared.error().chain());
  if (prepared->parameter_count() != params.size()) {
    return fail(
        fmt::format("the query takes {} parameters, {} were given", prepared->parameter_count(), params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) prepared->bind_text(i + 1, params[i]);
  auto stream = prepared->stream();
  if (!stream) return fail(stream.error().chain());
  Item batch;
  for (;;) {
    auto more = stream->next();
    if (!more) return fail(more.error().chain());
    if (!*more) break;
    const auto& column = stream->column(0);
    for (std::size_t r = 0; r < stream->rows(); ++r) {
      if (column.is_null(r)) continue;
      const auto text = column.bytes(r);
      // A batch that grows large gets its whole size at once, so it is
      // never copied into a buffer twice its size on the way.
      if (batch.bytes.size() + text.size() + 1 > batch.bytes.capacity() && batch.bytes.size() >= batch_bytes / 8) {
        batch.bytes.reserve(std::max(batch_bytes, batch.bytes.size() + text.size()) + (1 << 20));
      }
      push::append_loadable(batch.bytes, text);
      batch.bytes += '\n';
      ++batch.rows;
      if (batch.bytes.size() >= batch_bytes) {
        if (!channel.put(std::move(batch))) return;
        batch = Item{};
      }
    }
  }
  if (batch.rows > 0) channel.put(std::move(batch));
}

// Closes the channel when the loader leaves, whether it returned or was
// aborted, so the reader never waits for room that will not come.
struct Closer {
  std::shared_ptr<Channel> channel;
  ~Closer() { channel->close(); }
};

}  // namespace

std::string StartFailure::message() const { return status == 500 ? fmt::format("The engine failed: {}", text) : text; }

namespace push {

void Outcome::record(api::EngineState& state, const std::string& job_id, const std::string& name, std::int64_t rows) {
  std::string line = rows == 0   ? fmt::format("{}: nothing new to send.", name)
                     : rows == 1 ? fmt::format("{}: 1 row sent.", name)
                                 : fmt::format("{}: {} rows sent.", name, rows);
  activity(state, job_id, "info", line);
  tables[name] = rows;
  sent += rows;
}

asio::awaitable<std::expected<std::int64_t, ConnectorError>> load_rows(api::EngineState& state,
                                                                       const bigquery::BigQuery& bq, std::string target,
                                                                       Json fields, std::string sql,
                                                                       std::vector<std::string> params, bool append,
                                                                       std::size_t batch_bytes) {
  auto channel = std::make_shared<Channel>(state.runtime());
  auto shared = state.shared_from_this();
  state.runtime().spawn_blocking([shared, channel, sql = std::move(sql), params = std::move(params), batch_bytes] {
    read_batches(*shared, sql, params, *channel, batch_bytes);
    channel->end();
  });
  Closer closer{channel};
  std::string disposition = append ? "WRITE_APPEND" : "WRITE_TRUNCATE";
  std::int64_t total = 0;
  for (;;) {
    auto item = co_await channel->take();
    if (!item) break;
    if (item->error) {
      channel->close();
      co_await channel->wait_reader();
      co_return std::unexpected(internal(*item->error));
    }
    auto loaded = co_await bq.load(target, fields, std::move(item->bytes), disposition);
    if (!loaded) {
      channel->close();
      co_await channel->wait_reader();
      co_return std::unexpected(std::move(loaded.error()));
    }
    total += static_cast<std::int64_t>(item->rows);
    disposition = "WRITE_APPEND";
  }
  co_await channel->wait_reader();
  co_return total;
}

namespace {

struct Probe {
  bool exists = false;
  std::optional<std::string> watermark;
  std::int64_t rows = 0;
  // The table's own columns in order, each with its DuckDB type.
  std::vector<std::pair<std::string, std::string>> columns;
};

std::expected<Probe, errs::Error> probe_table(api::EngineState& state, const std::string& table,
                                              const std::optional<std::string>& load_time) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto exists =
      reader->prepare("SELECT count(*) > 0 FROM information_schema.tables WHERE table_schema = ? AND table_name = ?");
  if (!exists) return std::unexpected(std::move(exists.error()));
  exists->bind_text(1, "raw").bind_text(2, table);
  auto found = exists->execute();
  if (!found) return std::unexpected(std::move(found.error()));
  auto yes = found->boolean(0, 0);
  if (!yes) return std::unexpected(std::move(yes.error()));
  Probe out;
  if (!yes->value_or(false)) return out;
  out.exists = true;
  auto answer = reader->query(probe(qualified("raw", table), load_time, now_mark()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto mark = answer->text(0, 0);
  if (!mark) return std::unexpected(std::move(mark.error()));
  auto rows = answer->int64(0, 1);
  if (!rows) return std::unexpected(std::move(rows.error()));
  out.watermark = *mark;
  out.rows = rows->value_or(0);
  auto listing = reader->prepare(
      "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = ? AND table_name = ? "
      "ORDER BY ordinal_position");
  if (!listing) return std::unexpected(std::move(listing.error()));
  listing->bind_text(1, "raw").bind_text(2, table);
  auto names = listing->execute();
  if (!names) return std::unexpected(std::move(names.error()));
  for (std::size_t i = 0; i < names->row_count(); ++i) {
    auto name = names->text(i, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    auto type = names->text(i, 1);
    if (!type) return std::unexpected(std::move(type.error()));
    if (*name) out.columns.emplace_back(**name, type->value_or(""));
  }
  return out;
}

// The fields of a raw table: those its stream declares, and each column of
// the table the declaration does not name as a NULLABLE field of its type.
// A table whose columns come from its file's header (`file_first`) has them
// first, each a text, and the declared load time after them: the stream's
// schema names the load time alone, and a load by it kept no column of the
// file. Another source's table keeps a column its connector no longer
// declares, which a load by the declaration alone refuses as a field it
// does not know.
nlohmann::ordered_json table_fields(const std::vector<std::pair<std::string, std::string>>& columns,
                                    const nlohmann::ordered_json& declared, bool file_first) {
  auto named = [&](const std::string& column) {
    return std::ranges::any_of(declared, [&](const nlohmann::ordered_json& f) {
      return f.is_object() && f.contains("name") && f["name"] == column;
    });
  };
  auto undeclared = nlohmann::ordered_json::array();
  for (const auto& [column, type] : columns) {
    if (!named(column)) undeclared.push_back({{"name", column}, {"type", bigquery_type(type)}, {"mode", "NULLABLE"}});
  }
  auto out = nlohmann::ordered_json::array();
  for (const auto& f : file_first ? undeclared : declared) out.push_back(f);
  for (const auto& f : file_first ? declared : undeclared) out.push_back(f);
  return out;
}

// A field's type as BigQuery's DDL names it, when ALTER TABLE can add it as
// one plain column; none for a record or a repeated field.
std::optional<std::string> ddl_type(const nlohmann::ordered_json& field) {
  if (!field.contains("type") || !field["type"].is_string()) return std::nullopt;
  if (field.contains("mode") && field["mode"] == "REPEATED") return std::nullopt;
  const auto type = field["type"].get<std::string>();
  static const std::map<std::string, std::string> renamed{
      {"INTEGER", "INT64"}, {"FLOAT", "FLOAT64"}, {"BOOLEAN", "BOOL"}};
  if (auto it = renamed.find(type); it != renamed.end()) return it->second;
  static const std::set<std::string> plain{"STRING", "INT64", "FLOAT64",  "BOOL",      "NUMERIC", "BIGNUMERIC", "JSON",
                                           "DATE",   "TIME",  "DATETIME", "TIMESTAMP", "BYTES",   "GEOGRAPHY"};
  if (plain.contains(type)) return type;
  return std::nullopt;
}

// The statement that adds to a target the plain fields it lacks, as
// NULLABLE columns at its end; none when it has them all. A file uploaded
// again with a column more, or a connector that declares a field more,
// keeps its target, whose INSERT or MERGE would name a column BigQuery does
// not know. Columns the table no longer has stay, holding nulls.
std::optional<std::string> added_columns_sql(const bigquery::BigQuery& bq, const std::string& table, const Json& target,
                                             const nlohmann::ordered_json& fields) {
  std::set<std::string> held;
  if (target.is_object() && target.contains("schema") && target["schema"].is_object() &&
      target["schema"].contains("fields") && target["schema"]["fields"].is_array()) {
    for (const auto& f : target["schema"]["fields"]) {
      if (f.is_object() && f.contains("name") && f["name"].is_string()) held.insert(f["name"].get<std::string>());
    }
  }
  std::vector<std::string> added;
  for (const auto& f : fields) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    const auto name = f["name"].get<std::string>();
    if (held.contains(name)) continue;
    if (auto type = ddl_type(f)) added.push_back(fmt::format("ADD COLUMN IF NOT EXISTS `{}` {}", name, *type));
  }
  if (added.empty()) return std::nullopt;
  return fmt::format("ALTER TABLE {} {}", bq.table_path(table), fmt::join(added, ", "));
}

// Logs a staging table that could not be deleted; the next push of the
// table truncates and deletes it.
asio::awaitable<void> drop_staging(const bigquery::BigQuery& bq, const std::string& staging) {
  auto gone = co_await bq.delete_table(staging);
  if (!gone) {
    slog::warn(kTarget, "could not delete the staging table: " + gone.error().display(), {slog::str("table", staging)});
  }
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::int64_t>, ConnectorError>> push_table(
    api::EngineState& state, std::string destination_id, std::string source_id, const bigquery::BigQuery& bq,
    tarvo_ingest::catalog::StreamEntry stream, std::string table, bool columns_of_table) {
  using Result = std::expected<std::optional<std::int64_t>, ConnectorError>;
  if (auto bad = writable_name("Table", table)) co_return Result(std::unexpect, refused(*bad));
  auto fields = tarvo_ingest::schema::bigquery_fields(stream.schema);
  if (!fields) co_return Result(std::unexpect, internal(fields.error().chain()));
  std::vector<std::string> columns;
  for (const auto& f : *fields) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    columns.push_back(f["name"].get<std::string>());
    if (auto bad = writable_name("Column", columns.back())) co_return Result(std::unexpect, refused(*bad));
  }
  {
    auto check = [&state, &table] { return quality::read_block(state, {studio::TableRef::make("raw", table)}); };
    auto block = co_await rt::blocking(state.runtime(), std::move(check));
    if (!block) co_return Result(std::unexpect, internal(block.error().chain()));
    if (*block) co_return Result(std::unexpect, refused((*block)->message()));
  }
  auto previous = control::destinations::push_watermark(state.control(), destination_id, source_id, stream.name);
  if (!previous) co_return Result(std::unexpect, internal(previous.error().chain()));
  auto schema = tarvo_ingest::schema::embedded(stream.schema);
  if (!schema) co_return Result(std::unexpect, internal(schema.error().chain()));
  const auto load_time = schema->load_time_column();
  auto probing = [&state, &table, &load_time] { return probe_table(state, table, load_time); };
  auto probed = co_await rt::blocking(state.runtime(), std::move(probing));
  if (!probed) co_return Result(std::unexpect, internal(probed.error().chain()));
  if (!probed->exists) co_return Result(std::nullopt);
  {
    *fields = table_fields(probed->columns, *fields, columns_of_table);
    columns.clear();
    for (const auto& f : *fields) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
      columns.push_back(f["name"].get<std::string>());
      if (auto bad = writable_name("Column", columns.back())) co_return Result(std::unexpect, refused(*bad));
    }
  }

  auto target_info = co_await bq.send("GET", bq.table_url(table));
  if (!target_info) co_return Result(std::unexpect, std::move(target_info.error()));
  const bool present = target_info->has_value();
  if (present) {
    if (auto alter = added_columns_sql(bq, table, **target_info, *fields)) {
      auto ran = co_await bq.execute(std::move(*alter), fmt::format("add the new columns to {}", table));
      if (!ran) co_return Result(std::unexpect, std::move(ran.error()));
    }
  }
  const std::string warehouse_table = qualified("raw", table);
  const std::string staging = std::string(kStagePrefix) + table;
  auto save = [&](const std::optional<std::string>& mark) -> std::expected<void, ConnectorError> {
    if (!mark) return {};
    if (auto done =
            control::destinations::set_push_watermark(state.control(), destination_id, source_id, stream.name, *mark);
        !done) {
      return std::unexpected(internal(done.error().chain()));
    }
    return {};
  };
  using tarvo_ingest::manifest::Load;

  if (load_time && stream.load != Load::FullReplace) {
    if (!*previous || !present) {
      if (probed->rows > 0) {
        // Up to the mark that is kept: rows an import adds meanwhile come
        // later and go in the next push's window, once.
        std::vector<std::string> upto;
        std::string whole = full_export(warehouse_table);
        if (probed->watermark) {
          upto.push_back(*probed->watermark);
          whole = upto_export(warehouse_table, *load_time);
        }
        auto loaded = co_await load_rows(state, bq, table, *fields, std::move(whole), std::move(upto), false);
        if (!loaded) co_return Result(std::unexpect, std::move(loaded.error()));
        if (auto saved = save(probed->watermark); !saved) co_return Result(std::unexpect, std::move(saved.error()));
        co_return Result(*loaded);
      }
      if (!present) {
        auto made = co_await bq.create_table(table, *fields);
        if (!made) co_return Result(std::unexpect, std::move(made.error()));
      }
      co_return Result(std::int64_t{0});
    }
    if (!probed->watermark || !(*probed->watermark > **previous)) co_return Result(std::int64_t{0});
    // Every window goes through a staging table and one script, so a push
    // that fails half way leaves the target as it was.
    std::vector<std::string> window{**previous, *probed->watermark};
    auto loaded = co_await load_rows(state, bq, staging, *fields, window_export(warehouse_table, *load_time),
                                     std::move(window), false);
    std::expected<void, ConnectorError> folded;
    if (loaded && *loaded > 0) {
      std::string script;
      if (stream.load == Load::Append) {
        script = append_sql(bq, table, staging, columns);
      } else if (stream.load == Load::PartitionReplace && stream.partition_field) {
        script = replace_dates_sql(bq, table, staging, columns, *stream.partition_field);
      } else {
        script = merge_sql(bq, table, staging, columns, stream.unique_keys);
      }
      auto ran = co_await bq.execute(std::move(script), fmt::format("write new rows into {}", table));
      if (!ran) folded = std::unexpected(std::move(ran.error()));
    }
    // The mark moves as soon as the target holds the window, before the
    // staging table goes: a push stopped during that delete would otherwise
    // send the window again, and an append target would hold it twice.
    std::expected<void, ConnectorError> saved;
    if (loaded && folded) saved = save(probed->watermark);
    if (loaded && *loaded > 0) co_await drop_staging(bq, staging);
    if (!loaded) co_return Result(std::unexpect, std::move(loaded.error()));
    if (!folded) co_return Result(std::unexpect, std::move(folded.error()));
    if (!saved) co_return Result(std::unexpect, std::move(saved.error()));
    co_return Result(*loaded);
  }

  if (!present) {
    auto made = co_await bq.create_table(table, *fields);
    if (!made) co_return Result(std::unexpect, std::move(made.error()));
  }
  if (!probed->watermark) co_return Result(std::int64_t{0});
  const bool moved = !present || !*previous || *probed->watermark > **previous;
  if (probed->rows == 0 || !moved) co_return Result(std::int64_t{0});
  auto loaded =
      co_await load_rows(state, bq, staging, *fields, full_export(warehouse_table), std::vector<std::string>(), false);
  std::expected<void, ConnectorError> folded;
  if (loaded) {
    auto ran =
        co_await bq.execute(replace_all_sql(bq, table, staging, columns), fmt::format("replace the rows of {}", table));
    if (!ran) folded = std::unexpected(std::move(ran.error()));
  }
  std::expected<void, ConnectorError> saved;
  if (loaded && folded) saved = save(probed->watermark);
  co_await drop_staging(bq, staging);
  if (!loaded) co_return Result(std::unexpect, std::move(loaded.error()));
  if (!folded) co_return Result(std::unexpect, std::move(folded.error()));
  if (!saved) co_return Result(std::unexpect, std::move(saved.error()));
  co_return Result(*loaded);
}

}  // namespace push

namespace {

// The columns of a model as BigQuery fields (name and type); none when the
// warehouse holds no relation of the model (it has not run yet, or its table
// was dropped), which DESCRIBE would only answer with DuckDB's catalog error.
std::expected<std::optional<Json>, errs::Error> model_fields(api::EngineState& state, const std::string& model) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto exists = reader->prepare(
      "SELECT count(*) > 0 FROM information_schema.tables WHERE table_schema = 'models' AND table_name = ?");
  if (!exists) return std::unexpected(std::move(exists.error()));
  exists->bind_text(1, model);
  auto found = exists->execute();
  if (!found) return std::unexpected(std::move(found.error()));
  auto yes = found->boolean(0, 0);
  if (!yes) return std::unexpected(std::move(yes.error()));
  if (!yes->value_or(false)) return std::optional<Json>();
  auto described = reader->query("DESCRIBE " + push::qualified("models", model));
  if (!described) return std::unexpected(std::move(described.error()));
  Json fields = Json::array();
  for (std::size_t r = 0; r < described->row_count(); ++r) {
    auto name = described->text(r, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    auto type = described->text(r, 1);
    if (!type) return std::unexpected(std::move(type.error()));
    fields.push_back(Json{{"name", name->value_or("")}, {"type", push::bigquery_type(type->value_or(""))}});
  }
  return std::optional<Json>(std::move(fields));
}

// One model input into the table of its slug, the name of its view in the
// warehouse: every push replaces it whole. The model's name is only what the
// user calls it, and may hold what a BigQuery table id cannot.
asio::awaitable<std::expected<std::int64_t, ConnectorError>> push_model(api::EngineState& state,
                                                                        const bigquery::BigQuery& bq,
                                                                        const control::Model& model) {
  using Result = std::expected<std::int64_t, ConnectorError>;
  if (auto bad = push::writable_name("Table", model.slug)) co_return Result(std::unexpect, refused(*bad));
  {
    auto check = [&state, &model] {
      return quality::read_block(state, {studio::TableRef::make("models", model.slug)});
    };
    auto block = co_await rt::blocking(state.runtime(), std::move(check));
    if (!block) co_return Result(std::unexpect, internal(block.error().chain()));
    if (*block) co_return Result(std::unexpect, refused((*block)->message()));
  }
  auto describing = [&state, &model] { return model_fields(state, model.slug); };
  auto described = co_await rt::blocking(state.runtime(), std::move(describing));
  if (!described) co_return Result(std::unexpect, internal(described.error().chain()));
  if (!*described) co_return Result(std::unexpect, refused("the model has no data yet; run it first."));
  auto& fields = *described;
  for (const auto& f : *fields) {
    if (auto bad = push::writable_name("Column", f["name"].get<std::string>())) {
      co_return Result(std::unexpect, refused(*bad));
    }
  }
  auto loaded =
      co_await push::load_rows(state, bq, model.slug, *fields, push::full_export(push::qualified("models", model.slug)),
                               std::vector<std::string>(), false);
  if (!loaded) co_return Result(std::unexpect, std::move(loaded.error()));
  if (*loaded == 0) {
    auto gone = co_await bq.delete_table(model.slug);
    if (!gone) co_return Result(std::unexpect, std::move(gone.error()));
    auto made = co_await bq.create_table(model.slug, *fields);
    if (!made) co_return Result(std::unexpect, std::move(made.error()));
  }
  co_return Result(*loaded);
}

std::string quoted_model(const std::string& name) { return fmt::format("Model \"{}\"", name); }

// The inputs of a BigQuery destination, in their stored order.
asio::awaitable<void> push_inputs(api::EngineState& state, const std::string& job_id,
                                  const control::destinations::Destination& destination, const bigquery::BigQuery& bq,
                                  push::Outcome& outcome) {
  std::set<std::string> in_use;
  auto warn = [&](const std::string& line) {
    activity(state, job_id, "warn", line);
    outcome.errors.push_back(line);
  };
  for (const auto& input : destination.inputs) {
    if (input.kind == "source") {
      auto source = control::sources::source(state.control(), input.id);
      if (!source) {
        warn(source.error().chain());
        continue;
      }
      if (!*source) continue;
      auto importing = [&] {
        if (!state.running().is_running(input.id)) return false;
        slog::info(kTarget, "source is importing; it is sent after the import",
                   {slog::str("source", input.id), slog::str("job", job_id)});
        activity(state, job_id, "info", fmt::format("{} is importing; it is sent after the import.", (*source)->name));
        return true;
      };
      bool waiting = importing();
      // A built-in connector, else the workspace's published one: both
      // import into raw tables.
      auto connector = connectors::Connector::resolve(state.control(), (*source)->connector);
      if (!connector) continue;
      for (const auto& stream : connector->streams()) {
        auto table = tarvo_ingest::duckdb::raw_table_name((*source)->connector, input.id, stream.table_suffix);
        // An import that started while earlier tables went commits its rows
        // window by window under one load time: a table read now would keep
        // that time as its mark and never send the windows still to come.
        if (!waiting && !in_use.contains(table)) waiting = importing();
        // A table left to the push after the import keeps its name all the
        // same: a model of that name would replace its rows in the target.
        if (waiting) {
          in_use.insert(table);
          continue;
        }
        // Source tables have names of their own, so a name in use is a
        // model's: the table would land in the model's table.
        if (in_use.contains(table)) {
          warn(fmt::format("{}: a model in this destination is also called {}.", table, table));
          continue;
        }
        auto pushed =
            co_await push::push_table(state, destination.id, input.id, bq, stream, table,
                                      connector->manifest().database == tarvo_ingest::manifest::Database::Csv);
        if (!pushed) {
          warn(fmt::format("{}: {}", table, pushed.error().display()));
          continue;
        }
        if (*pushed) outcome.record(state, job_id, table, **pushed);
        in_use.insert(table);
      }
      continue;
    }
    auto model = control::model(state.control(), input.id);
    if (!model) {
      warn(model.error().chain());
      continue;
    }
    if (!*model) continue;
    const auto& m = **model;
    if (in_use.contains(m.slug)) {
      warn(fmt::format("{}: a source table in this destination is also called {}.", quoted_model(m.name), m.slug));
      continue;
    }
    if (m.status == "invalid") {
      warn(fmt::format("{}: the model is invalid: {}", quoted_model(m.name), m.error.value_or("it does not run")));
      continue;
    }
    auto pushed = co_await push_model(state, bq, m);
    if (!pushed) {
      warn(fmt::format("{}: {}", quoted_model(m.name), pushed.error().display()));
      continue;
    }
    outcome.record(state, job_id, m.slug, *pushed);
    in_use.insert(m.slug);
  }
}

// Gives the destination's claim back, once: the next push may hold it by
// the time the watcher would.
void give_back_destination(api::EngineState& state, const std::string& destination_id, std::atomic<bool>& given_back) {
  if (!given_back.exchange(true)) state.running().release(destination_id);
}

void finish(api::EngineState& state, const std::string& job_id, std::string_view status, const Json& stats,
            std::optional<std::string> message) {
  std::optional<std::string_view> error;
  if (message) error = *message;
  if (auto done = api::record_job_ending(state, job_id, status, stats, error); !done) {
    slog::error(kTarget, "could not record the job result: " + done.error().chain(), {slog::str("job", job_id)});
  }
}

// The end of a push that ran: "completed" without errors, else "warning"
// when some table or sync took rows and "failed" when none did; the totals
// become the job's metrics and the per-table counts its stats.
void end_push(api::EngineState& state, const std::string& job_id, const std::string& destination_id, const Json& tables,
              const std::vector<std::string>& errors, const contract::PushTotals& totals) {
  std::string status = "completed";
  std::optional<std::string> message;
  if (!errors.empty()) {
    status = tables.empty() ? "failed" : "warning";
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
    message = joined;
    slog::warn(kTarget, "push ended with errors: " + joined, {slog::str("job", job_id)});
  } else {
    slog::info(kTarget, "push completed", {slog::str("job", job_id), slog::num("rows", totals.sent)});
  }
  contract::JobMetrics metrics;
  metrics.push = totals;
  if (auto done = control::set_job_metrics(state.control(), job_id, contract::to_json(metrics)); !done) {
    slog::warn(kTarget, "could not record the push totals: " + done.error().chain(), {slog::str("job", job_id)});
  }
  finish(state, job_id, status, tables, message);
  usage::push_ended(state.usage(), state.control(), destination_id, status);
}

// A push stopped by its cancel flag, the totals of what it sent kept.
void end_canceled(api::EngineState& state, const std::string& job_id, const std::string& destination_id,
                  const Json& tables, const contract::PushTotals& totals) {
  contract::JobMetrics metrics;
  metrics.push = totals;
  if (auto done = control::set_job_metrics(state.control(), job_id, contract::to_json(metrics)); !done) {
    slog::warn(kTarget, "could not record the push totals: " + done.error().chain(), {slog::str("job", job_id)});
  }
  finish(state, job_id, "canceled", tables, state.stopping() ? control::kStoppedJob : "Canceled by user.");
  usage::push_ended(state.usage(), state.control(), destination_id, "canceled");
}

// The push task: the destination's inputs into BigQuery (a destination
// file's syncs run through their own delivery).
asio::awaitable<bool> run_push(std::shared_ptr<api::EngineState> shared, std::string job_id, std::string destination_id,
                               std::shared_ptr<std::atomic<bool>> cancel,
                               std::shared_ptr<std::atomic<bool>> given_back) {
  auto& state = *shared;
  // The destination is given back right before the job's ending is written,
  // so that a client that reads the ending finds it free for its next push
  // or change; the watcher then leaves it alone.
  auto give_back = [&] { give_back_destination(state, destination_id, *given_back); };
  auto started = control::start_job(state.control(), job_id);
  if (!started) {
    // A job that cannot be marked started would stay queued forever.
    const std::string why = "could not start the job: " + started.error().chain();
    slog::error(kTarget, why, {slog::str("job", job_id)});
    give_back();
    finish(state, job_id, "failed", Json::object(), why);
    usage::push_ended(state.usage(), state.control(), destination_id, "failed");
    co_return false;
  }
  if (!*started) {
    // Closed before this task could start it: a cancel that came before the
    // push's stopper was attached. Nothing is sent; the row keeps its end.
    slog::info(kTarget, "push closed before it started", {slog::str("job", job_id)});
    give_back();
    co_return false;
  }
  auto whole = [&](std::string why) {
    activity(state, job_id, "warn", fmt::format("Failed: {}", why));
    give_back();
    finish(state, job_id, "failed", Json::object(), why);
    usage::push_ended(state.usage(), state.control(), destination_id, "failed");
  };
  auto destination = control::destinations::destination(state.control(), destination_id);
  if (!destination) {
    whole(destination.error().chain());
    co_return false;
  }
  if (!*destination) {
    whole("the destination was removed");
    co_return false;
  }
  auto folder = state.workspace().paths().destinations();
  auto finding = [&] { return DestinationConnector::from_id_in((*destination)->connector, folder); };
  auto connector = co_await rt::blocking(state.runtime(), std::move(finding));
  if (!connector) {
    whole(DestinationConnector::missing_text((*destination)->connector));
    co_return false;
  }
  auto reading = [&] { return state.secrets()->load("destination:" + destination_id); };
  auto secrets = co_await rt::blocking(state.runtime(), std::move(reading));
  if (!secrets && !secrets::is_missing(secrets.error())) {
    whole("reading the credentials: " + secrets.error().chain());
    co_return false;
  }
  Json secret_values = secrets ? std::move(*secrets) : Json::object();
  if (!connector->is_bigquery()) {
    auto runs = co_await syncs::run(state, job_id, **destination, *connector->file(), std::move(secret_values), cancel);
    contract::PushTotals totals{.sent = runs.totals.sent,
                                .accepted = runs.totals.accepted,
                                .rejected = runs.totals.rejected,
                                .skipped = runs.totals.skipped};
    if (cancel && cancel->load()) {
      // Asked to stop: what was answered is recorded, so a later push sends
      // none of it again. The cancel already shows the push as canceled, so
      // the destination goes back once the record is whole.
      end_canceled(state, job_id, destination_id, runs.accepted_by_sync, totals);
      give_back();
      co_return true;
    }
    give_back();
    end_push(state, job_id, destination_id, runs.accepted_by_sync, runs.notes, totals);
    co_return true;
  }
  auto bq = bigquery::BigQuery::create(link_for(state), (*destination)->config, secret_values);
  if (!bq) {
    whole(bq.error().display());
    co_return false;
  }
  push::Outcome outcome;
  co_await push_inputs(state, job_id, **destination, *bq, outcome);
  give_back();
  end_push(state, job_id, destination_id, outcome.tables, outcome.errors,
           contract::PushTotals{.sent = outcome.sent, .accepted = outcome.sent});
  co_return true;
}

asio::awaitable<void> watch_push(std::shared_ptr<api::EngineState> shared, std::string job_id,
                                 std::string destination_id, rt::JoinHandle<bool> task,
                                 std::shared_ptr<std::atomic<bool>> given_back) {
  auto& state = *shared;
  auto end = co_await task.join();
  if (end.end != rt::TaskEnd::Finished) give_back_destination(state, destination_id, *given_back);
  if (end.end == rt::TaskEnd::Failed) {
    finish(state, job_id, "failed", Json::object(), fmt::format("The engine failed: {}", end.failure));
  } else if (end.end == rt::TaskEnd::Aborted) {
    finish(state, job_id, "canceled", Json::object(), state.stopping() ? control::kStoppedJob : "Canceled by user.");
  }
  state.running().detach(job_id);
  give_back_destination(state, destination_id, *given_back);
  if (state.running().take_again(destination_id)) (void)start_push(state, destination_id, "upstream");
}

}  // namespace

std::expected<std::string, StartFailure> start_push(api::EngineState& state, const std::string& destination_id,
                                                    const std::string& trigger) {
  // A push started while the engine stops (the one queued behind a push
  // that just ended, or a scheduled one) would be cut off at the runtime's
  // end, part sent and nothing on record.
  if (state.stopping()) return std::unexpected(StartFailure{409, std::string(control::kEngineStopping)});
  auto destination = control::destinations::destination(state.control(), destination_id);
  if (!destination) return std::unexpected(StartFailure{500, destination.error().chain()});
  if (!*destination) return std::unexpected(StartFailure{404, "No destination with this id."});
  if (!state.running().claim(destination_id)) {
    if (trigger == "upstream") state.running().again(destination_id);
    return std::unexpected(StartFailure{409, "This destination is already syncing."});
  }
  std::string job_id = tarvo_contracts::ids::new_uuid();
  if (auto made =
          control::destinations::create_destination_job(state.control(), job_id, destination_id, "export", trigger);
      !made) {
    state.running().release(destination_id);
    return std::unexpected(StartFailure{500, made.error().chain()});
  }
  slog::info(kTarget, "push queued",
             {slog::str("job", job_id), slog::str("destination", destination_id), slog::str("trigger", trigger)});
  auto shared = state.shared_from_this();
  // A destination file's push stops itself when asked, between the waves of
  // its requests, so that what the provider answered is recorded and never
  // sent again (an abort dropped the wave answered last); a BigQuery push
  // is aborted.
  std::shared_ptr<std::atomic<bool>> cancel;
  if ((*destination)->connector != "bigquery") cancel = std::make_shared<std::atomic<bool>>(false);
  auto given_back = std::make_shared<std::atomic<bool>>(false);
  auto task = rt::spawn_abortable(state.runtime(), run_push(shared, job_id, destination_id, cancel, given_back));
  state.running().attach(job_id, task.abort_handle(), cancel);
  rt::co_spawn_detached(state.runtime(),
                        watch_push(shared, job_id, destination_id, std::move(task), std::move(given_back)));
  return job_id;
}

void push_sending(api::EngineState& state, const std::vector<std::string>& sources,
                  const std::vector<std::string>& models) {
  auto ids = control::destinations::destinations_sending(state.control(), sources, models);
  if (!ids) {
    slog::error(kTarget, "could not find destinations to push: " + ids.error().chain());
    return;
  }
  for (const auto& id : *ids) {
    auto started = start_push(state, id, "upstream");
    if (!started && started.error().status != 409) {
      slog::error(kTarget, "could not start a push: " + started.error().message(), {slog::str("destination", id)});
    }
  }
}

void push_after_import(api::EngineState& state, const std::string& source_id, const std::vector<std::string>& models) {
  std::vector<std::string> sources;
  if (!source_id.empty()) sources.push_back(source_id);
  push_sending(state, sources, models);
}

}  // namespace tarvo_engine::destinations
