#include "query/formula/formula.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace tarvo_query::formula {
namespace {

using error::QueryError;
using Kind = FormulaToken::Kind;
template <class T>
using Read = std::expected<T, std::string>;

bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The double a number run reads as, when it reads: from_chars takes no
// leading point, and a zero in front reads the same.
std::optional<double> converted(std::string_view run) {
  std::string digits = !run.empty() && run.front() == '.' ? "0" + std::string(run) : std::string(run);
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || run == ".") return std::nullopt;
  return v;
}

// The character at `i` as the form names it in a refusal: the saved-metric
// form names a non-ASCII character whole; the query form names the byte as
// the character of that number (U+0080 to U+00FF). Both stay valid UTF-8.
std::string character_at(std::string_view s, std::size_t i, Form form) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return std::string(1, s[i]);
  if (form == Form::Query) return std::string{static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
  std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return std::string(s.substr(i, std::min(len, s.size() - i)));
}

std::string_view token_name(Kind k) {
  switch (k) {
    case Kind::Star:
      return "Star";
    case Kind::Slash:
      return "Slash";
    case Kind::RParen:
      return "RParen";
    default:
      return "?";
  }
}

// The token of a one-character operator or parenthesis.
std::optional<Kind> symbol(char c) {
  static constexpr std::string_view symbols = "()*+-/";
  static constexpr Kind kinds[] = {Kind::LParen, Kind::RParen, Kind::Star, Kind::Plus, Kind::Minus, Kind::Slash};
  std::size_t at = symbols.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  return kinds[at];
}

Read<std::vector<FormulaToken>> tokens_of(std::string_view s, Form form) {
  std::vector<FormulaToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
      continue;
    }
    if (auto k = symbol(c)) {
      out.push_back({*k});
      ++i;
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '.') {
      std::size_t start = i;
      bool point = false;
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] == '.' && !point))) {
        if (s[i] == '.') point = true;
        ++i;
      }
      std::string text(s.substr(start, i - start));
      if (form == Form::Query && text == ".") return fail("Invalid numeric literal '.' in formula.");
      // A saved metric's numbers are doubles, so a run too long for one is refused.
      if (form == Form::SavedMetric && !converted(text)) return fail(fmt::format("Invalid number \"{}\".", text));
      out.push_back({.kind = Kind::Number, .number = std::move(text)});
      continue;
    }
    if (c >= 'A' && c <= 'J') {
      if (form == Form::Query && s.substr(i).starts_with("DAYS") && (i + 4 == s.size() || !word_char(s[i + 4]))) {
        out.push_back({Kind::Days});
        i += 4;
        continue;
      }
      if (form == Form::Query && i + 1 < s.size() && word_char(s[i + 1]))
        return fail(fmt::format("Unsupported identifier in formula near \"{}\".", s.substr(i)));
      if (form == Form::SavedMetric && i + 1 < s.size() && ascii_letter(s[i + 1]))
        return fail(fmt::format("Invalid identifier in formula near \"{}\".", s.substr(i)));
      out.push_back({.kind = Kind::MeasureLetter, .letter = c});
      ++i;
      continue;
    }
    if (form == Form::Query)
      return fail(fmt::format("Unsupported character '{}' in formula expression.", character_at(s, i, form)));
    return fail(fmt::format("Unexpected character '{}' in formula expression.", character_at(s, i, form)));
  }
  // A saved metric's empty text is refused by its validation, before parsing.
  if (form == Form::Query && out.empty()) return fail("Formula expression cannot be empty.");
  return out;
}

class Parser {
 public:
  Parser(const std::vector<FormulaToken>& tokens, std::size_t measures) : tokens_(tokens), measures_(measures) {}

  Read<FormulaExpr> expression() {
    auto left = term();
    if (!left) return left;
    while (at(Kind::Plus) || at(Kind::Minus)) {
      auto op = tokens_[pos_++].kind == Kind::Plus ? FormulaExpr::Op::Add : FormulaExpr::Op::Sub;
      auto right = term();
      if (!right) return right;
      left = combine(op, std::move(*left), std::move(*right));
    }
    return left;
  }
  bool done() const { return pos_ == tokens_.size(); }

 private:
  bool at(Kind k) const { return pos_ < tokens_.size() && tokens_[pos_].kind == k; }

  static FormulaExpr combine(FormulaExpr::Op op, FormulaExpr l, FormulaExpr r) {
    return FormulaExpr{FormulaExpr::Operation{op, std::make_unique<FormulaExpr>(std::move(l)),
                                              std::make_unique<FormulaExpr>(std::move(r))}};
  }

  Read<FormulaExpr> term() {
    auto left = factor();
    if (!left) return left;
    while (at(Kind::Star) || at(Kind::Slash)) {
      auto op = tokens_[pos_++].kind == Kind::Star ? FormulaExpr::Op::Mul : FormulaExpr::Op::Div;
      auto right = factor();
      if (!right) return right;
      left = combine(op, std::move(*left), std::move(*right));
    }
    return left;
  }

  Read<FormulaExpr> factor() {
    // Unary signs nest without bound in a hostile text: a loop keeps the
    // plus signs off the stack, and the depth guard below the rest.
    while (at(Kind::Plus)) ++pos_;
    if (done()) return fail("Unexpected end of formula expression.");
    if (++depth_ > kMaxDepth) return fail("Formula expression is nested too deeply.");
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    const FormulaToken& t = tokens_[pos_++];
    switch (t.kind) {
      case Kind::Minus: {
        auto operand = factor();
        if (!operand) return operand;
        return FormulaExpr{FormulaExpr::Neg{std::make_unique<FormulaExpr>(std::move(*operand))}};
      }
      case Kind::Number:
        return FormulaExpr{FormulaExpr::Number{t.number}};
      case Kind::Days:
        return FormulaExpr{FormulaExpr::Days{}};
      case Kind::MeasureLetter: {
        auto position = static_cast<std::size_t>(t.letter - 'A');
        if (position >= measures_) return fail(fmt::format("Formula reference {} has no preceding measure", t.letter));
        return FormulaExpr{FormulaExpr::Measure{position}};
      }
      case Kind::LParen: {
        auto inner = expression();
        if (!inner) return inner;
        if (!at(Kind::RParen)) return fail("Unclosed '(' in formula expression.");
        ++pos_;
        return inner;
      }
      case Kind::Plus:
      case Kind::Star:
      case Kind::Slash:
      case Kind::RParen:
        break;
    }
    return fail(fmt::format("Unexpected token {} in formula expression.", token_name(t.kind)));
  }

  // A valid formula is at most 500 bytes, so this never refuses one.
  static constexpr int kMaxDepth = 600;
  const std::vector<FormulaToken>& tokens_;
  std::size_t measures_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

std::unexpected<QueryError> invalid(std::string message) {
  return std::unexpected(QueryError::invalid_query(std::move(message)));
}

}  // namespace

std::expected<std::vector<FormulaToken>, QueryError> tokenize(std::string_view s) {
  auto tokens = tokens_of(s, Form::Query);
  if (!tokens) return invalid(std::move(tokens.error()));
  return std::move(*tokens);
}

std::expected<FormulaExpr, std::string> read_formula(std::string_view expression, Form form,
                                                     std::size_t measure_count) {
  auto tokens = tokens_of(expression, form);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  Parser p(*tokens, form == Form::Query ? measure_count : std::size_t(-1));
  auto tree = p.expression();
  if (!tree) return tree;
  if (!p.done())
    return fail(form == Form::Query ? "Unexpected trailing tokens in formula expression."
                                    : "Unexpected trailing token in formula expression.");
  return tree;
}

std::expected<FormulaExpr, QueryError> parse_formula(std::string_view expression, std::size_t measure_count) {
  auto tree = read_formula(expression, Form::Query, measure_count);
  if (!tree) return invalid(std::move(tree.error()));
  return std::move(*tree);
}

std::expected<void, QueryError> validate_formula_expression(std::string_view expression, std::size_t measure_count) {
  auto tree = parse_formula(expression, measure_count);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return {};
}

double number_value(std::string_view text) { return converted(text).value_or(0.0); }

}  // namespace tarvo_query::formula
