// testkit/export/export.hpp: export jobs of the fake provider: a start
// request writes a fixture's records into a gzip CSV file at once and
// answers with the sheet's template, which names the file's URL.
//
//   auto answer = start(env, records, exports, call, *ep.export_);   // {"url": "https://…/exports/1.csv.gz"}
//   file_number(sheet, "/exports/1.csv.gz");                         // 1
//
// Files are numbered over all export endpoints for the life of the kit. The
// file's bytes depend only on the records: the gzip header carries no name
// and no time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testkit/calls/call.hpp"
#include "testkit/records/records.hpp"
#include "testkit/sheet/sheet.hpp"

namespace tarvo_testkit::export_ {

struct Export {
  std::string file;             // the gzip bytes
  std::uint32_t downloads = 0;  // attempts so far, the not-ready ones included
};

// Quoted, inner double quotes doubled, only when the text holds a comma, a
// double quote, a line feed or a carriage return.
std::string csv_cell(std::string_view text);
// One gzip member, deflate level 6, no file name, comment or time.
std::string gzip(std::string_view text);

// Appends the file of the block's fixture and gives the block's answer with
// `url` (null when it does not evaluate); the call serves the records' ids.
nlohmann::ordered_json start(const records::Templates& env, const records::Records& records,
                             std::vector<Export>& exports, calls::Call& call, const sheet::ExportSpec& block);
// The first endpoint's export block, whose template and `not_ready` every
// download follows.
const sheet::ExportSpec* first_export(const sheet::Sheet& sheet);
std::optional<std::uint64_t> file_number(const sheet::Sheet& sheet, std::string_view path);

}  // namespace tarvo_testkit::export_
