#include "memory_token_store.hpp"

namespace test_support {

using tarvo_ingest::error::ErrorKind;
using tarvo_ingest::error::IngestError;
using tarvo_ingest::oauth::Tokens;

std::shared_ptr<MemoryTokenStore> MemoryTokenStore::view() const {
  auto other = std::make_shared<MemoryTokenStore>(key_);
  other->record_ = record_;
  return other;
}

std::expected<void, IngestError> MemoryTokenStore::save(const Tokens& tokens) {
  std::lock_guard l(record_->mutex);
  if (record_->failure) return std::unexpected(IngestError{ErrorKind::Internal, *record_->failure});
  record_->current = tokens;
  record_->saved.push_back(tokens);
  return {};
}

std::expected<std::optional<Tokens>, IngestError> MemoryTokenStore::load() {
  std::lock_guard l(record_->mutex);
  ++record_->loads;
  return record_->current;
}

void MemoryTokenStore::put(std::optional<Tokens> tokens) {
  std::lock_guard l(record_->mutex);
  record_->current = std::move(tokens);
}

void MemoryTokenStore::fail_saves(std::optional<std::string> message) {
  std::lock_guard l(record_->mutex);
  record_->failure = std::move(message);
}

std::vector<Tokens> MemoryTokenStore::saved() const {
  std::lock_guard l(record_->mutex);
  return record_->saved;
}

std::size_t MemoryTokenStore::loads() const {
  std::lock_guard l(record_->mutex);
  return record_->loads;
}

}  // namespace test_support
