// ingest/destination/prepare.hpp: one pending row made ready to send (its
// user transforms applied, its required fields checked, its row template
// rendered) and a batch of ready rows made into one request body.
//
//   auto row = deliver::ready(object, shape, settings, templates, context, pending);
//   if (auto* why = std::get_if<std::string>(&row)) skipped[*why] += 1;  // "missing Email"
//   auto body = deliver::request_body(shape.body, base, values, mapped_fields);
//
// A rendered row carries two marks until its place in the request and the
// id its lookup found replace them. Pure computation on JSON values: no I/O,
// no locks; any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/destination/bookkeeping.hpp"
#include "ingest/destination/file/objects.hpp"
#include "ingest/destination/rows.hpp"
#include "ingest/destination/sync.hpp"
#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::destination::deliver {

using Json = nlohmann::ordered_json;

// Reserved texts a rendered row holds until its request replaces them.
inline const std::string POSITION_MARK = std::string("\0tarvo:position", 15);
inline const std::string LOOKUP_MARK = std::string("\0tarvo:lookup", 13);

struct ReadyRow {
  std::int64_t n = 0;
  std::string key;
  std::string hash;
  JsonValue payload;  // after the sync's own transforms
  std::vector<std::string> left_out;
  JsonValue value;         // the rendered row
  std::uint64_t size = 0;  // bytes of `value` as compact JSON
  // `value` as compact JSON, kept while it holds no mark to replace.
  std::shared_ptr<const std::string> text;
};

// What of a ready row a delivery holds from its page being made ready until
// its outcome is recorded: the rendered row once, as its compact text where
// it keeps one and nothing reads the value itself (`needs_value`), and the
// payload only where the run reads or records it (`needs_payload`).
ReadyRow kept_for_sending(ReadyRow row, bool needs_value, bool needs_payload);
// A ready row's rendered value, read back from its text where the row keeps
// only that.
Json rendered_value(const ReadyRow& row);

// Reason texts to how many rows or values they concern, ordered by text.
using Counts = std::map<std::string, std::uint64_t>;

std::expected<Json, error::IngestError> render_node(const Json& node, const Json& payload, bool send_nulls,
                                                    const Json* null_as, const Ordered<sync::MappedValue>* mapping,
                                                    const template_::Templates& templates, const Json& context);
std::expected<Json, error::IngestError> build(const Json& node, const Json& payload, bool send_nulls,
                                              const Json* null_as, const template_::Templates& templates,
                                              const Json& context);

// A ready row, or the reason it is not sent ("missing Email",
// "could not build the row: ...").
std::variant<ReadyRow, std::string> ready(const ObjectSpec& object, const ObjectShape& shape,
                                          const sync::SyncSettings& settings, const template_::Templates& templates,
                                          const Json& context, const rows::PendingRow& row);

Json filled(const Json& value, std::string_view mark, const Json& replacement);
Json without_marks(const Json& value);
// Places `value` at the dotted `path`, making or replacing what stands in
// the way.
void put_at(Json& document, std::string_view path, Json value);

// The object's fields the sync maps, in field order.
std::vector<std::string> mapped_fields(const ObjectSpec& object, const sync::SyncSettings& settings);

Json request_body(const BodySpec& body, const Json& base, const std::vector<Json>& rows,
                  const std::vector<std::string>& mapped);
// The same from ready rows' rendered values, read where they are.
Json request_body_from(const BodySpec& body, const Json& base, std::span<const ReadyRow> rows,
                       const std::vector<std::string>& mapped);
// The same body as compact JSON, the rows' kept texts put in as they are;
// none when a row has no kept text.
std::optional<std::string> request_text_from(const BodySpec& body, const Json& base, std::span<const ReadyRow> rows,
                                             const std::vector<std::string>& mapped);
// A value as compact JSON, the way every request body is written.
std::string compact(const Json& value);

// The object's settings as templates read them: defaults, then the sync's.
Json resolved_object_settings(const ObjectSpec& object, const sync::SyncSettings& settings);

void count_left_out(const ObjectSpec& object, const ReadyRow& row, Counts& counts);

// The bookkeeping record of an accepted row, its payload as compact JSON
// only when the record keeps it.
rows::SentRecord accepted_row(const ReadyRow& row, bool with_payload = true);

}  // namespace tarvo_ingest::destination::deliver
