// A report endpoint that answers several report types from one fixture: the
// kit tells its rows apart by members it keeps for itself and never serves,
// and reads a day written with its midnight as that day.
#include <string>

#include <gtest/gtest.h>

#include "kit_http.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;

constexpr const char* kSheet = R"(
provider: reportly
docs: d
hosts: [api.report.test]
errors: {body: {message: "{{ message }}"}, unknown_params: refuse}
endpoints:
  report:
    get: /report
    docs: d
    required: [report_type, start_date, end_date]
    filters: {report_type: {field: report_type}}
    filter: {field: dimensions.stat_time_day, format: date, ops: {start_date: gte, end_date: lte}}
    hidden: [id, report_type]
    envelope: {list: '{{ records }}'}
)";

const kit_http::Fixtures kRows{{"report", Json::parse(R"([
  {"id": "r1", "report_type": "BASIC", "dimensions": {"stat_time_day": "2026-03-01 00:00:00"}, "metrics": {"spend": "1.00"}},
  {"id": "r2", "report_type": "AUDIENCE", "dimensions": {"stat_time_day": "2026-03-01 00:00:00"}, "metrics": {"spend": "2.00"}},
  {"id": "r3", "report_type": "BASIC", "dimensions": {"stat_time_day": "2026-03-03 00:00:00"}, "metrics": {"spend": "3.00"}},
  {"id": "r4", "report_type": "BASIC", "dimensions": {"stat_time_day": "2026-03-02 12:00:00"}, "metrics": {"spend": "4.00"}}
])")}};

TEST(KitHidden, KeptMembersSelectRowsAndAreNotServed) {
  Kit kit(kSheet, kRows);
  auto got = kit.send("/report?report_type=BASIC&start_date=2026-03-01&end_date=2026-03-02");
  EXPECT_EQ(got.status, 200);
  // r4's time is no midnight, so it is no day of the filter's and is left out.
  EXPECT_EQ(got.json(), Json::parse(R"({"list": [
    {"dimensions": {"stat_time_day": "2026-03-01 00:00:00"}, "metrics": {"spend": "1.00"}}]})"));
  // The log still knows which record was served.
  EXPECT_EQ(kit.calls()[0]["served"], (Json{"r1"}));
  EXPECT_TRUE(kit.violations().empty());
}

}  // namespace
