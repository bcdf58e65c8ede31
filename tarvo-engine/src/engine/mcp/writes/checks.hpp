// engine/mcp/writes/checks.hpp: the argument checks every write tool shares.
//
//   if (auto ok = writes::only(args, {"jobId"}); !ok) return ok.error();  // "force isn't an argument here."
//   auto id = writes::required(args, "jobId");                            // "jobId is required."
//   auto name = writes::text(args, "name");                               // none, or the text as sent
//   auto revision = writes::revision(args);                               // expected_revision, 64-bit
//
// Each gives the value or the one sentence the AI tool sees; keys compare
// byte for byte, texts are given back untrimmed. The arguments are read
// only, and must outlive a text that a check gives.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::mcp::writes {

// "{} isn't an argument here." for the first key, in the object's order,
// that is not allowed.
std::expected<void, std::string> only(const nlohmann::ordered_json& arguments,
                                      std::initializer_list<std::string_view> allowed);
// The text unchanged; "{} is required." when absent, null or blank once
// Unicode white space is trimmed, "{} must be a string." for another type.
std::expected<std::string_view, std::string> required(const nlohmann::ordered_json& arguments, std::string_view key);
// None when absent or null, the text (empty too) when a text, else
// "{} must be a string.".
std::expected<std::optional<std::string_view>, std::string> text(const nlohmann::ordered_json& arguments,
                                                                 std::string_view key);
// `expected_revision` as a JSON integer within the signed 64-bit range;
// a fraction or exponent (3.0, 1e0), a text or 2^63 and beyond are refused.
std::expected<std::int64_t, std::string> revision(const nlohmann::ordered_json& arguments);

}  // namespace tarvo_engine::mcp::writes
