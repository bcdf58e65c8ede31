// engine/control/verifications.hpp: the stored outcomes of source verifications,
// the newest 100 per source.
//
//   add_verification(db, source_id, job_id, outcome);   // stores it, drops that source's oldest beyond 100
//   auto latest = verifications(db, source_id, 20);     // JSON values, newest first
//
// Outcomes are append-only. A stored result that cannot be read never fails
// a listing: it lists as an object holding only its id, job and time.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace tarvo_ingest::verify {
struct Verification;
}

namespace tarvo_engine::control {

class ControlDb;

// How many outcomes of one source are kept.
inline constexpr std::int64_t kKeptVerifications = 100;

// The outcome as compact JSON: name, label, firstDay, lastDay, tolerance,
// settlingFrom, status, metrics, then message and leftOut only when present.
// Numbers that are not finite are written as null.
nlohmann::ordered_json verification_json(const tarvo_ingest::verify::Verification& outcome);

// Inserts and prunes in one transaction: a failed store adds no row and
// removes none.
std::expected<void, errs::Error> add_verification(ControlDb& db, std::string_view source_id,
                                                  std::optional<std::string_view> job_id,
                                                  const tarvo_ingest::verify::Verification& outcome);

// At most `count` of the source's newest outcomes, newest first, each with
// `id`, `jobId` and `checkedAt` set on it.
std::expected<std::vector<nlohmann::ordered_json>, errs::Error> verifications(ControlDb& db, std::string_view source_id,
                                                                              std::int64_t count);

}  // namespace tarvo_engine::control
