#include "engine/mcp/writes/cards.hpp"

#include <cstddef>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/args.hpp"
#include "engine/mcp/query_data_ref.hpp"
#include "engine/mcp/writes/json_reads.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::writes {

using namespace reads;

namespace {

using Json = nlohmann::ordered_json;

std::expected<void, std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

bool blank(std::string_view text) { return text::trim_unicode(text).empty(); }

std::string not_found(std::string_view id) { return fmt::format("No card with id \"{}\" found in report.", id); }

// Two cards of one id could not be told apart: an update would change the
// first of them and a removal take out both.
std::string id_taken(std::string_view id) {
  return fmt::format("Another card already has the id \"{}\". Give each card an id of its own.", id);
}

// The id normalize_card keeps: a text that is not blank.
const std::string* own_id(const Json& card) {
  const auto* id = card.is_object() ? text_member(card, "id") : nullptr;
  return id && !blank(*id) ? id : nullptr;
}

// A generated id is the time and the card's position, which a card made in
// the same millisecond at that position (one removed and one added in its
// place, say) already holds; the first free suffix sets it apart.
void set_apart(Json& card, const std::set<std::string, std::less<>>& taken) {
  const std::string made = card["id"].get<std::string>();
  for (std::uint64_t n = 2; taken.contains(card["id"].get_ref<const std::string&>()); ++n) {
    card["id"] = fmt::format("{}-{}", made, n);
  }
}

// The text ids of the cards, but for the one at `skip`.
std::set<std::string, std::less<>> ids_of(const Json& cards,
                                          std::size_t skip = std::numeric_limits<std::size_t>::max()) {
  std::set<std::string, std::less<>> ids;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto* id = i == skip || !cards[i].is_object() ? nullptr : text_member(cards[i], "id");
    if (id) ids.insert(*id);
  }
  return ids;
}

// Moves the member `key` to the end and the card's last member into its
// place, so that erasing it leaves the other members where a swap-remove
// would.
void move_to_end(Json& card, std::string_view key) {
  auto at = card.find(key);
  if (at == card.end() || std::next(at) == card.end()) return;
  Json reordered = Json::object();
  auto back = std::prev(card.end());
  for (auto it = card.begin(); it != card.end(); ++it) {
    if (it == back) continue;
    if (it == at) {
      reordered[back.key()] = *back;
    } else {
      reordered[it.key()] = *it;
    }
  }
  reordered[at.key()] = *at;
  card = std::move(reordered);
}

std::uint64_t milliseconds_now(const WallClock& clock) {
  auto now = clock ? clock() : std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The name of a card in messages: its title when that is a text that is not
// blank (untrimmed), else its id when that is a text, else "Untitled Chart".
std::string card_label(const Json& card) {
  if (const auto* title = text_member(card, "title"); title && !blank(*title)) return *title;
  if (const auto* id = text_member(card, "id")) return *id;
  return "Untitled Chart";
}

// Whether the SQL closes a parenthesis it never opened, read outside string
// literals ('…', E'…' with backslash escapes, $tag$…$tag$), quoted names
// ("…") and comments (-- to the line's end, nesting /* */), as DuckDB's
// scanner reads them: a quote or dollar that continues a name starts nothing.
bool closes_unopened_parenthesis(std::string_view sql) {
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  auto name_char = [&](char c) { return word_char(c) || c == '$'; };
  const std::size_t n = sql.size();
  std::size_t i = 0;
  long depth = 0;
  auto skip_quoted = [&](char quote, bool backslashes) {
    for (++i; i < n; ++i) {
      if (backslashes && sql[i] == '\\') {
        ++i;
      } else if (sql[i] == quote) {
        if (i + 1 < n && sql[i + 1] == quote) {
          ++i;
        } else {
          ++i;
          return;
        }
      }
    }
  };
  while (i < n) {
    char c = sql[i];
    char next = i + 1 < n ? sql[i + 1] : '\0';
    if (c == '-' && next == '-') {
      i = sql.find_first_of("\r\n", i);
      if (i == std::string_view::npos) return false;
    } else if (c == '/' && next == '*') {
      int level = 1;
      for (i += 2; i < n && level > 0;) {
        if (sql.compare(i, 2, "/*") == 0) {
          ++level;
          i += 2;
        } else if (sql.compare(i, 2, "*/") == 0) {
          --level;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == '\'') {
      bool escaped = i > 0 && (sql[i - 1] == 'e' || sql[i - 1] == 'E') && (i == 1 || !name_char(sql[i - 2]));
      skip_quoted('\'', escaped);
    } else if (c == '"') {
      skip_quoted('"', false);
    } else if (c == '$' && (i == 0 || !name_char(sql[i - 1]))) {
      std::size_t end = i + 1;
      while (end < n && word_char(sql[end]) && !(end == i + 1 && sql[end] >= '0' && sql[end] <= '9')) ++end;
      if (end < n && sql[end] == '$') {
        std::string_view tag = sql.substr(i, end - i + 1);
        auto close = sql.find(tag, end + 1);
        if (close == std::string_view::npos) return false;
        i = close + tag.size();
      } else {
        ++i;
      }
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth < 0) return true;
      ++i;
    }
  }
  return false;
}

// Probes the SQL through the engine when `send`, else makes only the checks
// that need none.
boost::asio::awaitable<std::expected<void, std::string>> check_sql(const EngineClient& client, bool send,
                                                                   std::string label, std::string sql) {
  if (send) co_return co_await validate_card_sql(client, std::move(label), std::move(sql));
  auto probe = card_probe(label, sql);
  if (!probe) co_return refuse(std::move(probe.error()));
  co_return std::expected<void, std::string>();
}

}  // namespace

const std::vector<std::string>& card_kinds() {
  static const std::vector<std::string> kinds = {"kpi_row", "chart", "breakdown_table", "markdown_note",
                                                 "custom_module"};
  return kinds;
}

std::expected<JsonValue, std::string> normalize_card(JsonValue value, std::uint64_t position, const WallClock& clock) {
  Json card = std::move(value.get());
  if (!card.is_object()) return std::unexpected(std::string("Each card must be a JSON object."));
  if (const auto* id = text_member(card, "id"); !id || blank(*id)) {
    card["id"] = fmt::format("card-{}-{}", milliseconds_now(clock), position);
  }
  if (!card.contains("kind")) card["kind"] = "chart";
  Json& kind = card["kind"];
  std::string trimmed = kind.is_string() ? std::string(text::trim_unicode(kind.get_ref<const std::string&>())) : "";
  bool known = false;
  for (const auto& k : card_kinds()) known = known || k == trimmed;
  if (!known) {
    return std::unexpected(
        fmt::format("Invalid card kind \"{}\". Expected one of: {}.", trimmed, fmt::join(card_kinds(), ", ")));
  }
  // The later checks compare the kind exactly, so it is kept as it passed.
  kind = trimmed;
  if (!card.contains("span")) {
    card["span"] = 6;
  } else {
    const Json& span = card["span"];
    bool whole = span.is_number_integer() &&
                 !(span.is_number_unsigned() &&
                   span.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!whole) return std::unexpected(std::string("Card `span` must be an integer between 1 and 12."));
    auto number = span.get<std::int64_t>();
    if (number < 1 || number > 12) {
      return std::unexpected(fmt::format("Card `span` must be between 1 and 12, got {}.", number));
    }
  }
  move_to_end(card, card.contains("query_ref") ? "query_ref" : "queryRef");
  if (auto resolved = query_data::decode_query_ref(card); !resolved) return std::unexpected(resolved.error());
  if (!card.contains("title")) card["title"] = "Untitled Chart";
  return JsonValue(std::move(card));
}

std::expected<CardEdits, std::string> read_card_edits(const JsonValue& arguments) {
  const Json& args = arguments.get();
  CardEdits edits;
  if (const Json* add = member(args, "add_card")) edits.add = JsonValue(*add);
  if (const Json* update = member(args, "update_card")) edits.update = JsonValue(*update);
  auto remove = tools::Args(args).str("remove_card_id");
  if (!remove) return std::unexpected(remove.error());
  edits.remove = std::move(*remove);
  const Json* reorder = member(args, "reorder_card_ids");
  if (reorder && !reorder->is_null()) {
    if (!reorder->is_array())
      return std::unexpected(std::string("reorder_card_ids must be an array of card id strings."));
    std::vector<std::string> ids;
    for (const auto& id : *reorder) {
      if (!id.is_string() || blank(id.get_ref<const std::string&>())) {
        return std::unexpected(std::string("reorder_card_ids must be an array of non-empty card id strings."));
      }
      ids.emplace_back(text::trim_unicode(id.get_ref<const std::string&>()));
    }
    edits.reorder = std::move(ids);
  }
  return edits;
}

std::expected<void, std::string> apply_card_edits(JsonValue& configuration, const CardEdits& edits,
                                                  const WallClock& clock) {
  Json& config = configuration.get();
  if (!config.is_object()) config = Json::object();
  if (!config.contains("cards") || !config["cards"].is_array()) config["cards"] = Json::array();
  Json& cards = config["cards"];
  auto has_id = [](const Json& card, std::string_view id) {
    const auto* own = text_member(card, "id");
    return own && *own == id;
  };
  if (edits.remove) {
    bool any = false;
    for (const auto& card : cards) any = any || has_id(card, *edits.remove);
    if (!any) return refuse(not_found(*edits.remove));
    Json kept = Json::array();
    for (auto& card : cards) {
      if (!has_id(card, *edits.remove)) kept.push_back(std::move(card));
    }
    cards = std::move(kept);
  }
  if (edits.update) {
    const Json& update = edits.update->get();
    if (!update.is_object()) return refuse("update_card must be a JSON object.");
    const Json* id = update.contains("id") ? member(update, "id") : member(update, "card_id");
    if (!id || !id->is_string() || blank(id->get_ref<const std::string&>())) {
      return refuse("update_card requires an `id` (or `card_id`) field.");
    }
    std::string wanted(text::trim_unicode(id->get_ref<const std::string&>()));
    std::size_t at = 0;
    while (at < cards.size() && !has_id(cards[at], wanted)) ++at;
    if (at == cards.size()) return refuse(not_found(wanted));
    Json merged = cards[at];
    for (const auto& [key, value] : update.items()) {
      if (key != "card_id") merged[key] = value;
    }
    auto normalized = normalize_card(JsonValue(std::move(merged)), at, clock);
    if (!normalized) return refuse(std::move(normalized.error()));
    // Only a rename can take another card's id; a report stored with two
    // cards of one id can still have the first changed.
    const std::string& renamed = normalized->get()["id"].get_ref<const std::string&>();
    if (renamed != wanted && ids_of(cards, at).contains(renamed)) return refuse(id_taken(renamed));
    cards[at] = std::move(normalized->get());
  }
  if (edits.add) {
    bool generated = !own_id(edits.add->get());
    auto normalized = normalize_card(*edits.add, cards.size(), clock);
    if (!normalized) return refuse(std::move(normalized.error()));
    Json& card = normalized->get();
    auto taken = ids_of(cards);
    if (generated) {
      set_apart(card, taken);
    } else if (const auto& id = card["id"].get_ref<const std::string&>(); taken.contains(id)) {
      return refuse(id_taken(id));
    }
    cards.push_back(std::move(card));
  }
  if (edits.reorder && !edits.reorder->empty()) {
    std::set<std::string_view> seen;
    for (const auto& id : *edits.reorder) {
      if (!seen.insert(id).second) return refuse(fmt::format("Duplicate card id \"{}\" in reorder_card_ids.", id));
      bool found = false;
      for (const auto& card : cards) found = found || has_id(card, id);
      if (!found) return refuse(not_found(id));
    }
    std::vector<bool> taken(cards.size(), false);
    Json ordered = Json::array();
    for (const auto& id : *edits.reorder) {
      for (std::size_t i = 0; i < cards.size(); ++i) {
        if (!taken[i] && has_id(cards[i], id)) {
          taken[i] = true;
          ordered.push_back(std::move(cards[i]));
          break;
        }
      }
    }
    for (std::size_t i = 0; i < cards.size(); ++i) {
      if (!taken[i]) ordered.push_back(std::move(cards[i]));
    }
    cards = std::move(ordered);
  }
  return {};
}

std::expected<void, std::string> normalize_cards(JsonValue& configuration, const WallClock& clock) {
  Json& config = configuration.get();
  if (!config.is_object()) return {};
  auto it = config.find("cards");
  if (it == config.end() || !it->is_array()) return {};
  // Every id a card brings, so that no id made for another card takes one.
  std::set<std::string, std::less<>> taken;
  for (const auto& card : *it) {
    if (const auto* id = own_id(card)) taken.insert(*id);
  }
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const auto* own = own_id((*it)[i]);
    if (own && !seen.insert(*own).second) return refuse(id_taken(*own));
    bool generated = own == nullptr;
    auto card = normalize_card(JsonValue(std::move((*it)[i])), i, clock);
    if (!card) return std::unexpected(std::move(card.error()));
    if (generated) {
      set_apart(card->get(), taken);
      taken.insert(card->get()["id"].get<std::string>());
    }
    (*it)[i] = std::move(card->get());
  }
  return {};
}

std::expected<void, std::string> edit_cards(JsonValue& configuration, const JsonValue& arguments,
                                            const WallClock& clock) {
  auto edits = read_card_edits(arguments);
  if (!edits) return std::unexpected(std::move(edits.error()));
  if (!edits->any()) return {};
  return apply_card_edits(configuration, *edits, clock);
}

std::expected<JsonValue, std::string> config_change(const JsonValue& arguments, std::string_view name_key,
                                                    JsonValue configuration) {
  Json body = Json::object();
  for (std::string_view key : {name_key, std::string_view("description")}) {
    const Json* v = member(arguments.get(), key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::unexpected(fmt::format("{} must be a string.", key));
    body[std::string(key)] = *v;
  }
  body["config"] = std::move(configuration.get());
  return JsonValue(std::move(body));
}

std::vector<bool> cards_to_probe(const JsonValue& stored, const JsonValue& configuration, bool replaced) {
  const Json* cards = member(configuration.get(), "cards");
  if (!cards || !cards->is_array()) return {};
  std::vector<bool> probe(cards->size(), true);
  if (replaced) return probe;
  const Json* before = member(stored.get(), "cards");
  if (!before || !before->is_array()) return probe;
  std::vector<bool> matched(before->size(), false);
  for (std::size_t i = 0; i < cards->size(); ++i) {
    for (std::size_t j = 0; j < before->size(); ++j) {
      if (!matched[j] && (*before)[j] == (*cards)[i]) {
        matched[j] = true;
        probe[i] = false;
        break;
      }
    }
  }
  return probe;
}

std::expected<std::string, std::string> card_probe(std::string_view label, std::string_view sql) {
  std::string_view cleaned = text::trim_unicode(sql);
  while (cleaned.ends_with(';')) cleaned.remove_suffix(1);
  cleaned = text::trim_unicode(cleaned);
  if (cleaned.empty()) return std::unexpected(fmt::format("Card \"{}\" has empty SQL.", label));
  if (closes_unopened_parenthesis(cleaned)) {
    return std::unexpected(
        fmt::format("Card \"{}\" SQL validation failed: it closes a parenthesis it never opened.", label));
  }
  return fmt::format("SELECT * FROM (\n{}\n) AS __tarvo_validate LIMIT 0", cleaned);
}

boost::asio::awaitable<std::expected<void, std::string>> validate_card_sql(EngineClient client, std::string label,
                                                                           std::string sql) {
  auto probe = card_probe(label, sql);
  if (!probe) co_return refuse(std::move(probe.error()));
  Json body = Json::object();
  body["sql"] = std::move(*probe);
  body["limit"] = 0;
  auto answer = co_await client.post("/v1/query", JsonValue(std::move(body)));
  if (!answer) co_return refuse(fmt::format("Card \"{}\" SQL validation failed: {}", label, answer.error().message));
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, std::string>> check_cards(EngineClient client, JsonValue configuration,
                                                                     std::optional<std::vector<bool>> probe) {
  const Json* cards = member(configuration.get(), "cards");
  if (!cards || !cards->is_array()) co_return std::expected<void, std::string>();
  for (std::size_t i = 0; i < cards->size(); ++i) {
    const Json& card = (*cards)[i];
    if (!card.is_object()) co_return refuse(fmt::format("Card at index {} must be a JSON object.", i));
    std::string label = card_label(card);
    if (const auto* kind = text_member(card, "kind")) {
      bool known = false;
      for (const auto& k : card_kinds()) known = known || k == *kind;
      if (!known) {
        co_return refuse(fmt::format("Card \"{}\" has invalid kind \"{}\". Expected one of: {}.", label, *kind,
                                     fmt::join(card_kinds(), ", ")));
      }
    }
    bool send = !probe || i >= probe->size() || (*probe)[i];
    if (const Json* spec = member(card, "querySpec"); spec && spec->is_object()) {
      const auto* analysis = text_member(*spec, "analysisType");
      bool sql_type = analysis && *analysis == "sql";
      const auto* sql = text_member(*spec, "customSql");
      if (!sql) sql = text_member(*spec, "sql");
      if (sql && (!blank(*sql) || sql_type)) {
        if (auto checked = co_await check_sql(client, send, label, *sql); !checked) co_return checked;
      } else if (!sql && sql_type) {
        co_return refuse(fmt::format(
            "Card \"{}\" uses analysisType \"sql\" but is missing `querySpec.customSql` (or `querySpec.sql`).", label));
      }
    }
    const Json* module = member(card, "customModule");
    const Json* queries = module && module->is_object() ? member(*module, "queries") : nullptr;
    if (!queries || !queries->is_array()) continue;
    for (const auto& query : *queries) {
      const auto* sql = text_member(query, "sql");
      if (!sql || blank(*sql)) continue;
      const auto* name = text_member(query, "name");
      auto query_label = fmt::format("{} ({})", label, name ? *name : std::string("query"));
      if (auto checked = co_await check_sql(client, send, std::move(query_label), *sql); !checked) co_return checked;
    }
  }
  co_return std::expected<void, std::string>();
}

}  // namespace tarvo_engine::mcp::writes
