#include "ingest/duckdb/duckdb_sink.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include "ingest/duckdb/warehouse_open.hpp"

namespace tarvo_ingest::duckdb {

std::string load_time_text(std::chrono::system_clock::time_point moment) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::microseconds>(moment));
}

DuckDbSink::DuckDbSink(duck::Connection connection, std::string connector, std::string source_id)
    : connector_(std::move(connector)),
      source_id_(std::move(source_id)),
      load_time_(load_time_text(std::chrono::system_clock::now())),
      connection_(std::make_shared<SharedConnection>(std::move(connection))),
      seen_(std::make_shared<Seen>()) {}

DuckDbSink DuckDbSink::with_inline_schemas(schema::SchemaTexts schemas) && {
  inline_schemas_ = std::move(schemas);
  return std::move(*this);
}

DuckDbSink DuckDbSink::with_load_time(std::string load_time) && {
  load_time_ = std::move(load_time);
  return std::move(*this);
}

DuckDbSink DuckDbSink::on_runtime(rt::Runtime& runtime) && {
  std::lock_guard lock(seen_->mutex);
  seen_->runtime = &runtime;
  return std::move(*this);
}

std::expected<schema::TableSchema, error::IngestError> DuckDbSink::load_schema(std::string_view name) const {
  using error::ErrorKind;
  using error::IngestError;
  if (auto it = inline_schemas_.find(std::string(name)); it != inline_schemas_.end()) {
    auto table = schema::read_table_schema(it->second);
    if (!table) {
      return std::unexpected(
          IngestError{.kind = ErrorKind::Config,
                      .message = fmt::format("invalid inline schema {}: {}", name, table.error().chain())});
    }
    return std::move(*table);
  }
  auto table = schema::embedded(name);
  if (!table) return std::unexpected(IngestError{.kind = ErrorKind::Internal, .message = table.error().chain()});
  return std::move(*table);
}

std::string DuckDbSink::table(std::string_view table_part) const {
  return raw_table_name(connector_, source_id_, table_part);
}

}  // namespace tarvo_ingest::duckdb
