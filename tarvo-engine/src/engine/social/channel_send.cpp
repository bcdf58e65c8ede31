#include "engine/social/channel_send.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <malloc.h>

#include "contracts/ids.hpp"
#include "contracts/json_value.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/social_store.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/social/compose.hpp"
#include "engine/social/send_errors.hpp"
#include "engine/social/senders.hpp"
#include "engine/social/x_sign_in.hpp"
#include "engine/state/engine_state.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::social::publish {

namespace {

namespace store = control::social;
using Json = nlohmann::ordered_json;

SendError refused(std::string m) { return {SendError::Refused, std::move(m)}; }
SendError problem(std::string m) { return {SendError::Problem, std::move(m)}; }

std::string did_not_answer(std::string_view name) {
  return fmt::format("{} did not answer, so this post may already be out. Check {} first: Retry posts it again.", name,
                     name);
}
std::string comment_unsure(std::string_view name) {
  return fmt::format(
      "The post is on {}. Its first comment may be too: check before Retry, which posts the comment again.", name);
}
std::string earlier_try(std::string_view name) {
  return fmt::format(
      "An earlier try already posted this post's first comment on {}, or may have. Delete it there and duplicate this "
      "post, or put the comment back.",
      name);
}
std::string edited_comment(std::string_view name) {
  return fmt::format(
      "The post is on {} with an earlier first comment, so qel did not call the edited one published. Edit the "
      "comment there, or put it back here.",
      name);
}

// The image bytes that publishing threads hold at once, over every post: a
// send holds its images and the request body made of them, so each image
// counts twice. A thread waits here until its share is free.
class ImageBudget {
 public:
  static constexpr std::uint64_t kLimit = 40ULL << 20;
  std::uint64_t take(std::uint64_t want) {
    want = std::min(want, kLimit);
    std::unique_lock l(mutex_);
    freed_.wait(l, [&] { return used_ + want <= kLimit; });
    used_ += want;
    return want;
  }
  void give(std::uint64_t n) {
    {
      std::lock_guard l(mutex_);
      used_ -= n;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

ImageBudget& image_budget() {
  static ImageBudget b;
  return b;
}

// A share of the budget, given back when it goes.
class ImageShare {
 public:
  explicit ImageShare(std::uint64_t bytes) : n_(bytes ? image_budget().take(2 * bytes) : 0) {
    // Blocks of a megabyte or more are mapped and unmapped by themselves:
    // left to the allocator's own rule, each thread's arena would keep the
    // largest images it ever held.
    static std::once_flag mapped;
    if (n_) std::call_once(mapped, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
  }
  ~ImageShare() {
    if (n_) image_budget().give(n_);
  }
  ImageShare(const ImageShare&) = delete;
  ImageShare& operator=(const ImageShare&) = delete;

 private:
  std::uint64_t n_;
};

std::uint64_t image_bytes(const store::SocialPost& post) {
  std::uint64_t n = 0;
  for (const auto& m : post.media) n += static_cast<std::uint64_t>(std::max<std::int64_t>(m.bytes, 0));
  return n;
}

bool is_text(const Json& r, const char* key) { return r.contains(key) && r[key].is_string(); }
bool holds(const Json& r, const char* key) { return r.contains(key); }

std::expected<std::string, SendError> read_image(api::EngineState& state, const store::SocialPost& post,
                                                 const store::PostMedia& m) {
  auto path = media_path(state, post.id, m.id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(refused(fmt::format("{} could not be read: {}", m.file_name, ec.message())));
  }
  auto size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (!ec) {
    bytes.resize(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
  }
  if (ec || !in || in.gcount() != static_cast<std::streamsize>(size)) {
    return std::unexpected(refused(
        fmt::format("{} could not be read: {}", m.file_name, std::make_error_code(std::errc::io_error).message())));
  }
  return bytes;
}

// The images of the post in media order, read from the workspace.
std::expected<std::vector<networks::Image>, SendError> read_images(api::EngineState& state,
                                                                   const store::SocialPost& post) {
  std::vector<networks::Image> images;
  for (const auto& m : post.media) {
    auto bytes = read_image(state, post, m);
    if (!bytes) return std::unexpected(bytes.error());
    images.push_back({std::move(*bytes), m.content_type, m.file_name, m.alt});
  }
  return images;
}

std::optional<std::pair<std::string, std::string>> stored_post(const Json& r) {
  Json::json_pointer uri("/post/uri");
  Json::json_pointer url("/post/url");
  if (!r.contains(uri) || !r.contains(url) || !r.at(uri).is_string() || !r.at(url).is_string()) return std::nullopt;
  return std::pair{r.at(uri).get<std::string>(), r.at(url).get<std::string>()};
}

struct Channel {
  store::SocialChannel row;
  Json fields;
};

std::expected<void, SendError> save(api::EngineState& state, const store::SocialPost& post,
                                    const store::PostTarget& target, const Json& record) {
  return save_steps(state, post.id, target.channel_id, record);
}

std::expected<Sent, SendError> send_other(api::EngineState& state, const store::SocialPost& post,
                                          const store::PostTarget& target, const Channel& channel) {
  const auto* descriptor = network(channel.row.network);
  std::string name = descriptor ? std::string(descriptor->name) : "The network";
  auto record = read_steps(state, post.id, target.channel_id);
  if (!record) return std::unexpected(record.error());
  Json r = std::move(*record);
  std::string text = final_text(post, target);
  std::string comment = descriptor && descriptor->first_comment ? final_comment(post, target) : "";
  Json print = fingerprint(text, post);
  if (!is_text(r, "key")) {
    r["key"] = tarvo_contracts::ids::new_uuid();
    if (auto s = save(state, post, target, r); !s) return std::unexpected(s.error());
  }
  std::string key = r["key"].get<std::string>();
  networks::Outgoing out{.network = channel.row.network,
                         .account_id = channel.row.account_id.value_or(""),
                         .handle = channel.row.handle,
                         .credentials = channel.fields,
                         .text = text,
                         .key = key};
  std::pair<std::string, std::string> published;
  if (auto done = stored_post(r)) {
    if (!r.contains("sent") || r["sent"] != print) {
      return std::unexpected(refused(fmt::format(
          "An earlier version of this post is already on {}, so qel did not post the edited one. To post the new "
          "version, delete that one and duplicate this post.",
          name)));
    }
    published = *done;
  } else if (holds(r, "sending")) {
    return std::unexpected(SendError{SendError::Unsure, did_not_answer(name)});
  } else {
    ImageShare share(image_bytes(post));
    auto images = read_images(state, post);
    if (!images) return std::unexpected(images.error());
    const auto& n = channel.row.network;
    if ((n == "x" || n == "facebook" || n == "linkedin" || n == "mastodon") && !images->empty()) {
      for (auto& img : *images) {
        auto id = networks::upload(state, n, out.account_id, channel.fields, img);
        if (!id) return std::unexpected(id.error());
        out.media_ids.push_back(*id);
        // The post names the upload; its bytes are not sent again.
        std::string().swap(img.bytes);
      }
    }
    out.images = std::move(*images);
    r["sending"] = true;
    r["sent"] = print;
    if (auto s = save(state, post, target, r); !s) return std::unexpected(s.error());
    auto sent = networks::send(state, out);
    if (sent || sent.error().kind != SendError::Unsure) r.erase("sending");
    if (sent) r["post"] = Json{{"uri", sent->id}, {"cid", ""}, {"url", sent->url}};
    if (auto s = save(state, post, target, r); !s) return std::unexpected(s.error());
    if (!sent) return std::unexpected(sent.error());
    published = {sent->id, sent->url};
    out.images.clear();
  }
  bool has_comment = !::text::trim_unicode(comment).empty();
  if (!has_comment) {
    if (holds(r, "comment") || holds(r, "commentSending")) return std::unexpected(refused(earlier_try(name)));
  } else if (holds(r, "comment")) {
    if (is_text(r, "commentSent") && r["commentSent"].get<std::string>() != comment) {
      return std::unexpected(refused(edited_comment(name)));
    }
  } else if (holds(r, "commentSending")) {
    return std::unexpected(SendError{SendError::Unsure, comment_unsure(name)});
  } else {
    r["commentSending"] = true;
    r["commentSent"] = comment;
    if (auto s = save(state, post, target, r); !s) return std::unexpected(s.error());
    networks::Outgoing c = out;
    c.text = comment;
    c.media_ids.clear();
    c.key = fmt::format("{}-comment", key);
    auto made = networks::comment(state, c, published.first);
    if (made || made.error().kind != SendError::Unsure) r.erase("commentSending");
    if (made) r["comment"] = Json{{"uri", made->id}};
    if (auto s = save(state, post, target, r); !s) return std::unexpected(s.error());
    if (!made && made.error().kind == SendError::Unsure) {
      return std::unexpected(SendError{SendError::Unsure, comment_unsure(name)});
    }
    if (!made) {
      // The post itself is out: the user must not post it again to mend
      // the comment.
      return std::unexpected(SendError{
          made.error().kind, fmt::format("The post is on {}, but its first comment was refused: {} Retry posts only "
                                         "the comment.",
                                         name, made.error().message)});
    }
  }
  return Sent{published.first, published.second};
}

std::uint32_t clock_id() {
  auto id = tarvo_contracts::ids::new_uuid();
  // The last three hex digits are random in a version 4 UUID.
  return static_cast<std::uint32_t>(std::stoul(id.substr(id.size() - 3), nullptr, 16)) & 0x3FF;
}

std::expected<Sent, SendError> send_bluesky(api::EngineState& state, const store::SocialPost& post,
                                            const store::PostTarget& target, const Channel& channel,
                                            std::optional<bluesky::Session>& session) {
  auto server = bluesky::server(state);
  if (!session) {
    auto made = bluesky::create_session(state, server, networks::field(channel.fields, "identifier"),
                                        networks::field(channel.fields, "appPassword"));
    if (!made) return std::unexpected(made.error());
    (void)store::set_social_channel_auth(state.control(), channel.row.id, std::nullopt);
    session = std::move(*made);
  }
  auto record = read_steps(state, post.id, target.channel_id);
  if (!record) return std::unexpected(record.error());
  Json r = record->is_object() ? std::move(*record) : Json::object();
  auto s = [&] { return save(state, post, target, r); };
  if (!is_text(r, "rkey")) {
    r["rkey"] = bluesky::tid(std::chrono::system_clock::now(), clock_id());
    if (auto saved = s(); !saved) return std::unexpected(saved.error());
  }
  std::string rkey = r["rkey"].get<std::string>();
  std::string text = final_text(post, target);
  Json print = fingerprint(text, post);
  auto same_as_sent = [&] { return !r.contains("sent") || r["sent"] == print; };
  auto earlier_version = [&] {
    return refused(
        fmt::format("An earlier version of this post is already on Bluesky, so qel did not post the edited one: {}. To "
                    "post the new "
                    "version, delete that one on Bluesky and duplicate this post.",
                    bluesky::post_url(session->handle, rkey)));
  };
  bluesky::Made post_ref;
  Json::json_pointer uri("/post/uri"), cid("/post/cid");
  if (r.contains(uri) && r.contains(cid) && r.at(uri).is_string() && r.at(cid).is_string()) {
    if (!same_as_sent()) return std::unexpected(earlier_version());
    post_ref = {r.at(uri).get<std::string>(), r.at(cid).get<std::string>(), std::nullopt};
  } else {
    auto found = bluesky::get_post(state, server, *session, rkey);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      if (!same_as_sent() || ((*found)->text && *(*found)->text != text)) return std::unexpected(earlier_version());
      post_ref = **found;
    } else {
      Json blobs = r.contains("blobs") && r["blobs"].is_object() ? r["blobs"] : Json::object();
      std::vector<Json> entries;
      for (const auto& m : post.media) {
        if (!blobs.contains(m.id)) {
          ImageShare share(static_cast<std::uint64_t>(std::max<std::int64_t>(m.bytes, 0)));
          auto bytes = read_image(state, post, m);
          if (!bytes) return std::unexpected(bytes.error());
          auto blob = bluesky::upload_image(state, server, *session, std::move(*bytes), m.content_type);
          if (!blob) return std::unexpected(blob.error());
          blobs[m.id] = *blob;
          r["blobs"] = blobs;
          if (auto saved = s(); !saved) return std::unexpected(saved.error());
        }
        entries.push_back(
            Json{{"alt", m.alt}, {"image", blobs[m.id]}, {"aspectRatio", {{"width", m.width}, {"height", m.height}}}});
      }
      r["sent"] = print;
      if (auto saved = s(); !saved) return std::unexpected(saved.error());
      auto made =
          bluesky::create_post(state, server, *session, rkey,
                               bluesky::post_record(text, std::chrono::system_clock::now(), entries, std::nullopt));
      if (!made) {
        if (made.error().kind == SendError::Refused) {
          r["blobs"] = Json::object();
          if (auto saved = s(); !saved) return std::unexpected(saved.error());
        }
        return std::unexpected(made.error());
      }
      post_ref = *made;
    }
  }
  r["post"] = Json{{"uri", post_ref.uri}, {"cid", post_ref.cid}};
  if (auto saved = s(); !saved) return std::unexpected(saved.error());
  Sent result{post_ref.uri, bluesky::post_url(session->handle, rkey)};
  std::string comment = final_comment(post, target);
  if (::text::trim_unicode(comment).empty()) {
    if (is_text(r, "commentRkey")) {
      if (holds(r, "comment")) return std::unexpected(refused(earlier_try("Bluesky")));
      auto found = bluesky::get_post(state, server, *session, r["commentRkey"].get<std::string>());
      if (!found) return std::unexpected(found.error());
      if (*found) return std::unexpected(refused(earlier_try("Bluesky")));
    }
    return result;
  }
  if (holds(r, "comment")) {
    if (is_text(r, "commentSent") && r["commentSent"].get<std::string>() != comment) {
      return std::unexpected(refused(edited_comment("Bluesky")));
    }
    return result;
  }
  if (!is_text(r, "commentRkey")) {
    r["commentRkey"] = bluesky::tid(std::chrono::system_clock::now(), clock_id());
    if (auto saved = s(); !saved) return std::unexpected(saved.error());
  }
  std::string comment_key = r["commentRkey"].get<std::string>();
  auto found = bluesky::get_post(state, server, *session, comment_key);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    if ((*found)->text && *(*found)->text != comment) {
      return std::unexpected(
          refused("The post is on Bluesky with an earlier first comment, so qel did not post the edited one."));
    }
    r["comment"] = Json{{"uri", (*found)->uri}, {"cid", (*found)->cid}};
    if (auto saved = s(); !saved) return std::unexpected(saved.error());
    return result;
  }
  r["commentSent"] = comment;
  if (auto saved = s(); !saved) return std::unexpected(saved.error());
  auto made = bluesky::create_post(state, server, *session, comment_key,
                                   bluesky::post_record(comment, std::chrono::system_clock::now(), {}, post_ref));
  // The post itself is out: the user must not post it again to mend the
  // comment, which a retry finds by its key or posts alone.
  if (!made && made.error().kind == SendError::Unsure) {
    return std::unexpected(SendError{
        SendError::Unsure, "The post is on Bluesky. Its first comment may be too: Retry posts it only if it is not."});
  }
  if (!made) {
    // Bluesky's own words, not "refused the post": the post is out.
    std::string why = made.error().message;
    constexpr std::string_view kRefusedPost = "Bluesky refused the post: ";
    if (why.starts_with(kRefusedPost)) why.erase(0, kRefusedPost.size());
    if (!why.empty() && why.back() != '.') why += '.';
    return std::unexpected(SendError{
        made.error().kind,
        fmt::format("The post is on Bluesky, but its first comment was refused: {} Retry posts only the comment.",
                    why)});
  }
  r["comment"] = Json{{"uri", made->uri}, {"cid", made->cid}};
  if (auto saved = s(); !saved) return std::unexpected(saved.error());
  return result;
}

}  // namespace

Json fingerprint(std::string_view text, const store::SocialPost& post) {
  Json images = Json::array();
  for (const auto& m : post.media) images.push_back(Json::array({m.id, m.alt}));
  return Json{{"text", std::string(text)}, {"images", std::move(images)}};
}

std::expected<Json, SendError> read_steps(api::EngineState& state, std::string_view post_id,
                                          std::string_view channel_id) {
  auto post = store::social_post(state.control(), post_id);
  if (!post)
    return std::unexpected(problem(fmt::format("qel could not read its progress: {}", diagnostic(post.error()))));
  for (const auto& t : post->channels) {
    if (t.channel_id != channel_id) continue;
    const Json& steps = t.steps.get();
    if (steps.is_object() && steps.contains("unreadable")) {
      return std::unexpected(SendError{SendError::Unsure,
                                       "qel could not read what it already sent for this post, so it may already be "
                                       "out. Check the network first: Retry posts it again."});
    }
    return steps.is_object() ? steps : Json::object();
  }
  return std::unexpected(refused("The channel was removed from this post."));
}

std::optional<SendError> unanswered_send(const store::PostTarget& target) {
  if (target.status == "published") return std::nullopt;
  const Json& r = target.steps.get();
  if (!r.is_object()) return std::nullopt;
  if (r.contains("unreadable")) {
    return SendError{SendError::Unsure,
                     "qel could not read what it already sent for this post, so it may already be out. Check the "
                     "network first: Retry posts it again."};
  }
  if (target.network == "bluesky") return std::nullopt;
  const auto* descriptor = network(target.network);
  std::string name = descriptor ? std::string(descriptor->name) : "The network";
  if (!stored_post(r)) {
    if (holds(r, "sending")) return SendError{SendError::Unsure, did_not_answer(name)};
    return std::nullopt;
  }
  if (holds(r, "commentSending") && !holds(r, "comment")) return SendError{SendError::Unsure, comment_unsure(name)};
  return std::nullopt;
}

std::expected<void, SendError> save_steps(api::EngineState& state, std::string_view post_id,
                                          std::string_view channel_id, const Json& record) {
  auto saved = store::save_social_steps(state.control(), post_id, channel_id, record);
  if (!saved)
    return std::unexpected(problem(fmt::format("qel could not save its progress: {}", diagnostic(saved.error()))));
  return {};
}

std::expected<Sent, SendError> send_channel(api::EngineState& state, const store::SocialPost& post,
                                            const store::PostTarget& target, std::optional<bluesky::Session>& session) {
  auto row = store::social_channel(state.control(), target.channel_id);
  if (!row) return std::unexpected(refused("The channel was removed."));
  std::string secret = "social:" + row->id;
  Channel channel{*row, Json::object()};
  if (row->network == "x") {
    auto fields = x::fresh(state, secret);
    if (!fields) return std::unexpected(fields.error());
    channel.fields = std::move(*fields);
  } else {
    auto store_ = state.secrets();
    if (!store_) return std::unexpected(SendError{SendError::SignIn, "The channel's sign-in is not on this Mac."});
    auto loaded = store_->load(secret);
    if (!loaded) return std::unexpected(keychain_error(loaded.error()));
    channel.fields = std::move(*loaded);
  }
  if (row->network == "bluesky") return send_bluesky(state, post, target, channel, session);
  auto sent = send_other(state, post, target, channel);
  // X may refuse a token before its stored expiry (revoked, renewed by
  // another app, a clock that moved): a channel that holds a refresh token
  // renews it once and sends again. A refusal left nothing on X and the
  // record kept no "sending", so the second send cannot post twice; only a
  // second refusal, or a refused renewal, asks the user to reconnect.
  if (row->network != "x" || sent || sent.error().kind != SendError::SignIn) return sent;
  if (networks::field(channel.fields, "refreshToken").empty()) return sent;
  auto renewed = x::fresh(state, secret, networks::field(channel.fields, "token"));
  if (!renewed) return std::unexpected(renewed.error());
  channel.fields = std::move(*renewed);
  return send_other(state, post, target, channel);
}

}  // namespace tarvo_engine::social::publish
