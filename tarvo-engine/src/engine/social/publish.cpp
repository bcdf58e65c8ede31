#include "engine/social/publish.hpp"

#include <array>
#include <thread>

#include <date/tz.h>
#include <fmt/format.h>
#include <pthread.h>

#include "contracts/timestamp.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/social_store.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/power/power.hpp"
#include "engine/social/channel_send.hpp"
#include "engine/social/compose.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::social::publish {

namespace {

namespace store = control::social;
using Clock = std::chrono::system_clock;

constexpr const char* kTarget = "tarvo_engine::social::publish";
constexpr auto kWarningHorizon = std::chrono::hours(1);
constexpr auto kLatest = std::chrono::minutes(30);
constexpr std::array<std::chrono::seconds, 3> kRetryDelays = {std::chrono::seconds(2), std::chrono::seconds(10),
                                                              std::chrono::seconds(30)};

}  // namespace

std::string diagnostic(const store::SocialError& e) {
  switch (e.kind) {
    case store::SocialErrorKind::Invalid:
      return fmt::format("Invalid(\"{}\")", e.message());
    case store::SocialErrorKind::NotFound:
      return fmt::format("NotFound(\"{}\")", e.message());
    case store::SocialErrorKind::Conflict:
      return fmt::format("Conflict(\"{}\")", e.message());
    case store::SocialErrorKind::Database:
      break;
  }
  return "Internal(" + e.error.chain() + ")";
}

namespace {

void tell_power(api::EngineState& state) {
  auto scheduled = store::has_scheduled_social_posts(state.control());
  state.power().set_posts_scheduled(scheduled && *scheduled);
}

// The warning a post due within the hour carries, or none.
std::optional<std::string> warning_of(api::EngineState& state, const store::SocialPost& post) {
  if (post.channels.empty()) return "This post has no channel.";
  auto channels = store::social_channels(state.control());
  if (!channels) return std::nullopt;
  for (const auto& target : post.channels) {
    if (target.status == "published") continue;
    for (const auto& ch : *channels) {
      if (ch.id == target.channel_id && ch.auth_failed_at) {
        return fmt::format("{} refused its password. Reconnect it before this post's time.", ch.name);
      }
    }
  }
  return std::nullopt;
}

void warn_ahead(api::EngineState& state, Clock::time_point now, TickSummary& summary) {
  auto upcoming = store::upcoming_social_posts(state.control(), now + kWarningHorizon);
  if (!upcoming) return;
  for (const auto& post : *upcoming) {
    auto warning = warning_of(state, post);
    if (!post.warning && warning) summary.warned.push_back(post.id);
    if (auto r = store::set_social_post_warning(state.control(), post.id, warning); !r) {
      slog::error(kTarget, "could not save a post's warning: " + diagnostic(r.error()), {slog::str("post", post.id)});
    }
  }
}

template <class Duration>
std::string day_and_time(date::local_time<Duration> local) {
  date::year_month_day day{date::floor<date::days>(local)};
  return fmt::format("{} {}", static_cast<unsigned>(day.day()), date::format("%b, %H:%M", local));
}

const date::time_zone* known_zone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// "2 Dec, 09:00" in the workspace's time zone, else (unset, unknown or
// unreadable) the Mac's.
std::string local_time(api::EngineState& state, Clock::time_point at) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const date::time_zone* zone = nullptr;
  if (auto chosen = control::reporting_time_zone(state.control(), state.machine_zone())) zone = known_zone(*chosen);
  if (!zone) {
    zone = known_zone(control::reporting_time_zone(std::nullopt, control::machine_zone(state.machine_zone())));
  }
  if (zone) return day_and_time(date::make_zoned(zone, seconds).get_local_time());
  return day_and_time(date::local_seconds{seconds.time_since_epoch()});
}

bool start_thread(std::function<void()> work) {
  try {
    std::thread t([work = std::move(work)] {
      pthread_setname_np(pthread_self(), "social-publish");
      work();
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void start_or_release(api::EngineState& state, const Publisher& publisher, const std::string& post_id,
                      TickSummary& summary) {
  // The thread keeps the engine state alive for as long as it sends.
  auto keep = state.shared_from_this();
  auto work = [keep, publisher, post_id] { publish(*keep, publisher, post_id); };
  bool started = publisher.start ? publisher.start(work) : start_thread(work);
  if (started) {
    summary.started.push_back(post_id);
    return;
  }
  slog::error(kTarget, "could not start publishing: no thread could be started", {slog::str("post", post_id)});
  if (auto r = store::release_social_post_claim(state.control(), post_id); !r) {
    slog::error(kTarget, "could not give back the claim: " + diagnostic(r.error()), {slog::str("post", post_id)});
  }
}

// A late post that a stop cut off in the middle of a send waits like any
// other, but the channel whose send never learnt its outcome says so: Post
// Now sends it again, and the user must know it may be out already.
void fail_unanswered(api::EngineState& state, const store::SocialPost& post) {
  for (const auto& target : post.channels) {
    auto open = unanswered_send(target);
    if (!open) continue;
    if (auto r = store::social_channel_failed(state.control(), post.id, target.channel_id, open->message); !r) {
      slog::error(kTarget, "could not save a channel's publish: " + diagnostic(r.error()),
                  {slog::str("post", post.id)});
    }
  }
}

void take_due(api::EngineState& state, Clock::time_point now, const Publisher& publisher, TickSummary& summary) {
  auto due = store::due_social_posts(state.control(), now);
  if (!due) {
    slog::error(kTarget, "could not list the due posts: " + diagnostic(due.error()));
    return;
  }
  for (const auto& post : *due) {
    auto at = tarvo_contracts::timestamp::parse_rfc3339(post.scheduled_at.value_or(""));
    if (!at) continue;
    auto planned = std::chrono::time_point_cast<Clock::duration>(at->utc);
    if (now - planned <= kLatest) {
      auto claimed = store::claim_social_post(state.control(), post.id, post.revision);
      if (!claimed) {
        slog::error(kTarget, "could not claim a due post: " + diagnostic(claimed.error()),
                    {slog::str("post", post.id)});
      } else if (*claimed) {
        start_or_release(state, publisher, post.id, summary);
      }
      continue;
    }
    std::string reason =
        fmt::format("This Mac was asleep or off at its time ({}). Post Now sends it now; Reschedule picks a new time.",
                    local_time(state, planned));
    auto moved = store::mark_social_post_waiting(state.control(), post.id, post.revision, reason);
    if (moved && *moved) {
      fail_unanswered(state, post);
      slog::warn(kTarget, fmt::format("a post came due more than {} minutes ago: it waits", kLatest.count()),
                 {slog::str("post", post.id)});
      summary.waiting.push_back(post.id);
    }
  }
}

// One target sent, retried while the network asks for time.
std::expected<Sent, SendError> send_with_retries(api::EngineState& state, const Publisher& publisher,
                                                 const store::SocialPost& post, const store::PostTarget& target) {
  // One Bluesky session per target, kept over its retries.
  std::optional<bluesky::Session> session;
  for (std::size_t retries = 0;; ++retries) {
    auto sent = publisher.send ? publisher.send(post, target) : send_channel(state, post, target, session);
    bool temporary = !sent && (sent.error().kind == SendError::SlowDown || sent.error().kind == SendError::Problem);
    if (!temporary || retries == kRetryDelays.size()) return sent;
    slog::warn(kTarget, "publish failed for a while: " + sent.error().message,
               {slog::str("post", post.id), slog::str("channel", target.channel_id)});
    if (publisher.sleep) {
      publisher.sleep(kRetryDelays[retries]);
    } else if (state.social_sleep()) {
      state.social_sleep()(kRetryDelays[retries]);
    } else {
      std::this_thread::sleep_for(kRetryDelays[retries]);
    }
  }
}

}  // namespace

TickSummary tick(api::EngineState& state, Clock::time_point now, const Publisher& publisher) {
  TickSummary summary;
  if (!social::enabled(state)) {
    state.power().set_posts_scheduled(false);
    return summary;
  }
  warn_ahead(state, now, summary);
  take_due(state, now, publisher, summary);
  tell_power(state);
  return summary;
}

void publish(api::EngineState& state, const Publisher& publisher, const std::string& post_id) {
  auto& db = state.control();
  auto post = store::social_post(db, post_id);
  if (!post) {
    slog::error(kTarget, "could not read the post to publish: " + diagnostic(post.error()),
                {slog::str("post", post_id)});
    // Nothing was sent: the post goes back to wait for the next pass.
    (void)store::release_social_post_claim(db, post_id);
    return;
  }
  for (const auto& target : post->channels) {
    if (target.status == "published") continue;
    // A post edited after it was scheduled may no longer fit a network: that
    // channel gets nothing and says why, as the schedule would have.
    if (auto checked = target_preview(*post, target); !checked.problems.empty()) {
      if (auto failed = store::social_channel_failed(db, post->id, target.channel_id, checked.problems.front());
          !failed) {
        slog::error(kTarget, "could not save a channel's publish: " + diagnostic(failed.error()),
                    {slog::str("post", post->id)});
      }
      continue;
    }
    auto sent = send_with_retries(state, publisher, *post, target);
    store::Result<void> saved;
    if (sent) {
      saved =
          store::social_channel_published(db, post->id, target.channel_id, sent->network_post_id, sent->url, db.now());
      // The sign-in it holds works again: the channel's mark and the
      // warnings it gives posts due soon go.
      if (auto channel = store::social_channel(db, target.channel_id); channel && channel->auth_failed_at) {
        (void)store::set_social_channel_auth(db, target.channel_id, std::nullopt);
      }
    } else if (sent.error().kind == SendError::SignIn) {
      (void)store::set_social_channel_auth(db, target.channel_id, db.now());
      saved = store::social_channel_failed(db, post->id, target.channel_id,
                                           sent.error().message + " Reconnect the channel.");
    } else {
      saved = store::social_channel_failed(db, post->id, target.channel_id, sent.error().message);
    }
    if (!saved) {
      slog::error(kTarget, "could not save a channel's publish: " + diagnostic(saved.error()),
                  {slog::str("post", post->id)});
    }
  }
  auto finished = store::finish_social_post(db, post->id);
  if (finished) {
    slog::info(kTarget, "post publish finished", {slog::str("post", post->id), slog::str("status", finished->status)});
  } else {
    slog::error(kTarget, "could not finish the post: " + diagnostic(finished.error()), {slog::str("post", post->id)});
  }
  tell_power(state);
}

}  // namespace tarvo_engine::social::publish
