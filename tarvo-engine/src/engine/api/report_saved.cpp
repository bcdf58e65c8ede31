// The saved report routes: list, read, create, change, delete, duplicate.
#include <nlohmann/json.hpp>

#include "engine/api/report_steps.hpp"
#include "engine/api/requests.hpp"
#include "engine/control/reports.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::api::report_routes {

struct NewReportBody {
  std::string name;
  std::string kind = "marketing";
  std::string description;
  std::optional<nlohmann::ordered_json> config;
};

const decode::Struct<NewReportBody>& decode_shape(decode::Tag<NewReportBody>) {
  static const auto shape =
      decode::Struct<NewReportBody>("SavedReportInput")
          .required("name", &NewReportBody::name)
          .defaulted("kind", &NewReportBody::kind)
          .defaulted("description", &NewReportBody::description)
          // Left out, in a list of the values too: an empty configuration.
          .custom("config", decode::Presence::Defaulted, null_means_absent(&NewReportBody::config));
  return shape;
}

struct ReportChangeBody {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<nlohmann::ordered_json> config;
  std::optional<std::string> expected_updated_at;
};

const decode::Struct<ReportChangeBody>& decode_shape(decode::Tag<ReportChangeBody>) {
  static const auto shape =
      decode::Struct<ReportChangeBody>("SavedReportPatch")
          .optional("name", &ReportChangeBody::name)
          .optional("description", &ReportChangeBody::description)
          .custom("config", decode::Presence::Optional, null_means_absent(&ReportChangeBody::config))
          .optional("expectedUpdatedAt", &ReportChangeBody::expected_updated_at);
  return shape;
}

struct DuplicateBody {
  std::optional<std::string> name;
};

const decode::Struct<DuplicateBody>& decode_shape(decode::Tag<DuplicateBody>) {
  static const auto shape =
      decode::Struct<DuplicateBody>("DuplicateSavedReportBody").optional("name", &DuplicateBody::name);
  return shape;
}

namespace {

using Json = nlohmann::ordered_json;
using control::ReportError;
using control::SavedReport;

constexpr std::string_view kNoReport = "No saved report with this id.";

// A blank name is the user's mistake and a change built on an older read a
// conflict, each answered with its sentence; anything else is the engine's.
ApiError from_report(const ReportError& e) {
  if (e.kind == control::ReportErrorKind::NameEmpty) return ApiError(400, e.message());
  if (e.kind == control::ReportErrorKind::Changed) return ApiError(409, e.message());
  return ApiError::internal(e.error);
}

// The report, 404 when there is none, or the store's error.
Outcome found(unsigned status, const std::expected<std::optional<SavedReport>, ReportError>& r) {
  if (!r) return std::unexpected(from_report(r.error()));
  if (!*r) return std::unexpected(ApiError(404, std::string(kNoReport)));
  return json_value(status, control::to_json(**r));
}

void list_reports(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto all = control::saved_reports(c.state->control());
    if (!all) return std::unexpected(from_report(all.error()));
    Json data = Json::array();
    for (const auto& r : *all) data.push_back(control::to_json(r));
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void create_report(Call call) {
  auto body = read_body<NewReportBody>(call);
  if (!body) return;
  control::SavedReportInput input{
      .name = std::move(body->name), .kind = std::move(body->kind), .description = std::move(body->description)};
  if (body->config) input.config = tarvo_contracts::JsonValue(std::move(*body->config));
  blocking(std::move(call), [input = std::move(input)](Call& c) -> Outcome {
    auto made = control::create_saved_report(c.state->control(), input);
    if (!made) return std::unexpected(from_report(made.error()));
    return json_value(201, control::to_json(*made));
  });
}

void read_report(Call call) {
  blocking(std::move(call),
           [](Call& c) -> Outcome { return found(200, control::saved_report(c.state->control(), c.param("id"))); });
}

void change_report(Call call) {
  auto body = read_body<ReportChangeBody>(call);
  if (!body) return;
  control::SavedReportPatch patch{.name = std::move(body->name),
                                  .description = std::move(body->description),
                                  .expected_updated_at = std::move(body->expected_updated_at)};
  if (body->config) patch.config = tarvo_contracts::JsonValue(std::move(*body->config));
  blocking(std::move(call), [patch = std::move(patch)](Call& c) -> Outcome {
    return found(200, control::update_saved_report(c.state->control(), c.param("id"), patch));
  });
}

void delete_report(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto gone = control::delete_saved_report(c.state->control(), c.param("id"));
    if (!gone) return std::unexpected(from_report(gone.error()));
    if (!*gone) return std::unexpected(ApiError(404, std::string(kNoReport)));
    return rt::http::Response{.status = 204};
  });
}

// The body is optional: without a Content-Type there is none.
void duplicate_report(Call call) {
  std::optional<std::string> name;
  if (call.request.header("content-type")) {
    auto body = read_body<DuplicateBody>(call);
    if (!body) return;
    name = std::move(body->name);
  }
  blocking(std::move(call), [name = std::move(name)](Call& c) -> Outcome {
    return found(201, control::duplicate_saved_report(c.state->control(), c.param("id"),
                                                      name ? std::optional<std::string_view>(*name) : std::nullopt));
  });
}

}  // namespace

std::vector<Binding> saved_bindings() {
  return {
      {"GET", "/v1/reports/saved", list_reports},
      {"POST", "/v1/reports/saved", create_report},
      {"GET", "/v1/reports/saved/{id}", read_report},
      {"PATCH", "/v1/reports/saved/{id}", change_report},
      {"DELETE", "/v1/reports/saved/{id}", delete_report},
      {"POST", "/v1/reports/saved/{id}/duplicate", duplicate_report},
  };
}

}  // namespace tarvo_engine::api::report_routes
