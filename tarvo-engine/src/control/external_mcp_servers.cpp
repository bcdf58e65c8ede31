#include "control/external_mcp_servers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "control/control_db.hpp"
#include "control/list_reads.hpp"
#include "control/record_ids.hpp"
#include "control/text_trim.hpp"

namespace tarvo_engine::control {
namespace {

using Unexpected = std::unexpected<McpServerError>;
using json = nlohmann::ordered_json;

constexpr std::string_view kColumns =
    "id, name, transport, endpoint, args_json, headers_json, enabled, created_at, updated_at";
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";
// Shorter values are masked whole: showing 4 of them would give away too much.
constexpr std::size_t kShownFrom = 12;
constexpr std::size_t kShown = 4;

McpServerError storage(errs::Error e) { return McpServerError{McpServerErrorKind::Storage, std::move(e)}; }
McpServerError failure(McpServerErrorKind kind, std::string text) { return McpServerError{kind, errs::Error(std::move(text))}; }

// A row as stored, headers unmasked.
ExternalMcpServer server_from_row(sqlitew::Statement& st) {
  ExternalMcpServer s;
  s.id = st.column_text(0).value_or("");
  s.name = st.column_text(1).value_or("");
  s.transport = st.column_text(2).value_or("");
  s.endpoint = st.column_text(3).value_or("");
  auto args = json::parse(st.column_text(4).value_or(""), nullptr, /*allow_exceptions=*/false);
  if (args.is_array() && std::all_of(args.begin(), args.end(), [](const json& a) { return a.is_string(); })) {
    for (const auto& a : args) s.args.push_back(a.get<std::string>());
  }
  s.headers = json_object_or_empty(st.column_text(5).value_or(""));
  s.enabled = st.column_int64(6).value_or(0) != 0;
  s.created_at = st.column_text(7).value_or("");
  s.updated_at = st.column_text(8).value_or("");
  return s;
}

std::string masked(const json& value) {
  return mask_header_value(value.is_string() ? value.get_ref<const std::string&>() : value.dump());
}

ExternalMcpServer masked(ExternalMcpServer s) {
  json& headers = s.headers.get();
  for (auto& [name, value] : headers.items()) value = masked(value);
  return s;
}

std::expected<std::optional<ExternalMcpServer>, errs::Error> read_row(sqlitew::Connection& c, std::string_view id) {
  auto st = c.cached(fmt::format("SELECT {} FROM external_mcp_servers WHERE id = ?1", kColumns));
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
  return first_row(**st, server_from_row);
}

struct JsonTexts {
  std::string args;
  std::string headers;
};

std::expected<JsonTexts, McpServerError> json_texts(const std::vector<std::string>& args, const json& headers) {
  try {
    return JsonTexts{json(args).dump(), headers.dump()};
  } catch (const json::exception& e) {
    // A text that is not valid UTF-8 cannot be written as JSON.
    return Unexpected(McpServerError{
        McpServerErrorKind::NotWritable,
        errs::Error("writing the server's arguments and headers as JSON").caused_by(errs::Error(e.what()))});
  }
}

}  // namespace

const std::string& message(const McpServerError& e) { return e.error.message(); }

std::expected<std::string, McpServerError> parse_transport(std::string_view text) {
  std::string t = ascii_lower(trim_space(text));
  if (t == "http" || t == "sse" || t == "streamable_http") return std::string("http");
  if (t == "stdio") return std::string("stdio");
  return Unexpected(failure(McpServerErrorKind::InvalidTransport,
                            fmt::format("Invalid transport `{}`. Expected `http` or `stdio`.", t)));
}

std::string mask_header_value(std::string_view value) {
  // Counted in characters, not bytes, so a cut never splits one.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() < kShownFrom) return std::string(kMask);
  return std::string(kMask) + std::string(value.substr(starts[starts.size() - kShown]));
}

std::expected<std::vector<ExternalMcpServer>, McpServerError> external_mcp_servers(ControlDb& db) {
  auto r = db.with([&](sqlitew::Connection& c) -> std::expected<std::vector<ExternalMcpServer>, errs::Error> {
    auto st = c.cached(fmt::format("SELECT {} FROM external_mcp_servers ORDER BY name COLLATE NOCASE ASC", kColumns));
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, [](sqlitew::Statement& s) { return masked(server_from_row(s)); });
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<ExternalMcpServer, McpServerError> create_external_mcp_server(ControlDb& db,
                                                                            const ExternalMcpServerInput& input) {
  std::string name(trim_space(input.name));
  if (name.empty()) return Unexpected(failure(McpServerErrorKind::NameRequired, "Server name is required."));
  std::string endpoint(trim_space(input.endpoint));
  if (endpoint.empty()) {
    return Unexpected(failure(McpServerErrorKind::EndpointRequired, "Endpoint URL or command is required."));
  }
  auto transport = parse_transport(input.transport);
  if (!transport) return Unexpected(std::move(transport.error()));
  json headers = input.headers ? input.headers->get() : json::object();
  if (!headers.is_object()) {
    return Unexpected(failure(McpServerErrorKind::HeadersNotObject, "Headers must be a JSON object."));
  }
  auto texts = json_texts(input.args, headers);
  if (!texts) return Unexpected(std::move(texts.error()));
  std::string id = "mcp-" + new_uuid();
  std::string now = full_timestamp(db.now());
  auto r = db.with([&](sqlitew::Connection& c) -> std::expected<ExternalMcpServer, errs::Error> {
    auto st = c.cached(fmt::format("INSERT INTO external_mcp_servers ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                   kColumns));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id, name, *transport, endpoint, texts->args, texts->headers,
                          std::int64_t{input.enabled ? 1 : 0}, now, now);
        !b) {
      return std::unexpected(std::move(b.error()));
    }
    if (auto w = (*st)->run(); !w) return std::unexpected(std::move(w.error()));
    auto back = read_row(c, id);
    if (!back) return std::unexpected(std::move(back.error()));
    if (!*back) return std::unexpected(errs::Error("reading the new MCP server back"));
    return masked(std::move(**back));
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::optional<ExternalMcpServer>, McpServerError> update_external_mcp_server(
    ControlDb& db, std::string_view id, const ExternalMcpServerPatch& patch) {
  std::string_view key = trim_space(id);
  ControlDb::Hold hold(db);
  auto& c = hold.connection();
  auto stored = read_row(c, key);
  if (!stored) return Unexpected(storage(std::move(stored.error())));
  if (!*stored) return std::nullopt;
  ExternalMcpServer s = std::move(**stored);
  if (patch.name) {
    if (auto n = trim_space(*patch.name); !n.empty()) s.name = std::string(n);
  }
  if (patch.transport) {
    auto t = parse_transport(*patch.transport);
    if (!t) return Unexpected(std::move(t.error()));
    s.transport = std::move(*t);
  }
  if (patch.endpoint) {
    if (auto e = trim_space(*patch.endpoint); !e.empty()) s.endpoint = std::string(e);
  }
  if (patch.args) s.args = *patch.args;
  if (patch.headers) {
    json given = patch.headers->get();
    if (!given.is_object()) {
      return Unexpected(failure(McpServerErrorKind::HeadersNotObject, "Headers must be a JSON object."));
    }
    // A value sent back exactly as it was shown stands for the stored one.
    const json& old = s.headers.get();
    for (auto& [name, value] : given.items()) {
      auto was = old.find(name);
      if (was != old.end() && value.is_string() && value.get_ref<const std::string&>() == masked(*was)) value = *was;
    }
    s.headers = std::move(given);
  }
  if (patch.enabled) s.enabled = *patch.enabled;
  s.updated_at = full_timestamp(db.now());
  auto texts = json_texts(s.args, s.headers.get());
  if (!texts) return Unexpected(std::move(texts.error()));
  auto st = c.cached(
      "UPDATE external_mcp_servers SET name = ?2, transport = ?3, endpoint = ?4, args_json = ?5, headers_json = ?6, "
      "enabled = ?7, updated_at = ?8 WHERE id = ?1");
  if (!st) return Unexpected(storage(std::move(st.error())));
  if (auto b = bind_all(**st, s.id, s.name, s.transport, s.endpoint, texts->args, texts->headers,
                        std::int64_t{s.enabled ? 1 : 0}, s.updated_at);
      !b) {
    return Unexpected(storage(std::move(b.error())));
  }
  if (auto w = (*st)->run(); !w) return Unexpected(storage(std::move(w.error())));
  auto back = read_row(c, s.id);
  if (!back) return Unexpected(storage(std::move(back.error())));
  if (!*back) return std::nullopt;
  return masked(std::move(**back));
}

std::expected<bool, McpServerError> delete_external_mcp_server(ControlDb& db, std::string_view id) {
  std::string_view key = trim_space(id);
  auto r = db.with([&](sqlitew::Connection& c) -> std::expected<bool, errs::Error> {
    auto st = c.cached("DELETE FROM external_mcp_servers WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, key); !b) return std::unexpected(std::move(b.error()));
    if (auto w = (*st)->run(); !w) return std::unexpected(std::move(w.error()));
    return c.changes() > 0;
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return *r;
}

std::expected<std::optional<tarvo_contracts::JsonValue>, McpServerError> external_mcp_server_headers(
    ControlDb& db, std::string_view id) {
  std::string_view key = trim_space(id);
  auto r = db.with([&](sqlitew::Connection& c) { return read_row(c, key); });
  if (!r) return Unexpected(storage(std::move(r.error())));
  if (!*r) return std::nullopt;
  return std::move((*r)->headers);
}

nlohmann::ordered_json to_json(const ExternalMcpServer& s) {
  return json{{"id", s.id},         {"name", s.name},       {"transport", s.transport},
              {"endpoint", s.endpoint}, {"args", s.args},   {"headers", s.headers.get()},
              {"enabled", s.enabled}, {"createdAt", s.created_at}, {"updatedAt", s.updated_at}};
}

}  // namespace tarvo_engine::control
