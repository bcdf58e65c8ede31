// text/regex.hpp: whether DuckDB's regular-expression functions can read a
// pattern, and what in it they cannot.
//
//   text::regex_fault("id=(\\d+)");  // nothing: it reads
//   text::regex_fault("a{2000}");    // {RegexFault::Kind::RepeatSize, "{2000}"}
//
// DuckDB compiles the pattern of regexp_matches, regexp_extract and
// regexp_replace with RE2 and RE2's default options (UTF-8, Perl-like syntax,
// case-sensitive, the default program size), and refuses the whole statement
// when RE2 refuses the pattern; this compiles it the same way. Pure function,
// safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace text {

struct RegexFault {
  enum class Kind {
    BadEscape,          // "\q"
    BadClassOrRange,    // "[z-a]", "[[:foo:]]", "\p{Foo}"
    MissingBracket,     // "[a"
    MissingParen,       // "(a"
    UnexpectedParen,    // "a)"
    TrailingBackslash,  // "a\"
    RepeatArgument,     // "*", "a|+"
    RepeatSize,         // "a{2000}", "a{2,1}"
    RepeatOp,           // "a**"
    BadGroup,           // "(?x", "(?<"
    BadUtf8,
    BadGroupName,  // "(?P<>a)"
    TooLarge,
    Other,
  };
  Kind kind = Kind::Other;
  std::string fragment;  // the part at fault as RE2 names it; may be empty
  friend bool operator==(const RegexFault&, const RegexFault&) = default;
};

// Nothing when the pattern compiles.
std::optional<RegexFault> regex_fault(std::string_view pattern);

}  // namespace text
