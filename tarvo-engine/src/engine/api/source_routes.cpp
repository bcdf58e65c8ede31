#include "engine/api/source_routes.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <ranges>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "contracts/ids.hpp"
#include "decode/query.hpp"
#include "duck/duck.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/source_access.hpp"
#include "engine/api/source_bodies.hpp"
#include "engine/connectors/access.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/quality.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/control/verifications.hpp"
#include "engine/destinations/bigquery.hpp"
#include "engine/identity/runner.hpp"
#include "engine/in_place/in_place.hpp"
#include "engine/in_place/tables.hpp"
#include "engine/jobs/start.hpp"
#include "engine/jobs/usage_store.hpp"
#include "engine/models/kept.hpp"
#include "engine/models/readers.hpp"
#include "engine/quality/quality.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/scheduler/schedules.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/options.hpp"
#include "engine/sign_in/sign_ins.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/events.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/bigquery/select_only.hpp"
#include "ingest/catalog/table_streams.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/http/csv_source.hpp"
#include "ingest/http/file_keeper.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/limits/usage_records.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/context.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::source_routes {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using connectors::Connector;
using control::sources::Source;
namespace bigquery = destinations::bigquery;

constexpr std::string_view kTarget = "tarvo_engine::api::source_routes";
constexpr std::string_view kNoSource = "No source with this id.";
constexpr std::size_t kCsvLimit = 52'428'800;

ApiError no_source() { return ApiError(404, std::string(kNoSource)); }

ApiError from_sign_in(const sign_in::SignInError& e) {
  return ApiError(static_cast<std::uint16_t>(e.status()), e.message());
}

ApiError from_start(const jobs::StartError& e) { return ApiError(static_cast<std::uint16_t>(e.status()), e.message()); }

rt::http::Response data_response(Json list) {
  Json out;
  out["data"] = std::move(list);
  return json_value(200, out);
}

rt::http::Response no_content() {
  rt::http::Response r;
  r.status = 204;
  return r;
}

Json streams_data(const std::vector<streams::StreamSettings>& list) {
  Json data = Json::array();
  for (const auto& s : list) data.push_back(stream_json(s));
  return data;
}

std::optional<std::string> access_label(const Connector& c, std::string_view access) {
  if (const auto* oauth = std::get_if<tarvo_ingest::manifest::AuthSpec::Oauth2>(&c.manifest().auth.kind)) {
    for (const auto& [name, spec] : oauth->access) {
      if (name == access) return spec.label;
    }
  }
  return std::nullopt;
}

// The first stream of `names` whose required access is not granted.
std::optional<ApiError> missing_access(const Connector& c, const std::vector<std::string>& names,
                                       const std::vector<std::string>& granted) {
  for (const auto& name : names) {
    for (const auto& s : c.streams()) {
      if (s.name != name || !s.requires_access) continue;
      if (std::find(granted.begin(), granted.end(), *s.requires_access) != granted.end()) continue;
      auto label = access_label(c, *s.requires_access);
      return ApiError::needs_access(c.display_name(), s.display_name, *s.requires_access, label ? &*label : nullptr);
    }
  }
  return std::nullopt;
}

// How BigQuery is reached for the source (defined with the in-place routes).
bigquery::Link link_for(EngineState& state, const std::string& connector);

std::string source_record(std::string_view id) { return sign_in::source_record(id); }

// Exactly YYYY-MM-DD naming a day of the calendar.
bool calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::chrono::year_month_day day{std::chrono::year(num(0, 4)), std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                  std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  return day.ok();
}

std::string uuid() { return tarvo_contracts::ids::new_uuid(); }

// A new source's streams with whether each is on by default: the
// connector's own, or one per table its setup lists for a connector that
// reads listed tables, as the source's syncs will run them.
std::vector<std::pair<std::string, bool>> new_source_streams(const Connector& connector, const Json& config) {
  std::vector<std::pair<std::string, bool>> out;
  std::shared_ptr<const tarvo_ingest::manifest::Manifest> manifest(connector.entry(), &connector.manifest());
  if (auto per_table = tarvo_ingest::catalog::with_table_streams(manifest, config)) {
    for (const auto& [name, spec] : (*per_table)->streams) out.emplace_back(name, spec.default_enabled);
    return out;
  }
  for (const auto& s : connector.streams()) out.emplace_back(s.name, s.default_enabled);
  return out;
}

usage::ConnectorFacts facts_of(const Connector& c) {
  return usage::ConnectorFacts{
      .id = c.id(), .version = c.version(), .oauth2 = c.browser_sign_in(), .in_place = c.reads_in_place()};
}

// The source's sync slot, held by a change that no sync (and no removal) may
// run through; false when one holds it. Shared holds are the uploads', which
// may run beside each other. It goes back when the hold ends.
class SlotHold {
 public:
  enum class Kind { Own, Shared };
  SlotHold(EngineState& state, std::string id, Kind kind = Kind::Own)
      : state_(&state), id_(std::move(id)), kind_(kind) {
    bool held = kind_ == Kind::Own ? state_->running().claim(id_) : state_->running().share(id_);
    if (!held) state_ = nullptr;
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { give_back(); }

  explicit operator bool() const { return state_ != nullptr; }
  void give_back() {
    if (!state_) return;
    if (kind_ == Kind::Own) {
      state_->running().release(id_);
    } else {
      state_->running().unshare(id_);
    }
    state_ = nullptr;
  }

 private:
  EngineState* state_;
  std::string id_;
  Kind kind_;
};

// Writes the bytes beside `target` (a file below the folder `files`) under a
// name no other upload uses, makes them durable, then renames them over
// `target`, so the stored file is always one whole upload.
std::expected<void, errs::Error> write_whole(const fs::path& files, const fs::path& target, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  // The source's folders hold what it imports: they are the user's alone.
  if (auto made = tarvo_ingest::files::make_private_dirs(files, target.parent_path()); !made) {
    return std::unexpected(errs::Error(fmt::format("creating {}: {}", target.parent_path().string(), made.error())));
  }
  auto temp = target;
  temp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errs::Error(fmt::format("creating {}: {}", temp.string(), std::strerror(errno))));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = errs::Error(fmt::format("writing {}: {}", temp.string(), std::strerror(errno)));
      fs::remove(temp, ec);
      return std::unexpected(std::move(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto e = errs::Error(fmt::format("writing {}: {}", temp.string(), std::strerror(errno)));
    fs::remove(temp, ec);
    return std::unexpected(std::move(e));
  }
  ::close(closer.fd);
  closer.fd = -1;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected(errs::Error(fmt::format("replacing {}: {}", target.string(), ec.message())));
  }
  // The rename itself reaches the disk with its folder.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

ApiError nothing_to_sync(const Connector& connector) {
  return ApiError(400, fmt::format("{} reads its dataset in place. It has nothing to sync, schedule or pause.",
                                   connector.display_name()));
}

// ---- blocking bodies ----

namespace {

// What a list reads once for all its sources: their connectors (a list of
// many sources has few connectors) and which sources have broken mappings.
struct Resolved {
  std::map<std::string, std::optional<Connector>, std::less<>> connectors;
  std::optional<std::set<std::string, std::less<>>> broken;
};

Source complete_with(EngineState& state, Source source, Resolved& resolved) {
  auto it = resolved.connectors.find(source.connector);
  if (it == resolved.connectors.end()) {
    it = resolved.connectors.emplace(source.connector, Connector::resolve(state.control(), source.connector)).first;
  }
  return scheduler::with_next_sync(state.control(), std::move(source), it->second ? &*it->second : nullptr,
                                   resolved.broken ? &*resolved.broken : nullptr);
}

}  // namespace

Source completed(EngineState& state, Source source) {
  Resolved resolved;
  return complete_with(state, std::move(source), resolved);
}

std::expected<std::optional<Source>, errs::Error> load_source_with_next_sync(EngineState& state, std::string_view id) {
  auto s = control::sources::source(state.control(), id);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return std::optional<Source>();
  return std::optional<Source>(completed(state, std::move(**s)));
}

std::expected<std::vector<Source>, errs::Error> list_sources_with_next_sync(EngineState& state) {
  auto all = control::sources::sources(state.control());
  if (!all) return std::unexpected(std::move(all.error()));
  Resolved resolved;
  // When that read fails, each source reads its own mappings instead.
  if (auto broken = control::sources_with_broken_mappings(state.control())) resolved.broken = std::move(*broken);
  for (auto& s : *all) s = complete_with(state, std::move(s), resolved);
  return std::move(*all);
}

std::expected<std::optional<std::vector<streams::StreamSettings>>, errs::Error> load_streams(EngineState& state,
                                                                                             std::string_view id) {
  using Result = std::optional<std::vector<streams::StreamSettings>>;
  auto s = control::sources::source(state.control(), id);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return Result();
  auto c = Connector::resolve(state.control(), (*s)->connector);
  if (!c) return Result(std::vector<streams::StreamSettings>{});
  auto list = scheduler::streams_of(state.control(), **s, *c);
  if (!list) return std::unexpected(std::move(list.error()));
  return Result(std::move(*list));
}

std::expected<bool, errs::Error> remove_source(EngineState& state, std::string_view id) {
  auto found = control::sources::source(state.control(), id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  const Source& source = **found;
  // The models go first: until the row goes the source can be removed again.
  if (auto m = models::remove_connector_models(state, source.id); !m) return std::unexpected(std::move(m.error()));
  auto prefix = tarvo_ingest::duckdb::raw_table_name(source.connector, source.id, "");
  std::vector<models::TableRef> dropped_tables;
  {
    auto conn = state.workspace().warehouse();
    auto tables = warehouse::raw_tables(*conn, prefix);
    if (!tables) return std::unexpected(std::move(tables.error()));
    auto dropped = warehouse::drop_raw_tables(*conn, prefix);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    for (const auto& t : *tables) dropped_tables.push_back({"raw", t.name});
  }
  if (auto d = control::sources::delete_source(state.control(), id); !d) return std::unexpected(std::move(d.error()));
  // The models that read the dropped tables now say that they cannot.
  if (auto r = models::revalidate_readers(state, dropped_tables); !r) return std::unexpected(std::move(r.error()));
  if (auto r = state.secrets()->remove(source_record(id)); !r && !secrets::is_missing(r.error())) {
    slog::warn(kTarget, "could not remove the credentials: " + r.error().chain(), {slog::str("source", id)});
  }
  state.table_lists()->forget(state.workspace().paths().root, std::string(id));
  auto folder = state.workspace().paths().files() / std::string(id);
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(folder, ec);
    if (ec) slog::warn(kTarget, "could not remove its files: " + ec.message(), {slog::str("source", id)});
  }
  slog::info(kTarget, "source removed", {slog::str("source", id)});
  usage::source_removed(state.usage(), state.control(), source.connector, source.created_at);
  return true;
}

std::expected<std::optional<KeptFile>, errs::Error> kept_file(EngineState& state, std::string_view id,
                                                              std::string_view stream, std::string_view name) {
  using Result = std::optional<KeptFile>;
  auto s = control::sources::source(state.control(), id);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return Result();
  auto c = Connector::resolve(state.control(), (*s)->connector);
  if (!c) return Result();
  const tarvo_ingest::manifest::FilesSpec* spec = nullptr;
  for (const auto& [n, st] : c->manifest().streams) {
    if (n == stream && st.files) spec = &*st.files;
  }
  if (!spec) return Result();
  auto rules = tarvo_ingest::files::rules_of(*spec);
  if (!tarvo_ingest::files::is_kept_name(name, rules)) return Result();
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return Result();
  auto ext = name.substr(dot + 1);
  std::optional<std::string> type;
  for (const auto& [t, e] : spec->types) {
    if (e == ext) {
      type = t;
      break;
    }
  }
  if (!type) return Result();
  auto root = state.workspace().paths().files();
  auto path = tarvo_ingest::files::dir(root, id, stream) / std::string(name);
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Result();
    return std::unexpected(errs::Error(fmt::format("reading a kept file's details: {}", ec.message())));
  }
  if (st.type() != fs::file_type::regular) return Result();
  auto size = fs::file_size(path, ec);
  if (ec || size > spec->max_bytes) return Result();
  auto canon_root = fs::canonical(root, ec);
  if (ec) return Result();
  auto canon = fs::canonical(path, ec);
  if (ec) return Result();
  auto rel = canon.lexically_relative(canon_root);
  if (rel.empty() || *rel.begin() == "..") return Result();
  std::ifstream in(canon, std::ios::binary);
  if (!in) return Result();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errs::Error("reading a kept file: the read failed"));
  if (bytes.size() > spec->max_bytes) return Result();
  return Result(KeptFile{*type, std::move(bytes)});
}

// ---- handlers ----

void list_sources(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto all = list_sources_with_next_sync(*c.state);
    if (!all) return std::unexpected(ApiError::internal(all.error()));
    Json data = Json::array();
    for (const auto& s : *all) data.push_back(s.to_json());
    return data_response(std::move(data));
  });
}

void get_source(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto s = load_source_with_next_sync(*c.state, c.param("id"));
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    return json_value(200, (*s)->to_json());
  });
}

void create_source(Call call) {
  auto body = or_refused(call, read_new_source(*call.state, call.request));
  if (!body) return;
  auto work = [body = std::move(*body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    auto resolving = [&state, id = body.connector] { return Connector::resolve(state.control(), id); };
    auto connector = co_await step(state, std::move(resolving));
    if (!connector) co_return std::unexpected(ApiError(400, fmt::format("Unknown connector {}.", body.connector)));
    const auto& name = connector->display_name();
    if (connector->browser_sign_in() && !body.sign_in) {
      co_return std::unexpected(ApiError(400, fmt::format("Sign in to {} first.", name)));
    }
    if (!connector->browser_sign_in() && body.sign_in) {
      co_return std::unexpected(ApiError(400, fmt::format("{} doesn't sign in with a browser.", name)));
    }
    std::optional<sign_in::SignedIn> signed_in;
    sign_in::Choices choices;
    if (body.sign_in) {
      auto finished = state.sign_ins().signed_in(*body.sign_in, sign_in::SignInRole::Source, connector->id());
      if (!finished) co_return std::unexpected(from_sign_in(finished.error()));
      signed_in = std::move(*finished);
      choices = state.sign_ins().choices(*body.sign_in);
      // Fields whose options only the provider lists are read now, with the
      // sign-in's tokens, so that a picked value is checked against them.
      const Json no_values = Json::object();
      const auto fields = connector->fields();
      for (const auto& field : fields) {
        if (!field.options_from || choices.contains(field.key)) continue;
        auto base = access_for(state, *body.sign_in, no_values, no_values);
        auto read = co_await sign_in::read_options(std::move(base), *connector, *signed_in, field.key);
        if (!read) co_return std::unexpected(from_connector(read.error()));
        choices.emplace(field.key, std::move(*read));
      }
    }
    Json values = body.values.value_or(Json::object());
    auto prepared = connector->prepare_chosen(values, choices);
    if (!prepared) co_return std::unexpected(from_connector(prepared.error()));
    Json config = std::move(prepared->first);
    Json secret_values = std::move(prepared->second);
    bool in_place = connector->reads_in_place();
    Json naming = values;
    if (in_place) {
      if (body.streams && !body.streams->empty()) co_return std::unexpected(nothing_to_sync(*connector));
      if (auto ok = in_place::prepare(config, secret_values); !ok)
        co_return std::unexpected(from_connector(ok.error()));
      if (auto pair = in_place::name_value(config)) naming[pair->first] = std::move(pair->second);
    }
    if (signed_in) {
      if (signed_in->values && signed_in->values->is_object()) {
        for (const auto& [k, v] : signed_in->values->items()) {
          config[k] = v;
          naming[k] = v;
        }
      }
      const Json tokens = signed_in->tokens.to_secrets();
      for (const auto& [k, v] : tokens.items()) secret_values[k] = v;
    }
    std::optional<std::int64_t> schedule;
    if (!in_place) {
      schedule = 60;
      if (body.schedule) {
        auto parsed = parse_schedule(*body.schedule);
        if (!parsed) co_return std::unexpected(ApiError(400, parsed.error()));
        schedule = *parsed;
      }
    }
    std::optional<std::vector<std::string>> chosen;
    if (body.streams && !in_place) {
      if (body.streams->empty()) co_return std::unexpected(ApiError(400, "Choose at least one stream."));
      auto known = new_source_streams(*connector, config);
      for (const auto& s : *body.streams) {
        bool found = std::any_of(known.begin(), known.end(), [&](const auto& k) { return k.first == s; });
        if (!found) co_return std::unexpected(ApiError(400, fmt::format("{} has no stream {}.", name, s)));
      }
      chosen = body.streams;
    }
    std::vector<std::string> access = signed_in ? signed_in->access : std::vector<std::string>{};
    std::vector<std::string> to_check;
    if (chosen) {
      to_check = *chosen;
    } else if (!in_place) {
      for (const auto& [stream, on] : new_source_streams(*connector, config)) {
        if (on) to_check.push_back(stream);
      }
    }
    if (auto refused = missing_access(*connector, to_check, access)) co_return std::unexpected(std::move(*refused));
    std::string id = uuid();
    // A CSV source may be added before its file is uploaded (a new source
    // has none yet): only a configured file path is checked now, and a
    // source without one gets its first sync once the user uploads the file
    // and syncs, rather than a sync that can only fail.
    const bool waits_for_file = connectors::waits_for_upload(connector->id(), config);
    if (!waits_for_file) {
      auto access_of = access_for(state, id, config, secret_values);
      std::shared_ptr<sign_in::HeldTokens> held;
      if (signed_in) {
        held = std::make_shared<sign_in::HeldTokens>(source_record(id));
        auto route = connectors::service_route(state.overrides(), held);
        if (!route) co_return std::unexpected(from_connector(route.error()));
        access_of.sign_in = std::move(*route);
      }
      if (in_place) access_of.in_place_check = bigquery::setup_check(link_for(state, connector->id()));
      auto checked = co_await connectors::check_connection(access_of, *connector);
      if (!checked) co_return std::unexpected(from_connector(checked.error()));
      // Tokens renewed during the check are the ones that still work.
      if (auto renewed = held ? held->latest() : std::nullopt) {
        for (const char* key : {"access_token", "refresh_token", "token_secret", "expires_at"})
          secret_values.erase(key);
        const Json tokens = renewed->to_secrets();
        for (const auto& [k, v] : tokens.items()) secret_values[k] = v;
      }
    }
    if (body.sign_in) state.sign_ins().used(*body.sign_in);
    std::string source_name;
    if (body.name) source_name = std::string(text::trim_unicode(*body.name));
    if (source_name.empty()) source_name = connector->entry()->info().default_source_name(naming);

    auto store = [&state, id, source_name, connector = *connector, config, secret_values, schedule, access,
                  chosen]() -> std::expected<void, errs::Error> {
      auto record = source_record(id);
      if (auto saved = state.secrets()->save(record, secret_values); !saved) {
        return std::unexpected(
            errs::Error("saving the credentials to the Keychain").caused_by(std::move(saved.error())));
      }
      auto inserted =
          control::sources::insert_source(state.control(), id, source_name, connector.id(), config, schedule);
      if (!inserted) {
        (void)state.secrets()->remove(record);
        return inserted;
      }
      if (auto a = control::sources::set_source_access(state.control(), id, access); !a) return a;
      if (chosen) {
        for (const auto& [stream, _] : new_source_streams(connector, config)) {
          bool on = std::find(chosen->begin(), chosen->end(), stream) != chosen->end();
          auto r = control::sources::set_stream_settings(state.control(), id, {.stream = stream, .enabled = on});
          if (!r) return r;
        }
      }
      slog::info(kTarget, "source added", {slog::str("source", id), slog::str("connector", connector.id())});
      usage::source_added(state.usage(), state.control(), facts_of(connector));
      return {};
    };
    auto stored = co_await step(state, std::move(store));
    if (!stored) co_return std::unexpected(ApiError::internal(stored.error()));

    std::optional<std::string> job_id;
    std::optional<jobs::StartError> start_error;
    if (!in_place && !waits_for_file) {
      auto starting = [&state, id]() { return jobs::start_sync(state, id, "manual", std::nullopt); };
      auto started = co_await step(state, std::move(starting));
      if (started) {
        job_id = std::move(*started);
      } else {
        start_error = std::move(started.error());
      }
    }
    auto reading = [&state, id] { return load_source_with_next_sync(state, id); };
    auto view = co_await step(state, std::move(reading));
    if (!view) co_return std::unexpected(ApiError::internal(view.error()));
    if (!*view) co_return std::unexpected(ApiError::internal(errs::Error("the new source is missing")));
    if (start_error) {
      // The source is stored: the answer carries it beside the refusal, so
      // the app shows it instead of adding it again.
      Json details;
      details["source"] = (*view)->to_json();
      co_return std::unexpected(
          ApiError(static_cast<std::uint16_t>(start_error->status()), start_error->message(), details));
    }
    Json out;
    out["source"] = (*view)->to_json();
    if (job_id) out["jobId"] = *job_id;
    co_return json_value(201, out);
  };
  async(std::move(call), std::move(work));
}

void update_source(Call call) {
  auto body = or_refused(call, read_source_change(*call.state, call.request));
  if (!body) return;
  std::optional<std::string> name;
  if (body->name) {
    name = std::string(text::trim_unicode(*body->name));
    if (name->empty()) {
      call.answer(std::unexpected(ApiError(400, "Name cannot be empty.")));
      return;
    }
  }
  if (body->state && *body->state != "active" && *body->state != "paused") {
    call.answer(std::unexpected(ApiError(400, "State must be active or paused.")));
    return;
  }
  std::optional<std::optional<std::int64_t>> schedule;
  if (body->schedule) {
    auto parsed = parse_schedule(*body->schedule);
    if (!parsed) {
      call.answer(std::unexpected(ApiError(400, parsed.error())));
      return;
    }
    schedule = *parsed;
  }
  bool runs = body->state || body->schedule || body->no_data_alerts_enabled;
  control::sources::SourceChange change{.name = name,
                                        .state = body->state,
                                        .schedule_minutes = schedule,
                                        .no_data_alerts_enabled = body->no_data_alerts_enabled};
  blocking(std::move(call), [change, runs](Call& c) -> Outcome {
    EngineState& state = *c.state;
    const auto& id = c.param("id");
    auto s = control::sources::source(state.control(), id);
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    if (runs) {
      if (auto connector = Connector::resolve(state.control(), (*s)->connector);
          connector && connector->reads_in_place()) {
        return std::unexpected(nothing_to_sync(*connector));
      }
    }
    if (auto r = control::sources::update_source(state.control(), id, change); !r) {
      return std::unexpected(ApiError::internal(r.error()));
    }
    // Built-in models carry the source's name; a failure leaves the rename done.
    if (change.name) {
      if (auto kept = models::ensure_tarvo_models_for(state, models::ModelScope::nothing()); !kept) {
        slog::warn(kTarget, "could not keep qel's models after a rename: " + kept.error().chain(),
                   {slog::str("source", id)});
      }
    }
    auto view = load_source_with_next_sync(state, id);
    if (!view) return std::unexpected(ApiError::internal(view.error()));
    if (!*view) return std::unexpected(no_source());
    return json_value(200, (*view)->to_json());
  });
}

void delete_source(Call call) {
  const std::string id = call.param("id");
  // The removal holds the source's sync slot, so no sync can start and
  // write its tables again while they are being dropped.
  if (!call.state->running().claim(id)) {
    call.answer(std::unexpected(ApiError(409, "This source is syncing. Remove it when the sync ends.")));
    return;
  }
  blocking(std::move(call), [id](Call& c) -> Outcome {
    struct Release {
      EngineState& state;
      std::string id;
      ~Release() { state.running().release(id); }
    } release{*c.state, id};
    auto removed = remove_source(*c.state, id);
    if (!removed) return std::unexpected(ApiError::internal(removed.error()));
    if (!*removed) return std::unexpected(no_source());
    // The customers the source brought are gone: identity resolution runs again.
    identity::request(c.state->identity());
    return no_content();
  });
}

void sync_source(Call call) {
  auto body = read_sync_request(call.request.body);
  if (!body) {
    call.answer(std::unexpected(ApiError(400, fmt::format("The body is not a sync request: {}", body.error()))));
    return;
  }
  blocking(std::move(call), [streams = std::move(body->streams)](Call& c) -> Outcome {
    auto started = jobs::start_sync(*c.state, c.param("id"), "manual", streams);
    if (!started) return std::unexpected(from_start(started.error()));
    Json out;
    out["jobId"] = *started;
    return json_value(202, out);
  });
}

void list_streams(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto list = load_streams(*c.state, c.param("id"));
    if (!list) return std::unexpected(ApiError::internal(list.error()));
    if (!*list) return std::unexpected(no_source());
    return data_response(streams_data(**list));
  });
}

void resync_stream(Call call) {
  auto body = or_refused(call, read_resync(*call.state, call.request));
  if (!body) return;
  auto from = std::string(text::trim_unicode(body->from));
  if (!calendar_date(from)) {
    call.answer(std::unexpected(ApiError(400, "The date must be YYYY-MM-DD.")));
    return;
  }
  blocking(std::move(call), [from](Call& c) -> Outcome {
    EngineState& state = *c.state;
    const auto& id = c.param("id");
    const auto& stream = c.param("stream");
    // Held while the cursor moves, so that no sync starts from the old one.
    SlotHold slot(state, id);
    if (!slot) return std::unexpected(ApiError(409, "This source is syncing. Re-sync when the sync ends."));
    auto list = load_streams(state, id);
    if (!list) return std::unexpected(ApiError::internal(list.error()));
    if (!*list) return std::unexpected(no_source());
    auto it = std::find_if((*list)->begin(), (*list)->end(), [&](const auto& s) { return s.name == stream; });
    if (it == (*list)->end())
      return std::unexpected(ApiError(400, fmt::format("This source has no stream {}.", stream)));
    if (it->mode != tarvo_ingest::manifest::SyncMode::Incremental) {
      return std::unexpected(ApiError(
          400, fmt::format("{} is read in full on every sync, so it has no cursor to move.", it->display_name)));
    }
    auto cursor = fmt::format("{}T00:00:00+00:00", from);
    if (auto w = control::sources::set_watermark(state.control(), id, stream, cursor); !w) {
      return std::unexpected(ApiError::internal(w.error()));
    }
    slog::info(kTarget, "stream cursor moved for a re-sync",
               {slog::str("source", id), slog::str("stream", stream), slog::str("cursor", cursor)});
    auto again = load_streams(state, id);
    if (!again) return std::unexpected(ApiError::internal(again.error()));
    return data_response(streams_data(again->value_or(std::vector<streams::StreamSettings>{})));
  });
}

void update_streams(Call call) {
  auto body = or_refused(call, read_streams_change(*call.state, call.request));
  if (!body) return;
  blocking(std::move(call), [changes = std::move(body->streams)](Call& c) -> Outcome {
    EngineState& state = *c.state;
    const auto& id = c.param("id");
    auto list = load_streams(state, id);
    if (!list) return std::unexpected(ApiError::internal(list.error()));
    if (!*list) return std::unexpected(no_source());
    auto records = std::move(**list);
    for (const auto& change : changes) {
      auto it = std::find_if(records.begin(), records.end(), [&](const auto& s) { return s.name == change.stream; });
      if (it == records.end()) {
        return std::unexpected(ApiError(400, fmt::format("This source has no stream {}.", change.stream)));
      }
      auto next = streams::apply(*it, change);
      if (!next) return std::unexpected(ApiError(400, next.error().message()));
      *it = std::move(*next);
    }
    if (std::none_of(records.begin(), records.end(), [](const auto& s) { return s.enabled; })) {
      return std::unexpected(ApiError(400, "At least one stream must stay on."));
    }
    auto s = control::sources::source(state.control(), id);
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (*s) {
      if (auto connector = Connector::resolve(state.control(), (*s)->connector)) {
        std::vector<std::string> switched_on;
        for (const auto& change : changes) {
          if (change.enabled.value_or(false)) switched_on.push_back(change.stream);
        }
        if (auto refused = missing_access(*connector, switched_on, (*s)->access)) return std::unexpected(*refused);
      }
    }
    auto rows = control::sources::stream_states(state.control(), id);
    if (!rows) return std::unexpected(ApiError::internal(rows.error()));
    for (const auto& change : changes) {
      const control::sources::StreamState* row = nullptr;
      for (const auto& r : *rows) {
        if (r.stream == change.stream) row = &r;
      }
      auto stored = streams::stored(row, change);
      stored.stream = change.stream;
      if (auto w = control::sources::set_stream_settings(state.control(), id, stored); !w) {
        return std::unexpected(ApiError::internal(w.error()));
      }
      // A later change of the same stream builds on this one.
      bool replaced = false;
      for (auto& r : *rows) {
        if (r.stream == change.stream) {
          auto watermark = r.watermark;
          auto reconciled = r.last_reconciled_at;
          auto run = r.last_run_at;
          r = stored;
          r.watermark = watermark;
          r.last_reconciled_at = reconciled;
          r.last_run_at = run;
          replaced = true;
        }
      }
      if (!replaced) rows->push_back(stored);
    }
    auto again = load_streams(state, id);
    if (!again) return std::unexpected(ApiError::internal(again.error()));
    return data_response(streams_data(again->value_or(std::vector<streams::StreamSettings>{})));
  });
}

void replace_source_values(Call call) {
  auto body = or_refused(call, read_values_change(*call.state, call.request));
  if (!body) return;
  auto work = [change = std::move(*body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    const std::string id = c.param("id");
    auto loading = [&state, id] { return control::sources::source(state.control(), id); };
    auto source = co_await step(state, std::move(loading));
    if (!source) co_return std::unexpected(ApiError::internal(source.error()));
    if (!*source) co_return std::unexpected(no_source());
    auto resolving = [&state, cid = (*source)->connector] { return Connector::resolve(state.control(), cid); };
    auto connector = co_await step(state, std::move(resolving));
    if (!connector) {
      co_return std::unexpected(
          ApiError::internal(errs::Error(fmt::format("unknown connector {}", (*source)->connector))));
    }
    const auto& name = connector->display_name();
    if (connector->browser_sign_in()) {
      co_return std::unexpected(
          ApiError(400, fmt::format("{} signs in with a browser. Reconnect it in Settings instead.", name)));
    }
    Json fresh = Json::object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : change.values.items()) {
      if (v.is_null()) continue;
      if (v.is_string() && text::trim_unicode(v.get<std::string>()).empty()) continue;
      fresh[k] = v;
      keys.push_back(k);
    }
    if (keys.empty()) co_return std::unexpected(ApiError(400, "Enter at least one new value."));
    auto fields = connector->fields();
    for (const auto& k : keys) {
      auto f = std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.key == k; });
      if (f == fields.end()) co_return std::unexpected(ApiError(400, fmt::format("{} has no field {}.", name, k)));
      if (!f->sensitive) {
        co_return std::unexpected(
            ApiError(400, fmt::format("{} can't change. Add a new source to use another.", f->label)));
      }
    }
    // Held until the new values are saved: a sync started meanwhile would
    // read the old ones, and a removal would lose the new ones.
    SlotHold slot(state, id);
    if (!slot) {
      co_return std::unexpected(ApiError(409, "This source is syncing. Change its credentials when the sync ends."));
    }
    auto reading = [&state, id] { return stored_secrets(state, id); };
    auto current = co_await step(state, std::move(reading));
    if (!current) co_return std::unexpected(std::move(current.error()));
    Json merged = (*source)->config_object();
    for (const auto& [k, v] : current->items()) merged[k] = v;
    for (const auto& [k, v] : fresh.items()) merged[k] = v;
    auto prepared = connector->prepare(merged);
    if (!prepared) co_return std::unexpected(from_connector(prepared.error()));
    // A setup read in place is checked again over a copy of the stored
    // config, which may take the new key's account; the values it keeps are
    // the ones it wrote out.
    const Json stored_config = (*source)->config_object();
    Json config = stored_config;
    Json secret_values = prepared->second;
    if (connector->reads_in_place()) {
      if (auto ok = in_place::prepare(config, secret_values); !ok)
        co_return std::unexpected(from_connector(ok.error()));
      for (auto& [k, v] : fresh.items()) {
        if (auto it = secret_values.find(k); it != secret_values.end()) v = *it;
      }
    }
    {
      auto access_of = access_for(state, id, connector->reads_in_place() ? config : prepared->first, secret_values);
      if (connector->reads_in_place())
        access_of.in_place_check = bigquery::setup_check(link_for(state, connector->id()));
      auto checked = co_await connectors::check_connection(access_of, *connector);
      if (!checked) co_return std::unexpected(from_connector(checked.error()));
    }
    Json to_save = *current;
    for (const auto& [k, v] : fresh.items()) to_save[k] = v;
    std::optional<Json> new_config;
    if (config != stored_config) new_config = config;
    auto saving = [&state, id, to_save, new_config]() -> std::expected<void, errs::Error> {
      auto saved = state.secrets()->save(source_record(id), to_save);
      if (!saved) {
        return std::unexpected(
            errs::Error("saving the credentials to the Keychain").caused_by(std::move(saved.error())));
      }
      if (new_config) {
        if (auto set = control::sources::set_source_config(state.control(), id, *new_config); !set) return set;
      }
      return {};
    };
    auto saved = co_await step(state, std::move(saving));
    if (!saved) co_return std::unexpected(ApiError::internal(saved.error()));
    slog::info(kTarget, "source credentials replaced",
               {slog::str("source", id), slog::str("connector", connector->id()),
                slog::str("fields", fmt::format("{}", fmt::join(keys, ", ")))});
    // The sync that reads the new values takes the slot itself.
    slot.give_back();
    if (!connector->reads_in_place()) {
      auto starting = [&state, id] { return jobs::start_sync(state, id, "manual", std::nullopt); };
      auto started = co_await step(state, std::move(starting));
      if (!started && started.error().kind != jobs::StartError::Kind::Conflict) {
        co_return std::unexpected(from_start(started.error()));
      }
    }
    auto viewing = [&state, id] { return load_source_with_next_sync(state, id); };
    auto view = co_await step(state, std::move(viewing));
    if (!view) co_return std::unexpected(ApiError::internal(view.error()));
    if (!*view) co_return std::unexpected(ApiError::internal(errs::Error("the source is missing")));
    co_return json_value(200, (*view)->to_json());
  };
  async(std::move(call), std::move(work));
}

void upload_csv(Call call) {
  if (call.request.body.size() > kCsvLimit) {
    call.answer(std::unexpected(ApiError(400, "CSV file exceeds the 50 MiB limit.")));
    return;
  }
  blocking(std::move(call), [](Call& c) -> Outcome {
    EngineState& state = *c.state;
    const auto& id = c.param("id");
    // Held while the file is written: a removal of the source waits for the
    // upload or comes before it, so no file is left for a removed source.
    SlotHold slot(state, id, SlotHold::Kind::Shared);
    if (!slot) return std::unexpected(ApiError(409, "This source is syncing. Upload its file when the sync ends."));
    auto s = control::sources::source(state.control(), id);
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(ApiError(404, fmt::format("Source '{}' not found.", id)));
    // What the client sent is at fault in these two refusals, so they are
    // answered 400, not as an engine failure.
    if ((*s)->connector != connectors::kCsvUpload) {
      return std::unexpected(
          ApiError(400, fmt::format("Source '{}' is a '{}' source, not csv_upload.", id, (*s)->connector)));
    }
    const std::string& bytes = c.request.body;
    auto checked =
        tarvo_ingest::csv_source::validate_csv_bytes(bytes, tarvo_ingest::csv_source::delimiter((*s)->config_object()));
    if (!checked) return std::unexpected(ApiError(400, checked.error().message));
    const auto files = state.workspace().paths().files();
    auto path = tarvo_ingest::csv_source::uploaded_path(files, id);
    if (auto w = write_whole(files, path, bytes); !w) return std::unexpected(ApiError::internal(w.error()));
    Json out;
    out["bytes"] = bytes.size();
    out["columns"] = checked->columns;
    out["rows"] = checked->rows;
    return json_value(200, out);
  });
}

void source_file(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto file = kept_file(*c.state, c.param("id"), c.param("stream"), c.param("name"));
    if (!file) return std::unexpected(ApiError::internal(file.error()));
    if (!*file) return std::unexpected(ApiError(404, "No such file."));
    rt::http::Response r;
    r.status = 200;
    r.headers.emplace_back("content-type", (*file)->content_type);
    r.headers.emplace_back("x-content-type-options", "nosniff");
    r.body = std::move((*file)->bytes);
    return r;
  });
}

void source_limits(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    EngineState& state = *c.state;
    auto s = control::sources::source(state.control(), c.param("id"));
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    Json data = Json::array();
    auto connector = Connector::resolve(state.control(), (*s)->connector);
    if (!connector) return data_response(std::move(data));
    auto budgets = tarvo_ingest::run::source_budgets(connector->manifest(), (*s)->id, (*s)->config_object());
    if (!budgets) return std::unexpected(ApiError::internal(errs::Error(budgets.error().message)));
    auto now = std::chrono::system_clock::now();
    std::shared_ptr<tarvo_ingest::limits::UsageStore> store = std::make_shared<jobs::ControlUsage>(c.state);
    for (const auto& b : *budgets) {
      auto use = state.limiter()->usage(b.key, b.rules, store);
      data.push_back(tarvo_ingest::limits::budget_usage_json(b.name, b.label, use, now));
    }
    return data_response(std::move(data));
  });
}

namespace {

// The `limit` of a query string as an unsigned 32-bit number kept between 1
// and `largest`; `fallback` when absent, none when it is not such a number.
std::optional<std::int64_t> query_limit(std::string_view query, std::int64_t fallback, std::int64_t largest) {
  std::int64_t limit = fallback;
  for (auto part : std::views::split(query, '&')) {
    std::string_view kv(part.begin(), part.end());
    if (!kv.starts_with("limit=")) continue;
    auto digits = kv.substr(6);
    std::uint64_t n = 0;
    bool ok = !digits.empty() && digits.size() <= 10;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') ok = false;
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (!ok || n > 4294967295u) return std::nullopt;
    limit = std::clamp<std::int64_t>(static_cast<std::int64_t>(n), 1, largest);
  }
  return limit;
}

constexpr std::string_view kActiveSourceChecks = "integration_id = ?1 AND is_active = 1";

// The source's active checks with up to `limit` results each.
Outcome quality_answer(EngineState& state, const std::string& id, std::int64_t limit) {
  auto checks = control::quality_checks_where(state.control(), kActiveSourceChecks, id);
  if (!checks) return std::unexpected(ApiError::internal(checks.error()));
  auto views = control::quality_views(state.control(), *checks, limit);
  if (!views) return std::unexpected(ApiError::internal(views.error()));
  Json data = Json::array();
  for (auto& v : *views) data.push_back(std::move(v));
  return data_response(std::move(data));
}

}  // namespace

void source_verifications(Call call) {
  auto limit = query_limit(call.query(), 20, 100);
  if (!limit) {
    call.reply(refuse_query("limit: invalid digit found in string"));
    return;
  }
  blocking(std::move(call), [limit = *limit](Call& c) -> Outcome {
    EngineState& state = *c.state;
    auto s = control::sources::source(state.control(), c.param("id"));
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    auto rows = control::verifications(state.control(), c.param("id"), limit);
    if (!rows) return std::unexpected(ApiError::internal(rows.error()));
    Json data = Json::array();
    for (auto& r : *rows) data.push_back(std::move(r));
    return data_response(std::move(data));
  });
}

void source_data_quality(Call call) {
  auto limit = query_limit(call.query(), 10, 100);
  if (!limit) {
    call.reply(refuse_query("limit: invalid digit found in string"));
    return;
  }
  blocking(std::move(call), [limit = *limit](Call& c) -> Outcome {
    auto s = control::sources::source(c.state->control(), c.param("id"));
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    return quality_answer(*c.state, (*s)->id, limit);
  });
}

void run_source_data_quality(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    EngineState& state = *c.state;
    auto s = control::sources::source(state.control(), c.param("id"));
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    // A run on demand has no job and no synced streams.
    if (auto connector = Connector::resolve(state.control(), (*s)->connector)) {
      if (auto ran = quality::check_source(state, *connector, (*s)->id, std::nullopt, {}); !ran) {
        return std::unexpected(ApiError::internal(ran.error()));
      }
    }
    return quality_answer(state, (*s)->id, 10);
  });
}

namespace {

// A source that reads a warehouse in place, with its secret values.
struct InPlaceSource {
  Source source;
  Json secrets;
};

// The source when its connector reads in place; none for no source, an
// unknown connector or one that imports.
std::expected<std::optional<InPlaceSource>, ApiError> load_in_place_source(EngineState& state, std::string_view id) {
  auto s = control::sources::source(state.control(), id);
  if (!s) return std::unexpected(ApiError::internal(s.error()));
  if (!*s) return std::optional<InPlaceSource>();
  auto connector = Connector::resolve(state.control(), (*s)->connector);
  if (!connector || !connector->reads_in_place()) return std::optional<InPlaceSource>();
  auto secrets = stored_secrets(state, id);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  return std::optional<InPlaceSource>(InPlaceSource{.source = std::move(**s), .secrets = std::move(*secrets)});
}

boost::asio::awaitable<std::expected<std::optional<InPlaceSource>, ApiError>> in_place_source(EngineState& state,
                                                                                              std::string id) {
  auto loading = [&state, id] { return load_in_place_source(state, id); };
  co_return co_await step(state, std::move(loading));
}

// How BigQuery is reached for the source: Google, or the address its
// connector's requests are sent to instead.
bigquery::Link link_for(EngineState& state, const std::string& connector) {
  std::optional<std::string> root;
  const auto& bases = state.overrides().connector_bases;
  if (auto it = bases.find(connector); it != bases.end()) root = it->second;
  // Only a test's overridden base may be a local address.
  return bigquery::Link{
      .runtime = &state.runtime(),
      .transport = tarvo_ingest::http::Transport::create(state.runtime(), {.public_only = !root.has_value()}),
      .api_root = std::move(root),
      .clock = state.job_clock()};
}

struct TablesQuery {
  std::optional<bool> refresh;
  std::optional<std::string> dataset;
};

const decode::Struct<TablesQuery>& decode_shape(decode::Tag<TablesQuery>) {
  static const auto shape = decode::Struct<TablesQuery>("TablesQuery")
                                .optional("refresh", &TablesQuery::refresh)
                                .optional("dataset", &TablesQuery::dataset);
  return shape;
}

// The preview's rows: an unsigned 32-bit count, read with the sentences
// of every query string.
struct LimitQuery {
  std::optional<std::uint32_t> limit;
};

const decode::Struct<LimitQuery>& decode_shape(decode::Tag<LimitQuery>) {
  static const auto shape = decode::Struct<LimitQuery>("LimitQuery").optional("limit", &LimitQuery::limit);
  return shape;
}

Json source_table_json(const in_place::TableInfo& t, const std::string& dataset) {
  Json row;
  if (!dataset.empty()) {
    row["schema"] = dataset;
  } else {
    auto dot = t.id.find('.');
    row["schema"] = dot == std::string::npos ? std::string() : t.id.substr(0, dot);
  }
  row["name"] = t.id;
  row["stream"] = t.id;
  row["rows"] = t.rows ? Json(*t.rows) : Json(nullptr);
  row["kind"] = t.kind;
  if (t.bytes) row["bytes"] = *t.bytes;
  if (t.partitioning) {
    Json p;
    p["by"] = t.partitioning->by;
    if (t.partitioning->field) p["field"] = *t.partitioning->field;
    row["partitioning"] = std::move(p);
  }
  return row;
}

rt::http::Response tables_answer(const std::vector<in_place::TableInfo>& tables, const std::string& dataset) {
  Json data = Json::array();
  for (const auto& t : tables) data.push_back(source_table_json(t, dataset));
  return data_response(std::move(data));
}

void by_id(std::vector<in_place::TableInfo>& tables) {
  std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

// The reader, its tables in id order, then their metadata.
in_place::Lister place_lister(bigquery::Link link, Json setup, Json secrets) {
  return [link = std::move(link), setup = std::move(setup), secrets = std::move(secrets)]()
             -> boost::asio::awaitable<std::expected<std::vector<in_place::TableInfo>, connectors::ConnectorError>> {
    auto bq = bigquery::BigQuery::reader(link, setup, secrets);
    if (!bq) co_return std::unexpected(std::move(bq.error()));
    auto tables = co_await bq->tables();
    if (!tables) co_return std::unexpected(std::move(tables.error()));
    by_id(*tables);
    co_return co_await bq->with_details(std::move(*tables));
  };
}

boost::asio::awaitable<Outcome> in_place_tables(EngineState& state, InPlaceSource loaded, TablesQuery query) {
  const Json setup = loaded.source.config_object();
  const std::string& id = loaded.source.id;
  const std::string dataset = in_place::dataset(setup);
  const std::string place = in_place::place(setup);
  const bool refresh = query.refresh.value_or(false);
  auto lists = state.table_lists();
  const auto root = state.workspace().paths().root;
  auto link = link_for(state, loaded.source.connector);
  auto kept_list = [lists, root, id, place]() { return lists->get(root, id, place); };

  if (query.dataset && dataset.empty()) {
    // One dataset of a whole-project source: the kept list answers it, and a
    // listing of it alone is not kept.
    if (!refresh) {
      auto kept = co_await step(state, kept_list);
      if (kept) {
        std::vector<in_place::TableInfo> some;
        const std::string prefix = *query.dataset + ".";
        for (const auto& t : kept->tables) {
          if (t.id.starts_with(prefix)) some.push_back(t);
        }
        co_return tables_answer(some, dataset);
      }
    }
    auto bq = bigquery::BigQuery::reader(link, setup, loaded.secrets);
    if (!bq) co_return std::unexpected(from_connector(bq.error()));
    auto listed = co_await bq->dataset_tables(*query.dataset);
    if (!listed) co_return std::unexpected(from_connector(listed.error()));
    for (auto& t : *listed) t.id = fmt::format("{}.{}", *query.dataset, t.id);
    by_id(*listed);
    auto detailed = co_await bq->with_details(std::move(*listed));
    co_return tables_answer(detailed, dataset);
  }

  const auto now = std::chrono::system_clock::now();
  if (!refresh) {
    auto kept = co_await step(state, kept_list);
    if (kept) {
      auto age = std::max(std::chrono::nanoseconds(0), now - kept->listed_at);
      // An old list is answered at once; the fresh one is made behind it.
      if (age >= lists->max_age()) {
        in_place::list_again(state.runtime(), lists, root, id, place, place_lister(link, setup, loaded.secrets));
      }
      co_return tables_answer(kept->tables, dataset);
    }
  }
  auto permit = lists->lock(id);
  if (!co_await permit->acquire()) co_return std::unexpected(ApiError(503, "The engine is stopping."));
  struct Release {
    std::shared_ptr<rt::Semaphore> permit;
    ~Release() { permit->release(); }
  } release{permit};
  auto kept = co_await step(state, kept_list);
  // Another request may have listed the place while this one waited.
  if (kept && (!refresh || kept->listed_at >= now)) co_return tables_answer(kept->tables, dataset);
  auto list = place_lister(link, setup, loaded.secrets);
  auto listing = list();
  auto tables = co_await std::move(listing);
  if (!tables) co_return std::unexpected(from_connector(tables.error()));
  auto keeping = [lists, root, id, place, tables = std::move(*tables)]() mutable {
    in_place::KeptTables made{
        .place = place, .tables = std::move(tables), .listed_at = std::chrono::system_clock::now()};
    return lists->keep(root, id, std::move(made));
  };
  auto stored = co_await step(state, std::move(keeping));
  co_return tables_answer(stored->tables, dataset);
}

Outcome stored_tables(EngineState& state, const std::string& id) {
  auto s = control::sources::source(state.control(), id);
  if (!s) return std::unexpected(ApiError::internal(s.error()));
  if (!*s) return std::unexpected(no_source());
  auto prefix = tarvo_ingest::duckdb::raw_table_name((*s)->connector, (*s)->id, "");
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(ApiError::internal(reader.error()));
  auto tables = warehouse::raw_tables(*reader, prefix);
  if (!tables) return std::unexpected(ApiError::internal(tables.error()));
  Json data = Json::array();
  for (const auto& t : *tables) {
    Json row;
    row["schema"] = "raw";
    row["name"] = t.name;
    row["stream"] = t.name.substr(prefix.size());
    row["rows"] = t.rows;
    data.push_back(std::move(row));
  }
  return data_response(std::move(data));
}

constexpr std::string_view kNoSuchTable = "This source has no such table.";

boost::asio::awaitable<Outcome> in_place_preview(EngineState& state, InPlaceSource loaded, std::string table,
                                                 std::int64_t limit) {
  const Json setup = loaded.source.config_object();
  auto bq = bigquery::BigQuery::create(link_for(state, loaded.source.connector), setup, loaded.secrets);
  if (!bq) co_return std::unexpected(from_connector(bq.error()));
  auto [dataset, table_id] = bq->place(table);
  const std::string url = bq->table_url(table);
  auto metadata = co_await bq->send("GET", url);
  if (!metadata) co_return std::unexpected(from_connector(metadata.error()));
  if (!*metadata) co_return std::unexpected(ApiError(404, std::string(kNoSuchTable)));
  auto info = in_place::TableInfo::read(**metadata);
  // Views and the like hold no rows of their own: showing them would run
  // their query, which the user has not asked for.
  if (info.kind != "table" && info.kind != "snapshot" && info.kind != "clone") {
    std::string kind = info.kind;
    std::replace(kind.begin(), kind.end(), '_', ' ');
    co_return std::unexpected(ApiError(
        400, fmt::format("{} is a {}. It has no stored rows to show without running its query.", table, kind)));
  }
  auto data =
      co_await bq->send("GET", fmt::format("{}/data?maxResults={}&formatOptions.useInt64Timestamp=true", url, limit));
  if (!data) co_return std::unexpected(from_connector(data.error()));
  static const Json kNone = Json::array();
  const Json& fields = info.fields && info.fields->is_array() ? *info.fields : kNone;
  Json columns = Json::array();
  for (const Json& f : fields) {
    columns.push_back(f.is_object() && f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>()
                                                                                   : std::string());
  }
  Json rows = Json::array();
  // Google's 404 here means no rows to show.
  if (*data) {
    for (const auto& r : bigquery::result_rows(fields, **data)) {
      Json row = Json::array();
      for (const auto& v : r) row.push_back(v ? Json(*v) : Json(nullptr));
      rows.push_back(std::move(row));
    }
  }
  Json out;
  out["schema"] = dataset;
  out["table"] = table_id;
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  co_return json_value(200, out);
}

Outcome stored_preview(EngineState& state, const std::string& id, const std::string& table, std::int64_t limit) {
  auto s = control::sources::source(state.control(), id);
  if (!s) return std::unexpected(ApiError::internal(s.error()));
  if (!*s) return std::unexpected(ApiError(404, std::string(kNoSuchTable)));
  auto prefix = tarvo_ingest::duckdb::raw_table_name((*s)->connector, (*s)->id, "");
  if (!table.starts_with(prefix)) return std::unexpected(ApiError(404, std::string(kNoSuchTable)));
  // Data behind a failing blocking check stays unread until a check passes.
  auto block = quality::read_block(state, {{"raw", table}});
  if (!block) return std::unexpected(ApiError::internal(block.error()));
  if (*block) return std::unexpected(ApiError(403, (*block)->message()));
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(ApiError::internal(reader.error()));
  auto preview = warehouse::preview(*reader, "raw", table, limit);
  if (!preview) return std::unexpected(ApiError::internal(preview.error()));
  if (!*preview) return std::unexpected(ApiError(404, std::string(kNoSuchTable)));
  Json rows = Json::array();
  for (const auto& r : (*preview)->rows) {
    Json row = Json::array();
    for (const auto& v : r) row.push_back(v ? Json(*v) : Json(nullptr));
    rows.push_back(std::move(row));
  }
  Json out;
  out["schema"] = (*preview)->schema;
  out["table"] = (*preview)->table;
  out["columns"] = (*preview)->columns;
  out["rows"] = std::move(rows);
  return json_value(200, out);
}

}  // namespace

void source_tables(Call call) {
  auto query = read_query<TablesQuery>(call);
  if (!query) return;
  async(std::move(call), [query = std::move(*query)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    auto loaded = co_await in_place_source(state, c.param("id"));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (*loaded) co_return co_await in_place_tables(state, std::move(**loaded), query);
    auto reading = [&state, id = c.param("id")] { return stored_tables(state, id); };
    co_return co_await step(state, std::move(reading));
  });
}

void source_datasets(Call call) {
  async(std::move(call), [](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    auto loaded = co_await in_place_source(state, c.param("id"));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return std::unexpected(ApiError(404, "This source does not read a warehouse in place."));
    const Json setup = (*loaded)->source.config_object();
    // A source that names its dataset reads only that one, so BigQuery is
    // not asked.
    if (auto named = in_place::dataset(setup); !named.empty()) co_return data_response(Json::array({named}));
    auto bq = bigquery::BigQuery::create(link_for(state, (*loaded)->source.connector), setup, (*loaded)->secrets);
    if (!bq) co_return std::unexpected(from_connector(bq.error()));
    auto ids = co_await bq->datasets();
    if (!ids) co_return std::unexpected(from_connector(ids.error()));
    co_return data_response(Json(*ids));
  });
}

void source_query(Call call) {
  auto body = or_refused(call, read_source_query(*call.state, call.request));
  if (!body) return;
  async(std::move(call), [body = std::move(*body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    auto loaded = co_await in_place_source(state, c.param("id"));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) {
      auto exists = [&state, id = c.param("id")] { return control::sources::source(state.control(), id); };
      auto s = co_await step(state, std::move(exists));
      if (!s) co_return std::unexpected(ApiError::internal(s.error()));
      if (!*s) co_return std::unexpected(no_source());
      co_return std::unexpected(ApiError(400, "This source imports its data. Query its tables in Studio."));
    }
    // The text goes to BigQuery with the source's own service account, so
    // only a single reading statement may run.
    if (auto one = tarvo_ingest::bigquery::check_select(body.sql); !one) {
      co_return std::unexpected(ApiError(400, one.error()));
    }
    bigquery::QueryRequest request{.sql = body.sql,
                                   .offset = body.offset.value_or(0),
                                   .job = std::nullopt,
                                   .allow_large = body.allow_large.value_or(false)};
    if (body.job) request.job = bigquery::QueryJob{.id = body.job->id, .location = body.job->location};
    auto link = link_for(state, (*loaded)->source.connector);
    auto running = bigquery::query_rows(std::move(link), (*loaded)->source.config_object(), (*loaded)->secrets,
                                        std::move(request));
    auto answer = co_await std::move(running);
    if (!answer) {
      if (const auto* large = std::get_if<bigquery::TooLarge>(&answer.error())) {
        co_return std::unexpected(ApiError::large_query(large->bytes));
      }
      co_return std::unexpected(from_connector(std::get<connectors::ConnectorError>(answer.error())));
    }
    co_return json_value(200, bigquery::query_answer_json(*answer));
  });
}

void table_preview(Call call) {
  auto query = read_query<LimitQuery>(call);
  if (!query) return;
  const std::int64_t limit = std::clamp<std::int64_t>(query->limit.value_or(50), 1, 500);
  async(std::move(call), [limit](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    auto loaded = co_await in_place_source(state, c.param("id"));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (*loaded) co_return co_await in_place_preview(state, std::move(**loaded), c.param("table"), limit);
    auto reading = [&state, id = c.param("id"), table = c.param("table"), limit] {
      return stored_preview(state, id, table, limit);
    };
    co_return co_await step(state, std::move(reading));
  });
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/sources", list_sources},
      {"POST", "/v1/sources", create_source},
      {"GET", "/v1/sources/{id}", get_source},
      {"PATCH", "/v1/sources/{id}", update_source},
      {"DELETE", "/v1/sources/{id}", delete_source},
      {"POST", "/v1/sources/{id}/sync", sync_source},
      {"PATCH", "/v1/sources/{id}/values", replace_source_values},
      {"GET", "/v1/sources/{id}/tables", source_tables},
      {"GET", "/v1/sources/{id}/datasets", source_datasets},
      {"GET", "/v1/sources/{id}/files/{stream}/{name}", source_file},
      {"PUT", "/v1/sources/{id}/csv", upload_csv},
      {"GET", "/v1/sources/{id}/tables/{table}/preview", table_preview},
      {"POST", "/v1/sources/{id}/query", source_query},
      {"GET", "/v1/sources/{id}/limits", source_limits},
      {"GET", "/v1/sources/{id}/verifications", source_verifications},
      {"GET", "/v1/sources/{id}/data-quality", source_data_quality},
      {"POST", "/v1/sources/{id}/data-quality/run", run_source_data_quality},
      {"GET", "/v1/sources/{id}/streams", list_streams},
      {"PATCH", "/v1/sources/{id}/streams", update_streams},
      {"POST", "/v1/sources/{id}/streams/{stream}/resync", resync_stream},
  };
}

}  // namespace tarvo_engine::api::source_routes
