// contracts/json_reader.hpp: a strict JSON reader for the records that
// the engine and the orchestrator exchange.
//
//   auto doc = json_reader::parse(text);            // the whole text, one value
//   if (!doc) return doc.error().text();            // "expected value at line 1 column 1"
//   RecordReader r(*doc, "ProducerRef", 4);         // object or array of values
//
// Unlike a general JSON library it keeps, for every value and object key,
// the line and column where it stands, and every repeated key, so that a
// record reader can refuse a repeated field and point at the place of each
// problem. Errors are the sentences of a serde-style reader ("missing field
// `id`", "invalid type: string \"x\", expected u32"), followed by
// " at line L column C". Pure functions, safe from any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_contracts::json_reader {

// Line from 1; column from 1 on the byte it names (0 before the first byte).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct JsonError {
  std::string message;
  Position at;
  // The message with its place: "{message} at line {line} column {column}".
  std::string text() const;
};

struct Member;

struct Node {
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;  // Signed: negative integers only
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, in text order, repeated keys kept
  Position start;               // the value's first byte
  Position end;                 // its last byte (the closing bracket of a container)
};

struct Member {
  std::string key;
  Position key_end;  // the closing quote of the key
  Node value;
};

// Reads the whole text as one value; whitespace may surround it. Nesting is
// limited to 128 levels.
std::expected<Node, JsonError> parse(std::string_view text);

// The value as an order-keeping JSON value; of a repeated key the last value
// wins, at the place of the first.
nlohmann::ordered_json to_json(const Node& node);

// How a value is named in an "invalid type" sentence: "string \"x\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const Node& node);

JsonError invalid_type(const Node& node, std::string_view expected);
JsonError invalid_value(const Node& node, std::string_view expected);

// Readers of plain values; their errors name the expected type as a
// serde-style reader does ("a string", "u32", "a boolean").
std::expected<std::string, JsonError> read_string(const Node& node);
std::expected<std::optional<std::string>, JsonError> read_optional_string(const Node& node);
std::expected<bool, JsonError> read_bool(const Node& node);
std::expected<std::uint64_t, JsonError> read_u64(const Node& node);
std::expected<std::uint32_t, JsonError> read_u32(const Node& node);
std::expected<std::vector<std::uint64_t>, JsonError> read_u64_list(const Node& node);

// Reads a record given either as an object (keys in any order, unknown keys
// skipped, a repeated known key refused) or as an array of its field values
// in declaration order. Fields are declared in order with `field`, then
// `finish` reads the node.
class RecordReader {
 public:
  using ReadFn = std::function<std::optional<JsonError>(const Node&)>;
  explicit RecordReader(std::string_view record_name);

  // Required: must be given. Optional: may be left out of the object form
  // but not out of the array form. Defaulted: may be left out of either (in
  // the array form only at the end). A field left out is not read at all, so
  // the caller's initial value stands.
  enum class Presence { Required, Optional, Defaulted };

  // `read` stores the value and returns any error.
  RecordReader& field(std::string_view name, Presence presence, ReadFn read);

  // Reads `node`. Wrong kind: "invalid type: …, expected struct {name}"; a
  // required field missing: "missing field `{}`" (object, the first in
  // declaration order) or "invalid length {n}, expected struct {name} with
  // {count} elements" (array); more values than fields: "trailing characters".
  std::optional<JsonError> finish(const Node& node) const;

 private:
  struct Field {
    std::string name;
    Presence presence;
    ReadFn read;
  };
  std::string record_name_;
  std::vector<Field> fields_;
};

}  // namespace tarvo_contracts::json_reader
