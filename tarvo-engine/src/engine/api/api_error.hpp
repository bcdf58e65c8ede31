// engine/api/api_error.hpp: the error of every API handler.
//
//   return std::unexpected(ApiError(400, "Runs a day is between 1 and 100."));
//   rt::http::Response r = error.into_response();  // {"error":"Runs a day is between 1 and 100."}
//
// The answer is one JSON object: the details' keys (when there are any), then
// `error` holding the message. Clients read `error`, and `code` when present.
// An answer whose details carry the code "out_of_memory" also carries an
// in-process mark that lets a read be tried once more; the mark never goes
// out on the wire (see has_out_of_memory_mark).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace rt::http {
struct Response;
}
namespace tarvo_ingest::error {
struct IngestError;
}
namespace tarvo_engine::studio {
class StudioError;
}

namespace tarvo_engine::api {

class ApiError {
 public:
  ApiError(std::uint16_t status, std::string message);
  // `details` must be a JSON object; its keys come before `error`.
  ApiError(std::uint16_t status, std::string message, const nlohmann::ordered_json& details);

  // 409 "large_query": a BigQuery query that would process more than 50 GB.
  static ApiError large_query(std::int64_t bytes);
  // 409 "needs_access": the stream needs an access the sign-in did not
  // grant. `label` is the access's label, or none when the connector
  // declares no such access (the access name stands in).
  static ApiError needs_access(std::string_view connector_name, std::string_view stream_name, std::string_view access,
                               const std::string* label);
  // 403 "data_quality_blocked": a failing blocking check holds back what
  // the request reads; the details name the check ("checkId").
  static ApiError data_quality_blocked(std::string sentence, std::string_view check_id);
  // 503 "out_of_memory"; logs the failure at error level.
  static ApiError out_of_memory(std::string_view failure);
  // 503 "disk_full": a write found no room on the disk; logs the failure
  // (with the file it names) at error level.
  static ApiError disk_full(std::string_view failure);
  // 503 "warehouse_stopped": DuckDB stopped the warehouse after a write
  // failed, and it stays stopped until the engine restarts; logs the failure.
  static ApiError warehouse_stopped(std::string_view failure);
  // The answer to a stopped warehouse or a full disk anywhere in the chain,
  // in that order; none for any other failure. Routes that answer their
  // failures as refusals ask it first.
  static std::optional<ApiError> from_storage(const errs::Error& error);
  // The catch-all for unexpected failures: a Studio time-out anywhere in the
  // chain answers 408, a stopped warehouse or a full disk 503
  // (`from_storage`), the warehouse's out-of-memory text 503, anything else
  // 500 with the chain's text (logged once at error level).
  static ApiError internal(const errs::Error& error);
  // The answer to a path that no route has.
  static ApiError unknown_endpoint();

  // Conversions of the errors of other modules.
  static ApiError from_ingest(const tarvo_ingest::error::IngestError& error);
  static ApiError from_studio(const tarvo_engine::studio::StudioError& error);

  std::uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }
  // The details object, or nullptr when there are none.
  const nlohmann::ordered_json* details() const { return details_.get(); }

  // The compact JSON body.
  std::string body() const;
  rt::http::Response into_response() const;

 private:
  std::string message_;
  std::shared_ptr<const nlohmann::ordered_json> details_;
  std::uint16_t status_;
};

// The status of a connector error made from a connector-layer error, by its
// category: sign-in problems 422, refused requests 400, provider failures
// 502 (and a provider's answer in any other category), engine failures 500.
std::uint16_t ingest_status(const tarvo_ingest::error::IngestError& error);

// The in-process mark of an answer whose memory ran out.
void mark_out_of_memory(rt::http::Response& response);
bool has_out_of_memory_mark(const rt::http::Response& response);
// Removes the mark before the answer leaves the engine.
void strip_out_of_memory_mark(rt::http::Response& response);

}  // namespace tarvo_engine::api
