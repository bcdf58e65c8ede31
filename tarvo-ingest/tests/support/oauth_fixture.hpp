// oauth_fixture.hpp: the pieces of sign-in tests: an exchange client over
// loopback fakes, and the check that no secret reached a log line.
//
//   auto client = test_support::exchange_client(fake.base_url());   // plain http toward the fake only
//   auto https_only = test_support::exchange_client(std::nullopt);  // an ordinary run: https only
//   slog::Capture logs;  …  test_support::expect_no_secret(logs, {"access-1", "refresh-1"});
//
// The client's clock is a TestClock that stands still, so expiry instants
// can be compared exactly with client.now().
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/http/transport.hpp"
#include "ingest/http/url.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "slog/slog.hpp"
#include "test_clock.hpp"

namespace test_support {

inline tarvo_ingest::oauth::ExchangeClient exchange_client(const std::optional<std::string>& plain_origin) {
  tarvo_ingest::oauth::ExchangeClient client;
  client.runtime = &runtime();
  client.transport = tarvo_ingest::http::Transport::create(runtime(), {.public_only = false});
  if (plain_origin) client.plain_http_origin = tarvo_ingest::http::parse_url(*plain_origin);
  auto clock = std::make_shared<TestClock>();
  clock->freeze(true);
  client.clock = clock;
  return client;
}

// Fails the test for every captured line that holds one of the secrets.
inline void expect_no_secret(const slog::Capture& logs, const std::vector<std::string>& secrets) {
  for (const auto& record : logs.records()) {
    for (const auto& secret : secrets) {
      if (secret.empty()) continue;
      EXPECT_EQ(record.line.find(secret), std::string::npos) << "a log line holds a secret: " << record.line;
    }
  }
}

}  // namespace test_support
