#include "engine/workspace/workspace.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brain/event_bus/publish.hpp"
#include "brain/event_bus/routing.hpp"
#include "brain/store.hpp"
#include "canonical/phones.hpp"
#include "contracts/event_envelope.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/duckdb/window_cursor.hpp"
#include "sqlite/sqlite.hpp"
#include "sqlite/writable.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::workspace {

namespace {

constexpr const char* kUserFolder = "Library/Application Support/Tarvo";

errs::Error os_error(int err) { return errs::Error(std::system_category().message(err)); }

errs::Error os_error(const std::error_code& ec) { return errs::Error(ec.message()); }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name the whole-file writer gives the copy it writes before renaming it
// over its target: "<target>.<process>.<count>.tmp".
bool half_write(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || !all_digits(name.substr(dot + 1))) return false;
  name = name.substr(0, dot);
  dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && all_digits(name.substr(dot + 1));
}

// What an earlier process left half made, removed once no other engine can
// be using the folder: the copies its whole-file writes had not renamed yet
// (up to an upload's or a post's image's size each), and the warehouse's
// spill files. Nothing else removed them, restart after restart.
void remove_leftovers(const WorkspacePaths& paths) {
  std::error_code ec;
  for (const auto& folder : {paths.files(), paths.destinations(), paths.root / "social"}) {
    std::vector<std::filesystem::path> found;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && half_write(it->path().filename().native())) found.push_back(it->path());
    }
    ec.clear();
    for (const auto& path : found) std::filesystem::remove(path, ec);
  }
  std::vector<std::filesystem::path> spilled;
  for (auto it = std::filesystem::directory_iterator(paths.warehouse_tmp(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename().native().starts_with("duckdb_temp")) {
      spilled.push_back(it->path());
    }
  }
  ec.clear();
  for (const auto& path : spilled) std::filesystem::remove(path, ec);
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  std::string out;
  text::append_utf8_lossy(out, path.native());
  return out;
}

std::expected<std::filesystem::path, errs::Error> WorkspacePaths::default_root() {
  if (const char* dir = std::getenv("TARVO_WORKSPACE_DIR")) return std::filesystem::path(dir);
  if (auto user = user_root()) return *user;
  return std::unexpected(errs::Error("HOME is not set"));
}

std::optional<std::filesystem::path> WorkspacePaths::user_root() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / kUserFolder;
}

Workspace::LockFile::~LockFile() {
  if (fd >= 0) ::close(fd);
}

Workspace::~Workspace() = default;

std::filesystem::path opened_root(const std::filesystem::path& root) {
  // Read as a URI or a storage prefix, the databases went to another folder
  // ("ws", another workspace's own) or did not open. Named from the current
  // folder it is the folder it says for every file.
  if (const auto& given = root.native(); root.is_relative()) {
    const auto colon = given.find(':');
    if (colon != std::string::npos && colon < given.find('/')) return "." / root;
  }
  return root;
}

std::expected<std::unique_ptr<Workspace>, errs::Error> Workspace::open(WorkspacePaths paths) {
  std::unique_ptr<Workspace> ws(new Workspace());
  ws->paths_ = std::move(paths);
  ws->paths_.root = opened_root(ws->paths_.root);
  const auto& root = ws->paths_.root;

  // 0. A path the warehouse can be kept under, refused before anything is
  // made: DuckDB reads what follows a "?" as options and then writes the
  // warehouse's log in another folder, and it takes only UTF-8 names for
  // its files and its temporary folder.
  // The current folder counts too: DuckDB reads a relative path from it.
  std::error_code whole_ec;
  const auto whole = root.empty() ? root : std::filesystem::absolute(root, whole_ec);
  if (whole.native().find('?') != std::string::npos) {
    return std::unexpected(errs::Error(fmt::format(
        "The workspace folder's path {} holds a \"?\", under which the warehouse cannot be kept. Choose a folder "
        "whose path has none.",
        path_text(whole))));
  }
  if (!text::valid_utf8(root.native())) {
    return std::unexpected(errs::Error(
        fmt::format("The workspace folder's path {} is not UTF-8 text, which the warehouse needs. Choose a folder "
                    "whose name is.",
                    path_text(root))));
  }
  // 1. The folder.
  std::error_code ec;
  // An empty path names no folder to create; it fails at the next step.
  if (!root.empty()) std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(os_error(ec).context(fmt::format("creating {}", root.string())));
  // 2. Owner only, also when it existed with other permissions.
  if (::chmod(root.c_str(), 0700) != 0) {
    return std::unexpected(os_error(errno).context(fmt::format("restricting {}", root.string())));
  }
  // 3. The lock file: opened for writing, never truncated, never written.
  const auto lock_path = ws->paths_.lock_file();
  // Never waited on: a pipe put in its place held the start-up for good,
  // with no word of why.
  const auto not_a_file = [&] {
    return std::unexpected(
        errs::Error("it is not a regular file").context(fmt::format("opening {}", lock_path.string())));
  };
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0 && errno == ENXIO) return not_a_file();  // a pipe or a socket
  if (fd < 0) return std::unexpected(os_error(errno).context(fmt::format("opening {}", lock_path.string())));
  ws->lock_.fd = fd;
  if (struct stat st{}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_a_file();
  // 4. Exclusive, non-blocking.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return std::unexpected(errs::Error::with(AlreadyServed{root},
                                               fmt::format("another qel engine is already serving {}", root.string())));
    }
    return std::unexpected(os_error(err).context("locking the workspace"));
  }
  // 6. The control database, configured and migrated.
  auto control = control::ControlDb::open(ws->paths_.control_db());
  if (!control) return std::unexpected(control.error());
  ws->control_ = std::move(*control);
  // 7. The orchestrator store.
  {
    const auto brain_path = ws->paths_.brain_db();
    std::filesystem::create_directories(brain_path.parent_path(), ec);
    ec.clear();
    auto conn = sqlite::Connection::open(brain_path, sqlite::OpenOptions{.uri = true});
    // Named by its path, as the other stores are: it is the file to mend.
    const auto opening = fmt::format("opening the embedded orchestrator brain {}", brain_path.string());
    if (!conn) return std::unexpected(errs::Error(opening).caused_by(conn.error()));
    // One opened for reading alone lost every event published into it.
    if (auto r = sqlite::takes_writes(*conn); !r) return std::unexpected(errs::Error(opening).caused_by(r.error()));
    auto store = tarvo_brain::store::BrainStore::init(std::move(*conn));
    if (!store) {
      return std::unexpected(errs::Error(opening).caused_by(store.error().to_error()));
    }
    ws->brain_ = std::make_unique<tarvo_brain::store::BrainStore>(std::move(*store));
  }
  // 8. The workspace identity, made on the very first open.
  auto identity = control::workspace_identity(*ws->control_);
  if (!identity) return std::unexpected(identity.error());
  ws->id_ = identity->id;
  ws->created_at_ = identity->created_at;
  // 9. The warehouse.
  auto limits = tarvo_ingest::duckdb::Limits::for_this_machine(ws->paths_.warehouse_tmp());
  auto main = tarvo_ingest::duckdb::open(ws->paths_.warehouse(), limits);
  if (!main) return std::unexpected(main.error());
  ws->main_ = std::make_unique<duck::Connection>(std::move(*main));
  // 5. Only the engine holding the locks empties the spool: a lock file
  // removed by hand no longer tells that another engine serves the folder,
  // and the warehouse's own lock still does.
  const auto spool = ws->paths_.spool();
  std::filesystem::remove_all(spool, ec);
  ec.clear();
  std::filesystem::create_directories(spool, ec);
  if (ec) return std::unexpected(os_error(ec).context(fmt::format("creating {}", spool.string())));
  remove_leftovers(ws->paths_);
  // 10. The base schemas. The archive is made here too: two syncs that
  // create it at once on their own connections conflict.
  if (auto r = ws->main_->query(
          "CREATE SCHEMA IF NOT EXISTS raw; CREATE SCHEMA IF NOT EXISTS models; CREATE SCHEMA IF NOT EXISTS archive;");
      !r) {
    return std::unexpected(errs::Error("creating the warehouse schemas").caused_by(r.error()));
  }
  // The phone function of identifier SQL, in the database's catalog: the
  // customer records and events that normalise phones read through it on
  // every connection.
  if (auto r = tarvo_canonical::phones::install(*ws->main_); !r) {
    return std::unexpected(errs::Error("installing the warehouse's functions").caused_by(r.error()));
  }
  // The table of window cursors, for the same reason.
  if (auto r = tarvo_ingest::duckdb::ensure_cursor_table(*ws->main_, {}); !r) {
    return std::unexpected(errs::Error("creating the warehouse schemas").caused_by(r.error()));
  }
  // 11. The reader template: a second connection to the same open database.
  auto tmpl = ws->main_->clone();
  if (!tmpl) return std::unexpected(errs::Error("opening the warehouse reader template").caused_by(tmpl.error()));
  ws->template_ = std::make_unique<duck::Connection>(std::move(*tmpl));
  return ws;
}

std::expected<duck::Connection, errs::Error> Workspace::reader() {
  std::lock_guard lock(template_mutex_);
  auto conn = template_->clone();
  if (!conn) return std::unexpected(errs::Error("opening a warehouse reader").caused_by(conn.error()));
  return std::move(*conn);
}

Workspace::MainConnection Workspace::warehouse() { return MainConnection(std::unique_lock(main_mutex_), *main_); }

std::optional<Workspace::MainConnection> Workspace::try_warehouse() {
  std::unique_lock lock(main_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return MainConnection(std::move(lock), *main_);
}

WorkspaceInfo Workspace::info() const {
  return WorkspaceInfo{
      .id = id_,
      .created_at = control::timestamp(created_at_),
      .path = path_text(paths_.root),
      .control_db = path_text(paths_.control_db()),
      .warehouse = path_text(paths_.warehouse()),
  };
}

std::expected<tarvo_brain::event_bus::RouteReport, errs::Error> Workspace::publish_brain_event(
    const tarvo_contracts::event::EventEnvelope& event, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(brain_mutex_);
  if (auto r = tarvo_brain::event_bus::publish_event(*brain_, event); !r) return std::unexpected(r.error().to_error());
  tarvo_brain::event_bus::RoutingContext context;
  auto routed = tarvo_brain::event_bus::route_pending_events(*brain_, context, now);
  if (!routed) return std::unexpected(routed.error().to_error());
  return std::move(*routed);
}

std::expected<tarvo_brain::event_bus::RouteReport, errs::Error> Workspace::route_brain_events(
    std::chrono::system_clock::time_point now) {
  std::lock_guard lock(brain_mutex_);
  tarvo_brain::event_bus::RoutingContext context;
  auto routed = tarvo_brain::event_bus::route_pending_events(*brain_, context, now);
  if (!routed) return std::unexpected(routed.error().to_error());
  return std::move(*routed);
}

}  // namespace tarvo_engine::workspace
