#include "engine/google_ads_publish/batch.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tarvo_engine::google_ads_publish {
namespace {

using decode::Context;
using decode::Node;
using decode::Presence;

template <class T>
using FieldFn = std::function<bool(Context&, const Node&, T&)>;

// A map member: absent or null gives none.
bool decode_map(Context& c, const Node& n, std::optional<ValueMap>& out) {
  if (decode::is_null(c, n)) {
    out.reset();
    return true;
  }
  if (!decode::expect_mapping(c, n)) return false;
  return decode::decode_json(c, n, out.emplace());
}

template <class T, class M>
FieldFn<T> into(M Change::*member, Change T::*owner) {
  return [member, owner](Context& c, const Node& n, T& out) {
    return decode::Codec<M>::decode(c, n, (out.*owner).*member);
  };
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

}  // namespace

std::string_view state_name(State s) {
  switch (s) {
    case State::Validated:
      return "validated";
    case State::Dispatching:
      return "dispatching";
    case State::Confirmed:
      return "confirmed";
    case State::Rejected:
      return "rejected";
    case State::Unknown:
      return "unknown";
    case State::Unchanged:
      return "unchanged";
  }
  return "unknown";
}

std::optional<State> state_from_text(std::string_view text) {
  for (State s :
       {State::Validated, State::Dispatching, State::Confirmed, State::Rejected, State::Unknown, State::Unchanged})
    if (state_name(s) == text) return s;
  return std::nullopt;
}

Json to_json(const VerifiedChange& c) {
  Json out = Json::object();
  write_change(out, c.change);
  if (c.current) out["current"] = *c.current;
  if (c.new_resource_name) out["newResourceName"] = *c.new_resource_name;
  if (c.observed) out["observed"] = *c.observed;
  return out;
}

Json to_json(const ChangeBatch& b) {
  Json selections = Json::array();
  for (const auto& s : b.selections) selections.push_back(to_json(s));
  Json changes = Json::array();
  for (const auto& c : b.changes) changes.push_back(to_json(c));
  return Json{{"id", b.id},
              {"customerId", b.customer_id},
              {"accountName", b.account_name},
              {"managerId", optional_text(b.manager_id)},
              {"apiVersion", b.api_version},
              {"currency", optional_text(b.currency)},
              {"selections", std::move(selections)},
              {"changes", std::move(changes)},
              {"operations", b.operations},
              {"proof", b.proof}};
}

Json to_json(const Publication& p) {
  Json changes = Json::array();
  for (const auto& c : p.changes) changes.push_back(to_json(c));
  Json out = Json{{"id", p.id},
                  {"customerId", p.customer_id},
                  {"accountName", p.account_name},
                  {"changes", std::move(changes)},
                  {"operations", p.operations}};
  if (p.currency) out["currency"] = *p.currency;
  out["state"] = state_name(p.state);
  out["message"] = optional_text(p.message);
  return out;
}

const decode::Enum<State>& decode_shape(decode::Tag<State>) {
  static const auto shape = decode::Enum<State>("State", {{"validated", State::Validated},
                                                          {"dispatching", State::Dispatching},
                                                          {"confirmed", State::Confirmed},
                                                          {"rejected", State::Rejected},
                                                          {"unknown", State::Unknown},
                                                          {"unchanged", State::Unchanged}});
  return shape;
}

const decode::Struct<VerifiedChange>& decode_shape(decode::Tag<VerifiedChange>) {
  using V = VerifiedChange;
  static const auto shape = decode::Struct<V>("VerifiedChange")
                                .custom("key", Presence::Required, into<V>(&Change::key, &V::change))
                                .custom("op", Presence::Required, into<V>(&Change::op, &V::change))
                                .custom("resource", Presence::Required, into<V>(&Change::resource, &V::change))
                                .custom("resourceName", Presence::Optional, into<V>(&Change::resource_name, &V::change))
                                .custom("parent", Presence::Optional, into<V>(&Change::parent, &V::change))
                                .custom("owner", Presence::Optional, into<V>(&Change::owner, &V::change))
                                .custom("replaces", Presence::Optional, into<V>(&Change::replaces, &V::change))
                                .custom("identity", Presence::Optional, into<V>(&Change::identity, &V::change))
                                .custom("fields", Presence::Required, into<V>(&Change::fields, &V::change))
                                .custom("current", Presence::Optional,
                                        [](Context& c, const Node& n, V& out) { return decode_map(c, n, out.current); })
                                .optional("newResourceName", &V::new_resource_name)
                                .custom("observed", Presence::Optional, [](Context& c, const Node& n, V& out) {
                                  return decode_map(c, n, out.observed);
                                });
  return shape;
}

const decode::Struct<ChangeBatch>& decode_shape(decode::Tag<ChangeBatch>) {
  using B = ChangeBatch;
  static const auto shape = decode::Struct<B>("ChangeBatch")
                                .required("id", &B::id)
                                .required("customerId", &B::customer_id)
                                .required("accountName", &B::account_name)
                                .optional("managerId", &B::manager_id)
                                .required("apiVersion", &B::api_version)
                                .optional("currency", &B::currency)
                                .required("selections", &B::selections)
                                .required("changes", &B::changes)
                                .required("operations", &B::operations)
                                .required("proof", &B::proof);
  return shape;
}

const decode::Struct<Observed>& decode_shape(decode::Tag<Observed>) {
  static const auto shape = decode::Struct<Observed>("Observed")
                                .required("key", &Observed::key)
                                .optional("resourceName", &Observed::resource_name)
                                .optional("newResourceName", &Observed::new_resource_name)
                                .custom("values", Presence::Optional, [](Context& c, const Node& n, Observed& out) {
                                  return decode_map(c, n, out.values);
                                });
  return shape;
}

const decode::Struct<Response>& decode_shape(decode::Tag<Response>) {
  static const auto shape = decode::Struct<Response>("Response")
                                .required("state", &Response::state)
                                .optional("proof", &Response::proof)
                                .optional("changes", &Response::changes)
                                .optional("operations", &Response::operations)
                                .optional("currency", &Response::currency)
                                .optional("message", &Response::message)
                                .optional("observed", &Response::observed);
  return shape;
}

std::expected<ChangeBatch, decode::Error> read_batch(std::string_view text) {
  return decode::from_json<ChangeBatch>(text);
}

std::expected<Response, decode::Error> read_response(std::string_view text) {
  return decode::from_json<Response>(text);
}

Json validate_request(std::string_view api_version, const std::vector<Change>& changes) {
  Json list = Json::array();
  for (const auto& c : changes) list.push_back(to_json(c));
  return Json{{"action", "validate"}, {"apiVersion", api_version}, {"changes", std::move(list)}};
}

std::optional<std::string> millisecond_time(std::int64_t us) {
  using namespace std::chrono;
  // A year of five digits or more does not fit the form.
  constexpr std::int64_t kLowest = -62135596800LL * 1'000'000;   // 0001-01-01
  constexpr std::int64_t kHighest = 253402300799LL * 1'000'000;  // 9999-12-31T23:59:59
  if (us < kLowest || us > kHighest + 999'999) return std::nullopt;
  sys_time<microseconds> t{microseconds(us)};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss clock{floor<milliseconds>(t - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

Json request(const ChangeBatch& batch, std::string_view action, std::optional<std::int64_t> dispatched_at_us) {
  Json list = Json::array();
  for (const auto& c : batch.changes) list.push_back(to_json(c.change));
  Json out{{"action", action}, {"apiVersion", batch.api_version}, {"changes", std::move(list)}};
  if (action == "reconcile" && dispatched_at_us) {
    if (auto at = millisecond_time(*dispatched_at_us)) out["dispatchedAt"] = *at;
  } else if (action == "publish") {
    out["proof"] = batch.proof;
  }
  return out;
}

Publication receipt(const ChangeBatch& batch, State state, std::optional<std::string> message) {
  Publication p{.id = batch.id,
                .customer_id = batch.customer_id,
                .account_name = batch.account_name,
                .changes = batch.changes,
                .operations = batch.operations,
                .currency = batch.currency,
                .state = state,
                .message = std::move(message)};
  if (state == State::Dispatching) {
    p.state = State::Unknown;
    p.message = std::string(kMaybeReached);
  }
  return p;
}

}  // namespace tarvo_engine::google_ads_publish
