// engine/api/workspace_connector_routes.hpp: connectors written inside the
// workspace: validate, save the draft, publish, retire, list and show them,
// test them against their saved fixtures, run a draft against the real
// provider, and keep their logos.
//
//   POST /v1/workspace-connectors/validate        {"yaml", "schemas"?}      -> {"ok", "problems", …}
//   PUT  /v1/workspace-connectors/{id}/draft      {"yaml", "schemas"?, "fixtures"?}
//   POST /v1/workspace-connectors/{id}/publish | retire
//   POST /v1/workspace-connectors/{id}/test       {"config"?, "secrets"?, "scenarios"?, "streams"?}
//   POST /v1/workspace-connectors/{id}/draft-run  {"sourceId", "streams"?}
//   GET|PUT|DELETE /v1/workspace-connectors/{id}/logo, POST …/logo/fetch {"domain"?}
//
// A test runs against the connector test kit in a private scratch folder;
// its table schemas stay with that test, never reaching what published
// connectors' syncs read. A draft run sends a source's stored secrets only
// toward hosts that the source's published connector already calls, runs
// as a cancellable job, and hides those secrets in everything it answers.
// Logos are fetched only when asked for or at publish, through a client that
// reaches public addresses only, and are served with the type their bytes
// show, never sniffed again by the app.
//
// Threads: the handlers run on the async runtime; control-database, secret
// and file steps go to the blocking pool.
#pragma once
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"
#include "ingest/run/events.hpp"

namespace tarvo_engine::api::workspace_connector_routes {

std::vector<Binding> bindings();

// SHA-256 over the first text, a zero byte and the second, in lowercase hex.
std::string sha256_hex(std::string_view first, std::string_view second);

// The id of a logo file: 2 to 64 bytes of a-z, 0-9 and "_", a letter first.
bool logo_id_ok(std::string_view id);
struct LogoFile {
  std::filesystem::path path;
  std::string content_type;  // of its extension
};
// The stored logo of `id` under the files folder (png, jpg, webp, svg).
std::optional<LogoFile> find_logo_path(const std::filesystem::path& files, std::string_view id);
// Stores a logo, replacing the earlier one; gives its content type.
std::expected<std::string, ApiError> save_logo_bytes(const std::filesystem::path& files, std::string_view id,
                                                     std::optional<std::string_view> declared, std::string_view bytes);
void remove_existing_logos(const std::filesystem::path& files, std::string_view id);
// The content type the bytes themselves show (png, jpeg, webp, svg), or
// none: what a logo is served as, whatever name it was stored under.
std::optional<std::string> sniffed_type(std::string_view bytes);
// The domain a host names for a logo lookup ("api.shop.example" gives
// "shop.example"), or none.
std::optional<std::string> root_domain_from_host(std::string_view host);
// The preferred https image of a Brandfetch brand answer.
std::optional<std::string> pick_brandfetch_logo_url(const nlohmann::ordered_json& brand);
// Fetches a logo in the background when the connector has none yet and one
// of its hosts names a domain.
void spawn_auto_logo_fetch(EngineState& state, const std::string& id, const std::vector<std::string>& hosts);

// The JSON line of one run event: {"type": kind, …fields}.
nlohmann::ordered_json event_line(std::string_view kind, const nlohmann::ordered_json& fields);

// The receiver of draft and test runs: every event as its JSON line, with
// the given secret values hidden, in arrival order.
class CollectingEvents final : public tarvo_ingest::events::Events {
 public:
  explicit CollectingEvents(std::vector<std::string> secrets = {}) : secrets_(std::move(secrets)) {}
  void emit(std::string_view kind, const nlohmann::ordered_json& fields) override;
  nlohmann::ordered_json into_array();

 private:
  std::vector<std::string> secrets_;
  std::mutex mutex_;
  nlohmann::ordered_json events_ = nlohmann::ordered_json::array();
};

// Hides every value of `secrets` (empty ones left alone) in the JSON value's
// text.
nlohmann::ordered_json redacted(const nlohmann::ordered_json& value, std::span<const std::string> secrets);

}  // namespace tarvo_engine::api::workspace_connector_routes
