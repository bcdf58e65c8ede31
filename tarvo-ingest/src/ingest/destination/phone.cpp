#include "ingest/destination/phone.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "phone/phone.hpp"

namespace tarvo_ingest::destination::normalise {
namespace {

// The library's answers for the texts read lately, keyed by the exact text
// and region: a column repeats its numbers (a household's phone, a contact
// on several rows, every row read again by each run), and one reading costs
// tens of microseconds of regular expressions. Split in shards so that the
// database's threads seldom wait for one another; a full shard is emptied,
// which bounds the memory at some thousands of numbers.
class Remembered {
 public:
  std::optional<std::string> e164(std::string_view text, std::optional<std::string_view> region) {
    std::string key;
    key.reserve(text.size() + 3);
    key.append(region.value_or("")).push_back('\n');
    key.append(text);
    const std::size_t hash = std::hash<std::string>{}(key);
    Shard& shard = shards_[hash % kShards];
    {
      std::lock_guard lock(shard.mutex);
      if (auto it = shard.answers.find(key); it != shard.answers.end()) return it->second;
    }
    auto answer = phone::e164(text, region.value_or(""));
    std::lock_guard lock(shard.mutex);
    if (shard.answers.size() >= kPerShard) shard.answers.clear();
    shard.answers.emplace(std::move(key), answer);
    return answer;
  }

 private:
  static constexpr std::size_t kShards = 32;
  static constexpr std::size_t kPerShard = 2048;
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, std::optional<std::string>> answers;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace

std::optional<std::string> e164_number(std::string_view text, std::optional<std::string_view> region) {
  static Remembered remembered;
  // A text longer than any written number is read afresh, so that odd long
  // texts do not crowd the numbers out.
  if (text.size() > 64) return phone::e164(text, region.value_or(""));
  return remembered.e164(text, region);
}

}  // namespace tarvo_ingest::destination::normalise
