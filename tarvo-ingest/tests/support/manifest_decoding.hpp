// support/manifest_decoding.hpp: reading a YAML fixture through the manifest
// decoders, as the manifest reader does: the reader's failure as "YAML: ...",
// a decoding failure as its problem line ("auth: missing field `type`"); and
// the manifest-section wrapper that puts a stream's sections under
// `streams`, so that paths read as in a manifest's problems.
//
//   struct Stream { std::optional<RecordsSpec> records; };   // with its decode_shape
//   auto s = manifest_test::stream_of<Stream>("{records: {path: data}}");
//   auto line = manifest_test::stream_problem<Stream>("{records: 1}");  // "streams.s.records: …"
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

// A manifest of named streams, each with the sections of `Stream`.
template <class Stream>
struct Streams {
  decode::OrderedMap<Stream> streams;
};

template <class Stream>
const decode::Struct<Streams<Stream>>& decode_shape(decode::Tag<Streams<Stream>>) {
  static const auto s = decode::Struct<Streams<Stream>>("Manifest", decode::Unknown::Refuse)
                            .required("streams", &Streams<Stream>::streams);
  return s;
}

// The stream of `streams: {<name>: <stream_yaml>}`; a failure to decode fails
// the test and gives an empty stream.
template <class Stream>
Stream stream_of(std::string_view stream_yaml, std::string_view name = "s") {
  auto doc = decode_yaml<Streams<Stream>>(fmt::format("streams: {{{}: {}}}", name, stream_yaml));
  EXPECT_TRUE(doc) << stream_yaml << ": " << doc.error();
  return doc ? doc->streams.at(0).second : Stream{};
}

// The problem line of a stream that must not decode ("" when it decodes).
template <class Stream>
std::string stream_problem(std::string_view stream_yaml, std::string_view name = "s") {
  return problem<Streams<Stream>>(fmt::format("streams: {{{}: {}}}", name, stream_yaml));
}

}  // namespace manifest_test
