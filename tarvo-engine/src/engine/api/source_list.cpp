#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "engine/api/source_steps.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources_list.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/scheduler/schedules.hpp"
#include "engine/source_health/health.hpp"
#include "engine/workspace/workspace.hpp"
#include "text/utf8.hpp"

// The body of the list of sources. What it reads from the control database
// is kept between answers, made into text: each source's members, its next
// sync time and the warnings of its streams and mappings. The warnings that
// move with the clock (overdue syncs, no new data) are worked out for every
// answer from what was kept, the no-data figures read for that answer.
//
// What was kept is the answer to one state of the file, told by SQLite's
// data version on a connection of the list's own that never writes: the
// version moves whenever any other connection (the engine's own, another
// process's) has committed since that connection's previous
// read. What was made after reading version V serves a later answer that
// reads V again, for nothing was committed in between. The connectors are
// resolved for every answer and what was kept serves only the very entries
// it was made with; a list whose making met a failed read is not kept.
namespace tarvo_engine::api::source_routes {

namespace {

using control::sources::SourceWarning;
using Entry = std::shared_ptr<const tarvo_ingest::catalog::Connector>;

struct Listed {
  Source source;     // as listed, without its warnings
  std::string head;  // its text up to its warnings
  source_health::Standing standing;
  std::string lasting;  // the text of standing.lasting, joined by commas
};

struct Kept {
  std::vector<Listed> sources;
  // The entry each connector of the sources resolved to (null: it did not).
  std::map<std::string, Entry, std::less<>> connectors;
};

// What is kept for one engine state: the list and the data version it was
// made at, and the connection the version is read on.
struct Shelf {
  std::mutex mutex;
  std::optional<sqlite::Connection> watch;
  std::int64_t version = 0;
  std::shared_ptr<const Kept> kept;
  // The version an answer is making the list of, and its end.
  std::optional<std::int64_t> making;
  std::condition_variable made;
};

struct Shelves {
  std::mutex mutex;
  std::map<std::weak_ptr<const EngineState>, std::shared_ptr<Shelf>, std::owner_less<>> of;
};

// Destroyed at exit, after the runtime's threads are joined: the connections
// close then, the last of them writing the log back into the file.
Shelves& shelves() {
  static Shelves all;
  return all;
}

// The state's shelf; the shelves of ended states go here, with their
// connections.
std::shared_ptr<Shelf> shelf_of(const std::weak_ptr<const EngineState>& owner) {
  auto& all = shelves();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.of, [](const auto& shelf) { return shelf.first.expired(); });
  auto& shelf = all.of[owner];
  if (!shelf) shelf = std::make_shared<Shelf>();
  return shelf;
}

// The data version of the state the next read of the file sees.
std::optional<std::int64_t> version_of(Shelf& shelf, const std::filesystem::path& path) {
  // Held by the caller: shelf.mutex.
  // A connection that only reads the file, kept for its data version.
  if (!shelf.watch) shelf.watch = control::open_reader(path);
  if (!shelf.watch) return std::nullopt;
  auto st = shelf.watch->cached("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  std::optional<std::int64_t> value;
  if (row && *row) value = (*st)->column_int64(0);
  (*st)->reset();
  return value;
}

// Whether the connectors resolve now to the entries the list was made with.
bool same_connectors(control::ControlDb& db, const Kept& kept) {
  for (const auto& [id, entry] : kept.connectors) {
    auto now = Connector::resolve(db, id);
    if ((now ? now->entry().get() : nullptr) != entry.get()) return false;
  }
  return true;
}

// The list made from the control database; `whole` turns false when a read
// failed on the way and the list was made as it could be.
std::expected<std::shared_ptr<const Kept>, errs::Error> make(EngineState& state, bool& whole) {
  auto& db = state.control();
  auto all = control::sources::sources(db);
  if (!all) return std::unexpected(std::move(all.error()));
  auto kept = std::make_shared<Kept>();
  // When that read fails, each source reads its own mappings instead.
  std::optional<std::set<std::string, std::less<>>> broken;
  if (auto found = control::sources_with_broken_mappings(db)) broken = std::move(*found);
  // The sources' own reads; the no-data figures move with the clock and are
  // read for each answer.
  auto facts = control::sources::list_facts(
      db, *all, db.now(), std::string(), [](const Source&) { return false; }, source_health::kRecentSyncs);
  kept->sources.reserve(all->size());
  std::map<std::string, std::optional<Connector>, std::less<>> connectors;
  for (std::size_t i = 0; i < all->size(); ++i) {
    Source& s = (*all)[i];
    auto it = connectors.find(s.connector);
    if (it == connectors.end()) it = connectors.emplace(s.connector, Connector::resolve(db, s.connector)).first;
    const auto* own = facts ? &(*facts)[i] : nullptr;
    Listed listed;
    listed.source = scheduler::scheduled(db, std::move(s), it->second ? &*it->second : nullptr,
                                         broken ? &*broken : nullptr, own, listed.standing);
    if (!listed.standing.whole) whole = false;
    control::sources::append_source_head(listed.head, listed.source);
    for (const auto& w : listed.standing.lasting) {
      if (!listed.lasting.empty()) listed.lasting += ',';
      control::sources::append_warning(listed.lasting, w);
    }
    kept->sources.push_back(std::move(listed));
  }
  for (auto& [id, c] : connectors) kept->connectors.emplace(id, c ? c->entry() : nullptr);
  return kept;
}

// Ids the no-data read of many sources can name in a JSON array; a source
// with another id reads its own figures.
bool listable(std::string_view id) { return id.find('\0') == std::string_view::npos && text::valid_utf8(id); }

// The answer as of `now`: each source's text with its timed warnings first.
std::string written(control::ControlDb& db, const Kept& kept, std::chrono::system_clock::time_point now) {
  const auto& list = kept.sources;
  // The no-data figures of the sources whose warnings ask for them, read at
  // once; when that read fails each of them reads its own.
  std::vector<control::sources::SourceListFacts> facts(list.size());
  std::vector<std::size_t> quiet;
  std::vector<std::string_view> ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& l = list[i];
    if (!l.standing.warns || !l.standing.interval || !listable(l.source.id)) continue;
    if (!source_health::may_warn_of_no_data(l.source, now)) continue;
    quiet.push_back(i);
    ids.push_back(l.source.id);
  }
  if (!quiet.empty()) {
    auto since = source_health::no_data_since(now);
    auto snaps =
        db.read([&](sqlite::Connection& c) { return control::sources::source_no_data_snapshots_of(c, ids, since); });
    if (snaps) {
      for (std::size_t k = 0; k < quiet.size(); ++k) {
        facts[quiet[k]].no_data = (*snaps)[k];
        facts[quiet[k]].no_data_since = since;
      }
    }
  }
  std::size_t size = 16;
  for (const auto& l : list) size += l.head.size() + l.lasting.size() + 16;
  std::string out;
  out.reserve(size);
  out += "{\"data\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& l = list[i];
    if (i > 0) out += ',';
    out += l.head;
    auto timed = source_health::timed_warnings(db, l.source, l.standing, now, &facts[i]);
    if (!timed.empty() || !l.lasting.empty()) {
      out += ",\"warnings\":[";
      for (std::size_t k = 0; k < timed.size(); ++k) {
        if (k > 0) out += ',';
        control::sources::append_warning(out, timed[k]);
      }
      if (!timed.empty() && !l.lasting.empty()) out += ',';
      out += l.lasting;
      out += ']';
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

std::expected<std::string, errs::Error> list_body(EngineState& state) {
  auto& db = state.control();
  std::weak_ptr<const EngineState> owner = state.weak_from_this();
  std::shared_ptr<Shelf> shelf = owner.expired() ? nullptr : shelf_of(owner);
  // The version is read before anything the list is made of.
  std::optional<std::int64_t> version;
  std::shared_ptr<const Kept> kept;
  bool maker = false;  // whether this answer makes the list of its version for the others
  if (shelf) {
    std::unique_lock lock(shelf->mutex);
    version = version_of(*shelf, state.workspace().paths().control_db());
    if (version) {
      // An answer making the list of this very version is waited for.
      shelf->made.wait(lock, [&] { return shelf->making != version; });
      if (shelf->kept && shelf->version == *version) {
        kept = shelf->kept;
      } else if (!shelf->making) {
        shelf->making = version;
        maker = true;
      }
    }
  }
  // The answers that waited for this one go on, when it fails too.
  struct Done {
    Shelf* shelf;
    ~Done() {
      if (!shelf) return;
      {
        std::lock_guard lock(shelf->mutex);
        shelf->making.reset();
      }
      shelf->made.notify_all();
    }
  } done{maker ? shelf.get() : nullptr};
  if (kept && !same_connectors(db, *kept)) kept = nullptr;
  if (!kept) {
    bool whole = true;
    auto made = make(state, whole);
    if (!made) return std::unexpected(std::move(made.error()));
    kept = std::move(*made);
    if (version && whole) {
      std::lock_guard lock(shelf->mutex);
      // The version only grows: a list made at an older one, after another
      // list was kept meanwhile, is not put in its place.
      if (!shelf->kept || shelf->version <= *version) {
        shelf->version = *version;
        shelf->kept = kept;
      }
    }
  }
  return written(db, *kept, db.now());
}

}  // namespace tarvo_engine::api::source_routes
