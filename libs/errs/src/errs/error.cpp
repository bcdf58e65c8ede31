#include "errs/error.hpp"

#include <fmt/format.h>

namespace errs {

Error::Error(std::string message) { links_.push_back({std::move(message), nullptr}); }

Error Error::context(std::string message) && {
  links_.insert(links_.begin(), Link{std::move(message), nullptr});
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

const std::string& Error::message() const {
  static const std::string empty;
  return links_.empty() ? empty : links_.front().message;
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < links_.size(); ++i) out.push_back(links_[i].message);
  return out;
}

std::string Error::chain(std::string_view sep) const {
  std::string out;
  for (size_t i = 0; i < links_.size(); ++i) {
    if (i) out += sep;
    out += links_[i].message;
  }
  return out;
}

std::string Error::report() const {
  std::string out = fmt::format("Error: {}\n", message());
  auto c = causes();
  if (c.empty()) return out;
  out += "\nCaused by:\n";
  if (c.size() == 1) {
    out += fmt::format("    {}\n", c[0]);
  } else {
    for (size_t i = 0; i < c.size(); ++i) out += fmt::format("    {}: {}\n", i, c[i]);
  }
  return out;
}

Error& Error::caused_by(const Error& inner) {
  for (const auto& l : inner.links_) links_.push_back(l);
  return *this;
}

}  // namespace errs
