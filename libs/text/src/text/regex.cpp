#include "text/regex.hpp"

#include <re2/re2.h>

namespace text {

std::optional<RegexFault> regex_fault(std::string_view pattern) {
  // DuckDB's options: RE2's defaults, without RE2's own logging.
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  using K = RegexFault::Kind;
  K kind = K::Other;
  switch (re.error_code()) {
    case RE2::NoError:
      return std::nullopt;
    case RE2::ErrorBadEscape:
      kind = K::BadEscape;
      break;
    case RE2::ErrorBadCharClass:
    case RE2::ErrorBadCharRange:
      kind = K::BadClassOrRange;
      break;
    case RE2::ErrorMissingBracket:
      kind = K::MissingBracket;
      break;
    case RE2::ErrorMissingParen:
      kind = K::MissingParen;
      break;
    case RE2::ErrorUnexpectedParen:
      kind = K::UnexpectedParen;
      break;
    case RE2::ErrorTrailingBackslash:
      kind = K::TrailingBackslash;
      break;
    case RE2::ErrorRepeatArgument:
      kind = K::RepeatArgument;
      break;
    case RE2::ErrorRepeatSize:
      kind = K::RepeatSize;
      break;
    case RE2::ErrorRepeatOp:
      kind = K::RepeatOp;
      break;
    case RE2::ErrorBadPerlOp:
      kind = K::BadGroup;
      break;
    case RE2::ErrorBadUTF8:
      kind = K::BadUtf8;
      break;
    case RE2::ErrorBadNamedCapture:
      kind = K::BadGroupName;
      break;
    case RE2::ErrorPatternTooLarge:
      kind = K::TooLarge;
      break;
    case RE2::ErrorInternal:
      break;
  }
  return RegexFault{kind, re.error_arg()};
}

}  // namespace text
