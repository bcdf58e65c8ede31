// testkit/serve/answer.hpp: how the kit answers a provider request: the
// checks every call goes through, the provider's error shape, and the
// violations that a connector's mistakes record.
//
//   Answer a = answer(shared, request);          // never fails; every problem is an answer
//   // under the lock, for an answer kind:
//   return violate(shared, state, std::move(call), "x=1 is not a page number");
//
// `answer` takes the state lock once, numbers and records the call, and
// releases the lock before the answer is sent.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testkit/graphql/graphql.hpp"
#include "testkit/serve/request.hpp"
#include "testkit/serve/shared.hpp"

namespace tarvo_testkit::serve {

using JsonPairs = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// The first third of a secret's characters (at most 12) and "…".
std::string mask(std::string_view secret);

// The sheet's error body evaluated in a context of the refusal keys (an
// object, or null for none), then the pairs, then the keys evaluated in
// order; a body that does not evaluate is {"message": context.message}.
nlohmann::ordered_json error_body(const Shared& shared, const nlohmann::ordered_json& refusal_keys,
                                  const JsonPairs& pairs);
// A canned refusal of the sheet as (status, body); "status" joins the pairs.
std::pair<std::uint16_t, nlohmann::ordered_json> refusal(const Shared& shared, const sheet::Refusal& refusal,
                                                         JsonPairs pairs = {});

// Records the call with the violation message, adds "call {}: {} {}: {}" to
// the violations and answers in the provider's error shape with the sheet's
// violation status (422 when it names none). The caller holds the lock.
Answer violate(const Shared& shared, KitState& state, Call call, std::string_view message);
// Records the call with the answer's status and gives the answer.
Answer record_call(KitState& state, Call call, Answer answer);

// A parameter or header as the call log keeps it: a secret value masked
// whole, an authorization header keeping its scheme word.
Pairs masked_params(const Shared& shared, const KitState& state, const Pairs& pairs, bool headers);
// Every secret the kit issued or a job was given, with `more` (the job's
// settings' secrets): masked wherever it stands in the call log.
std::vector<std::string> secret_values(const KitState& state, std::span<const std::string> more);

Answer answer(Shared& shared, const Request& request);

// The answer kinds, called under the lock with the call started.
struct Found {
  const std::string& name;
  const sheet::Endpoint& endpoint;
  const sheet::Bindings& bindings;
};
Answer rest_answer(const Shared& shared, KitState& state, const Request& request, const Found& found, Call call,
                   const std::vector<std::string>& expansions);
// The request side of a time filter: folds its parameters into the call's
// range, or gives the violation message.
std::optional<std::string> time_window(const sheet::TimeFilter& filter, const Pairs& query, records::Instant now,
                                       Call& call);
// The pairs a time filter reads: the query, and the headers its ops name
// (If-Modified-Since), as the op names them.
Pairs time_filter_pairs(const sheet::TimeFilter& filter, const Request& request);
// The body's GraphQL `query`: none when there is no string `query`, else
// the operation or the parser's text.
using GraphqlParse = std::optional<std::expected<graphql::Query, std::string>>;
GraphqlParse graphql_of(const nlohmann::ordered_json& body);
// The BigQuery REST methods of an endpoint with `bigquery` (the sheet has
// a `bigquery` project).
Answer bigquery_answer(const Shared& shared, KitState& state, const Request& request, const Found& found, Call call);
Answer graphql_answer(const Shared& shared, KitState& state, const Found& found, Call call, const GraphqlParse& parsed);
// Narrows a root's records by a search text and gives the window its terms
// describe (Unix seconds), or the refusal.
std::expected<calls::Range, std::string> search_records(std::string_view provider, const sheet::Root& root,
                                                        std::string_view root_name,
                                                        std::vector<nlohmann::ordered_json>& records,
                                                        std::string_view query, records::Instant now);
// A time text in a time filter's format: Unix seconds, days since 1970 for
// a date, seconds for an ISO time.
std::optional<std::int64_t> time_value(sheet::TimeFormat format, std::string_view text);

// The report and series steps of a list answer: the records replaced by
// report rows or series items, or the violation message. A series gives
// the number of days of its range.
std::optional<std::string> report_step(const Shared& shared, const Found& found, const Request& request,
                                       std::vector<nlohmann::ordered_json>& records);
std::optional<std::string> series_step(const Shared& shared, const Found& found, const Request& request,
                                       const Call& call, std::vector<nlohmann::ordered_json>& records,
                                       std::optional<std::int64_t>& days);
// Every value of the parameters of that name split at commas, the pieces
// trimmed of Unicode white space, empty ones dropped.
std::vector<std::string> split_param_values(const Pairs& query, std::string_view name);
// One row per group of records with equal dimension texts, in the order of
// the groups' first records.
std::vector<nlohmann::ordered_json> report_rows(const sheet::ReportSpec& spec,
                                                const std::vector<std::string>& dimensions,
                                                const std::vector<std::string>& metrics,
                                                const std::vector<nlohmann::ordered_json>& records);

// Served copies of a page's records with the endpoint's embeds set and its
// expandable paths that `expand` does not name collapsed to their ids.
std::vector<nlohmann::ordered_json> shape_records(const std::vector<nlohmann::ordered_json>& page,
                                                  const sheet::Endpoint& endpoint, const records::Records& kit_records,
                                                  const std::vector<std::string>& expand,
                                                  const records::Templates& env);
// Served copies of the fixture's records whose `key` member has `id` as text.
std::vector<nlohmann::ordered_json> embedded_children(const std::vector<nlohmann::ordered_json>& fixture,
                                                      const std::string& key, std::string_view id);
// The object at the end of the path replaced by its "id"; arrays on the way
// take the rest of the path in each element.
void collapse_to_id(nlohmann::ordered_json& value, std::span<const std::string> segments);

// "is before 2000", "is far in the future" (with a hint when the value reads
// as milliseconds), or none for a plausible time.
std::optional<std::string> time_complaint(std::int64_t seconds, records::Instant now);

}  // namespace tarvo_testkit::serve
