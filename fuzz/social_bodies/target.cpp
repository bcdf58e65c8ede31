// Fuzz target: a social route's body as a post's content and as a change of
// it, and as a network's answer. A Utm that reads is written in a form that
// reads back to the same; every answer outside 200 to 299 gives an error with
// a sentence, and one that creates a post without a clear answer is unsure.
#include "fuzz/target.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/control/social_records.hpp"
#include "engine/social/send_errors.hpp"

namespace {

namespace store = tarvo_engine::control::social;
namespace social = tarvo_engine::social;

void written_back(const store::PostInput& input) {
  if (!input.utm) return;
  auto again = decode::from_json<store::Utm>(store::to_json(*input.utm).dump());
  if (!again || !(*again == *input.utm)) std::abort();
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  if (auto made = decode::from_json<store::PostInput>(input)) written_back(*made);
  if (auto change = decode::from_json<store::PostChange>(input)) written_back(*change);
  (void)store::parse_time(input);
  for (unsigned status : {200u, 302u, 401u, 429u, 500u}) {
    auto e = social::net::answer_error("Mastodon", status, input, true);
    if ((status == 200) != !e) std::abort();
    if (e && e->message.empty()) std::abort();
    if (e && (status == 302 || status == 500) && e->kind != social::SendError::Unsure) std::abort();
    auto b = social::bluesky::answer_error(status, input);
    if ((status == 200) != !b) std::abort();
  }
}
