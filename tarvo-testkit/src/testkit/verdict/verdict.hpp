// testkit/verdict/verdict.hpp: the findings that only the whole call log
// shows: next-page tokens never followed, records served twice in one page
// chain, and time windows that leave gaps, overlap or mix open and closed.
//
//   for (auto& text : verdict::invariants(sheet, calls)) report(text);
//   // "streams.items: call 4 said there was more (next it_2), and no later call asked for it"
//
// Calls are grouped by run, endpoint, labels, path, GraphQL root and every
// parameter but the page token, page size and time window, so a group is
// one request series of one sync ("graphql orders: …" names a GraphQL
// root's series that no connector request labels). Pure: computed afresh from the log every time, with no
// state; the caller holds the log still while it runs.
#pragma once
#include <string>
#include <vector>

#include "testkit/calls/call.hpp"

namespace tarvo_testkit::sheet {
struct Sheet;
}

namespace tarvo_testkit::verdict {

std::vector<std::string> invariants(const sheet::Sheet& sheet, const std::vector<calls::Call>& calls);

}  // namespace tarvo_testkit::verdict
