#include "connector_fixture.hpp"

#include <gtest/gtest.h>

namespace test_support {

std::optional<nlohmann::ordered_json> MemoryUsageStore::load(const std::string& key) {
  std::lock_guard l(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryUsageStore::save(const std::string& key, const nlohmann::ordered_json& value) {
  std::lock_guard l(mutex_);
  values_[key] = value;
  ++saves_;
}

std::optional<nlohmann::ordered_json> MemoryUsageStore::saved(const std::string& key) const {
  std::lock_guard l(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryUsageStore::put(const std::string& key, nlohmann::ordered_json value) {
  std::lock_guard l(mutex_);
  values_[key] = std::move(value);
}

std::size_t MemoryUsageStore::saves() const {
  std::lock_guard l(mutex_);
  return saves_;
}

tarvo_ingest::manifest::Manifest manifest(std::string_view yaml) {
  std::string text(yaml);
  if (text.find("connector:") == std::string::npos) text = "connector: shop\n" + text;
  if (text.find("version:") == std::string::npos) text = "version: 1\n" + text;
  if (text.find("display_name:") == std::string::npos) text = "display_name: Shop\n" + text;
  if (text.find("setup:") == std::string::npos) text += "setup: {sections: [], fields: []}\n";
  if (text.find("streams:") == std::string::npos) text += "streams: {}\n";
  auto m = tarvo_ingest::manifest::Manifest::parse(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  return m ? std::move(*m) : tarvo_ingest::manifest::Manifest{};
}

ConnectorFixture::ConnectorFixture(std::string_view manifest_yaml, std::optional<std::string> override_base,
                                   std::size_t in_flight)
    : ConnectorFixture(test_support::manifest(manifest_yaml), std::move(override_base), in_flight) {}

ConnectorFixture::ConnectorFixture(tarvo_ingest::manifest::Manifest read, std::optional<std::string> override_base,
                                   std::size_t in_flight)
    : runtime(test_support::runtime()),
      clock(std::make_shared<TestClock>()),
      manifest(std::move(read)),
      store(std::make_shared<MemoryUsageStore>()),
      limiter(
          std::make_shared<tarvo_ingest::limits::Limiter>(in_flight, tarvo_ingest::limits::Limiter::Blocking{}, clock)),
      cancel(std::make_shared<std::atomic<bool>>(false)),
      limits(limiter, store, cancel, "src-1"),
      client{.manifest = manifest,
             .templates = templates,
             .counters = counters,
             .limits = limits,
             .runtime = runtime,
             .override_base = override_base ? tarvo_ingest::http::parse_url(*override_base) : std::nullopt} {
  client.transport = tarvo_ingest::http::Transport::create(runtime, {.public_only = !override_base});
}

}  // namespace test_support

#include "decode/decoder.hpp"
#include "ingest/manifest/yaml_node.hpp"

namespace test_support {

tarvo_ingest::manifest::RequestSpec decode_request(std::string_view yaml) {
  auto tree = tarvo_ingest::manifest::read_tree(yaml);
  EXPECT_TRUE(tree);
  if (!tree) return {};
  auto r = decode::from_node<tarvo_ingest::manifest::RequestSpec>(*tree, decode::Dialect::Tree);
  EXPECT_TRUE(r) << (r ? "" : r.error().problem_line());
  return r ? std::move(*r) : tarvo_ingest::manifest::RequestSpec{};
}

}  // namespace test_support
