// exchange_fixture.hpp: an exchange client toward a fake provider on 127.0.0.1.
//
//   test_support::ExchangeFixture x;                          // plain http, allowed toward the fake only
//   x.provider.script([](const Call&) { return Reply::json(200, "{...}"); });
//   auto tokens = test_support::run(x.runtime, oauth::client_token(x.client, x.url("/token"), …));
//   x.clock->advance(60s);                                    // the time expiry instants are taken on
#pragma once
#include <memory>
#include <string>

#include "fake_provider.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/http/url.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "test_clock.hpp"

namespace test_support {

struct ExchangeFixture {
  explicit ExchangeFixture(const TestAuthority* tls = nullptr);

  rt::Runtime& runtime;
  FakeProvider provider;
  std::shared_ptr<TestClock> clock;
  tarvo_ingest::oauth::ExchangeClient client;

  tarvo_ingest::http::Url url(std::string_view path) const;
  tarvo_ingest::oauth::Instant now() const { return client.now(); }
};

}  // namespace test_support
