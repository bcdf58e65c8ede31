#include "ingest/destination/preview.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/template/templates.hpp"

namespace tarvo_ingest::destination::deliver {
namespace {

constexpr std::int64_t kPage = 500;
constexpr std::int64_t kExamined = 5000;

error::IngestError failure(error::ErrorKind kind, std::string message) {
  return {.kind = kind, .message = std::move(message)};
}

// A row as a reader sees it: the lookup's id named, places counted over the
// sample, a row of columns keyed by the column names.
Json readable(const Json& value, std::size_t place, const BodySpec& body, const std::vector<std::string>& mapped) {
  Json v = filled(filled(value, LOOKUP_MARK, Json("(found by lookup)")), POSITION_MARK, Json(std::to_string(place)));
  if (!body.columns || !v.is_array()) return v;
  Json out = Json::object();
  std::size_t i = 0;
  for (const auto& [field, column] : body.columns->names) {
    if (std::find(mapped.begin(), mapped.end(), field) == mapped.end()) continue;
    out[column] = i < v.size() ? v[i] : Json();
    ++i;
  }
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const Preview& p) {
  Json out = rows::to_json(p.counts);
  auto& bodies = out["bodies"] = Json::array();
  for (const auto& b : p.bodies) bodies.push_back(b ? *b : Json());
  auto& skipped = out["skipped"] = Json::object();
  for (const auto& [reason, n] : p.skipped) skipped[reason] = n;
  auto& left = out["leftOut"] = Json::object();
  for (const auto& [reason, n] : p.left_out) left[reason] = n;
  return out;
}

std::expected<Preview, error::IngestError> preview(duck::Connection& conn, const DestinationFile& file,
                                                   std::string_view sync_id, const rows::Input& input,
                                                   const sync::SyncSettings& settings, const Json& context,
                                                   std::size_t limit) {
  const ObjectSpec* object = nullptr;
  for (const auto& [name, spec] : file.objects)
    if (name == settings.object) object = &spec;
  if (object == nullptr)
    return std::unexpected(failure(error::ErrorKind::Config, fmt::format("No object {}.", settings.object)));
  auto counts = rows::select(conn, sync_id, *object, settings, input);
  if (!counts) return std::unexpected(failure(error::ErrorKind::Config, counts.error().message()));
  auto shape = object->shape(settings.operation);
  if (!shape)
    return std::unexpected(failure(error::ErrorKind::Config, fmt::format("{} has no such choice.", object->label)));

  template_::Templates templates;
  Json ctx = context;
  if (ctx.is_object() && !ctx.contains("settings")) ctx["settings"] = resolved_object_settings(*object, settings);
  const auto mapped = mapped_fields(*object, settings);

  Preview out{.counts = *counts};
  for (std::int64_t after = 0;;) {
    auto page = rows::pending(conn, after, kPage);
    if (!page) return std::unexpected(failure(error::ErrorKind::Internal, page.error().message()));
    if (page->empty()) break;
    for (const auto& row : *page) {
      auto r = ready(*object, *shape, settings, templates, ctx, row);
      if (auto* why = std::get_if<std::string>(&r)) {
        out.skipped[*why] += 1;
        continue;
      }
      auto& ready_row = std::get<ReadyRow>(r);
      count_left_out(*object, ready_row, out.left_out);
      if (out.bodies.size() < limit)
        out.bodies.push_back(
            std::make_shared<const Json>(readable(*ready_row.value, out.bodies.size(), shape->body, mapped)));
    }
    after = page->back().n;
    if (after >= kExamined) break;
  }
  return out;
}

}  // namespace tarvo_ingest::destination::deliver
