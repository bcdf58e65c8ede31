// testkit/download_path.hpp: the file numbers of the kit's download URLs.
//
//   download_number("https://files.acme.test/bulk/{n}.jsonl", "/bulk/3.jsonl");   // 3
//   download_number("/bulk/{n}.jsonl", "/bulk/-3.jsonl");                        // none
//   plus_number("+12");                                                          // 12
//
// Bulk results, report files and exports are fetched at the path of a
// sheet's URL template with a file number in place of "{n}"; whatever host
// the request named, only the path counts. Pure functions.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo_testkit {

// An unsigned 64-bit decimal with an optional leading "+", digits only, no
// overflow.
std::optional<std::uint64_t> plus_number(std::string_view text);

// The path part of a URL template (from the first "/" after "://"; the
// whole text without "://") split at its first "{n}": a request path that
// starts with the text before it and ends with the text after it, with a
// `plus_number` between, gives that number.
std::optional<std::uint64_t> download_number(std::string_view url_template, std::string_view path);

}  // namespace tarvo_testkit
