// support/stand_in.hpp: identity resolution's services as the event model
// relies on them, written small for tests: the projections over test rows,
// the identity columns, the settlement script and the customer records.
#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "canonical/names.hpp"
#include "canonical/services.hpp"
#include "duck/duck.hpp"

namespace model_test {

using tarvo_canonical::IdSystem;
using tarvo_canonical::Owner;
using tarvo_canonical::events::config::Producer;
using tarvo_canonical::names::literal;

// Mapped rows come under canonical names with `insert_id` and `ingested_at`;
// raw Mixpanel rows have `event`, the mapped time column, `distinct_id`,
// `properties` (JSON text), `insert_id` and `extracted_at`.
class StandIn final : public tarvo_canonical::Services {
 public:
  // The n-th mapped projection (from 1) yields rows that fail when written.
  std::optional<int> fail_mapped_call;
  // The n-th mapped projection (from 1) is refused.
  std::optional<int> refuse_mapped_call;
  // The label whose mapping has no user and no email.
  std::optional<std::string> unmapped_label;
  // The settlement scripts fail while this is above zero (one fewer each time).
  mutable std::atomic<int> failing_settlements{0};
  // Mutable because the const overrides count their own calls. A refused projection is counted
  // too, so the numbers in fail_mapped_call and refuse_mapped_call refer to the same sequence.
  mutable std::atomic<int> mapped_calls{0};
  mutable std::atomic<int> settlements{0};

  // The macro is temporary, so it belongs to one connection and has to be installed on each that
  // uses it. CREATE OR REPLACE lets a second install on the same connection succeed.
  std::expected<void, errs::Error> install_temp(duck::Connection& conn) const override {
    auto r = conn.query("CREATE OR REPLACE TEMP MACRO bq_trim(x) AS trim(CAST(x AS VARCHAR));");
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // Offers two ways to fail: a refusal returns an error instead of SQL, while fail_mapped_call
  // returns SQL that fails only when the database runs it. Tests can so reach both the building
  // and the writing stage of the caller.
  std::expected<std::string, errs::Error> mapped_select_sql(const Producer& p,
                                                            std::string_view relation) const override {
    // Counting comes before either refusal. With refuse_mapped_call at 2, the first call projects,
    // the second is refused and the third projects again.
    int call = ++mapped_calls;
    if (refuse_mapped_call && call == *refuse_mapped_call)
      return std::unexpected(errs::Error("the stand-in refuses to project this window"));
    if (unmapped_label && p.label == *unmapped_label)
      return std::unexpected(errs::Error(fmt::format("{}: the mapping has neither user_id nor email", p.label)));
    std::string values;
    // Only the amount and currency columns the producer names are projected, each under its own
    // name, so a value column called total adds ", total AS total". The number of columns
    // therefore differs from producer to producer.
    for (const auto* v : {&p.value, &p.currency, &p.source_value, &p.source_currency})
      if (*v) values += fmt::format(", {0} AS {0}", **v);
    // DuckDB's error() raises when it is evaluated. The cast gives the failing expression the same
    // VARCHAR type as the real column, so the statement keeps its usual shape.
    std::string name = fail_mapped_call && call == *fail_mapped_call
                           ? "CAST(error('the stand-in refuses this window') AS VARCHAR)"
                           : "CAST(event_name AS VARCHAR)";
    return fmt::format(
        "SELECT CAST(insert_id AS VARCHAR) AS event_key, {} AS source_id, {} AS model_id, "
        "'mapped-event-projection:v3' AS model_version, {} AS event_name, CAST(\"timestamp\" AS TIMESTAMP) AS "
        "event_time, CAST(user_id AS VARCHAR) AS user_id{}, CAST(properties AS JSON) AS properties, "
        "'kept by the projection' AS source_metadata, CAST(ingested_at AS TIMESTAMP) AS ingested_at, "
        "CAST(insert_id AS VARCHAR) AS insert_id FROM {} AS mapped",
        literal(p.source_id), literal(p.model_id), name, values, relation);
  }

  std::expected<std::string, errs::Error> mixpanel_select_sql(const Producer& p, std::string_view relation,
                                                              const std::optional<std::string>& currency,
                                                              const std::optional<std::string>& since) const override {
    // The mapped time column is used both as event_time and in the filter that drops rows without
    // a time. Without a mapping the column event_time is read.
    auto time = p.required_fields.contains("timestamp") ? p.required_fields.at("timestamp") : "event_time";
    // Value and currency are typed nulls, so the columns exist with fixed types, and the amounts
    // are read from the JSON properties instead. TRY_CAST turns an amount that is no number into
    // null rather than failing the query. The `since` text goes in as an SQL expression, not as a
    // quoted literal, and the comparison is strict: a row extracted exactly at that moment is left
    // out.
    return fmt::format(
        "SELECT CAST(raw.insert_id AS VARCHAR) AS event_key, {0} AS source_id, {1} AS model_id, "
        "'mixpanel-event-projection:v7' AS model_version, CAST(raw.event AS VARCHAR) AS event_name, "
        "CAST(raw.\"{2}\" AS TIMESTAMP) AS event_time, CAST(raw.distinct_id AS VARCHAR) AS user_id, "
        "CAST(NULL AS DECIMAL(38, 9)) AS value, CAST(NULL AS VARCHAR) AS currency, "
        "TRY_CAST(json_extract_string(raw.properties, '$.amount') AS DECIMAL(38, 9)) AS source_value, "
        "COALESCE(upper(json_extract_string(raw.properties, '$.currency')), {3}) AS source_currency, "
        "CAST(raw.properties AS JSON) AS properties, raw.extracted_at AS ingested_at, "
        "CAST(raw.insert_id AS VARCHAR) AS insert_id FROM {4} AS raw WHERE raw.\"{2}\" IS NOT NULL{5}",
        literal(p.source_id), literal(p.model_id), time, currency ? literal(*currency) : "''", relation,
        since ? fmt::format(" AND raw.\"extracted_at\" > {}", *since) : "");
  }

  // Wraps the projection and appends the identity columns after its own. The select must expose
  // user_id, which is repeated as identifier_value, while device_id stays null. The line breaks
  // around the inner select keep a trailing line comment in it from swallowing the closing
  // bracket.
  std::expected<std::string, errs::Error> with_identity(std::string_view select, const Producer& p) const override {
    return fmt::format(
        "SELECT *, CAST(NULL AS VARCHAR) AS device_id, {} AS id_system, {} AS \"scope\", user_id AS identifier_value "
        "FROM (\n{}\n) AS person",
        literal(p.user.system), literal(p.user.scope), select);
  }

  // Moves store rows that have a processor counterpart out of the events table into the settled
  // table, and moves them back once the counterpart is gone. A counterpart has another model, the
  // same event name and the same settlement_id. For a store row S and a processor row P that
  // match, S goes to the settled table and P takes over S's order_number. If P is missing in a
  // later run, S returns to the events.
  std::string settle_sql(std::string_view events, std::string_view settled, const std::vector<std::string>& roles,
                         const std::vector<std::string>& rebuilt) const override {
    ++settlements;
    // The method returns plain text and has no error to give, so a failure is SQL that raises when
    // run. With the counter at 2, two scripts fail and the third is the real one.
    if (failing_settlements > 0) {
      --failing_settlements;
      return "SELECT error('the settlement stand-in fails');";
    }
    // An empty list becomes NULL because IN () is not valid SQL. IN (NULL) matches no row, and NOT
    // IN (NULL) is null too, so empty roles neither delete settled rows nor select store rows.
    auto ids = [](const std::vector<std::string>& list) {
      if (list.empty()) return std::string("NULL");
      std::string out;
      for (const auto& id : list) out += (out.empty() ? "" : ", ") + literal(id);
      return out;
    };
    // The order of the statements matters. Settled rows of rebuilt models are deleted first, so
    // they cannot be moved back. Both row sets are fixed in temporary tables before any move: once
    // a row has been inserted into the events, the NOT EXISTS test would no longer find it for the
    // delete. The update reads settled_store because the store rows have already left the events
    // by then.
    return fmt::format(
        "DELETE FROM {0} WHERE model_id NOT IN ({2}) OR model_id IN ({3});\n"
        "CREATE OR REPLACE TEMP TABLE settled_back AS SELECT s.rowid AS r FROM {0} AS s WHERE NOT EXISTS ("
        "SELECT 1 FROM {1} AS p WHERE p.model_id <> s.model_id AND p.event_name = s.event_name AND "
        "json_extract_string(p.properties, '$.settlement_role') = 'processor' AND "
        "json_extract_string(p.properties, '$.settlement_id') = json_extract_string(s.properties, '$.settlement_id')) "
        "AND NOT EXISTS (SELECT 1 FROM {1} AS e WHERE e.model_id = s.model_id AND e.event_key = s.event_key);\n"
        "INSERT INTO {1} SELECT * FROM {0} WHERE rowid IN (SELECT r FROM settled_back);\n"
        "DELETE FROM {0} WHERE rowid IN (SELECT r FROM settled_back);\n"
        "CREATE OR REPLACE TEMP TABLE settled_store AS SELECT s.* FROM {1} AS s WHERE s.model_id IN ({2}) AND "
        "json_extract_string(s.properties, '$.settlement_role') = 'store' AND EXISTS (SELECT 1 FROM {1} AS p "
        "WHERE p.model_id <> s.model_id AND p.event_name = s.event_name AND "
        "json_extract_string(p.properties, '$.settlement_role') = 'processor' AND "
        "json_extract_string(p.properties, '$.settlement_id') = json_extract_string(s.properties, "
        "'$.settlement_id'));\n"
        "INSERT INTO {0} SELECT * FROM settled_store;\n"
        "DELETE FROM {1} WHERE (model_id, event_key) IN (SELECT (model_id, event_key) FROM settled_store);\n"
        "UPDATE {1} AS p SET properties = json_merge_patch(p.properties, json_object('order_number', "
        "json_extract_string(s.properties, '$.order_number'))) FROM settled_store AS s WHERE p.model_id <> s.model_id "
        "AND p.event_name = s.event_name AND json_extract_string(p.properties, '$.settlement_role') = 'processor' AND "
        "json_extract_string(p.properties, '$.settlement_id') = json_extract_string(s.properties, '$.settlement_id');\n"
        "DROP TABLE settled_store; DROP TABLE settled_back;",
        settled, events, ids(roles), ids(rebuilt));
  }

  IdSystem device_system(const Owner& owner) const override { return {"device/" + owner.id, "exact"}; }
  IdSystem email_system() const override { return {"email", "email"}; }
  // A column named email, or ending in _email such as billing_email, joins the one email system
  // that owners share. Other columns get a system of their owner's own, so equal user ids of two
  // owners stay apart.
  IdSystem key_system(const Owner& owner, std::string_view column) const override {
    if (column == "email" || column.ends_with("_email")) return email_system();
    return {"user/" + owner.id, "exact"};
  }
  // Tests for the id that email_system returns, so the two must change together. Emails share one
  // scope across owners, while an exact id is confined to, say, source/shop.
  std::string scope(const IdSystem& system, const Owner& owner) const override {
    if (system.id == "email") return "shared";
    return fmt::format("{}/{}", owner.kind == Owner::Kind::Model ? "model" : "source", owner.id);
  }
  // Packs the row's columns into one JSON object but leaves out the identifier columns. The prefix
  // must stay the one identifier_column writes, or the identifiers would turn up among the
  // attributes.
  std::string every_attribute() const override {
    return "to_json(struct_pack(*COLUMNS(c -> NOT starts_with(c, '__identifier_'))))";
  }
  std::string identifier_column(std::size_t index) const override { return fmt::format("__identifier_{}", index); }
  // The select must carry one column per mapped identifier, named by identifier_column with the
  // same index. Each value is prefixed with its system, as in user/shop:42, so equal values of two
  // systems differ. Joining a null with || gives null, and list_filter then drops it, so a missing
  // identifier leaves no entry.
  std::expected<std::string, errs::Error> source_records_sql(const tarvo_canonical::CustomerMapping& mapping,
                                                             std::string_view select) const override {
    std::string ids;
    for (std::size_t i = 0; i < mapping.identifiers.size(); ++i)
      ids += fmt::format("{}{} || ':' || {}", ids.empty() ? "" : ", ", literal(mapping.identifiers[i].system.id),
                         identifier_column(i));
    return fmt::format(
        "SELECT {} AS source_id, list_filter([{}], x -> x IS NOT NULL) AS identifiers FROM (\n{}\n) AS part",
        literal(mapping.owner.id), ids, select);
  }
};

}  // namespace model_test
