// catalog/drafts.hpp: loading a folder of draft connectors into the catalog.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"

namespace tarvo_ingest::catalog {

struct DraftFailure {
  std::string id;
  std::string error;
};

struct LoadedDrafts {
  std::filesystem::path folder;
  std::vector<std::string> connectors;  // ids that loaded
  std::vector<DraftFailure> failed;
  std::size_t schemas = 0;
};

// Loads the folder (laid out like the built-in connectors:
// connectors/<id>/connector.yaml and schemas/) before the catalog is first
// read. A second call fails with "a drafts folder is loaded already".
std::expected<LoadedDrafts, errs::Error> load_drafts(const std::filesystem::path& folder);

// Marks the catalog as read; drafts can no longer load after this.
void note_catalog_read();

}  // namespace tarvo_ingest::catalog
