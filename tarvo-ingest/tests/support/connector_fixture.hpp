// connector_fixture.hpp: a connector run's HTTP client over a fake provider.
//
//   test_support::FakeProvider provider;
//   test_support::ConnectorFixture f("hosts: [api.example.test]\nhttp: {base_url: 'https://api.example.test'}\n",
//                                    provider.base_url());
//   auto reply = test_support::run(f.runtime, f.client.send(context, build, {}, false, true));
//
// The manifest text is completed with `connector: shop`, `version: 1` and
// `display_name: Shop` unless it gives them. The run goes to the override
// base address given (the fake provider), so requests reach 127.0.0.1 only.
// The limiter and the waits run on a TestClock; the usage store is in memory.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/template/templates.hpp"
#include "test_clock.hpp"

namespace test_support {

// A usage store held in memory, with a count of saves.
class MemoryUsageStore final : public tarvo_ingest::limits::UsageStore {
 public:
  std::optional<nlohmann::ordered_json> load(const std::string& key) override;
  void save(const std::string& key, const nlohmann::ordered_json& value) override;
  std::optional<nlohmann::ordered_json> saved(const std::string& key) const;
  void put(const std::string& key, nlohmann::ordered_json value);
  std::size_t saves() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::ordered_json> values_;
  std::size_t saves_ = 0;
};

tarvo_ingest::manifest::Manifest manifest(std::string_view yaml);

struct ConnectorFixture {
  ConnectorFixture(std::string_view manifest_yaml, std::optional<std::string> override_base,
                   std::size_t in_flight = 32);
  // Over a manifest already read, such as a built-in destination file's.
  ConnectorFixture(tarvo_ingest::manifest::Manifest read, std::optional<std::string> override_base,
                   std::size_t in_flight = 32);

  rt::Runtime& runtime;
  std::shared_ptr<TestClock> clock;
  tarvo_ingest::manifest::Manifest manifest;
  tarvo_ingest::template_::Templates templates;
  tarvo_ingest::http::Counters counters;
  std::shared_ptr<MemoryUsageStore> store;
  std::shared_ptr<tarvo_ingest::limits::Limiter> limiter;
  std::shared_ptr<std::atomic<bool>> cancel;
  tarvo_ingest::limits::JobLimits limits;
  tarvo_ingest::http::Client client;
};

}  // namespace test_support

namespace test_support {

// A request section read from its YAML text ("{url: /v1/items, budget: api}").
tarvo_ingest::manifest::RequestSpec decode_request(std::string_view yaml);

}  // namespace test_support
