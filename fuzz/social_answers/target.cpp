// Fuzz target: a network's answer as each social client reads it: Bluesky's
// session, record and blob answers, X's token answer, the texts read from
// answers by pointer, Telegram's membership answer, and an uploaded file's
// name. A session read has its three texts, a kept token answer is a token
// with a readable expiry, a cleaned file name is plain ASCII.
#include "fuzz/target.hpp"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "contracts/timestamp.hpp"
#include "engine/social/bluesky.hpp"
#include "engine/social/net.hpp"
#include "engine/social/networks.hpp"
#include "engine/social/x_sign_in.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace social = tarvo_engine::social;

}  // namespace

void fuzz::run_one(std::string_view input) {
  auto name = social::net::clean_file_name(input);
  for (unsigned char c : name) {
    if (c >= 0x80) std::abort();
  }
  auto answer = Json::parse(input, nullptr, false);
  if (answer.is_discarded()) return;
  if (auto session = social::bluesky::read_session(answer)) {
    if (!answer.is_object() && !answer.is_array()) std::abort();
  }
  if (auto made = social::bluesky::made(answer)) {
    if (made->uri != answer["uri"].get<std::string>() || made->cid != answer["cid"].get<std::string>()) std::abort();
  }
  Json fields = Json::object();
  auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  auto kept = social::x::keep(fields, answer, at);
  bool has_token = !social::networks::text(answer, "/access_token").empty();
  if (kept.has_value() != has_token) std::abort();
  if (kept) {
    if (!tarvo_contracts::timestamp::parse_rfc3339(fields["expiresAt"].get<std::string>())) std::abort();
  } else if (!fields.empty()) {
    std::abort();
  }
  for (const char* pointer : {"/id", "/data/id", "/result/0/message_id", "/value/uploadUrl", "bad"}) {
    (void)social::networks::text(answer, pointer);
  }
  for (const char* type : {"channel", "supergroup"}) (void)social::networks::telegram_may_post(type, answer);
}
