// Pages counted from 0 with a paging session, as profile listings page: the
// first page hands out a session, later pages bring it back with their
// number, and a later page without a session the kit handed out is the
// connector's mistake.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit_http.hpp"
#include "testkit/serve/shared.hpp"
#include "testkit/verdict/verdict.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;

constexpr const char* kSheet = R"(
provider: peoply
docs: d
hosts: [api.people.test]
errors: {body: {error: "{{ message }}"}, unknown_params: refuse}
endpoints:
  people:
    get: /people
    docs: d
    paging: {style: page, param: page, first: 0, session: session_id, size_default: 100, size_max: 100}
    envelope: {page: '{{ page }}', page_size: '{{ size }}', session_id: '{{ session }}', results: '{{ records }}'}
  numbered:
    get: /numbered
    docs: d
    fixture: people
    paging: {style: page, param: page, size_default: 100, size_max: 100}
    envelope: {page: '{{ page }}', session: '{{ session }}', results: '{{ records }}'}
)";

const kit_http::Fixtures kPeople{
    {"people", Json::parse(R"([{"id": "p1"}, {"id": "p2"}, {"id": "p3"}, {"id": "p4"}, {"id": "p5"}])")}};

Json page(int number, const char* session, std::vector<const char*> ids) {
  Json results = Json::array();
  for (const char* id : ids) results.push_back({{"id", id}});
  return {{"page", number}, {"page_size", 2}, {"session_id", session}, {"results", results}};
}

TEST(KitSession, LaterPagesBringTheSessionBack) {
  Kit kit(kSheet, kPeople);
  const char* first = "peoply-kit-session--0001";
  struct Case {
    std::string target;
    long status;
    Json body;
  } cases[] = {
      {"/people", 200, page(0, first, {"p1", "p2"})},
      {"/people?session_id=peoply-kit-session--0001&page=1", 200, page(1, first, {"p3", "p4"})},
      {"/people?session_id=peoply-kit-session--0001&page=2", 200, page(2, first, {"p5"})},
      // The first page again: the number it starts from counts as none.
      {"/people?session_id=peoply-kit-session--0001&page=0", 200, page(0, first, {"p1", "p2"})},
      // A listing without a session starts a new one.
      {"/people", 200, page(0, "peoply-kit-session--0002", {"p1", "p2"})},
      {"/people?page=1", 422, {{"error", "people needs the parameter session_id past its first page"}}},
      {"/people?session_id=s-42&page=1", 422, {{"error", "session_id=s-42 names no paging session peoply handed out"}}},
      {"/numbered?page=2", 200, {{"page", 2}, {"session", ""}, {"results", {{{"id", "p3"}}, {{"id", "p4"}}}}}},
      {"/numbered?page=0", 422, {{"error", "page=0 is not a page number"}}},
  };
  for (const auto& c : cases) {
    auto got = kit.send(c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(got.json(), c.body) << c.target;
  }

  // One chain of pages, whatever its session: nothing left unasked, nothing
  // served twice.
  auto calls = kit.shared().with_state([](tarvo_testkit::serve::KitState& s) { return s.calls; });
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].page_out, "1");
  EXPECT_EQ(calls[1].page_in, "1");
  EXPECT_EQ(calls[2].page_out, std::nullopt);
  std::vector<tarvo_testkit::calls::Call> chain(calls.begin(), calls.begin() + 3);
  EXPECT_EQ(tarvo_testkit::verdict::invariants(kit.shared().sheet, chain), std::vector<std::string>{});
}

}  // namespace
