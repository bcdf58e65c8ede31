// yaml/reader.hpp: reading one YAML document into a Node tree, within limits.
//
//   auto doc = yaml::read(text);
//   if (!doc) return fmt::format("YAML: {}", doc.error().message());
//
// Every YAML file the system reads goes through here. The text holds one
// document (an empty text, or one of only comments, reads as null); a
// leading UTF-8 byte-order mark is skipped. Plain scalars follow the YAML
// 1.2 core schema (`yes`, `no`, `on` and `off` stay strings); quoted and
// block scalars are strings. Anchors, aliases and merge keys (`<<`) are
// resolved; a mapping that repeats a key is refused.
//
// Reading stops at the first event that exceeds a limit, so a hostile text
// costs bounded time and memory beyond the text itself. Such a failure reads
// "budget breached: <kind> <count> (limit <limit>) at line L column C, ...".
// Every failure names the line and column (from 1) and, where the line has
// text there, a short excerpt: `..., near "<excerpt>"`.
//
// Pure: no files, no state, no logging; safe to call from any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "errs/error.hpp"
#include "yaml/node.hpp"

namespace yaml {

// The reading budget. The defaults are the limits of every YAML file the
// system reads; tests pass smaller ones to reach a limit with a small text.
struct Limits {
  std::uint64_t depth = 64;          // nesting of mappings and sequences
  std::uint64_t nodes = 250'000;     // nodes, aliased copies included
  std::uint64_t events = 1'000'000;  // parser events
  std::uint64_t anchors = 50'000;
  std::uint64_t aliases = 50'000;
  // Once `alias_ratio_after` aliases are seen, more than `aliases_per_anchor`
  // aliases per anchor fails.
  std::uint64_t alias_ratio_after = 100;
  std::uint64_t aliases_per_anchor = 10;
  std::uint64_t scalar_bytes = 64ull << 20;  // aliased copies included
  std::uint64_t comment_bytes = 64ull << 20;
  std::uint64_t merge_keys = 10'000;
  std::uint64_t recorded_events = 1'000'000;   // events held under anchors for aliases
  std::uint64_t recorded_bytes = 64ull << 20;  // scalar bytes held under anchors
  std::uint64_t replayed_events = 1'000'000;   // events copied by aliases, in all
  std::uint64_t replay_nesting = 64;           // aliases inside aliased nodes
};

// The payload of a failure on a key that a mapping repeats, for callers that
// word that refusal their own way: the key's text and where it repeats.
struct DuplicateKey {
  std::string key;
  Mark mark;
};

std::expected<Node, errs::Error> read(std::string_view text, const Limits& limits = {});

}  // namespace yaml
