#include "engine/google_ads_publish/store.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/google_ads.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/google_ads_publish/json_text.hpp"
#include "engine/google_ads_publish/write_back.hpp"

namespace tarvo_engine::google_ads_publish {
namespace {

using control::bind_all;

// One entry kept under a lock for the next call in the same process that
// matches it: `find` leaves it there, `take` takes it away; `keep` gives back
// the entry it replaces.
template <class Entry>
class KeptOne {
 public:
  std::shared_ptr<const Entry> keep(std::shared_ptr<const Entry> entry) {
    std::lock_guard lock(mutex_);
    std::swap(entry_, entry);
    return entry;
  }
  template <class Match>
  std::shared_ptr<const Entry> find(Match matches) const {
    std::lock_guard lock(mutex_);
    return entry_ && matches(*entry_) ? entry_ : nullptr;
  }
  template <class Match>
  std::shared_ptr<const Entry> take(Match matches) {
    std::lock_guard lock(mutex_);
    auto entry = std::move(entry_);
    entry_.reset();
    return entry && matches(*entry) ? entry : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Entry> entry_;
};

// The last batch text saved here, by a validation or a finish, with the
// batch it was written from and, for a validation, what its change list was
// built from. Reading that text again gives that batch, so a publish right
// after its validation, or the next validation's look at the current batch,
// does not parse the payload just stored; any other text is read in full.
struct SavedText {
  std::string source_id;
  std::string text;
  std::shared_ptr<const ChangeBatch> batch;
  std::shared_ptr<const BuiltFrom> built_from;
  BatchTextParts parts;
};

KeptOne<SavedText>& last_saved() {
  static KeptOne<SavedText> kept;
  return kept;
}

std::shared_ptr<const SavedText> saved_as(std::string_view source_id, std::string_view text) {
  return last_saved().find([&](const SavedText& e) { return e.source_id == source_id && e.text == text; });
}

// The batch claimed last with what its validation read, and the mark at
// which the database still held those rows after the claim. Its finish, in
// the same process, takes it once.
struct Claimed {
  std::string source_id;
  std::string batch_id;
  WriteMark rows_as_of;
  std::shared_ptr<const BuiltFrom> built_from;
};

KeptOne<Claimed>& last_claimed() {
  static KeptOne<Claimed> kept;
  return kept;
}

// An entry no longer kept, handed to the caller that asked for it; without
// one it is freed here.
void release(Released* released, std::shared_ptr<const void> entry) {
  if (released && entry) released->push_back(std::move(entry));
}

// Appends a column's text, its length first, so that no two row lists give
// the same text.
void append_column(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "-;";
    return;
  }
  out += std::to_string(text->size());
  out += ':';
  out += *text;
}

// Read in the caller's hold, so that nothing is written between the two
// numbers.
std::expected<WriteMark, errs::Error> mark_of(sqlite::Connection& conn) {
  auto st = conn.cached("PRAGMA data_version");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(errs::Error("SQLite gave no data version"));
  WriteMark mark{conn.total_changes(), (*st)->column_int64(0).value_or(0)};
  (*st)->reset();
  return mark;
}

constexpr std::string_view kRowColumns =
    "SELECT resource, resource_name, parent, google, local, state, removed_in_google, pulled_at\n"
    "  FROM google_ads_objects WHERE source_id = ?1 ";

// The walk of `objects_for` over the stored rows: the selected names, their
// parents up to three steps, then every campaign when a campaign budget was
// met. Each step's names and every column of every row go into the text;
// the objects are made only when asked for.
class RowWalk {
 public:
  RowWalk(sqlite::Connection& conn, std::string_view source_id, bool objects)
      : conn_(conn), source_id_(source_id), objects_(objects) {}

  std::expected<MirrorRead, errs::Error> run(const std::vector<Selection>& selections) {
    auto mark = mark_of(conn_);
    if (!mark) return std::unexpected(std::move(mark.error()));
    out_.mark = *mark;
    std::set<std::string, std::less<>> wanted;
    for (const auto& s : selections) wanted.insert(s.resource_name);
    auto st = conn_.cached(std::string(kRowColumns) +
                           "AND resource_name IN (SELECT value FROM json_each(?2))\n  ORDER BY resource_name");
    if (!st) return std::unexpected(std::move(st.error()));
    for (int step = 0; step < 4 && !wanted.empty(); ++step) {
      nlohmann::ordered_json names = nlohmann::ordered_json::array();
      for (const auto& name : wanted)
        if (!found_.contains(name)) names.push_back(name);
      const std::string list = names.dump();
      out_.rows += '|';
      out_.rows += list;
      if (auto b = bind_all(**st, source_id_, list); !b) return std::unexpected(std::move(b.error()));
      std::set<std::string, std::less<>> parents;
      if (auto r = take_rows(**st, &parents); !r) return std::unexpected(std::move(r.error()));
      wanted = std::move(parents);
    }
    if (budgets_) {
      // The campaigns come from the kind index and are sorted afterwards: an
      // order taken from the name key would walk every object of the source.
      auto campaigns = conn_.cached(std::string(kRowColumns) + "AND resource = 'campaign' ORDER BY +resource_name");
      if (!campaigns) return std::unexpected(std::move(campaigns.error()));
      if (auto b = bind_all(**campaigns, source_id_); !b) return std::unexpected(std::move(b.error()));
      out_.rows += "|campaigns";
      if (auto r = take_rows(**campaigns, nullptr); !r) return std::unexpected(std::move(r.error()));
    }
    out_.objects.reserve(objects_by_name_.size());
    for (auto& [name, o] : objects_by_name_) out_.objects.push_back(std::move(o));
    return std::move(out_);
  }

 private:
  // A name met again keeps its first object; the parents are those not met
  // before their child.
  std::expected<void, errs::Error> take_rows(sqlite::Statement& st, std::set<std::string, std::less<>>* parents) {
    for (;;) {
      auto row = st.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      out_.rows += '[';
      for (int column = 0; column < 8; ++column) append_column(out_.rows, st.column_text(column));
      std::string name = st.column_text(1).value_or("");
      if (st.column_text(0) == "campaign_budget") budgets_ = true;
      auto parent = st.column_text(2);
      if (parents && parent && !found_.contains(*parent)) parents->insert(std::move(*parent));
      if (objects_ && !objects_by_name_.contains(name)) {
        auto o = control::google_ads::mirrored_from_row(st);
        if (!o) return std::unexpected(std::move(o.error()));
        objects_by_name_.emplace(name, std::move(*o));
      }
      found_.insert(std::move(name));
    }
    st.reset();
    return {};
  }

  sqlite::Connection& conn_;
  std::string_view source_id_;
  bool objects_;
  bool budgets_ = false;
  std::set<std::string, std::less<>> found_;
  std::map<std::string, Object, std::less<>> objects_by_name_;
  MirrorRead out_;
};

}  // namespace

std::expected<WriteMark, errs::Error> write_mark(control::ControlDb& db) {
  return db.with([](sqlite::Connection& conn) { return mark_of(conn); });
}

std::int64_t now_us(const control::ControlDb& db) {
  using namespace std::chrono;
  return duration_cast<microseconds>(db.now().time_since_epoch()).count();
}

std::expected<void, errs::Error> save_validation(control::ControlDb& db, std::string_view source_id,
                                                 const ChangeBatch& batch, std::optional<BuiltFrom> built_from) {
  return save_validation(db, source_id, std::make_shared<const ChangeBatch>(batch), std::move(built_from));
}

std::expected<void, errs::Error> save_validation(control::ControlDb& db, std::string_view source_id,
                                                 std::shared_ptr<const ChangeBatch> shared,
                                                 std::optional<BuiltFrom> built_from, Released* released) {
  const ChangeBatch& batch = *shared;
  BatchTextParts parts;
  std::string payload = batch_text(batch, &parts);
  auto saved = db.with([&](sqlite::Connection& conn) -> std::expected<void, errs::Error> {
    std::optional<WriteMark> before;
    if (built_from && built_from->rows_as_of) {
      auto mark = mark_of(conn);
      if (!mark) return std::unexpected(std::move(mark.error()));
      before = *mark;
    }
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto st = conn.cached("INSERT INTO google_ads_publish_batches (id, source_id, state) VALUES (?1, ?2, 'validated')");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, batch.id, source_id); !b) return b;
    if (auto r = (*st)->run(); !r) return r;
    auto kept = conn.cached("INSERT INTO google_ads_publish_payloads (batch_id, payload) VALUES (?1, ?2)");
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (auto b = bind_all(**kept, batch.id, payload); !b) return b;
    if (auto r = (*kept)->run(); !r) return r;
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    if (before) {
      auto after = mark_of(conn);
      if (!after) return std::unexpected(std::move(after.error()));
      // Only this batch's two rows were written since the rows were read.
      built_from->rows_as_of = *before == *built_from->rows_as_of && after->changes == before->changes + 2 &&
                                       after->data_version == before->data_version
                                   ? std::optional(*after)
                                   : std::nullopt;
    }
    return {};
  });
  if (saved) {
    auto from = built_from ? std::make_shared<const BuiltFrom>(std::move(*built_from)) : nullptr;
    release(released, last_saved().keep(std::make_shared<const SavedText>(SavedText{
                          std::string(source_id), std::move(payload), std::move(shared), std::move(from), parts})));
  }
  return saved;
}

std::expected<std::optional<StoredBatch>, errs::Error> publication(control::ControlDb& db, std::string_view source_id,
                                                                   const std::optional<std::string>& batch_id) {
  struct Row {
    std::string payload;
    std::string state;
    std::optional<std::string> message;
    std::optional<std::int64_t> dispatched_at_us;
  };
  auto row = db.with([&](sqlite::Connection& conn) -> std::expected<std::optional<Row>, errs::Error> {
    // A named batch is found by its key. Otherwise the batch is chosen from
    // the short rows alone and only its payload is read (a join ahead of
    // the ordering read every batch's payload).
    auto st = batch_id
                  ? conn.cached(
                        "SELECT p.payload, b.state, b.message, b.dispatched_at_us FROM google_ads_publish_batches b\n"
                        "  LEFT JOIN google_ads_publish_payloads p ON p.batch_id = b.id\n"
                        "  WHERE b.id = ?2 AND b.source_id = ?1")
                  : conn.cached(
                        "SELECT p.payload, b.state, b.message, b.dispatched_at_us FROM\n"
                        "  (SELECT id, state, message, dispatched_at_us FROM google_ads_publish_batches\n"
                        "    WHERE source_id = ?1\n"
                        "    ORDER BY CASE WHEN state IN ('dispatching', 'unknown') THEN 0 ELSE 1 END, rowid DESC\n"
                        "    LIMIT 1) b\n"
                        "  LEFT JOIN google_ads_publish_payloads p ON p.batch_id = b.id");
    if (!st) return std::unexpected(std::move(st.error()));
    auto bound = batch_id ? bind_all(**st, source_id, *batch_id) : bind_all(**st, source_id);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto step = (*st)->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (!*step) return std::nullopt;
    Row r{(*st)->column_text(0).value_or(""), (*st)->column_text(1).value_or(""), (*st)->column_text(2),
          (*st)->column_int64(3)};
    (*st)->reset();
    return r;
  });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  StoredBatch out;
  if (auto kept = saved_as(source_id, (*row)->payload)) {
    out.batch = *kept->batch;
    out.built_from = kept->built_from;
  } else {
    auto batch = read_batch((*row)->payload);
    if (!batch) return std::unexpected(errs::Error(batch.error().detail()));
    out.batch = std::move(*batch);
  }
  auto state = state_from_text((*row)->state);
  if (!state) return std::unexpected(errs::Error("Unexpected Google Ads publish state"));
  out.state = *state;
  out.message = std::move((*row)->message);
  out.dispatched_at_us = (*row)->dispatched_at_us;
  return out;
}

std::expected<bool, errs::Error> claim(control::ControlDb& db, std::string_view source_id, std::string_view batch_id,
                                       std::int64_t dispatched_at_us, std::shared_ptr<const BuiltFrom> built_from) {
  last_claimed().keep(nullptr);
  return db.with([&](sqlite::Connection& conn) -> std::expected<bool, errs::Error> {
    std::optional<WriteMark> before;
    if (built_from && built_from->rows_as_of) {
      auto mark = mark_of(conn);
      if (!mark) return std::unexpected(std::move(mark.error()));
      if (*mark == *built_from->rows_as_of) before = *mark;
    }
    auto claimed = control::durable_write(conn, [&]() -> std::expected<bool, errs::Error> {
      auto st = conn.cached(
          "UPDATE google_ads_publish_batches SET state = 'dispatching', dispatched_at_us = ?3\n"
          "  WHERE source_id = ?1 AND id = ?2 AND state = 'validated'\n"
          "  AND NOT EXISTS (SELECT 1 FROM google_ads_publish_batches WHERE source_id = ?1\n"
          "    AND state IN ('dispatching', 'unknown'))");
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto b = bind_all(**st, source_id, batch_id, dispatched_at_us); !b)
        return std::unexpected(std::move(b.error()));
      if (auto r = (*st)->run(); !r) return std::unexpected(std::move(r.error()));
      return conn.changes() == 1;
    });
    if (claimed && *claimed && before) {
      auto after = mark_of(conn);
      if (!after) return std::unexpected(std::move(after.error()));
      // Only the claimed row was written since the rows were read.
      if (after->changes == before->changes + 1 && after->data_version == before->data_version)
        last_claimed().keep(std::make_shared<const Claimed>(
            Claimed{std::string(source_id), std::string(batch_id), *after, built_from}));
    }
    return claimed;
  });
}

std::expected<std::optional<std::string>, errs::Error> finish(control::ControlDb& db, std::string_view source_id,
                                                              const ChangeBatch& batch, State state,
                                                              std::optional<std::string> message,
                                                              std::int64_t finished_at_us) {
  return finish(db, source_id, std::make_shared<const ChangeBatch>(batch), state, std::move(message), finished_at_us);
}

std::expected<std::optional<std::string>, errs::Error> finish(control::ControlDb& db, std::string_view source_id,
                                                              std::shared_ptr<const ChangeBatch> shared, State state,
                                                              std::optional<std::string> message,
                                                              std::int64_t finished_at_us, Released* released) {
  const ChangeBatch& batch = *shared;
  using Result = std::expected<std::optional<std::string>, errs::Error>;
  BatchTextParts parts;
  std::string payload = batch_text(batch, &parts);
  auto claimed =
      last_claimed().take([&](const Claimed& c) { return c.source_id == source_id && c.batch_id == batch.id; });
  auto finished = db.with([&](sqlite::Connection& conn) -> Result {
    // The objects the validation read still stand for the rows when nothing
    // was written since the claim.
    const std::vector<Object>* stored = nullptr;
    if (claimed && state == State::Confirmed) {
      auto mark = mark_of(conn);
      if (!mark) return std::unexpected(std::move(mark.error()));
      if (*mark == claimed->rows_as_of) stored = &claimed->built_from->objects;
    }
    return control::durable_write(conn, [&]() -> Result {
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return std::unexpected(std::move(tx.error()));
      std::optional<std::int64_t> confirmed_at;
      if (state == State::Confirmed) {
        confirmed_at = finished_at_us;
        if (auto r = conn.exec("SAVEPOINT write_back"); !r) return std::unexpected(std::move(r.error()));
        auto written = [&]() -> std::expected<void, errs::Error> {
          auto types = control::google_ads::load_types(conn, batch.api_version);
          if (!types) return std::unexpected(std::move(types.error()));
          if (!*types) return std::unexpected(errs::Error(std::string(kTypesMissing)));
          return write_back_published(conn, source_id, batch, **types, stored);
        }();
        if (written) {
          if (auto r = conn.exec("RELEASE write_back"); !r) return std::unexpected(std::move(r.error()));
        } else {
          if (auto r = conn.exec("ROLLBACK TO write_back"); !r) return std::unexpected(std::move(r.error()));
          if (auto r = conn.exec("RELEASE write_back"); !r) return std::unexpected(std::move(r.error()));
          message = fmt::format(
              "Google saved these changes, but qel could not update its copy: {} Pull from Google to see the "
              "current values.",
              written.error().message());
        }
      }
      auto st = conn.cached(
          "UPDATE google_ads_publish_batches SET state = ?3, message = ?4, confirmed_at_us = ?5\n"
          "  WHERE source_id = ?1 AND id = ?2");
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto b = bind_all(**st, source_id, batch.id, state_name(state), message, confirmed_at); !b)
        return std::unexpected(std::move(b.error()));
      if (auto r = (*st)->run(); !r) return std::unexpected(std::move(r.error()));
      // The payload is written only when the outcome added to it (what Google
      // read back of a confirmed batch).
      auto kept = conn.cached(
          "UPDATE google_ads_publish_payloads SET payload = ?3\n"
          "  WHERE batch_id = ?2 AND payload IS NOT ?3\n"
          "  AND EXISTS (SELECT 1 FROM google_ads_publish_batches WHERE source_id = ?1 AND id = ?2)");
      if (!kept) return std::unexpected(std::move(kept.error()));
      if (auto b = bind_all(**kept, source_id, batch.id, payload); !b) return std::unexpected(std::move(b.error()));
      if (auto r = (*kept)->run(); !r) return std::unexpected(std::move(r.error()));
      if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
      return message;
    });
  });
  release(released, std::move(claimed));
  if (finished)
    release(released, last_saved().keep(std::make_shared<const SavedText>(
                          SavedText{std::string(source_id), std::move(payload), std::move(shared), {}, parts})));
  return finished;
}

std::string receipt_of(std::string_view source_id, const ChangeBatch& batch, State state,
                       const std::optional<std::string>& message) {
  auto kept =
      last_saved().find([&](const SavedText& e) { return e.source_id == source_id && e.batch.get() == &batch; });
  if (!kept) return receipt_text(batch, state, message);
  return receipt_text(kept->text, kept->parts, batch, state, message);
}

std::expected<std::vector<Object>, errs::Error> objects_for(control::ControlDb& db, std::string_view source_id,
                                                            const std::vector<Selection>& selections) {
  auto read = read_mirror(db, source_id, selections);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->objects);
}

std::expected<std::string, errs::Error> mirror_rows(control::ControlDb& db, std::string_view source_id,
                                                    const std::vector<Selection>& selections) {
  auto read = db.with([&](sqlite::Connection& conn) { return RowWalk(conn, source_id, false).run(selections); });
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->rows);
}

std::expected<MirrorRead, errs::Error> read_mirror(control::ControlDb& db, std::string_view source_id,
                                                   const std::vector<Selection>& selections) {
  return db.with([&](sqlite::Connection& conn) { return RowWalk(conn, source_id, true).run(selections); });
}

namespace {

std::expected<bool, errs::Error> exists(control::ControlDb& db, std::string_view sql, std::string_view source_id) {
  return db.with([&](sqlite::Connection& conn) -> std::expected<bool, errs::Error> {
    auto st = conn.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    bool out = *row && (*st)->column_int64(0).value_or(0) != 0;
    (*st)->reset();
    return out;
  });
}

}  // namespace

std::expected<bool, errs::Error> fetch_waiting(control::ControlDb& db, std::string_view source_id) {
  return exists(db, "SELECT EXISTS (SELECT 1 FROM google_ads_fetches WHERE source_id = ?1)", source_id);
}

std::expected<bool, errs::Error> in_flight(control::ControlDb& db, std::string_view source_id) {
  struct Row {
    std::string payload;
    std::string state;
  };
  auto row = db.with([&](sqlite::Connection& conn) -> std::expected<std::optional<Row>, errs::Error> {
    // As in `publication`: the batch first, then its payload alone.
    auto st = conn.cached(
        "SELECT p.payload, b.state FROM\n"
        "  (SELECT id, state FROM google_ads_publish_batches WHERE source_id = ?1\n"
        "    ORDER BY CASE WHEN state IN ('dispatching', 'unknown') THEN 0 ELSE 1 END, rowid DESC LIMIT 1) b\n"
        "  LEFT JOIN google_ads_publish_payloads p ON p.batch_id = b.id");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
    auto step = (*st)->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (!*step) return std::nullopt;
    Row r{(*st)->column_text(0).value_or(""), (*st)->column_text(1).value_or("")};
    (*st)->reset();
    return r;
  });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  // The current batch is read as a publication read would read it: a payload
  // that no longer reads is a failure, not a pass. The text saved last is
  // known to read.
  if (!saved_as(source_id, (*row)->payload)) {
    auto batch = read_batch((*row)->payload);
    if (!batch) return std::unexpected(errs::Error(batch.error().detail()));
  }
  auto state = state_from_text((*row)->state);
  if (!state) return std::unexpected(errs::Error("Unexpected Google Ads publish state"));
  return *state == State::Dispatching || *state == State::Unknown;
}

}  // namespace tarvo_engine::google_ads_publish
