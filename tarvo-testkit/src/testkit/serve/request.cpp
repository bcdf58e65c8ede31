#include "testkit/serve/request.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "testkit/serve/shared.hpp"
#include "text/case.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace tarvo_testkit::serve {

namespace {

using OJson = nlohmann::ordered_json;

// Form fields are text: "+" is a space and invalid sequences become U+FFFD.
std::string form_decoded(std::string_view v) { return text::utf8_lossy(text::percent_decode(v, text::Plus::Blank)); }

bool visible(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Standard base64 with the padding it must have, and no bits left over.
std::optional<std::string> base64_canonical(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pad ? 0 : value(in[i + k]);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    if ((pad == 1 && (bits & 0xFF)) || (pad == 2 && (bits & 0xFFFF))) return std::nullopt;
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

void flatten(const OJson& v, const std::string& prefix, Pairs& out) {
  if (v.is_object()) {
    for (const auto& [name, member] : v.items()) flatten(member, prefix.empty() ? name : prefix + "." + name, out);
  } else if (v.is_array()) {
    for (const auto& e : v) flatten(e, prefix, out);
  } else if (v.is_string()) {
    out.emplace_back(prefix, v.get<std::string>());
  } else if (!v.is_null()) {
    out.emplace_back(prefix, v.dump());
  }
}

}  // namespace

Pairs decode_form(std::string_view text) {
  Pairs out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    out.emplace_back(form_decoded(part.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decoded(part.substr(eq + 1)));
  }
  return out;
}

std::string encode_form(const Pairs& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::optional<std::string> credential_of(const sheet::Auth& auth, const Pairs& headers, const Pairs& query,
                                         const std::optional<std::string>& basic) {
  auto header = [&](std::string_view name) -> const std::string* {
    for (const auto& [n, v] : headers) {
      if (text::iequals(n, name)) return &v;
    }
    return nullptr;
  };
  if (!auth.header && !auth.basic) {
    const std::string* value = header("authorization");
    if (value && !value->empty() && visible(*value) && value->size() >= 7 && value->starts_with("Bearer ")) {
      return value->substr(7);
    }
  }
  if (auth.query) {
    for (const auto& [name, value] : query) {
      if (name == *auth.query) return value;
    }
  }
  if (basic) return basic;
  if (auth.header) {
    const std::string* value = header(*auth.header);
    if (!value || !visible(*value)) return std::nullopt;
    if (auth.schemes.empty()) return *value;
    for (const auto& s : auth.schemes) {
      if (value->size() > s.size() && value->starts_with(s) && (*value)[s.size()] == ' ') {
        return value->substr(s.size() + 1);
      }
    }
  }
  return std::nullopt;
}

void body_params(const OJson& body, Pairs& out) { flatten(body, std::string(), out); }

bool is_form(const Pairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "content-type") return lower(value).starts_with("application/x-www-form-urlencoded");
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> basic_credentials(const Pairs& headers) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [](const auto& h) { return text::iequals(h.first, "authorization"); });
  if (it == headers.end()) return std::nullopt;
  std::string_view value = it->second;
  if (value.size() < 6 || !value.starts_with("Basic ")) return std::nullopt;
  value.remove_prefix(6);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  auto decoded = base64_canonical(value);
  if (!decoded || !text::valid_utf8(*decoded)) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

std::optional<std::string> basic_password(Shared& shared, const Pairs& headers) {
  if (!shared.sheet.auth.basic) return std::nullopt;
  auto it = std::find_if(headers.begin(), headers.end(),
                         [](const auto& h) { return text::iequals(h.first, "authorization"); });
  if (it == headers.end() || !visible(it->second) || it->second.size() <= 5) return std::nullopt;
  auto pair = basic_credentials({*it});
  if (!pair || pair->first == pair->second) return std::nullopt;
  bool known = shared.with_state(
      [&](KitState& s) { return std::find(s.keys.begin(), s.keys.end(), pair->first) != s.keys.end(); });
  if (!known) return std::nullopt;
  return pair->second;
}

Request read_request(Shared& shared, std::string_view method, std::string_view target,
                     const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  Request req;
  req.method = method;
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  // An absolute-form target names the host first; only its path counts.
  if (auto scheme = path.find("://"); scheme != std::string_view::npos && !path.starts_with("/")) {
    auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  req.path = path.empty() ? "/" : std::string(path);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    req.query = decode_form(query);
  }
  for (const auto& [name, value] : headers) req.headers.emplace_back(lower(name), visible(value) ? value : "");
  // A body that nests deeper than a provider's bodies do is no JSON the kit
  // reads: its parameters are walked level by level, which such a body
  // would take past the stack.
  OJson parsed =
      decode::nests_deeper_than(body, decode::kOutsideNesting) ? OJson(nullptr) : OJson::parse(body, nullptr, false);
  if (parsed.is_discarded()) parsed = nullptr;
  req.credential = credential_of(shared.sheet.auth, req.headers, req.query, basic_password(shared, req.headers));
  if (parsed.is_object()) {
    auto found = shared.sheet.endpoint_for(req.method, req.path);
    if (found && found->endpoint->body_params) body_params(parsed, req.query);
  } else if (!body.empty() && is_form(req.headers)) {
    // A form body (Mixpanel's profile query, say) holds parameters too.
    auto found = shared.sheet.endpoint_for(req.method, req.path);
    if (found && found->endpoint->body_params) {
      for (auto& pair : decode_form(body)) req.query.push_back(std::move(pair));
    }
  }
  req.body = std::make_shared<const OJson>(std::move(parsed));
  return req;
}

}  // namespace tarvo_testkit::serve
