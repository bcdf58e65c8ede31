// Fuzz target: a warehouse cell's text through the MCP server's JSON reader,
// which must give the JSON library's own value of the text, numbers of the
// same sorts; and that value, and the text as a string, written by the
// server's writer as the library writes them, compact and indented; and the
// text as an engine answer body, read as the cleaned copy and library parse
// read it; and the piecewise readers and writers that go by the reader's
// rules: the check without building, a JSON text written again straight
// from the text, the warehouse answer written from a query answer's text
// and the list items read one at a time, each against the whole read.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/json_text.hpp"
#include "engine/mcp/query_data_tool.hpp"
#include "engine/mcp/results.hpp"
#include "engine/mcp/shaping.hpp"
#include "text/utf8.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }

bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_discarded()) return true;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto x = a.begin();
    for (auto y = b.begin(); y != b.end(); ++x, ++y) {
      if (x.key() != y.key() || !same(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return dump(a, -1) == dump(b, -1);
  return a == b;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  Json mine = tarvo_engine::mcp::read_json_text(input);
  Json theirs = Json::parse(input, nullptr, false);
  if (!same(mine, theirs)) std::abort();
  Json plain;
  if (tarvo_engine::mcp::read_plain_json_text(input, plain) && text::utf8_lossy(input) != input) std::abort();
  auto body = tarvo_engine::mcp::answer_value(input);
  std::string cleaned = text::utf8_lossy(input);
  Json cleaned_value = input.empty() ? Json() : Json::parse(cleaned, nullptr, false);
  if (body.has_value() == cleaned_value.is_discarded()) std::abort();
  if (body && !same(body->get(), cleaned_value)) std::abort();
  Json text = std::string(input);
  for (int indent : {-1, 2}) {
    if (decode::json_text(text, indent) != dump(text, indent)) std::abort();
    if (!theirs.is_discarded() && decode::json_text(theirs, indent) != dump(theirs, indent)) std::abort();
  }
  if (tarvo_engine::mcp::plain_json_text(input) != tarvo_engine::mcp::read_plain_json_text(input, plain)) std::abort();
  for (int indent : {-1, 2}) {
    std::string rewritten;
    if (tarvo_engine::mcp::append_plain_json_text(rewritten, input, indent, 4)) {
      std::string whole;
      decode::append_json_text(whole, mine, indent, 4);
      if (rewritten != whole) std::abort();
    }
  }
  for (std::uint64_t max_rows : {1u, 1000u}) {
    auto text = tarvo_engine::mcp::tools::warehouse_text(input, max_rows);
    if (!text) continue;
    if (!body) std::abort();
    auto result = tarvo_engine::mcp::query_data::local_query_result(body->get(), max_rows);
    if (*text != decode::json_text(tarvo_engine::mcp::tools::warehouse_answer(std::move(result), max_rows), 2))
      std::abort();
  }
  auto items = tarvo_engine::mcp::tools::ListItems::read(std::string(input));
  if (items.has_value() != body.has_value()) std::abort();
  if (items) {
    auto listed = tarvo_engine::mcp::tools::list(body->get());
    std::size_t at = 0;
    for (Json item; items->next(item); ++at) {
      if (at >= listed.size() || !same(item, listed[at])) std::abort();
    }
    if (at != listed.size()) std::abort();
  }
}
