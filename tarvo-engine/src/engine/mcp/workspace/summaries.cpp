#include "engine/mcp/workspace/summaries.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/client.hpp"
#include "engine/mcp/item_steps.hpp"
#include "engine/mcp/shaping.hpp"
#include "engine/mcp/workspace/judgments.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::workspace {

namespace {

using Json = nlohmann::ordered_json;
using tools::json_equal;
using tools::member;
using tools::text_or_empty;

const std::vector<Json> kNoStreams;

// The first seven keys a source and a destination share.
Json common_keys(std::string_view kind, const Json& item) {
  return Json{{"kind", kind},
              {"id", member(item, "id")},
              {"name", member(item, "name")},
              {"platform", member(item, "connector")},
              {"state", tools::active_or_not(item)},
              {"status", member(item, "lastJobStatus")},
              {"last_synced_at", member(item, "lastSyncedAt")}};
}

std::string models_sentence(const Json& item, const std::vector<const Json*>& others,
                            const SourceSummaryContext& context) {
  auto count = models_reading_count(context.models, item);
  if (!count) return "Which copy models read is unknown: the models could not be read.";
  if (*count > 0) return "Models read this copy.";
  std::vector<std::string> read;
  for (const Json* other : others) {
    auto n = models_reading_count(context.models, *other);
    if (n && *n > 0) read.push_back(source_label(*other));
  }
  if (read.empty()) return "No model reads this copy or the other.";
  return fmt::format("No model reads this copy; models read {}.", fmt::join(read, ", "));
}

}  // namespace

std::string source_label(const Json& item) {
  return fmt::format("{} ({})", text_or_empty(member(item, "name")), text_or_empty(member(item, "id")));
}

Json source_ref(const Json& item) { return Json{{"id", member(item, "id")}, {"name", member(item, "name")}}; }

std::optional<std::size_t> models_reading_count(const std::optional<std::vector<Json>>& models, const Json& item) {
  if (!models) return std::nullopt;
  return models_reading(*models, text_or_empty(member(item, "connector")), text_or_empty(member(item, "id"))).size();
}

bool on_same_account(const Json& other, const Json& item, const std::string& account_field,
                     const std::string& account_value) {
  const Json& value = member(member(other, "config"), account_field);
  return !json_equal(member(other, "id"), member(item, "id")) &&
         json_equal(member(other, "connector"), member(item, "connector")) && value.is_string() &&
         value.get_ref<const std::string&>() == account_value;
}

Json shared_account(const Json& item, const std::string* account_field, const SourceSummaryContext& context) {
  if (!account_field) return nullptr;
  const Json& value = member(member(item, "config"), *account_field);
  if (!value.is_string() || text::trim_unicode(value.get_ref<const std::string&>()).empty()) return nullptr;
  const std::string& account = value.get_ref<const std::string&>();
  std::vector<const Json*> others;
  for (const auto& other : context.sources) {
    if (on_same_account(other, item, *account_field, account)) others.push_back(&other);
  }
  if (others.empty()) return nullptr;
  Json refs = Json::array();
  std::vector<std::string> labels;
  for (const Json* other : others) {
    refs.push_back(source_ref(*other));
    labels.push_back(source_label(*other));
  }
  return Json{
      {"sources", std::move(refs)},
      {"note", fmt::format("Same {} account ({} {}) as {}. {}", text_or_empty(member(item, "connector")),
                           *account_field, account, fmt::join(labels, ", "), models_sentence(item, others, context))}};
}

Json source_summary(const Json& item, const Record& record, const SourceSummaryContext& context) {
  std::string connector = text_or_empty(member(item, "connector"));
  std::string id = text_or_empty(member(item, "id"));
  bool in_place = context.in_place.contains(connector);
  bool signs_in = context.sign_ins.contains(connector);
  const auto* ok = std::get_if<SourceRecord>(&record);
  const auto* failed = std::get_if<EngineError>(&record);
  static const DataThrough kNothing;
  const DataThrough& through = ok ? ok->data_through : kNothing;
  const std::vector<Json>& streams = ok ? ok->streams : kNoStreams;

  std::optional<std::string> fresh;
  if (!in_place) fresh = freshness(item, context.now);
  std::vector<std::string> notes;
  if (failed) {
    notes.push_back(
        fmt::format("Its imports and streams could not be read ({}), so failing_streams and problem are "
                    "unknown; use get_item on this source.",
                    sentence(failed->message)));
  }
  if (fresh) {
    if (auto note = old_data_note(*fresh, through, streams, context.now)) notes.push_back(std::move(*note));
  }

  Json models;
  if (context.models) {
    models = Json::array();
    for (const auto& slug : models_reading(*context.models, connector, id)) models.push_back("models." + slug);
  }
  Json same;
  if (!in_place) {
    auto field = context.account_fields.find(connector);
    same = shared_account(item, field == context.account_fields.end() ? nullptr : &field->second, context);
  }
  Json money = currency(member(item, "config"));
  if (money.is_null()) {
    if (auto found = context.currencies.find(connector); found != context.currencies.end()) money = found->second;
  }
  Json failing = ok ? failing_streams(ok->imports, ok->streams, ok->data_through) : failed ? Json() : Json::array();

  Json summary = common_keys("source", item);
  summary["next_sync_at"] = member(item, "nextSyncAt");
  summary["freshness"] = fresh ? Json(*fresh) : Json();
  summary["data_through"] = through.newest();
  summary["data_through_oldest"] = through.oldest_value(streams);
  summary["models"] = std::move(models);
  summary["same_account"] = std::move(same);
  summary["model_problem"] = member(item, "modelProblem");
  summary["schedule_minutes"] =
      ok ? effective_schedule(member(item, "scheduleMinutes"), ok->streams) : member(item, "scheduleMinutes");
  summary["currency"] = std::move(money);
  summary["failing_streams"] = std::move(failing);
  summary["problem"] = problem(item, in_place, signs_in, ok, context.now);
  summary["note"] = notes.empty() ? Json() : Json(fmt::format("{}", fmt::join(notes, " ")));
  return summary;
}

Json destination_summary(const Json& item) { return common_keys("destination", item); }

Json metric_summary(const Json& item) {
  return Json{{"kind", "metric"},
              {"id", member(item, "id")},
              {"name", member(item, "name")},
              {"status", member(item, "status")},
              {"format", member(item, "format")},
              {"unit", member(item, "unit")},
              {"description", member(item, "description")}};
}

Json join_rule_summary(const Json& element) {
  // The registry writes a contract's sides and keys as fromRelation,
  // toRelation and semanticKeyPairs; the entry names them as it always has.
  auto side = [&](const char* name, const char* written) {
    Json value = member(element, written);
    return value.is_null() ? member(element, name) : value;
  };
  Json entry = Json::object();
  entry["id"] = member(element, "id");
  entry["leftEntity"] = side("leftEntity", "fromRelation");
  entry["rightEntity"] = side("rightEntity", "toRelation");
  entry["cardinality"] = member(element, "cardinality");
  entry["fanoutPolicy"] = member(element, "fanoutPolicy");
  entry["keys"] = side("keys", "semanticKeyPairs");
  return entry;
}

std::vector<Json> report_entries() {
  std::vector<Json> entries;
  for (const auto& [id, name] : BUILTIN_REPORTS)
    entries.push_back(Json{{"kind", "report"}, {"id", id}, {"name", name}});
  return entries;
}

}  // namespace tarvo_engine::mcp::workspace
