// engine/google_ads_publish/store.hpp: the publish batches of a source in the
// control database (`google_ads_publish_batches`): the validated batch, the
// one durable claim that sends it, and the durable finish that records the
// outcome (writing a confirmed batch into the mirror in the same
// transaction).
//
//   save_validation(db, source_id, batch);
//   if (!*claim(db, source_id, batch.id, now_us)) refuse("Check the last submission ...");
//   auto shown = finish(db, source_id, batch, State::Confirmed, std::nullopt, now_us);
//
// A source has at most one batch dispatching or unknown; while it has one,
// no other batch is claimed and the mirror's merge or discard is refused.
// Each call takes the control database's lock for its whole work.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/control_db.hpp"
#include "engine/google_ads_publish/batch.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::google_ads_publish {

inline constexpr std::string_view kTypesMissing = "its list of Google Ads fields is missing.";

// Where the control database's writes stand: this connection's count of
// changed rows and SQLite's data version, which moves with every commit of
// another connection. Two equal marks mean nothing was written in between.
struct WriteMark {
  std::int64_t changes = 0;
  std::int64_t data_version = 0;
  bool operator==(const WriteMark&) const = default;
};

std::expected<WriteMark, errs::Error> write_mark(control::ControlDb& db);

// What a validation built its change list from: the text of the mirror rows
// it read (`mirror_rows`) and the type list; with a mark at which the
// database still held those rows, when one is known, and the objects read
// from those rows.
struct BuiltFrom {
  std::string rows;
  google_ads_types::TypeList types;
  std::optional<WriteMark> rows_as_of;
  std::vector<Object> objects;
};

struct StoredBatch {
  ChangeBatch batch;
  State state = State::Validated;
  std::optional<std::string> message;
  std::optional<std::int64_t> dispatched_at_us;
  // Set only when the stored payload is, byte for byte, the one this engine
  // saved with it.
  std::shared_ptr<const BuiltFrom> built_from;
};

std::int64_t now_us(const control::ControlDb& db);

// A mark in `built_from` that still stands when the batch is written moves
// past that write; any other is dropped.
std::expected<void, errs::Error> save_validation(control::ControlDb& db, std::string_view source_id,
                                                 const ChangeBatch& batch,
                                                 std::optional<BuiltFrom> built_from = std::nullopt);
// What a call replaced among the entries this process keeps for its next
// call (the batch saved last, with what its change list was built from):
// given to a caller that asks for it, to be freed once it has answered,
// rather than freed inside the call.
using Released = std::vector<std::shared_ptr<const void>>;

// The same, keeping the caller's batch itself (never null) beside the text
// saved, rather than a copy; with `released`, what it replaces goes there.
std::expected<void, errs::Error> save_validation(control::ControlDb& db, std::string_view source_id,
                                                 std::shared_ptr<const ChangeBatch> batch,
                                                 std::optional<BuiltFrom> built_from = std::nullopt,
                                                 Released* released = nullptr);
// With an id, that batch of the source; without, the newest dispatching or
// unknown batch, else the newest batch.
std::expected<std::optional<StoredBatch>, errs::Error> publication(control::ControlDb& db, std::string_view source_id,
                                                                   const std::optional<std::string>& batch_id);
// With what the batch's validation read, when nothing but this claim was
// written since those rows were read, the finish of the batch writes back
// from the objects read then, unless something is written in between.
std::expected<bool, errs::Error> claim(control::ControlDb& db, std::string_view source_id, std::string_view batch_id,
                                       std::int64_t dispatched_at_us,
                                       std::shared_ptr<const BuiltFrom> built_from = nullptr);
// The message to show: for a confirmed batch whose write-back failed, the
// sentence that asks for a pull.
std::expected<std::optional<std::string>, errs::Error> finish(control::ControlDb& db, std::string_view source_id,
                                                              const ChangeBatch& batch, State state,
                                                              std::optional<std::string> message,
                                                              std::int64_t finished_at_us);
// The same, keeping the caller's batch itself (never null), as above.
std::expected<std::optional<std::string>, errs::Error> finish(control::ControlDb& db, std::string_view source_id,
                                                              std::shared_ptr<const ChangeBatch> batch, State state,
                                                              std::optional<std::string> message,
                                                              std::int64_t finished_at_us,
                                                              Released* released = nullptr);
// The receipt of `batch` (`receipt_text`); of the very batch handed to the
// last `save_validation` or `finish` here, written from its saved text.
std::string receipt_of(std::string_view source_id, const ChangeBatch& batch, State state,
                       const std::optional<std::string>& message);
// The stored objects the change list of `selections` reads: the selected
// ones, their ancestors up to three steps, and every campaign when a budget
// is selected (the campaigns say whether it may be published).
std::expected<std::vector<Object>, errs::Error> objects_for(control::ControlDb& db, std::string_view source_id,
                                                            const std::vector<Selection>& selections);
// The stored rows `objects_for` reads, every column as stored, in one text:
// equal texts mean the same objects. Nothing is parsed.
std::expected<std::string, errs::Error> mirror_rows(control::ControlDb& db, std::string_view source_id,
                                                    const std::vector<Selection>& selections);
// Both in one hold of the database, so that the text is that of the
// objects, with the mark at which they were read.
struct MirrorRead {
  std::vector<Object> objects;
  std::string rows;
  WriteMark mark;
};
std::expected<MirrorRead, errs::Error> read_mirror(control::ControlDb& db, std::string_view source_id,
                                                   const std::vector<Selection>& selections);
// Whether a fetched pull of the source waits to be merged or discarded.
std::expected<bool, errs::Error> fetch_waiting(control::ControlDb& db, std::string_view source_id);
// Whether the source's current batch (its newest uncertain one, else its
// newest) is dispatching or unknown; a current batch that does not read is an
// error.
std::expected<bool, errs::Error> in_flight(control::ControlDb& db, std::string_view source_id);

}  // namespace tarvo_engine::google_ads_publish
