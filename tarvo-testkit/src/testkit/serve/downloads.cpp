// The downloads of generated files: bulk results, report files, exports.
// Each is a call of its own in the log, and a download that carries any
// credential is a violation.
#include <limits>

#include <fmt/format.h>

#include "testkit/download_path.hpp"
#include "testkit/serve/answer.hpp"
#include "testkit/serve/handlers.hpp"
#include "testkit/serve/shared.hpp"

namespace tarvo_testkit::serve {

namespace {

Call download_call(const Shared& shared, const KitState& state, const Request& request, std::string_view endpoint) {
  Call call;
  call.n = state.calls.size() + 1;
  call.run = state.run;
  call.method = request.method;
  call.path = calls::masked_within(request.path, secret_values(state, shared.secrets));
  call.endpoint = std::string(endpoint);
  return call;
}

// Records a download's violation; the body is the message itself.
rt::http::Response download_violation(const Shared& shared, KitState& state, Call call, std::string_view message,
                                      std::string_view content_type) {
  std::uint16_t status = shared.sheet.violation_status.value_or(422);
  state.violations.push_back(calls::violation_text(call, message));
  call.violation = std::string(message);
  call.status = status;
  state.calls.push_back(std::move(call));
  return file_response(status, std::string(message), content_type);
}

rt::http::Response download_answer(KitState& state, Call call, unsigned status, std::string body,
                                   std::string_view content_type) {
  call.status = static_cast<std::uint16_t>(status);
  state.calls.push_back(std::move(call));
  return file_response(status, std::move(body), content_type);
}

// The poll block of the sheet's first report poll endpoint, which tells
// when a report job's file is ready.
const sheet::ReportPoll* first_report_poll(const sheet::Sheet& sheet) {
  for (const auto& [name, ep] : sheet.endpoints) {
    if (ep.report_poll) return &*ep.report_poll;
  }
  return nullptr;
}

}  // namespace

std::optional<rt::http::Response> bulk_file(Shared& shared, const Request& request) {
  const sheet::BulkSpec* bulk = nullptr;
  for (const auto& [name, ep] : shared.sheet.endpoints) {
    if (ep.graphql && ep.graphql->bulk) {
      bulk = &*ep.graphql->bulk;
      break;
    }
  }
  if (!bulk) return std::nullopt;
  auto n = download_number(bulk->download, request.path);
  if (!n) return std::nullopt;
  constexpr std::string_view kJsonLines = "application/jsonl";
  return shared.with_state([&](KitState& state) -> std::optional<rt::http::Response> {
    if (*n == 0) return std::nullopt;
    Call call = download_call(shared, state, request, "bulk_file");
    if (request.credential) {
      return download_violation(shared, state, std::move(call), "a bulk file is downloaded without the store's token",
                                kJsonLines);
    }
    if (*n > state.bulk_jobs.size() || state.bulk_jobs[*n - 1].status != "COMPLETED") {
      return download_answer(state, std::move(call), 404, "NoSuchKey", kJsonLines);
    }
    const auto& job = state.bulk_jobs[*n - 1];
    call.served = job.served;
    return download_answer(state, std::move(call), 200, job.lines, kJsonLines);
  });
}

std::optional<rt::http::Response> report_file(Shared& shared, const Request& request) {
  auto n = report_job::file_number(shared.sheet, request.path);
  if (!n) return std::nullopt;
  constexpr std::string_view kZip = "application/zip";
  return shared.with_state([&](KitState& state) -> std::optional<rt::http::Response> {
    if (*n == 0) return std::nullopt;
    Call call = download_call(shared, state, request, "report_file");
    if (request.credential) {
      return download_violation(shared, state, std::move(call),
                                "a report file is downloaded without the sign-in's token", kZip);
    }
    if (*n > state.report_jobs.size() || !state.report_jobs[*n - 1].file) {
      return download_answer(state, std::move(call), 404, "BlobNotFound", kZip);
    }
    const auto& job = state.report_jobs[*n - 1];
    // A queued report's file is there only once a poll has said so.
    if (const auto* poll = first_report_poll(shared.sheet);
        poll && poll->waiting && poll->not_ready > 0 && job.polls <= poll->not_ready) {
      return download_answer(state, std::move(call), 404, "BlobNotFound", kZip);
    }
    return download_answer(state, std::move(call), 200, *job.file, job.gzip ? "application/x-gzip" : kZip);
  });
}

std::optional<rt::http::Response> export_file(Shared& shared, const Request& request) {
  auto n = export_::file_number(shared.sheet, request.path);
  if (!n) return std::nullopt;
  std::uint32_t not_ready = export_::first_export(shared.sheet)->not_ready;
  constexpr std::string_view kGzip = "application/gzip";
  return shared.with_state([&](KitState& state) -> std::optional<rt::http::Response> {
    if (*n == 0) return std::nullopt;
    Call call = download_call(shared, state, request, "export_file");
    if (request.credential) {
      return download_violation(shared, state, std::move(call),
                                "an export file is downloaded without the provider's key", kGzip);
    }
    if (*n > state.exports.size()) return download_answer(state, std::move(call), 404, "NoSuchKey", kGzip);
    auto& file = state.exports[*n - 1];
    if (file.downloads < std::numeric_limits<std::uint32_t>::max()) ++file.downloads;
    if (file.downloads <= not_ready) return download_answer(state, std::move(call), 404, "NoSuchKey", kGzip);
    return download_answer(state, std::move(call), 200, file.file, kGzip);
  });
}

}  // namespace tarvo_testkit::serve
