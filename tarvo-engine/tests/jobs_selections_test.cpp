// The sync runner's selections over a source's streams and a run's results,
// and the provider usage kept across runs in the control database.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "connector_fixture.hpp"
#include "engine/jobs/selections.hpp"
#include "engine/jobs/usage_store.hpp"
#include "ingest/run/job.hpp"
#include "slog/slog.hpp"

namespace {

using namespace tarvo_engine::jobs;
using tarvo_ingest::run::ReadRange;
using tarvo_ingest::run::StreamResult;
using tarvo_ingest::template_::Instant;
using Json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

StreamResult result(std::string stream, std::optional<std::string> error = {},
                    std::optional<std::pair<std::int64_t, std::int64_t>> window = {}) {
  StreamResult r;
  r.stream = std::move(stream);
  if (error) r.error = tarvo_ingest::error::IngestError{.message = *error};
  if (window) r.read_range = ReadRange{Instant{window->first}, Instant{window->second}};
  return r;
}

TEST(StreamSelections, WrittenStreamsAreThoseWithRows) {
  auto stats = Json::parse(R"({"a":0,"b":5,"c":1.5,"d":-2,"e":"7","f":3})");
  EXPECT_EQ(written_streams(stats), (Names{"b", "f"}));
  EXPECT_EQ(written_streams(Json::object()), Names{});
}

TEST(StreamSelections, CleanUncleanAndErrorsFollowTheResults) {
  const std::vector<StreamResult> results{result("orders"), result("refunds", "Boom."), result("items", "First."),
                                          result("items", "Second."), result("refunds")};
  EXPECT_EQ(clean_streams(results), (Names{"orders", "refunds"}));
  EXPECT_EQ(errors_by_stream(results),
            (std::vector<std::pair<std::string, std::string>>{{"refunds", "Boom."}, {"items", "Second."}}));
  const Names asked{"items", "missing", "refunds", "orders"};
  EXPECT_EQ(unclean_among(asked, results), (Names{"items", "missing"}));
}

TEST(StreamSelections, CoveredPeriodSpansTheCleanWindowsOfTheNamedStreams) {
  const std::vector<StreamResult> results{result("a", {}, {{100, 200}}), result("b", {}, {{50, 150}}),
                                          result("c", "Boom.", {{0, 900}}), result("d"), result("e", {}, {{10, 20}})};
  EXPECT_EQ(covered_period(Names{"a", "b", "c"}, results), (Period{Instant{50}, Instant{200}}));
  EXPECT_EQ(covered_period(Names{"a"}, results), (Period{Instant{100}, Instant{200}}));
  EXPECT_EQ(covered_period(Names{"c", "d"}, results), std::nullopt);
}

const char* const kShop = R"(connector: shop
version: 1
display_name: Shop
hosts: [api.example.test]
http: {base_url: 'https://api.example.test'}
setup: {sections: [], fields: []}
streams:
  orders:
    display_name: Orders
    fetch_method: cursor_rest
    request: {url: /orders}
    records: {path: data}
    output: {schema: s/orders}
  order_lines:
    display_name: Order lines
    fetch_method: cursor_rest
    parent: {stream: orders, records: {path: data}}
    request: {url: '/orders/{{ parent.id }}/lines'}
    records: {path: data}
    output: {schema: s/lines}
  stats:
    display_name: Stats
    fetch_method: cursor_rest
    each: {from: {stream: orders, column: id}}
    request: {url: '/stats/{{ partition }}'}
    records: {path: data}
    output: {schema: s/stats}
)";

TEST(StreamSelections, ChildrenDisplayNamesAndDueStreams) {
  auto connector = test_support::manifest(kShop);
  EXPECT_EQ(children_in_list(Names{"orders", "order_lines", "stats"}, connector), (Names{"order_lines", "stats"}));
  EXPECT_EQ(children_in_list(Names{"order_lines", "unknown"}, connector), Names{}) << "their parent is not listed";

  const std::vector<StreamName> list{{"orders", "Orders"}, {"order_lines", "Order lines"}, {"stats", "Stats"}};
  EXPECT_EQ(display_names_of(Names{"stats", "orders"}, list), (Names{"Orders", "Stats"}));

  const auto now = std::chrono::system_clock::time_point{std::chrono::hours{1000}};
  using Plan = std::vector<std::pair<std::string, std::optional<std::chrono::system_clock::time_point>>>;
  const Plan plan{{"orders", now}, {"order_lines", now + std::chrono::seconds{1}}, {"stats", std::nullopt}};
  EXPECT_EQ(due_streams(Names{"stats", "order_lines", "orders", "other"}, plan, now), Names{"orders"});
}

// A run counts as having read something only through a stream that read:
// one driven by a stream that failed and so asked for nothing does not.
TEST(StreamSelections, AStreamWhoseDriverFailedAndAskedNothingReadNothing) {
  auto connector = test_support::manifest(kShop);
  auto asked = [](StreamResult r, std::uint64_t requests) {
    r.requests = requests;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<StreamResult> results;
    bool read;
  };
  const std::vector<Case> cases{
      {"the driving stream failed", {result("orders", "Boom."), asked(result("stats"), 0)}, false},
      {"its parent failed", {result("orders", "Boom."), asked(result("order_lines"), 0)}, false},
      {"it asked for the rows an earlier sync left", {result("orders", "Boom."), asked(result("stats"), 3)}, true},
      {"its driver read", {asked(result("orders"), 1), asked(result("stats"), 0)}, true},
      {"a stream driven by none", {asked(result("orders"), 0)}, true},
      {"a stream the connector no longer has", {result("orders", "Boom."), asked(result("gone"), 0)}, true},
      {"every stream failed", {result("orders", "Boom."), result("stats", "Boom.")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(any_stream_read(c.results, connector), c.read) << c.what;
}

class ProviderUsage : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
  }
};

TEST_F(ProviderUsage, SavedStateLoadsBackAndUnreadableTextIsNoState) {
  ControlUsage store(state_);
  EXPECT_EQ(store.load("shop"), std::nullopt);
  store.save("shop", Json::parse(R"({"hour":{"used":3}})"));
  store.save("shop", Json::parse(R"({"hour":{"used":4}})"));
  EXPECT_EQ(store.load("shop"), Json::parse(R"({"hour":{"used":4}})"));
  slog::Capture log;
  auto r = state_->control().with([](sqlite::Connection& c) {
    return c.exec("UPDATE provider_usage SET state = '{} trailing' WHERE id = 'shop'");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(store.load("shop"), std::nullopt);
  EXPECT_TRUE(log.messages().empty()) << "an unreadable state is no failure";
}

}  // namespace
