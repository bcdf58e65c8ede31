#include "engine/control/neighbours.hpp"

#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"

namespace tarvo_engine::control {
namespace {

using Unexpected = std::unexpected<errs::Error>;

constexpr std::string_view kSourceColumns =
    "id, name, connector, state, created_at, updated_at, config, schedule_minutes, auth_failed_at, access, "
    "model_problem, no_data_alerts_enabled";
constexpr std::string_view kDestinationColumns = "id, name, connector, state, config, created_at, updated_at";
constexpr std::string_view kChatColumns =
    "id, title, engine, native_id, status, error, cost_usd, created_at, updated_at, model";

SourceRow read_source(const sqlite::Statement& st) {
  return SourceRow{
      .id = st.column_text(0).value_or(""),
      .name = st.column_text(1).value_or(""),
      .connector = st.column_text(2).value_or(""),
      .state = st.column_text(3).value_or(""),
      .created_at = st.column_text(4).value_or(""),
      .updated_at = st.column_text(5).value_or(""),
      .config = json_object_or_empty(st.column_text(6).value_or("")).dump(),
      .schedule_minutes = st.column_int64(7),
      .auth_failed_at = st.column_text(8),
      .access = st.column_text(9).value_or("[]"),
      .model_problem = st.column_text(10),
      .no_data_alerts_enabled = st.column_int64(11).value_or(1) != 0,
  };
}

DestinationRow read_destination(const sqlite::Statement& st) {
  return DestinationRow{
      .id = st.column_text(0).value_or(""),
      .name = st.column_text(1).value_or(""),
      .connector = st.column_text(2).value_or(""),
      .state = st.column_text(3).value_or(""),
      .config = json_object_or_empty(st.column_text(4).value_or("")).dump(),
      .created_at = st.column_text(5).value_or(""),
      .updated_at = st.column_text(6).value_or(""),
  };
}

ChatRow read_chat(const sqlite::Statement& st) {
  return ChatRow{
      .id = st.column_text(0).value_or(""),
      .title = st.column_text(1).value_or(""),
      .engine = st.column_text(2).value_or(""),
      .native_id = st.column_text(3),
      .status = st.column_text(4).value_or(""),
      .error = st.column_text(5),
      .cost_usd = st.column_double(6).value_or(0),
      .created_at = st.column_text(7).value_or(""),
      .updated_at = st.column_text(8).value_or(""),
      .model = st.column_text(9),
  };
}

template <typename Row, typename Read>
std::expected<std::optional<Row>, errs::Error> one(ControlDb& db, const std::string& sql, std::string_view id,
                                                   Read read) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<Row>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = (*st)->bind(1, id); !b) return Unexpected(std::move(b.error()));
    auto row = (*st)->step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return read(**st);
  });
}

template <typename Row, typename Read>
std::expected<std::vector<Row>, errs::Error> all(ControlDb& db, const std::string& sql, Read read) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<Row>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return Unexpected(std::move(st.error()));
    std::vector<Row> out;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return Unexpected(std::move(row.error()));
      if (!*row) return out;
      out.push_back(read(**st));
    }
  });
}

std::string select(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

}  // namespace

std::expected<std::optional<SourceRow>, errs::Error> source(ControlDb& db, std::string_view id) {
  static const std::string sql = select(kSourceColumns, "FROM sources WHERE id = ?1");
  return one<SourceRow>(db, sql, id, read_source);
}

std::expected<std::vector<SourceRow>, errs::Error> source_rows(ControlDb& db) {
  static const std::string sql = select(kSourceColumns, "FROM sources ORDER BY created_at DESC");
  return all<SourceRow>(db, sql, read_source);
}

std::expected<std::optional<DestinationRow>, errs::Error> destination(ControlDb& db, std::string_view id) {
  static const std::string sql = select(kDestinationColumns, "FROM destinations WHERE id = ?1");
  return one<DestinationRow>(db, sql, id, read_destination);
}

std::expected<std::vector<DestinationRow>, errs::Error> destination_rows(ControlDb& db) {
  static const std::string sql = select(kDestinationColumns, "FROM destinations ORDER BY created_at DESC");
  return all<DestinationRow>(db, sql, read_destination);
}

std::expected<std::optional<ChatRow>, errs::Error> chat(ControlDb& db, std::string_view id) {
  static const std::string sql = select(kChatColumns, "FROM chats WHERE id = ?1");
  return one<ChatRow>(db, sql, id, read_chat);
}

std::expected<std::vector<ChatRow>, errs::Error> chats(ControlDb& db) {
  static const std::string sql = select(kChatColumns, "FROM chats ORDER BY updated_at DESC, created_at DESC");
  return all<ChatRow>(db, sql, read_chat);
}

}  // namespace tarvo_engine::control
