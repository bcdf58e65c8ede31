// google_token_endpoint.hpp: a service-account key made at test time, and a
// Google-style token endpoint on 127.0.0.1 that checks the JWT-bearer grant.
//
//   test_support::TestServiceAccount account;               // a fresh RSA key, PKCS#8
//   auto key = bigquery::ServiceAccountKey::parse(account.key_json());
//   test_support::GoogleTokenEndpoint google;               // plain http; or (&authority) for https
//   google.answer(test_support::Reply::json(200, R"({"access_token":"ya29","expires_in":3599})"));
//   google.assertions();   // the claims of every assertion whose RS256 signature held
//
// A request whose grant type is not the JWT bearer, whose assertion does not
// verify with the account's public key or names another audience is answered
// 400 {"error":"invalid_grant"}. No key is ever written to disk.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_provider.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace test_support {

class TestServiceAccount {
 public:
  explicit TestServiceAccount(std::string client_email = "sync@project-1.iam.gserviceaccount.com");
  ~TestServiceAccount();
  TestServiceAccount(const TestServiceAccount&) = delete;
  TestServiceAccount& operator=(const TestServiceAccount&) = delete;

  // Google's key file form: type, project_id, private_key (PEM), client_email.
  std::string key_json() const;
  const std::string& private_key_pem() const { return pem_; }
  // The same key in the PKCS#1 form ("BEGIN RSA PRIVATE KEY").
  std::string pkcs1_pem() const;
  const std::string& client_email() const { return email_; }
  // Whether `jwt` is header.claims.signature signed RS256 by this key.
  bool verifies(std::string_view jwt) const;

 private:
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
  std::string email_;
};

// The JSON of a JWT part in base64url; none when it does not decode.
std::optional<nlohmann::ordered_json> jwt_part(std::string_view jwt, int index);
// The raw bytes of a JWT part in base64url.
std::optional<std::string> base64url_decode(std::string_view text);

class GoogleTokenEndpoint {
 public:
  // The audience every assertion must name.
  static constexpr const char* kAudience = "https://oauth2.googleapis.com/token";

  explicit GoogleTokenEndpoint(const TestServiceAccount& account, const class TestAuthority* tls = nullptr);
  std::string token_url() const { return provider_.base_url() + "/token"; }
  // The answer to a request whose assertion holds (default: a token for an hour).
  void answer(Reply reply);
  std::vector<nlohmann::ordered_json> assertions() const;
  FakeProvider& provider() { return provider_; }

 private:
  const TestServiceAccount& account_;
  mutable std::mutex mutex_;
  Reply reply_ = Reply::json(200, R"({"access_token":"ya29.test","expires_in":3599,"token_type":"Bearer"})");
  std::vector<nlohmann::ordered_json> assertions_;
  FakeProvider provider_;
};

}  // namespace test_support
