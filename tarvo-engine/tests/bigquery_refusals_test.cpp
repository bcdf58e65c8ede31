// What the BigQuery client's refusals show of what it sent: a loopback
// BigQuery and token endpoint that quote the request back in their refusals,
// as a proxy's error page or a verbose gateway does. The access token, the
// signed grant it was exchanged for stay out of every error text.
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/destinations/bigquery.hpp"
#include "fake_provider.hpp"
#include "google_token_endpoint.hpp"
#include "ingest/http/transport.hpp"
#include "rt/runtime.hpp"
#include "test_clock.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace bigquery = tarvo_engine::destinations::bigquery;
using test_support::Call;
using test_support::Reply;

constexpr const char* kToken = "ya29.a0Af-secret-access-token";

// The assertion of a JWT-bearer grant's form body.
std::string assertion_of(const Call& c) {
  const std::string name = "assertion=";
  auto at = c.body.find(name);
  if (at == std::string::npos) return "";
  auto end = c.body.find('&', at);
  return c.body.substr(at + name.size(), end == std::string::npos ? std::string::npos : end - at - name.size());
}

class BigQueryRefusals : public testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*rt::Runtime::create({.workers = 2, .blocking_threads = 1}));
    link_ = bigquery::Link{.runtime = runtime_.get(),
                           .transport = tarvo_ingest::http::Transport::create(*runtime_, {.public_only = false}),
                           .api_root = provider_.base_url()};
  }
  void TearDown() override { runtime_->shutdown(); }

  std::string error_of_query() {
    auto r = test_support::run(
        *runtime_, bigquery::query_rows(link_, {{"project_id", "p"}}, {{"service_account_json", account_.key_json()}},
                                        {.sql = "SELECT 1"}));
    if (r) return "(answered)";
    const auto* e = std::get_if<bigquery::ConnectorError>(&r.error());
    return e ? e->display() : "(too large)";
  }
  std::string sent_assertion() {
    std::lock_guard l(mutex_);
    return assertion_;
  }

  std::unique_ptr<rt::Runtime> runtime_;
  test_support::TestServiceAccount account_;
  test_support::FakeProvider provider_;
  std::mutex mutex_;
  std::string assertion_;
  bigquery::Link link_;
};

TEST_F(BigQueryRefusals, AnAnswerQuotingTheAccessTokenShowsItHidden) {
  // Each refusal quotes the Authorization header it was sent.
  struct Case {
    const char* name;
    int status;
    bool json;
    const char* lead;
  } cases[] = {
      {"a 401 in BigQuery's JSON", 401, true, "Access denied. Make sure the service account has the"},
      {"a 400 in BigQuery's JSON", 400, true, "BigQuery refused the request: "},
      {"a 502 page of a proxy", 502, false, "BigQuery returned 502: "},
      {"a 429 page of a proxy", 429, false, "BigQuery's limits for the project are used up for now."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.script([&c](const Call& call) {
      if (call.path == "/token") return Reply::json(200, Json{{"access_token", kToken}, {"expires_in", 3599}}.dump());
      const std::string echoed = "Request had Authorization: " + call.header("Authorization") + " (refused)";
      if (!c.json) return Reply{.status = c.status, .headers = {{"Content-Type", "text/plain"}}, .body = echoed};
      return Reply::json(c.status, Json{{"error", {{"code", c.status}, {"message", echoed}}}}.dump());
    });
    const std::string error = error_of_query();
    EXPECT_NE(error.find(c.lead), std::string::npos) << error;
    EXPECT_EQ(error.find(kToken), std::string::npos) << error;
    EXPECT_EQ(error.find("secret-access-token"), std::string::npos) << error;
    EXPECT_NE(error.find("Bearer [redacted] (refused)"), std::string::npos) << error;
  }
}

TEST_F(BigQueryRefusals, ATokenRefusalQuotingTheGrantShowsTheAssertionHidden) {
  struct Case {
    const char* name;
    int status;
    const char* lead;
  } cases[] = {
      {"a 400", 400, "Google refused the service account key: "},
      {"a 503", 503, "Google sign-in returned 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.script([this, &c](const Call& call) {
      const std::string sent = assertion_of(call);
      {
        std::lock_guard l(mutex_);
        assertion_ = sent;
      }
      return Reply::json(c.status, Json{{"error", "invalid_grant"},
                                        {"error_description", "assertion " + sent + " is not valid (refused)"}}
                                       .dump());
    });
    const std::string error = error_of_query();
    const std::string assertion = sent_assertion();
    ASSERT_FALSE(assertion.empty());
    EXPECT_NE(error.find(c.lead), std::string::npos) << error;
    EXPECT_EQ(error.find(assertion), std::string::npos) << error;
    // Not even its signature, the part only the key could make.
    EXPECT_EQ(error.find(assertion.substr(assertion.rfind('.') + 1)), std::string::npos) << error;
    EXPECT_NE(error.find("assertion [redacted] is not valid (refused)"), std::string::npos) << error;
  }
}

}  // namespace
