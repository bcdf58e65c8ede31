#include "engine/control/metrics.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control::metrics {
namespace {

using Unexpected = std::unexpected<MetricStoreError>;

constexpr std::string_view kMetricSelect =
    "SELECT id, name, display_name, description, tags_json, status, format, unit, higher_is_better, icon_name, "
    "icon_color, designated_breakdowns_json, definition_json, verified_at, created_at, updated_at FROM saved_metrics";
constexpr std::string_view kTargetSelect =
    "SELECT id, metric_id, cadence, target_type, source_type, target_value, source_model_id, source_date_column, "
    "source_value_column, schedule_json, created_at, updated_at FROM metric_targets";

MetricStoreError storage(errs::Error e) { return errs::failure(MetricStoreErrorKind::Storage, std::move(e)); }
MetricStoreError invalid(std::string sentence) {
  return errs::failure(MetricStoreErrorKind::Invalid, std::move(sentence));
}

// A text column, refusing another SQL type: a row written by something else
// must not be read as a metric silently.
std::expected<std::optional<std::string>, errs::Error> text_column(sqlite::Statement& st, int i, bool nullable) {
  auto type = st.column_type(i);
  if (type == sqlite::ColumnType::Null && nullable) return std::optional<std::string>();
  if (type != sqlite::ColumnType::Text)
    return std::unexpected(errs::Error(fmt::format("column {} of a metric row is not text", i)));
  return st.column_text(i);
}

std::vector<std::string> text_list(const std::optional<std::string>& json) {
  std::vector<std::string> out;
  if (!json) return out;
  auto v = nlohmann::json::parse(*json, nullptr, /*allow_exceptions=*/false);
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<TargetScheduleEntry> schedule_list(const std::string& json) {
  std::vector<TargetScheduleEntry> out;
  auto v = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    const nlohmann::json* date = nullptr;
    const nlohmann::json* value = nullptr;
    if (item.is_object()) {
      auto d = item.find("date");
      auto n = item.find("value");
      if (d != item.end()) date = &*d;
      if (n != item.end()) value = &*n;
    } else if (item.is_array() && item.size() == 2) {
      date = &item[0];
      value = &item[1];
    }
    if (date == nullptr || value == nullptr || !date->is_string() || !value->is_number()) return {};
    out.push_back({date->get<std::string>(), value->get<double>()});
  }
  return out;
}

std::expected<SavedMetric, errs::Error> saved_metric_from_row(sqlite::Statement& st) {
  SavedMetric m;
  std::optional<std::string> cells[16];
  static constexpr bool nullable[16] = {false, false, true, true,  false, false, false, true,
                                        false, true,  true, false, true,  true,  false, false};
  for (int i = 0; i < 16; ++i) {
    if (i == 8) continue;
    auto c = text_column(st, i, nullable[i]);
    if (!c) return std::unexpected(std::move(c.error()));
    cells[i] = std::move(*c);
  }
  if (st.column_type(8) != sqlite::ColumnType::Integer)
    return std::unexpected(errs::Error("column higher_is_better of a metric row is not an integer"));
  m.id = std::move(*cells[0]);
  m.name = std::move(*cells[1]);
  m.display_name = std::move(cells[2]);
  m.description = std::move(cells[3]);
  m.tags = text_list(cells[4]);
  m.status = std::move(*cells[5]);
  m.format = std::move(*cells[6]);
  m.unit = std::move(cells[7]);
  m.higher_is_better = st.column_int64(8).value_or(1) != 0;
  m.icon_name = std::move(cells[9]);
  m.icon_color = std::move(cells[10]);
  m.designated_breakdowns = text_list(cells[11]);
  if (cells[12]) {
    // Kept as text, in stored order; a text that is not JSON is no definition.
    if (auto tree = decode::read_json(*cells[12])) m.definition = compact_json(*tree);
  }
  m.verified_at = std::move(cells[13]);
  m.created_at = std::move(*cells[14]);
  m.updated_at = std::move(*cells[15]);
  return m;
}

std::expected<MetricTarget, errs::Error> metric_target_from_row(sqlite::Statement& st) {
  MetricTarget t;
  std::optional<std::string> cells[12];
  static constexpr bool nullable[12] = {false, false, false, false, false, true, true, true, true, false, false, false};
  for (int i = 0; i < 12; ++i) {
    if (i == 5) continue;
    auto c = text_column(st, i, nullable[i]);
    if (!c) return std::unexpected(std::move(c.error()));
    cells[i] = std::move(*c);
  }
  auto type = st.column_type(5);
  if (type != sqlite::ColumnType::Null && type != sqlite::ColumnType::Float && type != sqlite::ColumnType::Integer)
    return std::unexpected(errs::Error("column target_value of a target row is not a number"));
  t.id = std::move(*cells[0]);
  t.metric_id = std::move(*cells[1]);
  t.cadence = std::move(*cells[2]);
  t.target_type = std::move(*cells[3]);
  t.source_type = std::move(*cells[4]);
  t.target_value = st.column_double(5);
  t.source_model_id = std::move(cells[6]);
  t.source_date_column = std::move(cells[7]);
  t.source_value_column = std::move(cells[8]);
  t.schedule = schedule_list(*cells[9]);
  t.created_at = std::move(*cells[10]);
  t.updated_at = std::move(*cells[11]);
  return t;
}

std::string list_json(const std::vector<std::string>& items) {
  decode::JsonWriter w;
  w.begin_array();
  for (const auto& s : items) w.value(s);
  w.end_array();
  return w.take();
}

std::string status_message(std::string_view status) {
  return fmt::format("Metric status must be \"draft\" or \"active\", got \"{}\".", status);
}

bool valid_status(std::string_view s) { return s == "draft" || s == "active"; }

std::string new_or_given_id(const std::optional<std::string>& id) {
  if (id) {
    std::string trimmed(text::trim_unicode(*id));
    if (!trimmed.empty()) return trimmed;
  }
  return tarvo_contracts::ids::new_uuid();
}

std::expected<void, errs::Error> write_row(sqlite::Connection& c, std::string_view sql, const SavedMetric& m,
                                           const std::optional<std::string>& definition) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto b = bind_all(**st, m.id, m.name, m.display_name, m.description, list_json(m.tags), m.status, m.format, m.unit,
                    std::int64_t{m.higher_is_better ? 1 : 0}, m.icon_name, m.icon_color,
                    list_json(m.designated_breakdowns), definition, m.verified_at, m.created_at, m.updated_at);
  if (!b) return b;
  return (*st)->run();
}

void write_node(decode::JsonWriter& w, const decode::Node& n) {
  switch (n.kind) {
    case decode::Kind::Null:
    case decode::Kind::Broken:
      w.null();
      return;
    case decode::Kind::Bool:
      w.value(n.boolean);
      return;
    case decode::Kind::Integer:
      if (n.negative)
        w.value(n.signed_value());
      else
        w.value(n.unsigned_value());
      return;
    case decode::Kind::Float:
      w.value(n.number());
      return;
    case decode::Kind::String:
      w.value(n.text());
      return;
    case decode::Kind::Sequence:
      w.begin_array();
      for (const auto& item : n.items()) write_node(w, item);
      w.end_array();
      return;
    case decode::Kind::Mapping:
      w.begin_object();
      for (const auto& e : n.entries()) {
        w.key(e.key.view());
        write_node(w, e.value);
      }
      w.end_object();
      return;
  }
}

}  // namespace

const decode::Struct<TargetScheduleEntry>& decode_shape(decode::Tag<TargetScheduleEntry>) {
  static const auto s = decode::Struct<TargetScheduleEntry>("TargetScheduleEntry")
                            .required("date", &TargetScheduleEntry::date)
                            .required("value", &TargetScheduleEntry::value);
  return s;
}

const decode::Struct<SavedMetricInput>& decode_shape(decode::Tag<SavedMetricInput>) {
  static const auto s = decode::Struct<SavedMetricInput>("SavedMetricInput")
                            .optional("id", &SavedMetricInput::id)
                            .required("name", &SavedMetricInput::name)
                            .optional("displayName", &SavedMetricInput::display_name)
                            .optional("description", &SavedMetricInput::description)
                            .defaulted("tags", &SavedMetricInput::tags)
                            .optional("status", &SavedMetricInput::status)
                            .optional("format", &SavedMetricInput::format)
                            .optional("unit", &SavedMetricInput::unit)
                            .optional("higherIsBetter", &SavedMetricInput::higher_is_better)
                            .optional("iconName", &SavedMetricInput::icon_name)
                            .optional("iconColor", &SavedMetricInput::icon_color)
                            .defaulted("designatedBreakdowns", &SavedMetricInput::designated_breakdowns)
                            .optional("definition", &SavedMetricInput::definition)
                            .optional("verifiedAt", &SavedMetricInput::verified_at);
  return s;
}

const decode::Struct<SavedMetricPatch>& decode_shape(decode::Tag<SavedMetricPatch>) {
  static const auto s = decode::Struct<SavedMetricPatch>("SavedMetricPatch")
                            .optional("name", &SavedMetricPatch::name)
                            .three_state("displayName", &SavedMetricPatch::display_name)
                            .three_state("description", &SavedMetricPatch::description)
                            .optional("tags", &SavedMetricPatch::tags)
                            .optional("status", &SavedMetricPatch::status)
                            .optional("format", &SavedMetricPatch::format)
                            .three_state("unit", &SavedMetricPatch::unit)
                            .optional("higherIsBetter", &SavedMetricPatch::higher_is_better)
                            .three_state("iconName", &SavedMetricPatch::icon_name)
                            .three_state("iconColor", &SavedMetricPatch::icon_color)
                            .optional("designatedBreakdowns", &SavedMetricPatch::designated_breakdowns)
                            .three_state("definition", &SavedMetricPatch::definition)
                            .three_state("verifiedAt", &SavedMetricPatch::verified_at)
                            // A list of the values may stop anywhere: the rest stay as they are.
                            .short_array_form();
  return s;
}

const decode::Struct<MetricTargetInput>& decode_shape(decode::Tag<MetricTargetInput>) {
  static const auto s = decode::Struct<MetricTargetInput>("MetricTargetInput")
                            .optional("id", &MetricTargetInput::id)
                            .required("cadence", &MetricTargetInput::cadence)
                            .required("targetType", &MetricTargetInput::target_type)
                            .defaulted("sourceType", &MetricTargetInput::source_type)
                            .optional("targetValue", &MetricTargetInput::target_value)
                            .optional("sourceModelId", &MetricTargetInput::source_model_id)
                            .optional("sourceDateColumn", &MetricTargetInput::source_date_column)
                            .optional("sourceValueColumn", &MetricTargetInput::source_value_column)
                            .defaulted("schedule", &MetricTargetInput::schedule);
  return s;
}

std::optional<std::string> clean_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = text::trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string compact_json(const decode::Node& n) {
  decode::JsonWriter w;
  write_node(w, n);
  return w.take();
}

std::expected<std::optional<SavedMetric>, MetricStoreError> saved_metric(ControlDb& db, std::string_view id) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::optional<SavedMetric>, errs::Error> {
    auto st = c.cached(fmt::format("{} WHERE id = ?1", kMetricSelect));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
    return first_row(**st, saved_metric_from_row);
  });
  if (!r) return Unexpected(storage(std::move(r.error()).context("reading saved metric")));
  return std::move(*r);
}

std::expected<std::vector<SavedMetric>, MetricStoreError> saved_metrics(ControlDb& db) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<SavedMetric>, errs::Error> {
    auto st = c.cached(fmt::format("{} ORDER BY updated_at DESC, name ASC", kMetricSelect));
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, saved_metric_from_row);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<SavedMetric, MetricStoreError> create_saved_metric(ControlDb& db, const SavedMetricInput& input) {
  SavedMetric m;
  m.name = std::string(text::trim_unicode(input.name));
  if (m.name.empty()) return Unexpected(invalid("Metric name cannot be empty."));
  m.status = input.status.value_or("draft");
  if (!valid_status(m.status)) return Unexpected(invalid(status_message(m.status)));
  m.format = input.format ? std::string(text::trim_unicode(*input.format)) : std::string();
  if (m.format.empty()) m.format = "number";
  m.id = new_or_given_id(input.id);
  m.created_at = full_timestamp(db.now());
  m.updated_at = m.created_at;
  m.tags = input.tags;
  m.designated_breakdowns = input.designated_breakdowns;
  std::optional<std::string> definition;
  if (input.definition && !input.definition->is_null()) definition = compact_json(*input.definition);
  m.display_name = clean_optional_text(input.display_name);
  m.description = clean_optional_text(input.description);
  m.unit = clean_optional_text(input.unit);
  m.icon_name = clean_optional_text(input.icon_name);
  m.icon_color = clean_optional_text(input.icon_color);
  m.verified_at = clean_optional_text(input.verified_at);
  m.higher_is_better = input.higher_is_better.value_or(true);
  bool taken = false;
  auto written = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto exists = any_row(c, "SELECT 1 FROM saved_metrics WHERE id = ?1", m.id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if ((taken = *exists)) return {};
    return write_row(c,
                     "INSERT INTO saved_metrics (id, name, display_name, description, tags_json, status, format, "
                     "unit, higher_is_better, icon_name, icon_color, designated_breakdowns_json, definition_json, "
                     "verified_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                     "?13, ?14, ?15, ?16)",
                     m, definition);
  });
  if (!written) return Unexpected(storage(std::move(written.error())));
  if (taken) return Unexpected(invalid(fmt::format("A metric with the id {} already exists.", m.id)));
  auto back = saved_metric(db, m.id);
  if (!back) return Unexpected(std::move(back.error()));
  if (!*back) return Unexpected(invalid("Saved metric vanished after insert."));
  return std::move(**back);
}

std::expected<std::optional<SavedMetric>, MetricStoreError> update_saved_metric(ControlDb& db, std::string_view id,
                                                                                const SavedMetricPatch& patch) {
  using Result = std::expected<std::optional<SavedMetric>, MetricStoreError>;
  const std::string now = full_timestamp(db.now());
  // The read, the patch and the write in one transaction: a patch of other
  // fields at the same time is kept, where the whole row read before it
  // was written back over it.
  return in_transaction<std::optional<SavedMetric>, MetricStoreError>(db, storage, [&](sqlite::Connection&) -> Result {
    auto stored = saved_metric(db, id);
    if (!stored) return Unexpected(std::move(stored.error()));
    if (!*stored) return std::nullopt;
    SavedMetric m = std::move(**stored);
    if (patch.name) {
      std::string name(text::trim_unicode(*patch.name));
      if (name.empty()) return Unexpected(invalid("Metric name cannot be empty."));
      m.name = std::move(name);
    }
    auto apply = [](const std::optional<std::optional<std::string>>& given, std::optional<std::string>& field) {
      if (given) field = clean_optional_text(*given);
    };
    apply(patch.display_name, m.display_name);
    apply(patch.description, m.description);
    if (patch.tags) m.tags = *patch.tags;
    if (patch.status) {
      if (!valid_status(*patch.status)) return Unexpected(invalid(status_message(*patch.status)));
      m.status = *patch.status;
    }
    if (patch.format) {
      std::string_view f = text::trim_unicode(*patch.format);
      if (!f.empty()) m.format = std::string(f);
    }
    apply(patch.unit, m.unit);
    if (patch.higher_is_better) m.higher_is_better = *patch.higher_is_better;
    apply(patch.icon_name, m.icon_name);
    apply(patch.icon_color, m.icon_color);
    if (patch.designated_breakdowns) m.designated_breakdowns = *patch.designated_breakdowns;
    std::optional<std::string> definition = m.definition;
    if (patch.definition) {
      definition.reset();
      if (*patch.definition && !(*patch.definition)->is_null()) definition = compact_json(**patch.definition);
    }
    apply(patch.verified_at, m.verified_at);
    m.updated_at = now;
    auto written = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
      auto st = c.cached(
          "UPDATE saved_metrics SET name = ?2, display_name = ?3, description = ?4, tags_json = ?5, status = ?6, "
          "format = ?7, unit = ?8, higher_is_better = ?9, icon_name = ?10, icon_color = ?11, "
          "designated_breakdowns_json = ?12, definition_json = ?13, verified_at = ?14, updated_at = ?15 WHERE id = ?1");
      if (!st) return std::unexpected(std::move(st.error()));
      auto b = bind_all(**st, m.id, m.name, m.display_name, m.description, list_json(m.tags), m.status, m.format,
                        m.unit, std::int64_t{m.higher_is_better ? 1 : 0}, m.icon_name, m.icon_color,
                        list_json(m.designated_breakdowns), definition, m.verified_at, m.updated_at);
      if (!b) return b;
      return (*st)->run();
    });
    if (!written) return Unexpected(storage(std::move(written.error())));
    return saved_metric(db, id);
  });
}

std::expected<bool, MetricStoreError> delete_saved_metric(ControlDb& db, std::string_view id) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto st = c.cached("DELETE FROM saved_metrics WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
    if (auto run = (*st)->run(); !run) return std::unexpected(std::move(run.error()));
    return c.changes() > 0;
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return *r;
}

std::expected<std::vector<MetricTarget>, MetricStoreError> metric_targets(ControlDb& db, std::string_view metric_id) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<MetricTarget>, errs::Error> {
    auto st = c.cached(fmt::format("{} WHERE metric_id = ?1 ORDER BY created_at ASC", kTargetSelect));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, metric_id); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, metric_target_from_row);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<MetricTarget, MetricStoreError> save_metric_target(ControlDb& db, std::string_view metric_id,
                                                                 const MetricTargetInput& in) {
  const auto& cad = in.cadence;
  if (cad != "weekly" && cad != "monthly" && cad != "quarterly" && cad != "annual")
    return Unexpected(
        invalid(fmt::format("Target cadence must be weekly, monthly, quarterly, or annual; got \"{}\".", cad)));
  const auto& type = in.target_type;
  if (type != "cumulative" && type != "per_period" && type != "end_of_period")
    return Unexpected(
        invalid(fmt::format("Target type must be cumulative, per_period, or end_of_period; got \"{}\".", type)));
  const auto& source = in.source_type;
  if (source != "fixed" && source != "model")
    return Unexpected(invalid(fmt::format("Target sourceType must be fixed or model; got \"{}\".", source)));
  auto model_id = clean_optional_text(in.source_model_id);
  auto date_column = clean_optional_text(in.source_date_column);
  auto value_column = clean_optional_text(in.source_value_column);
  if (source == "fixed" && !in.target_value)
    return Unexpected(invalid("A fixed target requires a numeric targetValue."));
  if (source == "model" && (!model_id || !date_column || !value_column))
    return Unexpected(invalid("A model target requires sourceModelId, sourceDateColumn, and sourceValueColumn."));
  std::string id = new_or_given_id(in.id);
  std::string now = full_timestamp(db.now());
  decode::JsonWriter w;
  w.begin_array();
  for (const auto& e : in.schedule) w.begin_object().member("date", e.date).member("value", e.value).end_object();
  w.end_array();
  std::string schedule = w.take();

  ControlDb::Hold hold(db);
  auto& c = hold.connection();
  std::optional<std::string> refusal;
  auto run = [&]() -> std::expected<std::optional<MetricTarget>, errs::Error> {
    auto exists = c.cached("SELECT 1 FROM metric_targets WHERE id = ?1 AND metric_id = ?2");
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (auto b = bind_all(**exists, id, metric_id); !b) return std::unexpected(std::move(b.error()));
    auto row = (*exists)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    bool update = *row;
    (*exists)->reset();
    // An id of another metric's target, or a model that is not there, is
    // the caller's to mend, not a constraint of the database failing.
    if (!update) {
      auto elsewhere = any_row(c, "SELECT 1 FROM metric_targets WHERE id = ?1", id);
      if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
      if (*elsewhere) {
        refusal = fmt::format("The target id {} belongs to another metric.", id);
        return std::optional<MetricTarget>();
      }
    }
    if (model_id) {
      auto model = any_row(c, "SELECT 1 FROM models WHERE id = ?1", *model_id);
      if (!model) return std::unexpected(std::move(model.error()));
      if (!*model) {
        refusal = fmt::format("Target model \"{}\" was not found.", *model_id);
        return std::optional<MetricTarget>();
      }
    }
    auto st = c.cached(update ? "UPDATE metric_targets SET cadence = ?3, target_type = ?4, source_type = ?5, "
                                "target_value = ?6, source_model_id = ?7, source_date_column = ?8, "
                                "source_value_column = ?9, schedule_json = ?10, updated_at = ?11 "
                                "WHERE id = ?1 AND metric_id = ?2"
                              : "INSERT INTO metric_targets (id, metric_id, cadence, target_type, source_type, "
                                "target_value, source_model_id, source_date_column, source_value_column, "
                                "schedule_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                                "?10, ?11, ?12)");
    if (!st) return std::unexpected(std::move(st.error()));
    auto b = bind_all(**st, id, metric_id, cad, type, source);
    if (b) b = in.target_value ? (*st)->bind(6, *in.target_value) : (*st)->bind_null(6);
    if (b) b = (*st)->bind(7, model_id);
    if (b) b = (*st)->bind(8, date_column);
    if (b) b = (*st)->bind(9, value_column);
    if (b) b = (*st)->bind(10, schedule);
    if (b) b = (*st)->bind(11, now);
    if (b && !update) b = (*st)->bind(12, now);
    if (!b) return std::unexpected(std::move(b.error()));
    if (auto r = (*st)->run(); !r) return std::unexpected(std::move(r.error()));
    auto back = c.cached(fmt::format("{} WHERE id = ?1", kTargetSelect));
    if (!back) return std::unexpected(std::move(back.error()));
    if (auto bb = bind_all(**back, id); !bb) return std::unexpected(std::move(bb.error()));
    return first_row(**back, metric_target_from_row);
  };
  auto r = run();
  if (!r) return Unexpected(storage(std::move(r.error())));
  if (refusal) return Unexpected(invalid(std::move(*refusal)));
  if (!*r) return Unexpected(storage(errs::Error("The saved target could not be read back.")));
  return std::move(**r);
}

std::expected<bool, MetricStoreError> delete_metric_target(ControlDb& db, std::string_view metric_id,
                                                           std::string_view target_id) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto st = c.cached("DELETE FROM metric_targets WHERE id = ?1 AND metric_id = ?2");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, target_id, metric_id); !b) return std::unexpected(std::move(b.error()));
    if (auto run = (*st)->run(); !run) return std::unexpected(std::move(run.error()));
    return c.changes() > 0;
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return *r;
}

std::expected<std::vector<std::string>, MetricStoreError> alert_rules_for_metric(ControlDb& db,
                                                                                 std::string_view metric_id) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
    auto st = c.cached(
        "SELECT json_object('id', id, 'metricId', metric_id, 'name', name, 'conditionKind', condition_kind, "
        "'operator', operator, 'value', value, 'changeUnit', change_unit, 'changeBaseline', change_baseline, "
        "'period', period, 'notifyFrequency', notify_frequency, 'notifyRecovery', json(CASE WHEN notify_recovery "
        "THEN 'true' ELSE 'false' END), 'status', status, 'state', state, 'stateReason', state_reason, "
        "'lastCheckedAt', last_checked_at, 'lastPeriodStart', last_period_start, 'lastValue', last_value, "
        "'lastFiredAt', last_fired_at, 'lastNotifiedAt', last_notified_at, 'triggeredCount', triggered_count, "
        "'createdAt', created_at, 'updatedAt', updated_at) FROM alert_rules WHERE metric_id = ?1 "
        "ORDER BY created_at ASC, id ASC");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, metric_id); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or("{}"); });
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::map<std::string, MetricAlertCounts>, MetricStoreError> alert_counts_by_metric(ControlDb& db) {
  using Row = std::pair<std::string, MetricAlertCounts>;
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<Row>, errs::Error> {
    auto st = c.cached(
        "SELECT metric_id, COUNT(*), SUM(status = 'active'), SUM(status = 'active' AND state = 'firing'), "
        "SUM(status = 'active' AND state = 'cant_check'), SUM(status = 'active' AND state = 'out_of_sync') "
        "FROM alert_rules GROUP BY metric_id");
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, [](sqlite::Statement& s) {
      return Row{
          s.column_text(0).value_or(""),
          MetricAlertCounts{s.column_int64(1).value_or(0), s.column_int64(2).value_or(0), s.column_int64(3).value_or(0),
                            s.column_int64(4).value_or(0), s.column_int64(5).value_or(0)}};
    });
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  std::map<std::string, MetricAlertCounts> out;
  for (auto& [id, counts] : *r) out.emplace(std::move(id), counts);
  return out;
}

void write_members(decode::JsonWriter& w, const SavedMetric& m) {
  w.member("id", m.id).member("name", m.name).member("displayName", m.display_name);
  w.member("description", m.description).key("tags").begin_array();
  for (const auto& t : m.tags) w.value(t);
  w.end_array();
  w.member("status", m.status).member("format", m.format).member("unit", m.unit);
  w.member("higherIsBetter", m.higher_is_better).member("iconName", m.icon_name).member("iconColor", m.icon_color);
  w.key("designatedBreakdowns").begin_array();
  for (const auto& b : m.designated_breakdowns) w.value(b);
  w.end_array();
  w.key("definition");
  if (m.definition)
    w.raw(*m.definition);
  else
    w.null();
  w.member("verifiedAt", m.verified_at).member("createdAt", m.created_at).member("updatedAt", m.updated_at);
}

void write_json(decode::JsonWriter& w, const SavedMetric& m) {
  w.begin_object();
  write_members(w, m);
  w.end_object();
}

void write_json(decode::JsonWriter& w, const MetricTarget& t) {
  w.begin_object().member("id", t.id).member("metricId", t.metric_id).member("cadence", t.cadence);
  w.member("targetType", t.target_type).member("sourceType", t.source_type).member("targetValue", t.target_value);
  w.member("sourceModelId", t.source_model_id).member("sourceDateColumn", t.source_date_column);
  w.member("sourceValueColumn", t.source_value_column).key("schedule").begin_array();
  for (const auto& e : t.schedule) w.begin_object().member("date", e.date).member("value", e.value).end_object();
  w.end_array();
  w.member("createdAt", t.created_at).member("updatedAt", t.updated_at).end_object();
}

}  // namespace tarvo_engine::control::metrics
