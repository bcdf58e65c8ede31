#include "engine/api/api_error.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/disk/full.hpp"
#include "engine/studio/deadline.hpp"
#include "ingest/error/ingest_error.hpp"
#include "rt/http_server.hpp"
#include "slog/slog.hpp"
#include "text/case.hpp"

namespace tarvo_engine::api {

namespace {

constexpr const char* kTarget = "tarvo_engine::api";
// Never sent: the outermost layer of the router removes it.
constexpr std::string_view kOutOfMemoryMark = "x-tarvo-internal-out-of-memory";
constexpr std::int64_t kLargeQueryLimitGb = 50;

}  // namespace

ApiError::ApiError(std::uint16_t status, std::string message) : message_(std::move(message)), status_(status) {}

ApiError::ApiError(std::uint16_t status, std::string message, const nlohmann::ordered_json& details)
    : message_(std::move(message)),
      details_(std::make_shared<const nlohmann::ordered_json>(details)),
      status_(status) {}

ApiError ApiError::large_query(std::int64_t bytes) {
  nlohmann::ordered_json details;
  details["code"] = "large_query";
  details["bytes"] = bytes;
  auto gb = static_cast<double>(bytes) / 1e9;
  return {409,
          fmt::format("This query would process {:.1f} GB in BigQuery, more than {} GB. Confirm to run it.", gb,
                      kLargeQueryLimitGb),
          details};
}

ApiError ApiError::needs_access(std::string_view connector_name, std::string_view stream_name, std::string_view access,
                                const std::string* label) {
  std::string shown = label ? *label : std::string(access);
  nlohmann::ordered_json details;
  details["code"] = "needs_access";
  details["access"] = std::string(access);
  details["label"] = shown;
  return {409,
          fmt::format("{} needs {}. Sign in to {} again to allow it.", stream_name, text::ascii_lower(shown),
                      connector_name),
          details};
}

ApiError ApiError::out_of_memory(std::string_view failure) {
  slog::error(kTarget, fmt::format("request failed: {}", failure));
  nlohmann::ordered_json details;
  details["code"] = "out_of_memory";
  return {503, "qel did not have enough memory for this. Try again in a moment.", details};
}

ApiError ApiError::disk_full(std::string_view failure) {
  slog::error(kTarget, fmt::format("request failed: {}", failure));
  nlohmann::ordered_json details;
  details["code"] = "disk_full";
  return {503, std::string(disk::kFullSentence), details};
}

ApiError ApiError::data_quality_blocked(std::string sentence, std::string_view check_id) {
  nlohmann::ordered_json details;
  details["code"] = "data_quality_blocked";
  details["checkId"] = check_id;
  return {403, std::move(sentence), details};
}

ApiError ApiError::warehouse_stopped(std::string_view failure) {
  slog::error(kTarget, fmt::format("request failed: {}", failure));
  nlohmann::ordered_json details;
  details["code"] = "warehouse_stopped";
  return {503, std::string(disk::kWarehouseStoppedSentence), details};
}

std::optional<ApiError> ApiError::from_storage(const errs::Error& error) {
  // A stopped warehouse first: its text names the full disk that stopped it,
  // but room alone does not bring it back.
  if (disk::stopped_warehouse(error)) return warehouse_stopped(error.chain());
  if (disk::is_full(error)) return disk_full(error.chain());
  return std::nullopt;
}

ApiError ApiError::internal(const errs::Error& error) {
  if (const auto* studio = error.find<studio::StudioError>(); studio && *studio == studio::StudioError::Interrupted) {
    return from_studio(*studio);
  }
  if (auto storage = from_storage(error)) return std::move(*storage);
  auto text = error.chain();
  // The warehouse classifies its own failures; a text that only mentions
  // memory (a quoted name, say) is no shortage.
  if (duck::kind(error) == duck::ErrorKind::OutOfMemory) return out_of_memory(text);
  slog::error(kTarget, "request failed: " + text);
  return {500, std::move(text)};
}

ApiError ApiError::unknown_endpoint() { return {404, "unknown endpoint"}; }

std::uint16_t ingest_status(const tarvo_ingest::error::IngestError& error) {
  using tarvo_ingest::error::ErrorKind;
  switch (error.kind) {
    case ErrorKind::Auth:
    case ErrorKind::Credential:
    case ErrorKind::Permission:
      return 422;
    case ErrorKind::Config:
    case ErrorKind::Validation:
    case ErrorKind::NotFound:
      return 400;
    case ErrorKind::RateLimit:
    case ErrorKind::Server:
    case ErrorKind::Timeout:
    case ErrorKind::Transient:
      return 502;
    default:
      // A provider's answer that a connector's rules name capacity (a day's
      // requests used up) is the provider's refusal, as a connector error
      // has it; only the engine's own failures carry no status.
      return error.status ? 502 : 500;
  }
}

ApiError ApiError::from_ingest(const tarvo_ingest::error::IngestError& error) {
  auto status = ingest_status(error);
  if (status == 500) {
    // An engine failure reads as one, with the connector layer's text as its
    // cause; like every internal failure it is logged.
    auto text = "The engine failed: " + error.message;
    slog::error(kTarget, "request failed: " + text);
    return {500, std::move(text)};
  }
  return {status, error.message};
}

ApiError ApiError::from_studio(const studio::StudioError& error) {
  using Kind = studio::StudioError::Kind;
  switch (error.kind()) {
    case Kind::Invalid:
      return {400, error.text()};
    case Kind::NotFound:
      return {404, error.text()};
    case Kind::Conflict:
      return {409, error.text()};
    case Kind::Blocked: {
      nlohmann::ordered_json details;
      details["code"] = "data_quality_blocked";
      return {403, error.text(), details};
    }
    case Kind::Interrupted:
      return {408, error.text()};
    case Kind::Engine:
      break;
  }
  if (const auto* cause = error.cause()) {
    if (auto storage = from_storage(*cause)) return std::move(*storage);
    if (duck::kind(*cause) == duck::ErrorKind::OutOfMemory) return out_of_memory(error.text());
  }
  slog::error(kTarget, fmt::format("studio request failed: {}", error.text()));
  return {500, error.text()};
}

std::string ApiError::body() const {
  nlohmann::ordered_json j = details_ && details_->is_object() ? *details_ : nlohmann::ordered_json::object();
  // A details object that already has `error` keeps it where it stands.
  j["error"] = message_;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

rt::http::Response ApiError::into_response() const {
  auto response = rt::http::Response::json(status_, body());
  if (details_ && details_->is_object()) {
    auto code = details_->find("code");
    if (code != details_->end() && code->is_string() && code->get_ref<const std::string&>() == "out_of_memory") {
      mark_out_of_memory(response);
    }
  }
  return response;
}

void mark_out_of_memory(rt::http::Response& response) {
  if (!has_out_of_memory_mark(response)) response.headers.push_back({std::string(kOutOfMemoryMark), ""});
}

bool has_out_of_memory_mark(const rt::http::Response& response) {
  return std::any_of(response.headers.begin(), response.headers.end(),
                     [](const rt::http::Header& h) { return h.name == kOutOfMemoryMark; });
}

void strip_out_of_memory_mark(rt::http::Response& response) {
  std::erase_if(response.headers, [](const rt::http::Header& h) { return h.name == kOutOfMemoryMark; });
}

}  // namespace tarvo_engine::api
