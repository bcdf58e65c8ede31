// engine/control/neighbours.hpp: plain readers of the sources, destinations and
// chats tables, for the workspace's own needs (start-up, usage summary,
// update cooperation). The subsystems that own these tables build their
// records on top of them.
//
// Each reader holds the control database's lock for its one statement. An
// unknown id reads as nothing; a list is every row or an error.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

struct SourceRow {
  std::string id;
  std::string name;
  std::string connector;
  std::string state;  // "active" or "paused"
  std::string created_at;
  std::string updated_at;
  std::string config;  // compact text of a JSON object; "{}" when the column holds none
  std::optional<std::int64_t> schedule_minutes;
  std::optional<std::string> auth_failed_at;
  std::string access;  // the stored JSON array text
  std::optional<std::string> model_problem;
  bool no_data_alerts_enabled = true;

  bool operator==(const SourceRow&) const = default;
};

struct DestinationRow {
  std::string id;
  std::string name;
  std::string connector;
  std::string state;   // "active" or "paused"
  std::string config;  // compact text of a JSON object; "{}" when the column holds none
  std::string created_at;
  std::string updated_at;

  bool operator==(const DestinationRow&) const = default;
};

struct ChatRow {
  std::string id;
  std::string title;
  std::string engine;
  std::optional<std::string> native_id;
  std::string status;  // "idle", "running" or "error"
  std::optional<std::string> error;
  double cost_usd = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> model;

  bool operator==(const ChatRow&) const = default;
};

std::expected<std::optional<SourceRow>, errs::Error> source(ControlDb& db, std::string_view id);
// Newest created first.
std::expected<std::vector<SourceRow>, errs::Error> source_rows(ControlDb& db);

std::expected<std::optional<DestinationRow>, errs::Error> destination(ControlDb& db, std::string_view id);
// Newest created first.
std::expected<std::vector<DestinationRow>, errs::Error> destination_rows(ControlDb& db);

std::expected<std::optional<ChatRow>, errs::Error> chat(ControlDb& db, std::string_view id);
// Latest updated first, then latest created.
std::expected<std::vector<ChatRow>, errs::Error> chats(ControlDb& db);

}  // namespace tarvo_engine::control
