#include "catalog/drafts.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

namespace tarvo_ingest::catalog {

namespace {
std::atomic<bool> drafts_loaded{false};
std::atomic<bool> catalog_read{false};
}  // namespace

void note_catalog_read() { catalog_read.store(true); }

std::expected<LoadedDrafts, errs::Error> load_drafts(const std::filesystem::path& folder) {
  if (drafts_loaded.exchange(true)) return std::unexpected(errs::Error("a drafts folder is loaded already"));
  if (catalog_read.load()) return std::unexpected(errs::Error("drafts load before the connectors are first read"));
  std::error_code ec;
  const auto connectors = folder / "connectors";
  if (!std::filesystem::is_directory(connectors, ec)) {
    return std::unexpected(errs::Error(fmt::format(
        "{} has no connectors folder: a drafts folder is laid out like engine/ (connectors/<id>/connector.yaml, "
        "schemas/)",
        folder.string())));
  }
  LoadedDrafts out;
  out.folder = folder;
  std::vector<std::string> ids;
  for (auto it = std::filesystem::directory_iterator(connectors, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->is_directory()) ids.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(errs::Error(ec.message()).context(fmt::format("reading {}", connectors.string())));
  std::sort(ids.begin(), ids.end());
  // The manifest reader is not part of this engine yet: every draft is
  // reported as not loaded rather than silently skipped.
  for (auto& id : ids) {
    out.failed.push_back({id, "connector manifests cannot be read by this engine yet"});
  }
  return out;
}

}  // namespace tarvo_ingest::catalog
