// model/events/keep.hpp: keeping `tarvo.canonical_events` in step with the
// workspace's event sources, its version stamp and the events view.
//
//   auto report = events::keep(with_warehouse, sources, KeepScope::source("src1"), services);
//   for (const auto& f : report->failed) …   // one producer failed; the others were kept
//   auto stamp = events::fingerprint(conn);   // "m1@2026-…,mixpanel:s2@…", or nothing before the first keep
//
// `keep` runs on the caller's thread. It reaches the warehouse only through
// `with_warehouse`, which runs the body it is given on the warehouse
// connection while holding the connection's lock; `keep` asks for one hold
// per group of statements and begins and ends every transaction inside one
// hold, so other users of the connection never see a half-written producer.
// The one exception is a build in windows of time: in one hold it clones the
// connection once per window, and writes the windows side by side on threads
// of its own, each in a transaction on its own connection, committed in
// window order; the calling thread waits for them. (A mapped table whose rows
// hold each key once has all its windows written in one transaction on one
// of those connections, while another asks the input whether it does.)
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "errs/error.hpp"
#include "model/events/source.hpp"

namespace duck {
class Connection;
}

namespace tarvo_model::events {

// Runs the body on the warehouse connection, locked, once.
using WithWarehouse = std::function<void(const std::function<void(duck::Connection&)>& body)>;

struct KeepScope {
  enum class Form { All, Source, Sync };
  Form form = Form::All;
  std::string source_id;
  std::set<std::string> models;  // Sync: the models that read what the sync wrote, of any source

  static KeepScope all() { return {}; }
  static KeepScope source(std::string id) { return {Form::Source, std::move(id), {}}; }
  static KeepScope sync(std::string id, std::set<std::string> models) {
    return {Form::Sync, std::move(id), std::move(models)};
  }
};

struct KeptEntry {
  std::string model_id;
  std::string mode;  // "build" or "incremental"
  std::uint64_t rows = 0;
  double seconds = 0;
};

struct FailedEntry {
  std::string source_id;
  std::string model_id;
  std::string message;  // the error with its contexts, outermost first
};

struct KeepReport {
  std::vector<KeptEntry> kept;
  std::vector<FailedEntry> failed;
  std::uint64_t untouched = 0;
  // Why the settlement of store orders failed this time; it runs again on the next keep.
  std::optional<std::string> settlement_failed;
};

// Writes every producer the scope calls for; fails only when the set-up does.
std::expected<KeepReport, errs::Error> keep(const WithWarehouse& with_warehouse,
                                            const std::vector<EventSource>& sources, const KeepScope& scope,
                                            const Services& services);

// "model@built_at" per producer, ordered and comma-joined; nothing before the tables exist.
std::expected<std::optional<std::string>, errs::Error> fingerprint(duck::Connection& conn);

// The SELECT of the events view over the sources' names.
std::string view_sql(const std::vector<EventSource>& sources);

// One month of input rows: its start and the next month's start (both
// absent for rows without time) and how many rows it holds.
struct MonthCount {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::uint64_t rows = 0;
};
using Window = MonthCount;

// The most input rows one write of a build holds.
inline constexpr std::uint64_t kWindowRows = 500000;

// Whole months cut into windows of at most `limit` rows (a larger month
// alone), the undated rows last; the counts come in month order, undated last.
std::vector<Window> month_windows(const std::vector<MonthCount>& months, std::uint64_t limit = kWindowRows);

// The windows of a build from the counts of its months and of its days (both
// in order, undated last): the month windows, unless a month alone holds
// more than `limit` rows. Months are as unequal as the calendar makes them,
// and of windows written side by side the largest sets the time; so then
// the dated rows are cut at whole days into as many windows as the months
// gave, each as near to an equal share as the days allow, the undated rows
// still last and alone.
std::vector<Window> build_windows(const std::vector<MonthCount>& months, const std::vector<MonthCount>& days,
                                  std::uint64_t limit = kWindowRows);

// The tables, for the settlement and for tests.
std::string events_table();     // tarvo.canonical_events
std::string producers_table();  // tarvo.canonical_event_producers
std::string settled_table();    // tarvo.canonical_events_settled
std::string owed_table();       // present while a failed settlement waits for the next keep

// "name type" of a table of schema tarvo, comma-joined in column order; empty when missing.
std::expected<std::string, errs::Error> column_signature(duck::Connection& conn, std::string_view table);
// Keeps the settled table in the events table's columns; true when it was made anew.
std::expected<bool, errs::Error> ensure_settled(duck::Connection& conn);

struct Pair {
  const EventSource* source;
  Producer producer;
};
// Parks store rows against payment rows (or brings them back); the failure
// text when it had to be rolled back.
std::optional<std::string> settle_store_orders(const WithWarehouse& with_warehouse, const std::vector<Pair>& pairs,
                                               const std::vector<KeptEntry>& kept, bool forced,
                                               const Services& services);

}  // namespace tarvo_model::events
