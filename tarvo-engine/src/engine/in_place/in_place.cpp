#include "engine/in_place/in_place.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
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

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The project the key names: its `project_id` text, even an empty one. A key
// too large to use still names its project; the key check says what is
// wrong with it.
std::optional<std::string> key_project(const nlohmann::ordered_json& secrets) {
  auto it = secrets.find("service_account_json");
  if (it == secrets.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (decode::nests_deeper_than(text, decode::kOutsideNesting)) return std::nullopt;
  auto key = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!key.is_object()) return std::nullopt;
  auto project = key.find("project_id");
  if (project == key.end() || !project->is_string()) return std::nullopt;
  return project->get<std::string>();
}

}  // namespace

bool project_id_valid(std::string_view text) {
  if (text.size() < 6 || text.size() > 30 || !lower(text.front()) || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return lower(c) || digit(c) || c == '-'; });
}

bool dataset_id_valid(std::string_view text) {
  if (text.empty() || !(letter(text.front()) || text.front() == '_')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return letter(c) || digit(c) || c == '_'; });
}

std::expected<tarvo_ingest::bigquery::ServiceAccountKey, connectors::ConnectorError> read_key(const std::string& text) {
  if (text.size() > tarvo_ingest::bigquery::kMaxKeyText)
    return std::unexpected(invalid("Service account JSON is too large."));
  auto doc = decode::nests_deeper_than(text, decode::kOutsideNesting)
                 ? nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded)
                 : nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(invalid("Invalid JSON format."));
  if (!doc.is_object() || !doc.contains("type") || doc["type"] != "service_account") {
    return std::unexpected(invalid("JSON must have type \"service_account\"."));
  }
  for (const char* key : {"project_id", "private_key", "client_email"}) {
    if (!doc.contains(key) || !doc[key].is_string() || doc[key].get_ref<const std::string&>().empty()) {
      return std::unexpected(
          invalid("Service account JSON is missing required fields (project_id, private_key, client_email)."));
    }
  }
  auto key = tarvo_ingest::bigquery::ServiceAccountKey::parse(text);
  if (!key) return std::unexpected(invalid("The private key in the service account JSON could not be read."));
  return std::move(*key);
}

std::expected<void, connectors::ConnectorError> prepare(nlohmann::ordered_json& config,
                                                        nlohmann::ordered_json& secrets) {
  if (!config.is_object()) config = nlohmann::ordered_json::object();
  if (!secrets.is_object()) secrets = nlohmann::ordered_json::object();
  // A key entered as the file's object is kept as its text, so every later
  // reader sees one form.
  if (auto it = secrets.find("service_account_json"); it != secrets.end() && it->is_object()) *it = it->dump();
  // A blank project is the one the key names.
  if (!config.contains("project_id") || trimmed(config["project_id"]).empty()) {
    auto named = key_project(secrets);
    if (!named)
      return std::unexpected(invalid("Enter the Project ID: the service account key doesn't name its project."));
    config["project_id"] = std::move(*named);
  }
  // A blank dataset reads the whole project.
  if (config.contains("dataset_id") && trimmed(config["dataset_id"]).empty()) config.erase("dataset_id");
  const std::string project = trimmed(config["project_id"]);
  if (!project_id_valid(project)) {
    return std::unexpected(
        invalid("Invalid project ID format. Must be 6-30 characters: lowercase letters, digits, and hyphens"));
  }
  std::optional<std::string> dataset;
  if (config.contains("dataset_id")) {
    dataset = trimmed(config["dataset_id"]);
    if (!dataset_id_valid(*dataset)) {
      return std::unexpected(invalid(
          "Invalid dataset ID format. Must start with a letter or underscore and contain only letters, numbers, and "
          "underscores"));
    }
  }
  std::string text;
  if (auto it = secrets.find("service_account_json"); it != secrets.end() && it->is_string()) text = *it;
  auto key = read_key(text);
  if (!key) return std::unexpected(std::move(key.error()));
  // The ids are kept trimmed: every request names them as they are stored.
  config["project_id"] = project;
  if (dataset) config["dataset_id"] = *dataset;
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
