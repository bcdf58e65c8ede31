// Fuzz target: a record's list completed with the further pages a provider
// gives out for it (`run::complete_inner_pages`). The input's first byte
// picks the stream's pages (a GraphQL connection, or a plain list with a
// next token); the rest, parts apart by NUL bytes, is the record and then
// each page's answer as the provider sent it (an answer that is not JSON
// reads as null, as does every page after the last given). The read ends;
// the record keeps every field but its list, and its list is the items it
// held followed by the items of each page answered, in order; a failure
// has its sentence.
#include "fuzz/target.hpp"

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ingest/manifest/manifest.hpp"
#include "ingest/run/inner_pages.hpp"
#include "ingest/template/templates.hpp"

namespace {

namespace run = tarvo_ingest::run;
namespace manifest = tarvo_ingest::manifest;
using Json = nlohmann::ordered_json;

struct Pages {
  const char* yaml;
  const char* list;   // the record's list, as a JSON pointer
  const char* items;  // a page's items, as a JSON pointer
};

constexpr Pages kPages[] = {
    {"{list: items.edges, token: \"{{ record.items.pageInfo.endCursor if record.items.pageInfo.hasNextPage else '' "
     "}}\", request: {method: POST, url: /graphql, json: {variables: {id: '{{ record.id }}', after: '{{ page.token "
     "}}'}}}, items: data.node.items.edges, next: \"{{ response.data.node.items.pageInfo.endCursor if "
     "response.data.node.items.pageInfo.hasNextPage else '' }}\"}",
     "/items/edges", "/data/node/items/edges"},
    {"{list: lines, token: '{{ record.more }}', request: {url: '/v1/lines?after={{ page.token }}'}, items: data, "
     "next: '{{ response.more }}'}",
     "/lines", "/data"},
};

const manifest::Manifest& stream_manifest(std::size_t which) {
  static const std::vector<manifest::Manifest> read = [] {
    std::vector<manifest::Manifest> out;
    for (const Pages& p : kPages) {
      std::string yaml =
          "connector: shop\nversion: 1\ndisplay_name: Shop\nsetup: {sections: [], fields: []}\nstreams:\n  s: "
          "{display_name: S, fetch_method: cursor_rest, output: {schema: s}, "
          "request: {url: /v1/s}, inner_pages: " +
          std::string(p.yaml) + "}\n";
      auto m = manifest::Manifest::parse(yaml);
      if (!m || !m->streams.front().second.inner_pages) std::abort();
      out.push_back(std::move(*m));
    }
    return out;
  }();
  return read[which];
}

std::vector<std::string_view> parts_of(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto nul = s.find('\0');
    out.push_back(s.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    s.remove_prefix(nul + 1);
  }
}

Json read_or_null(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  static const tarvo_ingest::template_::Templates templates;
  if (input.empty()) return;
  const std::size_t which = static_cast<unsigned char>(input[0]) % std::size(kPages);
  const Pages& pages = kPages[which];
  const auto& spec = *stream_manifest(which).streams.front().second.inner_pages;
  auto parts = parts_of(input.substr(1));
  Json record = read_or_null(parts[0]);
  const Json before = record;
  std::deque<Json> answers;
  for (std::size_t i = 1; i < parts.size(); ++i) answers.push_back(read_or_null(parts[i]));
  std::vector<Json> answered;
  std::vector<std::string> warnings;
  run::InnerPagesIo pages_io{
      .display_name = "Shop",
      .templates = templates,
      .send = [&](const Json&,
                  Json& body) -> boost::asio::awaitable<std::expected<run::Held, tarvo_ingest::error::IngestError>> {
        // More asks than pages given would be a read that does not end.
        if (answered.size() > answers.size()) std::abort();
        body = answered.size() < answers.size() ? answers[answered.size()] : Json(nullptr);
        answered.push_back(body);
        co_return run::Held{};
      },
      .warn = [&](std::string text) { warnings.push_back(std::move(text)); },
  };
  std::optional<std::expected<void, tarvo_ingest::error::IngestError>> done;
  // The read holds its arguments by reference until it ends.
  const Json context = Json::object();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run::complete_inner_pages(pages_io, record, spec, context),
                        [&](std::exception_ptr e, std::expected<void, tarvo_ingest::error::IngestError> r) {
                          if (e) std::abort();  // a reader's fault is an error, never a throw
                          done = std::move(r);
                        });
  io.run();
  if (!done) std::abort();
  if (!*done && done->error().message.empty()) std::abort();
  for (const std::string& w : warnings)
    if (w.empty()) std::abort();
  if (answered.empty()) {
    if (record != before) std::abort();  // nothing asked, nothing changed
    return;
  }
  // Only the list grew: each page's items after those the record held.
  const Json::json_pointer list_at(pages.list);
  const Json::json_pointer items_at(pages.items);
  if (!before.contains(list_at) || !record.contains(list_at)) std::abort();
  Json expected = before.at(list_at);
  for (const Json& page : answered) {
    if (!page.is_object() && !page.is_array()) break;
    if (!page.contains(items_at) || !page.at(items_at).is_array()) break;
    for (const Json& item : page.at(items_at)) expected.push_back(item);
  }
  if (record.at(list_at) != expected) std::abort();
  Json rest = record;
  Json rest_before = before;
  rest.at(list_at) = nullptr;
  rest_before.at(list_at) = nullptr;
  if (rest != rest_before) std::abort();
}
