#include "engine/secrets/vault.hpp"

#include <nlohmann/json.hpp>

#include "slog/slog.hpp"

namespace tarvo_engine::secrets {

namespace {

constexpr const char* kTarget = "tarvo_engine::secrets";

// The record without `name`: the record's last key takes its place, so
// removing one entry moves only one other.
CredentialSet without(const CredentialSet& record, std::string_view name) {
  CredentialSet out = CredentialSet::object();
  if (!record.contains(name)) return record;
  auto last = std::prev(record.end());
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() == name) {
      if (it != last) out[last.key()] = last.value();
    } else if (it != last) {
      out[it.key()] = it.value();
    }
  }
  return out;
}

}  // namespace

Vault::Vault(std::shared_ptr<SecretStore> inner, std::string record_name, bool moves_old_items)
    : inner_(std::move(inner)), record_name_(std::move(record_name)), moves_old_items_(moves_old_items) {}

Vault::~Vault() = default;

std::expected<CredentialSet, errs::Error> Vault::record() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_) return *cache_;
    generation = generation_;
  }
  CredentialSet loaded;
  if (auto r = inner_->load(record_name_)) {
    loaded = std::move(*r);
  } else if (is_missing(r.error())) {
    loaded = CredentialSet::object();
  } else {
    return std::unexpected(std::move(r.error()));
  }
  std::lock_guard lock(cache_mutex_);
  // A write that failed while this load ran emptied the cache on purpose:
  // what was loaded may be older than the Keychain, so it is not cached.
  if (generation_ == generation && !cache_) cache_ = std::make_unique<CredentialSet>(loaded);
  if (cache_) return *cache_;
  return loaded;
}

std::expected<void, errs::Error> Vault::write_record(const CredentialSet& record) {
  auto saved = inner_->save(record_name_, record);
  std::lock_guard lock(cache_mutex_);
  if (!saved) {
    // The Keychain may or may not hold the new record: read it again next time.
    cache_.reset();
    ++generation_;
    return saved;
  }
  cache_ = std::make_unique<CredentialSet>(record);
  return {};
}

bool Vault::known_missing(std::string_view name) {
  std::lock_guard lock(missing_mutex_);
  return missing_.contains(name);
}

void Vault::mark_missing(std::string_view name) {
  std::lock_guard lock(missing_mutex_);
  missing_.emplace(name);
}

std::expected<CredentialSet, errs::Error> Vault::load(std::string_view name) {
  auto rec = record();
  if (!rec) return std::unexpected(std::move(rec.error()));
  if (auto it = rec->find(name); it != rec->end() && it->is_object()) return *it;
  // The old item may have gone because another load moved it into the
  // record since the record was read here: that load wrote the record before
  // it removed the item, so the record read again holds it.
  auto moved_meanwhile = [&]() -> std::optional<CredentialSet> {
    std::lock_guard write(write_mutex_);
    auto current = record();
    if (!current) return std::nullopt;
    if (auto it = current->find(name); it != current->end() && it->is_object()) return *it;
    return std::nullopt;
  };
  if (known_missing(name)) {
    if (auto moved = moved_meanwhile()) return std::move(*moved);
    return std::unexpected(not_stored());
  }

  auto old = inner_->load(name);
  if (!old) {
    if (is_missing(old.error())) {
      if (auto moved = moved_meanwhile()) return std::move(*moved);
      mark_missing(name);
      return std::unexpected(not_stored());
    }
    return std::unexpected(std::move(old.error()));
  }
  const CredentialSet& set = *old;
  {
    std::lock_guard write(write_mutex_);
    auto current = record();
    if (!current) return std::unexpected(std::move(current.error()));
    if (auto it = current->find(name); it != current->end() && it->is_object()) return *it;
    (*current)[std::string(name)] = set;
    if (auto w = write_record(*current); !w) return std::unexpected(std::move(w.error()));
  }
  if (moves_old_items_) {
    // The old item goes only once the Keychain is seen to hold its copy.
    auto stored = inner_->load(record_name_);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto it = stored->find(name);
    if (it == stored->end() || *it != set) {
      return std::unexpected(errs::Error("the Keychain record did not keep a moved item"));
    }
    if (auto d = inner_->remove(name); !d) {
      slog::warn(kTarget, "moved into the record; the old item stays: " + d.error().chain(),
                 {slog::disp("item", name)});
    }
  }
  mark_missing(name);
  slog::info(kTarget, "moved into the workspace's Keychain record", {slog::disp("item", name)});
  return set;
}

std::expected<void, errs::Error> Vault::save(std::string_view name, const CredentialSet& set) {
  std::lock_guard write(write_mutex_);
  auto rec = record();
  if (!rec) return std::unexpected(std::move(rec.error()));
  (*rec)[std::string(name)] = set;
  return write_record(*rec);
}

std::expected<void, errs::Error> Vault::remove(std::string_view name) {
  {
    std::lock_guard write(write_mutex_);
    auto rec = record();
    if (!rec) return std::unexpected(std::move(rec.error()));
    if (rec->contains(name)) {
      if (auto w = write_record(without(*rec, name)); !w) return w;
    }
  }
  if (moves_old_items_ && !known_missing(name)) {
    if (auto d = inner_->remove(name); !d && !is_missing(d.error())) return d;
    mark_missing(name);
  }
  return {};
}

bool Vault::waiting(std::string_view name) {
  if (inner_->waiting(record_name_)) return true;
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_ && cache_->contains(name)) return false;
  }
  return inner_->waiting(name);
}

void Vault::forget(std::string_view name) {
  inner_->forget(record_name_);
  inner_->forget(name);
}

}  // namespace tarvo_engine::secrets
