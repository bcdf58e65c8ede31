// engine/mcp/shaping.hpp: the small shaping steps many read tools share,
// over the JSON the engine client returns.
//
//   for (auto& m : tools::list(std::move(answer))) ...   // a bare array or {"data": [...]}
//   tools::named(sidebar, "projects", task["projectId"]); // {"id": 3, "title": "Launch"}
//   tools::time("2026-03-01T10:00:00+11:00");             // 2026-02-28 23:00 UTC
//   tools::first_line("Spring sale\nDetails...");         // "Spring sale"
//   tools::matches("meta", "Meta Ads", {});               // 2: at the start
//
// Pure functions: they send nothing, keep nothing and, apart from table_id,
// never fail; a value of an unexpected shape gives an empty result. Safe
// from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::mcp {
class PlainJsonElements;
}

namespace tarvo_engine::mcp::tools {

// The items of an engine list answer: the elements of a bare array, or of
// the array under `data` (the rest of the object dropped); empty for
// anything else.
std::vector<nlohmann::ordered_json> list(nlohmann::ordered_json answer);

// The same items read from the answer's text one at a time, so that a large
// list is never held whole, read: the body is checked whole first, so one
// that does not read fails (answer_value's error text) before any item. A
// body the plain JSON reader leaves to the library is read whole after all.
//
//   auto items = ListItems::read(std::move(body));
//   for (Json item; items->next(item);) ...
class ListItems {
 public:
  static std::expected<ListItems, std::string> read(std::string body);
  ~ListItems();
  ListItems(ListItems&&) noexcept;
  ListItems& operator=(ListItems&&) noexcept;

  // The next item into `item`; false after the last.
  bool next(nlohmann::ordered_json& item);

 private:
  ListItems();
  std::unique_ptr<std::string> body_;
  std::unique_ptr<PlainJsonElements> elements_;
  std::vector<nlohmann::ordered_json> whole_;
  std::size_t at_ = 0;
};

// Equality that keeps the sort of a number: 7, -7 and 7.0 are three sorts,
// so 7 is not 7.0 (the JSON library's own == says they are). Texts compare
// by bytes, arrays element by element, objects key by key in any order.
bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// A reference to an item listed under `key` of `answer`: {"id", "title"}
// for the first item whose `id` is json_equal to `id`, {"id"} alone when
// none is, null when `id` is null.
nlohmann::ordered_json named(const nlohmann::ordered_json& answer, std::string_view key,
                             const nlohmann::ordered_json& id);

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// An RFC 3339 date-time text as the instant in UTC; nothing for any other
// value. The offset is applied, the fraction of a second kept.
std::optional<Instant> time(const nlohmann::ordered_json& value);

// The first line (up to the first line feed, a carriage return before it
// dropped), trimmed of Unicode white space and cut to 300 characters, the
// last of them "…" when cut.
std::string first_line(std::string_view text);

// The number of Unicode characters of a UTF-8 text; each byte that begins
// no valid character counts as one.
std::size_t char_count(std::string_view text);

// The lower case of a text by the full Unicode mapping.
std::string lower(std::string_view text);

// The schema (`raw` or `models`) and the name of a table id; else "A table
// id is raw.<table> or models.<view>, not {}.".
std::expected<std::pair<std::string_view, std::string_view>, std::string> table_id(std::string_view id);

// How well an item matches a search: 2 when its main text starts with the
// query, 1 when the main text or one of the others contains it, nothing
// when none does; 1 with no query. Case is ignored by the full Unicode
// mapping; the query is one substring, its blanks kept.
std::optional<std::uint8_t> matches(const std::optional<std::string>& query, std::string_view text,
                                    std::span<const std::string> others);

// A query lowered once, to weigh many items by as `matches` does.
class Matcher {
 public:
  explicit Matcher(const std::optional<std::string>& query);
  // `matches` of the main text alone.
  std::optional<std::uint8_t> rank(std::string_view text) const;
  // Whether the text holds the query; true with no query.
  bool within(std::string_view text) const;

 private:
  std::optional<std::size_t> find_in(std::string_view text) const;

  std::optional<std::string> lowered_;
  bool ascii_ = true;
};

// One text field of every connector in the catalogue by connector id; a
// later entry with the same id wins, entries without a text id or field
// are skipped.
std::unordered_map<std::string, std::string> catalog_field(std::span<const nlohmann::ordered_json> items,
                                                           std::string_view field);

}  // namespace tarvo_engine::mcp::tools
