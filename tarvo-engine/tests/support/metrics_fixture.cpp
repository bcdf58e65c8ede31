#include "support/metrics_fixture.hpp"

#include <gtest/gtest.h>

#include "engine/control/settings.hpp"
#include "engine/warehouse/warehouse.hpp"

namespace tarvo_engine::metrics::test {

const char* const kSevenEvents = R"sql(
CREATE SCHEMA IF NOT EXISTS models;
CREATE TABLE models.events (event_name VARCHAR, user_id VARCHAR, vuid VARCHAR, event_time TIMESTAMPTZ,
                            source_id VARCHAR, utm_source VARCHAR, properties VARCHAR);
INSERT INTO models.events VALUES
  ('signup', 'u1', 'u1', '2025-03-01 12:00:00+00', 's1', 'newsletter', '{}'),
  ('signup', 'u2', 'u2', '2025-03-01 12:00:00+00', 's1', 'newsletter', '{}'),
  ('signup', 'u3', 'u3', '2025-03-02 12:00:00+00', 's2', NULL, '{}'),
  ('purchase', 'u4', 'u4', '2025-02-20 12:00:00+00', 's1', NULL, '{"value": 20}'),
  ('purchase', 'u1', 'u1', '2025-03-02 12:00:00+00', 's1', 'google', '{"value": 100, "country": "US"}'),
  ('purchase', 'u2', 'u2', '2025-03-05 12:00:00+00', 's2', 'facebook', '{"value": 50, "country": "FR"}'),
  ('purchase', 'u1', 'u1', '2025-03-10 12:00:00+00', 's1', 'google', '{"value": 30, "country": "US"}');
)sql";

void MetricsFixture::open_warehouse(const std::string& sql) {
  warehouse_ = duck::Database::open(":memory:").value();
  auto c = duck::Connection::connect(warehouse_).value();
  ASSERT_TRUE(c.query(sql));
  env_.control = &db();
  env_.reader = [this]() -> std::expected<duck::Connection, errs::Error> {
    auto reader = duck::Connection::connect(warehouse_);
    if (!reader) return reader;
    if (auto held = warehouse::hold_in_utc(*reader); !held) return std::unexpected(std::move(held.error()));
    return reader;
  };
  env_.machine_zone = [] { return std::optional<std::string>("UTC"); };
}

std::optional<double> MetricsFixture::hand(const std::string& sql) {
  auto c = duck::Connection::connect(warehouse_);
  EXPECT_TRUE(c) << c.error().chain();
  if (!c) return std::nullopt;
  auto r = c->query("SELECT CAST(v AS DOUBLE) FROM (" + sql + ") AS hand(v)");
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().chain());
  if (!r || r->row_count() == 0) return std::nullopt;
  auto v = r->float64(0, 0);
  EXPECT_TRUE(v) << sql;
  return v ? *v : std::nullopt;
}

void MetricsFixture::place(const std::optional<std::string>& setting, const std::optional<std::string>& machine) {
  if (setting) {
    ASSERT_TRUE(control::set_setting(db(), "time_zone", *setting));
  } else {
    ASSERT_TRUE(control::clear_setting(db(), "time_zone"));
  }
  env_.machine_zone = [machine] { return machine; };
}

}  // namespace tarvo_engine::metrics::test
