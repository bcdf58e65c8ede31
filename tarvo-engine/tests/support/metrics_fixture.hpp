// support/metrics_fixture.hpp: a fresh control database and an in-memory
// warehouse made by the test's SQL, wired together as the metric
// operations' environment.
//
//   void SetUp() override {
//     MetricsFixture::SetUp();
//     open_warehouse(kWarehouse);
//     env_.now = [] { return control::test::utc(2025, 3, 16, 12); };
//   }
#pragma once
#include <memory>
#include <string>

#include "duck/duck.hpp"
#include "engine/metrics/operations.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::metrics::test {

class MetricsFixture : public control::test::ControlFixture {
 protected:
  // Opens the warehouse with `sql` run on it (a failure fails the test) and
  // points the environment at the control database and at readers of it.
  void open_warehouse(const std::string& sql);

  std::shared_ptr<duck::Database> warehouse_;
  MetricsEnv env_;
};

}  // namespace tarvo_engine::metrics::test
