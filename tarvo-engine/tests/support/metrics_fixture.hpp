// support/metrics_fixture.hpp: a fresh control database and an in-memory
// warehouse made by the test's SQL, wired together as the metric
// operations' environment, and the small Events table the metric tests share.
//
//   void SetUp() override {
//     MetricsFixture::SetUp();
//     open_warehouse(kWarehouse);
//     env_.now = [] { return control::test::utc(2025, 3, 16, 12); };
//   }
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "duck/duck.hpp"
#include "engine/metrics/operations.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::metrics::test {

// The schema models (if it is not there yet) and models.events with seven
// events of 2025 at 12:00 UTC: three signups (1 and 2 March) and four
// purchases (20 February; 2, 5 and 10 March, worth 100, 50 and 30, two of
// them from the US).
extern const char* const kSevenEvents;

class MetricsFixture : public control::test::ControlFixture {
 protected:
  // Opens the warehouse with `sql` run on it (a failure fails the test) and
  // points the environment at the control database and at readers of it,
  // on a machine that runs in UTC.
  void open_warehouse(const std::string& sql);

  // The first cell of a hand-written one-column statement over the
  // warehouse, as a number (none for NULL); a failing statement fails the
  // test.
  std::optional<double> hand(const std::string& sql);

  // Sets the workspace's time_zone setting (none: cleared) and the zone the
  // machine runs in (none: it cannot be read).
  void place(const std::optional<std::string>& setting, const std::optional<std::string>& machine);

  std::shared_ptr<duck::Database> warehouse_;
  MetricsEnv env_;
};

}  // namespace tarvo_engine::metrics::test
