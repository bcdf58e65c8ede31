// Reading a YAML fixture through the manifest decoders, as the manifest
// reader does: the reader's failure as "YAML: ...", a decoding failure as its
// problem line ("auth: missing field `type`").
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "decode/decoder.hpp"
#include "ingest/manifest/yaml_node.hpp"

namespace manifest_test {

template <class T>
std::expected<T, std::string> decode_yaml(std::string_view yaml) {
  auto tree = tarvo_ingest::manifest::read_tree(yaml);
  if (!tree) return std::unexpected("YAML: " + tree.error().message());
  auto r = decode::from_node<T>(*tree, decode::Dialect::Tree);
  if (!r) return std::unexpected(r.error().problem_line());
  return std::move(*r);
}

// The problem line of a text that must not decode ("" when it decodes).
template <class T>
std::string problem(std::string_view yaml) {
  auto r = decode_yaml<T>(yaml);
  return r ? std::string() : r.error();
}

}  // namespace manifest_test
