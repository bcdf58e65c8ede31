// ingest/destination/file/responses.hpp: how the destination's answer to one batch
// is judged: the ok test, the refused rows, the count of accepted records,
// and a receipt for work the destination finishes later.
//
//   response:
//     accepted: num_records_imported
//     rejected: {path: failed_records, index: index, message: message}
//     rejected_statuses: [400]
//   response:
//     rejected: {path: events, where: {path: status, equals: failed}, message: error_message}
//   response:
//     receipt: {id: name, request: {url: "/v1/{{ receipt.id }}"}, status: metadata.state,
//               pending: [PROCESSING], failures: errors, count: count, reason: reason,
//               polls: 3, wait_seconds: 5}
//
// Paths are answer paths (keys and list positions joined by "."; the empty
// path is the value itself), kept as written. Reading accepts what only the
// load check refuses (an empty path, both `index` and `matching`, neither of
// them without `where`, no polls).
// A default-constructed ResponseSpec is a response with none of its keys
// given. The tables are immutable; read from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingest/destination/file/fields.hpp"
#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/request_spec.hpp"

namespace tarvo_ingest::destination {

// A test for destinations that answer a success status when they refuse a
// batch.
struct OkSpec {
  std::string path;
  JsonValue equals;  // compared as JSON values (1 is not 1.0); a null stays a JSON null
  std::optional<std::string> message;
};

// Refusals that name their rows by a value the rows carry.
struct MatchSpec {
  std::string answer;            // in each refusal
  std::vector<std::string> row;  // in each row as sent, tried in order
};

// The test an entry must pass to name its rows, for answers that list every
// row's outcome, taken or refused, in the order the rows were sent.
struct EntryTest {
  std::string path;
  JsonValue equals;  // compared as OkSpec's is
};

struct RejectedSpec {
  std::string path;  // the list of refusals in the answer
  std::optional<std::string> index;
  std::optional<MatchSpec> matching;
  std::optional<std::string> message;
  std::optional<std::string> code;
  // Only entries that pass it name rows; with neither `index` nor
  // `matching`, an entry names the row at its own place in the list.
  std::optional<EntryTest> where;
};

struct ReceiptSpec {
  std::string id;
  manifest::RequestSpec request;  // reads one receipt's status, with `receipt.id`
  std::string status;
  std::vector<std::string> pending;  // compared exactly
  std::string failures;
  std::string count;
  std::string reason;
  std::uint32_t polls = 0;
  std::uint64_t wait_seconds = 0;
};

struct ResponseSpec {
  std::optional<std::string> accepted;
  std::optional<RejectedSpec> rejected;
  // Error statuses whose answer still names the refused rows.
  std::vector<std::uint16_t> rejected_statuses;
  std::optional<OkSpec> ok;
  std::optional<ReceiptSpec> receipt;
};

const decode::Struct<OkSpec>& decode_shape(decode::Tag<OkSpec>);
const decode::Struct<MatchSpec>& decode_shape(decode::Tag<MatchSpec>);
const decode::Struct<EntryTest>& decode_shape(decode::Tag<EntryTest>);
const decode::Struct<RejectedSpec>& decode_shape(decode::Tag<RejectedSpec>);
const decode::Struct<ReceiptSpec>& decode_shape(decode::Tag<ReceiptSpec>);
const decode::Struct<ResponseSpec>& decode_shape(decode::Tag<ResponseSpec>);

}  // namespace tarvo_ingest::destination
