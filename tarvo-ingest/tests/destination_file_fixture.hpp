// Destination objects read from YAML fixtures, as the loader reads a file's
// objects and actions, so error lines carry their full key paths.
#pragma once
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ingest/destination/file/objects.hpp"
#include "support/manifest_decoding.hpp"

namespace destination_test {

// The top of a small destination file that loads, with `objects` to follow.
inline constexpr const char* kFileTop =
    "destination: acme\n"
    "version: 1\n"
    "display_name: Acme\n"
    "hosts: [api.acme.test]\n"
    "http: {base_url: 'https://api.acme.test'}\n"
    "setup: {sections: [], fields: []}\n"
    "check: {request: {url: /me}}\n";

using tarvo_ingest::destination::ObjectsPart;
using tarvo_ingest::destination::ObjectSpec;

// One object named `o` with the required keys, then `extra` keys ("" for
// none) appended to its mapping.
inline std::string object_yaml(std::string_view extra) {
  return fmt::format(
      "objects:\n"
      "  o:\n"
      "    label: Users\n"
      "    modes: [full_refresh]\n"
      "    resend: safe\n"
      "    fields: {{email: {{label: Email}}}}\n"
      "    batch: {{rows: 10}}\n"
      "    request: {{method: POST, url: /track}}\n"
      "    body: {{rows_at: rows}}\n"
      "{}",
      extra);
}

// The object read with `extra` keys; a failure is reported to the test.
inline ObjectSpec read_object(std::string_view extra) {
  auto part = manifest_test::decode_yaml<ObjectsPart>(object_yaml(extra));
  EXPECT_TRUE(part) << part.error();
  return part && !part->objects.empty() ? part->objects.front().second : ObjectSpec{};
}

inline std::string object_problem(std::string_view extra) {
  return manifest_test::problem<ObjectsPart>(object_yaml(extra));
}

}  // namespace destination_test
