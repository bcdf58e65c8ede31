#include "engine/api/memory_routes.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/api/requests.hpp"
#include "engine/control/memories.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::control {

namespace {

// `value` is a second name of `content`: either may carry the fact, never both.
bool read_content(decode::Context& c, const decode::Node& n, MemoryInput& out) {
  if (out.content_given) return c.fail("duplicate field `content`");
  out.content_given = true;
  return decode::Codec<std::string>::decode(c, n, out.content);
}

// The keyed form, where `value` stands for `content`; a repeated `value` is
// a repeated content.
const decode::Struct<MemoryInput>& keyed_shape() {
  static const auto shape = decode::Struct<MemoryInput>("MemoryInput")
                                .required("key", &MemoryInput::key)
                                .custom("content", decode::Presence::Optional, read_content)
                                .defaulted("category", &MemoryInput::category)
                                .keep_with([](decode::Context& c, const decode::Entry& e, MemoryInput& out) {
                                  return e.key.view() != "value" || read_content(c, e.value, out);
                                })
                                .skip_repeated_unknown_keys();
  return shape;
}

// The list of the values: the key and the content, then the category or not.
const decode::Struct<MemoryInput>& listed_shape() {
  static const auto shape = decode::Struct<MemoryInput>("MemoryInput")
                                .required("key", &MemoryInput::key)
                                .custom("content", decode::Presence::Required, read_content)
                                .defaulted("category", &MemoryInput::category);
  return shape;
}

}  // namespace

}  // namespace tarvo_engine::control

namespace decode {

template <>
struct Codec<tarvo_engine::control::MemoryInput> {
  static bool decode(Context& c, const Node& n, tarvo_engine::control::MemoryInput& out) {
    if (n.kind == Kind::Sequence) return tarvo_engine::control::listed_shape().decode(c, n, out);
    if (!tarvo_engine::control::keyed_shape().decode(c, n, out)) return false;
    // Under neither of its names: missing where the object ends.
    if (!out.content_given) return c.fail_after(n, "missing field `content`");
    return true;
  }
};

}  // namespace decode

namespace tarvo_engine::api::memory_routes {

namespace {

using Json = nlohmann::ordered_json;
using control::MemoryErrorKind;

// The two blank fields are the caller's to mend; the database failing is the engine's.
ApiError error_answer(const control::MemoryError& e) {
  if (e.kind == MemoryErrorKind::Storage) return ApiError::internal(e.error);
  return ApiError(400, message(e));
}

}  // namespace

void list(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto all = control::memories(c.state->control());
    if (!all) return std::unexpected(error_answer(all.error()));
    Json data = Json::array();
    for (const auto& m : *all) data.push_back(control::to_json(m));
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void save(Call call) {
  auto input = read_body<control::MemoryInput>(call);
  if (!input) return;
  blocking(std::move(call), [input = std::move(*input)](Call& c) -> Outcome {
    auto saved = control::save_memory(c.state->control(), input);
    if (!saved) return std::unexpected(error_answer(saved.error()));
    return json_value(200, control::to_json(*saved));
  });
}

void remove(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto deleted = control::delete_memory(c.state->control(), c.param("id"));
    if (!deleted) return std::unexpected(error_answer(deleted.error()));
    if (!*deleted) return std::unexpected(ApiError(404, "Memory not found."));
    rt::http::Response answer;
    answer.status = 204;
    return answer;
  });
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/memories", list},
      {"POST", "/v1/memories", save},
      {"DELETE", "/v1/memories/{id}", remove},
  };
}

}  // namespace tarvo_engine::api::memory_routes
