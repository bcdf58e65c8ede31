// jinja/args.hpp: the arguments of a filter, test or function call.
//
//   // filter `pad(width, fill=" ")`
//   if (auto ok = args.check({"width", "fill"}, 1); !ok) return std::unexpected(ok.error());
//   const jinja::Value* fill = args.get(1, "fill");   // nullptr when not given
//
// Positional arguments come first, then keyword arguments. For a filter or a
// test the piped value is not among them. Keyword names point into the
// compiled template and live as long as the call.
#pragma once
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "jinja/error.hpp"
#include "jinja/value.hpp"

namespace jinja {

struct Keyword {
  std::string_view name;
  Value value;
};

class Args {
 public:
  Args() = default;
  explicit Args(std::span<const Value> positional, std::span<const Keyword> keywords = {})
      : positional_(positional), keywords_(keywords) {}

  std::span<const Value> positional() const { return positional_; }
  std::span<const Keyword> keywords() const { return keywords_; }
  std::size_t size() const { return positional_.size() + keywords_.size(); }
  bool empty() const { return size() == 0; }

  // The argument of the parameter at `index` called `name`: by position when
  // enough positional arguments were given, else by keyword; nullptr when
  // the call did not give it.
  const Value* get(std::size_t index, std::string_view name) const;

  // Checks the call against the parameters `params`, of which the first
  // `required` must be given: more positional arguments than parameters is
  // "too many arguments", an unknown keyword or one given twice is "invalid
  // operation", a required parameter not given is "missing argument".
  std::expected<void, Error> check(std::initializer_list<std::string_view> params, std::size_t required) const;
  std::expected<void, Error> check(std::span<const std::string_view> params, std::size_t required) const;

 private:
  std::span<const Value> positional_;
  std::span<const Keyword> keywords_;
};

}  // namespace jinja
