#include "support/metrics_fixture.hpp"

#include <gtest/gtest.h>

namespace tarvo_engine::metrics::test {

void MetricsFixture::open_warehouse(const std::string& sql) {
  warehouse_ = duck::Database::open(":memory:").value();
  auto c = duck::Connection::connect(warehouse_).value();
  ASSERT_TRUE(c.query(sql));
  env_.control = &db();
  env_.reader = [this] { return duck::Connection::connect(warehouse_); };
}

}  // namespace tarvo_engine::metrics::test
