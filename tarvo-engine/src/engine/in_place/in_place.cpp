#include "engine/in_place/in_place.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/bigquery/service_account_key.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::in_place {

namespace {

std::string text_member(const nlohmann::ordered_json& config, std::string_view key) {
  if (!config.is_object()) return {};
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string dataset(const nlohmann::ordered_json& config) { return text_member(config, "dataset_id"); }

std::string place(const nlohmann::ordered_json& config) {
  return fmt::format("bigquery/{}/{}/{}", text_member(config, "project_id"), text_member(config, "dataset_id"),
                     text_member(config, "client_email"));
}

namespace {

connectors::ConnectorError invalid(std::string message) {
  return connectors::ConnectorError{connectors::ConnectorErrorKind::Invalid, std::move(message)};
}

std::string trimmed(const nlohmann::ordered_json& value) {
  return value.is_string() ? std::string(text::trim_unicode(value.get_ref<const std::string&>())) : std::string();
}

bool project_id(std::string_view id) {
  // Older projects are scoped by a domain: "example.com:shop-data".
  if (auto colon = id.rfind(':'); colon != std::string_view::npos) {
    auto domain = id.substr(0, colon);
    if (domain.empty() || !std::all_of(domain.begin(), domain.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        }))
      return false;
    id = id.substr(colon + 1);
  }
  if (id.empty() || id.size() > 30 || !(id.front() >= 'a' && id.front() <= 'z') || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool dataset_id(std::string_view id) {
  return id.size() <= 1024 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

}  // namespace

std::expected<void, connectors::ConnectorError> prepare(nlohmann::ordered_json& config,
                                                        nlohmann::ordered_json& secrets) {
  if (!config.is_object()) config = nlohmann::ordered_json::object();
  if (!secrets.is_object()) secrets = nlohmann::ordered_json::object();
  std::string project = config.contains("project_id") ? trimmed(config["project_id"]) : std::string();
  if (project.empty()) return std::unexpected(invalid("Enter the Google Cloud project ID."));
  if (!project_id(project)) {
    return std::unexpected(
        invalid("The project ID can hold only lowercase letters, digits and hyphens, and starts with a letter."));
  }
  config["project_id"] = project;
  std::string dataset = config.contains("dataset_id") ? trimmed(config["dataset_id"]) : std::string();
  if (!dataset_id(dataset)) {
    return std::unexpected(invalid("The dataset ID can hold only letters, digits and underscores."));
  }
  if (dataset.empty()) {
    config.erase("dataset_id");
  } else {
    config["dataset_id"] = dataset;
  }
  auto it = secrets.find("service_account_json");
  if (it == secrets.end() || !(it->is_string() || it->is_object())) {
    return std::unexpected(invalid("Enter the service account JSON key."));
  }
  if (it->is_object()) *it = it->dump();
  auto key = tarvo_ingest::bigquery::ServiceAccountKey::parse(it->get_ref<const std::string&>());
  if (!key) return std::unexpected(invalid(key.error().message));
  config["client_email"] = key->client_email();
  return {};
}

std::optional<std::pair<std::string, nlohmann::ordered_json>> name_value(const nlohmann::ordered_json& values) {
  if (!values.is_object() || values.contains("dataset_id")) return std::nullopt;
  auto it = values.find("project_id");
  if (it == values.end()) return std::nullopt;
  return std::pair<std::string, nlohmann::ordered_json>("dataset_id", *it);
}

}  // namespace tarvo_engine::in_place
