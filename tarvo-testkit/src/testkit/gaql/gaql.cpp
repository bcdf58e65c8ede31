#include "testkit/gaql/gaql.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/template/time.hpp"

namespace tarvo_testkit::gaql {

namespace {

using OJson = nlohmann::ordered_json;

enum class Kind : std::uint8_t { Word, Text, Number, Symbol, End };

struct Token {
  Kind kind = Kind::End;
  std::string text;
};

bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::expected<std::vector<Token>, std::string> tokens_of(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (word_start(c)) {
      std::size_t start = i;
      while (i < text.size() && word_char(text[i])) ++i;
      out.push_back({Kind::Word, std::string(text.substr(start, i - start))});
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
      std::size_t start = i++;
      while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
      out.push_back({Kind::Number, std::string(text.substr(start, i - start))});
    } else if (c == '\'' || c == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i++];
        if (d == '\\' && i < text.size()) {
          value += text[i++];
        } else if (d == c) {
          closed = true;
          break;
        } else {
          value += d;
        }
      }
      if (!closed) return std::unexpected("a quoted value is not closed");
      out.push_back({Kind::Text, std::move(value)});
    } else if (c == '!' || c == '<' || c == '>') {
      std::string op(1, c);
      if (i + 1 < text.size() && text[i + 1] == '=') op += '=';
      if (op == "!") return std::unexpected("a lone ! is no operator");
      i += op.size();
      out.push_back({Kind::Symbol, std::move(op)});
    } else if (c == '=' || c == ',' || c == '(' || c == ')') {
      out.push_back({Kind::Symbol, std::string(1, c)});
      ++i;
    } else {
      return std::unexpected(fmt::format("unexpected character '{}' at {}", c, i));
    }
  }
  out.push_back({Kind::End, {}});
  return out;
}

class Reader {
 public:
  explicit Reader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  const Token& peek() const { return tokens_[at_]; }
  Token take() { return at_ + 1 < tokens_.size() ? tokens_[at_++] : tokens_[at_]; }
  bool keyword(std::string_view word) const { return peek().kind == Kind::Word && upper(peek().text) == word; }
  bool accept(std::string_view word) {
    if (!keyword(word)) return false;
    ++at_;
    return true;
  }
  bool symbol(std::string_view s) const { return peek().kind == Kind::Symbol && peek().text == s; }
  bool accept_symbol(std::string_view s) {
    if (!symbol(s)) return false;
    ++at_;
    return true;
  }
  std::string shown() const { return peek().kind == Kind::End ? "the end" : fmt::format("'{}'", peek().text); }

  std::expected<std::string, std::string> field(std::string_view where) {
    if (peek().kind != Kind::Word) return std::unexpected(fmt::format("{} needs a field, not {}", where, shown()));
    return take().text;
  }
  std::expected<std::string, std::string> literal() {
    auto k = peek().kind;
    if (k != Kind::Text && k != Kind::Number && k != Kind::Word) {
      return std::unexpected(fmt::format("a condition needs a value, not {}", shown()));
    }
    return take().text;
  }
  std::expected<std::vector<std::string>, std::string> literal_list() {
    if (!accept_symbol("(")) return std::unexpected(fmt::format("IN needs a list in parentheses, not {}", shown()));
    std::vector<std::string> out;
    do {
      auto v = literal();
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    } while (accept_symbol(","));
    if (!accept_symbol(")")) return std::unexpected(fmt::format("a list ends with ), not {}", shown()));
    return out;
  }

 private:
  std::vector<Token> tokens_;
  std::size_t at_ = 0;
};

std::expected<Condition, std::string> condition(Reader& r) {
  Condition c;
  auto f = r.field("a condition");
  if (!f) return std::unexpected(f.error());
  c.field = std::move(*f);
  auto one = [&](Op op) -> std::expected<Condition, std::string> {
    c.op = op;
    auto v = r.literal();
    if (!v) return std::unexpected(v.error());
    c.values.push_back(std::move(*v));
    return c;
  };
  if (r.accept_symbol("=")) return one(Op::Eq);
  if (r.accept_symbol("!=")) return one(Op::Ne);
  if (r.accept_symbol(">")) return one(Op::Gt);
  if (r.accept_symbol(">=")) return one(Op::Ge);
  if (r.accept_symbol("<")) return one(Op::Lt);
  if (r.accept_symbol("<=")) return one(Op::Le);
  if (r.accept("LIKE")) return one(Op::Like);
  if (r.accept("IN")) {
    c.op = Op::In;
    auto list = r.literal_list();
    if (!list) return std::unexpected(list.error());
    c.values = std::move(*list);
    return c;
  }
  if (r.accept("NOT")) {
    if (r.accept("LIKE")) return one(Op::NotLike);
    if (!r.accept("IN")) return std::unexpected(fmt::format("NOT is followed by IN or LIKE, not {}", r.shown()));
    c.op = Op::NotIn;
    auto list = r.literal_list();
    if (!list) return std::unexpected(list.error());
    c.values = std::move(*list);
    return c;
  }
  if (r.accept("BETWEEN")) {
    c.op = Op::Between;
    auto a = r.literal();
    if (!a) return std::unexpected(a.error());
    if (!r.accept("AND")) return std::unexpected(fmt::format("BETWEEN needs AND, not {}", r.shown()));
    auto b = r.literal();
    if (!b) return std::unexpected(b.error());
    c.values = {std::move(*a), std::move(*b)};
    return c;
  }
  if (r.accept("IS")) {
    c.op = r.accept("NOT") ? Op::IsNotNull : Op::IsNull;
    if (!r.accept("NULL")) return std::unexpected(fmt::format("IS needs NULL, not {}", r.shown()));
    return c;
  }
  if (r.keyword("DURING") || r.keyword("CONTAINS") || r.keyword("REGEXP_MATCH")) {
    return std::unexpected(
        fmt::format("the kit does not judge {} conditions; ask for the days with BETWEEN", upper(r.peek().text)));
  }
  return std::unexpected(fmt::format("{} is followed by an operator, not {}", c.field, r.shown()));
}

const OJson* at(const OJson& row, std::string_view dotted) {
  const OJson* cur = &row;
  for (;;) {
    if (!cur->is_object()) return nullptr;
    auto dot = dotted.find('.');
    auto it = cur->find(std::string(dotted.substr(0, dot)));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    dotted.remove_prefix(dot + 1);
  }
}

std::optional<std::string> text_at(const OJson& row, std::string_view field) {
  const OJson* v = at(row, json_path(field));
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

std::optional<double> number(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Negative, zero or positive as `a` sorts before, with or after `b`.
int compare(std::string_view a, std::string_view b) {
  auto x = number(a), y = number(b);
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool like(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '%') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (like(text.substr(i), pattern.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern.front() != '_' && pattern.front() != text.front()) return false;
  return like(text.substr(1), pattern.substr(1));
}

}  // namespace

std::expected<Query, std::string> parse(std::string_view text) {
  auto tokens = tokens_of(text);
  if (!tokens) return std::unexpected(tokens.error());
  Reader r(std::move(*tokens));
  Query q;
  if (!r.accept("SELECT")) return std::unexpected(fmt::format("a query starts with SELECT, not {}", r.shown()));
  do {
    auto f = r.field("SELECT");
    if (!f) return std::unexpected(f.error());
    q.select.push_back(std::move(*f));
  } while (r.accept_symbol(","));
  if (!r.accept("FROM")) return std::unexpected(fmt::format("the fields are followed by FROM, not {}", r.shown()));
  auto from = r.field("FROM");
  if (!from) return std::unexpected(from.error());
  if (from->find('.') != std::string::npos) return std::unexpected(fmt::format("FROM names a resource: {}", *from));
  q.from = std::move(*from);
  if (r.accept("WHERE")) {
    do {
      auto c = condition(r);
      if (!c) return std::unexpected(c.error());
      q.where.push_back(std::move(*c));
    } while (r.accept("AND"));
  }
  if (r.accept("ORDER")) {
    if (!r.accept("BY")) return std::unexpected(fmt::format("ORDER is followed by BY, not {}", r.shown()));
    do {
      auto f = r.field("ORDER BY");
      if (!f) return std::unexpected(f.error());
      Ordering o{std::move(*f)};
      if (r.accept("DESC")) {
        o.descending = true;
      } else {
        r.accept("ASC");
      }
      q.order_by.push_back(std::move(o));
    } while (r.accept_symbol(","));
  }
  if (r.accept("LIMIT")) {
    auto n = r.take();
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (n.kind != Kind::Number || ec != std::errc() || end != n.text.data() + n.text.size() || v == 0) {
      return std::unexpected(fmt::format("LIMIT needs a positive whole number, not '{}'", n.text));
    }
    q.limit = v;
  }
  if (r.accept("PARAMETERS")) {
    do {
      auto name = r.field("PARAMETERS");
      if (!name) return std::unexpected(name.error());
      if (!r.accept_symbol("=")) return std::unexpected(fmt::format("{} needs = and a value", *name));
      auto v = r.literal();
      if (!v) return std::unexpected(v.error());
    } while (r.accept_symbol(","));
  }
  if (r.peek().kind != Kind::End)
    return std::unexpected(fmt::format("the query goes on past its end at {}", r.shown()));
  return q;
}

std::string json_path(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  bool raise = false;
  for (char c : field) {
    if (c == '_') {
      raise = true;
      continue;
    }
    if (c == '.') {
      raise = false;
      out += c;
      continue;
    }
    out += raise ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    raise = false;
  }
  return out;
}

bool matches(const Condition& c, const OJson& row) {
  auto v = text_at(row, c.field);
  auto any = [&](auto pred) { return std::any_of(c.values.begin(), c.values.end(), pred); };
  switch (c.op) {
    case Op::IsNull:
      return !v;
    case Op::IsNotNull:
      return v.has_value();
    case Op::Ne:
      return !v || compare(*v, c.values[0]) != 0;
    case Op::NotIn:
      return !v || !any([&](const std::string& x) { return compare(*v, x) == 0; });
    case Op::NotLike:
      return !v || !like(*v, c.values[0]);
    default:
      break;
  }
  if (!v) return false;
  switch (c.op) {
    case Op::Eq:
      return compare(*v, c.values[0]) == 0;
    case Op::Gt:
      return compare(*v, c.values[0]) > 0;
    case Op::Ge:
      return compare(*v, c.values[0]) >= 0;
    case Op::Lt:
      return compare(*v, c.values[0]) < 0;
    case Op::Le:
      return compare(*v, c.values[0]) <= 0;
    case Op::In:
      return any([&](const std::string& x) { return compare(*v, x) == 0; });
    case Op::Like:
      return like(*v, c.values[0]);
    case Op::Between:
      return compare(*v, c.values[0]) >= 0 && compare(*v, c.values[1]) <= 0;
    default:
      return false;
  }
}

std::expected<DayBounds, std::string> date_bounds(const Query& q, std::string_view field) {
  DayBounds b;
  auto raise = [&](std::int64_t d) { b.first = b.first ? std::max(*b.first, d) : d; };
  auto drop = [&](std::int64_t d) { b.last = b.last ? std::min(*b.last, d) : d; };
  for (const auto& c : q.where) {
    if (c.field != field) continue;
    std::vector<std::int64_t> days;
    for (const auto& v : c.values) {
      auto d = tarvo_ingest::template_::parse_calendar_date(v);
      if (!d || v.size() != 10)
        return std::unexpected(fmt::format("{} is compared with '{}', which is no day", field, v));
      days.push_back(*d);
    }
    switch (c.op) {
      case Op::Eq:
        raise(days[0]);
        drop(days[0]);
        break;
      case Op::Ge:
        raise(days[0]);
        break;
      case Op::Gt:
        raise(days[0] + 1);
        break;
      case Op::Le:
        drop(days[0]);
        break;
      case Op::Lt:
        drop(days[0] - 1);
        break;
      case Op::Between:
        raise(days[0]);
        drop(days[1]);
        break;
      default:
        break;
    }
  }
  return b;
}

OJson project(const OJson& row, const std::vector<std::string>& select) {
  OJson out = OJson::object();
  for (const auto& field : select) {
    std::string path = json_path(field);
    const OJson* v = at(row, path);
    std::string_view resource = std::string_view(path).substr(0, path.find('.'));
    if (const OJson* r = at(row, resource); r && r->is_object() && r->contains("resourceName")) {
      out[std::string(resource)]["resourceName"] = r->at("resourceName");
    }
    if (!v) continue;
    OJson* cur = &out;
    std::string_view rest = path;
    for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      OJson& next = (*cur)[std::string(rest.substr(0, dot))];
      if (!next.is_object()) next = OJson::object();
      cur = &next;
      rest.remove_prefix(dot + 1);
    }
    (*cur)[std::string(rest)] = *v;
  }
  return out;
}

std::string field_mask(const std::vector<std::string>& select) {
  std::string out;
  for (const auto& f : select) {
    if (!out.empty()) out += ',';
    out += json_path(f);
  }
  return out;
}

void order_and_limit(const Query& q, std::vector<OJson>& rows) {
  if (!q.order_by.empty()) {
    std::stable_sort(rows.begin(), rows.end(), [&](const OJson& x, const OJson& y) {
      for (const auto& o : q.order_by) {
        auto a = text_at(x, o.field), b = text_at(y, o.field);
        if (a == b) continue;
        bool before = !a || (b && compare(*a, *b) < 0);
        return o.descending ? !before : before;
      }
      return false;
    });
  }
  if (q.limit && rows.size() > *q.limit) rows.resize(static_cast<std::size_t>(*q.limit));
}

}  // namespace tarvo_testkit::gaql
