// Fuzz target: a destination's answer to a batch of rows, as the sender
// reads it. The first byte picks how the answer names its refused rows (by
// index, by a value the rows carry, or by place among entries that pass a
// test); the rest is the answer. Every row sent has one outcome, a refused
// row its message; an answer the object's `ok` test refuses is a refusal
// with the provider's words.
#include "fuzz/target.hpp"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/destination/sender.hpp"

namespace {

namespace deliver = tarvo_ingest::destination::deliver;
namespace destination = tarvo_ingest::destination;
using Json = nlohmann::ordered_json;

deliver::Sender sender_for(unsigned which) {
  deliver::Sender s;
  auto& response = s.shape.response;
  destination::RejectedSpec rejected;
  rejected.path = "errors";
  rejected.message = "message";
  rejected.code = "code";
  if (which == 0) rejected.index = "index";
  if (which == 1) rejected.matching = destination::MatchSpec{.answer = "email", .row = {"email", "user.email"}};
  if (which == 2)
    rejected.where = destination::EntryTest{.path = "status", .equals = std::make_shared<const Json>("FAILED")};
  response.rejected = std::move(rejected);
  response.ok =
      destination::OkSpec{.path = "ok", .equals = std::make_shared<const Json>(true), .message = "error.message"};
  return s;
}

const std::vector<Json>& rows() {
  static const std::vector<Json> sent = {
      Json{{"email", "a@example.com"}},
      Json{{"user", {{"email", "b@example.com"}}}},
      Json{{"email", nullptr}, {"user", {{"email", 3}}}},
  };
  return sent;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  if (input.empty()) return;
  static const deliver::Sender senders[] = {sender_for(0), sender_for(1), sender_for(2)};
  const deliver::Sender& sender = senders[static_cast<unsigned char>(input[0]) % 3];
  const std::string_view answer = input.substr(1);
  auto outcomes = sender.answer(answer, rows());
  if (outcomes.size() != rows().size()) std::abort();  // one outcome per row sent
  for (const auto& o : outcomes) {
    if (std::holds_alternative<deliver::Skipped>(o)) std::abort();  // an answer skips no row
  }
  if (auto refused = sender.not_ok(answer)) {
    if (!refused->message.starts_with("The batch was refused: ")) std::abort();
  }
}
