// engine/google_ads_publish/json_text.hpp: the JSON texts of a publish
// written straight from the records, byte for byte what dumping their
// `to_json` documents gives, without building those documents first: the
// request bodies, the stored batch and the receipt the routes answer.
//
//   std::string body = validate_body(types.api_version, changes);  // == validate_request(..).dump()
//   BatchTextParts parts;
//   std::string payload = batch_text(batch, &parts);               // == to_json(batch).dump()
//   std::string shown = receipt_text(batch, State::Validated, {});  // the answer's text
//   std::string again = receipt_text(payload, parts, batch, State::Validated, {});  // the same, from the payload
//
// The stored and sent texts refuse text that is not UTF-8 as dumping does
// (nlohmann's type error); the receipt replaces it, as the API's answers do.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/google_ads_publish/batch.hpp"

namespace tarvo_engine::google_ads_publish {

std::string validate_body(std::string_view api_version, const std::vector<Change>& changes);
// The text of `request(batch, action, dispatched_at_us)`.
std::string request_body(const ChangeBatch& batch, std::string_view action,
                         std::optional<std::int64_t> dispatched_at_us);
// Where the members a receipt shares with the stored batch lie in the
// batch's text: the head up to the account name, the changes' list and the
// operations (offsets of the values, without their keys).
struct BatchTextParts {
  std::size_t head_end = 0;
  std::size_t changes_begin = 0;
  std::size_t changes_end = 0;
  std::size_t operations_begin = 0;
  std::size_t operations_end = 0;
};
// With `parts`, where those members lie in the text returned.
std::string batch_text(const ChangeBatch& batch, BatchTextParts* parts = nullptr);
// The text of `to_json(receipt(batch, state, message))`, with text that is
// not UTF-8 replaced.
std::string receipt_text(const ChangeBatch& batch, State state, const std::optional<std::string>& message);
// The same, copying the members it shares with `stored`, the text
// `batch_text` wrote of this batch with `parts`: a text that was stored is
// UTF-8 throughout, so the copy is what writing them again gives.
std::string receipt_text(std::string_view stored, const BatchTextParts& parts, const ChangeBatch& batch, State state,
                         const std::optional<std::string>& message);

}  // namespace tarvo_engine::google_ads_publish
