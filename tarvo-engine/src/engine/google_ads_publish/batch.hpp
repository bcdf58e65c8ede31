// engine/google_ads_publish/batch.hpp: the records on the way of a publish:
// the validated batch as it is stored, the publish endpoint's answer with its
// read-back, the batch states, and the bodies of the three requests.
//
//   Json body = validate_request(types.api_version, changes);   // {"action":"validate",...}
//   auto answer = read_response(text);                          // decode::Error when it is no Response
//   Json again = request(batch, "reconcile", dispatched_at_us); // "dispatchedAt" in milliseconds
//   Json shown = to_json(receipt(batch, State::Dispatching, {})); // shown as "unknown"
//
// Times are microseconds since the Unix epoch.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/google_ads_publish/change_list.hpp"

namespace tarvo_engine::google_ads_publish {

enum class State : std::uint8_t { Validated, Dispatching, Confirmed, Rejected, Unknown, Unchanged };

std::string_view state_name(State s);
// The stored text, exactly one of the six names.
std::optional<State> state_from_text(std::string_view text);

// A map from field path to value, in written order (a JSON object).
using ValueMap = Json;

struct VerifiedChange {
  Change change;
  std::optional<ValueMap> current;
  std::optional<std::string> new_resource_name;
  std::optional<ValueMap> observed;
};

struct ChangeBatch {
  std::string id;
  std::string customer_id;
  std::string account_name;
  std::optional<std::string> manager_id;
  std::string api_version;
  std::optional<std::string> currency;
  std::vector<Selection> selections;
  std::vector<VerifiedChange> changes;
  Json operations;
  std::string proof;
};

struct Observed {
  std::string key;
  std::optional<std::string> resource_name;
  std::optional<std::string> new_resource_name;
  std::optional<ValueMap> values;
};

struct Response {
  State state = State::Unknown;
  std::optional<std::string> proof;
  std::optional<std::vector<VerifiedChange>> changes;
  std::optional<Json> operations;
  std::optional<std::string> currency;
  std::optional<std::string> message;
  std::optional<std::vector<Observed>> observed;
};

struct Publication {
  std::string id;
  std::string customer_id;
  std::string account_name;
  std::vector<VerifiedChange> changes;
  Json operations;
  std::optional<std::string> currency;
  State state = State::Unknown;
  std::optional<std::string> message;
};

inline constexpr std::string_view kMaybeReached = "Submission may have reached Google. Check what Google saved.";

Json to_json(const VerifiedChange& c);
Json to_json(const ChangeBatch& b);
Json to_json(const Publication& p);

const decode::Enum<State>& decode_shape(decode::Tag<State>);
const decode::Struct<VerifiedChange>& decode_shape(decode::Tag<VerifiedChange>);
const decode::Struct<ChangeBatch>& decode_shape(decode::Tag<ChangeBatch>);
const decode::Struct<Observed>& decode_shape(decode::Tag<Observed>);
const decode::Struct<Response>& decode_shape(decode::Tag<Response>);

std::expected<ChangeBatch, decode::Error> read_batch(std::string_view text);
// Exactly one JSON document, white space around it allowed.
std::expected<Response, decode::Error> read_response(std::string_view text);

// {"action":"validate","apiVersion":..,"changes":[..]}.
Json validate_request(std::string_view api_version, const std::vector<Change>& changes);
// The publish ("proof") or reconcile ("dispatchedAt", when known) body.
Json request(const ChangeBatch& batch, std::string_view action, std::optional<std::int64_t> dispatched_at_us);
// A dispatching batch is shown as unknown with kMaybeReached.
Publication receipt(const ChangeBatch& batch, State state, std::optional<std::string> message);

// YYYY-MM-DDThh:mm:ss.sssZ, milliseconds truncated; none off the calendar.
std::optional<std::string> millisecond_time(std::int64_t us);

}  // namespace tarvo_engine::google_ads_publish
