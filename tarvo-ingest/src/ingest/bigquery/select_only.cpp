#include "ingest/bigquery/select_only.hpp"

#include <cctype>
#include <vector>

namespace tarvo_ingest::bigquery {
namespace {

bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string upper(std::string_view w) {
  std::string out(w);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The significant tokens of one statement: words in upper case, "(" and a
// stand-in for anything else.
using Statement = std::vector<std::string>;

// The end of a quoted text that starts at `at` (its opening quote), or npos
// when it never closes. BigQuery's own reader lets a backslash carry the next
// character in raw texts too, so they end where it says they end.
std::size_t quoted_end(std::string_view s, std::size_t at) {
  const char q = s[at];
  const bool triple = s.substr(at, 3) == std::string(3, q);
  std::size_t i = at + (triple ? 3 : 1);
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (triple ? s.substr(i, 3) == std::string(3, q) : s[i] == q) return i + (triple ? 3 : 1);
    if (!triple && s[i] == '\n') return std::string_view::npos;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> check_select(std::string_view s) {
  std::vector<Statement> statements(1);
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#' || s.substr(i, 2) == "--") {
      auto end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (s.substr(i, 2) == "/*") {
      auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return std::unexpected(std::string(kQueryUnclosed));
      i = end + 2;
    } else if (c == ';') {
      statements.emplace_back();
      ++i;
    } else if (c == '\'' || c == '"' || c == '`') {
      auto end = quoted_end(s, i);
      if (end == std::string_view::npos) return std::unexpected(std::string(kQueryUnclosed));
      statements.back().emplace_back("'");
      i = end;
    } else if (word_start(c)) {
      std::size_t j = i;
      while (j < s.size() && word_char(s[j])) ++j;
      std::string w = upper(s.substr(i, j - i));
      // A prefix of r, b, rb or br right before a quote makes a raw or bytes text.
      if (j < s.size() && (s[j] == '\'' || s[j] == '"') && (w == "R" || w == "B" || w == "RB" || w == "BR")) {
        auto end = quoted_end(s, j);
        if (end == std::string_view::npos) return std::unexpected(std::string(kQueryUnclosed));
        statements.back().emplace_back("'");
        i = end;
      } else {
        statements.back().push_back(std::move(w));
        i = j;
      }
    } else {
      statements.back().emplace_back(1, c == '(' ? '(' : '.');
      ++i;
    }
  }
  std::vector<const Statement*> filled;
  for (const auto& st : statements) {
    if (!st.empty()) filled.push_back(&st);
  }
  if (filled.empty()) return std::unexpected(std::string(kQueryEmpty));
  if (filled.size() > 1) return std::unexpected(std::string(kQuerySeveral));
  for (const auto& token : *filled.front()) {
    if (token == "(") continue;
    if (token == "SELECT" || token == "WITH") return {};
    break;
  }
  return std::unexpected(std::string(kQueryNotSelect));
}

}  // namespace tarvo_ingest::bigquery
