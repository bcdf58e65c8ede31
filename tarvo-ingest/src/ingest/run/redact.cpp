#include "ingest/run/redact.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/http/credentials.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/run/job.hpp"

namespace tarvo_ingest::run {

namespace {

using Json = nlohmann::ordered_json;

// Secrets shorter than this stay visible: hiding every "a" or "12" would
// ruin the text and hide nothing worth hiding.
constexpr std::size_t kShortest = 4;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encoded(std::string_view value, bool lower, bool plus_for_space) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string base64(std::string_view value, bool url_safe) {
  const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(value[k]); };
  for (; i + 2 < value.size(); i += 3) {
    std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  if (std::size_t left = value.size() - i; left > 0) {
    std::uint32_t n = byte(i) << 16;
    if (left == 2) n |= byte(i + 1) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (left == 2) out += alphabet[(n >> 6) & 63];
  }
  // Without padding: the padded text begins with the unpadded one, so both
  // are hidden and a text that cut the padding off is too.
  return out;
}

std::string json_escaped(std::string_view value) {
  std::string dumped = Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return dumped.substr(1, dumped.size() - 2);
}

// The value as written and as it appears once encoded by a URL, a JSON
// writer or base64; the forms that equal the value are left out.
void add_forms(std::string_view value, std::vector<std::string>& out) {
  out.emplace_back(value);
  auto add = [&](std::string form) {
    if (form.size() >= kShortest && std::find(out.begin(), out.end(), form) == out.end())
      out.push_back(std::move(form));
  };
  add(percent_encoded(value, false, false));
  add(percent_encoded(value, true, false));
  add(percent_encoded(value, false, true));
  add(json_escaped(value));
  if (value.find('/') != std::string_view::npos) {
    std::string slashes;
    for (char c : json_escaped(value)) {
      if (c == '/') slashes += '\\';
      slashes += c;
    }
    add(std::move(slashes));
  }
  add(base64(value, false));
  add(base64(value, true));
}

void replace_all(std::string& text, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, from)) {
    out.append(text, from, at - from);
    out += kRedacted;
    from = at + value.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string redact(std::string_view text, std::span<const std::string> values) {
  std::vector<std::string> forms;
  for (const auto& v : values) {
    if (v.size() >= kShortest) add_forms(v, forms);
  }
  // Longest first, so that a secret holding another is hidden whole before
  // the shorter one could cut it apart.
  std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& f : forms) replace_all(out, f);
  return out;
}

Redactor::Redactor(const Json& secrets, std::shared_ptr<oauth::Credentials> credentials)
    : credentials_(std::move(credentials)) {
  if (!secrets.is_object()) return;
  for (const auto& [name, value] : secrets.items()) {
    if (value.is_null()) continue;
    values_.push_back(value.is_string() ? value.get<std::string>()
                                        : value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

std::vector<std::string> Redactor::secrets() const {
  auto list = values_;
  if (credentials_) {
    // Read at every use: a token renewed during the run is hidden as well.
    for (auto& value : credentials_->secret_values()) list.push_back(std::move(value));
  }
  return list;
}

std::string Redactor::text(std::string_view text) const { return redact(text, secrets()); }

error::IngestError Redactor::error(error::IngestError error) const {
  auto list = secrets();
  error.message = redact(error.message, list);
  if (error.body) error.body = redact(*error.body, list);
  if (error.detail) error.detail = redact(*error.detail, list);
  return error;
}

namespace {

bool sign_in_kind(error::ErrorKind k) {
  return k == error::ErrorKind::Auth || k == error::ErrorKind::Credential || k == error::ErrorKind::Permission;
}

// One line per distinct text, naming its streams in result order; the groups
// in order of first appearance.
std::vector<std::string> grouped(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [stream, text] : pairs) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == text; });
    if (it == groups.end()) {
      groups.push_back({text, {stream}});
    } else {
      it->second.push_back(stream);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [text, streams] : groups) lines.push_back(fmt::format("{}: {}", fmt::join(streams, ", "), text));
  return lines;
}

}  // namespace

std::optional<error::IngestError> combined(std::span<const StreamResult> results) {
  std::vector<std::pair<std::string, const error::IngestError*>> failed;
  for (const auto& r : results) {
    if (r.error) failed.emplace_back(r.stream, &*r.error);
  }
  if (failed.empty()) return std::nullopt;
  auto first_where = [&](auto pred) -> const error::IngestError* {
    for (const auto& f : failed) {
      if (pred(f.second->kind)) return f.second;
    }
    return nullptr;
  };
  const error::IngestError* chosen = first_where(sign_in_kind);
  if (!chosen) chosen = first_where([](error::ErrorKind k) { return error::retryable(k); });
  if (!chosen) chosen = failed.front().second;

  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::pair<std::string, std::string>> details;
  for (const auto& [stream, e] : failed) {
    messages.emplace_back(stream, e->message);
    if (e->detail) details.emplace_back(stream, *e->detail);
  }
  error::IngestError out{chosen->kind, fmt::format("{}", fmt::join(grouped(messages), " "))};
  if (!details.empty()) out.detail = fmt::format("{}", fmt::join(grouped(details), "\n"));
  if (error::retryable(out.kind)) {
    // Only when every retryable failure may go on later does the whole run.
    out.later = std::all_of(failed.begin(), failed.end(),
                            [](const auto& f) { return !error::retryable(f.second->kind) || f.second->later; });
  }
  return out;
}

error::IngestError body_error(std::string_view name, const http::TransportFailure& failure) {
  return http::transport(fmt::format("{} stopped sending data", name), failure);
}

}  // namespace tarvo_ingest::run
