// engine/google_ads_publish/json_text.hpp: the JSON texts of a publish
// written straight from the records, byte for byte what dumping their
// `to_json` documents gives, without building those documents first: the
// request bodies, the stored batch and the receipt the routes answer.
//
//   std::string body = validate_body(types.api_version, changes);  // == validate_request(..).dump()
//   std::string payload = batch_text(batch);                       // == to_json(batch).dump()
//   std::string shown = receipt_text(batch, State::Validated, {});  // the answer's text
//
// The stored and sent texts refuse text that is not UTF-8 as dumping does
// (nlohmann's type error); the receipt replaces it, as the API's answers do.
#pragma once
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
std::string batch_text(const ChangeBatch& batch);
// The text of `to_json(receipt(batch, state, message))`, with text that is
// not UTF-8 replaced.
std::string receipt_text(const ChangeBatch& batch, State state, const std::optional<std::string>& message);

}  // namespace tarvo_engine::google_ads_publish
