// engine/mcp/writes/cards.hpp: the cards of saved reports and chat
// dashboards: completing one card, the card-by-card edits, and the checks a
// card list passes before it is stored.
//
//   auto card = normalize_card(JsonValue(raw), 0);          // id, kind, span, title; its query_ref resolved
//   auto edits = read_card_edits(arguments);                // add_card, update_card, remove_card_id, reorder_card_ids
//   if (edits->any()) apply_card_edits(config, *edits);     // remove, update, add, reorder
//   auto probes = cards_to_probe(stored, config, false);    // a rename sends no probe
//   auto checked = co_await check_cards(client, config, probes);
//
// Every error is the tool's sentence. All but the last two are pure and
// safe from any thread; check_cards and validate_card_sql await one engine
// request after another on the caller's task and keep nothing.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "contracts/json_value.hpp"
#include "engine/mcp/client.hpp"

namespace tarvo_engine::mcp::writes {

using tarvo_contracts::JsonValue;

// The time a generated card id carries; the system clock when empty.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// kpi_row, chart, breakdown_table, markdown_note, custom_module: the order
// in which the kind errors list them.
const std::vector<std::string>& card_kinds();

// The card completed: an id "card-<ms>-<position>" unless it has a text one
// that is not blank, `kind` "chart" when absent and written back trimmed,
// `span` 6 when absent, its `query_ref` (else `queryRef`) taken out and
// resolved, `title` "Untitled Chart" when absent. A member set anew keeps
// its place, an added one goes last, and the taken-out reference's place
// goes to the card's last member.
std::expected<JsonValue, std::string> normalize_card(JsonValue card, std::uint64_t position,
                                                     const WallClock& clock = {});

// The single-card edits of an update, each given or not.
struct CardEdits {
  std::optional<JsonValue> add;                     // add_card, whatever it holds (null included)
  std::optional<JsonValue> update;                  // update_card, likewise
  std::optional<std::string> remove;                // remove_card_id, untrimmed
  std::optional<std::vector<std::string>> reorder;  // reorder_card_ids, trimmed; empty is given
  bool any() const { return add || update || remove || reorder; }
};

// The four edits read from a call's arguments, in that order. Errors:
// "remove_card_id must be a string.", "reorder_card_ids must be an array of
// card id strings." and "reorder_card_ids must be an array of non-empty card
// id strings.".
std::expected<CardEdits, std::string> read_card_edits(const JsonValue& arguments);

// Applies remove, update, add and reorder to the configuration's `cards`,
// making the configuration an object and `cards` an array first. A card
// added with, or renamed to, the id of another card is refused ("Another
// card already has the id \"{}\". Give each card an id of its own."); an id
// made for an added card that another card holds gets the first free "-<n>"
// suffix from 2. On an error the configuration may be partly changed: the
// caller drops it.
std::expected<void, std::string> apply_card_edits(JsonValue& configuration, const CardEdits& edits,
                                                  const WallClock& clock = {});

// Completes each card of the configuration's `cards` array, when it has
// one, with its position; the first refusal ends the walk. A card whose id
// an earlier card has is refused as apply_card_edits refuses it, and an id
// made for a card never takes one that another card brings.
std::expected<void, std::string> normalize_cards(JsonValue& configuration, const WallClock& clock = {});

// Reads the call's four card edits and, when any is given, applies them.
std::expected<void, std::string> edit_cards(JsonValue& configuration, const JsonValue& arguments,
                                            const WallClock& clock = {});

// The body of a change of a report (`name_key` "name") or a presentation
// ("title"): that key and `description` when the call gives them as texts,
// then the configuration; "{} must be a string." for another type.
std::expected<JsonValue, std::string> config_change(const JsonValue& arguments, std::string_view name_key,
                                                    JsonValue configuration);

// Which cards of `configuration` a check sends to the engine, by position:
// every card when the call replaced the configuration or its card list,
// otherwise only those that are not, by value, a card of `stored` (each
// stored card stands for one). Cards a call only keeps, moves or removes
// around are not probed again, so one stale stored card does not block a
// rename; they still pass the checks that need no engine.
std::vector<bool> cards_to_probe(const JsonValue& stored, const JsonValue& configuration, bool replaced);

// The query that probes a card's SQL: the SQL without white space and
// closing semicolons at its ends, on lines of its own inside
// "SELECT * FROM (…) AS __tarvo_validate LIMIT 0", so that a closing `--`
// comment ends before the wrapper does. Refuses SQL that is empty once
// cleaned ("Card \"{}\" has empty SQL.") and SQL that closes a parenthesis
// it never opened outside quotes and comments, which would end the wrapper
// early.
std::expected<std::string, std::string> card_probe(std::string_view label, std::string_view sql);

// Runs the probe through POST /v1/query with {"sql", "limit": 0}; a failed
// request gives "Card \"{}\" SQL validation failed: {}" with its message.
boost::asio::awaitable<std::expected<void, std::string>> validate_card_sql(EngineClient client, std::string label,
                                                                           std::string sql);

// Checks a configuration's cards in order, the first failure ending the
// walk: each is an object, its text kind is one of the five exactly, and the
// SQL of its querySpec and of its custom module's queries is probed (for
// the cards `probe` marks; all when it is none, and a card past its end).
// A configuration without a `cards` array passes untouched.
boost::asio::awaitable<std::expected<void, std::string>> check_cards(EngineClient client, JsonValue configuration,
                                                                     std::optional<std::vector<bool>> probe = {});

}  // namespace tarvo_engine::mcp::writes
