#include "ingest/quality/threshold.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/quality/threshold_text.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::quality::threshold {

namespace {

// An optional "-", digits, then optionally "." and digits: nothing else.
bool plain_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == int_start) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  const std::size_t frac_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i != frac_start && i == s.size();
}

std::optional<double> read_number(std::string_view s) {
  if (!plain_number(s)) return std::nullopt;
  double value = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string number_text(double value) { return describe_term({.op = "", .bound = value}).value_or("").substr(1); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool Threshold::allows(double value) const {
  if (greater && !(value > *greater)) return false;
  if (at_least && !(value >= *at_least)) return false;
  if (less && !(value < *less)) return false;
  if (at_most && !(value <= *at_most)) return false;
  if (equal && !(value == *equal)) return false;
  return true;
}

std::string Threshold::describe() const {
  std::vector<std::string> terms;
  auto add = [&terms](const char* op, const std::optional<double>& bound) {
    if (auto term = describe_term({.op = op, .bound = bound})) terms.push_back(std::move(*term));
  };
  add("=", equal);
  add(">", greater);
  add(">=", at_least);
  add("<", less);
  add("<=", at_most);
  if (terms.empty()) return "<unbounded>";
  return fmt::format("{}", fmt::join(terms, " & "));
}

std::expected<Threshold, std::string> parse(std::string_view text) {
  if (text::trim_unicode(text).empty()) return std::unexpected(std::string("threshold expression is empty"));
  Threshold out;
  std::string_view rest = text;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = text::trim_unicode(rest.substr(0, amp));
    if (piece.empty()) return std::unexpected(fmt::format("empty comparison in threshold: {}", quoted(text)));
    std::string_view op;
    if (piece.size() > 1 && (piece.starts_with("<=") || piece.starts_with(">="))) {
      op = piece.substr(0, 2);
    } else if (piece[0] == '<' || piece[0] == '=' || piece[0] == '>') {
      op = piece.substr(0, 1);
    } else {
      return std::unexpected(fmt::format("could not parse comparison {} in {}", quoted(piece), quoted(text)));
    }
    auto number = read_number(text::trim_unicode(piece.substr(op.size())));
    if (!number)
      return std::unexpected(fmt::format("could not parse comparison {} in {}", quoted(piece), quoted(text)));
    std::optional<double>* slot = op == ">"    ? &out.greater
                                  : op == ">=" ? &out.at_least
                                  : op == "<"  ? &out.less
                                  : op == "<=" ? &out.at_most
                                               : &out.equal;
    if (*slot) return std::unexpected(fmt::format("duplicate {} bound in threshold: {}", quoted(op), quoted(text)));
    *slot = *number;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::expected<Threshold, std::string> at_most_or_threshold(const nlohmann::ordered_json& settings,
                                                           std::string_view label) {
  if (settings.is_object()) {
    auto t = settings.find("threshold");
    if (t != settings.end() && t->is_string()) {
      auto parsed = parse(t->get_ref<const std::string&>());
      if (!parsed) return std::unexpected(fmt::format("invalid threshold: {}", parsed.error()));
      return parsed;
    }
    auto m = settings.find("max");
    if (m != settings.end() && m->is_number()) {
      Threshold out;
      out.at_most = m->get<double>();
      return out;
    }
  }
  return std::unexpected(fmt::format("{} needs `max` (or `threshold`)", label));
}

}  // namespace tarvo_ingest::quality::threshold
