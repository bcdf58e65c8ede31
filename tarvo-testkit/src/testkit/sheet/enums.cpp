#include "testkit/sheet/enums.hpp"

#include "decode/decoder.hpp"

namespace tarvo_testkit::sheet {
namespace {

template <class E>
std::string_view word(E v) {
  const auto& words = kit_words(decode::Tag<E>{});
  auto i = static_cast<std::size_t>(v);
  return i < words.size() ? std::string_view(words[i]) : std::string_view();
}

}  // namespace

const std::vector<std::string>& kit_words(decode::Tag<Kind>) {
  static const std::vector<std::string> w{"object", "list"};
  return w;
}
const std::vector<std::string>& kit_words(decode::Tag<Bound>) {
  static const std::vector<std::string> w{"gt", "gte", "lt", "lte"};
  return w;
}
const std::vector<std::string>& kit_words(decode::Tag<TimeFormat>) {
  static const std::vector<std::string> w{"unix", "date", "iso", "unix_ms"};
  return w;
}
const std::vector<std::string>& kit_words(decode::Tag<PagingStyle>) {
  static const std::vector<std::string> w{"after_id", "offset", "page", "time_cursor", "before_time"};
  return w;
}
const std::vector<std::string>& kit_words(decode::Tag<RootKind>) {
  static const std::vector<std::string> w{"connection", "object", "bulk_run", "bulk_cancel", "node"};
  return w;
}
const std::vector<std::string>& kit_words(decode::Tag<Refresh>) {
  static const std::vector<std::string> w{"rotate", "keep", "refuse"};
  return w;
}
const std::vector<std::string>& kit_words(decode::Tag<Unknown>) {
  static const std::vector<std::string> w{"refuse", "record"};
  return w;
}

std::string_view name(Kind v) { return word(v); }
std::string_view name(Bound v) { return word(v); }
std::string_view name(TimeFormat v) { return word(v); }
std::string_view name(PagingStyle v) { return word(v); }
std::string_view name(RootKind v) { return word(v); }
std::string_view name(Refresh v) { return word(v); }
std::string_view name(Unknown v) { return word(v); }

std::string_view description(TimeFormat v) {
  switch (v) {
    case TimeFormat::Unix:
      return "Unix seconds";
    case TimeFormat::Date:
      return "a day (YYYY-MM-DD)";
    case TimeFormat::Iso:
      return "a time (YYYY-MM-DDTHH:MM:SS)";
    case TimeFormat::UnixMs:
      return "Unix milliseconds";
  }
  return {};
}

}  // namespace tarvo_testkit::sheet
