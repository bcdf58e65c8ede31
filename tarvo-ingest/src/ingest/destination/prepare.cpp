#include "ingest/destination/prepare.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/destination/normalise.hpp"
#include "ingest/destination/row_template.hpp"
#include "ingest/destination/sender.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/template/templates.hpp"

namespace tarvo_ingest::destination::deliver {
namespace {

using Result = std::expected<Json, error::IngestError>;

// Renders with the same arguments all the way down.
struct Renderer {
  const Json& payload;
  bool send_nulls;
  const Json* null_as;
  const Ordered<sync::MappedValue>* mapping;
  const template_::Templates& templates;
  const Json& context;

  bool empty(const Json& v) const { return v.is_null() || (null_as != nullptr && json_equal(v, *null_as)); }

  std::optional<sync::NullPolicyKind> policy(std::string_view field) const {
    if (mapping == nullptr) return std::nullopt;
    for (const auto& [name, m] : *mapping)
      if (name == field) return m.null_policy ? std::optional(m.null_policy->kind) : std::nullopt;
    return std::nullopt;
  }

  Json field(const std::string& name) const {
    const Json* f = payload.is_object() && payload.contains("f") ? &payload["f"] : nullptr;
    Json v = f != nullptr && f->is_object() && f->contains(name) ? (*f)[name] : Json();
    if (v.is_null() && null_as != nullptr) v = *null_as;
    return v;
  }

  // Whether a member standing for `field` (none: not a field reference) is
  // kept in its object.
  bool keep(const Json& v, std::optional<std::string_view> field) const {
    auto p = field ? policy(*field) : std::nullopt;
    if (p == sync::NullPolicyKind::Skip) return !empty(v);
    if (p == sync::NullPolicyKind::SendNull) return true;
    return send_nulls || !empty(v);
  }

  Result fields(const Json& node) const {
    Json out = Json::object();
    if (node.contains("fields"))
      for (const auto& entry : node["fields"]) {
        if (!entry.is_string()) continue;
        const auto& name = entry.get_ref<const std::string&>();
        Json v = field(name);
        if (keep(v, std::string_view(name))) out[name] = std::move(v);
      }
    const Json* p = payload.is_object() && payload.contains("p") ? &payload["p"] : nullptr;
    if (node.value("properties", false) && p != nullptr && p->is_object())
      for (const auto& [k, raw] : p->items()) {
        Json v = raw.is_null() && null_as != nullptr ? *null_as : raw;
        if (!send_nulls && empty(v)) continue;
        if (out.contains(k)) continue;
        out[k] = std::move(v);
      }
    return out;
  }

  Result render(const Json& node) const {
    switch (node_kind(node)) {
      case NodeKind::Template: {
        // A plain text is the text itself; only a template needs the context.
        const auto& raw = node.get_ref<const std::string&>();
        if (raw.find("{{") == std::string::npos && raw.find("{%") == std::string::npos) return node;
        auto text = template_::render_text(templates, raw, context);
        if (!text) return std::unexpected(std::move(text.error()));
        return Json(std::move(*text));
      }
      case NodeKind::Array: {
        Json out = Json::array();
        for (const auto& item : node) {
          auto r = render(item);
          if (!r) return r;
          if (!r->is_null()) out.push_back(std::move(*r));
        }
        return out;
      }
      case NodeKind::Literal:
        return node;
      case NodeKind::Field:
        return field(node["field"].get<std::string>());
      case NodeKind::Position:
        return Json(POSITION_MARK);
      case NodeKind::Lookup:
        return Json(LOOKUP_MARK);
      case NodeKind::Fields:
        return fields(node);
      case NodeKind::AllOf: {
        Json out = Json::object();
        for (const auto& [k, child] : node["all_of"].items()) {
          auto r = render(child);
          if (!r) return r;
          // A list left without elements (every identifier group in it gone)
          // is as missing as a null: a group holding it is not whole.
          if (empty(*r) || (r->is_array() && r->empty())) return Json();
          out[k] = std::move(*r);
        }
        return out;
      }
      case NodeKind::Map: {
        Json out = Json::object();
        for (const auto& [k, child] : node.items()) {
          auto r = render(child);
          if (!r) return r;
          std::optional<std::string_view> f;
          if (node_kind(child) == NodeKind::Field) f = child["field"].get_ref<const std::string&>();
          if (keep(*r, f)) out[k] = std::move(*r);
        }
        return out;
      }
    }
    return node;
  }
};

std::optional<std::uint64_t> index_of(std::string_view segment) { return http::index_text(segment); }

Json fresh_slot(std::optional<std::string_view> next) {
  if (!next) return Json();
  return index_of(*next) ? Json::array() : Json::object();
}

void fill_marks(Json& v, std::string_view mark, const Json& replacement) {
  if (v.is_string()) {
    if (v.get_ref<const std::string&>() == mark) v = replacement;
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) fill_marks(item, mark, replacement);
  }
}

void mark_free(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_string() && (*it == POSITION_MARK || *it == LOOKUP_MARK)) {
        it = v.erase(it);
      } else {
        mark_free(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) mark_free(item);
  }
}

}  // namespace

Result render_node(const Json& node, const Json& payload, bool send_nulls, const Json* null_as,
                   const Ordered<sync::MappedValue>* mapping, const template_::Templates& templates,
                   const Json& context) {
  return Renderer{payload, send_nulls, null_as, mapping, templates, context}.render(node);
}

Result build(const Json& node, const Json& payload, bool send_nulls, const Json* null_as,
             const template_::Templates& templates, const Json& context) {
  return render_node(node, payload, send_nulls, null_as, nullptr, templates, context);
}

std::variant<ReadyRow, std::string> ready(const ObjectSpec& object, const ObjectShape& shape,
                                          const sync::SyncSettings& settings, const template_::Templates& templates,
                                          const Json& context, const rows::PendingRow& row) {
  auto fills = [](const sync::MappedValue& m) {
    return m.null_policy && m.null_policy->kind == sync::NullPolicyKind::Default;
  };
  // The selection's payload is shared as it is unless the sync's own
  // transforms or defaults change it.
  const bool changes = std::any_of(settings.mapping.begin(), settings.mapping.end(),
                                   [&](const auto& m) { return !m.second.transforms.empty() || fills(m.second); });
  static const Json kNone;
  Json own;
  if (changes) own = row.payload ? *row.payload : Json();
  const Json& payload = changes ? own : row.payload ? *row.payload : kNone;
  const std::string country = settings.phone_country.value_or("");
  if (changes && own.is_object() && own.contains("f") && own["f"].is_object()) {
    Json& f = own["f"];
    for (const auto& [name, m] : settings.mapping) {
      if (m.transforms.empty() && !fills(m)) continue;
      Json v = f.contains(name) ? f[name] : Json();
      for (const auto& t : m.transforms) v = normalise::apply_user_transform(std::move(v), t, country);
      if (v.is_null() && fills(m)) v = m.null_policy->value;
      // What the sync's own steps or default made is put in the field's kind
      // and goes through its normalisation again (each step leaves its own
      // output as it is), as a mapped value is: a field the destination
      // takes hashed is never sent in the clear, nor a time as a text.
      for (const auto& [field, spec] : object.fields)
        if (field == name) {
          v = normalise::as_field_kind(v, spec.kind, spec.format);
          for (Transform t : spec.transforms) v = normalise::apply_transform(v, t, country);
        }
      f[name] = std::move(v);
    }
  }
  const Json* f = payload.is_object() && payload.contains("f") && payload["f"].is_object() ? &payload["f"] : nullptr;
  auto has = [&](const std::string& name) { return f != nullptr && f->contains(name) && !(*f)[name].is_null(); };
  for (const auto& [name, spec] : object.fields)
    if (spec.required && !has(name)) return fmt::format("missing {}", spec.label);
  if (!object.require_one_of.empty() && std::none_of(object.require_one_of.begin(), object.require_one_of.end(), has))
    return fmt::format("missing {}", sync::one_of_labels(object));

  const BodySpec& body = shape.body;
  const Json* null_as = body.null_as.get();
  Json value;
  if (!body.columns) {
    Json node = body.row ? *body.row : Json();
    auto r = render_node(node, payload, settings.send_nulls, null_as, &settings.mapping, templates, context);
    if (!r) return fmt::format("could not build the row: {}", r.error().message);
    value = std::move(*r);
  } else {
    value = Json::array();
    auto mapped = mapped_fields(object, settings);
    for (const auto& [field, column] : body.columns->names) {
      if (std::find(mapped.begin(), mapped.end(), field) == mapped.end()) continue;
      if (has(field))
        value.push_back((*f)[field]);
      else
        value.push_back(null_as != nullptr ? *null_as : Json());
    }
  }
  ReadyRow out{.n = row.n, .key = row.key, .hash = row.hash, .left_out = row.left_out};
  std::string text = compact(value);
  out.size = text.size();
  // A mark is a text with a NUL in front, which compact JSON writes as
  // \u0000: a row whose text holds none can go into a body as it is.
  if (text.find("\\u0000tarvo:") == std::string::npos) out.text = std::make_shared<const std::string>(std::move(text));
  out.payload = changes       ? std::make_shared<const Json>(std::move(own))
                : row.payload ? row.payload
                              : std::make_shared<const Json>();
  out.value = std::make_shared<const Json>(std::move(value));
  return out;
}

ReadyRow kept_for_sending(ReadyRow row, bool needs_value, bool needs_payload) {
  if (row.text && !needs_value) row.value.reset();
  if (!needs_payload) row.payload.reset();
  return row;
}

Json rendered_value(const ReadyRow& row) {
  if (row.value) return *row.value;
  return row.text ? Json::parse(*row.text) : Json();
}

Json filled(const Json& value, std::string_view mark, const Json& replacement) {
  // A copy, then the marks replaced where they stand: rebuilding each
  // object member by member costs a search of the object per member.
  Json out = value;
  fill_marks(out, mark, replacement);
  return out;
}

Json without_marks(const Json& value) {
  Json out = value;
  mark_free(out);
  return out;
}

void put_at(Json& document, std::string_view path, Json value) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    auto dot = path.find('.', start);
    segments.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Json* at = &document;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::optional<std::string_view> next = i + 1 < segments.size() ? std::optional(segments[i + 1]) : std::nullopt;
    auto index = index_of(segments[i]);
    if (index && at->is_array()) {
      while (at->size() <= *index) at->push_back(fresh_slot(next));
      at = &(*at)[static_cast<std::size_t>(*index)];
      continue;
    }
    if (!at->is_object()) *at = Json::object();
    std::string key(segments[i]);
    if (!at->contains(key)) (*at)[key] = fresh_slot(next);
    at = &(*at)[key];
  }
  *at = std::move(value);
}

std::vector<std::string> mapped_fields(const ObjectSpec& object, const sync::SyncSettings& settings) {
  std::vector<std::string> out;
  for (const auto& [name, spec] : object.fields)
    if (std::any_of(settings.mapping.begin(), settings.mapping.end(), [&](const auto& m) { return m.first == name; }))
      out.push_back(name);
  return out;
}

namespace {

// The body of `n` rows, the i-th row's rendered value given by `row`.
template <class Row>
Json body_of(const BodySpec& body, const Json& base, std::size_t n, Row row, const std::vector<std::string>& mapped) {
  Json list = Json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back(filled(row(i), POSITION_MARK, Json(std::to_string(i))));
  if (body.rows_at) {
    Json doc = base;
    if (body.columns) {
      Json names = Json::array();
      for (const auto& [field, column] : body.columns->names)
        if (std::find(mapped.begin(), mapped.end(), field) != mapped.end()) names.push_back(column);
      put_at(doc, body.columns->schema_at, std::move(names));
    }
    put_at(doc, *body.rows_at, std::move(list));
    return doc;
  }
  if (body.single) return list.empty() ? Json() : list[0];
  return list;
}

}  // namespace

Json request_body(const BodySpec& body, const Json& base, const std::vector<Json>& rows,
                  const std::vector<std::string>& mapped) {
  return body_of(
      body, base, rows.size(), [&](std::size_t i) -> const Json& { return rows[i]; }, mapped);
}

Json request_body_from(const BodySpec& body, const Json& base, std::span<const ReadyRow> rows,
                       const std::vector<std::string>& mapped) {
  if (std::any_of(rows.begin(), rows.end(), [](const ReadyRow& row) { return !row.value; })) {
    std::vector<Json> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(rendered_value(row));
    return request_body(body, base, values, mapped);
  }
  return body_of(
      body, base, rows.size(), [&](std::size_t i) -> const Json& { return *rows[i].value; }, mapped);
}

std::optional<std::string> request_text_from(const BodySpec& body, const Json& base, std::span<const ReadyRow> rows,
                                             const std::vector<std::string>& mapped) {
  std::size_t bytes = 2;
  for (const auto& row : rows) {
    if (!row.text) return std::nullopt;
    bytes += row.text->size() + 1;
  }
  if (body.single) return rows.empty() ? std::string("null") : *rows[0].text;
  std::string list;
  list.reserve(bytes);
  list += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) list += ',';
    list += *rows[i].text;
  }
  list += ']';
  if (!body.rows_at) return list;
  // The document written around a stand-in for the list, then the list put
  // in its place; a stand-in found other than once leaves the JSON path.
  static const std::string kStandIn = std::string("\0tarvo:rows", 11);
  Json stand_in_doc = request_body(body, base, {}, mapped);
  put_at(stand_in_doc, *body.rows_at, Json(kStandIn));
  std::string doc = compact(stand_in_doc);
  const std::string quoted = compact(Json(kStandIn));
  const auto at = doc.find(quoted);
  if (at == std::string::npos || doc.find(quoted, at + quoted.size()) != std::string::npos) return std::nullopt;
  doc.replace(at, quoted.size(), list);
  return doc;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json resolved_object_settings(const ObjectSpec& object, const sync::SyncSettings& settings) {
  Json out = Json::object();
  for (const auto& s : object.settings)
    if (s.default_value) out[s.key] = *s.default_value;
  for (const auto& [key, value] : settings.settings) out[key] = value ? *value : Json();
  return out;
}

void count_left_out(const ObjectSpec& object, const ReadyRow& row, Counts& counts) {
  for (const auto& name : row.left_out) {
    std::string label = name;
    for (const auto& [field, spec] : object.fields)
      if (field == name) label = spec.label;
    counts[fmt::format("{}: not a valid phone number", label)] += 1;
  }
}

rows::SentRecord accepted_row(const ReadyRow& row, bool with_payload) {
  if (!with_payload) return {row.key, row.hash, {}};
  return {row.key, row.hash, row.payload ? row.payload->dump(-1, ' ', false, Json::error_handler_t::replace) : "null"};
}

}  // namespace tarvo_ingest::destination::deliver
