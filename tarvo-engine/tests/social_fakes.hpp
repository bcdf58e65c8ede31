// social_fakes.hpp: one loopback stand-in for the eight social networks,
// answering as their public API references describe: X API v2 (tweets,
// media upload and metadata, OAuth 2.0 token, users/me), Bluesky XRPC
// (createSession, getRecord, uploadBlob, createRecord), Mastodon
// (statuses with Idempotency-Key, v2 media, verify_credentials), the
// Telegram Bot API (sendMessage, sendPhoto, sendMediaGroup, getChat, getMe,
// getChatMember), Discord webhooks (get, execute with wait=true), the Graph
// API v27.0 (feed, photos, comments, me), LinkedIn REST (userinfo, images
// initializeUpload, posts with x-restli-id) and Threads (me, threads,
// threads_publish). Every request is logged; a test queues statuses, stalls
// or other answers for one route ahead of the usual one, and may make every
// answer wait a while.
//
//   test::social::FakeNetworks fake;
//   options.overrides.social_bases = fake.bases();   // every network's calls go to the fake
//   fake.queue("POST /api/v2/media", test_support::Reply::json(503, "{}"));
//   fake.count("POST /api/v1/statuses");
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/platform/keychain_items.hpp"
#include "fake_provider.hpp"

namespace test::social {

using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::Reply;

// "POST /api/v1/statuses" for a call; Telegram's "/bot{token}/{method}" reads "/bot/{method}".
inline std::string route_of(const Call& c) {
  std::string path = c.path;
  // The search starts at 1 to pass the leading slash, so "/bot123:abc/getMe" is cut at its second
  // slash and becomes "/bot/getMe". Tests can then name a route without knowing the token.
  if (path.starts_with("/bot")) {
    auto slash = path.find('/', 1);
    path = slash == std::string::npos ? "/bot" : "/bot" + path.substr(slash);
  }
  // The webhook's id and token are dropped, so every webhook shares one route for each HTTP
  // method.
  if (path.starts_with("/api/webhooks/")) path = "/api/webhooks";
  // Takes out the id between version and action: "/v27.0/1044/feed" becomes "/v27.0/feed". A path
  // such as "/v27.0/me" matches none of these and stays whole.
  if (path.starts_with("/v27.0/") && path.ends_with("/feed")) path = "/v27.0/feed";
  if (path.starts_with("/v27.0/") && path.ends_with("/photos")) path = "/v27.0/photos";
  if (path.starts_with("/v27.0/") && path.ends_with("/comments")) path = "/v27.0/comments";
  if (path.starts_with("/v1.0/") && path.ends_with("/threads")) path = "/v1.0/threads";
  // "/threads_publish" does not end in "/threads", so the line above leaves it alone and the two
  // steps stay separate routes.
  if (path.starts_with("/v1.0/") && path.ends_with("/threads_publish")) path = "/v1.0/threads_publish";
  return c.method + " " + path;
}

// The value of one pair of a query or form body, decoded; empty when absent.
inline std::string pair_value(std::string_view query, std::string_view key) {
  // Undoes form encoding. An escape is read only when both digits are there: in "a%2Fb" the "2F"
  // becomes "/" and the index skips to "b", while a "%4" at the very end stays as it is.
  auto decode = [](std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  };
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // The first matching pair wins. The key is decoded before it is compared, and a key with no
    // equals sign gives an empty value, the same as an absent key.
    if (decode(pair.substr(0, eq)) == key) return eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing and the
    // last pair would be read for ever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Each request passes through answer, which waits if told to, then takes a queued reply for the
// route or falls back to usual. The mutex guards the queue, the stored statuses and records, and
// the counter. The public x_tokens and telegram_ members are read without it, so a test sets them
// before the calls that use them.
class FakeNetworks {
 public:
  FakeNetworks() {
    // The handler holds a pointer to this object. The mutex and atomic members already rule out
    // copying and moving, so the pointer stays good.
    provider_.script([this](const Call& c) { return answer(c); });
  }

  std::string base() const { return provider_.base_url(); }
  // The overrides that send every network's calls here.
  std::map<std::string, std::string, std::less<>> bases() const {
    std::map<std::string, std::string, std::less<>> out;
    // All networks share one address, so only the method and path tell their calls apart. Routes
    // of two networks must therefore never be the same.
    for (const char* key : {"x", "bluesky", "mastodon", "telegram", "discord", "facebook", "linkedin", "threads"}) {
      out[key] = base();
    }
    return out;
  }

  // Answers for the next calls of a route, in order, before the usual one.
  void queue(const std::string& route, Reply reply) {
    // The route must be written as route_of gives it, such as "POST /bot/sendPhoto" without a
    // token; any other spelling is never matched and the reply stays in the queue.
    std::lock_guard l(mutex_);
    queued_[route].push_back(std::move(reply));
  }
  // Every answer waits this long first (a network some way off).
  void delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }

  // An empty route returns every call. Calls answered from the queue are in the log as well, so a
  // count includes failed tries and their retries.
  std::vector<Call> calls(const std::string& route = "") const {
    std::vector<Call> out;
    for (auto& c : provider_.calls()) {
      if (route.empty() || route_of(c) == route) out.push_back(c);
    }
    return out;
  }
  std::size_t count(const std::string& route) const { return calls(route).size(); }

  // A Bluesky record made outside the engine's view (as after a stop).
  void put_record(const std::string& rkey, const std::string& text) {
    // After this getRecord finds the key, and createRecord with the same key is refused, just as
    // if an earlier run had already posted it.
    std::lock_guard l(mutex_);
    records_[rkey] = text;
  }
  bool has_record(const std::string& rkey) const {
    std::lock_guard l(mutex_);
    return records_.contains(rkey);
  }

  // The X token answer the fake's OAuth 2.0 endpoint gives.
  Json x_tokens = Json{{"token_type", "bearer"},
                       {"expires_in", 7200},
                       {"access_token", "x-access-2"},
                       {"scope", "tweet.read tweet.write users.read media.write offline.access"},
                       {"refresh_token", "x-refresh-2"}};
  // getChatMember's status for the bot.
  std::string telegram_member = "administrator";
  // Goes into the chat of getChat's answer and of each sent message. Together with the member
  // status it decides whether the bot may post.
  std::string telegram_chat_type = "channel";

 private:
  Reply answer(const Call& c) {
    // Waits before taking the lock, so slow answers to several calls can overlap instead of
    // queueing behind each other.
    if (auto d = delay_ms_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    std::string route = route_of(c);
    {
      // This block ends before usual is called, because usual locks the same mutex and std::mutex
      // cannot be locked twice by one thread.
      std::lock_guard l(mutex_);
      auto it = queued_.find(route);
      // A route whose replies are used up keeps its empty list in the map, so finding the route is
      // not enough.
      if (it != queued_.end() && !it->second.empty()) {
        // Replies leave in the order they were queued. A queued reply skips usual and so changes
        // nothing: a 503 queued for a status stores no status, and the retry creates it.
        Reply r = std::move(it->second.front());
        it->second.erase(it->second.begin());
        return r;
      }
    }
    return usual(c, route);
  }

  static Reply ok(Json j, int status = 200) { return Reply::json(status, j.dump()); }

  Reply usual(const Call& c, const std::string& route) {
    // Parsing without exceptions turns an image, a form or an empty body into a discarded value
    // instead of throwing. The branches that call value() on it need a JSON object.
    auto body = Json::parse(c.body, nullptr, false);
    // Mastodon
    if (route == "POST /api/v1/statuses") {
      std::lock_guard l(mutex_);
      auto key = c.header("Idempotency-Key");
      // A repeated key returns the stored status with its first id and creates nothing, so a retry
      // after a lost answer does not post twice. A call without a key makes a new status every
      // time.
      if (!key.empty() && statuses_.contains(key)) return ok(statuses_[key]);
      // The counter is shared by all networks and raised before use, so the first id, if nothing
      // else was made before, is 110001 and no two statuses share one.
      auto id = std::to_string(110000 + ++serial_);
      Json status{{"id", id},
                  {"created_at", "2026-11-30T09:00:00.000Z"},
                  {"in_reply_to_id", body.value("in_reply_to_id", Json(nullptr))},
                  {"visibility", body.value("visibility", "public")},
                  {"uri", "https://mastodon.example/users/ana/statuses/" + id},
                  {"url", "https://mastodon.example/@ana/" + id},
                  {"content", "<p>" + body.value("status", std::string()) + "</p>"}};
      if (!key.empty()) statuses_[key] = status;
      return ok(status);
    }
    if (route == "POST /api/v2/media") {
      std::lock_guard l(mutex_);
      // Mastodon answers 202 with a null url while it is still processing an image, so the caller
      // has an id before the media is ready.
      return ok(Json{{"id", std::to_string(220000 + ++serial_)}, {"type", "image"}, {"url", nullptr}}, 202);
    }
    if (route == "GET /api/v1/accounts/verify_credentials") {
      return ok(Json{{"id", "109"}, {"username", "ana"}, {"acct", "ana"}, {"display_name", "Ana"}});
    }
    // Bluesky
    if (route == "POST /xrpc/com.atproto.server.createSession") {
      // The password "wrong" is the switch for a failed sign-in. With any other, the sign-in works
      // and the handle repeats the identifier that was sent.
      if (body.value("password", std::string()) == "wrong") {
        return Reply::json(401, R"({"error":"AuthenticationRequired","message":"Invalid identifier or password"})");
      }
      return ok(Json{{"did", "did:plc:ana"},
                     {"handle", body.value("identifier", std::string())},
                     {"accessJwt", "bsky-access"},
                     {"refreshJwt", "bsky-refresh"},
                     {"active", true}});
    }
    if (route == "GET /xrpc/com.atproto.repo.getRecord") {
      std::lock_guard l(mutex_);
      auto rkey = pair_value(c.query, "rkey");
      auto it = records_.find(rkey);
      if (it == records_.end()) {
        // A missing record is a 400, not a 404, so a caller has to read the error name to tell it
        // from a bad request.
        return Reply::json(400,
                           Json{{"error", "RecordNotFound"},
                                {"message", "Could not locate record: at://did:plc:ana/app.bsky.feed.post/" + rkey}}
                               .dump());
      }
      return ok(Json{{"uri", "at://did:plc:ana/app.bsky.feed.post/" + rkey},
                     {"cid", "bafy" + rkey},
                     {"value", {{"$type", "app.bsky.feed.post"}, {"text", it->second}}}});
    }
    if (route == "POST /xrpc/com.atproto.repo.uploadBlob") {
      std::lock_guard l(mutex_);
      // The type and size repeat what was uploaded, and the counter gives each blob its own
      // reference.
      return ok(Json{{"blob",
                      {{"$type", "blob"},
                       {"ref", {{"$link", "bafkrei" + std::to_string(++serial_)}}},
                       {"mimeType", c.header("Content-Type")},
                       {"size", c.body.size()}}}});
    }
    if (route == "POST /xrpc/com.atproto.repo.createRecord") {
      std::lock_guard l(mutex_);
      auto rkey = body.value("rkey", std::string());
      // A key that is taken is refused and the stored text stays, so a second try with the same
      // key cannot make a second post.
      if (records_.contains(rkey)) {
        return Reply::json(400, R"({"error":"InvalidRequest","message":"Record already exists"})");
      }
      // Only the text is kept, which is what getRecord gives back later.
      records_[rkey] = body["record"].value("text", std::string());
      return ok(Json{{"uri", "at://did:plc:ana/app.bsky.feed.post/" + rkey},
                     {"cid", "bafy" + rkey},
                     {"commit", {{"cid", "bafycommit"}, {"rev", "3l"}}},
                     {"validationStatus", "valid"}});
    }
    // Telegram Bot API
    if (route.starts_with("POST /bot/")) return telegram(c, route.substr(10), body);
    // Discord webhooks
    if (route == "GET /api/webhooks") {
      // The same webhook is described for any id and token, as route_of has already removed both.
      return ok(Json{
          {"type", 1}, {"id", "223704706495545344"}, {"name", "qel news"}, {"channel_id", "1"}, {"guild_id", "2"}});
    }
    if (route == "POST /api/webhooks") {
      std::lock_guard l(mutex_);
      return ok(Json{{"id", std::to_string(330000 + ++serial_)}, {"type", 0}, {"channel_id", "1"}});
    }
    // Graph API
    if (route == "GET /v27.0/me") return ok(Json{{"id", "1044"}, {"name", "Qel Cafe"}, {"category", "Cafe"}});
    // A post, a photo and a comment all get an id that starts with the page id that "me" gives,
    // such as "1044_1" for the first.
    if (route == "POST /v27.0/feed" || route == "POST /v27.0/photos" || route == "POST /v27.0/comments") {
      std::lock_guard l(mutex_);
      return ok(Json{{"id", "1044_" + std::to_string(++serial_)}});
    }
    // LinkedIn
    if (route == "GET /v2/userinfo") return ok(Json{{"sub", "782bbtaQ"}, {"name", "Ana Lind"}, {"given_name", "Ana"}});
    // The upload address points back at this server, so the image bytes arrive as the PUT handled
    // just below.
    if (route == "POST /rest/images") {
      return ok(Json{{"value",
                      {{"uploadUrlExpiresAt", 1767000000000},
                       {"uploadUrl", base() + "/upload/C5622AQ"},
                       {"image", "urn:li:image:C5622AQ"}}}});
    }
    if (route == "PUT /upload/C5622AQ") return Reply{.status = 201};
    if (route == "POST /rest/posts") {
      std::lock_guard l(mutex_);
      // The new post's id is only in the header; the body is empty, so a caller that looks for it
      // in JSON finds nothing.
      return Reply{.status = 201, .headers = {{"x-restli-id", "urn:li:share:" + std::to_string(++serial_)}}};
    }
    // Threads
    if (route == "GET /v1.0/me") return ok(Json{{"id", "1789"}, {"username", "qelcafe"}});
    // Creating and publishing each take a new number, such as 17901 and then 17902, so a test can
    // tell the container's id from the post's.
    if (route == "POST /v1.0/threads" || route == "POST /v1.0/threads_publish") {
      std::lock_guard l(mutex_);
      return ok(Json{{"id", "1790" + std::to_string(++serial_)}});
    }
    // X API v2
    if (route == "POST /2/oauth2/token") return ok(x_tokens);
    if (route == "GET /2/users/me")
      return ok(Json{{"data", {{"id", "2244994945"}, {"name", "Qel"}, {"username", "qel"}}}});
    // Every upload gets this same id, so tests cannot tell two X images apart by it.
    if (route == "POST /2/media/upload") {
      return ok(Json{{"data", {{"id", "1880028106020515840"}, {"media_key", "3_1880028106020515840"}}}});
    }
    if (route == "POST /2/media/metadata") return ok(Json{{"data", {{"id", body.value("id", "")}}}});
    if (route == "POST /2/tweets") {
      std::lock_guard l(mutex_);
      // The id is sent as a string because it is above 2^53, where a reader that keeps numbers as
      // doubles would lose its last digits.
      return ok(
          Json{{"data", {{"id", std::to_string(1445880548472328192 + ++serial_)}, {"text", body.value("text", "")}}}},
          201);
    }
    // A call with a wrong path or method fails here with a 404 instead of passing unnoticed.
    return Reply::json(404, R"({"error":"not found"})");
  }

  // Gets the method name already cut from the route: "POST /bot/" is 10 characters, so "POST
  // /bot/getMe" arrives as "getMe".
  Reply telegram(const Call& c, const std::string& method, const Json& body) {
    // The token sits in the path: "/bot{token}/{method}".
    if (c.path.find("/botbad") == 0) {
      return Reply::json(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})");
    }
    Json chat{{"id", -1001234567890}, {"title", "Qel News"}, {"type", telegram_chat_type}, {"username", "qelnews"}};
    if (method == "getChat") return ok(Json{{"ok", true}, {"result", chat}});
    if (method == "getMe")
      return ok(Json{{"ok", true}, {"result", {{"id", 7001}, {"is_bot", true}, {"username", "qelbot"}}}});
    if (method == "getChatMember") {
      Json member{{"status", telegram_member}, {"user", {{"id", 7001}, {"is_bot", true}}}};
      // Only an administrator gets the posting right. With any other status the field is absent,
      // so the engine has to judge by the status alone.
      if (telegram_member == "administrator") member["can_post_messages"] = true;
      return ok(Json{{"ok", true}, {"result", member}});
    }
    // Locked only from here on, because the answers above do not touch the counter. The caller
    // must not hold the mutex when it comes here.
    std::lock_guard l(mutex_);
    Json message{{"message_id", 40 + ++serial_}, {"chat", chat}, {"date", 1767000000}};
    // An album's result is an array, and it holds one message however many images were sent. Every
    // other method that gets this far is answered with a single message object.
    if (method == "sendMediaGroup") return ok(Json{{"ok", true}, {"result", Json::array({message})}});
    (void)body;
    return ok(Json{{"ok", true}, {"result", message}});
  }

  test_support::FakeProvider provider_;
  // Mutable so that const readers such as has_record can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> queued_;
  std::map<std::string, Json> statuses_;
  std::map<std::string, std::string> records_;
  // One counter for all networks, so an id depends on everything made before it; tests should not
  // expect a fixed number after mixed calls.
  int serial_ = 0;
  // Atomic because answer reads it outside the mutex, so a test may change the delay while calls
  // are running.
  std::atomic<long long> delay_ms_{0};
};

// Keychain items in memory whose writes can be refused, as a locked
// Keychain refuses them.
class RefusingKeychain : public tarvo_engine::platform::KeychainItems {
 public:
  using OsStatus = tarvo_engine::platform::OsStatus;
  // Stops add and update only. Reading and removing still work, so a test can refuse a write and
  // then check that the old item is intact.
  std::atomic<bool> refuse{false};
  std::expected<std::string, OsStatus> copy(std::string_view s, std::string_view a) override {
    std::lock_guard l(mutex_);
    auto it = items_.find(key(s, a));
    if (it == items_.end()) return std::unexpected(tarvo_engine::platform::kSecItemNotFound);
    return it->second;
  }
  OsStatus add(std::string_view s, std::string_view a, std::string_view d) override {
    if (refuse) return kRefused;
    std::lock_guard l(mutex_);
    // An existing item is not overwritten: emplace leaves the old value, and the caller is told it
    // is a duplicate and has to use update.
    return items_.emplace(key(s, a), std::string(d)).second ? 0 : tarvo_engine::platform::kSecDuplicateItem;
  }
  OsStatus update(std::string_view s, std::string_view a, std::string_view d) override {
    if (refuse) return kRefused;
    std::lock_guard l(mutex_);
    auto it = items_.find(key(s, a));
    // Update never creates an item, so a caller that gets this status has to add it.
    if (it == items_.end()) return tarvo_engine::platform::kSecItemNotFound;
    it->second = d;
    return 0;
  }
  OsStatus remove(std::string_view s, std::string_view a) override {
    std::lock_guard l(mutex_);
    return items_.erase(key(s, a)) ? 0 : tarvo_engine::platform::kSecItemNotFound;
  }
  std::string describe() const override { return "refusing memory"; }
  // Every item's text, to look for what must never be there.
  std::string everything() {
    // The keys are listed with the values, so something that leaked into an item's name is found
    // too.
    std::lock_guard l(mutex_);
    std::string out;
    for (auto& [k, v] : items_) out += k + "\n" + v + "\n";
    return out;
  }

 private:
  static constexpr OsStatus kRefused = -61;  // errSecWrPerm
  // The newline keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would be the
  // same key.
  static std::string key(std::string_view s, std::string_view a) { return std::string(s) + "\n" + std::string(a); }
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

}  // namespace test::social
