/*
 * Turns an answered call into ordered JSON and builds the texts that go with it. The list form
 * runs each call through the single-call form, so both share one layout. Serialising masks
 * nothing: path, params and headers are copied as they stand, so secrets must be masked before a
 * Call is written out.
 */
#include "testkit/calls/call.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/secrets.hpp"

namespace tarvo_testkit::calls {

namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// An array of [name, value] pairs rather than an object, so repeated names and their order
// survive: a=1, a=2 gives [["a","1"],["a","2"]].
Json pairs(const Pairs& list) {
  Json out = Json::array();
  for (const auto& [name, value] : list) out.push_back(Json::array({name, value}));
  return out;
}

Json bound(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const Call& call) {
  Json out = Json::object();
  out["n"] = call.n;
  out["run"] = call.run;
  out["method"] = call.method;
  out["path"] = call.path;
  out["endpoint"] = optional_text(call.endpoint);
  out["labels"] = call.labels;
  out["params"] = pairs(call.params);
  out["headers"] = pairs(call.headers);
  out["status"] = call.status;
  // No range gives null, while a range open at one end keeps both places: start 5 without an end
  // gives [5,null].
  out["range"] = call.range ? Json::array({bound(call.range->start), bound(call.range->end)}) : Json(nullptr);
  out["page_in"] = optional_text(call.page_in);
  out["page_out"] = optional_text(call.page_out);
  out["served"] = call.served;
  out["violation"] = optional_text(call.violation);
  return out;
}

Json to_json(const std::vector<Call>& calls) {
  Json out = Json::array();
  for (const auto& c : calls) out.push_back(to_json(c));
  return out;
}

std::string masked_within(std::string_view text, std::span<const std::string> secrets) {
  return text::hide_secrets(text, secrets, "\u2026");
}

std::string masked_within(std::string_view text, const text::SecretHider& secrets) {
  return secrets.hide(text, "\u2026");
}

// Path and message go in verbatim, without masking or quoting.
std::string violation_text(const Call& call, std::string_view message) {
  return fmt::format("call {}: {} {}: {}", call.n, call.method, call.path, message);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test;
    // unsigned, UTF-8 text goes through unescaped.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace tarvo_testkit::calls
