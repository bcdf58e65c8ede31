#include "engine/sign_in/sign_ins.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "contracts/ids.hpp"

namespace tarvo_engine::sign_in {

std::string_view role_text(SignInRole role) { return role == SignInRole::Source ? "source" : "destination"; }

std::string SignInError::message() const {
  switch (kind) {
    case Kind::Unknown:
      return "This sign-in has expired or is unknown. Sign in again.";
    case Kind::Mismatch:
      return fmt::format("This sign-in is for {}.", made_for);
    case Kind::NotFinished:
      return "This sign-in has not finished.";
    case Kind::Finishing:
      return "This sign-in is being finished.";
    case Kind::Full:
      return "Too many sign-ins are open. Finish one, or wait 15 minutes, then sign in again.";
    case Kind::Engine:
      return fmt::format("The engine failed: {}", made_for);
  }
  return {};
}

int SignInError::status() const {
  switch (kind) {
    case Kind::Unknown:
      return 404;
    case Kind::Full:
      return 429;
    case Kind::Engine:
      return 500;
    default:
      return 409;
  }
}

SignIns::SignIns(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void SignIns::sweep() {
  const auto now = clock_();
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.started >= kAttemptLife; });
  std::erase_if(taken_, [&](const auto& entry) { return now - entry.second >= kAttemptLife; });
}

std::string SignIns::record(SignInRole role, std::string connector, std::optional<SignedIn> finished, Choices choices) {
  auto id = tarvo_contracts::ids::new_uuid();
  std::lock_guard lock(mutex_);
  sweep();
  pending_[id] = Pending{.connector = std::move(connector),
                         .role = role,
                         .finished = std::move(finished),
                         .started = clock_(),
                         .choices = std::move(choices)};
  return id;
}

std::expected<Started, SignInError> SignIns::start(SignInRole role, std::string connector, std::string service,
                                                   std::vector<std::string> access) {
  auto made = tarvo_ingest::oauth::Attempt::create(std::move(service));
  if (!made) return std::unexpected(SignInError{.kind = SignInError::Kind::Engine, .made_for = made.error().message});
  auto attempt = std::move(*made).with_access(std::move(access));
  auto id = tarvo_contracts::ids::new_uuid();
  std::lock_guard lock(mutex_);
  sweep();
  if (pending_.size() >= kMaxAttempts) return std::unexpected(SignInError{.kind = SignInError::Kind::Full});
  pending_[id] =
      Pending{.connector = std::move(connector), .role = role, .finished = {}, .started = clock_(), .attempt = attempt};
  return Started{.id = std::move(id), .attempt = std::move(attempt)};
}

std::expected<AttemptCopy, SignInError> SignIns::attempt(std::string_view id) {
  std::lock_guard lock(mutex_);
  sweep();
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return std::unexpected(SignInError{});
  return AttemptCopy{.connector = it->second.connector, .role = it->second.role, .attempt = it->second.attempt};
}

std::expected<std::optional<SignedIn>, SignInError> SignIns::claim(std::string_view id, const std::string& code) {
  std::lock_guard lock(mutex_);
  sweep();
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return std::unexpected(SignInError{});
  Pending& p = it->second;
  if (p.finished && p.finished_code == code) return p.finished;
  if (std::ranges::find(p.exchanging, code) != p.exchanging.end()) {
    return std::unexpected(SignInError{.kind = SignInError::Kind::Finishing});
  }
  p.exchanging.push_back(code);
  return std::optional<SignedIn>();
}

void SignIns::release(std::string_view id, const std::string& code) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(std::string(id));
  if (it != pending_.end()) std::erase(it->second.exchanging, code);
}

std::expected<void, SignInError> SignIns::finish(std::string_view id, SignedIn signed_in,
                                                 std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  sweep();
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return std::unexpected(SignInError{});
  it->second.finished = std::move(signed_in);
  if (code) std::erase(it->second.exchanging, *code);
  it->second.finished_code = std::move(code);
  return {};
}

std::expected<void, SignInError> SignIns::keep_choices(std::string_view id, const std::string& field,
                                                       std::vector<tarvo_ingest::setup::Choice> list,
                                                       std::optional<tarvo_ingest::oauth::Tokens> tokens) {
  std::lock_guard lock(mutex_);
  sweep();
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return std::unexpected(SignInError{});
  if (it->second.finished && tokens) it->second.finished->tokens = std::move(*tokens);
  it->second.choices[field] = std::move(list);
  return {};
}

std::expected<void, SignInError> SignIns::renewed(std::string_view id, tarvo_ingest::oauth::Tokens tokens) {
  std::lock_guard lock(mutex_);
  sweep();
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return std::unexpected(SignInError{});
  if (it->second.finished) it->second.finished->tokens = std::move(tokens);
  return {};
}

std::expected<SignedIn, SignInError> SignIns::signed_in(std::string_view id, SignInRole role,
                                                        std::string_view connector) {
  std::lock_guard lock(mutex_);
  sweep();
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return std::unexpected(SignInError{});
  const Pending& p = it->second;
  if (p.connector != connector || p.role != role) {
    return std::unexpected(SignInError{.kind = SignInError::Kind::Mismatch,
                                       .made_for = fmt::format("a {} {}", p.connector, role_text(p.role))});
  }
  if (!p.finished) return std::unexpected(SignInError{.kind = SignInError::Kind::NotFinished});
  return *p.finished;
}

Choices SignIns::choices(std::string_view id) {
  std::lock_guard lock(mutex_);
  sweep();
  auto it = pending_.find(std::string(id));
  return it == pending_.end() ? Choices{} : it->second.choices;
}

bool SignIns::used(std::string_view id) {
  std::lock_guard lock(mutex_);
  sweep();
  std::string key(id);
  if (auto it = pending_.find(key); it != pending_.end()) {
    taken_[key] = it->second.started;
    pending_.erase(it);
    return true;
  }
  // One that expired meanwhile went with nobody's addition.
  return !taken_.contains(key);
}

}  // namespace tarvo_engine::sign_in
