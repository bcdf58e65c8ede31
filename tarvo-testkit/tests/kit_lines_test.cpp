// A list answered as JSON lines, as exports of events are: one value a line,
// a window without events an empty body, and refusals still one JSON value
// in the provider's error shape.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit_http.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;

constexpr const char* kSheet = R"(
provider: eventsly
docs: d
hosts: [data.events.test]
errors: {body: {error: "{{ message }}"}, unknown_params: refuse}
endpoints:
  export:
    get: /export
    docs: d
    fixture: events
    required: [from]
    filter: {field: day, format: date, ops: {from: gte, to: lte}}
    envelope: "{{ records | map(attribute='line') }}"
    lines: true
  count:
    get: /count
    docs: d
    fixture: events
    envelope: {n: '{{ total }}'}
    lines: true
)";

const kit_http::Fixtures kEvents{{"events", Json::parse(R"([
  {"id": "e1", "day": "2026-03-01", "line": {"event": "a", "properties": {"n": 1}}},
  {"id": "e2", "day": "2026-03-03", "line": {"event": "b"}}
])")}};

TEST(KitLines, AListIsOneValueALine) {
  Kit kit(kSheet, kEvents);
  struct Case {
    const char* target;
    long status;
    const char* body;
    const char* content_type;
  } cases[] = {
      {"/export?from=2026-03-01&to=2026-03-03", 200, "{\"event\":\"a\",\"properties\":{\"n\":1}}\n{\"event\":\"b\"}\n",
       "application/x-ndjson"},
      {"/export?from=2026-03-02", 200, "{\"event\":\"b\"}\n", "application/x-ndjson"},
      {"/export?from=2026-03-04", 200, "", "application/x-ndjson"},
      // An envelope that is no list is one line.
      {"/count", 200, "{\"n\":2}\n", "application/x-ndjson"},
      {"/export", 422, "{\"error\":\"export needs the parameter from\"}", "application/json"},
      {"/export?from=March", 422, "{\"error\":\"from=March is not a day (YYYY-MM-DD)\"}", "application/json"},
  };
  for (const auto& c : cases) {
    auto got = kit.send(c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(got.body, c.body) << c.target;
    EXPECT_EQ(got.header("content-type"), c.content_type) << c.target;
  }
  // The call log still names the records each window served.
  auto calls = kit.calls();
  EXPECT_EQ(calls.at(0)["served"], Json::parse(R"(["e1", "e2"])"));
  EXPECT_EQ(calls.at(2)["served"], Json::array());
}

}  // namespace
