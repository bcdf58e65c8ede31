// engine/google_ads_pull/mirror.hpp: a finished pull saved into the control
// database, and the user's choice of taking a staged copy in.
//
//   auto ready = prepare(copy);                           // before the locks: sorted, values as text
//   auto generation = write_copy(db, source_id, ready);   // before the Google Ads lock, a run per hold
//   auto waits = save_fetch(conn, source_id, ready, *generation);  // false: applied at once, nothing was edited
//   settle(db, source_id, *generation);                   // after the Google Ads lock is released
//   auto outcome = apply_checked(conn, source_id, "1234567890", /*discard=*/false);
//   settle(db, source_id);
//
// A pull never writes Google's copy over the mirror directly: it is staged
// first and applied in the same transaction only while the mirror holds no
// local edit; otherwise it waits until the user merges it (local edits kept
// where Google does not already hold them) or discards the edits. The caller
// holds the control database and the Google Ads lock around `save_fetch`
// and `apply_checked`.
//
// Each pull's copy is a generation of its own, written in runs of a few
// thousand objects, each run its own short transaction, before the Google
// Ads lock is taken: no reader sees a generation until the save's one
// transaction makes it the waiting copy (the fetch row names it) or takes
// it into the mirror, so readers and editors always see one whole copy.
// A generation nothing names any more (taken in, replaced, discarded, or
// written by a pull that failed) is cleared by `settle`, also in runs, or
// in one short statement when such copies are all the table holds.
//
// A first pull, over a mirror that holds none of the source's objects and
// no confirmed batch to replay, writes no copy: the save's one transaction
// inserts the objects into the mirror from memory, the rows taking a
// written copy in would have given, and a save that fails leaves the
// mirror as empty as it was.
//
// A save or a choice writes tens of megabytes into the write-ahead log; it
// commits without copying them into the database file, which `settle_log`
// (within `settle`) does once the Google Ads lock is free again, so the
// copy never lengthens that lock's hold.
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
// with its values as text, the texts of all of them one after another in
// one buffer. Two objects of one name make the save fail.
struct PreparedCopy {
  struct Row {
    const control::google_ads::MirroredObject* object;
    std::size_t at = 0;  // its values' text: `size` characters of `texts` from `at`
    std::size_t size = 0;
  };
  const FetchedCopy* copy = nullptr;
  std::vector<Row> rows;
  std::string texts;
  std::optional<errs::Error> fault;  // set: the save fails with it
  // Set by `write_copy` when the mirror held none of the source's objects:
  // nothing was written as a copy, and the save writes the objects into the
  // mirror itself, or, should the mirror no longer be empty then, as a copy.
  bool into_mirror = false;

  std::string_view google(const Row& row) const { return std::string_view(texts).substr(row.at, row.size); }
};

// Needs no database; the copy must outlive the result.
PreparedCopy prepare(const FetchedCopy& copy);

// Writes the copy's objects as a new generation, seen by no reader, each
// run under its own hold of the control database; the generation. Refuses
// a copy with a fault. A failure reads "Google’s copy could not be saved on
// this Mac. …" and leaves the objects written to `settle`. Over a mirror
// that holds none of the source's objects, with no confirmed batch to
// replay, it only takes the generation and sets `into_mirror`: such a
// copy is taken in at once, and writing it twice is most of its cost.
std::expected<std::int64_t, errs::Error> write_copy(control::ControlDb& db, std::string_view source_id,
                                                    PreparedCopy& copy);

// Makes the written generation the waiting copy, or takes it in at once,
// and records the pull, in one transaction; true when it now waits for the
// user's choice. A failure keeps everything as it was and reads
// "Google’s copy could not be saved on this Mac. …"; so does a generation
// that is no longer the one being written or does not hold every object.
std::expected<bool, errs::Error> save_fetch(sqlite::Connection& conn, std::string_view source_id,
                                            const PreparedCopy& copy, std::int64_t generation);
// The three steps on one connection, for a caller already holding it.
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

// After a save or a choice, without the Google Ads lock: ends the build of
// `built` if it is still being written (a save that failed), clears the
// source's generations that neither wait nor are being written, a few
// thousand objects per hold of the control database (the whole table in
// one hold when they are all it holds, up to 100,000 objects; the pages
// they free are not overwritten, whatever the connection's own setting),
// then `settle_log`.
// A failure is only logged: a later settle clears them.
void settle(control::ControlDb& db, std::string_view source_id, std::optional<std::int64_t> built = std::nullopt);

}  // namespace tarvo_engine::google_ads_pull
