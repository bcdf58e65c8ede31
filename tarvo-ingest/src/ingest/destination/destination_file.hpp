// ingest/destination/destination_file.hpp: a destination file (`destination.yaml`)
// loaded and checked, the built-in ones and the custom ones of a folder.
//
//   auto file = DestinationFile::load_custom(text);   // expected<DestinationFile, Invalid>
//   if (!file) return show(file.error().text());     // one "<place>: <sentence>" per line
//   for (const auto& [name, object] : file->objects) ...
//   const auto& all = bundled();                      // the fourteen built-ins, loaded once
//
// A destination file is a connector manifest without streams plus its
// `objects` and `actions`; the manifest part is read and checked by the
// connector reader, the rest by the destination's own rules, and a file
// that loads is one the delivery can use as it is. Loading is pure; the
// path functions read the disk at the time of the call. Everything is
// immutable once loaded and may be read from any thread.
#pragma once
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/destination/file/objects.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/setup/form.hpp"

namespace tarvo_ingest::destination {

struct DestinationFile {
  // Everything but `objects` and `actions`, with the id from `destination`.
  manifest::Manifest manifest;
  std::string digest;  // SHA-256 of the text as given, 64 lowercase hex digits
  bool custom = false;
  Ordered<ObjectSpec> objects;
  Ordered<actions::ActionSpec> actions;

  const std::string& id() const { return manifest.connector; }

  static std::expected<DestinationFile, manifest::Invalid> load(std::string_view text);
  static std::expected<DestinationFile, manifest::Invalid> load_custom(std::string_view text);
  // "reading {path}: {system error}" when the file cannot be read.
  static std::expected<DestinationFile, manifest::Invalid> load_from_path(const std::filesystem::path& path);

  // The description the engine serves: the connector's, with the role
  // "destination" and the objects and actions.
  setup::ConnectorInfo info() const;
};

using CustomFile = std::pair<std::filesystem::path, std::expected<DestinationFile, manifest::Invalid>>;

// Each `<dir>/<entry>/destination.yaml` and `<dir>/*.yml|*.yaml`, loaded, in
// path order. Never fails as a whole: an unreadable folder is an empty list,
// an unreadable entry is passed over.
std::vector<CustomFile> load_custom_dir(const std::filesystem::path& dir);

struct BuiltinText;

// The built-in files in table order, loaded on the first call. A built-in
// that does not load is a fault of the program, which then stops.
const std::vector<DestinationFile>& bundled();

// What bundled() does on its first call, for any table: each text loaded,
// the program stopped with "destination {name}: {problems}" when one does
// not load or "destination {name}: id differs from its folder".
std::vector<DestinationFile> load_builtins(std::span<const BuiltinText> texts);

// The built-in file whose id is `name`, or none.
const DestinationFile* find_bundled(std::string_view name);

}  // namespace tarvo_ingest::destination
