// decode/decode_error.hpp: why a text did not decode, and where.
//
// An error keeps its parts apart, so each caller writes the form its users
// read:
//
//   err.detail()        "chatEnabled: invalid type: string \"yes\", expected a boolean at line 1
//   column 20" err.problem_line()  "streams.charges.request: missing field `url`" err.message
//   "missing field `url`" (a query string's refusal shows this alone)
//
// Syntax errors (the text is not JSON, or has data after the value) and data
// errors (well-formed, but not the shape of the type) are told apart by
// `category`: an HTTP extractor answers the first with 400 and the second
// with 422.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "decode/node.hpp"

namespace errs {
class Error;
}

namespace decode {

enum class Category : std::uint8_t { Syntax, Data };

// One step of the way from the top of a document down to a value.
struct Segment {
  enum class Kind : std::uint8_t { Index, Key, Variant, Unknown };
  Kind kind = Kind::Unknown;
  std::size_t index = 0;  // Index
  std::string name;       // Key, Variant
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct Error {
  Category category = Category::Data;
  std::vector<Segment> path;
  std::string message;           // without position
  std::optional<Mark> position;  // JSON only: where the reader stood

  // Keys joined by ".", a list position as "[i]" right after its list, an
  // unknown step as "?"; the empty path is ".". A key is quoted as an excerpt
  // (decode/utf8.hpp), as is every value the messages quote.
  std::string path_text() const;
  // The message, then " at line L column C" when the position is known.
  std::string located_message() const;
  // The JSON reader's detail: "path: " (left out when the path is empty or
  // holds only unknown steps), then the located message.
  std::string detail() const;
  // A document problem line: the path text (always, "." when empty), ": ",
  // then the located message.
  std::string problem_line() const;
  // The same as detail(), with this error as the payload.
  errs::Error to_errs() const;
};

}  // namespace decode
