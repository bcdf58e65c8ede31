// support/query_answers.hpp: a query document for the query route over the
// events entity, and a query answer's rows as lines of text, so that tests
// compare answers with rows counted by hand.
//
//   auto r = call("POST", "/v1/query/execute",
//                 test::events_query("2024-03-09", "2024-03-31", R"("reportType": "funnel", …)"));
//   auto lines = test::answer_rows(Json::parse(r.body), {"step", "users"}, cell);  // {"1|5", …}
#pragma once
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace test {

// The query route's body for a document of the events entity "e" over the
// days `start` to `end`; `rest` holds the document's further members.
inline std::string events_query(const std::string& start, const std::string& end, const std::string& rest) {
  return fmt::format(R"({{"spec": {{"version": 2, "id": "q", "timeRange": {{"start": "{}", "end": "{}"}},
                            "entities": [{{"id": "e", "kind": "events", "label": "Events"}}], {}}}}})",
                     start, end, rest);
}

// The rows of a query answer in their order, the given keys of each written
// by `cell` and joined by "|".
template <class Json, class Cell>
std::vector<std::string> answer_rows(const Json& answer, const std::vector<std::string>& names, Cell&& cell) {
  std::vector<std::string> out;
  for (const auto& row : answer.value("rows", Json::array())) {
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i) line += (i ? "|" : "") + cell(row.value(names[i], Json()));
    out.push_back(line);
  }
  return out;
}

}  // namespace test
