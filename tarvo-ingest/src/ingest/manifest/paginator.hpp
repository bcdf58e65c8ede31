// ingest/manifest/paginator.hpp: how a source's answers are split into pages.
//
//   paginators:
//     pages: {type: page, param: page, size_param: per_page, size: 100}
//   streams:
//     s: {paginator: pages}                                   # by name
//     t: {paginator: {type: cursor, token: "{{ response.next }}", params: {cursor: "{{ page.token }}"}}}
//
// A paginator is one of four kinds chosen by its `type` tag (anywhere in the
// map, or first in the list form). It is taken whole before it is decoded, so
// its errors stand at its own place. A reference is a name or a paginator
// written in place; a name is not looked up here. An inline paginator that
// does not decode reads only "data did not match any variant of untagged
// enum PaginatorRef".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/request_spec.hpp"

namespace tarvo_ingest::manifest {

// Where page parameters go: the query string or the JSON body.
enum class PageLocation : std::uint8_t { Query, Json };

struct PaginatorSpec {
  struct NextUrl {
    std::string from;  // template giving the next page's address
    bool same_path = false;
  };
  struct Cursor {
    std::string token;  // template giving the next cursor
    Ordered<std::string> params;
    Ordered<std::string> form;
    Ordered<std::string> json;
    std::optional<std::string> stop_when;
  };
  struct Page {
    std::string param;
    std::uint64_t start = 1;
    std::optional<std::string> size_param;
    std::optional<std::uint64_t> size;
    PageLocation location = PageLocation::Query;
    std::optional<std::string> stop_when;
  };
  struct Offset {
    std::string param;
    std::string limit_param;
    std::uint64_t limit = 0;
    PageLocation location = PageLocation::Query;
    std::optional<std::string> stop_when;
  };

  std::variant<NextUrl, Cursor, Page, Offset> kind{NextUrl{}};

  // "next_url", "cursor", "page" or "offset".
  std::string_view type_name() const;
};

struct PaginatorRef {
  std::variant<std::string, PaginatorSpec> value;

  // The name under `paginators`, or nullptr for a paginator written in place.
  const std::string* name() const { return std::get_if<std::string>(&value); }
  const PaginatorSpec* inline_spec() const { return std::get_if<PaginatorSpec>(&value); }
};

// A paginator under `paginators` (its kind named by text only).
const KindShape<PaginatorSpec>& decode_shape(decode::Tag<PaginatorSpec>);
// A paginator written in place, from the buffered value: its kind may also
// be named by its place (0 `next_url` ... 3 `offset`).
bool decode_inline_paginator(decode::Context& c, const decode::Node& n, PaginatorSpec& out);
const decode::Untagged<PaginatorRef>& decode_shape(decode::Tag<PaginatorRef>);
const decode::Enum<PageLocation>& decode_shape(decode::Tag<PageLocation>);

}  // namespace tarvo_ingest::manifest
