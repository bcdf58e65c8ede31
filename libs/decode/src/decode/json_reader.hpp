// decode/json_reader.hpp: JSON text into a positioned document tree.
//
//   auto doc = decode::read_json(R"({"a": [1, 2]})");   // expected<Node, Error>
//   doc->entries[0].value.items[1].start;               // line 1, column 10
//
// The reader follows RFC 8259 strictly (no comments, no trailing commas, no
// leading zeros, strings must be valid UTF-8) and words its errors like
// serde_json: "EOF while parsing a value at line 1 column 0", "trailing
// characters at line 1 column 5", "expected `,` or `}` at line 1 column 9".
// Containers nest at most 127 deep ("recursion limit exceeded"), so a
// hostile text cannot exhaust the stack.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "decode/decode_error.hpp"
#include "decode/node.hpp"

namespace decode {

// The most heap a tree takes per byte of the text it is read from, while it
// is read and after: what a caller that accounts for memory charges for a
// text before reading it.
inline constexpr std::size_t kTreeBytesPerTextByte = 24;

// What the reader made of a text, including a text that broke: `root` holds
// everything read before the break, ending in a Broken node (node.hpp). A
// decoder walks it and meets the break exactly where a streaming reader
// would, so a wrong value written before a syntax error is reported first.
struct JsonDocument {
  Node root;
  // Data after the first value ("trailing characters"), reported only once
  // the value itself has decoded.
  std::optional<Error> trailing;
};

JsonDocument read_json_document(std::string_view text);

// Whether the text opens more than `limit` containers at once, brackets
// inside strings aside: a quick check of a text before a JSON library that
// copies and writes values recursively reads it. It does not check that the
// text is JSON. A NUL byte outside a string ends the text, as it ends the
// JSON library's reading (what follows it is never read).
bool nests_deeper_than(std::string_view text, int limit);

// How deep a text from outside (an MCP client, a model's answer, an agent's
// line) may nest before it is handed to such a library: as deep as the
// reader above allows, and one more.
inline constexpr int kOutsideNesting = 128;

// The whole text as one value, or its first syntax error (with the path of
// the containers the reader was in).
std::expected<Node, Error> read_json(std::string_view text);

// The syntax error of a tree that is not intact, with `path` extended by the
// steps down to the break (a break between members names no member; a key
// that broke is the unknown step "?").
Error break_error(const Node& n, std::vector<Segment> path);

}  // namespace decode
