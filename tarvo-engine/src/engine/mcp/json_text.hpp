// engine/mcp/json_text.hpp: JSON text read exactly as the JSON library
// reads it, and written again straight from the text, done faster for the
// large answers of the warehouse tools. Values are written by
// decode::append_json_text (decode/json_writer.hpp), whose bytes are the
// library's.
//
//   append_plain_json_text(out, cell, 2);    // == the cell's value written, indented
//   read_json_text(R"({"sku": "s1"})");      // == Json::parse(text, nullptr, false)
//   read_plain_json_text(body, value);       // true: `value` is what Json::parse gives
//   plain_json_members(body);                // each member's key and value text, nothing built
//   for (PlainJsonElements rows(text); auto row = rows.next();) ...  // one element's text at a time
//
// The reader gives the very value the library parses, number sorts included
// (a number without a sign unsigned, with one signed), and a discarded value
// for text that is not one JSON document. The piecewise readers below go by
// the same rules as read_plain_json_text, so that a large answer can be read
// a piece at a time: text they take is text it reads, to the same values.
// Pure functions, safe from any thread.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::mcp {

// What decode::append_json_text writes of the value read_plain_json_text reads of
// `text`, written straight from the text; false, with `out` as it was, when
// the plain reader would not read it or an object in it repeats a key (past
// 32 keys, a key at all), for the caller to read whole.
bool append_plain_json_text(std::string& out, std::string_view text, int indent, unsigned level = 0);

nlohmann::ordered_json read_json_text(std::string_view text);

// The reader alone, without the library behind it: true with `out` set to the
// library's very value when the text is one JSON document in UTF-8 that it
// reads exactly; false (and `out` unspecified) for anything it leaves to the
// library. A true answer also means the text is valid UTF-8 throughout.
bool read_plain_json_text(std::string_view text, nlohmann::ordered_json& out);

// Whether read_plain_json_text reads the text, checked without building it.
bool plain_json_text(std::string_view text);

// The members of the object the text is, in their order (a repeated key
// repeated), each value as its text; nothing when read_plain_json_text would
// not read the text or it is no object.
struct JsonMember {
  std::string key;
  std::string_view value;
};
std::optional<std::vector<JsonMember>> plain_json_members(std::string_view text);

// The string a JSON string's text (quotes included) holds; false when the
// plain reader would not read it.
bool read_plain_json_string(std::string_view text, std::string& out);

// The elements of the array `array_text` is, one element's text at a time,
// each of which read_plain_json_text reads. next() gives nothing at the end
// or at a fault; ended() tells the end. Text already known to be read by
// read_plain_json_text (a part of a checked whole) is passed over by its
// brackets and quotes alone under Checked::yes, much faster.
class PlainJsonElements {
 public:
  enum class Checked { no, yes };
  explicit PlainJsonElements(std::string_view array_text, Checked checked = Checked::no);
  ~PlainJsonElements();
  PlainJsonElements(const PlainJsonElements&) = delete;
  PlainJsonElements& operator=(const PlainJsonElements&) = delete;
  std::optional<std::string_view> next();
  bool ended() const;
  // Starts again on another array, as a new reader would.
  void reset(std::string_view array_text, Checked checked = Checked::no);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One JSON document's text read a step at a time by read_plain_json_text's
// rules, for a reader that writes as it reads: each step checks what it
// passes, and a false step means the plain reader would not read the text
// (after which the cursor is of no more use).
//
//   PlainJsonCursor c(text);
//   c.open('{');
//   for (bool done = false; c.next('}', done);) { c.key(k); c.skip(value_text); }
//   c.finished();
class PlainJsonCursor {
 public:
  explicit PlainJsonCursor(std::string_view text);
  ~PlainJsonCursor();
  PlainJsonCursor(const PlainJsonCursor&) = delete;
  PlainJsonCursor& operator=(const PlainJsonCursor&) = delete;

  // The next character past white space ('\0' at the end).
  char peek();
  // Into the object or array that comes next ('{' or '[').
  bool open(char bracket);
  // Whether another member or element comes before `closing`; at the
  // closing bracket false with `done` set, which leaves the container.
  bool next(char closing, bool& done);
  // A member's key and its colon.
  bool key(std::string& out);
  // The value that comes next, read into `out` or only checked, with its text.
  bool value(nlohmann::ordered_json& out, std::string_view& text);
  bool skip(std::string_view& text);
  // Whether the document has ended, with nothing but white space after it.
  bool finished();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarvo_engine::mcp
