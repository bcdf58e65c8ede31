// ingest/catalog/drafts.hpp: loading a folder of draft connectors into the catalog.
//
//   auto loaded = catalog::load_drafts(folder);   // before the first find()
//   if (!loaded) log(loaded.error().chain());     // nothing was loaded
//   for (auto& f : loaded->failed) log(f.id, f.error);
//
// A development engine loads the folder once at start-up. Drafts replace
// the built-in connectors of the same name in place; other drafts follow
// the built-ins. The folder's schemas are seen by every schema lookup from
// then on, after the workspace's and before the built-in ones.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace tarvo_ingest::catalog {

// Something of the folder that did not load: a draft's folder name,
// "schemas/<key>.json" or "built-in <name>", and why.
struct DraftFailure {
  std::string id;
  std::string error;
};

struct LoadedDrafts {
  std::filesystem::path folder;         // made absolute
  std::vector<std::string> connectors;  // ids that loaded, in folder order
  // Schema files (path order), connector.yaml reads, draft loads (folder
  // order), then built-ins that no longer load (table order).
  std::vector<DraftFailure> failed;
  std::size_t schemas = 0;  // schema files that loaded
};

// Loads the folder (laid out like the built-in connectors:
// connectors/<id>/connector.yaml and schemas/) into the engine's catalog,
// before the catalog is first read. Once its schemas are recorded, a second
// call fails with "a drafts folder is loaded already".
std::expected<LoadedDrafts, errs::Error> load_drafts(const std::filesystem::path& folder);

// Builds the engine's connector list now; drafts can no longer load after this.
void note_catalog_read();

}  // namespace tarvo_ingest::catalog
