// control/external_mcp_servers.hpp: the outside MCP servers the user
// registers for the chat, reached over HTTP at an endpoint URL or started
// as a local command spoken to over standard input and output.
//
//   auto s = create_external_mcp_server(db, {.name = "Docs", .endpoint = "https://docs.example/mcp"});
//   update_external_mcp_server(db, s->id, {.enabled = false});
//   auto headers = external_mcp_server_headers(db, s->id);   // unmasked, for the MCP client only
//
// Header values often carry bearer tokens, so every record these functions
// return shows each header value masked: "••••" followed by the value's
// last 4 characters when it has at least 12 characters, else "••••" alone
// (a value that is not a JSON string is masked as its JSON text). Only
// `external_mcp_server_headers` gives the stored values. A change that sends
// a header back with exactly the masked value it was shown keeps the stored
// value, so a form that round-trips the record does not overwrite secrets.
//
// An unknown id is not an error: a change gives nothing, a delete false.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "json_value.hpp"

namespace tarvo_engine::control {

class ControlDb;

struct ExternalMcpServer {
  std::string id;         // "mcp-" and a UUID v4
  std::string name;
  std::string transport;  // "http" or "stdio"
  std::string endpoint;   // the URL (http) or the command (stdio)
  std::vector<std::string> args;
  tarvo_contracts::JsonValue headers;  // an object, its values masked
  bool enabled = true;
  std::string created_at;
  std::string updated_at;

  bool operator==(const ExternalMcpServer&) const = default;
};

struct ExternalMcpServerInput {
  std::string name{};
  std::string transport = "http";
  std::string endpoint{};
  std::vector<std::string> args{};
  std::optional<tarvo_contracts::JsonValue> headers{};  // none: no headers; must be an object
  bool enabled = true;
};

// Each absent field keeps the stored value; a blank name or endpoint too.
struct ExternalMcpServerPatch {
  std::optional<std::string> name{};
  std::optional<std::string> transport{};
  std::optional<std::string> endpoint{};
  std::optional<std::vector<std::string>> args{};
  std::optional<tarvo_contracts::JsonValue> headers{};
  std::optional<bool> enabled{};
};

enum class McpServerErrorKind {
  NameRequired,      // "Server name is required."
  EndpointRequired,  // "Endpoint URL or command is required."
  InvalidTransport,  // "Invalid transport `{}`. Expected `http` or `stdio`."
  HeadersNotObject,  // "Headers must be a JSON object."
  NotWritable,       // the arguments or headers cannot be written as JSON
  Storage,           // SQLite's own error
};

struct McpServerError {
  McpServerErrorKind kind;
  errs::Error error;
};

const std::string& message(const McpServerError& e);

// Trimmed and ASCII-lowered: "http", "sse" and "streamable_http" give
// "http"; "stdio" gives "stdio".
std::expected<std::string, McpServerError> parse_transport(std::string_view text);

// The value as answers show it (see above).
std::string mask_header_value(std::string_view value);

// Every registration by name, ASCII case ignored.
std::expected<std::vector<ExternalMcpServer>, McpServerError> external_mcp_servers(ControlDb& db);
std::expected<ExternalMcpServer, McpServerError> create_external_mcp_server(ControlDb& db,
                                                                            const ExternalMcpServerInput& input);
// The id is trimmed. Holds the lock from the read to the read-back.
std::expected<std::optional<ExternalMcpServer>, McpServerError> update_external_mcp_server(
    ControlDb& db, std::string_view id, const ExternalMcpServerPatch& patch);
std::expected<bool, McpServerError> delete_external_mcp_server(ControlDb& db, std::string_view id);

// The stored headers, unmasked, of one registration (id trimmed); nothing
// when no registration has the id. Meant for the MCP client that connects.
std::expected<std::optional<tarvo_contracts::JsonValue>, McpServerError> external_mcp_server_headers(
    ControlDb& db, std::string_view id);

// {"id", "name", "transport", "endpoint", "args", "headers", "enabled", "createdAt", "updatedAt"}.
nlohmann::ordered_json to_json(const ExternalMcpServer& server);

}  // namespace tarvo_engine::control
