// engine/control/external_mcp_servers.hpp: the outside MCP servers the user
// registers for the chat, reached over HTTP at an endpoint URL or started
// as a local command spoken to over standard input and output.
//
//   auto s = create_external_mcp_server(db, store, {.name = "Docs", .endpoint = "https://docs.example/mcp"});
//   update_external_mcp_server(db, store, s->id, {.enabled = false});
//   auto headers = external_mcp_server_headers(db, store, s->id);   // unmasked, for the MCP client only
//
// Header values often carry bearer tokens, so they are not kept in
// control.sqlite: the values of a server live in the workspace's secret
// record, as one credential set (header name -> value) under the item
// `external_mcp_server_secret_item(id)`, and the row keeps only the header
// names, each with its masked value as a placeholder. A server without
// headers has no item and costs no Keychain call.
//
// Every record these functions return shows each header value masked:
// "••••" followed by the value's last 4 characters when it has at least 12
// characters, else "••••" alone (a value that is not a JSON string is
// masked as its JSON text). Only `external_mcp_server_headers` gives the
// stored values. A change that sends a header back with exactly the masked
// value it was shown keeps the stored value, so a form that round-trips the
// record does not overwrite secrets.
//
// Rows written by an older engine still hold the values themselves; the
// first read of such a row (list, change or headers) moves them into the
// secret record and leaves the placeholders in the row. A move the secret
// store refuses is tried again at the next read; the read itself goes on.
//
// Writes reach the secret store before the row, and the control database's
// lock is never held while the store works (it may wait for a Keychain
// prompt). When the store fails, the operation fails with a sentence and
// changes nothing. Operations that touch a server's secret are serialised
// among themselves in this process, so a row and its secret stay in step.
//
// An HTTP server's endpoint is an http:// or https:// address without a user
// name or password in it (the address is kept and shown as it is: they
// belong in a header); header names are HTTP tokens and no value holds a
// line break or a NUL, which would end the header it is sent in.
//
// An unknown id is not an error: a change gives nothing, a delete false.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "errs/failure.hpp"

namespace tarvo_engine::secrets {
class SecretStore;
}  // namespace tarvo_engine::secrets

namespace tarvo_engine::control {

class ControlDb;

struct ExternalMcpServer {
  std::string id;  // "mcp-" and a UUID v4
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
  BadHeader,         // a header name that is no HTTP token, or a value holding a line break or NUL
  BadEndpoint,       // an HTTP server's endpoint that is no http(s) address, or one carrying credentials
  NotWritable,       // the arguments or headers cannot be written as JSON
  Secrets,           // the secret store failed: "The server was not saved. …" (its error is the cause)
  HeadersMissing,    // "The server's headers are no longer in the Keychain. Enter them again."
  HiddenValue,       // a header given as answers show one ("••••" and its end) that stands for no stored value
  Storage,           // SQLite's own error
};

// The kind to branch on and the sentence with its causes; message(e) is the
// sentence a person reads.
using McpServerError = errs::Failure<McpServerErrorKind>;

// Trimmed and ASCII-lowered: "http", "sse" and "streamable_http" give
// "http"; "stdio" gives "stdio".
std::expected<std::string, McpServerError> parse_transport(std::string_view text);

// The value as answers show it (see above).
std::string mask_header_value(std::string_view value);

// The secret record's item that holds a server's header values: "mcp-server:" + id.
std::string external_mcp_server_secret_item(std::string_view id);

// Every registration by name, ASCII case ignored. Uses the store only to
// move the values of rows written by an older engine.
std::expected<std::vector<ExternalMcpServer>, McpServerError> external_mcp_servers(ControlDb& db,
                                                                                   secrets::SecretStore& store);
std::expected<ExternalMcpServer, McpServerError> create_external_mcp_server(ControlDb& db, secrets::SecretStore& store,
                                                                            const ExternalMcpServerInput& input);
// The id is trimmed. The store is asked only when the patch gives headers
// (or the row still holds an older engine's values).
std::expected<std::optional<ExternalMcpServer>, McpServerError> update_external_mcp_server(
    ControlDb& db, secrets::SecretStore& store, std::string_view id, const ExternalMcpServerPatch& patch);
// Deletes the server's secret first, then the row.
std::expected<bool, McpServerError> delete_external_mcp_server(ControlDb& db, secrets::SecretStore& store,
                                                               std::string_view id);

// The stored headers, unmasked, of one registration (id trimmed), in the
// row's order; nothing when no registration has the id. Meant for the MCP
// client that connects.
std::expected<std::optional<tarvo_contracts::JsonValue>, McpServerError> external_mcp_server_headers(
    ControlDb& db, secrets::SecretStore& store, std::string_view id);

// {"id", "name", "transport", "endpoint", "args", "headers", "enabled", "createdAt", "updatedAt"}.
nlohmann::ordered_json to_json(const ExternalMcpServer& server);

}  // namespace tarvo_engine::control
