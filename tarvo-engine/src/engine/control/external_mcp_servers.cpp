#include "engine/control/external_mcp_servers.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/secrets/secret_store.hpp"
#include "slog/slog.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace tarvo_engine::control {
namespace {

using Unexpected = std::unexpected<McpServerError>;
using json = nlohmann::ordered_json;
using secrets::SecretStore;

constexpr std::string_view kTarget = "tarvo_engine::control";
constexpr std::string_view kColumns =
    "id, name, transport, endpoint, args_json, headers_json, enabled, created_at, updated_at";
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";
// Shorter values are masked whole: showing 4 of them would give away too much.
constexpr std::size_t kShownFrom = 12;
constexpr std::size_t kShown = 4;
constexpr std::string_view kHeadersMissing = "The server's headers are no longer in the Keychain. Enter them again.";

// Serialises every operation that touches a server's secret, so that no
// two of them interleave their secret write and their row write. It is not
// the control database's lock: it may be held while the store waits for a
// Keychain prompt, which only holds back other MCP-server header changes.
std::mutex& secret_mutex() {
  static std::mutex m;
  return m;
}

McpServerError storage(errs::Error e) { return McpServerError{McpServerErrorKind::Storage, std::move(e)}; }
McpServerError failure(McpServerErrorKind kind, std::string text) {
  return McpServerError{kind, errs::Error(std::move(text))};
}

// `lead` says what did not happen. When the user has a Keychain prompt
// open, its own sentence tells them what to do; other failures keep the
// store's error as the cause.
McpServerError secret_failure(std::string_view lead, const errs::Error& e) {
  std::string text = secrets::is_waiting(e) ? fmt::format("{} {}", lead, e.message())
                                            : fmt::format("{} Its headers could not be kept in the Keychain.", lead);
  errs::Error outer(std::move(text));
  outer.caused_by(e);
  return McpServerError{McpServerErrorKind::Secrets, std::move(outer)};
}

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// A row as stored: headers hold placeholders (or an older engine's values).
ExternalMcpServer server_from_row(sqlite::Statement& st) {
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

// What `mask_header_value` gives: the mask alone or followed by 4 characters.
bool is_placeholder(const json& value) {
  if (!value.is_string()) return false;
  std::string_view v = value.get_ref<const std::string&>();
  if (!v.starts_with(kMask)) return false;
  std::size_t rest = characters(v.substr(kMask.size()));
  return rest == 0 || rest == kShown;
}

// Whether the row's headers are an older engine's values rather than placeholders.
bool holds_values(const json& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const json& v) { return !is_placeholder(v); });
}

json placeholders(const json& values) {
  json out = json::object();
  for (const auto& [name, value] : values.items()) out[name] = masked(value);
  return out;
}

// A stored row as answers show it.
ExternalMcpServer shown(ExternalMcpServer s) {
  if (holds_values(s.headers.get())) s.headers = placeholders(s.headers.get());
  return s;
}

std::expected<std::optional<ExternalMcpServer>, errs::Error> read_row(sqlite::Connection& c, std::string_view id) {
  auto st = c.cached(fmt::format("SELECT {} FROM external_mcp_servers WHERE id = ?1", kColumns));
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
  return first_row(**st, server_from_row);
}

std::expected<std::optional<ExternalMcpServer>, McpServerError> stored_row(ControlDb& db, std::string_view id) {
  auto r = db.with([&](sqlite::Connection& c) { return read_row(c, id); });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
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

// Removing an item the store does not hold is no failure: it is gone.
std::expected<void, errs::Error> remove_secret(SecretStore& store, std::string_view id) {
  auto r = store.remove(external_mcp_server_secret_item(id));
  if (!r && !secrets::is_missing(r.error())) return r;
  return {};
}

// Puts the secret back as it was after the row could not follow it, so the
// two do not disagree; a failure here is only logged, the caller already
// reports the row's error.
void restore_secret(SecretStore& store, std::string_view id, const std::optional<json>& before) {
  auto r = before ? store.save(external_mcp_server_secret_item(id), *before) : remove_secret(store, id);
  if (!r) {
    slog::warn(kTarget, "could not restore an mcp server's headers in the keychain: " + r.error().chain(),
               {slog::str("server", id)});
  }
}

std::expected<void, errs::Error> write_headers_column(ControlDb& db, std::string_view id, const std::string& text) {
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached("UPDATE external_mcp_servers SET headers_json = ?2 WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id, text); !b) return std::unexpected(std::move(b.error()));
    return (*st)->run();
  });
}

// Moves an older engine's header values from the row into the secret
// record (the caller holds the secret mutex and has just read the row).
// The row keeps its values until the secret is saved, so nothing is lost
// when the store refuses; the next read tries again.
bool move_values(ControlDb& db, SecretStore& store, const ExternalMcpServer& row) {
  const json& values = row.headers.get();
  auto saved = store.save(external_mcp_server_secret_item(row.id), values);
  if (!saved) {
    slog::warn(kTarget, "could not move an mcp server's headers into the keychain: " + saved.error().chain(),
               {slog::str("server", row.id)});
    return false;
  }
  if (auto w = write_headers_column(db, row.id, placeholders(values).dump()); !w) {
    slog::warn(kTarget, "could not replace an mcp server's stored headers: " + w.error().chain(),
               {slog::str("server", row.id)});
    return false;
  }
  slog::info(kTarget, "moved an mcp server's headers into the keychain", {slog::str("server", row.id)});
  return true;
}

// Checks that the headers are an object that can be written as JSON.
// RFC 9110's token: the characters a field name is made of.
bool header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

std::expected<void, McpServerError> check_headers(const json& headers) {
  if (!headers.is_object()) {
    return Unexpected(failure(McpServerErrorKind::HeadersNotObject, "Headers must be a JSON object."));
  }
  for (const auto& [name, value] : headers.items()) {
    if (!header_name(name)) {
      return Unexpected(failure(McpServerErrorKind::BadHeader,
                                fmt::format("`{}` is not an HTTP header name.", text::utf8_lossy(name))));
    }
    if (value.is_string() &&
        value.get_ref<const std::string&>().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Unexpected(failure(
          McpServerErrorKind::BadHeader,
          fmt::format("The header `{}` holds a line break or a NUL character, which no header value may hold.", name)));
    }
  }
  if (auto t = json_texts({}, headers); !t) return Unexpected(std::move(t.error()));
  return {};
}

// An HTTP server's address, as libcurl would read it.
std::expected<void, McpServerError> check_endpoint(std::string_view transport, std::string_view endpoint) {
  if (transport != "http") return {};
  auto read = url::parse(endpoint);
  if (!read || (read->scheme != "http" && read->scheme != "https")) {
    return Unexpected(failure(McpServerErrorKind::BadEndpoint,
                              "The endpoint of an HTTP server must be an http:// or https:// address."));
  }
  if (read->userinfo) {
    return Unexpected(failure(McpServerErrorKind::BadEndpoint,
                              "Put the server's user name, password or token in a header (such as Authorization), "
                              "not in its address: the address is kept and shown as it is."));
  }
  return {};
}

// A value given as answers show a header, where it stands for no stored value
// the engine can tell: sent on, the mask would be the token.
McpServerError hidden_value(std::string_view name) {
  return failure(McpServerErrorKind::HiddenValue,
                 fmt::format("The header `{}` was given its hidden form, not its value. Enter the value again.", name));
}

}  // namespace

std::expected<std::string, McpServerError> parse_transport(std::string_view text) {
  std::string t = text::ascii_lower(text::trim_unicode(text));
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
  // Counted over the credential after a scheme ("Bearer abcde"): over the
  // whole value, a short token behind its scheme showed nearly all of it.
  const auto space = value.find_last_of(' ');
  const auto credential = space == std::string_view::npos
                              ? starts.size()
                              : static_cast<std::size_t>(std::count_if(starts.begin(), starts.end(),
                                                                       [&](std::size_t at) { return at > space; }));
  if (starts.size() < kShownFrom || credential < kShownFrom) return std::string(kMask);
  return std::string(kMask) + std::string(value.substr(starts[starts.size() - kShown]));
}

std::string external_mcp_server_secret_item(std::string_view id) { return fmt::format("mcp-server:{}", id); }

std::expected<std::vector<ExternalMcpServer>, McpServerError> external_mcp_servers(ControlDb& db, SecretStore& store) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<ExternalMcpServer>, errs::Error> {
    auto st = c.cached(fmt::format("SELECT {} FROM external_mcp_servers ORDER BY name COLLATE NOCASE ASC", kColumns));
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, server_from_row);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  for (const auto& s : *r) {
    if (!holds_values(s.headers.get())) continue;
    // Read again under the mutex: a change may have moved them meanwhile.
    std::lock_guard guard(secret_mutex());
    auto again = db.with([&](sqlite::Connection& c) { return read_row(c, s.id); });
    if (again && *again && holds_values((*again)->headers.get())) move_values(db, store, **again);
  }
  std::vector<ExternalMcpServer> out;
  out.reserve(r->size());
  for (auto& s : *r) out.push_back(shown(std::move(s)));
  return out;
}

std::expected<ExternalMcpServer, McpServerError> create_external_mcp_server(ControlDb& db, SecretStore& store,
                                                                            const ExternalMcpServerInput& input) {
  std::string name(text::trim_unicode(input.name));
  if (name.empty()) return Unexpected(failure(McpServerErrorKind::NameRequired, "Server name is required."));
  std::string endpoint(text::trim_unicode(input.endpoint));
  if (endpoint.empty()) {
    return Unexpected(failure(McpServerErrorKind::EndpointRequired, "Endpoint URL or command is required."));
  }
  auto transport = parse_transport(input.transport);
  if (!transport) return Unexpected(std::move(transport.error()));
  if (auto e = check_endpoint(*transport, endpoint); !e) return Unexpected(std::move(e.error()));
  json headers = input.headers ? input.headers->get() : json::object();
  if (auto h = check_headers(headers); !h) return Unexpected(std::move(h.error()));
  for (const auto& [header, value] : headers.items()) {
    if (is_placeholder(value)) return Unexpected(hidden_value(header));
  }
  auto texts = json_texts(input.args, placeholders(headers));
  if (!texts) return Unexpected(std::move(texts.error()));
  std::string id = "mcp-" + tarvo_contracts::ids::new_uuid();
  std::string now = full_timestamp(db.now());
  // A new id: no other operation can touch its secret yet.
  if (!headers.empty()) {
    if (auto saved = store.save(external_mcp_server_secret_item(id), headers); !saved) {
      return Unexpected(secret_failure("The server was not saved.", saved.error()));
    }
  }
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<ExternalMcpServer, errs::Error> {
    auto st = c.cached(
        fmt::format("INSERT INTO external_mcp_servers ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", kColumns));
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
    return shown(std::move(**back));
  });
  if (!r) {
    if (!headers.empty()) restore_secret(store, id, std::nullopt);
    return Unexpected(storage(std::move(r.error())));
  }
  return std::move(*r);
}

std::expected<std::optional<ExternalMcpServer>, McpServerError> update_external_mcp_server(
    ControlDb& db, SecretStore& store, std::string_view id, const ExternalMcpServerPatch& patch) {
  std::string_view key = text::trim_unicode(id);
  std::lock_guard guard(secret_mutex());
  auto stored = stored_row(db, key);
  if (!stored) return Unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  ExternalMcpServer s = std::move(**stored);
  if (patch.name) {
    if (auto n = text::trim_unicode(*patch.name); !n.empty()) s.name = std::string(n);
  }
  if (patch.transport) {
    auto t = parse_transport(*patch.transport);
    if (!t) return Unexpected(std::move(t.error()));
    s.transport = std::move(*t);
  }
  if (patch.endpoint) {
    if (auto e = text::trim_unicode(*patch.endpoint); !e.empty()) s.endpoint = std::string(e);
  }
  // A stored address is checked again only when the change touches it.
  if (patch.transport || patch.endpoint) {
    if (auto e = check_endpoint(s.transport, s.endpoint); !e) return Unexpected(std::move(e.error()));
  }
  if (patch.args) s.args = *patch.args;
  if (patch.enabled) s.enabled = *patch.enabled;
  if (auto t = json_texts(s.args, json::object()); !t) return Unexpected(std::move(t.error()));

  const json column = s.headers.get();  // as stored: placeholders or an older engine's values
  const bool old_values = holds_values(column);
  bool secret_changed = false;
  std::optional<json> secret_before;  // the secret set before this change, when there was one
  if (patch.headers) {
    json given = patch.headers->get();
    if (auto h = check_headers(given); !h) return Unexpected(std::move(h.error()));
    std::optional<json> current;  // the values the row stands for now
    if (old_values) {
      current = column;
    } else if (!column.empty()) {
      auto loaded = store.load(external_mcp_server_secret_item(s.id));
      if (loaded) {
        current = *loaded;
        secret_before = std::move(*loaded);
      } else if (!secrets::is_missing(loaded.error())) {
        return Unexpected(secret_failure("The server was not changed.", loaded.error()));
      }
    }
    // A value sent back exactly as it was shown stands for the stored one:
    // under its own name, or under a new name when the app renamed or copied
    // the header and one stored value is shown so. A stored header shown
    // otherwise stands for no other one: every short value is shown as the
    // bare mask.
    auto shown_as = [&](const json& stored_value) { return old_values ? json(masked(stored_value)) : stored_value; };
    for (auto& [name, value] : given.items()) {
      if (!value.is_string()) continue;
      std::vector<std::string> sources;
      const auto own = column.find(name);
      if (own != column.end() && value == shown_as(*own)) {
        sources.push_back(name);
      } else if (own != column.end() && is_placeholder(value)) {
        return Unexpected(hidden_value(name));
      } else if (is_placeholder(value)) {
        for (const auto& [other, stored_value] : column.items()) {
          if (value == shown_as(stored_value)) sources.push_back(other);
        }
        if (sources.empty()) return Unexpected(hidden_value(name));
      } else {
        continue;
      }
      // Shown masked but its value is lost: keeping the mask would send it as the token.
      if (!current ||
          std::any_of(sources.begin(), sources.end(), [&](const std::string& n) { return !current->contains(n); })) {
        return Unexpected(failure(McpServerErrorKind::HeadersMissing, std::string(kHeadersMissing)));
      }
      // Two stored values shown alike: which one is meant cannot be told.
      const json& taken = (*current)[sources.front()];
      if (std::any_of(sources.begin(), sources.end(), [&](const std::string& n) { return (*current)[n] != taken; })) {
        return Unexpected(hidden_value(name));
      }
      value = taken;
    }
    auto written =
        given.empty() ? remove_secret(store, s.id) : store.save(external_mcp_server_secret_item(s.id), given);
    if (!written) return Unexpected(secret_failure("The server was not changed.", written.error()));
    secret_changed = true;
    s.headers = placeholders(given);
  } else if (old_values && move_values(db, store, s)) {
    s.headers = placeholders(column);
  }
  s.updated_at = full_timestamp(db.now());
  auto texts = json_texts(s.args, s.headers.get());
  if (!texts) return Unexpected(std::move(texts.error()));
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::optional<ExternalMcpServer>, errs::Error> {
    auto st = c.cached(
        "UPDATE external_mcp_servers SET name = ?2, transport = ?3, endpoint = ?4, args_json = ?5, headers_json = ?6, "
        "enabled = ?7, updated_at = ?8 WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, s.id, s.name, s.transport, s.endpoint, texts->args, texts->headers,
                          std::int64_t{s.enabled ? 1 : 0}, s.updated_at);
        !b) {
      return std::unexpected(std::move(b.error()));
    }
    if (auto w = (*st)->run(); !w) return std::unexpected(std::move(w.error()));
    return read_row(c, s.id);
  });
  if (!r || !*r) {
    // The row was not changed (or is gone): the secret must not run ahead of it.
    if (secret_changed && !old_values) restore_secret(store, s.id, secret_before);
    if (!r) return Unexpected(storage(std::move(r.error())));
    return std::nullopt;
  }
  return shown(std::move(**r));
}

std::expected<bool, McpServerError> delete_external_mcp_server(ControlDb& db, SecretStore& store, std::string_view id) {
  std::string_view key = text::trim_unicode(id);
  std::lock_guard guard(secret_mutex());
  auto stored = stored_row(db, key);
  if (!stored) return Unexpected(std::move(stored.error()));
  if (!*stored) return false;
  // Also for an older engine's row: an interrupted move may have left a secret.
  if (!(*stored)->headers.get().empty()) {
    if (auto removed = remove_secret(store, (*stored)->id); !removed) {
      return Unexpected(secret_failure("The server was not deleted.", removed.error()));
    }
  }
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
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
    ControlDb& db, SecretStore& store, std::string_view id) {
  std::string_view key = text::trim_unicode(id);
  std::lock_guard guard(secret_mutex());
  auto stored = stored_row(db, key);
  if (!stored) return Unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  const ExternalMcpServer& s = **stored;
  const json& column = s.headers.get();
  if (column.empty()) return tarvo_contracts::JsonValue(json::object());
  if (holds_values(column)) {
    // The values are at hand; a refused move must not keep the client from connecting.
    move_values(db, store, s);
    return tarvo_contracts::JsonValue(column);
  }
  auto loaded = store.load(external_mcp_server_secret_item(s.id));
  if (!loaded) {
    if (secrets::is_missing(loaded.error())) {
      return Unexpected(failure(McpServerErrorKind::HeadersMissing, std::string(kHeadersMissing)));
    }
    return Unexpected(secret_failure("The server's headers could not be read.", loaded.error()));
  }
  // The row names the headers; the secret gives their values.
  json out = json::object();
  for (const auto& [name, placeholder] : column.items()) {
    auto value = loaded->find(name);
    if (value == loaded->end()) {
      return Unexpected(failure(McpServerErrorKind::HeadersMissing, std::string(kHeadersMissing)));
    }
    out[name] = *value;
  }
  return tarvo_contracts::JsonValue(std::move(out));
}

nlohmann::ordered_json to_json(const ExternalMcpServer& s) {
  return json{{"id", s.id},
              {"name", s.name},
              {"transport", s.transport},
              {"endpoint", s.endpoint},
              {"args", s.args},
              {"headers", s.headers.get()},
              {"enabled", s.enabled},
              {"createdAt", s.created_at},
              {"updatedAt", s.updated_at}};
}

}  // namespace tarvo_engine::control
