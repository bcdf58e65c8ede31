// Fuzz target: the kit's sign-in routes, client-credentials endpoint and
// OpenID Connect sign-in as its router reads them: an authorize query, a
// token step's JSON body, a token request's form body and Basic header, and
// the OpenID Connect authorize query, sign-in form with its cookie and
// token form, the service-account token form with its JWT assertion, and
// the sign step of a signing (OAuth 1.0a) sign-in with the
// OAuth header of a provider call. The input is "METHOD TARGET", header
// lines "name: value", a blank line and the body; a first line that begins
// with "basic " reads the client pair from Basic authorization, one that
// begins with "sign " uses the signing sign-in.
#include "fuzz/target.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/kit.hpp"
#include "rt/http_server.hpp"
#include "testkit/serve/server.hpp"

namespace {

using namespace tarvo_testkit;

constexpr std::string_view kSheet = R"(
provider: fuzzco
docs: d
hosts: [api.fuzz.test]
sign_in: {service: fuzzco, token_prefix: fz_, expires_in: 60, refresh: ROTATE}
auth:
  refused: {status: 401, message: "bad {{ token }}"}
  client_credentials:
    post: /oauth/token
    docs: d
    expires_in: 60
    answer: {token_type: Bearer}
    refused: {status: 401, body: {error: invalid_client}}
    basic: BASIC
  oidc_signin:
    authorize: /oidc/authorize
    signin: /oidc/signin
    token: /oidc/token
    docs: d
    cookie: SID
    user: username
    password: password
    expires_in: 60
    signed_in: {redirectUrl: "{{ redirect }}"}
    refused: {status: 200, body: {success: false}}
    grant_refused: {status: 400, body: {error: invalid_grant}}
    id_token_bearer: true
  service_account:
    post: /sa/token
    docs: d
    audience: https://oauth2.googleapis.com/token
    scopes: [https://www.googleapis.com/auth/bigquery]
    project: fuzz-project
    expires_in: 3599
    refused: {status: 400, body: {error: invalid_grant, error_description: Invalid JWT Signature.}}
    expired: {status: 400, body: {error: invalid_grant, error_description: Invalid JWT.}}
errors: {body: {error: "{{ message }}"}, unknown_params: refuse}
endpoints:
  me: {get: /me, docs: d, kind: object, fixture: me}
)";

sheet::Sheet read_sheet(bool basic, std::string_view refresh, bool signing = false) {
  std::string text(kSheet);
  if (signing) {
    text.replace(text.find("refresh: ROTATE}"), 16, "refresh: ROTATE, signing: true}");
    text.replace(text.find("  refused:"), 0, "  header: Authorization\n  schemes: [OAuth]\n");
  }
  text.replace(text.find("BASIC"), 5, basic ? "true" : "false");
  text.replace(text.find("ROTATE"), 6, refresh);
  return fuzz::kit::read_sheet(text);
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  bool basic = input.starts_with("basic ");
  if (basic) input.remove_prefix(6);
  bool signing = !basic && input.starts_with("sign ");
  if (signing) input.remove_prefix(5);
  static const sheet::Sheet sheets[] = {read_sheet(false, "rotate"), read_sheet(true, "keep"),
                                        read_sheet(false, "refuse"), read_sheet(false, "keep", true)};
  const sheet::Sheet& sheet = sheets[signing ? 3 : basic ? 1 : input.size() % 2 ? 2 : 0];

  // The sign-in routes answer only requests addressed to the kit.
  auto request = fuzz::kit::read_request(input, {{"Host", "127.0.0.1:8080"}});

  records::Records records("UTC", nullptr, 2, {1767225600, 0});
  records.insert("me", records::Fixture::single({{"id", "u1"}}));
  auto shared = std::make_shared<serve::Shared>(sheet, rules::RulesFile{}, std::move(records));
  auto client = shared->issue_client();
  auto account = shared->issue_oidc_account();
  // One key for every run: making one takes a while.
  static const auto service = tarvo_testkit::service_account::issue("fuzzco", "fuzz-project", 1);
  if (service) shared->with_state([&](serve::KitState& s) { s.service_accounts.push_back(*service); });
  shared->with_state([](serve::KitState& s) { return s.sign_in.issue(); });
  // The same request twice: a code or refresh token the first one used up
  // is refused the second time.
  for (int i = 0; i < 2; ++i) {
    auto response = fuzz::kit::answer(*shared, request);
    volatile std::size_t size = response.body.size() + response.status + client.first.size() + account.first.size();
    (void)size;
  }
}
