#include "exchange_fixture.hpp"

#include "test_authority.hpp"

namespace test_support {

namespace {

std::shared_ptr<tarvo_ingest::http::Transport> transport_for(rt::Runtime& rt, const TestAuthority* tls) {
  if (tls) tarvo_ingest::http::trust_test_authority(tls->ca_file());
  auto t = tarvo_ingest::http::Transport::create(rt, {.public_only = false});
  if (tls) tarvo_ingest::http::trust_test_authority("");
  return t;
}

}  // namespace

ExchangeFixture::ExchangeFixture(const TestAuthority* tls)
    : runtime(test_support::runtime()), provider(tls), clock(std::make_shared<TestClock>()) {
  client.runtime = &runtime;
  client.transport = transport_for(runtime, tls);
  // Only a plain-http fake is an override origin: an https one needs none.
  if (!tls) client.plain_http_origin = tarvo_ingest::http::parse_url(provider.base_url());
  client.clock = clock;
}

tarvo_ingest::http::Url ExchangeFixture::url(std::string_view path) const {
  return *tarvo_ingest::http::parse_url(provider.base_url() + std::string(path));
}

}  // namespace test_support
