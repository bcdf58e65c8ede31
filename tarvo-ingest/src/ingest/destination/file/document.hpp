// ingest/destination/file/document.hpp: the steps that take a destination file's
// text apart into a connector manifest part and its objects and actions.
//
//   auto doc = split_document(text);                 // steps 1 to 4
//   if (!doc) return fail(doc.error());              // "destination: missing"
//   auto manifest = <read doc->manifest as a connector manifest's top level>;
//   if (auto no = refuse_streams(stream_count, has_in_place)) return fail(*no);
//   auto parts = read_objects_part(doc->parts);      // "objects.users.batch: missing field `rows`"
//   problems = applicable_manifest_problems(std::move(problems), *parts);
//
// The destination loader drives these steps in this order, so a file's
// first problem is reported the same way whichever part holds it. Pure;
// safe from any thread.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/node.hpp"
#include "ingest/destination/file/objects.hpp"

namespace tarvo_ingest::destination {

struct DestinationDocument {
  // The rest of the file, read as a connector manifest's top level: the
  // `destination` id stands under `connector`, in its place.
  decode::Node manifest;
  // A mapping with exactly `objects` and `actions` (empty mappings when the
  // file has none).
  decode::Node parts;
};

// Reads the YAML text ("YAML: {}"), refuses a document that is not a mapping
// ("a destination file is a YAML mapping") or has no `destination`
// ("destination: missing"), and splits it. A `connector` key of the file is
// replaced by the destination's id.
std::expected<DestinationDocument, std::string> split_document(std::string_view yaml);

// "a destination file has objects/actions, not streams or in_place" when the
// manifest part has a stream or `in_place`.
std::optional<std::string> refuse_streams(std::size_t stream_count, bool has_in_place);

// Reads the objects and actions; an error is "{path}: {message}", its path
// beginning with `objects` or `actions`. A file with neither gives
// "destination must define at least one object or action".
std::expected<ObjectsPart, std::string> read_objects_part(const decode::Node& parts);

// The connector manifest's problems less those that do not apply to a
// destination file: it has no streams, and an options list that an object
// names in `fields_from` or as its target's `options` is read by that object.
std::vector<std::string> applicable_manifest_problems(std::vector<std::string> problems, const ObjectsPart& parts);

}  // namespace tarvo_ingest::destination
