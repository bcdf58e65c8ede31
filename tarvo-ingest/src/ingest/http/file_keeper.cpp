#include "ingest/http/file_keeper.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ingest/http/address.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/hosts.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/manifest/sections/requests.hpp"
#include "rt/asio.hpp"

namespace tarvo_ingest::files {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kWidth = 4;
constexpr int kMaxAddresses = 5;

std::string hex(const unsigned char* d, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::string digest(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, md, nullptr);
  return hex(out, n);
}

std::vector<std::string> paths_of(const columns::Paths& p) {
  if (const auto* one = std::get_if<std::string>(&p.value)) return {*one};
  return std::get<std::vector<std::string>>(p.value);
}

bool hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool stem_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// A kept file's body, written to its part file as it arrives, on the
// transport's thread: a file is never held whole, whatever its size. The
// answer's head decides the type (and so the name) before a byte is
// written, and a declared length past the limit is refused before the part
// file is made.
class PartFile final : public http::BodySink {
 public:
  PartFile(const FilesRules& rules, fs::path dir, std::string base)
      : rules_(rules), dir_(std::move(dir)), base_(std::move(base)) {}
  ~PartFile() override { close(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool begin(const http::Answer& head) override {
    // A later answer of the same request (after a redirect) starts afresh.
    close();
    drop();
    bytes_ = 0;
    if (head.status == 204 || head.status == 205) return false;
    std::string type;
    if (const std::string* ct = head.header("Content-Type"); ct && http::visible_ascii(*ct)) {
      std::string_view t = std::string_view(*ct).substr(0, ct->find(';'));
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      type = std::string(t);
      for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto match = std::find_if(rules_.types.begin(), rules_.types.end(), [&](const auto& e) { return e.first == type; });
    if (match == rules_.types.end()) return false;
    if (head.content_length && *head.content_length > rules_.max_bytes) return false;
    if (!make_private_dirs(dir_.parent_path().parent_path(), dir_)) return false;
    kept_ = Kept{base_ + "." + match->second, match->first, 0};
    part_ = dir_ / (kept_->name + ".part");
    fd_ = ::open(part_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd_ >= 0;
  }

  Take take(std::string_view piece) override {
    bytes_ += piece.size();
    if (fd_ < 0 || bytes_ > rules_.max_bytes) return Take::Stop;
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Take::Stop;
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return Take::Taken;
  }

  // The file kept, its part file closed; none when no body was written or
  // it could not be closed.
  std::optional<Kept> finish() {
    if (!kept_ || fd_ < 0) return std::nullopt;
    if (!close()) return std::nullopt;
    kept_->bytes = bytes_;
    return kept_;
  }
  const std::optional<fs::path>& part() const { return part_; }
  // Removes the part file, ignoring any error.
  void drop() {
    if (!part_) return;
    std::error_code ignored;
    fs::remove(*part_, ignored);
    part_.reset();
    kept_.reset();
  }

 private:
  bool close() {
    if (fd_ < 0) return true;
    bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

  const FilesRules& rules_;
  fs::path dir_;
  std::string base_;
  std::optional<Kept> kept_;
  std::optional<fs::path> part_;
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
};

}  // namespace

FilesRules rules_of(const manifest::FilesSpec& spec) {
  FilesRules r;
  r.url = paths_of(spec.url);
  r.key = paths_of(spec.key);
  r.hosts = spec.hosts;
  r.types = spec.types;
  r.max_bytes = spec.max_bytes;
  r.into = spec.into;
  return r;
}

std::string safe_name(std::string_view text) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < 80; ++count) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    out += (c < 0x80 && (std::isalnum(c) || c == '-')) ? static_cast<char>(c) : '_';
    i += len;
  }
  return out.empty() ? "_" : out;
}

std::string stem_of(std::string_view key) {
  std::string safe = safe_name(key);
  // A key that survives unchanged and cannot be mistaken for a made stem is
  // its own stem; every other key carries a hash of itself.
  bool made_shape =
      safe.size() > 17 && safe[safe.size() - 17] == '_' && hex16(std::string_view(safe).substr(safe.size() - 16));
  if (safe == key && !made_shape) return safe;
  return safe.substr(0, 63) + "_" + digest(EVP_sha256(), key).substr(0, 16);
}

std::string address_hash(const http::Url& url) {
  std::string host = url.host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return digest(EVP_md5(), url.scheme + "://" + host + url.path);
}

std::string folder(std::string_view source_id, std::string_view stream) {
  return fmt::format("files/{}/{}", safe_name(source_id), safe_name(stream));
}

fs::path dir(const fs::path& root, std::string_view source_id, std::string_view stream) {
  return root / safe_name(source_id) / safe_name(stream);
}

bool is_kept_name(std::string_view name, const FilesRules& rules) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view front = name.substr(0, dot), ext = name.substr(dot + 1);
  auto dash = front.rfind('-');
  if (dash == std::string_view::npos) return false;
  std::string_view stem = front.substr(0, dash), hash = front.substr(dash + 1);
  bool known = std::any_of(rules.types.begin(), rules.types.end(), [&](const auto& t) { return t.second == ext; });
  if (!known || hash.size() != 16) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (stem.empty() || stem.size() > 80) return false;
  return std::all_of(stem.begin(), stem.end(), stem_char);
}

std::optional<std::string> first_text(const Json& record, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const Json* v = http::at_path(record, path);
    if (!v) continue;
    if (v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
    if (v->is_number()) return v->dump();
  }
  return std::nullopt;
}

std::expected<void, std::string> make_private_dirs(const fs::path& root, const fs::path& path) {
  fs::path rel = path.lexically_relative(root);
  if (rel.empty() || rel.native().starts_with(".."))
    return std::unexpected(fmt::format("{} is outside {}", path.string(), root.string()));
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::error_code ec;
    fs::create_directories(root, ec);
    ::chmod(root.c_str(), 0700);
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot open {}", root.string()));
  }
  for (const auto& part : rel) {
    if (part == ".") continue;
    if (::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
      ::close(fd);
      return std::unexpected(fmt::format("cannot create {}", part.string()));
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return std::unexpected(fmt::format("{} is not a folder of its own", part.string()));
    fd = next;
    // A folder made before (by an older engine, or by hand) may be open to
    // other users: it is made private as it is passed.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
      ::close(fd);
      return std::unexpected(fmt::format("cannot make {} private", part.string()));
    }
  }
  ::close(fd);
  return {};
}

std::expected<fs::path, std::string> private_temp_root() {
  fs::path root = fs::temp_directory_path() / fmt::format("tarvo-files-{}", ::getuid());
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected("cannot create " + root.string());
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", root.string()));
  }
  return root;
}

Keeper::Keeper(rt::Runtime& runtime, FilesRules rules, const fs::path& root, std::string_view source_id,
               std::string_view stream, std::optional<http::Url> override_base,
               std::shared_ptr<const std::atomic<bool>> cancel)
    : runtime_(runtime),
      rules_(std::move(rules)),
      dir_(files::dir(root, source_id, stream)),
      folder_(files::folder(source_id, stream)),
      override_base_(std::move(override_base)),
      cancel_(std::move(cancel)),
      client_(http::Transport::create(runtime, {.public_only = !override_base_.has_value()})) {}

Json Keeper::kept(const std::string& name, const std::string& content_type, std::uint64_t bytes) const {
  Json v = Json::object();
  v["path"] = folder_ + "/" + name;
  v["content_type"] = content_type;
  v["bytes"] = bytes;
  return v;
}

FileCounts Keeper::counts() const {
  std::lock_guard l(counts_mutex_);
  return counts_;
}

std::set<std::string> Keeper::used() const {
  std::lock_guard l(used_mutex_);
  return used_;
}

void Keeper::count(const std::string& address, const std::string& key,
                   const std::optional<std::pair<Kept, bool>>& outcome) {
  bool fresh;
  {
    std::lock_guard l(counted_mutex_);
    fresh = counted_.emplace(address, key).second;
  }
  std::lock_guard l(counts_mutex_);
  if (outcome && outcome->second) {
    ++counts_.downloaded;
    counts_.bytes += outcome->first.bytes;
  } else if (outcome && fresh) {
    ++counts_.already_kept;
  } else if (!outcome && fresh) {
    ++counts_.failed;
  }
}

asio::awaitable<std::optional<std::pair<Kept, bool>>> Keeper::keep_file(const std::string& address,
                                                                        const std::string& key) {
  using Out = std::optional<std::pair<Kept, bool>>;
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) co_return Out{};
  auto parsed = http::parse_url(address);
  if (!parsed || parsed->scheme != "https" || !host_allowed(parsed->host, rules_.hosts)) co_return Out{};
  if (!override_base_ && !http::check_ip_literal(*parsed)) co_return Out{};
  const std::string base = stem_of(key) + "-" + address_hash(*parsed).substr(0, 16);
  // A copy kept by an earlier sync costs only a look at the folder.
  auto look = [dir = dir_, base, types = rules_.types]() -> std::optional<Kept> {
    for (const auto& [type, ext] : types) {
      std::error_code ec;
      fs::path p = dir / (base + "." + ext);
      if (fs::is_regular_file(fs::symlink_status(p, ec))) {
        auto size = fs::file_size(p, ec);
        if (!ec) return Kept{base + "." + ext, type, size};
      }
    }
    return std::nullopt;
  };
  auto found = co_await rt::blocking(runtime_, std::move(look));
  if (found) {
    {
      std::lock_guard l(used_mutex_);
      used_.insert(found->name);
    }
    co_return Out(std::pair{*found, false});
  }
  http::Url target = *parsed;
  http::Answer answer;
  PartFile part(rules_, dir_, base);
  // The part file goes on the blocking pool whenever the job fails.
  auto failed = [this, &part]() -> asio::awaitable<Out> {
    if (part.part()) {
      auto drop = [&part] { part.drop(); };
      co_await rt::blocking(runtime_, std::move(drop));
    }
    co_return Out{};
  };
  for (int sent = 0;; ++sent) {
    http::Url wire = target;
    if (override_base_) {
      wire.scheme = override_base_->scheme;
      wire.host = override_base_->host;
      wire.port = override_base_->port;
    }
    // A redirect's or a refusal's own body is cut short by the transport.
    http::Request r{.method = "GET", .url = wire.text(), .timeout = std::chrono::seconds(60)};
    r.cancel = cancel_.get();
    r.sink = &part;
    auto got = co_await client_->perform(std::move(r));
    if (!got) co_return co_await failed();
    answer = std::move(*got);
    std::uint16_t s = answer.status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect) break;
    const std::string* location = answer.header("Location");
    if (!location || sent + 1 >= kMaxAddresses) break;
    auto next = http::resolve_url(target, *location);
    if (!next || next->scheme != "https" || !host_allowed(next->host, rules_.hosts)) break;
    if (!override_base_ && !http::check_ip_literal(*next)) break;
    target = *next;
  }
  // Only a real answer with content is kept: never a redirect that was not
  // followed, never an empty 204 (the part file refused those already).
  if (answer.status < 200 || answer.status > 299) co_return co_await failed();
  auto kept = part.finish();
  if (!kept) co_return co_await failed();
  const std::string name = kept->name;
  auto store = [this, name, prefix = stem_of(key) + "-", &part]() -> bool {
    std::error_code ec;
    fs::rename(*part.part(), dir_ / name, ec);
    if (ec) return false;
    // The key's older files go, but never one that a record of this run
    // points to.
    std::set<std::string> keep_these;
    {
      std::lock_guard l(used_mutex_);
      used_.insert(name);
      keep_these = used_;
    }
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string entry = it->path().filename().string();
      if (entry == name || !entry.starts_with(prefix) || entry.ends_with(".part") || keep_these.contains(entry))
        continue;
      std::string_view rest = std::string_view(entry).substr(prefix.size());
      auto dot = rest.find('.');
      if (dot != 16 || !hex16(rest.substr(0, 16))) continue;
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
    return true;
  };
  auto stored = co_await rt::blocking(runtime_, std::move(store));
  if (!stored) co_return Out{};
  co_return Out(std::pair{*kept, true});
}

namespace {

struct Jobs {
  explicit Jobs(asio::any_io_executor ex) : done(ex, kWidth), strand(asio::make_strand(ex)) {}
  std::vector<std::pair<std::string, std::string>> jobs;
  std::vector<std::vector<std::size_t>> chains;  // job numbers that share a stem, run one after another
  std::vector<std::optional<Json>> values;
  std::mutex mutex;
  std::size_t next_chain = 0;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  // The workers run on this strand; each one's signal cancels what it
  // awaits, emitted on the strand only.
  asio::strand<asio::any_io_executor> strand;
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
  std::atomic<bool> stopped{false};
};

asio::awaitable<void> worker(Keeper* keeper, std::shared_ptr<Jobs> jobs) {
  for (;;) {
    std::size_t chain;
    {
      std::lock_guard l(jobs->mutex);
      if (jobs->next_chain >= jobs->chains.size() || jobs->stopped.load()) break;
      chain = jobs->next_chain++;
    }
    for (std::size_t job : jobs->chains[chain]) {
      if (jobs->stopped.load()) break;
      const auto& [address, key] = jobs->jobs[job];
      std::optional<std::pair<Kept, bool>> outcome;
      try {
        outcome = co_await keeper->keep_file(address, key);
      } catch (...) {}
      if (outcome)
        jobs->values[job] = keeper->kept(outcome->first.name, outcome->first.content_type, outcome->first.bytes);
      keeper->count(address, key, outcome);
    }
  }
  rt::try_send(jobs->done, boost::system::error_code{});
}

}  // namespace

asio::awaitable<void> Keeper::keep(std::vector<Json*> records) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto jobs = std::make_shared<Jobs>(ex);
  std::vector<std::optional<std::size_t>> job_of(records.size());
  std::map<std::pair<std::string, std::string>, std::size_t> known;
  std::map<std::string, std::size_t> chain_of_stem;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto address = first_text(*records[i], rules_.url);
    if (!address) continue;
    auto key = first_text(*records[i], rules_.key);
    if (!key) continue;
    auto pair = std::make_pair(*address, *key);
    auto [it, fresh] = known.emplace(pair, jobs->jobs.size());
    if (fresh) {
      jobs->jobs.push_back(pair);
      // Jobs of one key write the same names: they run one after another.
      auto [c, new_chain] = chain_of_stem.emplace(stem_of(*key), jobs->chains.size());
      if (new_chain) jobs->chains.emplace_back();
      jobs->chains[c->second].push_back(it->second);
    }
    job_of[i] = it->second;
  }
  jobs->values.resize(jobs->jobs.size());
  std::size_t workers = std::min<std::size_t>(kWidth, jobs->chains.size());
  for (std::size_t w = 0; w < workers; ++w) jobs->stops.push_back(std::make_unique<asio::cancellation_signal>());
  for (std::size_t w = 0; w < workers; ++w) {
    asio::co_spawn(jobs->strand, worker(this, jobs),
                   asio::bind_cancellation_slot(jobs->stops[w]->slot(), asio::detached));
  }
  // The workers use this keeper: when the task awaiting them is aborted,
  // they are stopped and the keep ends only once every one has ended, so
  // none goes on with a keeper its stream run let go.
  bool aborted = false;
  for (std::size_t ended = 0; ended < workers;) {
    auto [ec] = co_await jobs->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      ++ended;
      continue;
    }
    if (!aborted) {
      aborted = true;
      co_await asio::this_coro::throw_if_cancelled(false);
      jobs->stopped.store(true);
      asio::post(jobs->strand, [jobs] {
        for (auto& stop : jobs->stops) stop->emit(asio::cancellation_type::terminal);
      });
    }
  }
  if (aborted) {
    co_await asio::this_coro::throw_if_cancelled(true);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    Json& r = *records[i];
    if (!r.is_object()) continue;
    r[rules_.into] = job_of[i] && jobs->values[*job_of[i]] ? *jobs->values[*job_of[i]] : Json(nullptr);
  }
}

asio::awaitable<void> remove_unused(Keeper& keeper) {
  auto used = keeper.used();
  auto sweep = [dir = keeper.dir(), used = std::move(used)] {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (used.contains(it->path().filename().string())) continue;
      std::error_code ignored;
      if (!fs::is_directory(it->symlink_status(ignored))) fs::remove(it->path(), ignored);
    }
  };
  co_await rt::blocking(keeper.runtime(), std::move(sweep));
}

}  // namespace tarvo_ingest::files
