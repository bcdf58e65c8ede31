#include "testkit/restli/restli.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo_testkit::restli {

namespace {

using OJson = nlohmann::ordered_json;

// Deep enough for every value LinkedIn documents; deeper input is refused
// rather than read on the stack.
constexpr int kMaxDepth = 32;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<OJson> value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    if (rest().starts_with("List(")) {
      at_ += 5;
      OJson out = OJson::array();
      if (take(')')) return out;
      for (;;) {
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
        if (take(')')) return out;
        if (!take(',')) return std::nullopt;
      }
    }
    if (take('(')) {
      OJson out = OJson::object();
      if (take(')')) return out;
      for (;;) {
        auto colon = rest().find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        std::string key(rest().substr(0, colon));
        if (key.find_first_of("(),") != std::string::npos) return std::nullopt;
        at_ += colon + 1;
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        out[key] = std::move(*v);
        if (take(')')) return out;
        if (!take(',')) return std::nullopt;
      }
    }
    auto end = rest().find_first_of(",()");
    if (end == std::string_view::npos) end = rest().size();
    std::string text(rest().substr(0, end));
    at_ += end;
    return OJson(std::move(text));
  }

  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view rest() const { return text_.substr(at_); }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<int> number(const OJson& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<OJson> parse(std::string_view text) {
  Reader r(text);
  auto v = r.value(0);
  if (!v || !r.done()) return std::nullopt;
  return v;
}

std::optional<std::string> day_text(const OJson& value) {
  if (!value.is_object()) return std::nullopt;
  auto y = number(value, "year"), m = number(value, "month"), d = number(value, "day");
  if (!y || !m || !d || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", *y, *m, *d);
}

}  // namespace tarvo_testkit::restli
