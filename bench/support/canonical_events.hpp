// support/canonical_events.hpp: the mapped-source events of the canonical
// events benchmark, and the small projection it keeps them with.
//
//   support::write_mapped_events(conn, "main.bench_events");   // 10 million rows
//   support::BenchProjection services;                        // the mapped projection
//
// Thirteen months of 200,000 to 1.4 million events, 30 event names whose
// counts fall off by rank (Zipf), 300,000 people, five JSON keys in each
// event's properties, 1% of the keys sent again later (a newer copy of an
// event of some weeks before, whose key is sent once otherwise) and 0.1% of the events without a time. Every
// value comes from a hash of the row number, so every run writes the same rows.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "canonical/names.hpp"
#include "canonical/services.hpp"
#include "duck/duck.hpp"

namespace support {

// Rows per month, in order: 10 million together.
inline constexpr std::uint64_t kMonthRows[13] = {200000, 300000, 350000,  450000,  550000,  650000, 750000,
                                                 850000, 950000, 1050000, 1150000, 1350000, 1400000};

// `divisor` shrinks every month alike, for a quick look.
inline std::expected<std::uint64_t, errs::Error> write_mapped_events(duck::Connection& conn, std::string_view table,
                                                                     std::uint64_t divisor = 1) {
  std::string months;
  std::uint64_t first = 0;
  for (std::size_t m = 0; m < 13; ++m) {
    months += fmt::format("{}({}, {}, {})", m == 0 ? "" : ", ", m, first, first + kMonthRows[m] / divisor);
    first += kMonthRows[m] / divisor;
  }
  auto made = conn.query(fmt::format(
      "CREATE OR REPLACE TABLE {0} AS\n"
      "WITH months(m, lo, hi) AS (VALUES {1}),\n"
      "numbered AS (SELECT r.i, months.m FROM range({2}) AS r(i) JOIN months ON r.i >= months.lo AND r.i < months.hi)\n"
      "SELECT\n"
      "  'e' || CASE WHEN i % 100 = 99 AND i > {3} THEN i - {3} ELSE i END AS insert_id,\n"
      "  'event_' || least(30, CAST(floor(pow(31, (hash(i) % 1000003) / 1000003.0)) AS INTEGER)) AS event_name,\n"
      "  CASE WHEN i % 1000 = 500 THEN NULL ELSE TIMESTAMP '2024-01-01' + to_months(CAST(m AS INTEGER))\n"
      "    + to_seconds(CAST(hash(i * 7) % (28 * 86400) AS BIGINT)) END AS \"timestamp\",\n"
      "  'person_' || (hash(i * 31) % 300000) AS user_id,\n"
      "  CAST(json_object('plan', 'plan_' || (hash(i * 3) % 5), 'price', (hash(i * 5) % 10000) / 100.0,\n"
      "    'coupon', CASE WHEN i % 7 = 0 THEN 'SPRING' END, 'page', '/p/' || (hash(i * 11) % 500),\n"
      "    'utm_source', CASE hash(i * 13) % 4 WHEN 0 THEN 'google' WHEN 1 THEN 'facebook' WHEN 2 THEN 'newsletter'\n"
      "    END) AS VARCHAR) AS properties,\n"
      "  TIMESTAMP '2025-02-01' + to_seconds(CAST(i AS BIGINT)) AS ingested_at\n"
      "FROM numbered",
      table, months, first, 400001 / divisor));
  if (!made) return std::unexpected(made.error());
  return first;
}

// The mapped projection of canonical rows over the generated columns; the
// other services do what the benchmark needs and no more.
class BenchProjection final : public tarvo_canonical::Services {
 public:
  std::expected<void, errs::Error> install_temp(duck::Connection&) const override { return {}; }
  std::expected<std::string, errs::Error> mapped_select_sql(const tarvo_canonical::events::config::Producer& p,
                                                            std::string_view relation) const override {
    using tarvo_canonical::names::literal;
    return fmt::format(
        "SELECT CAST(insert_id AS VARCHAR) AS event_key, {} AS source_id, {} AS model_id, "
        "'mapped-event-projection:v3' AS model_version, CAST(event_name AS VARCHAR) AS event_name, "
        "CAST(\"timestamp\" AS TIMESTAMP) AS event_time, CAST(user_id AS VARCHAR) AS user_id, "
        "CAST(properties AS JSON) AS properties, CAST(ingested_at AS TIMESTAMP) AS ingested_at, "
        "CAST(insert_id AS VARCHAR) AS insert_id FROM {} AS mapped",
        literal(p.source_id), literal(p.model_id), relation);
  }
  std::expected<std::string, errs::Error> mixpanel_select_sql(const tarvo_canonical::events::config::Producer&,
                                                              std::string_view, const std::optional<std::string>&,
                                                              const std::optional<std::string>&) const override {
    return std::unexpected(errs::Error("the benchmark has no export"));
  }
  std::expected<std::string, errs::Error> with_identity(
      std::string_view select, const tarvo_canonical::events::config::Producer& p) const override {
    using tarvo_canonical::names::literal;
    return fmt::format(
        "SELECT *, CAST(NULL AS VARCHAR) AS device_id, {} AS id_system, {} AS \"scope\", user_id AS "
        "identifier_value FROM (\n{}\n) AS person",
        literal(p.user.system), literal(p.user.scope), select);
  }
  std::string settle_sql(std::string_view, std::string_view, const std::vector<std::string>&,
                         const std::vector<std::string>&) const override {
    return "SELECT 1;";
  }
  tarvo_canonical::IdSystem device_system(const tarvo_canonical::Owner& o) const override {
    return {"device/" + o.id, "exact"};
  }
  tarvo_canonical::IdSystem email_system() const override { return {"email", "email"}; }
  tarvo_canonical::IdSystem key_system(const tarvo_canonical::Owner& o, std::string_view) const override {
    return {"user/" + o.id, "exact"};
  }
  std::string scope(const tarvo_canonical::IdSystem&, const tarvo_canonical::Owner& o) const override {
    return "source/" + o.id;
  }
  std::string every_attribute() const override { return "to_json(struct_pack(*COLUMNS(*)))"; }
  std::string identifier_column(std::size_t i) const override { return fmt::format("__identifier_{}", i); }
  std::expected<std::string, errs::Error> source_records_sql(const tarvo_canonical::CustomerMapping&,
                                                             std::string_view select) const override {
    return std::string(select);
  }
};

}  // namespace support
