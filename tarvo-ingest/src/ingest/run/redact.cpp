#include "ingest/run/redact.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/http/credentials.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/run/job.hpp"
#include "text/secrets.hpp"

namespace tarvo_ingest::run {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string redact(std::string_view text, std::span<const std::string> values) {
  return text::hide_secrets(text, values, kRedacted);
}

Redactor::Redactor(const Json& secrets, std::shared_ptr<oauth::Credentials> credentials)
    : credentials_(std::move(credentials)) {
  if (!secrets.is_object()) return;
  for (const auto& [name, value] : secrets.items()) {
    if (value.is_null()) continue;
    values_.push_back(value.is_string() ? value.get<std::string>()
                                        : value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

std::vector<std::string> Redactor::secrets() const {
  auto list = values_;
  if (credentials_) {
    // Read at every use: a token renewed during the run is hidden as well.
    for (auto& value : credentials_->secret_values()) list.push_back(std::move(value));
  }
  return list;
}

std::string Redactor::text(std::string_view text) const { return redact(text, secrets()); }

error::IngestError Redactor::error(error::IngestError error) const {
  const text::SecretHider hider(secrets());
  error.message = hider.hide(error.message, kRedacted);
  if (error.body) error.body = hider.hide(*error.body, kRedacted);
  if (error.detail) error.detail = hider.hide(*error.detail, kRedacted);
  return error;
}

namespace {

bool sign_in_kind(error::ErrorKind k) {
  return k == error::ErrorKind::Auth || k == error::ErrorKind::Credential || k == error::ErrorKind::Permission;
}

// One line per distinct text, naming its streams in result order; the groups
// in order of first appearance.
std::vector<std::string> grouped(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [stream, text] : pairs) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == text; });
    if (it == groups.end()) {
      groups.push_back({text, {stream}});
    } else {
      it->second.push_back(stream);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [text, streams] : groups) lines.push_back(fmt::format("{}: {}", fmt::join(streams, ", "), text));
  return lines;
}

}  // namespace

std::optional<error::IngestError> combined(std::span<const StreamResult> results) {
  std::vector<std::pair<std::string, const error::IngestError*>> failed;
  for (const auto& r : results) {
    if (r.error) failed.emplace_back(r.stream, &*r.error);
  }
  if (failed.empty()) return std::nullopt;
  auto first_where = [&](auto pred) -> const error::IngestError* {
    for (const auto& f : failed) {
      if (pred(f.second->kind)) return f.second;
    }
    return nullptr;
  };
  const error::IngestError* chosen = first_where(sign_in_kind);
  if (!chosen) chosen = first_where([](error::ErrorKind k) { return error::retryable(k); });
  if (!chosen) chosen = failed.front().second;

  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::pair<std::string, std::string>> details;
  for (const auto& [stream, e] : failed) {
    messages.emplace_back(stream, e->message);
    if (e->detail) details.emplace_back(stream, *e->detail);
  }
  error::IngestError out{chosen->kind, fmt::format("{}", fmt::join(grouped(messages), " "))};
  if (!details.empty()) out.detail = fmt::format("{}", fmt::join(grouped(details), "\n"));
  if (error::retryable(out.kind)) {
    // Only when every retryable failure may go on later does the whole run.
    out.later = std::all_of(failed.begin(), failed.end(),
                            [](const auto& f) { return !error::retryable(f.second->kind) || f.second->later; });
  }
  return out;
}

error::IngestError body_error(std::string_view name, const http::TransportFailure& failure) {
  return http::transport(fmt::format("{} stopped sending data", name), failure);
}

}  // namespace tarvo_ingest::run
