#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/bigquery/service_account_key.hpp"
#include "support/google_token_endpoint.hpp"

namespace {

using tarvo_ingest::bigquery::ServiceAccountKey;
using tarvo_ingest::error::ErrorKind;
using Json = nlohmann::ordered_json;

const test_support::TestServiceAccount& account() {
  static test_support::TestServiceAccount a;
  return a;
}

std::string key_with(const std::function<void(Json&)>& change) {
  Json key = Json::parse(account().key_json());
  change(key);
  return key.dump();
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(BigqueryServiceAccountKey, ParsesGooglesKeyFile) {
  auto key = ServiceAccountKey::parse(account().key_json());
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->client_email(), account().client_email());
  EXPECT_EQ(key->project_id(), "project-1");
  // Lines ending in CRLF read like lines ending in LF.
  auto crlf = ServiceAccountKey::parse(
      key_with([](Json& k) { k["private_key"] = replace_all(k["private_key"].get<std::string>(), "\n", "\r\n"); }));
  ASSERT_TRUE(crlf) << crlf.error().message;
  EXPECT_EQ(crlf->key_der(), key->key_der());
}

TEST(BigqueryServiceAccountKey, RefusesKeysThatCannotWork) {
  const std::string pem = account().private_key_pem();
  std::string body = pem.substr(pem.find('\n') + 1);
  body = body.substr(0, body.find("-----"));
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"{", "Service account JSON is not valid JSON."},
      {key_with([](Json& k) { k["type"] = "authorized_user"; }),
       "Service account JSON must have type \"service_account\"."},
      {key_with([](Json& k) { k.erase("type"); }), "Service account JSON must have type \"service_account\"."},
      {"[]", "Service account JSON must have type \"service_account\"."},
      {key_with([](Json& k) { k["client_email"] = ""; }),
       "Service account JSON is missing required fields (project_id, private_key, client_email)."},
      {key_with([](Json& k) { k.erase("project_id"); }),
       "Service account JSON is missing required fields (project_id, private_key, client_email)."},
      {key_with([](Json& k) { k["private_key"] = 5; }),
       "Service account JSON is missing required fields (project_id, private_key, client_email)."},
      {key_with([&](Json& k) { k["private_key"] = account().pkcs1_pem(); }),
       "The private_key in the service account JSON could not be read."},
      // Base64 whose length needs "=" it lacks.
      {key_with([&](Json& k) {
         k["private_key"] =
             "-----BEGIN PRIVATE KEY-----\n" + body.substr(0, body.size() - 2) + "\n-----END PRIVATE KEY-----\n";
       }),
       "The private_key in the service account JSON could not be read."},
      {key_with(
           [](Json& k) { k["private_key"] = "-----BEGIN PRIVATE KEY-----\nnot*base64\n-----END PRIVATE KEY-----"; }),
       "The private_key in the service account JSON could not be read."},
      {key_with([](Json& k) { k["private_key"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"; }),
       "The private_key in the service account JSON could not be read."},
  };
  for (const auto& c : cases) {
    auto key = ServiceAccountKey::parse(c.text);
    ASSERT_FALSE(key) << c.message;
    EXPECT_EQ(key.error().message, c.message);
    EXPECT_EQ(key.error().kind, ErrorKind::Credential);
    EXPECT_EQ(key.error().message.find("PRIVATE"), std::string::npos);
  }
}

TEST(BigqueryServiceAccountKey, ReadsUpToItsSizeBound) {
  std::string key = account().key_json();
  key.pop_back();  // the closing brace
  std::string exact = key + ",\"pad\":\"" + std::string(131'072 - key.size() - 10, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 131'072u);
  EXPECT_TRUE(ServiceAccountKey::parse(exact));
  auto over = ServiceAccountKey::parse(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Service account JSON is too large.");
  EXPECT_EQ(ServiceAccountKey::parse(std::string(131'073, '{')).error().message, "Service account JSON is too large.");
}

TEST(BigqueryServiceAccountKey, SignsRs256AssertionsInTheirOrder) {
  auto key = ServiceAccountKey::parse(account().key_json());
  ASSERT_TRUE(key);
  auto jwt =
      key->assertion("https://www.googleapis.com/auth/bigquery.readonly", "https://aud.test/token", 1'700'000'000);
  ASSERT_TRUE(jwt) << jwt.error().message;
  EXPECT_TRUE(account().verifies(*jwt));
  EXPECT_EQ(test_support::jwt_part(*jwt, 0)->dump(), R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(test_support::jwt_part(*jwt, 1)->dump(),
            R"({"iss":")" + account().client_email() +
                R"(","scope":"https://www.googleapis.com/auth/bigquery.readonly","aud":"https://aud.test/token",)"
                R"("iat":1700000000,"exp":1700003600})");
  EXPECT_EQ(jwt->find('='), std::string::npos);
  EXPECT_EQ(jwt->find('+'), std::string::npos);
  // The signature is as long as the 2048-bit modulus.
  EXPECT_EQ(test_support::base64url_decode(jwt->substr(jwt->rfind('.') + 1))->size(), 256u);
}

}  // namespace
