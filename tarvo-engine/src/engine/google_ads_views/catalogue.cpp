#include "engine/google_ads_views/catalogue.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::google_ads_views {

const decode::Struct<Titles>& decode_shape(decode::Tag<Titles>) {
  static const auto shape = decode::Struct<Titles>("Titles", decode::Unknown::Refuse)
                                .required("en", &Titles::en)
                                .optional("en_AU", &Titles::en_AU);
  return shape;
}

const decode::Struct<Folder>& decode_shape(decode::Tag<Folder>) {
  static const auto shape = decode::Struct<Folder>("Folder", decode::Unknown::Refuse)
                                .required("id", &Folder::id)
                                .required("titles", &Folder::titles)
                                .required("order", &Folder::order);
  return shape;
}

const decode::Struct<Statistic>& decode_shape(decode::Tag<Statistic>) {
  static const auto shape = decode::Struct<Statistic>("Statistic", decode::Unknown::Refuse)
                                .required("id", &Statistic::id)
                                .required("titles", &Statistic::titles);
  return shape;
}

const decode::Struct<Reference>& decode_shape(decode::Tag<Reference>) {
  static const auto shape = decode::Struct<Reference>("Reference", decode::Unknown::Refuse)
                                .required("field", &Reference::field)
                                .required("resource", &Reference::resource);
  return shape;
}

const decode::Struct<Blank>& decode_shape(decode::Tag<Blank>) {
  static const auto shape = decode::Struct<Blank>("Blank", decode::Unknown::Refuse)
                                .optional("when", &Blank::when)
                                .required("titles", &Blank::titles);
  return shape;
}

const decode::Enum<ColumnDisplay>& decode_shape(decode::Tag<ColumnDisplay>) {
  static const decode::Enum<ColumnDisplay> shape("ColumnDisplay", {{"icon", ColumnDisplay::Icon}});
  return shape;
}

const decode::Enum<ColumnFormat>& decode_shape(decode::Tag<ColumnFormat>) {
  static const decode::Enum<ColumnFormat> shape("ColumnFormat", {{"percent", ColumnFormat::Percent}});
  return shape;
}

const decode::Struct<Column>& decode_shape(decode::Tag<Column>) {
  static const auto shape = decode::Struct<Column>("Column", decode::Unknown::Refuse)
                                .defaulted("id", &Column::id)
                                .required("titles", &Column::titles)
                                .optional("path", &Column::path)
                                .defaulted("paths", &Column::paths)
                                .defaulted("join", &Column::join)
                                .optional("lineage", &Column::lineage)
                                .optional("reference", &Column::reference)
                                .optional("index", &Column::index)
                                .optional("key", &Column::key)
                                .optional("detail", &Column::detail)
                                .defaulted("values", &Column::values)
                                .optional("display", &Column::display)
                                .optional("format", &Column::format)
                                .optional("edited", &Column::edited)
                                .defaulted("blank", &Column::blank)
                                .defaulted("scope", &Column::scope);
  return shape;
}

const decode::Struct<View>& decode_shape(decode::Tag<View>) {
  static const auto shape = decode::Struct<View>("View", decode::Unknown::Refuse)
                                .required("id", &View::id)
                                .required("titles", &View::titles)
                                .optional("folder", &View::folder)
                                .required("order", &View::order)
                                .required("sources", &View::sources)
                                .required("columns", &View::columns)
                                .defaulted("add", &View::add)
                                .defaulted("statistics", &View::statistics);
  return shape;
}

const decode::Struct<Catalogue>& decode_shape(decode::Tag<Catalogue>) {
  static const auto shape = decode::Struct<Catalogue>("Catalogue", decode::Unknown::Refuse)
                                .required("folders", &Catalogue::folders)
                                .defaulted("statistics", &Catalogue::statistics)
                                .required("views", &Catalogue::views);
  return shape;
}

namespace {

constexpr std::string_view kTarget = "tarvo_engine::google_ads_views";

constexpr std::array<std::string_view, 7> kStatistics = {
    "clicks", "impressions", "ctr", "average_cpc", "cost", "conversions", "conversions_value"};

}  // namespace

std::string column_key(const Column& c) {
  if (!c.scope.empty()) return "@scope";
  std::vector<std::string_view> fields;
  if (c.path) fields.push_back(*c.path);
  for (const auto& f : c.paths) fields.push_back(f);
  for (const auto& f : c.join) fields.push_back(f);
  std::string joined = fmt::format("{}", fmt::join(fields, "|"));
  bool plain = c.path && !c.lineage && !c.reference && !c.index && !c.display && !c.edited;
  if (plain && c.blank.empty()) return joined;
  if (c.display) return "@icon:" + joined;
  if (c.index && c.key) return fmt::format("{}[{}].{}", joined, *c.index, *c.key);
  std::string prefix;
  if (c.lineage)
    prefix = *c.lineage + ":";
  else if (c.reference)
    prefix = c.reference->field + ">";
  return fmt::format("@{}{}{}", c.join.empty() ? "" : "join:", prefix, joined);
}

std::expected<Catalogue, std::string> read_catalogue(std::string_view text) {
  auto read = decode::from_json<Catalogue>(text);
  if (!read) return std::unexpected("views.json: " + read.error().detail());
  std::set<std::string> seen;
  for (const auto& s : read->statistics) {
    if (std::find(kStatistics.begin(), kStatistics.end(), s.id) == kStatistics.end())
      return std::unexpected(fmt::format("no statistic {}", s.id));
    if (!seen.insert(s.id).second) return std::unexpected(fmt::format("two statistics {}", s.id));
  }
  for (auto& view : read->views)
    for (auto& column : view.columns) column.id = column_key(column);
  return std::move(*read);
}

Catalogue load() {
  auto read = read_catalogue(embedded_text());
  if (read) return std::move(*read);
  slog::error(kTarget, "the Google Ads view catalogue does not read: " + read.error());
  return {};
}

const Catalogue& catalogue() {
  static const Catalogue loaded = load();
  return loaded;
}

void write(decode::JsonWriter& w, const Titles& t) {
  w.begin_object().member("en", t.en);
  if (t.en_AU) w.member("en_AU", *t.en_AU);
  w.end_object();
}

void write(decode::JsonWriter& w, const Folder& f) {
  w.begin_object().member("id", f.id).key("titles");
  write(w, f.titles);
  w.member("order", f.order).end_object();
}

void write(decode::JsonWriter& w, const Statistic& s) {
  w.begin_object().member("id", s.id).key("titles");
  write(w, s.titles);
  w.end_object();
}

void write(decode::JsonWriter& w, const Source& s) {
  w.begin_object().member("resource", s.resource);
  if (!s.where.empty()) {
    w.key("where").begin_object();
    for (const auto& [field, values] : s.where) {
      w.key(field).begin_array();
      for (const auto& v : values) w.value(v);
      w.end_array();
    }
    w.end_object();
  }
  w.end_object();
}

namespace {

void write_texts(decode::JsonWriter& w, std::string_view key, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  w.key(key).begin_array();
  for (const auto& t : texts) w.value(t);
  w.end_array();
}

void write_titles(decode::JsonWriter& w, std::string_view key, const std::map<std::string, Titles>& map) {
  if (map.empty()) return;
  w.key(key).begin_object();
  for (const auto& [name, titles] : map) {
    w.key(name);
    write(w, titles);
  }
  w.end_object();
}

void write_text(decode::JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
  if (text) w.member(key, *text);
}

}  // namespace

void write(decode::JsonWriter& w, const Column& c) {
  w.begin_object().member("id", c.id).key("titles");
  write(w, c.titles);
  write_text(w, "path", c.path);
  write_texts(w, "paths", c.paths);
  write_texts(w, "join", c.join);
  write_text(w, "lineage", c.lineage);
  if (c.reference) {
    w.key("reference").begin_object().member("field", c.reference->field).member("resource", c.reference->resource);
    w.end_object();
  }
  if (c.index) w.member("index", *c.index);
  write_text(w, "key", c.key);
  write_text(w, "detail", c.detail);
  write_titles(w, "values", c.values);
  if (c.display) w.member("display", "icon");
  if (c.format) w.member("format", "percent");
  write_text(w, "edited", c.edited);
  if (!c.blank.empty()) {
    w.key("blank").begin_array();
    for (const auto& b : c.blank) {
      w.begin_object();
      write_text(w, "when", b.when);
      w.key("titles");
      write(w, b.titles);
      w.end_object();
    }
    w.end_array();
  }
  write_titles(w, "scope", c.scope);
  w.end_object();
}

void write(decode::JsonWriter& w, const View& v) {
  w.begin_object().member("id", v.id).key("titles");
  write(w, v.titles);
  write_text(w, "folder", v.folder);
  w.member("order", v.order).key("sources").begin_array();
  for (const auto& s : v.sources) write(w, s);
  w.end_array().key("columns").begin_array();
  for (const auto& c : v.columns) write(w, c);
  w.end_array();
  write_texts(w, "add", v.add);
  if (v.statistics) w.member("statistics", true);
  w.end_object();
}

}  // namespace tarvo_engine::google_ads_views
