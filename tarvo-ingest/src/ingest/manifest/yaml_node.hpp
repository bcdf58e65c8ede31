// ingest/manifest/yaml_node.hpp: a composed YAML document as the tree that the
// declarative decoders read.
//
//   auto tree = manifest::read_tree(text);       // expected<decode::Node, errs::Error>
//   if (!tree) return fmt::format("YAML: {}", tree.error().message());
//   auto auth = decode::from_node<AuthSpec>(*tree, decode::Dialect::Tree);
//
// Positions follow decode's convention, not YAML's: lines from 1, columns as
// the bytes before the spot on its line, from 0. YAML counts columns in
// characters from 1, so the line's text is needed to turn one into the other.
// Only a node's start is known; its end stays unknown (line 0).
//
// Pure; safe to call from any thread.
#pragma once
#include <expected>
#include <string_view>

#include "decode/node.hpp"
#include "errs/error.hpp"

namespace yaml {
struct Node;
}

namespace tarvo_ingest::manifest {

// `text` is the text `node` was read from, for the byte columns.
decode::Node to_decode_node(const yaml::Node& node, std::string_view text);

// Reads `text` with the YAML reader's default limits and converts the tree.
// The error is the reader's own, unchanged.
std::expected<decode::Node, errs::Error> read_tree(std::string_view text);

}  // namespace tarvo_ingest::manifest
