#include "engine/api/studio_routes.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "decode/query.hpp"
#include "duck/duck.hpp"
#include "engine/control/sources.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::api::studio_routes {

struct PropertiesQuery {
  std::optional<std::string> event;
};

const decode::Struct<PropertiesQuery>& decode_shape(decode::Tag<PropertiesQuery>) {
  static const auto shape =
      decode::Struct<PropertiesQuery>("PropertiesQuery").optional("event", &PropertiesQuery::event);
  return shape;
}

namespace {

using Json = nlohmann::ordered_json;

std::expected<std::map<std::string, std::string>, errs::Error> source_names(EngineState& state) {
  auto all = control::sources::sources(state.control());
  if (!all) return std::unexpected(std::move(all.error()));
  std::map<std::string, std::string> names;
  for (const auto& s : *all) names[s.id] = s.name;
  return names;
}

template <class T, class Write>
rt::http::Response data_answer(const std::vector<T>& list, Write write) {
  Json data = Json::array();
  for (const auto& item : list) data.push_back(write(item));
  Json out = Json::object();
  out["data"] = std::move(data);
  return json_answer(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void catalog_events(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto listed = listed_events(*c.state);
    if (!listed) return std::unexpected(ApiError::internal(listed.error()));
    return data_answer(*listed, catalog::event_json);
  });
}

void catalog_properties(Call call) {
  auto query = decode::from_query<PropertiesQuery>(call.query());
  if (!query) {
    call.reply(refuse_query(query.error().detail()));
    return;
  }
  blocking(std::move(call), [query = std::move(*query)](Call& c) -> Outcome {
    auto listed =
        listed_properties(*c.state, query.event ? std::optional<std::string_view>(*query.event) : std::nullopt);
    if (!listed) return std::unexpected(ApiError::internal(listed.error()));
    return data_answer(*listed, catalog::property_json);
  });
}

}  // namespace

std::expected<std::vector<catalog::CatalogEvent>, errs::Error> listed_events(EngineState& state) {
  std::shared_ptr<const std::vector<catalog::CatalogEvent>> cached;
  {
    auto reader = state.workspace().reader();
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto read = state.catalog().events(*reader);
    if (!read) return std::unexpected(std::move(read.error()));
    cached = std::move(*read);
  }
  auto names = source_names(state);
  if (!names) return std::unexpected(std::move(names.error()));
  return catalog::define_events(state.control(), catalog::named_and_sorted(*cached, *names));
}

std::expected<std::vector<catalog::CatalogProperty>, errs::Error> listed_properties(
    EngineState& state, std::optional<std::string_view> event) {
  std::vector<catalog::CatalogProperty> read;
  {
    auto reader = state.workspace().reader();
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto got = state.catalog().properties(*reader, event);
    if (!got) return std::unexpected(std::move(got.error()));
    read = std::move(*got);
  }
  auto names = source_names(state);
  if (!names) return std::unexpected(std::move(names.error()));
  return catalog::define_properties(state.control(), catalog::named_and_sorted(std::move(read), *names));
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/catalog/events", catalog_events},
      {"GET", "/v1/catalog/event-properties", catalog_properties},
  };
}

}  // namespace tarvo_engine::api::studio_routes
