// engine/sign_in/sign_ins.hpp: the browser sign-ins of this engine between
// their finish and the addition that uses them.
//
//   auto id = sign_ins.record(SignInRole::Source, "google_ads", SignedIn{.tokens = t, .access = {"ads"}});
//   auto signed_in = sign_ins.signed_in(id, SignInRole::Source, "google_ads");   // or a SignInError
//   auto choices = sign_ins.choices(id);                                          // by setup-field key
//   sign_ins.used(id);                                                            // gone for good
//
// Attempts live in memory only: a restarted engine knows none, and one that
// is 900 seconds old is dropped at the next call, whatever its state.
//
// Threads: every call takes the registry's one lock for its sweep and its
// work only, so handlers on any thread may share it.
#pragma once
#include <chrono>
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
  };
  Kind kind = Kind::Unknown;
  // Mismatch: "a {connector} {role}" of the stored attempt.
  std::string made_for{};

  // The sentence the user sees.
  std::string message() const;
  // The engine API's status of the kind.
  int status() const;
};

// Attempts older than this are dropped.
inline constexpr std::chrono::seconds kAttemptLife{900};

class SignIns {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` none: the system's monotonic clock.
  explicit SignIns(Clock clock = {});

  // Records an attempt of `role` for `connector`, finished when `finished`
  // is given, and answers its new id; the sign-in routes keep theirs here.
  std::string record(SignInRole role, std::string connector, std::optional<SignedIn> finished, Choices choices = {});

  // The finished sign-in of the attempt, when it was made for this role
  // and connector (checked before whether it finished).
  std::expected<SignedIn, SignInError> signed_in(std::string_view id, SignInRole role, std::string_view connector);
  // The choices kept for the attempt; empty for an unknown one.
  Choices choices(std::string_view id);
  // Forgets the attempt, so no other addition can take it.
  void used(std::string_view id);

 private:
  struct Pending {
    std::string connector;
    SignInRole role = SignInRole::Source;
    std::optional<SignedIn> finished;
    std::chrono::steady_clock::time_point started;
    Choices choices;
  };
  void sweep();

  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Pending> pending_;
};

}  // namespace tarvo_engine::sign_in
