/*
 * Serves the publish actions of a Google Ads source: validating selected changes, showing the
 * current batch, publishing a validated batch and reconciling one whose outcome is unknown.
 * Validation builds a change list from the mirror, has Google check it through send, and saves it
 * as a batch together with the rows it came from. Publishing shows that the same list would still
 * come out, claims the batch, sends it and records the settled state. The POST routes take a
 * permit from one gate and answer 409 when none is free; the GET takes none. The lock
 * google_ads_lock covers the check-and-write steps on the stored batch and is not held while a
 * request to Google runs.
 */
#include "engine/api/google_ads_publish_routes.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/api/google_ads_routes.hpp"
#include "engine/api/requests.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_publish/change_list.hpp"
#include "engine/google_ads_publish/checks.hpp"
#include "engine/google_ads_publish/json_text.hpp"
#include "engine/google_ads_publish/store.hpp"
#include "engine/google_ads_pull/access.hpp"
#include "engine/google_ads_pull/pull.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/state/engine_state.hpp"
#include "rt/asio.hpp"

namespace tarvo_engine::api::google_ads_publish_routes {
namespace {

namespace gp = google_ads_publish;
using Json = nlohmann::ordered_json;
using gp::State;

// Validating, publishing and reconciling all post to this one segment; the body tells them apart.
constexpr std::string_view kSegment = "test-changes";
// Serves both as the deadline of the poster and as the limit of its single post.
constexpr auto kSendLimit = std::chrono::seconds(120);
constexpr const char* kSignIn = "Could not open the Source\u2019s Google sign-in. Reconnect it and try again.";
constexpr const char* kNoAnswer = "Could not confirm the response from Google Ads.";
constexpr const char* kBusy = "Another Google Ads publish action is in progress.";
constexpr const char* kFetchWaits = "Choose to merge or discard the new Google data first.";
constexpr const char* kNotConfirmed = "Google did not confirm the outcome.";

// The publish permit, held for one action and given back however it ends
// (also when the work is dropped with an abandoned request).
class Permit {
 public:
  // Does not wait: a gate without a free permit gives null at once. The constructor is private, so
  // a Permit stands only for an acquire that succeeded, and the shared pointer lets the work's
  // closure own it.
  static std::shared_ptr<Permit> take(EngineState& state) {
    if (!state.google_ads_publish_gate().try_acquire()) return nullptr;
    return std::shared_ptr<Permit>(new Permit(state));
  }
  // Covers the ways out that never reach the explicit give_back, such as an exception or a closure
  // destroyed before it ran.
  ~Permit() { give_back(); }
  // A copy would carry its own flag and release the same permit a second time.
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  // Before the answer goes out, so that the client's next action finds it free.
  void give_back() {
    // The exchange lets one caller through: the explicit call reads true and releases, then the
    // destructor reads false and leaves the gate alone.
    if (!held_.exchange(false)) return;
    state_->google_ads_publish_gate().release();
  }

 private:
  explicit Permit(EngineState& state) : state_(&state) {}
  EngineState* state_;
  std::atomic<bool> held_{true};
};

Json config_of(const control::sources::Source& source) {
  // Parses without exceptions. Broken text and valid JSON that is no object, such as [1], both
  // become an empty object, so callers just find the keys missing.
  Json config = Json::parse(source.config, nullptr, false);
  return config.is_object() ? config : Json::object();
}

// The manager id, or none; a value with a control character is never sent.
std::expected<std::optional<std::string>, errs::Error> manager_of(const control::sources::Source& source) {
  // The two layers differ: an error is an id that cannot be used, an empty optional is a source
  // without a manager.
  return google_ads_pull::manager(config_of(source));
}

// The current batch is dispatching or unknown exactly when the source has
// such a batch at all; only the states are read.
std::expected<void, ApiError> no_uncertain_batch(EngineState& state, std::string_view source_id) {
  // A new validation takes the place of the batch kept before, so it has to wait while that batch
  // may still have an open outcome at Google.
  auto open = gp::in_flight(state.control(), source_id);
  if (!open) return std::unexpected(ApiError::internal(open.error()));
  if (*open)
    return std::unexpected(ApiError(409, "Check the previous submission with Google before validating again."));
  return {};
}

// The expected and its bool mean different things: a false expected is a failed read, the bool
// inside is the answer. Callers must test both, in that order.
std::expected<bool, ApiError> fetch_waits(const control::sources::Source& source, EngineState& state) {
  auto waits = gp::fetch_waiting(state.control(), source.id);
  if (!waits) return std::unexpected(ApiError::internal(waits.error()));
  return *waits;
}

// What the change list of the selections reads of the mirror.
std::expected<std::vector<gp::Object>, ApiError> mirror(EngineState& state, std::string_view source_id,
                                                        const std::vector<gp::Selection>& selections) {
  // Used for the rebuild in recheck. Validation calls read_mirror instead, because it also needs
  // the rows and the mark to store with the batch.
  auto objects = gp::objects_for(state.control(), source_id, selections);
  if (!objects) return std::unexpected(ApiError::internal(objects.error()));
  return std::move(*objects);
}

// Whether the batch's change list would be built from the very rows and type
// list its validation built it from, which gave the validated changes. With
// nothing written to the database since those rows were read, they stand
// without being read again.
std::expected<bool, ApiError> built_from_same(EngineState& state, std::string_view source_id,
                                              const google_ads_types::TypeList& types, const gp::ChangeBatch& batch,
                                              const gp::BuiltFrom* built_from) {
  // False does not refuse the publish; it only sends recheck on to rebuild the list and compare it
  // change by change.
  if (!built_from || built_from->types != types) return false;
  if (built_from->rows_as_of) {
    // An equal mark settles the question without reading rows. A different one proves only that
    // something was written, perhaps elsewhere in the database, so the rows themselves are then
    // compared.
    auto mark = gp::write_mark(state.control());
    if (!mark) return std::unexpected(ApiError::internal(mark.error()));
    if (*mark == *built_from->rows_as_of) return true;
  }
  auto rows = gp::mirror_rows(state.control(), source_id, batch.selections);
  if (!rows) return std::unexpected(ApiError::internal(rows.error()));
  return *rows == built_from->rows;
}

ApiError refused(gp::Refusal r) {
  return ApiError(static_cast<std::uint16_t>(gp::refusal_status(r)), std::string(gp::refusal_message(r)));
}

rt::http::Response shown(std::string_view source_id, const gp::ChangeBatch& batch, State state,
                         const std::optional<std::string>& message) {
  // State and message are passed beside the batch because they change while its contents stay: one
  // batch is shown as Validated first and with its settled state later.
  return json_answer(200, gp::receipt_of(source_id, batch, state, message));
}

// Passes only if publishing would send what was validated. The caller holds google_ads_lock from
// here through the claim, so check and claim form one step for code that takes that lock.
std::expected<void, ApiError> recheck(EngineState& state, const control::sources::Source& source,
                                      const google_ads_types::TypeList& types, const gp::ChangeBatch& batch,
                                      const gp::BuiltFrom* built_from) {
  auto waits = fetch_waits(source, state);
  if (!waits) return std::unexpected(std::move(waits.error()));
  if (*waits) return std::unexpected(ApiError(409, kFetchWaits));
  auto same_rows = built_from_same(state, source.id, types, batch, built_from);
  if (!same_rows) return std::unexpected(std::move(same_rows.error()));
  if (*same_rows) return {};
  auto objects = mirror(state, source.id, batch.selections);
  if (!objects) return std::unexpected(std::move(objects.error()));
  auto built = gp::build_changes(types, *objects, batch.selections);
  // Changes are compared by position, so order counts. The size test keeps the index in range:
  // three validated changes against two rebuilt ones fail before the loop starts. A list that can
  // no longer be built also counts as different.
  bool same = built && built->size() == batch.changes.size();
  for (std::size_t i = 0; same && i < built->size(); ++i) same = gp::same_change((*built)[i], batch.changes[i].change);
  if (!same) return std::unexpected(ApiError(409, "Your changes are not the ones validated. Validate again."));
  return {};
}

// `released` takes what the validation leaves behind, the change list
// verified and the batch kept before, for the route to free after answering.
api::Outcome validate_work(EngineState& state, std::string_view source_id, const std::vector<gp::Selection>& picks,
                           gp::Released& released) {
  // The source is checked first: an id that names no Google Ads source is
  // told so, not sent to Google for the type list.
  auto source = google_ads_routes::open_source(state, source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto types = google_ads_routes::current_types(state);
  if (!types) return std::unexpected(std::move(types.error()));
  if (auto clear = no_uncertain_batch(state, source->id); !clear) return std::unexpected(std::move(clear.error()));
  auto waits = fetch_waits(*source, state);
  if (!waits) return std::unexpected(std::move(waits.error()));
  // Checked before the request to spare a useless trip to Google, and again under the lock before
  // saving.
  if (*waits) return std::unexpected(ApiError(409, kFetchWaits));
  auto read = gp::read_mirror(state.control(), source->id, picks);
  if (!read) return std::unexpected(ApiError::internal(read.error()));
  auto changes = gp::build_changes(*types, read->objects, picks);
  if (!changes) return std::unexpected(refused(changes.error()));
  // Tested here although send tests it too, because send would report a missing customer ID as a
  // sign-in failure.
  auto customer = google_ads_pull::customer_id(config_of(*source));
  if (!customer) return std::unexpected(ApiError(400, "The Source has no Google Ads customer ID."));

  auto answer = send(state, *source, kSegment, gp::validate_body(types->api_version, *changes));
  if (!answer) {
    auto status = answer.error().status;
    // Google's status becomes the route's own: 403 stays 403. An error without a status, such as a
    // lost answer, becomes 502, as does a number outside 100 to 999.
    std::uint16_t code = status && *status >= 100 && *status <= 999 ? static_cast<std::uint16_t>(*status) : 502;
    return std::unexpected(ApiError(code, answer.error().message));
  }
  auto verified = gp::verify(*types, *customer, *changes, std::move(*answer));
  // Moved only after verify has read the list, and before its result is tested, so a failed
  // verification also leaves the freeing for later. The list must not be used below; the batch
  // takes verified->changes.
  released.push_back(std::make_shared<const std::vector<gp::Change>>(std::move(*changes)));
  if (!verified) return std::unexpected(ApiError(502, "Google did not validate the exact selected changes."));
  auto manager = manager_of(*source);
  auto batch = std::make_shared<const gp::ChangeBatch>(gp::ChangeBatch{.id = tarvo_contracts::ids::new_uuid(),
                                                                       .customer_id = *customer,
                                                                       .account_name = source->name,
                                                                       .manager_id = manager ? *manager : std::nullopt,
                                                                       .api_version = types->api_version,
                                                                       .currency = std::move(verified->currency),
                                                                       .selections = picks,
                                                                       .changes = std::move(verified->changes),
                                                                       .operations = std::move(verified->operations),
                                                                       .proof = std::move(verified->proof)});

  // The request may have taken up to the send limit, so the source is opened afresh in case it was
  // removed or changed meanwhile.
  auto again = google_ads_routes::open_source(state, source_id);
  if (!again) return std::unexpected(std::move(again.error()));
  // Held from the repeated fetch check through the save, so the two are not separated by other
  // work under this lock.
  std::lock_guard lock(state.google_ads_lock());
  auto waits_now = fetch_waits(*again, state);
  if (!waits_now) return std::unexpected(std::move(waits_now.error()));
  if (*waits_now) return std::unexpected(ApiError(409, kFetchWaits));
  // Rows, type list and mark are stored with the batch because built_from_same compares against
  // them when the batch is published.
  if (auto saved = gp::save_validation(
          state.control(), again->id, batch,
          gp::BuiltFrom{std::move(read->rows), *types, read->mark, std::move(read->objects)}, &released);
      !saved)
    return std::unexpected(ApiError::internal(saved.error()));
  return shown(again->id, *batch, State::Validated, std::nullopt);
}

// `released` takes what the publish leaves behind, what the validation read
// and the batch kept before, for the route to free after answering.
api::Outcome publish_work(EngineState& state, std::string_view source_id, const std::string& batch_id, bool reconcile,
                          gp::Released& released) {
  auto source = google_ads_routes::open_source(state, source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  // An error is a failed read; an empty optional inside means the source has no such batch and
  // gives the 404.
  auto stored = gp::publication(state.control(), source->id, batch_id);
  if (!stored) return std::unexpected(ApiError::internal(stored.error()));
  if (!*stored) return std::unexpected(ApiError(404, "Select a validated batch."));
  // The finish keeps this very batch beside the text it saves.
  const auto shared = std::make_shared<gp::ChangeBatch>(std::move((*stored)->batch));
  // Refers into the shared batch, since the stored copy has been moved from. It stays valid to the
  // end because shared lives as long as the function.
  gp::ChangeBatch& batch = *shared;
  const auto built_from = std::move((*stored)->built_from);
  const State now = (*stored)->state;
  const auto dispatched_at = (*stored)->dispatched_at_us;

  auto customer = google_ads_pull::customer_id(config_of(*source));
  auto manager = manager_of(*source);
  // Validation held for one customer reached through one manager, so both must be unchanged. Two
  // missing managers compare equal; a manager added or removed since then gives the 409.
  if (!customer || *customer != batch.customer_id || !manager || *manager != batch.manager_id)
    return std::unexpected(ApiError(409, "The connected Google Ads account changed."));
  if (!reconcile && now != State::Validated)
    return std::unexpected(ApiError(409, "This batch was already submitted. Check the receipt."));
  // Dispatching is accepted beside Unknown so that a batch whose publish never got as far as
  // gp::finish can still be settled.
  if (reconcile && now != State::Dispatching && now != State::Unknown)
    return std::unexpected(ApiError(409, "This batch has a completed outcome."));
  auto types = google_ads_routes::current_types(state);
  if (!types) return std::unexpected(std::move(types.error()));

  // A reconcile sends the stored time of the earlier dispatch; a publish replaces it with the time
  // of its own claim.
  std::optional<std::int64_t> sent_at = dispatched_at;
  if (!reconcile) {
    // The lock ends with this block, before the request, so a slow answer does not hold up others
    // who need it.
    std::lock_guard lock(state.google_ads_lock());
    if (auto same = recheck(state, *source, *types, batch, built_from.get()); !same)
      return std::unexpected(std::move(same.error()));
    const std::int64_t at = gp::now_us(state.control());
    // The claim is recorded before anything is sent. If the process stops after this, the record
    // already shows a submission, and the batch is not simply published again. A claim that
    // returns false sends nothing.
    auto claimed = gp::claim(state.control(), source->id, batch.id, at, built_from);
    if (!claimed) return std::unexpected(ApiError::internal(claimed.error()));
    if (!*claimed) return std::unexpected(ApiError(409, "Check the last submission before publishing again."));
    sent_at = at;
  }

  auto answer = send(state, *source, kSegment, gp::request_body(batch, reconcile ? "reconcile" : "publish", sent_at));
  Settled settled{State::Unknown, std::nullopt};
  if (!answer) {
    const auto& status = answer.error().status;
    // A 4xx other than 408 counts as a refusal, so a publish answered 400 becomes Rejected, as
    // does the 401 that send gives when nothing went out. A 408, a 500 or no status leaves it
    // Unknown. In a reconcile even a 400 stays Unknown, because refusing the question says nothing
    // about the earlier publish.
    bool refused_outright = status && *status >= 400 && *status <= 499 && *status != 408;
    settled = {!reconcile && refused_outright ? State::Rejected : State::Unknown, answer.error().message};
  } else if (answer->state == State::Confirmed && !gp::confirm(*types, *answer, batch, reconcile)) {
    // Google's word alone is not enough: a Confirmed answer whose read-back fails gp::confirm is
    // kept as Unknown, which leaves it open to a reconcile.
    settled = {State::Unknown, "Read-back did not confirm every selected Google Ads change."};
  } else {
    settled = outcome_state(answer->state, answer->message, reconcile);
  }
  // Moved away only now, after the state and message have been taken from it.
  if (answer) released.push_back(std::make_shared<const gp::Response>(std::move(*answer)));

  std::lock_guard lock(state.google_ads_lock());
  // The receipt shows the message that finish returns, not settled.message.
  auto message = gp::finish(state.control(), source->id, shared, settled.state, settled.message,
                            gp::now_us(state.control()), &released);
  // Handed over before the error test, so a failed finish also leaves the freeing until after the
  // answer.
  released.push_back(built_from);
  if (!message) return std::unexpected(ApiError::internal(message.error()));
  return shown(source->id, batch, settled.state, *message);
}

void validate(Call call) {
  // The body is read before the permit is taken, so a malformed request never occupies the gate.
  auto picks = read_body<std::vector<gp::Selection>>(call);
  if (!picks) return;
  // Taken before the work is queued, so a busy gate is refused at once.
  auto permit = Permit::take(*call.state);
  if (!permit) return call.answer(std::unexpected(ApiError(409, kBusy)));
  // The work's captures are freed after the answer has gone out.
  auto released = std::make_shared<gp::Released>();
  blocking(std::move(call), [permit, released, picks = std::move(*picks)](Call& c) {
    auto outcome = validate_work(*c.state, c.param("id"), picks, *released);
    // Follows the work but precedes the return, because the answer is made from the returned
    // outcome.
    permit->give_back();
    return outcome;
  });
}

void read(Call call) {
  blocking(std::move(call), [](Call& c) -> api::Outcome {
    auto source = google_ads_routes::open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    // No batch id asks for the current batch. A source without one is a normal case, answered with
    // 200 and a JSON null.
    auto current = gp::publication(c.state->control(), source->id, std::nullopt);
    if (!current) return std::unexpected(ApiError::internal(current.error()));
    if (!*current) return json_value(200, Json(nullptr));
    return shown(source->id, (*current)->batch, (*current)->state, (*current)->message);
  });
}

// Publish and reconcile differ only in the flag, so both go through the same permit and the same
// account check.
void run_publish(Call call, bool reconcile) {
  auto permit = Permit::take(*call.state);
  if (!permit) return call.answer(std::unexpected(ApiError(409, kBusy)));
  auto released = std::make_shared<gp::Released>();
  blocking(std::move(call), [permit, released, reconcile](Call& c) {
    auto outcome = publish_work(*c.state, c.param("id"), c.param("batch"), reconcile, *released);
    permit->give_back();
    return outcome;
  });
}

void publish(Call call) { run_publish(std::move(call), false); }
void reconcile_batch(Call call) { run_publish(std::move(call), true); }

}  // namespace

// The status in the error matters to callers: 401 means nothing was sent, another status is
// Google's own, and none means the outcome is unknown.
std::expected<gp::Response, SendError> send(EngineState& state, const control::sources::Source& source,
                                            std::string_view segment, std::string body) {
  const SendError sign_in{kSignIn, 401};
  auto customer = google_ads_pull::customer_id(config_of(source));
  if (!customer) return std::unexpected(sign_in);
  // A manager id with a control character fails to open the access: such a
  // header is never sent.
  auto access = google_ads_pull::open_client(state, source);
  if (!access) return std::unexpected(sign_in);
  // One attempt only: repeating a publish whose answer was lost could apply the changes twice.
  auto post = google_ads_pull::poster(state, *access, std::chrono::steady_clock::now() + kSendLimit, /*once=*/true);
  // The endpoint's path is the segment and the customer alone; the API
  // version travels in the body.
  auto answer = post(std::string(segment) + "/" + *customer, std::move(body), kSendLimit);
  // A timeout is recognised by its exact text, so the wording here and where it is raised must
  // stay the same.
  if (!answer) {
    // Only a request that went out may have reached Google; anything before
    // it is the sign-in's failure.
    if (answer.error().find<http_client::SendFailure>() ||
        answer.error().message() == "Google took too long to respond.")
      return std::unexpected(SendError{kNoAnswer, std::nullopt});
    return std::unexpected(sign_in);
  }
  if (answer->status < 200 || answer->status > 299) {
    // The body may be anything, so it is parsed without exceptions, and the general message stands
    // unless a string message is found.
    Json parsed = Json::parse(answer->body, nullptr, false);
    std::string message = "Google Ads rejected the request.";
    if (parsed.is_object())
      if (auto it = parsed.find("message"); it != parsed.end() && it->is_string()) message = it->get<std::string>();
    return std::unexpected(SendError{std::move(message), answer->status});
  }
  auto read = gp::read_response(answer->body);
  // Carries no status although Google answered with success: the changes may have been applied, so
  // a publish must end as Unknown, not Rejected.
  if (!read) return std::unexpected(SendError{"Google Ads returned an unexpected response.", std::nullopt});
  return std::move(*read);
}

Settled outcome_state(State answered, std::optional<std::string> message, bool reconcile) {
  switch (answered) {
    case State::Confirmed:
    case State::Unknown:
    case State::Unchanged:
      return {answered, std::move(message)};
    case State::Rejected:
      // A rejected reconcile does not prove that the earlier publish failed, so the batch stays
      // open and the answer's message is dropped.
      if (reconcile) return {State::Unknown, kNotConfirmed};
      return {State::Rejected, std::move(message)};
    case State::Validated:
    case State::Dispatching:
      // These are stages before an outcome, so as an answer they settle nothing.
      return {State::Unknown, kNotConfirmed};
  }
  // Reached only by a value outside the listed states. Without a default label, compilers that
  // check switches can point out a newly added state.
  return {State::Unknown, kNotConfirmed};
}

// The names in braces must match those the handlers pass to param, "id" and "batch".
std::vector<Binding> bindings() {
  return {
      {"POST", "/v1/ads/google/{id}/publish/validate", validate},
      {"GET", "/v1/ads/google/{id}/publish", read},
      {"POST", "/v1/ads/google/{id}/publish/{batch}", publish},
      {"POST", "/v1/ads/google/{id}/publish/{batch}/reconcile", reconcile_batch},
  };
}

}  // namespace tarvo_engine::api::google_ads_publish_routes
