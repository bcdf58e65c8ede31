// fake_oidc.hpp: a loopback OpenID Connect server that expects a person at a
// login form: an authorize page that sets a session cookie, a login form that
// needs it, and a token endpoint.
//
//   test_support::FakeOidc oidc({.user = "ana", .password = "pw"});
//   oidc.authorize_url();   // "http://127.0.0.1:<port>/authorize"
//   oidc.signin_url();      // "http://127.0.0.1:<port>/login"
//   oidc.token_url();       // "http://127.0.0.1:<port>/token"
//   oidc.signin_url("localhost");   // the same form under another host name
//
// GET /authorize checks the PKCE method (S256) and answers 302 to /login with
// the cookies "sid=<n>; Path=/; HttpOnly" and "pref=1; Path=/elsewhere".
// POST /login wants the form pairs `username` and `password` of the options
// and the cookie sid of an open session; then it answers 302 to the redirect
// URI with `code`. Without the session: 401 {"message": "No session"}; with
// other login details: 401 {"message": "Invalid credentials"}.
// POST /token takes the authorization_code grant (code, code_verifier and
// redirect_uri must match) and the refresh_token grant; a refused grant is
// 400 {"error": "invalid_grant"}. Issued texts: "oidc-access-<n>",
// "oidc-id-<n>", "oidc-refresh-<n>". Threads: any member from any thread.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_provider.hpp"

namespace test_support {

struct OidcOptions {
  std::string user = "ana";
  std::string password = "secret-password";
  std::int64_t expires_in = 3600;
  // Whether the token endpoint rotates refresh tokens.
  bool rotate = false;
};

class FakeOidc {
 public:
  explicit FakeOidc(OidcOptions options = {}, const TestAuthority* tls = nullptr);
  std::string authorize_url(const std::string& host = "127.0.0.1") const;
  std::string signin_url(const std::string& host = "127.0.0.1") const;
  std::string token_url(const std::string& host = "127.0.0.1") const;
  FakeProvider& provider() { return provider_; }
  std::vector<Call> calls() const { return provider_.calls(); }
  // A refresh token the server now accepts.
  std::string grant();
  std::size_t sign_ins() const;

 private:
  std::string url(const std::string& host, std::string_view path) const;
  Reply authorize(const Call& c);
  Reply login(const Call& c);
  Reply token(const Call& c);

  OidcOptions options_;
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::size_t sign_ins_ = 0;
  std::map<std::string, std::string> sessions_;  // sid -> code challenge
  struct Code {
    std::string challenge;
    std::string redirect_uri;
  };
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> session_redirects_;  // sid -> redirect URI
  std::set<std::string> refresh_;
  FakeProvider provider_;
};

}  // namespace test_support
