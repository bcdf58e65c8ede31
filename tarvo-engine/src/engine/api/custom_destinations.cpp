// The custom destination files: list, validate, save and delete the
// `destination.yaml` of a folder named by its id inside `destinations`.
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/api/requests.hpp"
#include "engine/api/sync_bodies.hpp"
#include "engine/api/sync_routes.hpp"
#include "engine/api/whole_file.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/destinations/connector.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/catalog/builtin_names.hpp"
#include "slog/slog.hpp"
#include "yaml/reader.hpp"

namespace tarvo_engine::api::sync_routes {

namespace {

using Json = nlohmann::ordered_json;
namespace dest = tarvo_ingest::destination;

constexpr const char* kTarget = "tarvo_engine::api::sync_routes";

Json summary_json(const DestinationSummary& s) {
  return Json{
      {"id", s.id}, {"name", s.name}, {"description", s.description}, {"objects", s.objects}, {"actions", s.actions}};
}

std::string joined(const std::vector<std::string>& problems, std::string_view with) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += with;
    out += p;
  }
  return out;
}

// The file's text; none when there is no file, and the reason when there
// is one that cannot be read.
std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) return std::unexpected(ec.message());
  // Nor is anything but a file read: a pipe would hold the request open.
  if (status.type() != std::filesystem::file_type::regular) return std::unexpected(std::string("not a file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("not read to its end"));
  return text.str();
}

// Whether a configured destination's connector is the id.
std::expected<bool, ApiError> in_use(EngineState& state, std::string_view id) {
  auto all = control::destinations::destinations(state.control());
  if (!all) return std::unexpected(ApiError::internal(all.error()));
  for (const auto& d : *all) {
    if (d.connector == id) return true;
  }
  return false;
}

}  // namespace

void list_custom_destinations(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    Json data = Json::array();
    for (const auto& file : destinations::DestinationConnector::load_custom_in(custom_folder(*c.state))) {
      // The digest of the file as it reads now: an approval of what its
      // requests do holds it, so a file saved again after the approval no
      // longer matches it.
      Json entry = summary_json(summary_of(*file));
      entry["sha256"] = file->digest;
      data.push_back(std::move(entry));
    }
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void validate_custom_destination(Call call) {
  auto body = read_body<CustomDestinationBody>(call);
  if (!body) return;
  auto file = dest::DestinationFile::load_custom(body->yaml);
  Json out;
  if (file) {
    auto s = summary_of(*file);
    out = Json{{"valid", true},        {"id", s.id},           {"name", s.name},
               {"objects", s.objects}, {"actions", s.actions}, {"problems", Json::array()}};
  } else {
    out = Json{
        {"valid", false}, {"objects", Json::array()}, {"actions", Json::array()}, {"problems", file.error().problems}};
  }
  call.answer(json_value(200, out));
}

void save_custom_destination(Call call) {
  auto body = read_body<CustomDestinationBody>(call);
  if (!body) return;
  const auto& id = call.param("id");
  if (!valid_custom_id(id)) {
    return call.answer(std::unexpected(ApiError(
        400,
        "Destination id must start with a lowercase letter and use only lowercase letters, digits, underscores, or "
        "hyphens.")));
  }
  if (destinations::DestinationConnector::from_id(id)) {
    return call.answer(
        std::unexpected(ApiError(409, fmt::format("`{}` is a built-in destination and cannot be overwritten.", id))));
  }
  // An app names one connector for both of its sides and gives a
  // destination of its connector the credentials of its source: a file under
  // a built-in source's id would take that source's secrets to its own hosts.
  if (tarvo_ingest::catalog::is_builtin(id)) {
    return call.answer(
        std::unexpected(ApiError(409, fmt::format("`{}` is the id of a built-in connector. Choose another id.", id))));
  }
  auto file = dest::DestinationFile::load_custom(body->yaml);
  if (!file) {
    return call.answer(
        std::unexpected(ApiError(400, "Invalid destination.yaml: " + joined(file.error().problems, "; "))));
  }
  if (file->id() != id) {
    return call.answer(std::unexpected(
        ApiError(400, fmt::format("YAML `destination:` is `{}`, which does not match path id `{}`.", file->id(), id))));
  }
  auto summary = summary_of(*file);
  blocking(std::move(call), [yaml = std::move(body->yaml), summary = std::move(summary)](Call& c) -> Outcome {
    const auto& id = c.param("id");
    // A workspace connector's sources hold its secrets as a built-in's do:
    // an app of that id would pair them with this file's hosts.
    auto versions = control::list_workspace_connector_versions(c.state->control(), id);
    if (!versions) return std::unexpected(ApiError::internal(versions.error().error));
    if (!versions->empty()) {
      return std::unexpected(
          ApiError(409, fmt::format("`{}` is the id of a workspace connector. Choose another id.", id)));
    }
    auto folder = custom_folder(*c.state) / id;
    // A file in use keeps where its requests go and how they sign in, or
    // the destinations' stored secrets would follow a change to new hosts.
    const auto path = folder / "destination.yaml";
    auto before = read_text(path);
    // Unread or removed by hand, the file tells nothing of where its
    // destinations' requests went: writing a new one would let their secrets
    // follow it wherever it sends.
    if (!before || !*before) {
      auto used = in_use(*c.state, id);
      if (!used) return std::unexpected(std::move(used.error()));
      if (*used && !before) {
        return std::unexpected(ApiError(
            409, fmt::format("The current destination file {} cannot be read ({}), so it cannot be told whether "
                             "this one keeps its `hosts`, `http` and `auth`. Fix its permissions, or delete "
                             "configured destinations using this connector first.",
                             path.string(), before.error())));
      }
      if (*used) {
        return std::unexpected(ApiError(
            409, fmt::format("The destination file {} is missing, so it cannot be told whether this one keeps the "
                             "`hosts`, `http` and `auth` of the destinations using it. Put it back, or delete "
                             "configured destinations using this connector first.",
                             path.string())));
      }
    } else if (!same_reach(**before, yaml)) {
      auto used = in_use(*c.state, id);
      if (!used) return std::unexpected(std::move(used.error()));
      // The file on disk is the only record of where the destinations'
      // requests went; when it no longer reads, nothing tells whether the
      // new one keeps that, so it is refused as a change would be.
      if (*used && !yaml::read(**before)) {
        return std::unexpected(ApiError(
            409,
            fmt::format("The current destination file \"{}\" no longer reads as YAML, so it cannot be told whether "
                        "this one keeps its `hosts`, `http` and `auth`. Fix {} by hand, or delete configured "
                        "destinations using this connector first.",
                        id, path.string())));
      }
      if (*used) {
        return std::unexpected(ApiError(
            409, "Delete configured destinations using this connector before changing its `hosts`, `http` or `auth`."));
      }
    }
    // An AI tool saves a file without anyone's approval, so it may not change
    // one that configured destinations send by: their pushes after each
    // import would carry its requests with the destinations' credentials,
    // and no approval was asked for them.
    if (before && *before && **before != yaml && (c.request.header("x-qel-client") || from_agent(c.request))) {
      auto used = in_use(*c.state, id);
      if (!used) return std::unexpected(std::move(used.error()));
      if (*used) {
        return std::unexpected(ApiError(
            409, fmt::format("Configured destinations send by `{}`, so an AI tool may not change it: change it in the "
                             "qel app, or save this one under a new id.",
                             id)));
      }
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ApiError::internal(errs::Error(ec.message())));
    // Replaced whole: a write that fails leaves the file its destinations use.
    if (auto written = write_whole(folder / "destination.yaml", yaml); !written) {
      return std::unexpected(ApiError::internal(written.error().context("could not write destination.yaml")));
    }
    slog::info(kTarget, "custom destination saved", {slog::str("destination", id)});
    return json_value(200, summary_json(summary));
  });
}

void delete_custom_destination(Call call) {
  if (!valid_custom_id(call.param("id"))) {
    return call.answer(std::unexpected(ApiError(400, "Invalid destination id.")));
  }
  blocking(std::move(call), [](Call& c) -> Outcome {
    const auto& id = c.param("id");
    auto used = in_use(*c.state, id);
    if (!used) return std::unexpected(std::move(used.error()));
    if (*used) return std::unexpected(ApiError(409, "Delete configured destinations using this connector first."));
    auto folder = custom_folder(*c.state) / id;
    std::error_code ec;
    auto found = std::filesystem::status(folder, ec);
    if (ec || !std::filesystem::exists(found)) {
      return std::unexpected(ApiError(404, fmt::format("No custom destination `{}`.", id)));
    }
    std::filesystem::remove_all(folder, ec);
    if (ec) return std::unexpected(ApiError::internal(errs::Error(ec.message())));
    slog::info(kTarget, "custom destination deleted", {slog::str("destination", id)});
    rt::http::Response answer;
    answer.status = 204;
    return answer;
  });
}

}  // namespace tarvo_engine::api::sync_routes
