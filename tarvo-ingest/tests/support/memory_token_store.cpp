#include "memory_token_store.hpp"

namespace test_support {

using tarvo_ingest::error::ErrorKind;
using tarvo_ingest::error::IngestError;
using tarvo_ingest::oauth::Tokens;

std::expected<void, IngestError> MemoryTokenStore::save(const Tokens& tokens) {
  std::lock_guard l(mutex_);
  if (failure_) return std::unexpected(IngestError{ErrorKind::Internal, *failure_});
  current_ = tokens;
  saved_.push_back(tokens);
  return {};
}

std::expected<std::optional<Tokens>, IngestError> MemoryTokenStore::load() {
  std::lock_guard l(mutex_);
  ++loads_;
  return current_;
}

void MemoryTokenStore::put(std::optional<Tokens> tokens) {
  std::lock_guard l(mutex_);
  current_ = std::move(tokens);
}

void MemoryTokenStore::fail_saves(std::optional<std::string> message) {
  std::lock_guard l(mutex_);
  failure_ = std::move(message);
}

std::vector<Tokens> MemoryTokenStore::saved() const {
  std::lock_guard l(mutex_);
  return saved_;
}

std::size_t MemoryTokenStore::loads() const {
  std::lock_guard l(mutex_);
  return loads_;
}

}  // namespace test_support
