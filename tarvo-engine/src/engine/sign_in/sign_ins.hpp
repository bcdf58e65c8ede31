// engine/sign_in/sign_ins.hpp: the browser sign-ins of this engine from their
// start to the addition or reconnect that uses them.
//
//   auto started = sign_ins.start(SignInRole::Source, "google_ads", "google", {"ads"});   // or Full
//   auto pending = sign_ins.attempt(started->id);                                       // its Attempt
//   auto claimed = sign_ins.claim(started->id, code);                             // none: exchange it
//   sign_ins.finish(started->id, SignedIn{.tokens = t, .access = {"ads"}}, code);   // or release(id, code)
//   auto signed_in = sign_ins.signed_in(id, SignInRole::Source, "google_ads");   // or a SignInError
//   auto choices = sign_ins.choices(id);                                          // by setup-field key
//   sign_ins.used(id);                                                            // gone for good
//
// Attempts live in memory only: a restarted engine knows none, and one that
// is 900 seconds old is dropped at the next call, whatever its state. At most
// kMaxAttempts are held at once, so that a caller that keeps starting
// sign-ins cannot make the registry grow without bound.
//
// Threads: every call takes the registry's one lock for its sweep and its
// work only, so handlers on any thread may share it.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/catalog/connector.hpp"
#include "ingest/oauth/attempt.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_engine::sign_in {

enum class SignInRole { Source, Destination };
// "source" or "destination".
std::string_view role_text(SignInRole role);

// What a finished sign-in gave: its tokens, the account values read at the
// finish and the access names the user granted.
struct SignedIn {
  tarvo_ingest::oauth::Tokens tokens;
  // A JSON object; none when the connector reads no account values.
  std::shared_ptr<const nlohmann::ordered_json> values{};
  std::vector<std::string> access;
};

// The options read for a setup field during the sign-in, by field key.
using Choices = tarvo_ingest::catalog::ChosenLists;

struct SignInError {
  enum class Kind {
    Unknown,      // 404: never recorded, used or expired
    Mismatch,     // 409: made for another connector or role
    NotFinished,  // 409
    Finishing,    // 409: its code is being exchanged now
    Full,         // 429: kMaxAttempts are open
    Engine,       // 500: the system's random source failed
  };
  Kind kind = Kind::Unknown;
  // Mismatch: "a {connector} {role}" of the stored attempt; Engine: the
  // failure's text.
  std::string made_for{};

  // The sentence the user sees.
  std::string message() const;
  // The engine API's status of the kind.
  int status() const;
};

// Attempts older than this are dropped.
inline constexpr std::chrono::seconds kAttemptLife{900};
// The most attempts held at once; one user opens a few at a time.
inline constexpr std::size_t kMaxAttempts = 64;

// What the sign-in routes read back of an attempt.
struct AttemptCopy {
  std::string connector;
  SignInRole role = SignInRole::Source;
  tarvo_ingest::oauth::Attempt attempt;
};

struct Started {
  std::string id;
  tarvo_ingest::oauth::Attempt attempt;
};

class SignIns {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` none: the system's monotonic clock.
  explicit SignIns(Clock clock = {});

  // A new attempt with a fresh state and PKCE verifier, asking for
  // `access`; Full when kMaxAttempts are held.
  std::expected<Started, SignInError> start(SignInRole role, std::string connector, std::string service,
                                            std::vector<std::string> access);
  // Records an attempt of `role` for `connector` that did not go through
  // the browser here, finished when `finished` is given, and answers its
  // new id (tests, and callers that hold a sign-in's outcome already).
  std::string record(SignInRole role, std::string connector, std::optional<SignedIn> finished, Choices choices = {});

  // The attempt's connector, role and Attempt, or Unknown.
  std::expected<AttemptCopy, SignInError> attempt(std::string_view id);
  // Claims the code the browser brought back for its exchange. A code is
  // exchanged once: a provider refuses one used again and may revoke what
  // it gave for it. Answers the finished sign-in when this code finished
  // it, Finishing while it is being exchanged, none when the caller is to
  // exchange it and then finish or release it; Unknown for an attempt that
  // is gone.
  std::expected<std::optional<SignedIn>, SignInError> claim(std::string_view id, const std::string& code);
  // Gives a claimed code back after its exchange or the reading that
  // follows failed.
  void release(std::string_view id, const std::string& code);
  // Stores the finished sign-in (a second finish replaces the first), or
  // Unknown; `code`, when given, is the claimed code it was exchanged for.
  std::expected<void, SignInError> finish(std::string_view id, SignedIn signed_in,
                                          std::optional<std::string> code = std::nullopt);
  // Keeps the choices read for `field`, replacing an earlier list; tokens
  // renewed by the read replace those of a finished sign-in (an unfinished
  // one drops them). Unknown for an attempt that is gone.
  std::expected<void, SignInError> keep_choices(std::string_view id, const std::string& field,
                                                std::vector<tarvo_ingest::setup::Choice> list,
                                                std::optional<tarvo_ingest::oauth::Tokens> tokens);

  // Tokens renewed by a request made with the finished sign-in (an add's
  // check that then failed) replace its own, so a refresh token the
  // renewal spent is not offered again; an unfinished attempt keeps none.
  // Unknown for an attempt that is gone.
  std::expected<void, SignInError> renewed(std::string_view id, tarvo_ingest::oauth::Tokens tokens);

  // The finished sign-in of the attempt, when it was made for this role
  // and connector (checked before whether it finished).
  std::expected<SignedIn, SignInError> signed_in(std::string_view id, SignInRole role, std::string_view connector);
  // The choices kept for the attempt; empty for an unknown one.
  Choices choices(std::string_view id);
  // Forgets the attempt, so no other addition can take it. False when
  // another addition took it first, while this one was being checked: one
  // sign-in serves one addition.
  bool used(std::string_view id);

 private:
  struct Pending {
    std::string connector;
    SignInRole role = SignInRole::Source;
    std::optional<SignedIn> finished;
    std::chrono::steady_clock::time_point started;
    Choices choices;
    tarvo_ingest::oauth::Attempt attempt{};
    // The code that finished it, and the codes being exchanged now.
    std::optional<std::string> finished_code{};
    std::vector<std::string> exchanging{};
  };
  void sweep();

  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Pending> pending_;
  // The attempts additions took, with their start, until they would have
  // expired.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> taken_;
};

}  // namespace tarvo_engine::sign_in
