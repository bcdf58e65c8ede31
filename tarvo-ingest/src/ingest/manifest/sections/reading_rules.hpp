// ingest/manifest/sections/reading_rules.hpp: reading a manifest section from its
// document tree, as the manifest and destination loaders do.
//
//   auto http = read_section<HttpSpec>(*tree);      // expected<HttpSpec, std::string>
//   // "timeout_seconds: invalid type: string \"60\", expected u64"
//
// Every section reader follows the same rules, kept by the field tables of
// libs/decode: keys are matched exactly and unknown ones refused, the first
// error ends the reading and nothing of a half-read record is kept, and an
// error names the key path where it arose ("." for the top, keys joined by
// ".", list positions as "[i]").
//
// Meant for .cpp files: it pulls in the decoder's templates. Pure; safe from
// any thread.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "decode/decoder.hpp"

namespace tarvo_ingest::manifest {

// The single problem a reading error becomes: the path text, ": ", the message.
std::string problem_text(const decode::Error& e);

template <class T>
std::expected<T, std::string> read_section(const decode::Node& tree) {
  auto r = decode::from_node<T>(tree, decode::Dialect::Tree);
  if (!r) return std::unexpected(problem_text(r.error()));
  return std::move(*r);
}

// A key that holds any JSON value, kept as written (numbers keep their kind)
// and shared, so the record copies cheaply. A null stays a JSON null.
bool decode_any_json(decode::Context& c, const decode::Node& n, std::shared_ptr<const nlohmann::ordered_json>& out);

}  // namespace tarvo_ingest::manifest
