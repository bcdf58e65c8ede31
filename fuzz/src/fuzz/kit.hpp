// fuzz/kit.hpp: what the fuzz targets of the connector test kit share: the
// target's own sheet read once, an input read as a request, and a request
// answered as the kit's server answers it.
//
//   static const sheet::Sheet base_sheet = fuzz::kit::read_sheet(kSheet);
//   auto shared = std::make_shared<serve::Shared>(base_sheet, rules::RulesFile{}, std::move(records));
//   auto response = fuzz::kit::answer(*shared, fuzz::kit::read_request(input));
//
// A sheet that does not read is the target's own fault, not a finding: it
// is told on stderr and the program aborts.
#pragma once
#include <string_view>
#include <vector>

#include "rt/http_server.hpp"
#include "testkit/sheet/sheet.hpp"

namespace tarvo_testkit::serve {
class Shared;
}

namespace fuzz::kit {

tarvo_testkit::sheet::Sheet read_sheet(std::string_view text);

// The input as "METHOD TARGET", header lines "name: value", a blank line and
// the body; `headers` stand before the input's own.
rt::http::Request read_request(std::string_view input, std::vector<rt::http::Header> headers = {});

// The kit's answer to the request, as its server routes it.
rt::http::Response answer(tarvo_testkit::serve::Shared& shared, const rt::http::Request& request);

}  // namespace fuzz::kit
