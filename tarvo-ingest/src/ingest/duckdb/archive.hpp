// ingest/duckdb/archive.hpp: the archive of records that did not fit their raw
// table, kept 90 days beside it so that nothing a load drops is lost silently.
//
//   auto drift = archive_checked(conn, schema.columns, stage_ref(table), place, table);  // in the merge's transaction
//   expire_archive_in(conn, place, table);                                     // when the stream prepares its table
//
// A record is archived when a staged text did not convert to its column's type
// (its "_misfit" list) or when it carried fields the schema does not declare
// ("_unknown"). The archive row keeps the record whole and as received: every
// schema column with its staged text (or null), then the unknown fields with
// their JSON values, nulls included.
//
// Every step reads the work table `checked` of the merge ("_seq", "_unknown"
// and the "_misfit" list of the staged rows) and the staged texts of the rows
// it archives from the staging table `stage`, on the merge's own connection,
// under its lock.
#pragma once
#include <expected>
#include <span>
#include <string_view>

#include "errs/error.hpp"
#include "ingest/duckdb/schema_statement.hpp"
#include "ingest/run/run_state.hpp"
#include "ingest/schema/table_schema.hpp"

namespace duck {
class Connection;
}

namespace tarvo_ingest::duckdb {

// Copies the rows of `checked` that have a misfit or an unknown field into the
// archive of raw table `table` (created with its schema on first use) and returns their counts per column and per
// field. A window without such rows creates nothing and returns an empty drift.
std::expected<events::Drift, errs::Error> archive_checked(duck::Connection& connection,
                                                          std::span<const schema::Column> columns,
                                                          std::string_view stage, const Place& place,
                                                          std::string_view table);

// The two halves of archiving for a window checked in chunks: `hold_checked`
// keeps each chunk's rows to archive in the connection's temporary table
// "_held_archive" (made afresh by `start_held`) and returns the chunk's
// counts; `archive_held` writes what is held into the archive once the window's
// rows are written. A window whose writing fails and is read again therefore
// archives its misfits once.
std::expected<void, errs::Error> start_held(duck::Connection& connection);
std::expected<events::Drift, errs::Error> hold_checked(duck::Connection& connection,
                                                       std::span<const schema::Column> columns, std::string_view stage);
std::expected<void, errs::Error> archive_held(duck::Connection& connection, const Place& place, std::string_view table);
// Drops the temporary table of held rows; a missing one is fine.
std::expected<void, errs::Error> drop_held(duck::Connection& connection);

// Removes the archived rows of raw table `table` older than 90 days; an
// archive that does not exist is fine.
std::expected<void, errs::Error> expire_archive_in(duck::Connection& connection, const Place& place,
                                                   std::string_view table);
// The same in the local warehouse.
std::expected<void, errs::Error> expire_archive(duck::Connection& connection, std::string_view table);

}  // namespace tarvo_ingest::duckdb
