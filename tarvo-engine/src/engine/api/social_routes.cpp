#include "engine/api/social_routes.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/timestamp.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/studio_answers.hpp"
#include "engine/api/whole_file.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/social_store.hpp"
#include "engine/disk/full.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/social/accounts.hpp"
#include "engine/social/compose.hpp"
#include "engine/social/net.hpp"
#include "engine/social/networks.hpp"
#include "engine/social/senders.hpp"
#include "engine/social/x_sign_in.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"
#include "text/graphemes.hpp"

namespace tarvo_engine::api::social_routes {

namespace store = control::social;
using Json = nlohmann::ordered_json;

struct PostsQuery {
  std::optional<std::string> from, to, list;
};
const decode::Struct<PostsQuery>& decode_shape(decode::Tag<PostsQuery>) {
  static const auto shape = decode::Struct<PostsQuery>("PostsQuery")
                                .optional("from", &PostsQuery::from)
                                .optional("to", &PostsQuery::to)
                                .optional("list", &PostsQuery::list);
  return shape;
}

struct Revision {
  std::optional<std::int64_t> expected_revision;
};
const decode::Struct<Revision>& decode_shape(decode::Tag<Revision>) {
  static const auto shape =
      decode::Struct<Revision>("Revision").optional("expectedRevision", &Revision::expected_revision);
  return shape;
}

struct ScheduleBody {
  std::string at;
  std::optional<std::int64_t> expected_revision;
};
const decode::Struct<ScheduleBody>& decode_shape(decode::Tag<ScheduleBody>) {
  static const auto shape = decode::Struct<ScheduleBody>("ScheduleBody")
                                .required("at", &ScheduleBody::at)
                                .optional("expectedRevision", &ScheduleBody::expected_revision);
  return shape;
}

struct AltBody {
  std::string alt;
};
const decode::Struct<AltBody>& decode_shape(decode::Tag<AltBody>) {
  static const auto shape = decode::Struct<AltBody>("AltBody").required("alt", &AltBody::alt);
  return shape;
}

struct ImageQuery {
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
};
const decode::Struct<ImageQuery>& decode_shape(decode::Tag<ImageQuery>) {
  static const auto shape = decode::Struct<ImageQuery>("ImageQuery")
                                .required("name", &ImageQuery::name)
                                .required("width", &ImageQuery::width)
                                .required("height", &ImageQuery::height);
  return shape;
}

struct NewChannel {
  std::string network;
  Json fields;
};
// The form's fields are texts, in the order sent; anything else is refused
// as the body is read.
bool form_fields(decode::Context& c, const decode::Node& n, NewChannel& out) {
  decode::OrderedMap<std::string> texts;
  if (!decode::Codec<decode::OrderedMap<std::string>>::decode(c, n, texts)) return false;
  out.fields = Json::object();
  for (auto& [key, value] : texts) out.fields[key] = std::move(value);
  return true;
}

const decode::Struct<NewChannel>& decode_shape(decode::Tag<NewChannel>) {
  static const auto shape = decode::Struct<NewChannel>("NewChannel")
                                .required("network", &NewChannel::network)
                                .custom("fields", decode::Presence::Required, form_fields);
  return shape;
}

struct SignInCallback {
  std::string callback;
};
const decode::Struct<SignInCallback>& decode_shape(decode::Tag<SignInCallback>) {
  static const auto shape =
      decode::Struct<SignInCallback>("SignInCallback").required("callback", &SignInCallback::callback);
  return shape;
}

namespace {

constexpr std::size_t kImageBytes = 8 * 1024 * 1024;
constexpr auto kLongestWindow = std::chrono::days(62);
constexpr auto kPastGrace = std::chrono::seconds(60);
constexpr std::size_t kLongestFileName = 120;

ApiError from_social(const store::SocialError& e) {
  switch (e.kind) {
    case store::SocialErrorKind::Invalid:
      return ApiError(400, e.message());
    case store::SocialErrorKind::NotFound:
      return ApiError(404, e.message());
    case store::SocialErrorKind::Conflict:
      return ApiError(409, e.message());
    case store::SocialErrorKind::Database:
      break;
  }
  return ApiError::internal(e.error);
}

// The post with what each channel would get and everything that keeps it back.
Json detail(const store::SocialPost& post) {
  auto [previews, problems] = social::preview(post);
  Json j = store::to_json(post);
  Json list = Json::array();
  for (const auto& p : previews) list.push_back(social::to_json(p));
  j["previews"] = std::move(list);
  Json shown = Json::array();
  for (const auto& p : problems) {
    if (shown.empty() || shown.back() != p) shown.push_back(p);
  }
  j["problems"] = std::move(shown);
  return j;
}

Outcome post_answer(unsigned status, const store::Result<store::SocialPost>& post) {
  if (!post) return std::unexpected(from_social(post.error()));
  return json_value(status, detail(*post));
}

// A post may go out only when no channel has a problem.
std::expected<void, ApiError> ready(const store::SocialPost& post) {
  auto problems = social::preview(post).second;
  if (!problems.empty()) return std::unexpected(ApiError(422, problems.front()));
  return {};
}

std::filesystem::path post_folder(EngineState& state, std::string_view post_id) {
  return social::media_path(state, post_id, "x").parent_path();
}

// Runs the route's work on the pool once social posting is found on.
void when_on(Call call, std::function<Outcome(Call&)> work) {
  blocking(std::move(call), [work = std::move(work)](Call& c) -> Outcome {
    if (!social::enabled(*c.state)) {
      return std::unexpected(ApiError(403, "Social posting is off. Turn it on in Settings \u25b8 Social."));
    }
    return work(c);
  });
}

std::optional<std::chrono::system_clock::time_point> instant(std::string_view text) {
  auto t = tarvo_contracts::timestamp::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->utc);
}

ApiError not_a_time(std::string_view text) {
  return ApiError(400, fmt::format("{} is not a time such as 2026-11-30T08:00:00Z.", text));
}

Outcome posts_answer(const store::Result<std::vector<store::SocialPost>>& posts) {
  if (!posts) return std::unexpected(from_social(posts.error()));
  Json list = Json::array();
  for (const auto& p : *posts) list.push_back(detail(p));
  return data_answer(std::move(list));
}

void networks(Call call) {
  when_on(std::move(call), [](Call&) -> Outcome {
    Json list = Json::array();
    for (const auto& n : social::networks_table()) list.push_back(social::to_json(n));
    return data_answer(std::move(list));
  });
}

Json channels_json(const std::vector<store::SocialChannel>& channels) {
  Json list = Json::array();
  for (const auto& ch : channels) list.push_back(store::to_json(ch));
  return list;
}

void channels(Call call) {
  when_on(std::move(call), [](Call& c) -> Outcome {
    auto found = store::social_channels(c.state->control());
    if (!found) return std::unexpected(from_social(found.error()));
    return data_answer(channels_json(*found));
  });
}

void sidebar(Call call) {
  when_on(std::move(call), [](Call& c) -> Outcome {
    auto counts = store::social_post_counts(c.state->control());
    if (!counts) return std::unexpected(from_social(counts.error()));
    auto found = store::social_channels(c.state->control());
    if (!found) return std::unexpected(from_social(found.error()));
    return json_value(200, Json{{"counts", store::to_json(*counts)}, {"channels", channels_json(*found)}});
  });
}

void list_posts(Call call) {
  auto q = read_query<PostsQuery>(call);
  if (!q) return;
  when_on(std::move(call), [q = std::move(*q)](Call& c) -> Outcome {
    if (q.list && !q.from && !q.to) {
      auto list = store::PostList::from_str(*q.list);
      if (!list) return std::unexpected(ApiError(400, list.error()));
      return posts_answer(store::social_posts_in(c.state->control(), *list));
    }
    if (!q.list && q.from && q.to) {
      auto from = instant(*q.from);
      if (!from) return std::unexpected(not_a_time(*q.from));
      auto to = instant(*q.to);
      if (!to) return std::unexpected(not_a_time(*q.to));
      if (*to <= *from || *to - *from > kLongestWindow) {
        return std::unexpected(ApiError(400, "Ask for at most 62 days at a time."));
      }
      return posts_answer(store::social_posts_between(c.state->control(), *from, *to));
    }
    return std::unexpected(
        ApiError(400, "Ask for ?from=\u2026&to=\u2026 or ?list=drafts|scheduled|published|attention."));
  });
}

void create(Call call) {
  auto actor = acting_party(call.request);
  auto body = read_body<store::PostInput>(call);
  if (!body) return;
  when_on(std::move(call), [actor, body = std::move(*body)](Call& c) -> Outcome {
    return post_answer(201, store::create_social_post(c.state->control(), body, actor));
  });
}

void read_one(Call call) {
  when_on(std::move(call),
          [](Call& c) -> Outcome { return post_answer(200, store::social_post(c.state->control(), c.param("id"))); });
}

void change(Call call) {
  auto actor = acting_party(call.request);
  auto body = read_body<store::PostChange>(call);
  if (!body) return;
  when_on(std::move(call), [actor, body = std::move(*body)](Call& c) -> Outcome {
    return post_answer(
        200, store::update_social_post(c.state->control(), c.param("id"), body, body.expected_revision, actor, true));
  });
}

void remove(Call call) {
  auto q = read_query<Revision>(call);
  if (!q) return;
  when_on(std::move(call), [q = std::move(*q)](Call& c) -> Outcome {
    auto removed = store::delete_social_post(c.state->control(), c.param("id"), q.expected_revision);
    if (!removed) return std::unexpected(from_social(removed.error()));
    // The post is gone; a folder left behind holds nothing anyone can reach.
    std::error_code ignored;
    std::filesystem::remove_all(post_folder(*c.state, c.param("id")), ignored);
    return no_content();
  });
}

void duplicate(Call call) {
  auto actor = acting_party(call.request);
  when_on(std::move(call), [actor](Call& c) -> Outcome {
    // The images are copied inside the copy's transaction: a copy whose
    // files could not be made is undone with the files made so far.
    auto keep_files = [&c](const store::SocialPostCopy& copy) -> store::Result<void> {
      auto folder = post_folder(*c.state, copy.post.id);
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      for (const auto& [from, to] : copy.media) {
        if (ec) break;
        std::filesystem::copy_file(social::media_path(*c.state, c.param("id"), from),
                                   social::media_path(*c.state, copy.post.id, to),
                                   std::filesystem::copy_options::overwrite_existing, ec);
      }
      if (!ec) return {};
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return std::unexpected(store::database(disk::os_error(ec.value(), "could not copy the images")));
    };
    auto copy = store::duplicate_social_post(c.state->control(), c.param("id"), actor, keep_files);
    if (!copy) return std::unexpected(from_social(copy.error()));
    return json_value(201, detail(copy->post));
  });
}

void events(Call call) {
  when_on(std::move(call), [](Call& c) -> Outcome {
    auto found = store::social_post_events(c.state->control(), c.param("id"));
    if (!found) return std::unexpected(from_social(found.error()));
    Json list = Json::array();
    for (const auto& e : *found) list.push_back(store::to_json(e));
    return data_answer(std::move(list));
  });
}

// Reads the post, checks that it may go out, and schedules it at the time
// `when` gives (asked only after the checks).
Outcome schedule_ready(Call& c, const std::function<std::chrono::system_clock::time_point()>& when,
                       std::optional<std::int64_t> revision, const control::Actor& actor) {
  auto& db = c.state->control();
  auto post = store::social_post(db, c.param("id"));
  if (!post) return std::unexpected(from_social(post.error()));
  if (auto r = ready(*post); !r) return std::unexpected(std::move(r.error()));
  return post_answer(200, store::schedule_social_post(db, c.param("id"), when(), revision, actor));
}

void schedule(Call call) {
  auto actor = acting_party(call.request);
  auto body = read_body<ScheduleBody>(call);
  if (!body) return;
  when_on(std::move(call), [actor, body = std::move(*body)](Call& c) -> Outcome {
    auto at = instant(body.at);
    if (!at) return std::unexpected(not_a_time(body.at));
    if (*at < c.state->control().now() - kPastGrace) return std::unexpected(ApiError(400, "Pick a time from now on."));
    return schedule_ready(
        c, [at = *at] { return at; }, body.expected_revision, actor);
  });
}

void post_now(Call call) {
  auto actor = acting_party(call.request);
  auto body = read_body<Revision>(call);
  if (!body) return;
  when_on(std::move(call), [actor, body = std::move(*body)](Call& c) -> Outcome {
    return schedule_ready(
        c, [&c] { return c.state->control().now(); }, body.expected_revision, actor);
  });
}

void move_with(Call call, const store::Move& move) {
  auto actor = acting_party(call.request);
  auto body = read_body<Revision>(call);
  if (!body) return;
  when_on(std::move(call), [actor, body = std::move(*body), &move](Call& c) -> Outcome {
    return post_answer(200,
                       store::move_social_post(c.state->control(), c.param("id"), body.expected_revision, actor, move));
  });
}

void unschedule(Call call) { move_with(std::move(call), store::back_to_draft()); }
void cancel(Call call) { move_with(std::move(call), store::cancel()); }

// The name the user gave, never part of a path: no slashes or NUL, 120
// characters at most.
std::string clean_file_name(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < name.size() && kept < kLongestFileName;) {
    std::size_t start = i;
    auto cp = text::next_code_point(name, i);
    if (cp == '/' || cp == '\\' || cp == 0) continue;
    out.append(name.substr(start, i - start));
    ++kept;
  }
  return out.empty() ? "image" : out;
}

// "image/jpeg" or "image/png" from the file's first bytes; empty for neither.
std::string_view image_type(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return "image/png";
  return "";
}

void add_media(Call call) {
  auto q = read_query<ImageQuery>(call);
  if (!q) return;
  auto actor = acting_party(call.request);
  when_on(std::move(call), [q = std::move(*q), actor](Call& c) -> Outcome {
    const std::string& bytes = c.request.body;
    if (bytes.size() > kImageBytes) return std::unexpected(ApiError(413, "An image can be 8 MB at most."));
    auto type = image_type(bytes);
    if (type.empty()) return std::unexpected(ApiError(400, "Add a JPEG or PNG image."));
    if (q.width < 1 || q.height < 1) return std::unexpected(ApiError(400, "The image's width and height are needed."));
    auto& db = c.state->control();
    const std::string& post_id = c.param("id");
    store::NewMedia media{clean_file_name(q.name), std::string(type), q.width, q.height,
                          static_cast<std::int64_t>(bytes.size())};
    auto id = store::add_social_media(db, post_id, media, actor);
    if (!id) return std::unexpected(from_social(id.error()));
    auto path = social::media_path(*c.state, post_id, *id);
    // Written whole or not at all: a write the disk refuses leaves no part of
    // the image behind, and its error keeps the system's number, so that a
    // full disk is answered as one.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto kept = ec ? std::expected<void, errs::Error>(std::unexpected(
                         disk::os_error(ec.value(), fmt::format("creating {}", path.parent_path().string()))))
                   : write_whole(path, bytes);
    if (!kept) {
      (void)store::delete_social_media(db, post_id, *id, control::Actor::system());
      return std::unexpected(ApiError::internal(std::move(kept.error()).context("could not keep the image")));
    }
    return post_answer(201, store::social_post(db, post_id));
  });
}

void read_media(Call call) {
  when_on(std::move(call), [](Call& c) -> Outcome {
    auto post = store::social_post(c.state->control(), c.param("id"));
    if (!post) return std::unexpected(from_social(post.error()));
    auto found = std::ranges::find_if(post->media, [&](const store::PostMedia& m) { return m.id == c.param("media"); });
    if (found == post->media.end()) return std::unexpected(ApiError(404, "No such image."));
    std::ifstream in(social::media_path(*c.state, post->id, found->id), std::ios::binary);
    if (!in) return std::unexpected(ApiError(404, "The image file is missing."));
    rt::http::Response r;
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(ApiError(404, "The image file is missing."));
    r.headers.emplace_back("content-type", found->content_type);
    r.headers.emplace_back("x-content-type-options", "nosniff");
    return r;
  });
}

void describe_media(Call call) {
  auto actor = acting_party(call.request);
  auto body = read_body<AltBody>(call);
  if (!body) return;
  when_on(std::move(call), [actor, body = std::move(*body)](Call& c) -> Outcome {
    auto& db = c.state->control();
    auto done = store::update_social_media_alt(db, c.param("id"), c.param("media"), body.alt, actor);
    if (!done) return std::unexpected(from_social(done.error()));
    return post_answer(200, store::social_post(db, c.param("id")));
  });
}

void remove_media(Call call) {
  auto actor = acting_party(call.request);
  when_on(std::move(call), [actor](Call& c) -> Outcome {
    auto& db = c.state->control();
    auto removed = store::delete_social_media(db, c.param("id"), c.param("media"), actor);
    if (!removed) return std::unexpected(from_social(removed.error()));
    std::error_code ignored;
    std::filesystem::remove(social::media_path(*c.state, c.param("id"), removed->id), ignored);
    return post_answer(200, store::social_post(db, c.param("id")));
  });
}

void remove_channel(Call call) {
  when_on(std::move(call), [](Call& c) -> Outcome {
    auto removed = store::delete_social_channel(c.state->control(), c.param("id"));
    if (!removed) return std::unexpected(from_social(removed.error()));
    // The channel is removed whatever the Keychain does; a sign-in left there
    // is never read again.
    if (c.state->secrets()) (void)c.state->secrets()->remove("social:" + c.param("id"));
    social::x::forget_renewal("social:" + c.param("id"));
    return no_content();
  });
}

constexpr const char* kTarget = "tarvo_engine::api::social_routes";

// The network of the body and the fields it asks for, each trimmed; the
// fields it does not ask for are dropped.
std::expected<std::pair<const social::Network*, Json>, ApiError> typed(const NewChannel& body) {
  const auto* n = social::network(body.network);
  if (!n) return std::unexpected(ApiError(400, fmt::format("qel can't connect {}.", body.network)));
  Json fields = Json::object();
  for (const auto& f : n->fields) {
    auto value = social::networks::field(body.fields, f.key);
    if (value.empty()) return std::unexpected(ApiError(400, fmt::format("{} is needed.", f.label)));
    fields[std::string(f.key)] = value;
  }
  return std::pair{n, std::move(fields)};
}

// A network's refusal as the app shows it (422); against a test server it
// says so.
ApiError refused(const EngineState& state, const social::Network& n, std::string message) {
  if (social::networks::overridden(state, n.id)) {
    message +=
        fmt::format(" qel is connected to a test server here, not to {}, so a real account does not work.", n.name);
  }
  return ApiError(422, std::move(message));
}

// Keeps the channel's row and its sign-in; a new channel whose sign-in the
// secret store would not keep is removed again.
Outcome keep_channel(EngineState& state, const social::Network& n, const social::networks::Account& account,
                     const Json& credentials) {
  if (!social::enabled(state)) {
    return std::unexpected(ApiError(403, "Social posting is off. Turn it on in Settings \u25b8 Social."));
  }
  auto& db = state.control();
  auto before = store::social_channels(db);
  if (!before) return std::unexpected(from_social(before.error()));
  bool known = std::ranges::any_of(
      *before, [&](const store::SocialChannel& ch) { return ch.network == n.id && ch.account_id == account.id; });
  auto saved = store::save_social_channel(db, n.id, account.name, account.handle, account.id);
  if (!saved) return std::unexpected(from_social(saved.error()));
  std::string secret = "social:" + saved->id;
  std::optional<social::x::TokensHeld> held;
  if (n.id == "x") held.emplace(social::x::hold_tokens(secret));
  auto secrets = state.secrets();
  auto kept = secrets ? secrets->save(secret, credentials)
                      : std::expected<void, errs::Error>(std::unexpected(errs::Error("no secret store")));
  if (!kept) {
    if (!known) (void)store::delete_social_channel(db, saved->id);
    return std::unexpected(ApiError::internal(kept.error()));
  }
  // The sign-in just made is the channel's; an older renewal still in
  // memory would otherwise be used, and written back over it.
  if (n.id == "x") social::x::forget_renewal(secret);
  slog::info(kTarget, "channel connected", {slog::str("channel", saved->id), slog::str("network", std::string(n.id))});
  return json_value(200, store::to_json(*saved));
}

void connect(Call call) {
  auto body = read_body<NewChannel>(call);
  if (!body) return;
  when_on(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto t = typed(body);
    if (!t) return std::unexpected(std::move(t.error()));
    auto& [n, fields] = *t;
    if (n->browser) return std::unexpected(ApiError(400, fmt::format("{} signs in with a browser.", n->name)));
    auto account = social::accounts::check(*c.state, n->id, fields);
    if (!account) return std::unexpected(refused(*c.state, *n, account.error().message));
    return keep_channel(*c.state, *n, *account, fields);
  });
}

void start_sign_in(Call call) {
  auto body = read_body<NewChannel>(call);
  if (!body) return;
  when_on(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto t = typed(body);
    if (!t) return std::unexpected(std::move(t.error()));
    auto& [n, fields] = *t;
    if (!n->browser) return std::unexpected(ApiError(400, fmt::format("{} doesn't sign in with a browser.", n->name)));
    auto started = social::x::start(*c.state, social::networks::field(fields, "clientId"));
    if (!started) return std::unexpected(ApiError::internal(errs::Error(started.error())));
    return json_value(201, Json{{"attempt", started->first}, {"url", started->second}});
  });
}

// The code exchanged, the account read and the channel kept; a failure of
// any step is the network's refusal.
Outcome finish_x(EngineState& state, const social::x::PendingSignIn& pending, std::string_view callback) {
  const auto& n = *social::network("x");
  auto code = pending.attempt.code(callback);
  if (!code) return std::unexpected(refused(state, n, code.error().message));
  auto api = social::networks::base(state, "x", social::networks::kXApi);
  auto r = social::networks::request(state, "POST", api + "/2/oauth2/token");
  social::net::form_body(r, {{"grant_type", "authorization_code"},
                             {"code", *code},
                             {"client_id", pending.client_id},
                             {"redirect_uri", std::string(social::x::kRedirect)},
                             {"code_verifier", pending.attempt.verifier}});
  // The code and its verifier are in the body, which a followed redirect
  // would send on to wherever the answer names: a redirect is the answer.
  r.follow_redirects = false;
  // The exchange's own secrets, should X quote them in a refusal.
  const std::string exchange[] = {*code, pending.attempt.verifier};
  auto tokens = social::net::send(*state.client(), std::move(r), "X", false, exchange);
  if (!tokens) return std::unexpected(refused(state, n, tokens.error().message));
  Json fields{{"clientId", pending.client_id}};
  if (auto kept = social::x::keep(fields, tokens->body, state.control().now()); !kept) {
    return std::unexpected(refused(state, n, kept.error().message));
  }
  auto me = social::networks::request(state, "GET", api + "/2/users/me");
  social::net::bearer(me, social::networks::field(fields, "token"));
  auto answer =
      social::net::send(*state.client(), std::move(me), "X", false, social::networks::secret_values("x", fields));
  if (!answer) return std::unexpected(refused(state, n, answer.error().message));
  using social::networks::text;
  auto account = social::networks::account(text(answer->body, "/data/id"), text(answer->body, "/data/name"),
                                           text(answer->body, "/data/username"));
  if (!account) return std::unexpected(refused(state, n, account.error().message));
  return keep_channel(state, n, *account, fields);
}

void finish_sign_in(Call call) {
  auto body = read_body<SignInCallback>(call);
  if (!body) return;
  when_on(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto pending = social::x::take(*c.state, c.param("attempt"));
    if (!pending) return std::unexpected(ApiError(404, "This sign-in has expired or is unknown. Connect again."));
    return finish_x(*c.state, *pending, body.callback);
  });
}

}  // namespace

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/social/networks", networks},
      {"GET", "/v1/social/sidebar", sidebar},
      {"GET", "/v1/social/posts", list_posts},
      {"POST", "/v1/social/posts", create},
      {"GET", "/v1/social/posts/{id}", read_one},
      {"PATCH", "/v1/social/posts/{id}", change},
      {"DELETE", "/v1/social/posts/{id}", remove},
      {"POST", "/v1/social/posts/{id}/schedule", schedule},
      {"POST", "/v1/social/posts/{id}/post-now", post_now},
      {"POST", "/v1/social/posts/{id}/unschedule", unschedule},
      {"POST", "/v1/social/posts/{id}/cancel", cancel},
      {"POST", "/v1/social/posts/{id}/duplicate", duplicate},
      {"GET", "/v1/social/posts/{id}/events", events},
      {"POST", "/v1/social/posts/{id}/media", add_media},
      {"GET", "/v1/social/posts/{id}/media/{media}", read_media},
      {"PATCH", "/v1/social/posts/{id}/media/{media}", describe_media},
      {"DELETE", "/v1/social/posts/{id}/media/{media}", remove_media},
      {"GET", "/v1/social/channels", channels},
      {"POST", "/v1/social/channels", connect},
      {"DELETE", "/v1/social/channels/{id}", remove_channel},
      {"POST", "/v1/social/sign-ins", start_sign_in},
      {"POST", "/v1/social/sign-ins/{attempt}/finish", finish_sign_in},
  };
}

}  // namespace tarvo_engine::api::social_routes
