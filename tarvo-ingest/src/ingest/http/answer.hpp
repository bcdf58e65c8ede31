// ingest/http/answer.hpp: small pieces around a provider's answer: the run's
// request counters, transport errors, header and path reading.
//
//   counters.requests.fetch_add(1, std::memory_order_relaxed);
//   auto start = std::chrono::steady_clock::now();  … counters.add_provider(start);
//   auto headers = http::answer_headers(answer.headers);   // {"x-rate": {...}, "content-type": "..."}
//   const auto* n = http::at_path(body, "data.0.id");
//   http::readable_body("<p>Key k&#x2F;1</p>", "text/html");  // "Key k/1"
//
// Threads: Counters are relaxed atomics shared by every task of a run; the
// functions are pure.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// The run's figures: "requests", "bytes", "providerMs", "writeMs".
struct Counters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> provider_ms{0};
  std::atomic<std::uint64_t> write_ms{0};

  // Add the whole milliseconds since `start`.
  void add_provider(std::chrono::steady_clock::time_point start);
  void add_write(std::chrono::steady_clock::time_point start);
};

// A request that failed without an answer, as the transport reports it.
struct TransportFailure {
  // Idle: the answer's head came, then its body stopped for the request's
  // idle limit.
  enum class Kind { Connect, Timeout, Other, Canceled, Idle } kind = Kind::Other;
  std::string text;                 // the failure itself, without the request's address
  std::vector<std::string> causes;  // underlying causes, outermost first
  // The error of the body's sink that stopped the transfer: reported as it
  // is, not as a transport failure.
  std::optional<error::IngestError> reader;
  // The answer's head, when it had come whole before the body failed (cut,
  // timed out, too large, undecodable): an answer arrived, its body did not.
  struct Head {
    std::uint16_t status = 0;
    Headers headers;
  };
  std::optional<Head> head;
};

// The failure's text, then ": " and each cause.
std::string with_causes(const TransportFailure& failure);
// "{text}. Check this Mac's internet connection." for failures to connect,
// else "{text}."; kind transient, the causes in `detail`.
error::IngestError transport(std::string_view text, const TransportFailure& failure);

// The text before the first "?".
std::string redact_url(std::string_view url);

// The answer's headers as one JSON object: lower-case names; values that
// hold JSON objects or arrays parsed; a later value of a name wins; values
// with bytes outside visible ASCII and tab skipped.
nlohmann::ordered_json answer_headers(const Headers& headers);

// A provider's answer as the words a person reads in it, for an error that
// shows them: a JSON body written again compactly from its value (escapes
// such as "\u002F" decoded), an HTML page (by its type, or a body that
// begins with "<") as its visible text on one line with its character
// references decoded, any other body trimmed. A secret the answer echoes in
// escapes or references then stands in it as the redactor finds it.
std::string readable_body(std::string_view body, std::string_view content_type);

// The value at a dotted path ("" is the value itself), or null.
const nlohmann::ordered_json* at_path(const nlohmann::ordered_json& value, std::string_view path);

// Whether every byte is visible ASCII (32 to 126) or a tab.
bool visible_ascii(std::string_view text);

// An unsigned decimal index: an optional "+", digits only, no overflow.
std::optional<std::uint64_t> index_text(std::string_view text);

}  // namespace tarvo_ingest::http
