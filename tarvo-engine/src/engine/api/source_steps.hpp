// engine/api/source_steps.hpp: what the files of the source routes share:
// the refusals and answers they give alike, the access a new stream must
// have, the source's sync slot, and how BigQuery is reached for a source.
//
// Only the route files of this family include it.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/handler.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/sources.hpp"
#include "engine/destinations/bigquery.hpp"
#include "engine/jobs/start.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/sign_in/sign_ins.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/streams/streams.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api::source_routes {

using Json = nlohmann::ordered_json;
using connectors::Connector;
using control::sources::Source;
namespace bigquery = destinations::bigquery;

inline constexpr std::string_view kTarget = "tarvo_engine::api::source_routes";

// 404 "No source with this id.".
ApiError no_source();
ApiError from_sign_in(const sign_in::SignInError& e);
ApiError from_start(const jobs::StartError& e);
// {"data": list}, 200.
rt::http::Response data_response(Json list);
rt::http::Response no_content();
Json streams_data(const std::vector<streams::StreamSettings>& list);
// The first stream of `names` whose required access is not granted.
std::optional<ApiError> missing_access(const Connector& c, const std::vector<std::string>& names,
                                       const std::vector<std::string>& granted);
// How BigQuery is reached for the source: Google, or the address its
// connector's requests are sent to instead (source_previews.cpp).
bigquery::Link link_for(EngineState& state, const std::string& connector);

// The body of GET /v1/sources, {"data": [...]} with each source as
// completed() gives it (source_list.cpp).
std::expected<std::string, errs::Error> list_body(EngineState& state);

inline std::string source_record(std::string_view id) { return sign_in::source_record(id); }

// The source's sync slot, held by a change that no sync (and no removal) may
// run through; false when one holds it. Shared holds are the uploads', which
// may run beside each other. It goes back when the hold ends.
class SlotHold {
 public:
  enum class Kind { Own, Shared };
  SlotHold(EngineState& state, std::string id, Kind kind = Kind::Own)
      : state_(&state), id_(std::move(id)), kind_(kind) {
    bool held = kind_ == Kind::Own ? state_->running().claim(id_) : state_->running().share(id_);
    if (!held) state_ = nullptr;
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { give_back(); }

  explicit operator bool() const { return state_ != nullptr; }
  void give_back() {
    if (!state_) return;
    if (kind_ == Kind::Own) {
      state_->running().release(id_);
    } else {
      state_->running().unshare(id_);
    }
    state_ = nullptr;
  }

 private:
  EngineState* state_;
  std::string id_;
  Kind kind_;
};

}  // namespace tarvo_engine::api::source_routes
