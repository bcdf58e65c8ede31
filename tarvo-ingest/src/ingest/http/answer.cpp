#include "ingest/http/answer.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "text/case.hpp"
#include "text/html.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::http {

namespace {

std::uint64_t whole_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

void Counters::add_provider(std::chrono::steady_clock::time_point start) {
  provider_ms.fetch_add(whole_ms(start), std::memory_order_relaxed);
}

void Counters::add_write(std::chrono::steady_clock::time_point start) {
  write_ms.fetch_add(whole_ms(start), std::memory_order_relaxed);
}

std::string with_causes(const TransportFailure& failure) {
  std::string out = failure.text;
  for (const auto& c : failure.causes) out += ": " + c;
  return out;
}

error::IngestError transport(std::string_view text, const TransportFailure& failure) {
  error::IngestError e{error::ErrorKind::Transient, failure.kind == TransportFailure::Kind::Connect
                                                        ? fmt::format("{}. Check this Mac's internet connection.", text)
                                                        : fmt::format("{}.", text)};
  e.detail = with_causes(failure);
  return e;
}

std::string redact_url(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

nlohmann::ordered_json answer_headers(const Headers& headers) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, value] : headers) {
    if (!visible_ascii(value)) continue;
    std::string key = name;
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::size_t first = value.find_first_not_of(" \t");
    nlohmann::ordered_json v;
    // A value nested past any header's depth stays text: the rules that
    // read the headers copy them once a level.
    if (first != std::string::npos && (value[first] == '{' || value[first] == '[') &&
        !decode::nests_deeper_than(value, decode::kOutsideNesting)) {
      v = nlohmann::ordered_json::parse(value, nullptr, false);
      if (v.is_discarded()) v = value;
    } else {
      v = value;
    }
    out[key] = std::move(v);
  }
  return out;
}

std::string readable_body(std::string_view body, std::string_view content_type) {
  const std::string_view trimmed = text::trim_unicode(body);
  if (!decode::nests_deeper_than(trimmed, decode::kOutsideNesting)) {
    const auto value = nlohmann::ordered_json::parse(trimmed, nullptr, false);
    if (!value.is_discarded()) return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  const std::string type = text::ascii_lower(content_type);
  const bool html = type.find("html") != std::string::npos;
  const bool xml = !html && (type.find("xml") != std::string::npos || trimmed.starts_with("<?xml"));
  if (!html && !xml && !trimmed.starts_with('<')) return std::string(trimmed);
  // The page's lines joined by single spaces: an error is one line. An XML
  // document's elements each stand apart (S3's <Code>AccessDenied</Code>
  // <Message>…), where an HTML page's inline elements run on.
  const std::string page = text::decode_entities(xml ? text::xml_to_text(trimmed) : text::html_to_text(trimmed));
  std::string out;
  out.reserve(page.size());
  for (char c : page) {
    const bool blank = c == ' ' || (c >= '\t' && c <= '\r');
    if (!blank) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::optional<std::uint64_t> index_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

const nlohmann::ordered_json* at_path(const nlohmann::ordered_json& value, std::string_view path) {
  if (path.empty()) return &value;
  const nlohmann::ordered_json* cur = &value;
  std::size_t pos = 0;
  for (;;) {
    std::size_t dot = path.find('.', pos);
    std::string_view seg = path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (cur->is_array()) {
      auto i = index_text(seg);
      if (!i || *i >= cur->size()) return nullptr;
      cur = &(*cur)[static_cast<std::size_t>(*i)];
    } else if (cur->is_object()) {
      auto it = cur->find(std::string(seg));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return cur;
    pos = dot + 1;
  }
}

}  // namespace tarvo_ingest::http
