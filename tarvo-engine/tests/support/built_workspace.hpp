// support/built_workspace.hpp: a served engine whose tables are built the way
// a user gets them: a CSV file uploaded and synced through the sources
// routes, its raw table mapped as Events so that the event upkeep builds
// models.events, and a WooCommerce shop synced from the connector test kit.
// Hand-written DuckDB SQL runs over the same warehouse, so a test can hold
// the engine's answer against the answer of the same question.
//
//   class MyTest : public test::BuiltWorkspace { … };
//   open({{"time_zone", "America/New_York"}});
//   auto source = add_csv_source(test::kBuiltEventsCsv);
//   map_events(source);
//   auto rows = hand("SELECT count(*) FROM models.events");   // {"18"}
//
// One engine per test; the helpers fail the test (and give empty values)
// when a step does not come out as a user would see it succeed.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "served_fixture.hpp"

namespace tarvo_testkit {
class Kit;
}

namespace test {

// The event rows a user uploads: a few days of March 2024 and of November
// 2024, across both New York clock changes, several users (some rows with
// an anonymous id alone), a plan that is free, pro or missing, a country,
// an age and a money value with cents.
extern const std::string kBuiltEventsCsv;
// The same rows and three later ones, as a second upload sends them.
extern const std::string kBuiltEventsCsvLater;

class BuiltWorkspace : public ServedFixture {
 protected:
  BuiltWorkspace();
  ~BuiltWorkspace() override;
  void TearDown() override;

  // Starts the engine with `settings` stored and serves it; with `shop`, the
  // connector test kit's WooCommerce shop is started first and the engine
  // sent to it.
  void open(std::map<std::string, std::string> settings = {}, bool shop = false);

  // Adds a CSV source (with `name` when one is given, its table named
  // `table`), uploads `csv` and syncs it; gives the source's id.
  std::string add_csv_source(const std::string& csv, const std::string& name = {}, const std::string& table = "events");
  // Uploads `csv` to the source again and syncs it.
  void sync_csv(const std::string& source, const std::string& csv);
  // The name of the source's one raw table, as its mapping page lists it.
  std::string raw_table(const std::string& source);
  // Maps the source's one raw table as Events (user_id, properties as every
  // column, value), or with `columns` (each mapped field and the column it
  // reads) where they are given; gives the mapping's id.
  std::string map_events(const std::string& source, const std::map<std::string, std::string>& columns = {});
  // Maps the source's one raw table as ad data named `name`, reading the
  // columns of an ad file (date, platform, account, campaign_id, campaign,
  // ad_id, ad, impressions, clicks, spend, revenue, conversions, currency),
  // with each of `more` (field and column) besides; gives the mapping's id.
  std::string map_ads(const std::string& source, const std::string& name,
                      const std::map<std::string, std::string>& more = {});
  // Adds the kit's WooCommerce shop and syncs it; gives the source's id,
  // and puts the id of its first sync's job in `sync_job` when given.
  std::string add_shop(std::string* sync_job = nullptr);
  // The level and message of each event of a job.
  std::vector<std::string> job_lines(const std::string& job);

  // The rows of a hand-written query over the same warehouse, each row its
  // values as DuckDB casts them to text, joined by "|" (NULL for a null).
  std::vector<std::string> hand(const std::string& sql);
  // The one value of a hand-written query ("" when it has no row).
  std::string hand_one(const std::string& sql);

  std::unique_ptr<tarvo_testkit::Kit> kit;
};

}  // namespace test
