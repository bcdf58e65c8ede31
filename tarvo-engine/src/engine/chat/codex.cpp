#include "engine/chat/codex.hpp"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>

#include "decode/json_reader.hpp"
#include "engine/chat/chat.hpp"
#include "engine/chat/refusal.hpp"
#include "engine/chat/settings.hpp"
#include "engine/chat/tools.hpp"
#include "engine/control/control_db.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::chat::codex {

namespace {

using Json = nlohmann::ordered_json;
using Unexpected = std::unexpected<errs::Error>;

constexpr std::string_view kTarget = "tarvo_engine::chat::codex";
constexpr std::string_view kStopped = "Codex stopped.";
constexpr std::size_t kToolDetail = 160;
constexpr std::size_t kErrorDetail = 200;
constexpr int kMostModelPages = 10;

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
std::optional<std::string> text_of(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The app server's own tools that a chat never gets: its shell, browsers,
// computer use, plugins and the rest; the chat works through the engine's
// tools alone.
constexpr std::string_view kDisabled[] = {"shell_tool",
                                          "unified_exec",
                                          "browser_use",
                                          "browser_use_external",
                                          "browser_use_full_cdp_access",
                                          "computer_use",
                                          "in_app_browser",
                                          "in_app_local_automation",
                                          "apps",
                                          "plugins",
                                          "remote_plugin",
                                          "skill_search",
                                          "skill_mcp_dependency_install",
                                          "tool_suggest",
                                          "hooks",
                                          "memories",
                                          "goals",
                                          "multi_agent",
                                          "image_generation",
                                          "view_image",
                                          "sleep_tool",
                                          "realtime_conversation",
                                          "worktrees",
                                          "workspace_dependencies"};

}  // namespace

std::vector<std::string> other_mcp_servers(const JsonValue& table) {
  std::vector<std::string> out;
  const Json& t = table.get();
  if (!t.is_object()) return out;
  for (const auto& [name, value] : t.items()) {
    if (name != kServerName) out.push_back(name);
  }
  return out;
}

std::vector<std::string> server_arguments(const std::vector<std::string>& turned_off) {
  std::vector<std::string> args{"app-server"};
  for (auto feature : kDisabled) {
    args.emplace_back("--disable");
    args.emplace_back(feature);
  }
  // Codex searches the web live (its search runs at OpenAI, never from this
  // machine) and has no patch tool of its own.
  args.insert(args.end(), {"-c", "web_search=\"live\"", "-c", "include_apply_patch_tool=false"});
  for (const auto& name : turned_off) {
    args.emplace_back("-c");
    args.push_back(fmt::format("mcp_servers.{}.enabled=false", name));
  }
  return args;
}

std::optional<models::ChatModel> model_from_entry(const JsonValue& value) {
  const Json& entry = value.get();
  if (const Json* hidden = member(entry, "hidden"); hidden && hidden->is_boolean() && hidden->get<bool>()) {
    return std::nullopt;
  }
  auto id = text_of(entry, "model");
  if (!id) id = text_of(entry, "id");
  if (!id) return std::nullopt;
  models::ChatModel m;
  m.name = text_of(entry, "displayName").value_or(*id);
  m.id = std::move(*id);
  const Json* def = member(entry, "isDefault");
  m.is_default = def && def->is_boolean() && def->get<bool>();
  return m;
}

std::vector<models::ChatModel> visible_models(const JsonValue& data) {
  std::vector<models::ChatModel> out;
  if (!data.get().is_array()) return out;
  for (const auto& entry : data.get()) {
    if (auto m = model_from_entry(JsonValue(entry))) out.push_back(std::move(*m));
  }
  return out;
}

std::optional<std::string> default_model(const JsonValue& value) {
  const Json& result = value.get();
  const Json* list = member(result, "data");
  if (!list || !list->is_array()) list = member(result, "models");
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  const Json* chosen = &list->front();
  for (const auto& entry : *list) {
    if (const Json* d = member(entry, "isDefault"); d && d->is_boolean() && d->get<bool>()) {
      chosen = &entry;
      break;
    }
  }
  if (auto m = text_of(*chosen, "model")) return m;
  return text_of(*chosen, "id");
}

std::vector<const control::ChatAttachment*> pdf_attachments(const std::vector<control::ChatAttachment>& attachments) {
  std::vector<const control::ChatAttachment*> out;
  for (const auto& a : attachments) {
    if (a.mime_type == "application/pdf") out.push_back(&a);
  }
  return out;
}

std::vector<std::string> pdf_attachment_names(const std::vector<const control::ChatAttachment*>& pdfs) {
  std::vector<std::string> out;
  out.reserve(pdfs.size());
  for (const auto* a : pdfs) out.push_back(fmt::format("{} (id={})", a->filename, a->id));
  return out;
}

JsonValue turn_input(std::string_view text, const std::vector<control::ChatAttachment>& attachments) {
  std::string t(text);
  if (auto pdfs = pdf_attachments(attachments); !pdfs.empty()) {
    std::string names;
    for (const auto& n : pdf_attachment_names(pdfs)) names += (names.empty() ? "" : ", ") + n;
    t += fmt::format(
        "\n\n[Attached PDF(s): {}. Note: Codex does not read binary PDFs directly; switch to Claude for native PDF "
        "reading if needed.]",
        names);
  }
  Json input = Json::array({Json{{"type", "text"}, {"text", std::move(t)}}});
  for (const auto& a : attachments) {
    if (a.mime_type.starts_with("image/")) input.push_back(Json{{"type", "localImage"}, {"path", a.storage_path}});
  }
  return input;
}

JsonValue mcp_config(api::EngineState& state, std::string_view chat_id) {
  Json server = engine_mcp_server(state, chat_id).get();
  server["default_tools_approval_mode"] = "approve";
  return Json{{fmt::format("mcp_servers.{}", kServerName), std::move(server)}};
}

std::optional<Message> read_message(std::string_view line) {
  // The library copies and writes a value recursively: a line nested past
  // reason (the model writes the tools' arguments) is passed over.
  if (decode::nests_deeper_than(line, decode::kOutsideNesting)) return std::nullopt;
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto method = text_of(j, "method");
  const Json* id = member(j, "id");
  // An id counts when it is an integer within a signed 64-bit value.
  const bool usable = id && id->is_number_integer() &&
                      (!id->is_number_unsigned() || id->get<std::uint64_t>() <= std::uint64_t(INT64_MAX));
  if (usable && method) return ServerRequest{JsonValue(*id), std::move(*method)};
  if (usable) {
    // The engine's ids start at 1: a negative one matches no request.
    const std::int64_t n = id->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    Reply r;
    r.id = static_cast<std::uint64_t>(n);
    if (const Json* error = member(j, "error")) {
      r.error = text_of(*error, "message").value_or("error");
    } else if (const Json* result = member(j, "result")) {
      r.result = JsonValue(*result);
    }
    return r;
  }
  if (method) {
    const Json* params = member(j, "params");
    return Notification{std::move(*method), JsonValue(params ? *params : Json())};
  }
  return std::nullopt;
}

JsonValue decline(std::string_view method) {
  if (method.find("Approval") != std::string_view::npos) return Json{{"decision", "decline"}};
  return Json{{"action", "decline"}};
}

std::optional<ToolItem> tool_item(const JsonValue& value) {
  const Json& item = value.get();
  const auto type = text_of(item, "type");
  if (!type) return std::nullopt;
  std::string tool, key;
  if (*type == "webSearch") {
    tool = "web search", key = "query";
  } else if (*type == "fileChange") {
    tool = "file change", key = "changes";
  } else if (*type == "mcpToolCall") {
    tool = text_of(item, "tool").value_or("tool"), key = "arguments";
  } else if (*type == "commandExecution") {
    tool = "shell", key = "command";
  } else {
    return std::nullopt;
  }
  ToolItem out;
  out.id = text_of(item, "id").value_or("");
  out.tool = std::move(tool);
  const Json* detail = member(item, key);
  out.detail = detail ? preview_text(JsonValue(*detail), kToolDetail) : std::string();
  const auto status = text_of(item, "status");
  out.failed = status == "declined" || status == "failed";
  if (const Json* error = member(item, "error")) {
    if (const Json* message = member(*error, "message"))
      out.error_detail = preview_text(JsonValue(*message), kErrorDetail);
  }
  return out;
}

struct CodexServer::Slot {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<std::string> error;
  JsonValue result;
};

CodexServer::CodexServer(Child child, std::chrono::milliseconds reply_limit)
    : reply_limit_(reply_limit), child_(std::move(child)) {}

CodexServer::~CodexServer() { kill(); }

std::expected<std::shared_ptr<CodexServer>, errs::Error> CodexServer::open(api::EngineState& state, Child child,
                                                                           std::chrono::milliseconds reply_limit) {
  if (child.output() < 0) return Unexpected(errs::Error("Codex gave no output"));
  std::shared_ptr<CodexServer> server(new CodexServer(std::move(child), reply_limit));
  std::weak_ptr<api::EngineState> owner = state.weak_from_this();
  std::thread([server] { server->read_lines(); }).detach();
  std::thread([server, owner] { server->dispatch_lines(owner); }).detach();
  Json info{{"clientInfo", {{"name", "qel"}, {"title", "qel"}, {"version", "0.3.16"}}}};
  if (auto r = server->request("initialize", info); !r) {
    server->kill();
    return Unexpected(std::move(r.error()));
  }
  if (auto s = server->send(Json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}}); !s) {
    server->kill();
    return Unexpected(std::move(s.error()));
  }
  return server;
}

bool CodexServer::write(const JsonValue& message, bool& late) {
  const std::string line = compact(message.get()) + "\n";
  std::lock_guard lock(input_mutex_);
  if (child_.write_input(line, std::chrono::steady_clock::now() + reply_limit_.load(), late)) return true;
  // Its input now ends in part of a line, or it takes in nothing more (it
  // closed its input and runs on): no later message could reach it whole,
  // so it is ended, and the next turn starts a new one.
  slog::warn(kTarget, late ? "chat: Codex took in no more of its input in time; it is ended"
                           : "chat: Codex stopped reading its input; it is ended");
  kill();
  return false;
}

std::expected<void, errs::Error> CodexServer::send(const JsonValue& message) {
  bool late = false;
  if (write(message, late)) return {};
  return Unexpected(errs::Error(late ? "Codex did not take its input in time." : "Codex stopped reading its input"));
}

std::expected<JsonValue, errs::Error> CodexServer::request(std::string_view method, const JsonValue& params) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(pending_mutex_);
    if (ended_) return Unexpected(errs::Error(fmt::format("Codex: {}", kStopped)));
    pending_.emplace(id, slot);
  }
  auto forget = [&] {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
  };
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params.get()}};
  if (bool late = false; !write(message, late)) {
    forget();
    if (late) return Unexpected(errs::Error(fmt::format("Codex did not answer {} in time.", method)));
    return Unexpected(errs::Error("Codex stopped reading its input"));
  }
  std::unique_lock lock(slot->mutex);
  if (!slot->ready.wait_for(lock, reply_limit_.load(), [&] { return slot->done; })) {
    lock.unlock();
    forget();
    return Unexpected(errs::Error(fmt::format("Codex did not answer {} in time.", method)));
  }
  if (slot->error) return Unexpected(errs::Error(fmt::format("Codex: {}", *slot->error)));
  return slot->result;
}

void CodexServer::kill() {
  std::lock_guard lock(child_mutex_);
  child_.signal(SIGKILL);
  killed_ = true;
}

// A server killed is not running from then on, though its process may take
// a moment to end: the next turn starts a new one rather than write to it.
bool CodexServer::running() {
  std::lock_guard lock(child_mutex_);
  return !killed_ && child_.running();
}

void CodexServer::add_thread(const std::string& thread_id, const std::string& chat_id) {
  std::lock_guard lock(threads_mutex_);
  threads_.insert_or_assign(thread_id, chat_id);
}
bool CodexServer::knows_thread(const std::string& thread_id) {
  std::lock_guard lock(threads_mutex_);
  return threads_.contains(thread_id);
}
std::optional<std::string> CodexServer::turn_of(const std::string& thread_id) {
  std::lock_guard lock(turns_mutex_);
  auto it = turns_.find(thread_id);
  if (it == turns_.end()) return std::nullopt;
  return it->second;
}
void CodexServer::set_turn(const std::string& thread_id, const std::string& turn_id) {
  std::lock_guard lock(turns_mutex_);
  turns_.insert_or_assign(thread_id, turn_id);
}
bool CodexServer::name_turn(const std::string& thread_id, const std::string& turn_id) {
  std::lock_guard lock(turns_mutex_);
  auto it = turns_.find(thread_id);
  // A Stop took the turn before Codex named it.
  if (it == turns_.end() || !it->second.empty()) {
    stopped_turns_.insert(turn_id);
    return false;
  }
  it->second = turn_id;
  return true;
}
void CodexServer::end_turn(const std::string& thread_id) {
  std::lock_guard lock(turns_mutex_);
  turns_.erase(thread_id);
}
void CodexServer::begin_start(const std::string& thread_id) {
  std::lock_guard lock(turns_mutex_);
  turns_.insert_or_assign(thread_id, "");
  starting_.insert(thread_id);
}
bool CodexServer::end_start(const std::string& thread_id, bool handed) {
  std::lock_guard lock(turns_mutex_);
  starting_.erase(thread_id);
  auto it = turns_.find(thread_id);
  // A turn that completed or was stopped meanwhile has left its entry.
  const bool lost = handed && gone_ && it != turns_.end();
  if ((!handed || lost) && it != turns_.end()) turns_.erase(it);
  return !lost;
}
void CodexServer::stopped_turn(const std::string& turn_id) {
  std::lock_guard lock(turns_mutex_);
  stopped_turns_.insert(turn_id);
}
std::optional<std::string> CodexServer::stop_turn(const std::string& thread_id) {
  std::lock_guard lock(turns_mutex_);
  auto it = turns_.find(thread_id);
  if (it == turns_.end()) return std::nullopt;
  std::string turn = std::move(it->second);
  turns_.erase(it);
  // A turn Codex has not named yet is interrupted by its start, which finds
  // it taken.
  if (turn.empty()) return std::nullopt;
  stopped_turns_.insert(turn);
  return turn;
}
bool CodexServer::was_stopped(const std::string& turn_id) {
  std::lock_guard lock(turns_mutex_);
  return stopped_turns_.erase(turn_id) > 0;
}
bool CodexServer::in_running_turn(const std::string& thread_id, const std::optional<std::string>& turn_id) {
  std::lock_guard lock(turns_mutex_);
  auto it = turns_.find(thread_id);
  if (it == turns_.end()) return false;
  if (!turn_id) return true;
  if (stopped_turns_.contains(*turn_id)) return false;
  return it->second.empty() || it->second == *turn_id;
}
std::optional<std::string> CodexServer::model() {
  std::lock_guard lock(model_mutex_);
  return model_;
}
void CodexServer::set_model(std::optional<std::string> model) {
  std::lock_guard lock(model_mutex_);
  model_ = std::move(model);
}

void CodexServer::read_lines() {
  // How often a reading that waits for a line looks whether the server has
  // ended.
  constexpr int kEndCheckMs = 20;
  // The longest line kept: a longer one is passed over like a line that is
  // not JSON, so a server that writes on without a line feed cannot take
  // the engine's memory.
  constexpr std::size_t kMostLine = 64 * 1024 * 1024;
  const int fd = child_.output();
  LineReader lines(fd, kMostLine);
  // The reading ends a second after the server's end at most: what holds
  // its output open then is a process it left behind, not the server.
  LeftBehind left;
  auto over = [&] {
    std::lock_guard lock(child_mutex_);
    return left.over(child_);
  };
  for (;;) {
    if (over()) break;
    if (!lines.available()) {
      pollfd p{fd, POLLIN, 0};
      const int polled = ::poll(&p, 1, kEndCheckMs);
      if (polled == 0 && left.seen()) break;
      continue;
    }
    auto line = lines.next();
    if (!line || !*line) break;
    auto message = read_message(**line);
    if (!message) continue;
    if (auto* reply = std::get_if<Reply>(&*message)) {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(pending_mutex_);
        if (auto it = pending_.find(reply->id); it != pending_.end()) {
          slot = std::move(it->second);
          pending_.erase(it);
        }
      }
      if (!slot) continue;
      std::lock_guard lock(slot->mutex);
      slot->error = std::move(reply->error);
      slot->result = std::move(reply->result);
      slot->done = true;
      slot->ready.notify_all();
      continue;
    }
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(*message));
    queued_.notify_one();
  }
  child_.close_output();
  // A server that ends its output answers nothing more, even if it still
  // runs: it is ended, so that the next turn starts a new one.
  kill();
  std::map<std::uint64_t, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(pending_mutex_);
    ended_ = true;
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) {
    std::lock_guard lock(slot->mutex);
    slot->error = std::string(kStopped);
    slot->done = true;
    slot->ready.notify_all();
  }
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::nullopt);
  queued_.notify_one();
}

void CodexServer::dispatch_lines(std::weak_ptr<api::EngineState> owner) {
  for (;;) {
    std::optional<Message> message;
    {
      std::unique_lock lock(queue_mutex_);
      queued_.wait(lock, [&] { return !queue_.empty(); });
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    auto state = owner.lock();
    if (!message) {
      if (state) stopped(*state);
      return;
    }
    if (state) dispatch(*state, *message);
  }
}

void CodexServer::stopped(api::EngineState& state) {
  std::map<std::string, std::string> known;
  {
    std::lock_guard lock(threads_mutex_);
    known = threads_;
  }
  std::set<std::string> turning;
  {
    // A turn still starting is the start's to report: it finds the server
    // gone when its start has its outcome.
    std::lock_guard lock(turns_mutex_);
    gone_ = true;
    for (const auto& [thread, turn] : turns_) {
      if (!starting_.contains(thread)) turning.insert(thread);
    }
  }
  for (const auto& [thread, chat_id] : known) {
    // A chat whose turn this server no longer runs may be running on the
    // server that replaced it.
    if (!turning.contains(thread)) continue;
    auto chat = control::chat(state.control(), chat_id);
    if (!chat || !*chat || (*chat)->status != "running") continue;
    if (auto set = control::set_chat_status(state.control(), chat_id, "error", std::string(kStopped)); !set) {
      slog::error(kTarget, "chat: could not store a Codex event: " + set.error().chain(": "));
    }
  }
}

void CodexServer::dispatch(api::EngineState& state, const Message& message) {
  if (const auto* request = std::get_if<ServerRequest>(&message)) {
    (void)send(Json{{"jsonrpc", "2.0"}, {"id", request->id.get()}, {"result", decline(request->method).get()}});
    slog::warn(kTarget, "chat: declined a Codex request", {slog::str("method", request->method)});
    return;
  }
  if (const auto* n = std::get_if<Notification>(&message)) notify(state, *n);
}

void CodexServer::notify(api::EngineState& state, const Notification& n) {
  const Json& params = n.params.get();
  const auto thread = text_of(params, "threadId");
  if (!thread) return;
  std::string chat_id;
  {
    std::lock_guard lock(threads_mutex_);
    auto it = threads_.find(*thread);
    if (it == threads_.end()) return;
    chat_id = it->second;
  }
  // What a stopped turn still sends after its interrupt (Stop has set the
  // chat at rest, or a later turn runs) is not written.
  if (n.method != "turn/completed" && !in_running_turn(*thread, text_of(params, "turnId"))) return;
  auto& db = state.control();
  std::expected<void, errs::Error> done;
  if (n.method == "error") {
    // Codex retries some failures by itself ("willRetry"): the turn goes on,
    // and its own end says how it went.
    if (const Json* retry = member(params, "willRetry"); retry && retry->is_boolean() && retry->get<bool>()) return;
    const Json* error = member(params, "error");
    done = control::set_chat_status(db, chat_id, "error", error ? text_of(*error, "message") : std::nullopt);
  } else if (const Json* message = member(params, "item");
             n.method == "item/completed" && message && text_of(*message, "type") == "agentMessage") {
    // A message's deltas are zero or more: one that came in none has its
    // text only in its end. One its deltas wrote already is left as it is.
    const auto id = text_of(*message, "id").value_or("");
    const auto text = text_of(*message, "text").value_or("");
    done = [&]() -> std::expected<void, errs::Error> {
      if (text.empty()) return {};
      auto known = control::chat_item_exists(db, chat_id, id);
      if (!known) return Unexpected(std::move(known.error()));
      if (*known) return {};
      return control::append_chat_text(db, chat_id, id, text);
    }();
  } else if (n.method == "item/started" || n.method == "item/completed") {
    const Json* item = member(params, "item");
    auto tool = item ? tool_item(JsonValue(*item)) : std::nullopt;
    if (!tool) return;
    control::NewChatMessage m{.role = "tool", .item = tool->id, .tool = tool->tool, .detail = tool->detail};
    if (n.method == "item/started") {
      m.status = "running";
      auto added = control::add_chat_message(db, chat_id, m);
      if (!added) done = Unexpected(std::move(added.error()));
    } else {
      done = [&]() -> std::expected<void, errs::Error> {
        auto known = control::chat_item_exists(db, chat_id, tool->id);
        if (!known) return Unexpected(std::move(known.error()));
        if (!*known) {
          if (auto added = control::add_chat_message(db, chat_id, m); !added)
            return Unexpected(std::move(added.error()));
        }
        if (tool->failed) {
          return control::set_chat_tool_status(
              db, chat_id, tool->id, "failed",
              tool->error_detail.empty() ? std::nullopt : std::optional<std::string>(tool->error_detail));
        }
        return control::set_chat_tool_status(db, chat_id, tool->id, "done", std::nullopt);
      }();
    }
  } else if (n.method == "item/agentMessage/delta") {
    done = control::append_chat_text(db, chat_id, text_of(params, "itemId").value_or(""),
                                     text_of(params, "delta").value_or(""));
  } else if (n.method == "turn/completed") {
    const Json* turn = member(params, "turn");
    const auto status = turn ? text_of(*turn, "status") : std::nullopt;
    const auto turn_id = turn ? text_of(*turn, "id") : std::nullopt;
    // The late end of a stopped turn (Stop already set the chat at rest),
    // or of a turn that is not the thread's own: a new turn of the thread
    // may be running, which it must not end.
    bool theirs = !(turn_id && was_stopped(*turn_id));
    if (theirs) {
      std::lock_guard lock(turns_mutex_);
      auto it = turns_.find(*thread);
      if (it != turns_.end() && turn_id && !it->second.empty() && it->second != *turn_id) {
        theirs = false;
      } else if (it != turns_.end()) {
        turns_.erase(it);
      }
    }
    if (theirs && status == "failed") {
      const Json* error = member(*turn, "error");
      auto why = error ? text_of(*error, "message") : std::nullopt;
      done = control::set_chat_status(db, chat_id, "error", why.value_or("The AI's turn failed."));
    } else if (theirs && status != "interrupted") {
      done = control::set_chat_status(db, chat_id, "idle", std::nullopt);
    }
    Chats::of(state).rested();
    // The next turn (for decisions taken meanwhile) starts off this thread,
    // so the server's lines keep flowing.
    std::thread([state = state.shared_from_this(), chat_id] { continue_after_decision(*state, chat_id); }).detach();
  }
  if (!done) slog::error(kTarget, "chat: could not store a Codex event: " + done.error().chain(": "));
}

std::expected<Child, errs::Error> spawn_app_server(const std::string& codex,
                                                   const std::vector<std::string>& turned_off) {
  ChildSpec spec;
  spec.argv.push_back(codex);
  for (auto& a : server_arguments(turned_off)) spec.argv.push_back(std::move(a));
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) spec.cwd = tmp.string();
  spec.env = setup::child_environment(setup::login_path());
  spec.input = true;
  spec.error_pipe = false;
  auto child = Child::start(spec);
  if (!child) return Unexpected(std::move(child.error()).context("starting Codex"));
  return child;
}

errs::Error not_installed() { return refusal(409, "Codex is not installed on this Mac."); }

std::expected<std::shared_ptr<CodexServer>, errs::Error> running_server(api::EngineState& state) {
  auto& chats = Chats::of(state);
  // One start at a time. The slot is read and set under codex_mutex only,
  // so that a Stop never waits for a start and its requests.
  std::lock_guard starting(chats.codex_start_mutex());
  {
    std::lock_guard lock(chats.codex_mutex());
    auto& slot = chats.codex_server();
    if (slot && slot->running()) return slot;
  }
  auto codex = setup::which("codex", setup::login_path());
  if (!codex) return Unexpected(not_installed());
  const auto limit = chats.codex_reply_limit();
  auto probe_child = spawn_app_server(*codex, {});
  if (!probe_child) return Unexpected(std::move(probe_child.error()));
  auto probe = CodexServer::open(state, std::move(*probe_child), limit);
  if (!probe) return Unexpected(std::move(probe.error()));
  auto config = (*probe)->request("config/read", Json::object());
  (*probe)->kill();
  if (!config) return Unexpected(std::move(config.error()));
  std::vector<std::string> off;
  if (const Json* c = member(config->get(), "config")) {
    if (const Json* servers = member(*c, "mcp_servers"); servers && servers->is_object()) {
      off = other_mcp_servers(JsonValue(*servers));
    }
  }
  auto child = spawn_app_server(*codex, off);
  if (!child) return Unexpected(std::move(child.error()));
  auto server = CodexServer::open(state, std::move(*child), limit);
  if (!server) return Unexpected(std::move(server.error()));
  auto account = (*server)->request("account/read", Json::object());
  if (!account) {
    (*server)->kill();
    return Unexpected(std::move(account.error()));
  }
  if (const Json* a = member(account->get(), "account"); !a || a->is_null()) {
    (*server)->kill();
    return Unexpected(refusal(409, "Codex is not signed in. Run `codex login` in Terminal, then try again."));
  }
  auto list = (*server)->request("model/list", Json::object());
  if (!list) {
    (*server)->kill();
    return Unexpected(std::move(list.error()));
  }
  (*server)->set_model(default_model(*list));
  slog::info(kTarget, "chat: Codex app-server started",
             {slog::str("codex", *codex), slog::num("turned_off", static_cast<std::uint64_t>(off.size()))});
  std::lock_guard lock(chats.codex_mutex());
  chats.codex_server() = *server;
  return *server;
}

std::expected<void, errs::Error> start_turn(api::EngineState& state, const control::Chat& chat, std::string_view text,
                                            const std::vector<control::ChatAttachment>& attachments,
                                            std::uint64_t stops) {
  // Whether a Stop came since the turn was claimed; `stopped` also says so
  // in the log, for a start that goes no further.
  auto since_claim = [&] { return Chats::of(state).stops(chat.id) != stops; };
  auto stopped = [&] {
    if (!since_claim()) return false;
    slog::info(kTarget, "chat: a stopped Codex turn was not started", {slog::str("chat", chat.id)});
    return true;
  };
  auto server = running_server(state);
  if (!server) return Unexpected(std::move(server.error()));
  if (stopped()) return {};
  auto& s = **server;
  std::string thread;
  if (!chat.native_id) {
    auto dir = chat_dir(state, chat.id);
    if (!dir) return Unexpected(std::move(dir.error()));
    Json params{{"cwd", *dir},
                {"sandbox", "read-only"},
                {"approvalPolicy", "never"},
                {"developerInstructions", system_instructions_with_memories(state)},
                {"serviceName", "qel"},
                {"config", mcp_config(state, chat.id).get()}};
    if (auto model = chat.model ? chat.model : s.model()) params["model"] = *model;
    auto started = s.request("thread/start", params);
    if (!started) return Unexpected(std::move(started.error()));
    // Stopped meanwhile: the thread is not the chat's (a later message may
    // be starting its own).
    if (stopped()) return {};
    const Json* t = member(started->get(), "thread");
    auto id = t ? text_of(*t, "id") : std::nullopt;
    if (!id) return Unexpected(errs::Error("Codex did not return a thread"));
    if (auto stored = control::set_chat_native_id(state.control(), chat.id, *id); !stored) return stored;
    // The turn is taken before the thread is known, so that a thread known
    // without a turn is one whose turn ended.
    s.begin_start(*id);
    s.add_thread(*id, chat.id);
    thread = *id;
  } else if (s.knows_thread(*chat.native_id)) {
    thread = *chat.native_id;
  } else {
    auto resumed =
        s.request("thread/resume", Json{{"threadId", *chat.native_id}, {"config", mcp_config(state, chat.id).get()}});
    if (!resumed) return Unexpected(std::move(resumed.error()));
    s.begin_start(*chat.native_id);
    s.add_thread(*chat.native_id, chat.id);
    thread = *chat.native_id;
  }
  Json params{{"threadId", thread}, {"input", turn_input(text, attachments).get()}};
  if (chat.model) params["model"] = *chat.model;
  // The turn is this server's from its request on: the server may end
  // before the reply is taken.
  s.begin_start(thread);
  // A chat stopped or deleted while Codex started or found its thread
  // starts no turn.
  auto now = control::chat(state.control(), chat.id);
  if (!now || !*now || (*now)->status != "running" || stopped()) {
    (void)s.end_start(thread, false);
    if (!now) return Unexpected(std::move(now.error()));
    return {};
  }
  auto turn = s.request("turn/start", params);
  const bool live = s.end_start(thread, turn.has_value());
  // The server ended while the turn started: the chat reads as the
  // server's other running chats do.
  const std::string ended = fmt::format("Codex: {}", kStopped);
  if (!turn && turn.error().chain(": ") == ended) return Unexpected(errs::Error(std::string(kStopped)));
  if (!turn) return Unexpected(std::move(turn.error()));
  if (!live) return Unexpected(errs::Error(std::string(kStopped)));
  if (const Json* t = member(turn->get(), "turn")) {
    if (auto id = text_of(*t, "id")) {
      // Stopped since the turn was claimed, before Codex named it: it is
      // interrupted now. The count tells each stopped start apart, however
      // many Stops and turns came meanwhile.
      const bool since = since_claim();
      if (since) s.stopped_turn(*id);
      if (since || !s.name_turn(thread, *id))
        (void)s.request("turn/interrupt", Json{{"threadId", thread}, {"turnId", *id}});
    }
  }
  return {};
}

void interrupt_turn(std::shared_ptr<CodexServer> server, const std::string& thread_id) {
  auto turn = server->stop_turn(thread_id);
  if (!turn) return;
  std::thread([server = std::move(server), thread_id, turn = std::move(*turn)] {
    (void)server->request("turn/interrupt", Json{{"threadId", thread_id}, {"turnId", turn}});
  }).detach();
}

std::expected<std::vector<models::ChatModel>, errs::Error> models(api::EngineState& state) {
  auto server = running_server(state);
  if (!server) return Unexpected(std::move(server.error()));
  std::vector<models::ChatModel> out;
  Json cursor;
  for (int page = 0; page < kMostModelPages; ++page) {
    auto result = (*server)->request("model/list", Json{{"cursor", cursor}});
    if (!result) return Unexpected(std::move(result.error()));
    if (const Json* data = member(result->get(), "data")) {
      for (auto& m : visible_models(JsonValue(*data))) out.push_back(std::move(m));
    }
    const Json* next = member(result->get(), "nextCursor");
    if (!next || next->is_null()) break;
    cursor = *next;
  }
  return out;
}

}  // namespace tarvo_engine::chat::codex
