#include "engine/control/external_mcp_servers.hpp"

#include <functional>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/secrets/secret_store.hpp"
#include "engine/secrets/vault.hpp"
#include "secrets_fakes.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kMask = "\u2022\u2022\u2022\u2022";

// The engine's secret store as the engine builds it (a Vault over an
// in-memory Keychain), behind a gate that can answer like a Keychain whose
// permission prompt the user has left open.
class GatedStore final : public secrets::SecretStore {
 public:
  explicit GatedStore(std::shared_ptr<secrets::SecretStore> inner) : inner_(std::move(inner)) {}

  std::expected<void, errs::Error> save(std::string_view name, const secrets::CredentialSet& set) override {
    ++calls;
    if (prompt_open) return std::unexpected(secrets::keychain_waiting());
    return inner_->save(name, set);
  }
  std::expected<secrets::CredentialSet, errs::Error> load(std::string_view name) override {
    ++calls;
    if (prompt_open) return std::unexpected(secrets::keychain_waiting());
    return inner_->load(name);
  }
  std::expected<void, errs::Error> remove(std::string_view name) override {
    ++calls;
    if (prompt_open) return std::unexpected(secrets::keychain_waiting());
    return inner_->remove(name);
  }

  bool prompt_open = false;
  int calls = 0;

 private:
  std::shared_ptr<secrets::SecretStore> inner_;
};

constexpr const char* kRecord = "vault:w1";

class McpServers : public test::ControlFixture {
 protected:
  ExternalMcpServer create(ExternalMcpServerInput input) {
    auto r = create_external_mcp_server(db(), store, input);
    EXPECT_TRUE(r) << (r ? "" : message(r.error()));
    return r ? *r : ExternalMcpServer{};
  }
  // The workspace's secret record as the Keychain holds it.
  json record() { return keychain->stored(kRecord).value_or(json::object()); }
  std::optional<json> secret(const std::string& id) {
    json r = record();
    auto it = r.find(external_mcp_server_secret_item(id));
    if (it == r.end()) return std::nullopt;
    return *it;
  }
  std::string column(const std::string& id, const std::string& name = "headers_json") {
    return text(fmt::format("SELECT {} FROM external_mcp_servers WHERE id = '{}'", name, id)).value_or("<none>");
  }
  // A row as an engine that kept header values in the database wrote it.
  void insert_old_row(const std::string& id, const std::string& headers_json) {
    exec(fmt::format(
        "INSERT INTO external_mcp_servers (id, name, transport, endpoint, args_json, headers_json, enabled, "
        "created_at, updated_at) VALUES ('{}', 'Old', 'http', 'https://old', '[]', '{}', 1, "
        "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
        id, headers_json));
  }

  std::shared_ptr<secrets::test::ControlledStore> keychain = std::make_shared<secrets::test::ControlledStore>();
  std::shared_ptr<secrets::Vault> vault = std::make_shared<secrets::Vault>(keychain, kRecord, true);
  GatedStore store{vault};
};

const json kValues = {{"Authorization", "Bearer sk-1234567890abcd"}, {"X-Team", "t1"}};
const json kPlaceholders = {{"Authorization", kMask + "abcd"}, {"X-Team", kMask}};
const std::string kWaiting = secrets::keychain_waiting().message();

json placeholders_of(const json& values) {
  json out = json::object();
  for (const auto& [name, value] : values.items()) out[name] = mask_header_value(value.get<std::string>());
  return out;
}

TEST(McpTransport, NamesAreNormalised) {
  struct Case {
    const char* text;
    const char* stored;
  } cases[] = {{"HTTP", "http"}, {" Sse ", "http"}, {"\tstreamable_http ", "http"}, {"STDIO", "stdio"}};
  for (const auto& c : cases) {
    auto t = parse_transport(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.stored);
  }
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {{" WebSocket ", "Invalid transport `websocket`. Expected `http` or `stdio`."},
             {"   ", "Invalid transport ``. Expected `http` or `stdio`."}};
  for (const auto& b : bad) {
    auto t = parse_transport(b.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, McpServerErrorKind::InvalidTransport);
    EXPECT_EQ(message(t.error()), b.message);
  }
}

TEST(McpHeaderMask, SecretItemIsNamedAfterTheServer) {
  EXPECT_EQ(external_mcp_server_secret_item("mcp-1"), "mcp-server:mcp-1");
}

TEST(McpHeaderMask, ShortValuesAreHiddenWholeLongOnesShowTheirEnd) {
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"", kMask},
      {"secret", kMask},
      {"12345678901", kMask},
      {"123456789012", kMask + "9012"},
      {"Bearer sk-live-abcdefWXYZ", kMask + "WXYZ"},
      // A short credential behind its scheme is hidden whole too.
      {"Bearer abcde", kMask},
      {"Basic dXNlcjpw", kMask},
      {"Bearer 123456789012", kMask + "9012"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", kMask + "\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_header_value(c.value), c.shown) << c.value;
}

TEST_F(McpServers, CreateValidatesInOrder) {
  struct Case {
    ExternalMcpServerInput input;
    McpServerErrorKind kind;
    const char* message;
  } cases[] = {
      {{.name = "  ", .endpoint = ""}, McpServerErrorKind::NameRequired, "Server name is required."},
      {{.name = "x", .transport = "bad", .endpoint = " \t"},
       McpServerErrorKind::EndpointRequired,
       "Endpoint URL or command is required."},
      {{.name = "x", .transport = "ws", .endpoint = "https://e.test"},
       McpServerErrorKind::InvalidTransport,
       "Invalid transport `ws`. Expected `http` or `stdio`."},
      {{.name = "x", .endpoint = "https://e.test", .headers = json::array()},
       McpServerErrorKind::HeadersNotObject,
       "Headers must be a JSON object."},
  };
  const std::string not_an_address = "The endpoint of an HTTP server must be an http:// or https:// address.";
  const std::string credentials =
      "Put the server's user name, password or token in a header (such as Authorization), not in its address: the "
      "address is kept and shown as it is.";
  struct Refused {
    ExternalMcpServerInput input;
    McpServerErrorKind kind;
    std::string message;
  } refused[] = {
      {{.name = "x", .endpoint = "file:///etc/passwd"}, McpServerErrorKind::BadEndpoint, not_an_address},
      {{.name = "x", .endpoint = "javascript:alert(1)"}, McpServerErrorKind::BadEndpoint, not_an_address},
      {{.name = "x", .transport = "sse", .endpoint = "docs.example/mcp"},
       McpServerErrorKind::BadEndpoint,
       not_an_address},
      {{.name = "x", .endpoint = "http://[::1]:99999/x"}, McpServerErrorKind::BadEndpoint, not_an_address},
      {{.name = "x", .endpoint = "https://alice:S3cret@mcp.example/mcp"}, McpServerErrorKind::BadEndpoint, credentials},
      {{.name = "x", .endpoint = "https://ghp_token@mcp.example/mcp"}, McpServerErrorKind::BadEndpoint, credentials},
      {{.name = "x", .endpoint = "https://e.test", .headers = json{{"Bad Name:", "v"}}},
       McpServerErrorKind::BadHeader,
       "`Bad Name:` is not an HTTP header name."},
      {{.name = "x", .endpoint = "https://e.test", .headers = json{{"", "v"}}},
       McpServerErrorKind::BadHeader,
       "`` is not an HTTP header name."},
      {{.name = "x", .endpoint = "https://e.test", .headers = json{{"X-Key", "a\r\nX-Evil: 1"}}},
       McpServerErrorKind::BadHeader,
       "The header `X-Key` holds a line break or a NUL character, which no header value may hold."},
      {{.name = "x", .endpoint = "https://e.test", .headers = json{{"X-Key", std::string("a\0b", 3)}}},
       McpServerErrorKind::BadHeader,
       "The header `X-Key` holds a line break or a NUL character, which no header value may hold."},
  };
  for (const auto& c : refused) {
    auto r = create_external_mcp_server(db(), store, c.input);
    ASSERT_FALSE(r) << c.input.endpoint;
    EXPECT_EQ(r.error().kind, c.kind) << c.input.endpoint;
    EXPECT_EQ(message(r.error()), c.message) << c.input.endpoint;
  }
  for (const auto& c : cases) {
    auto r = create_external_mcp_server(db(), store, c.input);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(message(r.error()), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_mcp_servers"), 0);
  EXPECT_EQ(store.calls, 0) << "nothing reaches the Keychain before the input is valid";
  // Commands, local and plain HTTP addresses, and header values with tabs
  // stand.
  for (ExternalMcpServerInput fine : {
           ExternalMcpServerInput{.name = "cmd", .transport = "stdio", .endpoint = "npx -y @acme/mcp"},
           ExternalMcpServerInput{.name = "local", .endpoint = "http://localhost:3000/mcp?x=1"},
           ExternalMcpServerInput{.name = "tab", .endpoint = "https://e.test", .headers = json{{"X-Key", "a\tb"}}},
       }) {
    auto made = create_external_mcp_server(db(), store, fine);
    EXPECT_TRUE(made) << fine.name << ": " << message(made.error());
    if (made) EXPECT_TRUE(delete_external_mcp_server(db(), store, made->id).value_or(false));
  }
}

TEST_F(McpServers, CreateStoresTrimmedValuesAndAnswersMasked) {
  freeze_clock(test::utc(2026, 12, 17, 0, 55, 17) + 123456us);
  auto s = create({.name = " Docs ",
                   .transport = " SSE",
                   .endpoint = " https://docs.example/mcp ",
                   .args = {"--a", "b"},
                   .headers = json{{"Authorization", "Bearer sk-1234567890abcd"}, {"X-Short", "abc"}},
                   .enabled = false});
  EXPECT_TRUE(s.id.starts_with("mcp-"));
  EXPECT_EQ(s.id.size(), 40u);
  EXPECT_EQ(s.name, "Docs");
  EXPECT_EQ(s.transport, "http");
  EXPECT_EQ(s.endpoint, "https://docs.example/mcp");
  EXPECT_EQ(s.args, (std::vector<std::string>{"--a", "b"}));
  EXPECT_EQ(s.headers.get(), (json{{"Authorization", kMask + "abcd"}, {"X-Short", kMask}}));
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.created_at, "2026-12-17T00:55:17.123456+00:00");
  EXPECT_EQ(s.updated_at, s.created_at);
  EXPECT_EQ(text("SELECT args_json || ' ' || headers_json FROM external_mcp_servers"),
            R"(["--a","b"] {"Authorization":")" + kMask + R"(abcd","X-Short":")" + kMask + R"("})")
      << "the row keeps names and placeholders only";
  EXPECT_EQ(secret(s.id), (json{{"Authorization", "Bearer sk-1234567890abcd"}, {"X-Short", "abc"}}));

  auto list = external_mcp_servers(db(), store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], s) << "lists mask like answers";
  auto secret = external_mcp_server_headers(db(), store, " " + s.id + " ");
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ((*secret)->get()["Authorization"], "Bearer sk-1234567890abcd");
  EXPECT_FALSE(*external_mcp_server_headers(db(), store, "mcp-nope"));
}

TEST_F(McpServers, UpdateAppliesThePatchFieldByField) {
  auto s = create({.name = "Docs", .endpoint = "https://a", .args = {"x"}, .headers = json{{"K", "v"}}});
  struct Case {
    ExternalMcpServerPatch patch;
    const char* name;
    const char* transport;
    const char* endpoint;
    std::vector<std::string> args;
    bool enabled;
  } cases[] = {
      {{.name = "   "}, "Docs", "http", "https://a", {"x"}, true},
      {{.name = " New ", .endpoint = "  "}, "New", "http", "https://a", {"x"}, true},
      {{.transport = "STDIO", .endpoint = " run-me "}, "New", "stdio", "run-me", {"x"}, true},
      {{.args = std::vector<std::string>{}}, "New", "stdio", "run-me", {}, true},
      {{.enabled = false}, "New", "stdio", "run-me", {}, false},
  };
  for (auto& c : cases) {
    auto u = update_external_mcp_server(db(), store, s.id, c.patch);
    ASSERT_TRUE(u) << message(u.error());
    ASSERT_TRUE(*u);
    EXPECT_EQ((*u)->name, c.name);
    EXPECT_EQ((*u)->transport, c.transport);
    EXPECT_EQ((*u)->endpoint, c.endpoint);
    EXPECT_EQ((*u)->args, c.args);
    EXPECT_EQ((*u)->enabled, c.enabled);
    EXPECT_EQ((*u)->created_at, s.created_at);
  }
}

TEST_F(McpServers, UpdateTransportErrorsAndUnknownIds) {
  auto s = create({.name = "Docs", .endpoint = "https://e.test"});
  auto blank = update_external_mcp_server(db(), store, s.id, {.transport = "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(message(blank.error()), "Invalid transport ``. Expected `http` or `stdio`.");
  // A change that gives the server an address it may not have is refused;
  // one that leaves the address alone is not checked again.
  auto password = update_external_mcp_server(db(), store, s.id, {.endpoint = "https://u:p@e.test"});
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().kind, McpServerErrorKind::BadEndpoint);
  auto command = create({.name = "Cmd", .transport = "stdio", .endpoint = "run-me"});
  auto to_http = update_external_mcp_server(db(), store, command.id, {.transport = "http"});
  ASSERT_FALSE(to_http);
  EXPECT_EQ(message(to_http.error()), "The endpoint of an HTTP server must be an http:// or https:// address.");
  exec("UPDATE external_mcp_servers SET endpoint = 'old' WHERE id = '" + s.id + "'");
  auto renamed = update_external_mcp_server(db(), store, s.id, {.name = "Renamed"});
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ((*renamed)->endpoint, "old");
  auto bad_header = update_external_mcp_server(db(), store, s.id, {.headers = json{{"X", "a\nb"}}});
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().kind, McpServerErrorKind::BadHeader);
  auto unknown = update_external_mcp_server(db(), store, "mcp-nope", {.transport = "websocket"});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(McpServers, MaskedHeadersSentBackKeepTheStoredSecrets) {
  auto s = create({.name = "Docs",
                   .endpoint = "https://e.test",
                   .headers = json{{"Authorization", "Bearer sk-1234567890abcd"}, {"X-Team", "t1"}}});
  json round_trip = s.headers.get();
  round_trip["X-Team"] = "t2";
  round_trip["X-New"] = "n";
  auto u = update_external_mcp_server(db(), store, s.id, {.headers = round_trip});
  ASSERT_TRUE(u && *u);
  auto stored = external_mcp_server_headers(db(), store, s.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->get(), (json{{"Authorization", "Bearer sk-1234567890abcd"}, {"X-Team", "t2"}, {"X-New", "n"}}));

  EXPECT_EQ(column(s.id), fmt::format(R"({{"Authorization":"{0}abcd","X-Team":"{0}","X-New":"{0}"}})", kMask));
  EXPECT_EQ(secret(s.id), (*stored)->get());

  auto cleared = update_external_mcp_server(db(), store, s.id, {.headers = json::object()});
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ((*external_mcp_server_headers(db(), store, s.id))->get(), json::object());
  EXPECT_FALSE(secret(s.id)) << "a server without headers has no item in the record";
}

// The app renames or copies a header with the value it was shown: the mask
// stands for the stored value it shows, and is never kept as the value.
TEST_F(McpServers, AMaskUnderAnotherNameTakesTheValueItShows) {
  const json values = {{"Authorization", "Bearer sk-1234567890abcd"}, {"X-Team", "t1"}, {"X-Org", "o2"}};
  const std::string refused = "was given its hidden form, not its value. Enter the value again.";
  struct Case {
    const char* what;
    json patch;
    std::optional<json> stored;  // none: refused, the secret as it was
  };
  const std::vector<Case> cases = {
      {"renamed",
       {{"X-Api-Key", kMask + "abcd"}, {"X-Team", kMask}, {"X-Org", kMask}},
       json{{"X-Api-Key", "Bearer sk-1234567890abcd"}, {"X-Team", "t1"}, {"X-Org", "o2"}}},
      {"copied",
       {{"Authorization", kMask + "abcd"}, {"X-Copy", kMask + "abcd"}},
       json{{"Authorization", "Bearer sk-1234567890abcd"}, {"X-Copy", "Bearer sk-1234567890abcd"}}},
      {"a mask that shows no stored value", {{"Authorization", kMask + "wxyz"}}, std::nullopt},
      {"two stored values shown alike", {{"X-Other", kMask}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = create({.name = c.what, .endpoint = "https://e.test", .headers = values});
    auto u = update_external_mcp_server(db(), store, s.id, {.headers = c.patch});
    if (c.stored) {
      ASSERT_TRUE(u && *u) << c.what << ": " << (u ? "" : message(u.error()));
      EXPECT_EQ(secret(s.id), *c.stored) << c.what;
      EXPECT_EQ((*u)->headers.get(), placeholders_of(*c.stored)) << c.what;
    } else {
      ASSERT_FALSE(u) << c.what;
      EXPECT_EQ(u.error().kind, McpServerErrorKind::HiddenValue) << c.what;
      EXPECT_NE(message(u.error()).find(refused), std::string::npos) << message(u.error());
      EXPECT_EQ(secret(s.id), values) << c.what;
    }
  }
  auto made = create_external_mcp_server(db(), store,
                                         {.name = "New", .endpoint = "https://e.test", .headers = json{{"A", kMask}}});
  ASSERT_FALSE(made) << "a new server has no value a mask could stand for";
  EXPECT_EQ(message(made.error()), "The header `A` " + refused);
}

// A stored header sent back with a mask that is not the one it was shown
// is refused: every short value is shown as the bare mask, and the token
// took the value of the one other header shown so.
TEST_F(McpServers, AStoredHeaderGivenAnothersMaskIsRefused) {
  const json values = {{"Authorization", "Bearer long-secret-token-1234"}, {"X-Tenant", "acme"}};
  auto s = create({.name = "Mix", .endpoint = "https://e.test", .headers = values});
  auto u =
      update_external_mcp_server(db(), store, s.id, {.headers = json{{"Authorization", kMask}, {"X-Tenant", kMask}}});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, McpServerErrorKind::HiddenValue);
  EXPECT_EQ(message(u.error()),
            "The header `Authorization` was given its hidden form, not its value. Enter the value again.");
  EXPECT_EQ(secret(s.id), values);
}

TEST_F(McpServers, ServersWithoutHeadersNeverAskTheKeychain) {
  auto s = create({.name = "Docs", .endpoint = "https://e.test"});
  ASSERT_TRUE(update_external_mcp_server(db(), store, s.id, {.name = "Other", .enabled = false}));
  ASSERT_TRUE(external_mcp_servers(db(), store));
  auto headers = external_mcp_server_headers(db(), store, s.id);
  ASSERT_TRUE(headers && *headers);
  EXPECT_EQ((*headers)->get(), json::object());
  EXPECT_TRUE(*delete_external_mcp_server(db(), store, s.id));
  EXPECT_EQ(store.calls, 0);
}

TEST_F(McpServers, DeleteRemovesTheServersSecret) {
  auto a = create({.name = "A", .endpoint = "https://e.test", .headers = kValues});
  auto b = create({.name = "B", .endpoint = "https://e.test", .headers = json{{"K", "v"}}});
  ASSERT_TRUE(secret(a.id) && secret(b.id));
  auto d = delete_external_mcp_server(db(), store, " " + a.id);
  ASSERT_TRUE(d) << message(d.error());
  EXPECT_TRUE(*d);
  EXPECT_FALSE(secret(a.id));
  EXPECT_EQ(secret(b.id), (json{{"K", "v"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_mcp_servers"), 1);
}

// With a Keychain prompt open, every operation that needs the secret fails
// with a sentence that says what did not happen, and nothing changes.
TEST_F(McpServers, AKeychainThatIsAskingChangesNothing) {
  auto s = create({.name = "Docs", .endpoint = "https://e.test", .headers = kValues});
  const json record_before = record();
  const std::string row_before = column(s.id, "name || updated_at || headers_json");
  store.prompt_open = true;
  freeze_clock(test::utc(2027, 1, 1));
  struct Case {
    const char* what;
    std::function<std::optional<McpServerError>()> run;
    std::string message;
  } cases[] = {
      {"create",
       [&] {
         auto r =
             create_external_mcp_server(db(), store, {.name = "New", .endpoint = "https://e.test", .headers = kValues});
         return r ? std::nullopt : std::optional(r.error());
       },
       "The server was not saved. " + kWaiting},
      {"update",
       [&] {
         auto r = update_external_mcp_server(db(), store, s.id, {.name = "Renamed", .headers = json{{"K", "v"}}});
         return r ? std::nullopt : std::optional(r.error());
       },
       "The server was not changed. " + kWaiting},
      {"update keeping masked values",
       [&] {
         auto r = update_external_mcp_server(db(), store, s.id, {.headers = s.headers});
         return r ? std::nullopt : std::optional(r.error());
       },
       "The server was not changed. " + kWaiting},
      {"delete",
       [&] {
         auto r = delete_external_mcp_server(db(), store, s.id);
         return r ? std::nullopt : std::optional(r.error());
       },
       "The server was not deleted. " + kWaiting},
      {"headers",
       [&] {
         auto r = external_mcp_server_headers(db(), store, s.id);
         return r ? std::nullopt : std::optional(r.error());
       },
       "The server's headers could not be read. " + kWaiting},
  };
  for (auto& c : cases) {
    auto e = c.run();
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->kind, McpServerErrorKind::Secrets) << c.what;
    EXPECT_EQ(message(*e), c.message) << c.what;
    EXPECT_NE(e->error.find<secrets::KeychainWaiting>(), nullptr) << c.what;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_mcp_servers"), 1);
  EXPECT_EQ(column(s.id, "name || updated_at || headers_json"), row_before);
  EXPECT_EQ(record(), record_before);
}

TEST_F(McpServers, AKeychainFailureKeepsItsCause) {
  create({.name = "Docs", .endpoint = "https://e.test", .headers = kValues});
  keychain->answer_status(-36);
  auto r = create_external_mcp_server(db(), store, {.name = "New", .endpoint = "https://e.test", .headers = kValues});
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "The server was not saved. Its headers could not be kept in the Keychain.");
  EXPECT_EQ(secrets::keychain_status(r.error().error), -36);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_mcp_servers"), 1);
}

// The secret is written first; when the row then cannot follow, the secret
// is put back as it was.
TEST_F(McpServers, ARowThatCannotBeWrittenUndoesTheSecret) {
  auto s = create({.name = "Docs", .endpoint = "https://e.test", .headers = kValues});
  exec(
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON external_mcp_servers BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON external_mcp_servers BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  auto u = update_external_mcp_server(db(), store, s.id, {.headers = json{{"K", "new"}}});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, McpServerErrorKind::Storage);
  EXPECT_EQ(secret(s.id), kValues);
  auto c = create_external_mcp_server(db(), store,
                                      {.name = "New", .endpoint = "https://e.test", .headers = json{{"K", "v"}}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, McpServerErrorKind::Storage);
  EXPECT_EQ(record().size(), 1u) << "only the first server's item is left";
}

// A secret that is gone (the Keychain item was reset) is reported; its mask
// is never handed to the client or stored as the value.
TEST_F(McpServers, ALostSecretIsReportedNotReplacedByItsMask) {
  auto s = create({.name = "Docs", .endpoint = "https://e.test", .headers = kValues});
  ASSERT_TRUE(vault->remove(external_mcp_server_secret_item(s.id)));
  const std::string sentence = "The server's headers are no longer in the Keychain. Enter them again.";
  auto h = external_mcp_server_headers(db(), store, s.id);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, McpServerErrorKind::HeadersMissing);
  EXPECT_EQ(message(h.error()), sentence);
  auto kept = update_external_mcp_server(db(), store, s.id, {.headers = s.headers});
  ASSERT_FALSE(kept);
  EXPECT_EQ(message(kept.error()), sentence);
  EXPECT_FALSE(secret(s.id));

  auto fresh = update_external_mcp_server(db(), store, s.id, {.headers = json{{"Authorization", "Bearer new"}}});
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*external_mcp_server_headers(db(), store, s.id))->get(), (json{{"Authorization", "Bearer new"}}));
}

// Rows of an older engine hold the values themselves: whichever read comes
// first moves them into the record and leaves placeholders in the row.
TEST_F(McpServers, AnOlderEnginesValuesMoveOnFirstRead) {
  struct Case {
    const char* read;
    std::function<void(const std::string&)> run;
  } cases[] = {
      {"list", [&](const std::string&) { ASSERT_TRUE(external_mcp_servers(db(), store)); }},
      {"headers",
       [&](const std::string& id) {
         auto h = external_mcp_server_headers(db(), store, id);
         ASSERT_TRUE(h && *h);
         EXPECT_EQ((*h)->get(), kValues);
       }},
      {"update",
       [&](const std::string& id) { ASSERT_TRUE(update_external_mcp_server(db(), store, id, {.enabled = false})); }},
      {"update of headers",
       [&](const std::string& id) {
         json shown = kPlaceholders;
         shown["X-New"] = "n";
         ASSERT_TRUE(update_external_mcp_server(db(), store, id, {.headers = shown}));
       }},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string id = fmt::format("mcp-old-{}", ++n);
    insert_old_row(id, kValues.dump());
    c.run(id);
    json expected = kValues;
    if (std::string_view(c.read) == "update of headers") expected["X-New"] = "n";
    EXPECT_EQ(json::parse(column(id)), placeholders_of(expected)) << c.read;
    EXPECT_EQ(secret(id), expected) << c.read;
    auto h = external_mcp_server_headers(db(), store, id);
    ASSERT_TRUE(h && *h) << c.read;
    EXPECT_EQ((*h)->get(), expected) << c.read;
  }
}

TEST_F(McpServers, AnOlderRowStaysUntilTheKeychainAnswers) {
  insert_old_row("mcp-old", kValues.dump());
  store.prompt_open = true;
  auto list = external_mcp_servers(db(), store);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].headers.get(), kPlaceholders) << "still shown masked";
  auto h = external_mcp_server_headers(db(), store, "mcp-old");
  ASSERT_TRUE(h && *h) << "the client can still connect";
  EXPECT_EQ((*h)->get(), kValues);
  EXPECT_EQ(column("mcp-old"), kValues.dump());

  store.prompt_open = false;
  ASSERT_TRUE(external_mcp_server_headers(db(), store, "mcp-old"));
  EXPECT_EQ(json::parse(column("mcp-old")), kPlaceholders);
  EXPECT_EQ(secret("mcp-old"), kValues);
  EXPECT_TRUE(*delete_external_mcp_server(db(), store, "mcp-old"));
  EXPECT_FALSE(secret("mcp-old"));
}

TEST_F(McpServers, UnreadableStoredJsonReadsAsEmpty) {
  auto s = create({.name = "Docs", .endpoint = "https://e.test", .args = {"a"}});
  exec("UPDATE external_mcp_servers SET args_json = 'nope', headers_json = '[1]'");
  auto list = external_mcp_servers(db(), store);
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].args.empty());
  EXPECT_EQ((*list)[0].headers.get(), json::object());
  exec("UPDATE external_mcp_servers SET args_json = '[\"a\", 1]', enabled = 7");
  list = external_mcp_servers(db(), store);
  EXPECT_TRUE((*list)[0].args.empty()) << "an array with a non-string is no argument list";
  EXPECT_TRUE((*list)[0].enabled);
}

TEST_F(McpServers, ListIsByNameIgnoringCase) {
  create({.name = "Docs", .endpoint = "https://e.test"});
  create({.name = "api", .endpoint = "https://e.test"});
  auto list = external_mcp_servers(db(), store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "api");
  EXPECT_EQ((*list)[1].name, "Docs");
}

TEST_F(McpServers, DeleteTrimsTheId) {
  auto s = create({.name = "Docs", .endpoint = "https://e.test"});
  EXPECT_FALSE(*delete_external_mcp_server(db(), store, "mcp-nope"));
  EXPECT_TRUE(*delete_external_mcp_server(db(), store, "  " + s.id + " "));
  EXPECT_FALSE(*delete_external_mcp_server(db(), store, s.id));
}

TEST_F(McpServers, JsonFormKeysInOrder) {
  auto s = create({.name = "Docs", .endpoint = "https://e.test", .headers = json{{"A", "123456789012345"}}});
  auto j = to_json(s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "transport", "endpoint", "args", "headers", "enabled",
                                            "createdAt", "updatedAt"}));
  EXPECT_EQ(j["headers"]["A"], kMask + "2345");
  EXPECT_EQ(j["args"], json::array());
}

}  // namespace
}  // namespace tarvo_engine::control
