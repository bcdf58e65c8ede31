#include "engine/destinations/setup.hpp"

#include <nlohmann/json.hpp>

#include "engine/destinations/bigquery.hpp"
#include "engine/in_place/in_place.hpp"

namespace tarvo_engine::destinations::setup {

using tarvo_ingest::setup::Field;
using tarvo_ingest::setup::FieldKind;
using tarvo_ingest::setup::Rule;

bool project_id_valid(std::string_view text) { return in_place::project_id_valid(text); }

bool dataset_id_valid(std::string_view text) { return in_place::dataset_id_valid(text); }

tarvo_ingest::setup::ConnectorInfo info() {
  tarvo_ingest::setup::ConnectorInfo out;
  out.id = "bigquery";
  out.display_name = "Google BigQuery";
  out.description = "Send local tables and models to your own BigQuery dataset.";
  out.role = "destination";
  out.category = "data";
  out.sections.push_back({"credentials", "API Credentials", "Upload your own GCP service account JSON key file."});
  auto key = Field::make("service_account_json", "Service Account JSON", FieldKind::Json, "credentials");
  key.sensitive = true;
  key.placeholder = "{\"type\": \"service_account\", ...}";
  key.help = "The key needs the BigQuery Data Editor and BigQuery Job User roles on the project.";
  auto project = Field::make("project_id", "Project ID", FieldKind::Text, "credentials");
  project.placeholder = "my-gcp-project";
  project.help = "Your Google Cloud project ID.";
  project.rule = Rule::check(
      project_id_valid, "Invalid project ID format. Must be 6-30 characters: lowercase letters, digits, and hyphens");
  auto dataset = Field::make("dataset_id", "Dataset ID", FieldKind::Text, "credentials");
  dataset.placeholder = "my_dataset";
  dataset.help = "The BigQuery dataset to write to.";
  dataset.rule = Rule::check(dataset_id_valid,
                             "Invalid dataset ID format. Must start with a letter or underscore and contain only "
                             "letters, numbers, and underscores");
  out.fields = {std::move(key), std::move(project), std::move(dataset)};
  return out;
}

std::expected<void, connectors::ConnectorError> check_config(nlohmann::ordered_json& config,
                                                             const nlohmann::ordered_json& secrets) {
  std::string text;
  if (secrets.is_object()) {
    auto it = secrets.find("service_account_json");
    if (it != secrets.end() && it->is_string()) text = it->get<std::string>();
  }
  auto key = bigquery::read_key(text);
  if (!key) return std::unexpected(key.error());
  if (!config.is_object()) config = nlohmann::ordered_json::object();
  config["client_email"] = key->client_email();
  return {};
}

}  // namespace tarvo_engine::destinations::setup
