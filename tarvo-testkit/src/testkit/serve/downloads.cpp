// The downloads of generated files: bulk results, report files, exports.
#include "testkit/serve/handlers.hpp"

namespace tarvo_testkit::serve {

std::optional<rt::http::Response> bulk_file(Shared&, const Request&) { return std::nullopt; }
std::optional<rt::http::Response> report_file(Shared&, const Request&) { return std::nullopt; }
std::optional<rt::http::Response> export_file(Shared&, const Request&) { return std::nullopt; }

}  // namespace tarvo_testkit::serve
