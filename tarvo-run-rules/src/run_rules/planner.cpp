#include "run_rules/planner.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace tarvo_run_rules {

namespace {

using Index = std::map<std::string, const Thing*, std::less<>>;

// A link resolved against the known things.
struct Read {
  std::string id;
  const Thing* thing = nullptr;  // none: no thing has that id
  bool fresh = false;
  bool optional = false;
};

// One moment an input of the thing changed, and what it was.
struct InputMark {
  Time at;
  RunTrigger source;
  std::optional<std::string> about;
};

// Links to pass-through things lead on to those things' own upstreams. A
// pass-through thing met again on the way through it (its links name its own
// id, which a thing earlier in the input shares, so the order saw no cycle)
// leads nowhere further.
void resolve(const Thing& thing, const Index& index, std::vector<Read>& reads, std::vector<const Thing*>& pass_throughs,
             std::vector<const Thing*>& path) {
  for (const auto& link : thing.links) {
    auto it = index.find(link.target);
    const Thing* found = it == index.end() ? nullptr : it->second;
    if (found && found->kind == ThingKind::PassThrough) {
      if (std::find(path.begin(), path.end(), found) != path.end()) continue;
      pass_throughs.push_back(found);
      path.push_back(found);
      resolve(*found, index, reads, pass_throughs, path);
      path.pop_back();
      continue;
    }
    reads.push_back({link.target, found, link.fresh, link.optional});
  }
}

bool live(const Thing& thing, Time now, const DecideOptions& options) {
  return thing.last_run && thing.last_run->state == RunState::Running &&
         now - thing.last_run->started_at < options.grace;
}

std::chrono::seconds backoff_delay(std::uint32_t failures) {
  static constexpr std::int64_t kDelays[] = {300, 300, 900, 1800, 3600, 7200};
  return std::chrono::seconds(failures < std::size(kDelays) ? kDelays[failures] : 14400);
}

Decision run(RunTrigger trigger, std::optional<std::string> about = std::nullopt) {
  return {.outcome = Outcome::Run, .trigger = trigger, .about = std::move(about)};
}

Decision wait(WaitReason reason, std::optional<std::string> about = std::nullopt,
              std::optional<Time> until = std::nullopt) {
  return {.outcome = Outcome::Wait, .reason = reason, .about = std::move(about), .until = until};
}

std::optional<Decision> too_soon(const Thing& thing, Time now, const DecideOptions& options) {
  if (!options.min_interval || !thing.last_run) return std::nullopt;
  Time until = thing.last_run->at + *options.min_interval;
  if (now < until) return wait(WaitReason::TooSoon, std::nullopt, until);
  return std::nullopt;
}

Decision decide_one(const Thing& thing, const Index& index, const std::set<std::string, std::less<>>& starting,
                    Time now, const DecideOptions& options, bool& has_new_input) {
  std::vector<Read> reads;
  std::vector<const Thing*> pass_throughs;
  std::vector<const Thing*> path;
  resolve(thing, index, reads, pass_throughs, path);

  std::vector<InputMark> marks;
  marks.push_back({thing.changed_at,
                   thing.kind == ThingKind::RerunOnChange ? RunTrigger::Changed : RunTrigger::OwnChange, std::nullopt});
  for (const Thing* p : pass_throughs) marks.push_back({p->changed_at, RunTrigger::PassThroughChange, p->id});
  for (const auto& r : reads) {
    if (r.thing && r.thing->last_success_at) {
      marks.push_back({*r.thing->last_success_at, RunTrigger::UpstreamSuccess, r.id});
    }
  }

  has_new_input = !thing.last_success_at;
  for (const auto& m : marks) {
    if (thing.last_success_at && m.at > *thing.last_success_at) has_new_input = true;
  }

  std::optional<Time> latest = thing.last_success_at;
  if (thing.last_run && (!latest || thing.last_run->at > *latest)) latest = thing.last_run->at;

  // The latest mark after `latest`; on a tie the one collected last.
  const InputMark* trigger_mark = nullptr;
  for (const auto& m : marks) {
    if (latest && !(m.at > *latest)) continue;
    if (!trigger_mark || !(m.at < trigger_mark->at)) trigger_mark = &m;
  }

  if (!thing.enabled) return wait(WaitReason::Disabled);
  if (live(thing, now, options)) return wait(WaitReason::Running);
  for (const auto& r : reads) {
    if (r.thing && live(*r.thing, now, options)) return wait(WaitReason::UpstreamRunning, r.id);
  }
  for (const auto& r : reads) {
    if (starting.contains(r.id)) return wait(WaitReason::UpstreamStarting, r.id);
  }
  for (const auto& r : reads) {
    if (!r.optional && (!r.thing || !r.thing->last_success_at)) return wait(WaitReason::UpstreamNotReady, r.id);
  }
  if (thing.run_requested) return run(RunTrigger::Requested);
  if (thing.kind == ThingKind::RerunOnChange && (!latest || thing.changed_at > *latest)) {
    return run(RunTrigger::Changed);
  }
  if ((thing.kind == ThingKind::Strict || thing.failures >= options.backoff_after) &&
      thing.trigger != ThingTrigger::Manual && thing.last_run && thing.last_run->state == RunState::Failed &&
      !(thing.last_run->at < thing.changed_at)) {
    Time until = thing.last_run->at + backoff_delay(thing.failures);
    if (now < until) return wait(WaitReason::BackingOff, std::nullopt, until);
    return run(RunTrigger::Retry);
  }

  switch (thing.trigger) {
    case ThingTrigger::Manual:
      return has_new_input ? wait(WaitReason::AwaitingManualRun) : Decision{};
    case ThingTrigger::Schedule:
      if (thing.due_at && !(*thing.due_at > now)) return run(RunTrigger::Schedule);
      return {};
    case ThingTrigger::Upstream: {
      if (!trigger_mark) return {};
      for (const auto& r : reads) {
        if (!r.fresh) continue;
        bool behind = !r.thing || !r.thing->last_success_at ||
                      (thing.last_success_at && !(*r.thing->last_success_at > *thing.last_success_at));
        if (behind) return wait(WaitReason::UpstreamNotReady, r.id);
      }
      if (auto soon = too_soon(thing, now, options)) return *soon;
      return run(trigger_mark->source, trigger_mark->about);
    }
    case ThingTrigger::Signal:
      if (thing.signal_at && (!latest || *thing.signal_at > *latest)) {
        if (auto soon = too_soon(thing, now, options)) return *soon;
        return run(RunTrigger::Signal);
      }
      return {};
  }
  return {};
}

}  // namespace

std::expected<std::vector<Decision>, CycleError> decide(const std::vector<Thing>& things, Time now,
                                                        const DecideOptions& options) {
  // A later thing of the same id is the one links resolve to.
  Index index;
  for (const auto& t : things) index[t.id] = &t;

  std::vector<const Thing*> pending;
  for (const auto& t : things) pending.push_back(&t);
  std::set<std::string, std::less<>> placed;
  std::vector<const Thing*> order;
  while (!pending.empty()) {
    std::vector<const Thing*> rest;
    bool progress = false;
    for (const Thing* t : pending) {
      bool ready = true;
      for (const auto& link : t->links) {
        if (index.contains(link.target) && !placed.contains(link.target)) {
          ready = false;
          break;
        }
      }
      if (ready) {
        placed.insert(t->id);
        order.push_back(t);
        progress = true;
      } else {
        rest.push_back(t);
      }
    }
    if (!progress) return std::unexpected(CycleError{rest.front()->id});
    pending = std::move(rest);
  }

  std::vector<Decision> decisions;
  std::set<std::string, std::less<>> starting;
  for (const Thing* t : order) {
    if (t->kind == ThingKind::PassThrough) continue;
    bool has_new_input = false;
    Decision d = decide_one(*t, index, starting, now, options, has_new_input);
    d.thing_id = t->id;
    d.has_new_input = has_new_input;
    d.stale_run =
        t->last_run && t->last_run->state == RunState::Running && now - t->last_run->started_at >= options.grace;
    if (d.is_run()) starting.insert(t->id);
    decisions.push_back(std::move(d));
  }
  return decisions;
}

const char* name(RunTrigger trigger) {
  switch (trigger) {
    case RunTrigger::Requested:
      return "requested";
    case RunTrigger::Changed:
      return "changed";
    case RunTrigger::Schedule:
      return "schedule";
    case RunTrigger::Signal:
      return "signal";
    case RunTrigger::UpstreamSuccess:
      return "upstream_success";
    case RunTrigger::OwnChange:
      return "own_change";
    case RunTrigger::PassThroughChange:
      return "pass_through_change";
    case RunTrigger::Retry:
      return "retry";
  }
  return "";
}

const char* name(WaitReason reason) {
  switch (reason) {
    case WaitReason::Disabled:
      return "disabled";
    case WaitReason::Running:
      return "running";
    case WaitReason::UpstreamRunning:
      return "upstream_running";
    case WaitReason::UpstreamStarting:
      return "upstream_starting";
    case WaitReason::UpstreamNotReady:
      return "upstream_not_ready";
    case WaitReason::BackingOff:
      return "backing_off";
    case WaitReason::AwaitingManualRun:
      return "awaiting_manual_run";
    case WaitReason::TooSoon:
      return "too_soon";
  }
  return "";
}

}  // namespace tarvo_run_rules
