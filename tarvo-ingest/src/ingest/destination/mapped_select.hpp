// ingest/destination/mapped_select.hpp: the one SELECT that maps a sync's input
// into the rows it sends: each field's value as the destination expects it
// (kind, time format, normalisation), the extra properties, the row-hash
// fields, the payload, the key, the cursor and the fields left out for an
// invalid phone number.
//
//   auto sql = rows::mapped_select(object, settings, columns, {"main", "contacts"});
//   // SELECT ... AS __key, ... AS __cursor, __payload, md5(CAST(__payload AS VARCHAR)) AS __hash, ...
//
// Every value is computed in DuckDB, so the program only ever reads the rows
// it sends. Names and values reach the text only through the quoting
// helpers. Pure text building; any thread.
#pragma once
#include <string>
#include <vector>

#include "ingest/destination/file/objects.hpp"
#include "ingest/destination/sync.hpp"

namespace tarvo_ingest::destination::rows {

// The relation a sync reads.
struct Input {
  std::string schema;
  std::string name;

  // "schema"."name", each quoted.
  std::string sql() const;
};

// The SELECT whose rows are (__key, __cursor, __payload, __hash, __left_out),
// in no particular order. With `spread`, for an input that is a table (one
// that has a rowid), its rows are first dealt into shares by rowid, so that
// the values are computed on as many of the database's threads as there are
// shares: DuckDB gives each thread whole row groups of 122,880 rows, which
// leaves a smaller table mapped on one thread.
std::string mapped_select(const ObjectSpec& object, const sync::SyncSettings& settings,
                          const std::vector<sync::Column>& columns, const Input& input, bool spread = false);

// The table `input` with its rows dealt into kSpreadShares shares, as a
// parenthesised SELECT of its columns.
inline constexpr int kSpreadShares = 64;
std::string spread_input(const Input& input);

// The SQL of one destination-file transform over the expression `x`, with
// the sync's default phone country.
std::string transform_sql(Transform transform, const std::string& x, std::string_view phone_country);

// `trim` of an SQL text expression over the same Unicode white space as the
// in-process transforms, so a value trims alike in both.
std::string trim_sql(const std::string& text_expression);

}  // namespace tarvo_ingest::destination::rows
