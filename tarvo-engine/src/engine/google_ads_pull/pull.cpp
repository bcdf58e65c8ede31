#include "engine/google_ads_pull/pull.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/sources.hpp"
#include "engine/state/engine_state.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

using Json = nlohmann::ordered_json;

const std::string* text_member(const Json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::optional<std::string> customer_id(const nlohmann::ordered_json& config) {
  const std::string* id = text_member(config, "customer_id");
  if (!id || id->size() < 6 || id->size() > 12) return std::nullopt;
  for (char c : *id)
    if (c < '0' || c > '9') return std::nullopt;
  return *id;
}

std::expected<std::optional<std::string>, errs::Error> manager(const nlohmann::ordered_json& config) {
  const std::string* id = text_member(config, "login_customer_id");
  if (!id || id->empty()) return std::nullopt;
  for (unsigned char c : *id)
    if (c < 0x20 || c == 0x7F) return std::unexpected(errs::Error(std::string(kNoCustomerId)));
  return *id;
}

std::string read_failed(std::string_view reason) {
  constexpr std::string_view again = "Try pulling again.";
  std::string_view s = text::trim_unicode(reason);
  while (s.ends_with(again)) s = text::trim_unicode(s.substr(0, s.size() - again.size()));
  bool closed = !s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?');
  return "Google\u2019s copy could not be read. " + std::string(s) + (closed ? "" : ".") +
         " Your previous objects and edits were kept. Try pulling again.";
}

std::expected<bool, errs::Error> save_complete(api::EngineState& state, std::string_view source_id,
                                               const FetchedCopy& copy) {
  auto ready = prepare(copy);
  // Written before the lock; seen by nobody until the save takes it. A
  // write that failed gives way to the refusals below, which say why.
  auto generation = write_copy(state.control(), source_id, ready);
  auto saved = [&]() -> std::expected<bool, errs::Error> {
    std::lock_guard lock(state.google_ads_lock());
    if (!state.ads_manager_switch().read(state.control()))
      return std::unexpected(errs::Error("Ads Manager was turned off during this pull."));
    auto source = control::sources::source(state.control(), source_id);
    if (!source) return std::unexpected(std::move(source.error()));
    if (!*source || (*source)->connector != "google_ads")
      return std::unexpected(errs::Error("The Google Ads Source was removed during this pull."));
    auto config = Json::parse((*source)->config, nullptr, false);
    const std::string* id = text_member(config, "customer_id");
    if (!id || *id != copy.record.customer_id)
      return std::unexpected(errs::Error("The Google Ads account changed during this pull. Try again."));
    if (!generation) return std::unexpected(generation.error());
    control::ControlDb::Hold hold(state.control());
    return save_fetch(hold.connection(), source_id, ready, *generation);
  }();
  if (generation) settle(state.control(), source_id, *generation);
  return saved;
}

std::expected<ApplyOutcome, errs::Error> choose(api::EngineState& state, const control::sources::Source& source,
                                                bool discard) {
  // An ID outside the rule matches no staged copy: the choice then says the
  // account changed.
  auto id = customer_id(Json::parse(source.config, nullptr, false)).value_or("");
  auto outcome = [&] {
    std::lock_guard lock(state.google_ads_lock());
    control::ControlDb::Hold hold(state.control());
    return apply_checked(hold.connection(), source.id, id, discard);
  }();
  if (outcome && *outcome == ApplyOutcome::Applied) settle(state.control(), source.id);
  return outcome;
}

}  // namespace tarvo_engine::google_ads_pull
