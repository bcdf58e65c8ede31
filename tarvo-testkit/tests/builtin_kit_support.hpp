// builtin_kit_support.hpp: a built-in connector's test against a kit that
// plays its provider, for the tests of one connector's faults.
//
//   auto test = builtin::test("serpapi", {{"queries", "shoes"}}, "yahoo");  // the kit in serpapi/yahoo/
//   auto result = support::run_test(std::move(test));
//   builtin::sent(result->runs[0].calls, "search");   // each call's query parameters
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_test_support.hpp"
#include "ingest/catalog/catalog.hpp"

namespace builtin {

using Rows = std::map<std::string, std::uint64_t>;
using Params = std::vector<std::pair<std::string, std::string>>;

inline std::filesystem::path fixtures(const std::string& name) {
  const char* src = std::getenv("TARVO_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/builtin" / name;
}

// A day as "YYYY-MM-DD", so many days before today (UTC).
inline std::string days_ago(int days) {
  auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(days);
  return date::format("%F", std::chrono::sys_days(day));
}

// The built-in connector's test with these settings, against the kit in its
// fixtures folder, or in a folder of its own inside it (`kit`).
inline tarvo_testkit::ConnectorTest test(const std::string& name, nlohmann::ordered_json config,
                                         const std::string& kit = "") {
  tarvo_testkit::ConnectorTest t;
  t.fixtures = kit.empty() ? fixtures(name) : fixtures(name) / kit;
  for (const auto& b : tarvo_ingest::catalog::builtin_connectors()) {
    if (b.name != name) continue;
    auto m = tarvo_ingest::manifest::Manifest::parse(b.text);
    EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error().text());
    if (m) t.connector = std::make_shared<const tarvo_ingest::manifest::Manifest>(std::move(*m));
  }
  EXPECT_TRUE(t.connector) << name << " is not built in";
  if (!t.connector) t.connector = std::make_shared<const tarvo_ingest::manifest::Manifest>();
  t.config = std::make_shared<const nlohmann::ordered_json>(std::move(config));
  t.clock = std::make_shared<support::SkippingClock>();
  t.builtin = true;
  return t;
}

inline void expect_clean(const std::string& what, const tarvo_testkit::ConnectorTestResult& r) {
  EXPECT_TRUE(r.fit_problems.empty()) << what << testing::PrintToString(r.fit_problems);
  EXPECT_TRUE(r.check_ok()) << what << ": " << r.check_error.value_or("");
  EXPECT_TRUE(r.violations.empty()) << what << testing::PrintToString(r.violations);
  for (const auto& run : r.runs) EXPECT_TRUE(run.ok()) << what << ": " << run.error.value_or("");
}

// A run whose provider refused the sign-in: no violation, and the check and
// the one sync both end with the connector's sentence.
inline void expect_refused_with(const tarvo_testkit::ConnectorTestResult& r, const std::string& sentence) {
  EXPECT_TRUE(r.violations.empty()) << testing::PrintToString(r.violations);
  EXPECT_EQ(r.check_error, sentence);
  ASSERT_EQ(r.runs.size(), 1u);
  ASSERT_TRUE(r.runs[0].error);
  EXPECT_TRUE(r.runs[0].error->ends_with(": " + sentence)) << *r.runs[0].error;
}

// How many calls of a sync the kit answered with this status.
inline std::size_t answered_with(const tarvo_testkit::SyncReport& run, std::uint16_t status) {
  std::size_t n = 0;
  for (const auto& call : run.calls) n += call.status == status;
  return n;
}

// The query parameters of each call the kit answered for an endpoint.
inline std::vector<Params> sent(const std::vector<tarvo_testkit::calls::Call>& calls, const std::string& endpoint) {
  std::vector<Params> out;
  for (const auto& c : calls) {
    if (c.endpoint == std::optional<std::string>(endpoint)) out.push_back(c.params);
  }
  return out;
}

inline std::optional<std::string> param(const Params& params, const std::string& name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace builtin
