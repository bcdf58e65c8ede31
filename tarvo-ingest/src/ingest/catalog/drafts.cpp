#include "ingest/catalog/drafts.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "ingest/catalog/catalog.hpp"
#include "ingest/schema/table_schema.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::catalog {

namespace {

namespace fs = std::filesystem;

std::expected<std::string, std::string> read_text(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == 0) return std::unexpected(std::string("the file could not be opened"));
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("the file could not be read"));
  return buffer.str();
}

// Why a schema text is not a usable table schema: the JSON step's fixed
// sentence, else the column step's whole chain (which column, what fault).
std::string schema_problem(const errs::Error& e) {
  if (e.message() == "reading a schema file") return e.message();
  return e.chain();
}

std::vector<fs::path> schema_files(const fs::path& schemas) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(schemas, ec)) return out;
  fs::recursive_directory_iterator it(schemas, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (type_ec) continue;
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::expected<LoadedDrafts, errs::Error> Catalog::load_drafts(const fs::path& folder) {
  if (built_.load()) return std::unexpected(errs::Error("drafts load before the connectors are first read"));

  std::error_code ec;
  fs::path absolute = folder.empty() ? fs::path() : fs::absolute(folder, ec);
  if (folder.empty() && !ec) ec = std::make_error_code(std::errc::invalid_argument);
  if (ec) return std::unexpected(errs::Error(ec.message()).context(fmt::format("drafts folder {}", folder.string())));

  const auto connectors_dir = absolute / "connectors";
  if (!fs::is_directory(connectors_dir, ec)) {
    return std::unexpected(errs::Error(fmt::format(
        "{} has no connectors folder: a drafts folder is laid out like engine/ (connectors/<id>/connector.yaml, "
        "schemas/)",
        absolute.string())));
  }

  LoadedDrafts out;
  out.folder = absolute;

  const auto schemas_dir = absolute / "schemas";
  std::vector<schema::DraftSchema> entries;
  for (const auto& path : schema_files(schemas_dir)) {
    auto relative = path.lexically_relative(schemas_dir);
    relative.replace_extension();
    auto key = text::utf8_lossy(relative.generic_string());
    auto text = read_text(path);
    std::expected<void, std::string> usable;
    if (!text) {
      usable = std::unexpected(text.error());
    } else if (auto table = schema::read_table_schema(*text); !table) {
      usable = std::unexpected(schema_problem(table.error()));
    }
    if (usable) {
      entries.push_back({std::move(key), std::move(*text)});
    } else {
      auto message = fmt::format("schema file schemas/{}.json: {}", key, usable.error());
      out.failed.push_back({fmt::format("schemas/{}.json", key), message});
      entries.push_back({std::move(key), std::unexpected(std::move(message))});
    }
  }
  out.schemas = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.text.has_value(); }));

  std::vector<fs::path> folders;
  fs::directory_iterator it(connectors_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code file_ec;
    if (fs::is_regular_file(it->path() / "connector.yaml", file_ec)) folders.push_back(it->path());
  }
  if (ec) {
    return std::unexpected(errs::Error(ec.message()).context(fmt::format("reading {}", connectors_dir.string())));
  }
  std::sort(folders.begin(), folders.end());

  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& dir : folders) {
    auto id = text::utf8_lossy(dir.filename().string());
    auto text = read_text(dir / "connector.yaml");
    if (!text) {
      out.failed.push_back({std::move(id), fmt::format("reading connector.yaml: {}", text.error())});
    } else {
      texts.emplace_back(std::move(id), std::move(*text));
    }
  }

  if (auto recorded = sink_(std::move(entries)); !recorded) return std::unexpected(std::move(recorded.error()));

  std::vector<std::shared_ptr<const Connector>> drafts;
  for (auto& [id, text] : texts) {
    auto loaded = Connector::load_inferring(text, {});
    if (!loaded) {
      out.failed.push_back({id, loaded.error().text()});
      continue;
    }
    if (loaded->manifest.connector != id) {
      out.failed.push_back(
          {id, fmt::format("the folder is {}, but the file says connector: {}", id, loaded->manifest.connector)});
      continue;
    }
    out.connectors.push_back(id);
    drafts.push_back(std::make_shared<const Connector>(std::move(*loaded)));
  }

  ConnectorList list;
  for (const auto& b : builtins_) {
    auto same =
        std::find_if(drafts.begin(), drafts.end(), [&](const auto& d) { return d && d->manifest.connector == b.name; });
    if (same != drafts.end()) {
      list.push_back(std::move(*same));
      continue;
    }
    auto loaded = Connector::load_inferring(b.text, {});
    if (!loaded) {
      out.failed.push_back(
          {fmt::format("built-in {}", b.name),
           fmt::format("the built-in {} doesn't load with this folder's schemas, so it is left out:\n{}", b.name,
                       loaded.error().text())});
      continue;
    }
    loaded->builtin = true;
    list.push_back(std::make_shared<const Connector>(std::move(*loaded)));
  }
  for (auto& d : drafts) {
    if (d) list.push_back(std::move(d));
  }

  {
    std::lock_guard lock(pending_mutex_);
    // The list may have been built while this call ran; drafts handed over
    // now would never be seen, so say so rather than report success.
    if (taken_) return std::unexpected(errs::Error("drafts load before the connectors are first read"));
    pending_ = std::move(list);
  }
  return out;
}

std::expected<LoadedDrafts, errs::Error> load_drafts(const std::filesystem::path& folder) {
  return process_catalog().load_drafts(folder);
}

void note_catalog_read() { (void)process_catalog().bundled(); }

}  // namespace tarvo_ingest::catalog
