#include "sqltext/quote.hpp"

namespace sqltext {
namespace {

std::string enclosed(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

}  // namespace

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string literal(std::string_view text) { return enclosed(text, '\''); }

std::string identifier(std::string_view name) { return enclosed(name, '"'); }

std::string qualified(std::string_view schema, std::string_view table) {
  return identifier(schema) + "." + identifier(table);
}

std::string json_member_path(std::string_view key) {
  std::string out = "$.\"";
  out.reserve(key.size() + 4);
  for (char c : key) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string json_key_path(std::string_view key) { return key == "*" ? std::string("/*") : json_member_path(key); }

std::expected<std::string, std::string> checked_literal(std::string_view text, std::string_view what) {
  if (has_nul(text)) {
    std::string sentence(what);
    sentence += " holds a NUL byte, which SQL text cannot carry.";
    return std::unexpected(std::move(sentence));
  }
  return literal(text);
}

}  // namespace sqltext
