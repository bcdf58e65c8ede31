// ingest/jobfiles/conversion.hpp: a provider's downloaded report file turned, in
// place, into newline-delimited JSON, so the run reads every job file alike.
//
//   manifest::JobFileSpec spec{.zip = true, .csv = manifest::CsvSpec{.header_block = true, .count_label = "Rows"}};
//   auto rows = jobfile::to_ndjson("/jobs/42/report.zip", spec, "Microsoft Ads");   // 1234, or an IngestError
//
// The file may be a ZIP archive (its first entry is read), gzip-compressed
// (decompressed only when it starts with the gzip signature), CSV (with a
// block of report header lines when asked), one JSON document holding a list
// of records, or newline-delimited JSON already (copied through, counted 0).
//
// Everything is streamed through small buffers: archive entries, gzip data,
// CSV rows and JSON records are converted one at a time, so a file of any
// size is converted in constant memory (apart from the single largest row or
// record). The result is written to a fresh part file beside the input,
// created exclusively so it can never overwrite another file, and renamed
// over the input only once the whole conversion succeeded: a failure leaves
// the downloaded file as it was and no part file behind.
//
// Blocking file work: call it on the blocking pool. Calls share no state.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "ingest/error/ingest_error.hpp"
#include "ingest/manifest/sections/jobs.hpp"

namespace tarvo_ingest::jobfile {

// The number of records written; 0 for an empty file (left as it is) and for
// files copied through unchanged. Failures are of kind `data`, worded
// "{provider}'s file could not be read ({stage}: {detail})."
std::expected<std::uint64_t, error::IngestError> to_ndjson(const std::filesystem::path& path,
                                                           const manifest::JobFileSpec& spec,
                                                           std::string_view display_name);

}  // namespace tarvo_ingest::jobfile
