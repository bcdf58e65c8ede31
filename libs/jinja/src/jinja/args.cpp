#include "jinja/args.hpp"

#include <fmt/format.h>

namespace jinja {

const Value* Args::get(std::size_t index, std::string_view name) const {
  if (index < positional_.size()) return &positional_[index];
  for (const auto& k : keywords_)
    if (k.name == name) return &k.value;
  return nullptr;
}

std::expected<void, Error> Args::check(std::initializer_list<std::string_view> params, std::size_t required) const {
  return check(std::span<const std::string_view>(params.begin(), params.size()), required);
}

std::expected<void, Error> Args::check(std::span<const std::string_view> params, std::size_t required) const {
  if (positional_.size() > params.size()) return std::unexpected(Error(ErrorKind::TooManyArguments));
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    const auto& k = keywords_[i];
    std::size_t at = params.size();
    for (std::size_t p = 0; p < params.size(); ++p)
      if (params[p] == k.name) at = p;
    if (at == params.size())
      return std::unexpected(
          Error(ErrorKind::TooManyArguments, fmt::format("unexpected keyword argument '{}'", k.name)));
    if (at < positional_.size())
      return std::unexpected(
          Error(ErrorKind::InvalidOperation, fmt::format("got multiple values for argument '{}'", k.name)));
  }
  for (std::size_t p = 0; p < required && p < params.size(); ++p) {
    if (!get(p, params[p])) return std::unexpected(Error(ErrorKind::MissingArgument));
  }
  return {};
}

}  // namespace jinja
