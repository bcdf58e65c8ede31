// What the composer's preview costs on the largest post a network takes: a
// 63,206-character emoji-heavy text with 20 links on eight channels, one per
// network, against one grapheme walk and one link scan per channel done with
// ICU directly (the least any preview must do). Goal: at most 3 x.
//
// Publishing: 20 posts x 3 channels (Mastodon, Bluesky and Telegram stand-ins
// answering after 20 ms) due at once, from the first pass to all published,
// against the same requests sent by the bench itself on 20 threads. Goal: at
// most 1.5 x. Then the same with an 8 MiB image on every post: the most
// threads the process ran and its resident memory above idle while it
// published (goal: under 64 MB).
//
//   bench_social   preview_ms= preview_ref_ms= publish_s= publish_ref_s= threads_max= rss_mb=
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/socket.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unistd.h>

#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/social_store.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/platform/keychain_file.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/social/compose.hpp"
#include "engine/social/networks.hpp"
#include "engine/social/publish.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "fake_provider.hpp"
#include "rt/runtime.hpp"
#include "support/socket_client.hpp"

namespace {

namespace social = tarvo_engine::social;
using Clock = std::chrono::steady_clock;

// Words, emoji (a family of seven code points, a heart with a selector) and
// 20 links spread evenly, 63,206 characters in all.
std::string big_text() {
  // Three people joined by zero-width joiners: five code points in 18 bytes, yet one grapheme. The
  // heart with its selector is two code points in six bytes. Such text makes byte, code point and
  // grapheme counts differ, so counting graphemes needs a real walk over the text.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";
  std::string out;
  // Counts code points, not bytes, so out.size() ends up larger than chars.
  std::size_t chars = 0;
  int links = 0;
  while (chars < 63'206) {
    std::string piece;
    // Link number k goes in at the first piece that starts at or after character k * 3,000, so the
    // twentieth (k = 19) is due at 57,000, before the text ends. This test comes first, so a due
    // link wins over the emoji choices below.
    if (chars >= static_cast<std::size_t>(links) * 3'000 && links < 20) {
      piece = "https://shop.example/p/" + std::to_string(links++) + "?ref=a ";
      // The link is plain ASCII, so its byte size is also its character count. The emoji pieces
      // need their counts written out: 5 + 1 for the family with its space, 2 + 1 for the heart.
      chars += piece.size();
    } else if (chars % 7 == 0) {
      piece = family + " ";
      chars += 6;
    } else if (chars % 5 == 0) {
      piece = heart + " ";
      chars += 3;
    } else {
      piece = "sale ";
      chars += 5;
    }
    out += piece;
  }
  return out;
}

// Walks the UTF-8 text through a UText, so ICU needs no UTF-16 copy of it and the reference pays
// for the walk alone. The iterator stands at the start after ubrk_first, and each ubrk_next moves
// over one grapheme, so the number of steps before UBRK_DONE is the number of graphemes: 0 for an
// empty text, 1 for the family emoji.
std::size_t icu_graphemes(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<std::int64_t>(s.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  ubrk_setUText(it, ut, &status);
  std::size_t n = 0;
  ubrk_first(it);
  while (ubrk_next(it) != UBRK_DONE) ++n;
  ubrk_close(it);
  utext_close(ut);
  return n;
}

std::size_t scan_links(std::string_view s) {
  std::size_t n = 0;
  // The search resumes one byte after the last match; starting again at the match itself would
  // find it forever.
  for (auto at = s.find("https://"); at != std::string_view::npos; at = s.find("https://", at + 1)) ++n;
  return n;
}

// Runs fn five times and keeps the shortest time, since other work on the machine can only make a
// run longer. Both the preview and its reference are measured this way, so their ratio compares
// like with like.
template <class Fn>
double best_ms(Fn&& fn) {
  double best = 1e18;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

namespace api = tarvo_engine::api;
namespace store = tarvo_engine::control::social;
using Json = nlohmann::ordered_json;

// The three networks' answers, each after 20 ms, as their APIs give them.
test_support::Reply network_answer(const test_support::Call& c) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Connection threads call this at the same time, so the counter is atomic. It is static and runs
  // on across all rounds, which gives every post, blob of media and message its own id.
  static std::atomic<int> serial{0};
  auto n = std::to_string(++serial);
  auto json = [](const Json& j) { return test_support::Reply::json(200, j.dump()); };
  if (c.path == "/xrpc/com.atproto.server.createSession") {
    return json({{"did", "did:plc:b"}, {"handle", "b.bsky.social"}, {"accessJwt", "a"}, {"refreshJwt", "r"}});
  }
  // The server keeps no records, so a lookup is always answered as not found, with the status 400
  // and error name that the engine sees as the reply.
  if (c.path == "/xrpc/com.atproto.repo.getRecord") {
    return test_support::Reply::json(400, R"({"error":"RecordNotFound","message":"Could not locate record"})");
  }
  if (c.path == "/xrpc/com.atproto.repo.uploadBlob") return json({{"blob", {{"$type", "blob"}, {"size", 1}}}});
  if (c.path == "/xrpc/com.atproto.repo.createRecord") {
    return json({{"uri", "at://did:plc:b/app.bsky.feed.post/" + n}, {"cid", "bafy" + n}});
  }
  if (c.path == "/api/v2/media") return json({{"id", "m" + n}});
  if (c.path == "/api/v1/statuses") return json({{"id", n}, {"url", "https://m.example/@a/" + n}});
  // Telegram puts the bot's token in the path right after "/bot", so only the prefix is compared
  // and every bot method gets this same answer.
  if (c.path.starts_with("/bot")) return json({{"ok", true}, {"result", {{"message_id", n}, {"chat", {{"id", 1}}}}}});
  return test_support::Reply::json(404, "{}");
}

// A loopback server answering as the three networks do, which keeps the
// requests with small bodies only: the round with images measures the
// engine's memory, not a log of 8 MiB bodies.
class SinkServer {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads it back for base_url. The server is listening before the constructor returns, so a
  // client may connect at once. One thread accepts, and each connection gets a thread of its own
  // that runs serve until the peer leaves.
  SinkServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        // The destructor shuts the listener down, which makes accept fail and so ends this thread.
        if (fd < 0) return;
        std::lock_guard l(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~SinkServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Once the acceptor has ended, no more descriptors or workers can be added, so the loops below
    // see the full lists.
    acceptor_.join();
    std::lock_guard l(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    // serve never closes its descriptor. Closing here, after the threads have ended, keeps the
    // kernel from giving the number to another file while a worker still reads from it.
    for (int fd : fds_) ::close(fd);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests with small bodies, in arrival order (an image's is not kept).
  std::vector<test_support::Call> calls() const {
    std::lock_guard l(mutex_);
    return calls_;
  }
  // The number of logged requests so far. Taken before a round, it is the index at which that
  // round's requests begin in calls().
  std::size_t call_count() const {
    std::lock_guard l(mutex_);
    return calls_.size();
  }

 private:
  // Handles one keep-alive connection: read a head, read its body, log the call if small, answer,
  // and start again. head carries over bytes that arrived beyond the current request. It returns
  // when the peer closes or a read or send fails.
  void serve(int fd) {
    std::string head;
    char buf[65536];
    for (;;) {
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
      }
      auto end = head.find("\r\n\r\n") + 4;
      test_support::Call c;
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      c.method = head.substr(0, sp1);
      c.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      c.path = c.target.substr(0, c.target.find('?'));
      std::size_t length = 0;
      // Both spellings are 16 characters long with the colon and space, hence at + 16. The at <
      // end test ignores a match inside the body. A request with no such header counts as having
      // no body.
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (auto at = head.find(name); at != std::string::npos && at < end) length = std::stoul(head.substr(at + 16));
      }
      // Part of the body may have come with the head. With a length of 100 and 30 bytes already
      // here, 70 are left to read; with no body left is 0, even if the next request has begun to
      // arrive.
      std::size_t have = head.size() - end;
      std::size_t left = length > have ? length - have : 0;
      // Bodies over 64 KiB are still read to the end, or the connection would lose its place, but
      // their bytes are dropped and the call is not logged.
      bool small = length <= 65536;
      if (small) c.body = head.substr(end, std::min(have, length));
      // Removes this head and the part of its body that has arrived. What stays is the start of
      // the next request.
      head.erase(0, std::min(head.size(), end + length));
      // Reads no more than the rest of this body, so the next request's bytes are never taken for
      // part of it.
      while (left > 0) {
        auto n = ::recv(fd, buf, std::min(sizeof buf, left), 0);
        if (n <= 0) return;
        if (small) c.body.append(buf, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
      }
      // Logged before the answer goes out, so a caller that has its reply also finds its request
      // in calls().
      if (small) {
        std::lock_guard l(mutex_);
        calls_.push_back(c);
      }
      auto reply = network_answer(c);
      // Content-Length tells the client where the answer ends, as the connection stays open for
      // the next request.
      auto out = "HTTP/1.1 " + std::to_string(reply.status) +
                 " OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                 "\r\n\r\n" + reply.body;
      // MSG_NOSIGNAL turns a write to a closed connection into an error here; a SIGPIPE would end
      // the whole bench.
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    }
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<test_support::Call> calls_;
};

// Reads one number from the kernel's status of this process. The key includes its colon; stol
// skips the blanks after it and stops at the unit, so a line "VmRSS:   1234 kB" gives 1234.
// Returns 0 if no line starts with the key.
long proc_status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string_view(key).size()));
  }
  return 0;
}

// The figures of one round. Threads and memory are those of the whole process, so they include the
// bench's own SinkServer and watcher thread. All zeros mean that a post could not be created.
struct Round {
  double seconds = 0;
  long threads_max = 0;
  double rss_above_idle_mb = 0;
};

// 20 posts due now on the three channels, published by one pass and its
// threads; waits until every post is published.
Round publish_round(api::EngineState& state, const std::vector<std::string>& channels, std::size_t image_bytes) {
  auto& db = state.control();
  std::vector<std::string> ids;
  // The eight-byte PNG signature followed by filler, so the file is image_bytes + 8 long;
  // publishing() passes 8 MiB - 8 to get exactly 8 MiB. The string lives through the whole round
  // and is already part of the idle memory.
  const std::string image = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(image_bytes, 'p');
  for (int i = 0; i < 20; ++i) {
    store::PostInput in{.text = "Fresh bread " + std::to_string(i)};
    in.channels.emplace();
    for (const auto& c : channels) in.channels->push_back({c, std::nullopt, std::nullopt});
    auto p = store::create_social_post(db, in, tarvo_engine::control::Actor::user());
    if (!p) return {};
    // The media row comes first because the file's path is derived from it. The post is scheduled
    // only after its image is on disk, so it is complete when it falls due.
    if (image_bytes) {
      auto m = store::add_social_media(db, p->id,
                                       {"bread.png", "image/png", 800, 600, static_cast<std::int64_t>(image.size())},
                                       tarvo_engine::control::Actor::user());
      auto path = social::media_path(state, p->id, *m);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << image;
    }
    (void)store::schedule_social_post(db, p->id, db.now(), std::nullopt, tarvo_engine::control::Actor::user());
    ids.push_back(p->id);
  }
  // Taken after the posts and files are made, so that setup does not count as memory used by
  // publishing.
  long idle_kb = proc_status("VmRSS:");
  std::atomic<bool> done{false};
  // The peak starts at the idle value, so the difference reported below cannot be negative. Only
  // the watcher writes these two while it runs.
  std::atomic<long> peak_kb{idle_kb}, threads{0};
  std::thread watch([&] {
    while (!done) {
      // Sampled about once a millisecond, so a shorter spike can be missed.
      peak_kb = std::max(peak_kb.load(), proc_status("VmRSS:"));
      threads = std::max(threads.load(), proc_status("Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto t0 = Clock::now();
  social::publish::tick(state, db.now());
  // A single pass starts the publishing, then the database is polled each millisecond. The
  // two-minute limit ends the wait if a post never gets published; the round then reports about
  // 120 seconds.
  for (auto end = Clock::now() + std::chrono::minutes(2); Clock::now() < end;) {
    std::size_t out = 0;
    for (const auto& id : ids) out += store::social_post(db, id)->status == "published";
    if (out == ids.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Round r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The watcher loops until it sees this, so it must be set before the join. The time was read
  // above and does not include the wait for the watcher.
  done = true;
  watch.join();
  r.threads_max = threads;
  r.rss_above_idle_mb = static_cast<double>(peak_kb - idle_kb) / 1024.0;
  return r;
}

// The logged requests sent again by the bench on 20 threads, 3 each.
double reference_round(const SinkServer& fake, std::size_t from) {
  auto calls = fake.calls();
  auto client = *tarvo_engine::http_client::Client::create({.user_agent = "bench"});
  // A copy fixed before the first send, since the server also logs the requests sent below.
  std::vector<test_support::Call> mine(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end());
  std::atomic<std::size_t> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < 20; ++t) {
    pool.emplace_back([&] {
      // The shared counter gives each request to exactly one thread. A thread that finishes early
      // takes the next one, and all stop once the index passes the end.
      for (std::size_t i = next++; i < mine.size(); i = next++) {
        tarvo_engine::http_client::Request r{.method = mine[i].method, .url = fake.base_url() + mine[i].target};
        r.body = mine[i].body;
        (void)client->send(r);
      }
    });
  }
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

namespace {

// Sets up an engine in a temporary directory with one channel per network, runs the rounds and
// prints the second half of the result line. Returns 1 if the setup fails.
int publishing() {
  char pattern[] = "/tmp/bench_social_XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  auto runtime = rt::Runtime::create({.workers = 2, .blocking_threads = 4});
  if (!runtime) return 1;
  // Declared before the state, so the server is still answering while the engine shuts down.
  SinkServer fake;
  auto ws = tarvo_engine::workspace::Workspace::open(tarvo_engine::workspace::WorkspacePaths{dir / "ws"});
  if (!ws) return 1;
  api::StartOptions options;
  options.assertion = std::make_unique<bench_support::NoSleep>();
  options.budget = 256 << 20;
  options.keychain = std::make_shared<tarvo_engine::platform::FileKeychain>(dir / "keychain");
  // Points all three networks at the loopback server, so nothing is sent to the real ones.
  for (const char* key : {"mastodon", "bluesky", "telegram"}) options.overrides.social_bases[key] = fake.base_url();
  auto state = api::EngineState::create(std::move(*ws), std::move(options), false, **runtime);
  auto& db = state->control();
  (void)tarvo_engine::control::set_setting(db, "social_enabled", "on");
  std::vector<std::string> channels;
  std::vector<std::pair<std::string, Json>> networks = {
      {"mastodon", Json{{"server", "m.example"}, {"token", "t"}}},
      {"bluesky", Json{{"identifier", "b.bsky.social"}, {"appPassword", "p"}}},
      {"telegram", Json{{"token", "1:t"}}}};
  // The network's name also serves as the channel's name. The credentials are stored under
  // "social:" plus the id that the new channel was given.
  for (auto& [n, fields] : networks) {
    auto ch = store::save_social_channel(db, n, n, n, n == "telegram" ? "-100" : n);
    (void)state->secrets()->save("social:" + ch->id, fields);
    channels.push_back(ch->id);
  }
  // The order matters: the reference replays everything logged since this count, so it must run
  // after the text round and before the image round adds its own requests.
  std::size_t before = fake.call_count();
  auto text_round = publish_round(*state, channels, 0);
  double ref = reference_round(fake, before);
  auto image_round = publish_round(*state, channels, 8 * 1024 * 1024 - 8);
  std::printf("publish_s=%.3f publish_ref_s=%.3f threads_max=%ld rss_mb=%.1f\n", text_round.seconds, ref,
              image_round.threads_max, image_round.rss_above_idle_mb);
  // The engine was created on this runtime, so it has to go before the runtime shuts down.
  state.reset();
  (*runtime)->shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main() {
  social::SocialPost post;
  post.text = big_text();
  // One target per row of the networks table, with the network's id doubling as channel id, so the
  // preview covers every network the engine knows.
  for (const auto& n : social::networks_table()) {
    social::PostTarget t;
    t.channel_id = std::string(n.id);
    t.network = std::string(n.id);
    t.name = std::string(n.name);
    post.channels.push_back(t);
  }
  // Writing each result to a volatile keeps the compiler from dropping the measured work as
  // unused.
  volatile std::size_t sink = 0;
  double preview_ms = best_ms([&] { sink = sink + social::preview(post).first.size(); });
  // The walk and the scan are repeated for each channel, though the text is the same, to match a
  // preview that treats every channel by itself.
  double ref_ms = best_ms([&] {
    for (std::size_t i = 0; i < post.channels.size(); ++i)
      sink = sink + icu_graphemes(post.text) + scan_links(post.text);
  });
  // No newline here: publishing() prints the rest of the same line.
  std::printf("preview_ms=%.1f preview_ref_ms=%.1f ", preview_ms, ref_ms);
  return publishing();
}
