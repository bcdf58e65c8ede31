// contracts/json_error.hpp: why a record text did not read, and where.
//
//   auto r = event::read_envelope(text);
//   r.error().message;   // "missing field `id`"
//   r.error().text();    // "missing field `id` at line 1 column 10"
//
// The records are read by the decoding layer (decode/decoder.hpp), whose
// errors keep a key path; the records' own texts are the bare sentence and
// its place, as a serde-style reader words them.
#pragma once
#include <optional>
#include <string>

#include "decode/node.hpp"

namespace decode {
struct Error;
}

namespace tarvo_contracts {

struct JsonError {
  std::string message;             // without its place
  std::optional<decode::Mark> at;  // where the reader stood
  // "{message} at line {line} column {column}", or the message alone when
  // the place is not known.
  std::string text() const;
};

JsonError json_error(const decode::Error& error);

}  // namespace tarvo_contracts
