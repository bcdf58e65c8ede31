// ingest/http/json_body.hpp: reading a provider's JSON answer under the job's
// memory budget.
//
//   auto body = co_await run::read_json_body(std::move(reply), client);
//   if (!body) co_return body.error();        // not JSON, too big, cancelled, broke off
//   walk(body->document.root());              // simdjson's view, no copy
//   auto json = body->document.to_json();     // or as an ordered JSON value
//   // body->reservation keeps 8 × length charged until it goes
//
// Each piece of the body is charged to the job's memory account at 8 bytes
// per byte before it is kept; waiting for memory ends when the job is
// cancelled. After a failure the job's memory is back where it was.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/memory/memory.hpp"

namespace tarvo_ingest::http {
struct Client;
struct Reply;
}  // namespace tarvo_ingest::http

namespace simdjson::dom {
class element;
}

namespace tarvo_ingest::run {

// A parsed JSON document: simdjson's tape, read in place, with a conversion
// to an ordered JSON value (keys in their order) for code that wants one.
class JsonDocument {
 public:
  JsonDocument();
  ~JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;

  // One document with only white space after it; none when the text is not.
  static std::optional<JsonDocument> parse(std::string_view text);
  // The same, reading `text` where it is when its buffer has room for the
  // parser's padding (it is given back as it was).
  static std::optional<JsonDocument> parse_in_place(std::string& text);
  simdjson::dom::element root() const;
  nlohmann::ordered_json to_json() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct JsonBody {
  JsonDocument document;
  std::uint64_t length = 0;
  // Always set by read_json_body; optional only so a body can be made empty.
  std::optional<memory::Reservation> reservation;
};

boost::asio::awaitable<std::expected<JsonBody, error::IngestError>> read_json_body(http::Reply reply,
                                                                                   const http::Client& client);

// One JSON document with only white space after it, keys in their order;
// none when the text is not one.
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text);

// The ordered JSON value of one element of a parsed document, exactly as
// parse_json_text builds it: integers that fit 64 signed bits signed, a
// repeated key in its first place with the later value.
void build_json(simdjson::dom::element element, nlohmann::ordered_json& out);

}  // namespace tarvo_ingest::run
