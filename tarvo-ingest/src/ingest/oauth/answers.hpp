// ingest/oauth/answers.hpp: the strict readers of token answers and refusals.
//
//   auto answer = oauth::read_answer<oauth::ClientTokenAnswer>(body);   // none: unreadable
//   auto refusal = oauth::read_refusal<oauth::ClientTokenRefusal>(body); // all members empty when unreadable
//
// A body is one JSON value in UTF-8, surrounded by JSON white space only. An
// object's members are matched by exact name; unknown members are skipped; a
// known member that occurs twice, or has another type, makes the body
// unreadable. An integer is a JSON number without fraction or exponent within
// 64 signed bits (3600.0 and "3600" are not). An array is read by position;
// trailing members may be left off only when they are empty by default (or the
// control plane's `expires_at`). Optional members read null as absent. The
// reader's own description of a failure is never shown: callers give their
// own sentence. Pure functions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/oauth/tokens.hpp"

namespace tarvo_ingest::oauth {

// The refresh-token grant's 2xx answer; every member optional.
struct RefreshTokenAnswer {
  std::optional<std::string> access_token;
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
};
struct RefreshTokenRefusal {
  std::string error;
  std::string error_description;
};

// The client-credentials grant's 2xx answer; both members required.
struct ClientTokenAnswer {
  std::string access_token;
  std::int64_t expires_in = 0;
};
struct ClientTokenRefusal {
  std::string error;
  std::string error_description;
};

// The sign-in service's token route.
struct SignInTokenAnswer {
  std::string access_token;   // required
  std::string refresh_token;  // empty by default
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> token_secret;
};
struct SignInTokenRefusal {
  std::string error;
  std::string message;
};

// The sign-in service's signing route.
struct SignAnswer {
  std::string authorization;
};

// The control plane's token service.
struct ControlPlaneAnswer {
  // The `credentials` object as compact JSON text, members in the order they came.
  std::string credentials;
  std::optional<Instant> expires_at;
};

template <class T>
std::optional<T> read_answer(std::string_view body);
template <class T>
T read_refusal(std::string_view body);

}  // namespace tarvo_ingest::oauth
