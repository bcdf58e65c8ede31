// testkit/service_account/service_account.hpp: Google service accounts as
// the kit issues them, and the JWT-bearer assertions it checks.
//
//   auto account = service_account::issue("bigquery", "kit-analytics", 1);   // a fresh RSA key
//   job.secret("service_account_json", account->key_json);                  // the key file a user pastes
//   auto email = service_account::verify(assertion, accounts, rule, now);     // or why Google refuses it
//
// Each issued account has a key of its own, made at the kit's start with
// OpenSSL: no key is written in a fixture. The kit keeps the public half to
// check signatures; the key file is handed to the job as a setup secret.
// An assertion is read as "Using OAuth 2.0 for Server to Server
// Applications" writes it: header {"alg":"RS256","typ":"JWT"}, claims iss
// (the account's email), scope (space-separated), aud, iat and exp (at most
// an hour apart), and an RS256 signature of the first two parts.
//
// Pure functions apart from `issue`, which reads the system's random
// source; all hold for any bytes and are safe from any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_testkit::service_account {

struct Account {
  std::string email;
  std::string key_id;
  std::string public_der;  // SubjectPublicKeyInfo
  std::string key_json;    // the key file: type, project_id, private_key_id, private_key, client_email, …
  std::string private_pem;
};

// A new account "{provider}-kit-sa-{n:04}@{project}.iam.gserviceaccount.com"
// with a 2048-bit RSA key; the text says what OpenSSL could not do.
std::expected<Account, std::string> issue(std::string_view provider, std::string_view project, std::uint64_t n);

// What an assertion must name.
struct Rule {
  std::string audience;
  std::vector<std::string> scopes;  // the scopes the provider grants
};

// Why an assertion is refused: it does not read as a JWT signed RS256, the
// account is none the kit issued or the signature is not its key's
// (Refused); iat and exp are not a short-lived window around now (Time); a
// scope is none the provider grants (Scope).
enum class Refusal : std::uint8_t { Refused, Time, Scope };

// The email of the account that signed the assertion, checked against the
// accounts' keys, the rule and `now` (Unix seconds).
std::expected<std::string, Refusal> verify(std::string_view assertion, std::span<const Account> accounts,
                                           const Rule& rule, std::int64_t now);

// Standard or URL-safe base64, padded or not; none when it does not read.
std::string from_base64url(std::string_view text, bool& ok);

}  // namespace tarvo_testkit::service_account
