// ingest/run/cursor.hpp: how far a stream has been read: the greatest value of
// its cursor field among the rows written, and the order cursor texts
// compare in.
//
//   run::CursorTracker tracker("properties.updated");
//   tracker.observe_rows(slice_rows);          // by every sink's slice write
//   auto greatest = tracker.take_max();        // "2024-02-01", and the tracker is empty again
//   run::cursor_greater("10", "9");            // true: both integers
//   run::cursor_greater("b", "a10");           // true: compared as text
//   run::canonical_cursor("2024-02-01T10:00:00+0100");  // "2024-02-01T09:00:00+00:00"
//
// Threads: sinks call `observe_rows` from their slice writes while the window
// is still being read, and the stream run takes the greatest at the window's
// end; each call holds the tracker's lock only to compare and store one text.
#pragma once
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::columns {
class RowBatch;
}

namespace tarvo_ingest::run {

// True when cursor text `a` comes after `b`: as integers when both are
// decimal integers, as numbers when both are finite decimal numbers, as
// instants when both read as times (template_::read_time), else byte by
// byte (a proper prefix is the smaller).
bool cursor_greater(std::string_view a, std::string_view b);

// The form a cursor is kept in: a date-time in any provider's form becomes
// RFC 3339 in UTC ("2017-03-22T16:28:08" and "2017-03-22T16:28:08+0000"
// both give "2017-03-22T16:28:08+00:00"); any other text stays as it is.
std::string canonical_cursor(std::string text);

class CursorTracker {
 public:
  // `field`: a path of segments separated by full stops; a segment on an
  // array is an index.
  explicit CursorTracker(std::string_view field);

  // Keeps the greatest non-empty cursor text among the rows.
  void observe_rows(std::span<const nlohmann::ordered_json> rows);
  void observe_batch(const columns::RowBatch& rows);
  // The greatest cursor seen since the last take, or none; empties the
  // tracker.
  std::optional<std::string> take_max();

  const std::string& field() const { return field_; }

 private:
  // Keeps the greatest of the texts `next` gives: a row's text (none for a
  // row without one), none at the end.
  template <class Next>
  void observe(Next next);

  std::string field_;
  std::vector<std::string> path_;
  std::mutex mutex_;
  std::optional<std::string> greatest_;
};

// The cursor text of one row under the field path: a string's text, any
// other non-null value as compact JSON; none when missing or null.
std::optional<std::string> cursor_text(const nlohmann::ordered_json& row, std::span<const std::string> path);

}  // namespace tarvo_ingest::run
