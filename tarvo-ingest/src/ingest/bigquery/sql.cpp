// ingest/bigquery/sql.cpp: the SQL template's values as query parameters.
#include "ingest/bigquery/sql.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/template/templates.hpp"
#include "jinja/environment.hpp"
#include "jinja/value.hpp"

namespace tarvo_ingest::bigquery {

using error::ErrorKind;
using error::IngestError;

namespace {

// Marks where a value stands in the rendered text: a record separator, the
// value's index, a unit separator. Template texts holding either are refused.
constexpr char kOpen = '\x1e';
constexpr char kClose = '\x1f';

IngestError refused(std::string message) { return IngestError{ErrorKind::Config, std::move(message)}; }

Parameter parameter(std::size_t index, const jinja::Value& v, bool as_text) {
  Parameter p{.name = fmt::format("p_{}", index), .type = "STRING", .value = std::nullopt};
  if (v.is_undefined() || v.is_none()) return p;
  if (!as_text && v.is_bool()) {
    p.type = "BOOL";
    p.value = v.as_bool() ? "true" : "false";
  } else if (!as_text && v.is_int()) {
    p.type = "INT64";
    p.value = fmt::format("{}", v.as_int());
  } else if (!as_text && v.is_float()) {
    p.type = "FLOAT64";
    p.value = fmt::format("{}", v.as_float());
  } else {
    p.value = v.to_string();
  }
  return p;
}

// A part of a quoted name: letters, digits, _, - and ., and the colon of a
// domain-scoped project ("example.com:project", written so in BigQuery's
// own quoted names).
bool name_part(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The index of the mark at `at` (which holds kOpen), and where it ends.
std::optional<std::pair<std::size_t, std::size_t>> mark_at(std::string_view s, std::size_t at) {
  std::size_t i = at + 1, n = 0;
  bool digits = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    n = n * 10 + static_cast<std::size_t>(s[i] - '0');
    digits = true;
    ++i;
  }
  if (!digits || i >= s.size() || s[i] != kClose) return std::nullopt;
  return std::pair{n, i + 1};
}

}  // namespace

Expected<Sql> bind_sql(const template_::Templates& templates, std::string_view text, const nlohmann::json& context) {
  if (text.find("{{") == std::string_view::npos && text.find("{%") == std::string_view::npos) {
    return Sql{.text = std::string(text)};
  }
  if (text.find(kOpen) != std::string_view::npos || text.find(kClose) != std::string_view::npos) {
    return std::unexpected(refused("BigQuery sql holds a control character."));
  }
  auto fail = [&](const jinja::Error& e) {
    return std::unexpected(IngestError{ErrorKind::Config, fmt::format("template `{}`: {}", text, e.text())});
  };
  auto compiled = templates.environment().compile(text);
  if (!compiled) return fail(compiled.error());
  std::vector<jinja::Value> values;
  jinja::Finalize keep = [&values](const jinja::Value& v) {
    values.push_back(v);
    return fmt::format("{}{}{}", kOpen, values.size() - 1, kClose);
  };
  auto rendered = compiled->render(jinja::Value::from_json(context), keep);
  if (!rendered) return fail(rendered.error());
  const std::string_view s = *rendered;

  Sql out;
  enum class In { Code, Quoted, Name, LineComment, BlockComment } in = In::Code;
  char quote = 0;
  std::size_t quoted_from = 0;  // where the open quote stands in `out.text`
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == kOpen) {
      auto mark = mark_at(s, i);
      if (!mark || mark->first >= values.size())
        return std::unexpected(refused("BigQuery sql holds a control character."));
      const jinja::Value& v = values[mark->first];
      switch (in) {
        case In::Code: {
          Parameter p = parameter(out.parameters.size(), v, false);
          out.text += "@" + p.name;
          out.parameters.push_back(std::move(p));
          break;
        }
        case In::Quoted: {
          // Only a value that is the whole quoted text: the quotes go and a
          // parameter takes their place.
          const bool opens = quoted_from + 1 == out.text.size();
          const bool closes = mark->second < s.size() && s[mark->second] == quote;
          if (!opens || !closes) {
            return std::unexpected(refused(
                "BigQuery sql: a value inside quotes must be the whole quoted text, as in '{{ window.first }}'."));
          }
          out.text.resize(quoted_from);
          Parameter p = parameter(out.parameters.size(), v, true);
          out.text += "@" + p.name;
          out.parameters.push_back(std::move(p));
          in = In::Code;
          i = mark->second + 1;
          continue;
        }
        case In::Name: {
          std::string name = v.to_string();
          if (!name_part(name)) {
            return std::unexpected(refused(fmt::format(
                "BigQuery sql: `{}` cannot stand in a table or column name, which holds only letters, digits, _, -, : "
                "and .",
                name)));
          }
          out.text += name;
          break;
        }
        case In::LineComment:
        case In::BlockComment:
          break;
      }
      i = mark->second;
      continue;
    }
    out.text += c;
    switch (in) {
      case In::Code:
        if (c == '\'' || c == '"') {
          in = In::Quoted;
          quote = c;
          quoted_from = out.text.size() - 1;
        } else if (c == '`') {
          in = In::Name;
        } else if (c == '#' || (c == '-' && i + 1 < s.size() && s[i + 1] == '-')) {
          in = In::LineComment;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          out.text += '*';
          ++i;
          in = In::BlockComment;
        }
        break;
      case In::Quoted:
        if (c == '\\' && i + 1 < s.size() && s[i + 1] != kOpen) {
          out.text += s[i + 1];
          ++i;
        } else if (c == quote) {
          in = In::Code;
        }
        break;
      case In::Name:
        if (c == '`') in = In::Code;
        break;
      case In::LineComment:
        if (c == '\n') in = In::Code;
        break;
      case In::BlockComment:
        if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          out.text += '/';
          ++i;
          in = In::Code;
        }
        break;
    }
    ++i;
  }
  return out;
}

}  // namespace tarvo_ingest::bigquery
