// engine/google_ads_pull/mirror.hpp: a finished pull saved into the control
// database, and the user's choice of taking a staged copy in.
//
//   auto ready = prepare(copy);                           // before the locks: sorted, values as text
//   auto waits = save_fetch(conn, source_id, ready);      // false: applied at once, nothing was edited
//   auto outcome = apply_checked(conn, source_id, "1234567890", /*discard=*/false);
//   settle(db, source_id);                                // after the Google Ads lock is released
//
// A pull never writes Google's copy over the mirror directly: it is staged
// first and applied in the same transaction only while the mirror holds no
// local edit; otherwise it waits until the user merges it (local edits kept
// where Google does not already hold them) or discards the edits. The caller
// holds the control database and the Google Ads lock around each call.
//
// A save or a choice writes tens of megabytes into the write-ahead log; it
// commits without copying them into the database file, which `settle_log`
// does once the Google Ads lock is free again, so the copy never lengthens
// that lock's hold. Likewise a choice, or a save taken in at once, only
// deletes the row that makes a staged copy wait: `settle` clears that
// copy's objects afterwards, a run at a time.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/google_ads.hpp"
#include "errs/error.hpp"

namespace sqlite {
class Connection;
}

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::google_ads_pull {

struct FetchedCopy {
  control::google_ads::FetchRecord record;
  std::optional<control::google_ads::PlaceNames> place_names;  // none: not read this time
  std::vector<control::google_ads::MirroredObject> objects;    // Google's values only
};

// The copy made ready to be written: its objects by resource name, each
// with its values as text. Two objects of one name make the save fail.
struct PreparedCopy {
  struct Row {
    const control::google_ads::MirroredObject* object;
    std::string google;
  };
  const FetchedCopy* copy = nullptr;
  std::vector<Row> rows;
  std::optional<errs::Error> fault;  // set: the save fails with it
};

// Needs no database; the copy must outlive the result.
PreparedCopy prepare(const FetchedCopy& copy);

// Stages the copy and records the pull; true when it now waits for the
// user's choice. A failure keeps everything as it was and reads
// "Google’s copy could not be saved on this Mac. …".
std::expected<bool, errs::Error> save_fetch(sqlite::Connection& conn, std::string_view source_id,
                                            const PreparedCopy& copy);
std::expected<bool, errs::Error> save_fetch(sqlite::Connection& conn, std::string_view source_id,
                                            const FetchedCopy& copy);

// Applies the staged copy inside the caller's transaction.
std::expected<void, errs::Error> apply_fetch(sqlite::Connection& conn, std::string_view source_id, bool discard);

enum class ApplyOutcome : std::uint8_t { Applied, NoFetch, AccountChanged, PublishInFlight };

// The checks of a choice, then the apply, in one transaction; any refusal
// changes nothing. An empty `customer_id` never matches the staged one.
std::expected<ApplyOutcome, errs::Error> apply_checked(sqlite::Connection& conn, std::string_view source_id,
                                                       std::string_view customer_id, bool discard);

// Copies the log into the database file as far as no reader still needs
// it. A failure is only logged: the next commits copy it instead.
void settle_log(sqlite::Connection& conn);

// After a save or a choice, without the Google Ads lock: clears the objects
// of the source's copy that no longer waits, a few thousand per hold of the
// control database, never those of a copy staged meanwhile; then
// `settle_log`. A failure is only logged: the next staging clears them.
void settle(control::ControlDb& db, std::string_view source_id);

}  // namespace tarvo_engine::google_ads_pull
