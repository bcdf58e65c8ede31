// ingest/run/lookup.hpp: completing a batch of records with what the provider
// gives out by id.
//
//   run::LookupIo io{.display_name = "Shop", .templates = templates, .send = send_batch,
//                    .refused = classify, .warn = warn};
//   auto done = co_await run::look_up(io, records, *spec.lookup, context);
//   if (!done) co_return done.error();   // "Shop has no owner name for 42."
//   // every record that is an object now holds the looked-up data under `into`
//
// The ids of a batch are asked once each, in order of first appearance; the
// answers are matched to them by key (`key`) or by position (`in_order`), with
// continuations (`next`) and, for in-order answers, asking again for what was
// left unanswered. Nothing is kept between calls. A failure leaves the
// records unchanged.
//
// Threads: one call runs on one task and sends one request at a time.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::manifest {
struct LookupSpec;
struct InOrderSpec;
}  // namespace tarvo_ingest::manifest
namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::run {

// Memory that one lookup answer holds while it is processed.
using Held = std::shared_ptr<void>;

// What a lookup needs of its run.
struct LookupIo {
  std::string_view display_name;
  const template_::Templates& templates;
  // Sends the lookup's request with this context (which holds "lookup"),
  // and fills in the parsed body and the answer's headers.
  std::function<boost::asio::awaitable<std::expected<Held, error::IngestError>>(
      const nlohmann::ordered_json& context, nlohmann::ordered_json& body, nlohmann::ordered_json& headers)>
      send;
  // The refusal of one in-order entry, worded and classified by the
  // manifest's error rules: (status, body text, headers, context).
  std::function<error::IngestError(std::uint16_t, std::string_view, const nlohmann::ordered_json&,
                                   const nlohmann::ordered_json&)>
      refused;
  // A warning the run shows on the job; the text is this module's sentence.
  std::function<void(std::string)> warn;
};

// Completes `records` in place with the lookup's answers.
boost::asio::awaitable<std::expected<void, error::IngestError>> look_up(const LookupIo& io,
                                                                        std::vector<nlohmann::ordered_json>& records,
                                                                        const manifest::LookupSpec& lookup,
                                                                        const nlohmann::ordered_json& context);

// An in-order answer read: the answered (id, body) pairs in request order,
// the requests to ask again, and the last refusal that allows asking again.
struct InOrder {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> answered;
  std::vector<nlohmann::ordered_json> again;
  std::optional<error::IngestError> retry_refusal;
};

// Reads an in-order answer (under "response" of `context`) to `requests`.
std::expected<InOrder, error::IngestError> in_order(const LookupIo& io, const manifest::LookupSpec& lookup,
                                                    const manifest::InOrderSpec& spec,
                                                    const std::vector<nlohmann::ordered_json>& requests,
                                                    nlohmann::ordered_json& context,
                                                    const nlohmann::ordered_json& headers);

// Every record that has a text at the key path, paired with it, in order;
// the others are dropped, all of them when there is no key path.
std::vector<std::pair<std::string, nlohmann::ordered_json>> keyed_records(std::vector<nlohmann::ordered_json> records,
                                                                          const std::optional<std::string>& key);

}  // namespace tarvo_ingest::run
