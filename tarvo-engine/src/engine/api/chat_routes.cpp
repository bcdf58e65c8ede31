#include "engine/api/chat_routes.hpp"

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/whole_file.hpp"
#include "engine/chat/byok.hpp"
#include "engine/chat/chat.hpp"
#include "engine/chat/refusal.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/decisions.hpp"
#include "engine/control/reports.hpp"
#include "engine/control/tasks.hpp"
#include "engine/disk/full.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "slog/slog.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::api::chat_routes {

namespace {

using Json = nlohmann::ordered_json;
using Unexpected = std::unexpected<errs::Error>;
using Work = std::expected<rt::http::Response, errs::Error>;

constexpr std::string_view kTarget = "tarvo_engine::api::chat_routes";
constexpr std::size_t kImageLimit = 10'485'760;
constexpr std::size_t kFileLimit = 20'971'520;
constexpr std::size_t kWindowBytes = 32'768;
constexpr std::uint64_t kMostLines = 1000;

struct NewChat {
  std::string engine;
};
struct NewQuestion {
  std::string text;
  std::optional<std::string> model;
  std::vector<std::string> attachment_ids;
};
struct NewRun {
  std::string engine = "codex";
  std::optional<std::string> model;
};
struct PresentationInput {
  std::optional<std::string> chat_id;
  std::string title;
  std::string description;
  std::optional<Json> config;
};
struct PresentationPatch {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<Json> config;
};
struct SaveBody {
  std::optional<std::string> name;
};
struct UploadQuery {
  std::string filename;
};
struct TextQuery {
  std::uint64_t offset_lines = 0;
  std::uint64_t max_lines = 200;
};
struct TurnBody {
  std::string provider;
  std::vector<chat::byok::TurnMessage> messages;
  std::optional<std::string> chat_id;
  std::optional<std::string> model;
};

}  // namespace
}  // namespace tarvo_engine::api::chat_routes

namespace tarvo_engine::chat::byok {
const decode::Struct<TurnMessage>& decode_shape(decode::Tag<TurnMessage>) {
  static const auto shape = decode::Struct<TurnMessage>("TurnMessage")
                                .required("role", &TurnMessage::role)
                                .required("content", &TurnMessage::content);
  return shape;
}
}  // namespace tarvo_engine::chat::byok

namespace tarvo_engine::api::chat_routes {
namespace {

const decode::Struct<NewChat>& decode_shape(decode::Tag<NewChat>) {
  static const auto shape = decode::Struct<NewChat>("NewChat").required("engine", &NewChat::engine);
  return shape;
}
const decode::Struct<NewQuestion>& decode_shape(decode::Tag<NewQuestion>) {
  static const auto shape = decode::Struct<NewQuestion>("NewQuestion")
                                .defaulted("text", &NewQuestion::text)
                                .optional("model", &NewQuestion::model)
                                .defaulted("attachmentIds", &NewQuestion::attachment_ids);
  return shape;
}
const decode::Struct<NewRun>& decode_shape(decode::Tag<NewRun>) {
  static const auto shape =
      decode::Struct<NewRun>("NewRun").defaulted("engine", &NewRun::engine).optional("model", &NewRun::model);
  return shape;
}
const decode::Struct<PresentationInput>& decode_shape(decode::Tag<PresentationInput>) {
  static const auto shape =
      decode::Struct<PresentationInput>("ChatPresentationInput")
          .optional("chatId", &PresentationInput::chat_id)
          .required("title", &PresentationInput::title)
          .defaulted("description", &PresentationInput::description)
          // Left out, in a list of the values too: the store's empty configuration.
          .custom("config", decode::Presence::Defaulted, null_means_absent(&PresentationInput::config));
  return shape;
}
const decode::Struct<PresentationPatch>& decode_shape(decode::Tag<PresentationPatch>) {
  static const auto shape =
      decode::Struct<PresentationPatch>("ChatPresentationPatch")
          .optional("title", &PresentationPatch::title)
          .optional("description", &PresentationPatch::description)
          .custom("config", decode::Presence::Optional, null_means_absent(&PresentationPatch::config));
  return shape;
}
const decode::Struct<SaveBody>& decode_shape(decode::Tag<SaveBody>) {
  static const auto shape = decode::Struct<SaveBody>("SavePresentationBody").optional("name", &SaveBody::name);
  return shape;
}
const decode::Struct<UploadQuery>& decode_shape(decode::Tag<UploadQuery>) {
  static const auto shape = decode::Struct<UploadQuery>("UploadQuery").defaulted("filename", &UploadQuery::filename);
  return shape;
}
const decode::Struct<TextQuery>& decode_shape(decode::Tag<TextQuery>) {
  static const auto shape = decode::Struct<TextQuery>("AttachmentTextQuery")
                                .defaulted("offsetLines", &TextQuery::offset_lines)
                                .defaulted("maxLines", &TextQuery::max_lines);
  return shape;
}
const decode::Struct<TurnBody>& decode_shape(decode::Tag<TurnBody>) {
  static const auto shape = decode::Struct<TurnBody>("ByokTurnRequest")
                                .required("provider", &TurnBody::provider)
                                .optional("model", &TurnBody::model)
                                .required("messages", &TurnBody::messages)
                                .optional("chatId", &TurnBody::chat_id);
  return shape;
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json chat_json(const control::Chat& c) {
  return Json{{"id", c.id},
              {"title", c.title},
              {"engine", c.engine},
              {"status", c.status},
              {"error", or_null(c.error)},
              {"costUsd", c.cost_usd},
              {"model", or_null(c.model)},
              {"createdAt", c.created_at},
              {"updatedAt", c.updated_at}};
}

Json message_json(const control::ChatMessage& m) {
  return Json{{"id", m.id},
              {"role", m.role},
              {"text", m.text},
              {"tool", or_null(m.tool)},
              {"detail", or_null(m.detail)},
              {"status", or_null(m.status)},
              {"createdAt", m.created_at}};
}

Json attachment_json(const control::ChatAttachment& a) {
  return Json{{"id", a.id},
              {"chatId", a.chat_id},
              {"messageId", a.message_id ? Json(*a.message_id) : Json()},
              {"filename", a.filename},
              {"mimeType", a.mime_type},
              {"sizeBytes", a.size_bytes},
              {"createdAt", a.created_at}};
}

Json presentation_json(const control::ChatPresentation& p) {
  return Json{{"id", p.id},
              {"chatId", or_null(p.chat_id)},
              {"title", p.title},
              {"description", p.description},
              {"config", p.config.get()},
              {"savedReportId", or_null(p.saved_report_id)},
              {"revision", p.revision},
              {"createdAt", p.created_at},
              {"updatedAt", p.updated_at}};
}

Json task_run_json(const control::TaskRun& r) {
  return Json{{"id", r.id},         {"taskId", r.task_id},       {"chatId", or_null(r.chat_id)}, {"trigger", r.trigger},
              {"status", r.status}, {"error", or_null(r.error)}, {"createdAt", r.created_at}};
}

ApiError refusal_answer(const errs::Error& e) {
  if (const auto* r = chat::as_refusal(e))
    return ApiError(static_cast<std::uint16_t>(chat::answer_status(*r)), r->message);
  return ApiError::internal(e);
}

errs::Error chat_off() { return chat::refusal(403, "Chat is off. Turn it on in Settings ▸ AI."); }

// The pattern of the chat, attachment and task-run routes: the chat-off
// check first, then the work, its refusals answered with their status.
void chat_work(Call call, std::function<Work(Call&)> work) {
  blocking(std::move(call), [work = std::move(work)](Call& c) -> Outcome {
    if (!chat::enabled(*c.state)) return std::unexpected(refusal_answer(chat_off()));
    auto done = work(c);
    if (!done) return std::unexpected(refusal_answer(done.error()));
    return std::move(*done);
  });
}

std::expected<Json, errs::Error> detail(api::EngineState& state, std::string_view id) {
  auto& db = state.control();
  auto chat = control::chat(db, id);
  if (!chat) return Unexpected(std::move(chat.error()));
  if (!*chat) return Unexpected(chat::no_such_chat());
  auto messages = control::chat_messages(db, id);
  if (!messages) return Unexpected(std::move(messages.error()));
  auto decisions = control::chat_decisions(db, id);
  if (!decisions) return Unexpected(std::move(decisions.error()));
  auto attachments = control::chat_attachments(db, id);
  if (!attachments) return Unexpected(std::move(attachments.error()));
  Json out = chat_json(**chat);
  out["messages"] = Json::array();
  for (const auto& m : *messages) out["messages"].push_back(message_json(m));
  out["decisions"] = Json::array();
  for (const auto& d : *decisions) out["decisions"].push_back(control::to_json(d));
  out["attachments"] = Json::array();
  for (const auto& a : *attachments) out["attachments"].push_back(attachment_json(a));
  return out;
}

Work detail_answer(api::EngineState& state, std::string_view id, unsigned status) {
  auto d = detail(state, id);
  if (!d) return Unexpected(std::move(d.error()));
  return json_value(status, *d);
}

rt::http::Response no_content() {
  rt::http::Response r;
  r.status = 204;
  return r;
}

std::filesystem::path chat_folder(api::EngineState& state, std::string_view id) {
  return state.workspace().paths().root / "chats" / std::string(id);
}

std::expected<std::string, errs::Error> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(errs::Error(fmt::format("reading {}", path)));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Unexpected(errs::Error(fmt::format("reading {}", path)));
  return std::move(bytes).str();
}

void list_chats(Call call) {
  chat_work(std::move(call), [](Call& c) -> Work {
    auto all = control::chats(c.state->control());
    if (!all) return Unexpected(std::move(all.error()));
    Json data = Json::array();
    for (const auto& ch : *all) data.push_back(chat_json(ch));
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void create_chat(Call call) {
  auto body = read_body<NewChat>(call);
  if (!body) return;
  const auto& e = body->engine;
  if (e != "codex" && e != "claude" && e != "openai" && e != "openrouter") {
    return call.answer(std::unexpected(ApiError(400, "A chat runs on codex, claude, openai, or openrouter.")));
  }
  chat_work(std::move(call), [engine = body->engine](Call& c) -> Work {
    auto made = control::create_chat(c.state->control(), engine);
    if (!made) return Unexpected(std::move(made.error()));
    slog::info(kTarget, "chat: a chat was made", {slog::str("chat", made->id), slog::str("engine", engine)});
    return json_value(201, chat_json(*made));
  });
}

void get_chat(Call call) {
  chat_work(std::move(call), [](Call& c) -> Work { return detail_answer(*c.state, c.param("id"), 200); });
}

void delete_chat(Call call) {
  chat_work(std::move(call), [](Call& c) -> Work {
    const std::string& id = c.param("id");
    auto& db = c.state->control();
    auto chat = control::chat(db, id);
    if (!chat) return Unexpected(std::move(chat.error()));
    if (*chat && (*chat)->status == "running") {
      if (auto stopped = chat::Chats::of(*c.state).stop(*c.state, id); !stopped) return Unexpected(stopped.error());
    }
    auto deleted = control::delete_chat(db, id);
    if (!deleted) return Unexpected(std::move(deleted.error()));
    if (!*deleted) return Unexpected(chat::no_such_chat());
    std::error_code ec;
    std::filesystem::remove_all(chat_folder(*c.state, id), ec);
    slog::info(kTarget, "chat: a chat was deleted", {slog::str("chat", id)});
    return no_content();
  });
}

void send_message(Call call) {
  auto body = read_body<NewQuestion>(call);
  if (!body) return;
  chat_work(std::move(call), [q = std::move(*body)](Call& c) -> Work {
    const std::string& id = c.param("id");
    if (auto sent = chat::Chats::of(*c.state).send(*c.state, id, q.text, q.model, q.attachment_ids); !sent) {
      return Unexpected(std::move(sent.error()));
    }
    slog::info(kTarget, "chat: a message was sent", {slog::str("chat", id)});
    return detail_answer(*c.state, id, 202);
  });
}

void stop_chat(Call call) {
  chat_work(std::move(call), [](Call& c) -> Work {
    const std::string& id = c.param("id");
    if (auto stopped = chat::Chats::of(*c.state).stop(*c.state, id); !stopped) return Unexpected(stopped.error());
    slog::info(kTarget, "chat: a turn was stopped", {slog::str("chat", id)});
    return detail_answer(*c.state, id, 200);
  });
}

// The stored name as the file's name takes it: a name too long for one
// (255 bytes with the id before it) keeps its start and its extension. The
// stored name is ASCII, so bytes are characters.
std::string file_name_part(const std::string& name) {
  constexpr std::size_t kMost = 255 - 37;  // the id and its hyphen
  if (name.size() <= kMost) return name;
  // Only names with a known extension get here, and those are short.
  const auto dot = name.rfind('.');
  const std::string extension = dot != std::string::npos && name.size() - dot <= 8 ? name.substr(dot) : "";
  return name.substr(0, kMost - extension.size()) + extension;
}

void upload_attachment(Call call) {
  auto q = read_query<UploadQuery>(call);
  if (!q) return;
  chat_work(std::move(call), [filename = std::move(q->filename)](Call& c) -> Work {
    const std::string& id = c.param("id");
    auto& db = c.state->control();
    auto chat = control::chat(db, id);
    if (!chat) return Unexpected(std::move(chat.error()));
    if (!*chat) return Unexpected(chat::no_such_chat());
    const std::string& bytes = c.request.body;
    auto valid = validate_attachment(filename, bytes);
    if (!valid) return Unexpected(std::move(valid.error()));
    const std::string attachment = tarvo_contracts::ids::new_uuid();
    const auto folder = chat_folder(*c.state, id) / "attachments";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Unexpected(disk::os_error(ec.value(), fmt::format("making {}", folder.string())));
    const auto path = folder / fmt::format("{}-{}", attachment, file_name_part(valid->filename));
    // Written before the row says the file is there: a write the disk
    // refuses leaves no part of it, and its error keeps the system's number,
    // so that a full disk is answered as one. Under its own name, which may
    // be as long as a file's name can be.
    if (auto written = write_new(path, bytes); !written) return Unexpected(std::move(written.error()));
    auto row = control::add_chat_attachment(db, attachment, id, valid->filename, valid->mime_type,
                                            static_cast<std::int64_t>(bytes.size()), text::utf8_lossy(path.string()));
    if (!row) {
      // A file without its row is never found again: it goes with the failure.
      std::filesystem::remove(path, ec);
      // A chat deleted while its file was written: the folder made for it
      // again goes too, and the answer is the one its deletion gives.
      if (auto still = control::chat(db, id); still && !*still) {
        std::filesystem::remove_all(chat_folder(*c.state, id), ec);
        return Unexpected(chat::no_such_chat());
      }
      return Unexpected(std::move(row.error()));
    }
    slog::info(kTarget, "chat: a file was attached", {slog::str("chat", id), slog::str("attachment", attachment)});
    return json_value(201, attachment_json(*row));
  });
}

std::expected<control::ChatAttachment, errs::Error> find_attachment(Call& c) {
  auto found = control::chat_attachment(c.state->control(), c.param("id"), c.param("attachment_id"));
  if (!found) return Unexpected(std::move(found.error()));
  if (!*found) return Unexpected(chat::refusal(404, "No such attachment."));
  return std::move(**found);
}

errs::Error file_gone() { return chat::refusal(404, "Attachment file not found on disk."); }

bool header_value(std::string_view v) {
  for (unsigned char ch : v) {
    if (ch != '\t' && (ch < 32 || ch == 127)) return false;
  }
  return true;
}

void download_attachment(Call call) {
  chat_work(std::move(call), [](Call& c) -> Work {
    auto a = find_attachment(c);
    if (!a) return Unexpected(std::move(a.error()));
    auto bytes = read_file(a->storage_path);
    if (!bytes) return Unexpected(file_gone());
    rt::http::Response r;
    r.status = 200;
    r.body = std::move(*bytes);
    r.headers.push_back({"content-type", header_value(a->mime_type) ? a->mime_type : "application/octet-stream"});
    r.headers.push_back({"x-content-type-options", "nosniff"});
    r.headers.push_back({"cache-control", "no-store"});
    return r;
  });
}

void attachment_text(Call call) {
  auto q = read_query<TextQuery>(call);
  if (!q) return;
  chat_work(std::move(call), [q = *q](Call& c) -> Work {
    auto a = find_attachment(c);
    if (!a) return Unexpected(std::move(a.error()));
    if ((a->mime_type.size() > 5 && a->mime_type.starts_with("image/")) || a->mime_type == "application/pdf") {
      return Unexpected(
          chat::refusal(400, fmt::format("Attachment '{}' ({}) is not a text file.", a->filename, a->mime_type)));
    }
    // Unlike the download, a file that cannot be read is no refusal here:
    // the reader is told what failed.
    auto bytes = read_file(a->storage_path);
    if (!bytes) return Unexpected(std::move(bytes.error()));
    if (!text::valid_utf8(*bytes)) {
      return Unexpected(errs::Error(fmt::format("{} is not valid UTF-8 text", a->storage_path)));
    }
    auto w = text_window(*bytes, q.offset_lines, q.max_lines);
    return json_value(200, Json{{"id", a->id},
                                {"filename", a->filename},
                                {"mimeType", a->mime_type},
                                {"sizeBytes", a->size_bytes},
                                {"offsetLines", w.offset},
                                {"linesReturned", w.lines_returned},
                                {"totalLines", w.total_lines},
                                {"truncated", w.truncated},
                                {"text", std::move(w.text)}});
  });
}

// The presentation routes answer their store's failures as internal errors,
// and work whether chat is on or off.
void presentation_work(Call call, std::function<std::expected<std::optional<Json>, errs::Error>(Call&)> work,
                       unsigned status) {
  blocking(std::move(call), [work = std::move(work), status](Call& c) -> Outcome {
    auto done = work(c);
    if (!done) {
      if (const auto* r = chat::as_refusal(done.error())) return std::unexpected(ApiError(r->status, r->message));
      return std::unexpected(ApiError::internal(done.error()));
    }
    if (!*done) return std::unexpected(ApiError(404, "No chat presentation with this id."));
    return json_value(status, **done);
  });
}

void create_presentation(Call call) {
  auto body = read_body<PresentationInput>(call);
  if (!body) return;
  if (body->config && !body->config->is_object()) return call.reply(refuse_json_shape("config: expected an object"));
  presentation_work(
      std::move(call),
      [b = std::move(*body)](Call& c) -> std::expected<std::optional<Json>, errs::Error> {
        control::ChatPresentationInput input{.title = b.title, .description = b.description, .chat_id = b.chat_id};
        if (b.config) input.config = tarvo_contracts::JsonValue(*b.config);
        auto made = control::create_chat_presentation(c.state->control(), input);
        if (!made) return Unexpected(std::move(made.error()));
        if (!*made) return Unexpected(chat::no_such_chat());
        return std::optional<Json>(presentation_json(**made));
      },
      201);
}

void get_presentation(Call call) {
  presentation_work(
      std::move(call),
      [](Call& c) -> std::expected<std::optional<Json>, errs::Error> {
        auto p = control::chat_presentation(c.state->control(), c.param("id"));
        if (!p) return Unexpected(std::move(p.error()));
        if (!*p) return std::optional<Json>();
        return std::optional<Json>(presentation_json(**p));
      },
      200);
}

void update_presentation(Call call) {
  auto body = read_body<PresentationPatch>(call);
  if (!body) return;
  if (body->config && !body->config->is_object()) return call.reply(refuse_json_shape("config: expected an object"));
  presentation_work(
      std::move(call),
      [b = std::move(*body)](Call& c) -> std::expected<std::optional<Json>, errs::Error> {
        control::ChatPresentationPatch patch{.title = b.title, .description = b.description};
        if (b.config) patch.config = tarvo_contracts::JsonValue(*b.config);
        auto p = control::update_chat_presentation(c.state->control(), c.param("id"), patch);
        if (!p) return Unexpected(std::move(p.error()));
        if (!*p) return std::optional<Json>();
        return std::optional<Json>(presentation_json(**p));
      },
      200);
}

void save_presentation(Call call) {
  SaveBody body;
  if (call.request.header("content-type")) {
    auto read = read_body<SaveBody>(call);
    if (!read) return;
    body = std::move(*read);
  }
  presentation_work(
      std::move(call),
      [body = std::move(body)](Call& c) -> std::expected<std::optional<Json>, errs::Error> {
        auto& db = c.state->control();
        // The read, the report made and the mark as one step: two saves at
        // once each found the presentation unsaved and made a report.
        control::ControlDb::Hold hold(db);
        auto p = control::chat_presentation(db, c.param("id"));
        if (!p) return Unexpected(std::move(p.error()));
        if (!*p) return std::optional<Json>();
        if ((*p)->saved_report_id) {
          auto report = control::saved_report(db, *(*p)->saved_report_id);
          if (!report) return Unexpected(std::move(report.error().error));
          if (*report) {
            return std::optional<Json>(Json{{"presentation", presentation_json(**p)},
                                            {"report", control::to_json(**report)},
                                            {"alreadySaved", true}});
          }
        }
        std::string name = body.name ? std::string(text::trim_unicode(*body.name)) : std::string();
        if (name.empty()) name = (*p)->title;
        auto report = control::create_saved_report(
            db, {.name = name, .kind = "dashboard", .description = (*p)->description, .config = (*p)->config});
        if (!report) return Unexpected(std::move(report.error().error));
        auto marked = control::mark_chat_presentation_saved(db, (*p)->id, report->id);
        if (!marked) return Unexpected(std::move(marked.error()));
        const auto& shown = *marked ? **marked : **p;
        return std::optional<Json>(Json{{"presentation", presentation_json(shown)},
                                        {"report", control::to_json(*report)},
                                        {"alreadySaved", false}});
      },
      200);
}

void run_task(Call call) {
  auto body = read_body<NewRun>(call);
  if (!body) return;
  if (body->engine != "claude" && body->engine != "codex") {
    return call.answer(std::unexpected(ApiError(400, "A run uses codex or claude.")));
  }
  auto actor = acting_party(call.request);
  chat_work(std::move(call), [b = std::move(*body), actor](Call& c) -> Work {
    auto run = chat::Chats::of(*c.state).run_task(*c.state, c.param("id"), b.engine, b.model, "manual", actor);
    if (!run) return Unexpected(std::move(run.error()));
    slog::info(kTarget, "chat: a to-do runs in a chat", {slog::str("task", run->task_id), slog::str("run", run->id)});
    return json_value(202, task_run_json(*run));
  });
}

void task_chat_prompt(Call call) {
  chat_work(std::move(call), [](Call& c) -> Work {
    auto task = control::task(c.state->control(), c.param("id"));
    if (!task) {
      if (task.error().kind == control::TaskErrorKind::NotFound)
        return Unexpected(chat::refusal(404, task.error().message()));
      return Unexpected(std::move(task.error().error));
    }
    return json_value(200, Json{{"text", chat::task_prompt(*task)}});
  });
}

void list_task_runs(Call call) {
  chat_work(std::move(call), [](Call& c) -> Work {
    auto runs = control::latest_task_runs(c.state->control());
    if (!runs) return Unexpected(std::move(runs.error().error));
    Json data = Json::array();
    for (const auto& r : *runs) data.push_back(task_run_json(r));
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void byok_turn(Call call) {
  auto body = read_body<TurnBody>(call);
  if (!body) return;
  // A turn lasts as long as its provider and tools take, and its tools ask
  // this engine through the blocking pool: it runs on a thread of its own so
  // that turns never hold the pool their tools need.
  std::thread([call = std::move(call), b = std::move(*body)]() mutable {
    Outcome outcome = std::unexpected(ApiError(500, "the turn did not run"));
    try {
      if (!chat::enabled(*call.state)) {
        // While chat is off the own-key turn is refused like the other chat routes.
        outcome = std::unexpected(refusal_answer(chat_off()));
      } else {
        chat::byok::ByokTurnRequest request{b.provider, b.model, b.messages, b.chat_id};
        auto turn = chat::byok::run_turn(*call.state, request, chat::byok::ProviderEndpoints::of(*call.state),
                                         std::nullopt, chat::byok::RetryPolicy{}, nullptr);
        if (turn) {
          outcome = json_answer(200, chat::byok::outcome_json(*turn));
        } else {
          outcome = std::unexpected(ApiError(502, turn.error().chain()));
        }
      }
    } catch (const std::exception& e) {
      outcome = std::unexpected(ApiError::internal(errs::Error(e.what())));
    }
    call.answer(std::move(outcome));
  }).detach();
}

struct Signature {
  std::string_view mime;
  bool image;
};

std::optional<Signature> signature(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.size() >= p.size() && b.substr(0, p.size()) == p; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Signature{"image/png", true};
  if (starts("\xFF\xD8\xFF")) return Signature{"image/jpeg", true};
  if (starts("GIF87a") || starts("GIF89a")) return Signature{"image/gif", true};
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return Signature{"image/webp", true};
  if (starts("%PDF-")) return Signature{"application/pdf", false};
  return std::nullopt;
}

std::string stored_name(std::string_view given) {
  std::filesystem::path path{std::string(given)};
  std::string last;
  for (const auto& part : path) {
    const auto s = part.string();
    // The root comes as one part however many slashes it has ("//" too):
    // it names no file.
    if (s.empty() || s == "." || s.find_first_not_of('/') == std::string::npos) continue;
    last = s;
  }
  if (last == "..") last.clear();
  std::string trimmed(text::trim_unicode(last));
  if (trimmed.empty()) trimmed = "attachment";
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const unsigned char ch = static_cast<unsigned char>(trimmed[i]);
    std::size_t len = ch < 0x80 ? 1 : ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
    if (len == 1 && (std::isalnum(ch) || ch == ' ' || ch == '-' || ch == '.' || ch == '_')) {
      out += static_cast<char>(ch);
    } else {
      out += '_';
    }
    i += std::min(len, trimmed.size() - i);
  }
  return out;
}

}  // namespace

std::expected<ValidAttachment, errs::Error> validate_attachment(std::string_view filename, std::string_view bytes) {
  if (bytes.empty()) return Unexpected(chat::refusal(400, "Attached file is empty."));
  const std::string name = stored_name(filename);
  std::string ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) ext = text::ascii_lower(name.substr(dot + 1));
  if (auto sig = signature(bytes)) {
    const std::size_t limit = sig->image ? kImageLimit : kFileLimit;
    if (bytes.size() > limit) {
      return Unexpected(
          chat::refusal(413, fmt::format("File '{}' exceeds the {} MB limit.", name, sig->image ? 10 : 20)));
    }
    return ValidAttachment{name, std::string(sig->mime)};
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 6> kText{{{"md", "text/markdown"},
                                                                                   {"markdown", "text/markdown"},
                                                                                   {"csv", "text/csv"},
                                                                                   {"tsv", "text/tab-separated-values"},
                                                                                   {"txt", "text/plain"},
                                                                                   {"json", "application/json"}}};
  for (const auto& [e, mime] : kText) {
    if (ext != e) continue;
    if (bytes.size() > kFileLimit)
      return Unexpected(chat::refusal(413, fmt::format("File '{}' exceeds the 20 MB limit.", name)));
    if (!text::valid_utf8(bytes))
      return Unexpected(chat::refusal(400, fmt::format("File '{}' is not valid UTF-8 text.", name)));
    return ValidAttachment{name, std::string(mime)};
  }
  if (ext == "heic" || ext == "heif") {
    return Unexpected(chat::refusal(400, "HEIC images are not supported directly; please convert to JPEG or PNG."));
  }
  return Unexpected(chat::refusal(
      400, fmt::format("Unsupported file type for '{}'. Supported: PNG, JPEG, WebP, GIF, PDF, CSV, TSV, TXT, MD, JSON.",
                       name)));
}

TextWindow text_window(std::string_view text, std::uint64_t offset, std::uint64_t max_lines) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  TextWindow w;
  w.total_lines = lines.size();
  const std::uint64_t most = max_lines == 0 ? 1 : std::min(max_lines, kMostLines);
  w.offset = std::min<std::uint64_t>(offset, lines.size());
  bool cut = false;
  for (std::uint64_t i = w.offset; i < lines.size() && w.lines_returned < most; ++i) {
    const auto line = lines[i];
    if (!w.text.empty()) {
      if (w.text.size() + 1 + line.size() > kWindowBytes) {
        cut = true;
        break;
      }
      w.text += '\n';
    }
    w.text += line;
    ++w.lines_returned;
  }
  w.truncated = cut || w.offset + w.lines_returned < w.total_lines;
  return w;
}

std::vector<Binding> bindings() {
  auto all = setup_bindings();
  auto own = std::vector<Binding>{
      {"POST", "/v1/chat/byok/turn", byok_turn},
      {"GET", "/v1/chats", list_chats},
      {"POST", "/v1/chats", create_chat},
      {"GET", "/v1/chats/{id}", get_chat},
      {"DELETE", "/v1/chats/{id}", delete_chat},
      {"POST", "/v1/chats/{id}/messages", send_message},
      {"POST", "/v1/chats/{id}/attachments", upload_attachment},
      {"GET", "/v1/chats/{id}/attachments/{attachment_id}", download_attachment},
      {"GET", "/v1/chats/{id}/attachments/{attachment_id}/text", attachment_text},
      {"POST", "/v1/chats/{id}/stop", stop_chat},
      {"POST", "/v1/chats/presentations", create_presentation},
      {"GET", "/v1/chats/presentations/{id}", get_presentation},
      {"PATCH", "/v1/chats/presentations/{id}", update_presentation},
      {"POST", "/v1/chats/presentations/{id}/save", save_presentation},
      {"POST", "/v1/tasks/{id}/runs", run_task},
      {"GET", "/v1/tasks/{id}/chat-prompt", task_chat_prompt},
      {"GET", "/v1/task-runs", list_task_runs},
  };
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

}  // namespace tarvo_engine::api::chat_routes
