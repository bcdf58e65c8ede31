/*
 * Cuts a destination file into a part that reads as a connector manifest and a part with its
 * objects and actions. split_document does the cutting on the YAML tree, before anything is read
 * into records. The other functions then refuse what a destination may not have, read the second
 * part, and drop connector problems that the objects show to be beside the point. Each returns its
 * error as text for the caller to wrap.
 */
#include "ingest/destination/file/document.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/manifest/sections/reading_rules.hpp"
#include "ingest/manifest/yaml_node.hpp"

namespace tarvo_ingest::destination {
namespace {

// Every entry of `key` is moved out, in order: a repeated key reaches the
// reader and is refused there rather than dropped here.
std::vector<decode::Entry> take_out(decode::Node& map, std::string_view key) {
  // Taking the entries empties the map, so the ones not asked for must be put back; both lists
  // keep their written order.
  std::vector<decode::Entry> out, kept;
  for (auto& e : map.take_entries()) (e.key == key ? out : kept).push_back(std::move(e));
  map.set_entries(std::move(kept));
  return out;
}

}  // namespace

// For example, `{destination: crm, connector: x, objects: {...}}` gives the manifest part
// `{connector: crm}` and the parts `{objects: {...}, actions: {}}`.
std::expected<DestinationDocument, std::string> split_document(std::string_view yaml) {
  auto tree = manifest::read_tree(yaml);
  if (!tree) return std::unexpected(fmt::format("YAML: {}", tree.error().message()));
  if (tree->kind != decode::Kind::Mapping) return std::unexpected(std::string("a destination file is a YAML mapping"));

  DestinationDocument doc;
  doc.parts = decode::Node::mapping();
  for (std::string_view key : {"objects", "actions"}) {
    auto taken = take_out(*tree, key);
    if (taken.empty()) {
      // An empty mapping stands in for a missing key, so the reader finds both keys in any file.
      doc.parts.add({.key = key, .value = decode::Node::mapping()});
      continue;
    }
    for (auto& e : taken) doc.parts.add(std::move(e));
  }

  bool has_destination = std::any_of(tree->entries().begin(), tree->entries().end(),
                                     [](const decode::Entry& e) { return e.key == "destination"; });
  if (!has_destination) return std::unexpected(std::string("destination: missing"));
  // The id stands in the place of `destination`, and the file's own
  // `connector` gives way to it.
  auto entries = tree->take_entries();
  // Must come before the renaming below, or the id, by then under `connector`, would be erased as
  // well. A `destination` written twice becomes two `connector` entries, left for the reader to
  // refuse.
  std::erase_if(entries, [](const decode::Entry& e) { return e.key == "connector"; });
  for (auto& e : entries)
    if (e.key == "destination") e.key = "connector";
  tree->set_entries(std::move(entries));
  doc.manifest = std::move(*tree);
  return doc;
}

std::optional<std::string> refuse_streams(std::size_t stream_count, bool has_in_place) {
  if (stream_count == 0 && !has_in_place) return std::nullopt;
  return std::string("a destination file has objects/actions, not streams or in_place");
}

// A missing `objects` arrives here as an empty mapping, so leaving both keys out and writing both
// empty give the same error.
std::expected<ObjectsPart, std::string> read_objects_part(const decode::Node& parts) {
  auto read = manifest::read_section<ObjectsPart>(parts);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->objects.empty() && read->actions.empty())
    return std::unexpected(std::string("destination must define at least one object or action"));
  return std::move(*read);
}

// Problems are matched by their whole text, so these sentences must stay word for word those of
// the connector checks; if one is reworded there, it shows up again for destination files.
std::vector<std::string> applicable_manifest_problems(std::vector<std::string> problems, const ObjectsPart& parts) {
  std::unordered_set<std::string> dropped = {"streams: at least one stream"};
  for (const auto& [name, object] : parts.objects) {
    if (object.target)
      dropped.insert(fmt::format("setup.options.{}: no field reads it (options_from)", object.target->options));
    // A list named in `fields_from` is freed from the sign-in rule too, one named only by a target
    // is not. With `fields_from: lists`, both problems of `setup.options.lists` go, while those of
    // other lists stay in their order.
    if (!object.fields_from) continue;
    dropped.insert(fmt::format("setup.options.{}: no field reads it (options_from)", *object.fields_from));
    dropped.insert(fmt::format("setup.options.{}: options are read once signed in, so only with auth oauth2",
                               *object.fields_from));
  }
  std::erase_if(problems, [&](const std::string& p) { return dropped.contains(p); });
  return problems;
}

}  // namespace tarvo_ingest::destination
