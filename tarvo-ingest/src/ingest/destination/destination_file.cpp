/*
 * Makes checked destination files out of text, whether it comes from a caller, from disk or from
 * the built-in table. All of these ways lead to load_text, which splits the text, reads both
 * parts, checks them and only then fills in the objects and actions. Problems of a custom file are
 * returned as values, while a built-in that fails ends the program. The built-in list is made once
 * and then shared for reading.
 */
#include "ingest/destination/destination_file.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/catalog/connector.hpp"
#include "ingest/destination/actions.hpp"
#include "ingest/destination/builtin_texts.hpp"
#include "ingest/destination/descriptions.hpp"
#include "ingest/destination/file/document.hpp"
#include "ingest/destination/file_checks.hpp"
#include "ingest/manifest/checks/frame.hpp"
#include "ingest/manifest/sections/reading_rules.hpp"
#include "ingest/template/templates.hpp"

namespace tarvo_ingest::destination {
namespace {

using manifest::Invalid;
using Loaded = std::expected<DestinationFile, Invalid>;

// Lets the steps that stop at their first problem return the same type as the checks, which
// collect several.
Loaded one_problem(std::string problem) { return std::unexpected(Invalid{{std::move(problem)}}); }

// Reading errors come back alone, while each of the two check passes returns its whole list. The
// second pass runs only when the first leaves no problem, so a file wrong in both parts shows its
// manifest problems first.
Loaded load_text(std::string_view text, bool custom) {
  auto doc = split_document(text);
  if (!doc) return one_problem(std::move(doc.error()));
  auto read = manifest::read_section<manifest::Manifest>(doc->manifest);
  if (!read) return one_problem(std::move(read.error()));
  manifest::Manifest m = std::move(*read);
  // As in a connector manifest: a secret is stored with the secrets, so it is
  // sensitive whatever the file says.
  for (auto& field : m.setup.fields)
    if (field.kind == setup::FieldKind::Secret) field.sensitive = true;
  // Comes before the objects are read: a file with streams and no objects is told about the
  // streams.
  if (auto refused = refuse_streams(m.streams.size(), m.in_place.has_value())) return one_problem(std::move(*refused));
  auto parts = read_objects_part(doc->parts);
  if (!parts) return one_problem(std::move(parts.error()));

  template_::Templates templates;
  // The checks are a connector's and complain of things a destination rightly lacks. Sorting those
  // out needs the objects, which is why they are read before the manifest is checked.
  auto problems = applicable_manifest_problems(manifest::checks::problems(m, templates, {}), *parts);
  if (!problems.empty()) return std::unexpected(Invalid{std::move(problems)});

  // The digest covers the text as given, so even a changed comment gives another one. `m` is moved
  // from here on; later steps must use file.manifest.
  DestinationFile file{.manifest = std::move(m), .digest = catalog::sha256_hex(text), .custom = custom};
  // The names the manifest declares, against which the objects and actions are checked.
  FileFacts facts{.hosts = file.manifest.hosts};
  for (const auto& [name, budget] : file.manifest.limits.budgets) facts.budgets.push_back(name);
  for (const auto& [name, list] : file.manifest.setup.options) facts.option_lists.push_back(name);
  problems = check_objects_part(*parts, facts, templates);
  if (!problems.empty()) return std::unexpected(Invalid{std::move(problems)});
  // Moved only now, as the checks above still read `parts`.
  file.objects = std::move(parts->objects);
  file.actions = std::move(parts->actions);
  return file;
}

// Does not return, which lets load_builtins use the loaded file right after its check.
[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

}  // namespace

Loaded DestinationFile::load(std::string_view text) { return load_text(text, false); }

Loaded DestinationFile::load_custom(std::string_view text) { return load_text(text, true); }

Loaded DestinationFile::load_from_path(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are on disk, line ends included, so the digest is that of
  // the file itself.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    auto why = std::error_code(errno, std::generic_category()).message();
    return one_problem(fmt::format("reading {}: {}", path.string(), why));
  }
  return load_text(text.str(), true);
}

// A temporary connector made from copies of the manifest and digest gives the common description;
// the role is then overwritten and the objects and actions added.
setup::ConnectorInfo DestinationFile::info() const {
  setup::ConnectorInfo out = catalog::Connector{.manifest = manifest, .sha256 = digest}.info();
  out.role = "destination";
  for (const auto& [name, object] : objects)
    out.objects.push_back(std::make_shared<const nlohmann::ordered_json>(to_json(object.info(name))));
  for (const auto& [name, action] : actions)
    out.actions.push_back(std::make_shared<const nlohmann::ordered_json>(to_json(action.info(id(), name))));
  return out;
}

std::vector<CustomFile> load_custom_dir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // The error_code forms report failures without throwing. A failure while stepping ends the walk,
  // but the paths found until then are still loaded.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // Goes one level down and no further. A folder called `x.yaml` is treated as a folder, not as
    // a file.
    if (it->is_directory(kind)) {
      auto inner = it->path() / "destination.yaml";
      if (std::filesystem::is_regular_file(inner, kind)) found.push_back(std::move(inner));
      continue;
    }
    if (kind) continue;
    auto ext = it->path().extension();
    // The match is exact: `a.YAML` is passed over, and so is a file named just `.yaml`, which has
    // no extension.
    if (ext == ".yml" || ext == ".yaml") found.push_back(it->path());
  }
  // A folder is listed in no set order; sorting gives the same list for the same files.
  std::sort(found.begin(), found.end());
  std::vector<CustomFile> out;
  out.reserve(found.size());
  for (auto& path : found) {
    // Loaded before `path` is moved into the pair. A file that fails keeps its place, with its
    // problems beside its path.
    auto loaded = DestinationFile::load_from_path(path);
    out.emplace_back(std::move(path), std::move(loaded));
  }
  return out;
}

std::vector<DestinationFile> load_builtins(std::span<const BuiltinText> texts) {
  std::vector<DestinationFile> out;
  for (const auto& [name, text] : texts) {
    auto loaded = DestinationFile::load(text);
    if (!loaded) stop(fmt::format("destination {}: {}", name, loaded.error().text()));
    if (loaded->id() != name) stop(fmt::format("destination {}: id differs from its folder", name));
    out.push_back(std::move(*loaded));
  }
  return out;
}

const std::vector<DestinationFile>& bundled() {
  // Initialised once even when threads race to the first call, and not changed afterwards, so
  // pointers from find_bundled stay good while the program runs.
  static const std::vector<DestinationFile> files = load_builtins(builtin_destination_texts());
  return files;
}

const DestinationFile* find_bundled(std::string_view name) {
  for (const auto& file : bundled())
    if (file.id() == name) return &file;
  return nullptr;
}

}  // namespace tarvo_ingest::destination
