#include "engine/chat/byok.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "decode/json_reader.hpp"
#include "engine/chat/budget.hpp"
#include "engine/chat/settings.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/mcp/catalogue.hpp"
#include "engine/mcp/tool_calls.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "slog/slog.hpp"
#include "text/json_string.hpp"
#include "text/secrets.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::chat::byok {

using setup::ByokProvider;

namespace {

using Json = nlohmann::ordered_json;
using Unexpected = std::unexpected<errs::Error>;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tarvo_engine::chat::byok";
constexpr std::size_t kToolBudget = 16'000;
constexpr std::size_t kHistoryKeep = 2;
constexpr std::size_t kHistoryBudget = 1'200;
constexpr auto kRequestLimit = std::chrono::seconds(120);
constexpr auto kLook = 25ms;
// How long a stopped turn waits for its cancelled tool call to end.
constexpr auto kStopGrace = 2s;
// The app's web address, which OpenRouter shows beside the app's name.
constexpr std::string_view kAppAddress = "https://qel.so";

constexpr std::string_view kGuidelines =
    "Guidelines:\n"
    "- Keep answers concise, clear, and grounded in actual tool results.\n"
    "- Never fabricate numbers or claim an action succeeded unless the tool returned success.\n"
    "- If an action returns status \"pending\" with a decision_id, tell the user the approval card is waiting in "
    "this chat and stop.";

std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void write_compact(std::string& out, const Json& j);

void write_string(std::string& out, const std::string& s) {
  if (!text::valid_utf8(s)) {
    out += compact(Json(s));
    return;
  }
  out += '"';
  text::append_json_escaped(out, s);
  out += '"';
}

void write_compact(std::string& out, const Json& j) {
  if (j.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : j.get_ref<const Json::object_t&>()) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      write_compact(out, value);
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& value : j.get_ref<const Json::array_t&>()) {
      if (!first) out += ',';
      first = false;
      write_compact(out, value);
    }
    out += ']';
  } else if (j.is_string()) {
    write_string(out, j.get_ref<const std::string&>());
  } else {
    out += compact(j);
  }
}

bool raised(const StopFlag& stop) { return stop && stop->load(std::memory_order_acquire); }

bool blank(std::string_view text) { return text::trim_unicode(text).empty(); }

bool retryable_status(unsigned status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504 ||
         status == 529;
}

std::string status_text(unsigned status) {
  auto phrase = http_client::reason_phrase(status);
  // 529 is Anthropic's own: its API is overloaded.
  if (phrase.empty() && status == 529) phrase = "Overloaded";
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::chrono::milliseconds backoff(const RetryPolicy& retry, std::uint64_t attempt) {
  const auto shift = std::min<std::uint64_t>(attempt, 6);
  const auto factor = std::int64_t{1} << shift;
  if (retry.base_delay.count() > std::chrono::milliseconds::max().count() / factor) {
    return std::chrono::milliseconds::max();
  }
  return retry.base_delay * factor;
}

// A wait of the turn; false when the turn was stopped meanwhile.
bool wait_for(const ByokTurnContext& context, std::chrono::milliseconds delay) {
  auto stopped = [&] { return raised(context.stop); };
  if (context.state && context.state->chat_wait()) return context.state->chat_wait()(delay, stopped);
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    if (stopped()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLook, until - now));
  }
}

// The provider's answer, or none when the turn was stopped.
using Sent = std::expected<std::optional<http_client::Response>, errs::Error>;

// Every attempt sends the same request.
Sent send_with_retry(const ByokTurnContext& context, std::string_view label, http_client::Request request) {
  const std::uint64_t attempts = std::max<std::uint64_t>(1, context.retry.max_attempts);
  request.timeout = kRequestLimit;
  if (context.stop) request.abort = [stop = context.stop] { return raised(stop); };
  for (std::uint64_t a = 0; a < attempts; ++a) {
    if (raised(context.stop)) return std::nullopt;
    auto answer = context.state->client()->send(request);
    const bool more = a + 1 < attempts;
    if (answer) {
      if (!retryable_status(answer->status) || !more) return std::optional(std::move(*answer));
      auto told = parse_retry_after(answer->headers, context.retry.max_delay);
      auto delay = std::min(context.retry.max_delay, told ? std::chrono::duration_cast<std::chrono::milliseconds>(*told)
                                                          : backoff(context.retry, a));
      slog::warn(kTarget, "BYOK provider returned retryable status; backing off",
                 {slog::num("status", static_cast<std::uint64_t>(answer->status)), slog::num("attempt", a + 1),
                  slog::num("delay_ms", static_cast<std::uint64_t>(delay.count()))});
      if (!wait_for(context, delay)) return std::nullopt;
      continue;
    }
    const auto* failure = answer.error().find<http_client::SendFailure>();
    if ((failure && failure->aborted) || raised(context.stop)) return std::nullopt;
    if (failure && failure->answered) {
      return Unexpected(std::move(answer.error()).context(fmt::format("reading response ({})", label)));
    }
    // A request written whole or in part whose connection closed before any
    // answer came failed as it was sent, as a refused connection does: the
    // provider's front end drops connections so.
    const bool unanswered = failure && failure->sent && !failure->answered;
    if (failure && (failure->transient || unanswered) && more) {
      auto delay = std::min(context.retry.max_delay, backoff(context.retry, a));
      slog::warn(kTarget, fmt::format("BYOK transport error ({}); retrying", answer.error().chain(": ")),
                 {slog::num("attempt", a + 1), slog::num("delay_ms", static_cast<std::uint64_t>(delay.count()))});
      if (!wait_for(context, delay)) return std::nullopt;
      continue;
    }
    return Unexpected(std::move(answer.error()).context(std::string(label)));
  }
  return std::nullopt;  // not reached: the last attempt answers above
}

// The provider's answer; a text that is not JSON stands as the message of
// an error, its first 300 characters with the key the call sent hidden
// before the cut, so that a key quoted across it shows no start either.
Json parse_body(const std::string& body, std::string_view key) {
  // The model writes the tools' inputs in the answer: one nested past
  // reason would be copied and written recursively, to the end of the stack.
  if (decode::nests_deeper_than(body, decode::kOutsideNesting)) {
    return Json{
        {"error", {{"message", fmt::format("The answer nests more than {} levels deep.", decode::kOutsideNesting)}}}};
  }
  Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  std::string words(text::trim_unicode(body));
  if (!key.empty()) words = text::hide_secrets(words, std::vector<std::string>{std::string(key)});
  return Json{{"error", {{"message", std::string(text::first_chars(words, 300))}}}};
}

// The provider's own words on a failed call, without the key the call sent:
// a proxy or a provider may quote it back.
std::string provider_message(const Json& body, std::string_view fallback, std::string_view key) {
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const auto& m = body["error"].value("message", Json());
    if (m.is_string() && !m.get_ref<const std::string&>().empty())
      return key.empty()
                 ? m.get<std::string>()
                 : text::hide_secrets(m.get_ref<const std::string&>(), std::vector<std::string>{std::string(key)});
  }
  return std::string(fallback);
}

// A successful status whose body is no answer (a page of a proxy, an error
// object, a message of nothing) fails the turn: taking it as an answer
// would end the turn with nothing said and no error.
// Told after an answer the provider ended before its end.
constexpr std::string_view kLengthNotice =
    "The answer stops here: it reached the model's length limit. Ask me to continue for the rest.";
constexpr std::string_view kDeclinedNotice = "The provider stopped this answer here and left the rest out.";
constexpr std::string_view kWindowNotice =
    "The answer stops here: this conversation filled the model's context window. Start a new chat to go on.";

errs::Error no_answer(std::string_view name, const Json& body, std::string_view key) {
  const std::string why = provider_message(body, "", key);
  return errs::Error(why.empty() ? fmt::format("{} sent an answer with no message in it.", name)
                                 : fmt::format("{} sent an answer with no message in it: {}", name, why));
}

// The error the first choice of a Chat Completions answer carries, if any.
const Json* first_error(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return nullptr;
  auto error = (*choices)[0].find("error");
  return error != (*choices)[0].end() && error->is_object() ? &*error : nullptr;
}

// A choice's error: the provider's code and words, without the key.
errs::Error unfinished(std::string_view name, const Json& error, std::string_view key) {
  const std::string why = provider_message(Json{{"error", error}}, "", key);
  const Json& code = error.value("code", Json());
  const std::string told = code.is_number_integer() ? fmt::format(" ({})", code.get<std::int64_t>())
                           : code.is_string()       ? fmt::format(" ({})", code.get<std::string>())
                                                    : std::string();
  return errs::Error(why.empty() ? fmt::format("{} could not finish the answer{}.", name, told)
                                 : fmt::format("{} could not finish the answer{}: {}", name, told, why));
}

Json error_member(const Json& output) {
  return output.is_object() && output.contains("error") ? output["error"] : output;
}

// The state of one turn, shared by both loops.
class Turn {
 public:
  explicit Turn(const ByokTurnContext& context) : context_(context), id_(tarvo_contracts::ids::new_uuid()) {}

  bool stopped() const { return raised(context_.stop); }
  const std::string& id() const { return id_; }

  void write_text(std::string_view item, std::string_view text) {
    if (context_.sink) (void)control::append_chat_text(context_.state->control(), *context_.sink, item, text);
  }
  std::string step_item(std::uint64_t s) const { return fmt::format("byok:{}:r{}", id_, s); }

  struct Result {
    std::string id;
    std::string content;
    bool is_error = false;
  };

  // One tool call; none when the turn was stopped before or during it. A
  // call `refused` is not run: the model reads why as the tool's error.
  std::optional<Result> call(std::uint64_t s, std::size_t index, const Json& given_id, std::string name, Json input,
                             const std::optional<std::string>& refused = std::nullopt) {
    if (stopped()) return std::nullopt;
    const std::string fallback = fmt::format("byok:{}:r{}:t{}", id_, s, index);
    std::string id = given_id.is_string() && !given_id.get_ref<const std::string&>().empty()
                         ? given_id.get<std::string>()
                         : fallback;
    // The call's row in the chat. Some providers number their calls afresh
    // in every answer: a row under an id the chat holds already would have
    // this call's end written over the earlier call's row too.
    std::string row = id;
    if (context_.sink) {
      if (auto held = control::chat_item_exists(context_.state->control(), *context_.sink, id); held && *held)
        row = fallback;
      (void)control::add_chat_message(context_.state->control(), *context_.sink,
                                      {.role = "tool",
                                       .text = "",
                                       .item = row,
                                       .tool = name,
                                       .detail = preview_text(JsonValue(input), 160),
                                       .status = "running"});
    }
    const auto started = std::chrono::steady_clock::now();
    auto outcome =
        refused
            ? std::optional<mcp::InProcessOutcome>(mcp::InProcessOutcome{JsonValue(Json{{"error", *refused}}), true})
            : run_tool(name, input);
    if (!outcome) return std::nullopt;
    const auto took = std::chrono::steady_clock::now() - started;
    if (context_.sink) {
      std::optional<std::string> detail;
      if (outcome->is_error) detail = preview_text(JsonValue(error_member(outcome->value.get())), 200);
      (void)control::set_chat_tool_status(context_.state->control(), *context_.sink, row,
                                          outcome->is_error ? "failed" : "done", detail);
    }
    traces.push_back(ToolTrace{
        .id = id,
        .name = name,
        .input = JsonValue(input),
        .output = outcome->value,
        .duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        .is_error = outcome->is_error,
    });
    Result result{id, truncate_tool_result(outcome->value, kToolBudget), outcome->is_error};
    if (guard_.record(name, outcome->value, outcome->is_error)) {
      guard_tripped = true;
      guard_notice = fmt::format("Stopped retrying `{}` after {} consecutive identical errors: {}", name, 3,
                                 preview_text(JsonValue(error_member(outcome->value.get())), 200));
    }
    return result;
  }

  ByokTurnOutcome finish(std::string provider, std::string model) {
    if (!cut_notice.empty()) {
      append_notice(reply, cut_notice);
      write_text(fmt::format("byok:{}:cut", id_), cut_notice);
    }
    if (guard_tripped) {
      append_notice(reply, guard_notice);
      if (!blank(guard_notice)) write_text(fmt::format("byok:{}:guard", id_), guard_notice);
    } else if (limit_reached) {
      const std::string notice = fmt::format(
          "Stopped after reaching the {}-step tool limit for this turn. Ask me to continue if you want me to finish "
          "the remaining steps.",
          context_.max_steps);
      append_notice(reply, notice);
      write_text(fmt::format("byok:{}:limit", id_), notice);
    }
    return outcome(std::move(provider), std::move(model), false);
  }

  ByokTurnOutcome outcome(std::string provider, std::string model, bool was_stopped) {
    return ByokTurnOutcome{std::move(provider), std::move(model), reply, std::move(traces), {}, was_stopped};
  }

  std::string reply;
  std::vector<ToolTrace> traces;
  bool limit_reached = true;
  bool guard_tripped = false;
  // Why the provider ended the last answer before its end, or empty.
  std::string cut_notice;

 private:
  // What a call's completion writes, and the signal that cancels the call.
  struct ToolRun {
    std::optional<mcp::InProcessOutcome> result;
    boost::asio::cancellation_signal cancel;
  };

  // Runs the call on the turn's own I/O context, looking at the stop flag
  // every 25 ms; a stop cancels the call with its engine requests.
  std::optional<mcp::InProcessOutcome> run_tool(const std::string& name, const Json& input) {
    auto run = std::make_shared<ToolRun>();
    io_->restart();
    boost::asio::co_spawn(
        *io_, mcp::call_tool_in_process(*context_.tools, name, JsonValue(input)),
        boost::asio::bind_cancellation_slot(run->cancel.slot(), [run](std::exception_ptr e, mcp::InProcessOutcome o) {
          if (e) {
            run->result = mcp::InProcessOutcome{JsonValue(Json{{"error", "The tool stopped."}}), true};
          } else {
            run->result = std::move(o);
          }
        }));
    while (!run->result) {
      if (stopped()) {
        abandon(*run);
        return std::nullopt;
      }
      run_slice();
    }
    return std::move(run->result);
  }

  // A call awaiting work on another executor (fetch_url's request on the
  // engine's runtime) comes back to this context when that work ends, so
  // the context must outlive the call. Cancelled, a call ends within a few
  // turns of the context, and the context is run until then; one that has
  // not ended after kStopGrace keeps its context running on a thread of its
  // own until it has, and the turn goes on with a fresh context.
  void abandon(ToolRun& run) {
    run.cancel.emit(boost::asio::cancellation_type::terminal);
    const auto until = std::chrono::steady_clock::now() + kStopGrace;
    while (!run.result && std::chrono::steady_clock::now() < until) run_slice();
    if (run.result) return;
    std::thread([io = std::move(io_)] {
      io->restart();
      io->run();
    }).detach();
    io_ = std::make_shared<boost::asio::io_context>();
  }

  void run_slice() {
    io_->run_for(kLook);
    if (io_->stopped()) io_->restart();
  }

  const ByokTurnContext& context_;
  std::string id_;
  RepeatErrorGuard guard_;
  std::string guard_notice;
  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>();
};

Json conversation(const std::vector<TurnMessage>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(Json{{"role", m.role}, {"content", m.content}});
  return list;
}

http_client::Request post(std::string url, std::vector<http_client::Header> headers, std::string body) {
  headers.push_back({"content-type", "application/json"});
  return http_client::Request{
      .method = "POST", .url = std::move(url), .headers = std::move(headers), .body = std::move(body)};
}

}  // namespace

ProviderEndpoints ProviderEndpoints::of(api::EngineState& state) {
  ProviderEndpoints e;
  const auto& given = state.overrides().chat_endpoints;
  if (auto it = given.find("anthropic"); it != given.end()) e.anthropic = it->second;
  if (auto it = given.find("openai"); it != given.end()) e.openai = it->second;
  if (auto it = given.find("openrouter"); it != given.end()) e.openrouter = it->second;
  return e;
}

std::string outcome_json(const ByokTurnOutcome& outcome) {
  Json calls = Json::array();
  for (const auto& t : outcome.tool_calls) {
    calls.push_back(Json{{"id", t.id},
                         {"name", t.name},
                         {"input", t.input.get()},
                         {"output", t.output.get()},
                         {"durationMs", t.duration_ms},
                         {"isError", t.is_error}});
  }
  Json charts = Json::array();
  for (const auto& c : outcome.charts) charts.push_back(c.get());
  return compact(Json{{"provider", outcome.provider},
                      {"model", outcome.model},
                      {"answer", outcome.answer},
                      {"toolCalls", std::move(calls)},
                      {"charts", std::move(charts)}});
}

namespace {

std::expected<JsonValue, errs::Error> read_tool_specs() {
  auto tools = mcp::tool_list();
  if (!tools) return Unexpected(std::move(tools.error()));
  Json specs = Json::array();
  for (const auto& t : **tools) {
    const Json& tool = t.get();
    const Json& description = tool.value("description", Json());
    specs.push_back(Json{{"name", tool.value("name", Json(""))},
                         {"description", description.is_string() ? description : Json("")},
                         {"input_schema", tool.value("inputSchema", Json::object())}});
  }
  return JsonValue(std::move(specs));
}

std::expected<JsonValue, errs::Error> read_openai_tools() {
  auto specs = read_tool_specs();
  if (!specs) return specs;
  Json tools = Json::array();
  for (const auto& s : specs->get()) {
    tools.push_back(Json{
        {"type", "function"},
        {"function", {{"name", s["name"]}, {"description", s["description"]}, {"parameters", s["input_schema"]}}}});
  }
  return JsonValue(std::move(tools));
}

// The catalogue is compiled in and never changes, so its definitions are
// made once per process: reading it costs more than a millisecond a turn
// otherwise.
const std::expected<JsonValue, errs::Error>& specs_once() {
  static const auto made = read_tool_specs();
  return made;
}

const std::expected<JsonValue, errs::Error>& openai_tools_once() {
  static const auto made = read_openai_tools();
  return made;
}

// The definitions as a request body carries them: every step of every turn
// sends the same text, so it is written once.
std::expected<std::string, errs::Error> text_of(const std::expected<JsonValue, errs::Error>& tools) {
  if (!tools) return Unexpected(tools.error());
  return compact(tools->get());
}

const std::expected<std::string, errs::Error>& anthropic_tools_text() {
  static const auto text = text_of(specs_once());
  return text;
}

const std::expected<std::string, errs::Error>& openai_tools_text() {
  static const auto text = text_of(openai_tools_once());
  return text;
}

// A request body of the given members, in order, each written as it stands
// or as its ready text: the same bytes as the whole object written at once.
using Member = std::pair<std::string_view, std::variant<const Json*, std::string_view>>;
std::string body_of(std::initializer_list<Member> members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    write_string(out, std::string(name));
    out += ':';
    if (const auto* j = std::get_if<const Json*>(&value)) {
      write_compact(out, **j);
    } else {
      out += std::get<std::string_view>(value);
    }
  }
  out += '}';
  return out;
}

}  // namespace

std::string written(const JsonValue& value) {
  std::string out;
  write_compact(out, value.get());
  return out;
}

std::expected<JsonValue, errs::Error> tool_specs() { return specs_once(); }

std::expected<JsonValue, errs::Error> openai_tools() { return openai_tools_once(); }

std::expected<std::shared_ptr<const mcp::ServerRecord>, errs::Error> build_mcp_server(
    api::EngineState& state, const std::optional<std::string>& chat) {
  auto client = mcp::EngineClient::create(state.workspace().paths().socket());
  if (!client) return Unexpected(std::move(client.error()));
  // Shared unchanged between turns, as the MCP server shares it between calls.
  static const auto listed = mcp::tool_list();
  auto tools = listed;
  if (!tools) return Unexpected(std::move(tools.error()));
  return std::make_shared<const mcp::ServerRecord>(
      mcp::ServerRecord{client->acting_as("qel Chat"), chat, std::move(*tools), &state.runtime()});
}

std::expected<ByokTurnOutcome, errs::Error> run_anthropic_turn(const ByokTurnContext& context, std::string_view key,
                                                               std::string_view model, std::string_view system,
                                                               const std::vector<TurnMessage>& messages) {
  constexpr std::string_view kLabel = "calling Anthropic Messages API";
  JsonValue list(conversation(messages));
  const auto& specs = anthropic_tools_text();
  if (!specs) return Unexpected(specs.error());
  Turn turn(context);
  const std::string provider = "anthropic";
  for (std::uint64_t s = 0; s < context.max_steps;) {
    if (turn.stopped()) return turn.outcome(provider, std::string(model), true);
    compact_anthropic_history(list, kHistoryKeep, kHistoryBudget);
    const Json head_model(model), max_tokens(8192), head_system(system);
    std::string body = body_of({{"model", &head_model},
                                {"max_tokens", &max_tokens},
                                {"system", &head_system},
                                {"tools", std::string_view(*specs)},
                                {"messages", &list.get()}});
    auto sent = send_with_retry(
        context, kLabel,
        post(context.endpoints.anthropic, {{"x-api-key", std::string(key), true}, {"anthropic-version", "2023-06-01"}},
             std::move(body)));
    if (!sent) return Unexpected(std::move(sent.error()));
    if (!*sent) return turn.outcome(provider, std::string(model), true);
    const Json answer = parse_body((*sent)->body, key);
    const unsigned status = (*sent)->status;
    if (status < 200 || status > 299) {
      return Unexpected(errs::Error(fmt::format("Anthropic ({}): {}", status_text(status),
                                                provider_message(answer, "Anthropic request failed", key))));
    }
    if (!answer.is_object() || !answer.contains("content") || !answer["content"].is_array() ||
        answer.value("type", Json("message")) == "error") {
      return Unexpected(no_answer("Anthropic", answer, key));
    }
    const Json content = answer["content"];
    list.get().push_back(Json{{"role", "assistant"}, {"content", content}});
    std::string joined;
    for (const auto& block : content) {
      if (!block.is_object() || block.value("type", Json()) != "text") continue;
      const Json& text = block.value("text", Json());
      if (!text.is_string() || blank(text.get_ref<const std::string&>())) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += text.get<std::string>();
    }
    if (!joined.empty()) {
      turn.write_text(turn.step_item(s), joined);
      turn.reply = joined;
    }
    Json results = Json::array();
    bool asked = false;
    const Json& stop = answer.value("stop_reason", Json());
    // An answer cut at the length limit may end inside a call: that last
    // block holds only the start of its arguments, which are not the call
    // the model meant.
    const bool cut = stop == "max_tokens" || stop == "model_context_window_exceeded";
    for (std::size_t i = 0; i < content.size(); ++i) {
      const Json& block = content[i];
      if (!block.is_object() || block.value("type", Json()) != "tool_use") continue;
      asked = true;
      const Json& name = block.value("name", Json());
      std::optional<std::string> refused;
      if (cut && i + 1 == content.size()) {
        refused =
            "The answer reached its length limit inside this call, so its arguments may be cut short and the tool "
            "did not run. Call it again with shorter arguments.";
      }
      auto result = turn.call(s, i, block.value("id", Json()), name.is_string() ? name.get<std::string>() : "",
                              block.contains("input") ? block["input"] : Json::object(), refused);
      if (!result) return turn.outcome(provider, std::string(model), true);
      results.push_back(Json{{"type", "tool_result"},
                             {"tool_use_id", result->id},
                             {"content", result->content},
                             {"is_error", result->is_error}});
      if (turn.guard_tripped) break;
    }
    if (turn.guard_tripped) break;
    if (!asked) {
      // The answer ended early: at the length limit, at the end of the
      // context window, or declined.
      if (stop == "refusal" && joined.empty())
        return Unexpected(errs::Error("Anthropic declined to answer this request (stop reason \"refusal\")."));
      if (stop == "refusal") turn.cut_notice = kDeclinedNotice;
      if (stop == "max_tokens") turn.cut_notice = kLengthNotice;
      if (stop == "model_context_window_exceeded") turn.cut_notice = kWindowNotice;
      turn.limit_reached = false;
      break;
    }
    list.get().push_back(Json{{"role", "user"}, {"content", std::move(results)}});
    ++s;
  }
  return turn.finish(provider, std::string(model));
}

std::expected<ByokTurnOutcome, errs::Error> run_chat_completions_turn(const ByokTurnContext& context,
                                                                      setup::ByokProvider provider,
                                                                      std::string_view key, std::string_view model,
                                                                      std::string_view system,
                                                                      const std::vector<TurnMessage>& messages) {
  constexpr std::string_view kLabel = "calling Chat Completions API";
  const bool router = provider == ByokProvider::OpenRouter;
  const std::string id(setup::info(provider).id);
  const std::string_view name = router ? "OpenRouter" : "OpenAI";
  const std::string& url = router ? context.endpoints.openrouter : context.endpoints.openai;
  Json first = Json::array({Json{{"role", "system"}, {"content", system}}});
  Json rest = conversation(messages);
  first.insert(first.end(), rest.begin(), rest.end());
  JsonValue list(std::move(first));
  const auto& tools = openai_tools_text();
  if (!tools) return Unexpected(tools.error());
  Turn turn(context);
  for (std::uint64_t s = 0; s < context.max_steps;) {
    if (turn.stopped()) return turn.outcome(id, std::string(model), true);
    compact_openai_history(list, kHistoryKeep, kHistoryBudget);
    const Json head_model(model);
    std::string body =
        body_of({{"model", &head_model}, {"messages", &list.get()}, {"tools", std::string_view(*tools)}});
    std::vector<http_client::Header> headers{{"Authorization", fmt::format("Bearer {}", key), true}};
    if (router) {
      headers.push_back({"HTTP-Referer", std::string(kAppAddress)});
      headers.push_back({"X-Title", "qel Desktop"});
    }
    auto sent = send_with_retry(context, kLabel, post(url, std::move(headers), std::move(body)));
    if (!sent) return Unexpected(std::move(sent.error()));
    if (!*sent) return turn.outcome(id, std::string(model), true);
    const Json answer = parse_body((*sent)->body, key);
    const unsigned status = (*sent)->status;
    if (status < 200 || status > 299) {
      return Unexpected(errs::Error(fmt::format("{} ({}): {}", name, status_text(status),
                                                provider_message(answer, "Provider request failed", key))));
    }
    // A generation that failed midway still comes with a successful status
    // from OpenRouter: its choice carries the error, and its message only
    // what was made before the failure. That is no answer.
    if (const Json* failed = first_error(answer)) return Unexpected(unfinished(name, *failed, key));
    if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() ||
        answer["choices"].empty() || !answer["choices"][0].is_object() || !answer["choices"][0].contains("message") ||
        !answer["choices"][0]["message"].is_object()) {
      return Unexpected(no_answer(name, answer, key));
    }
    // The generation may also fail with the answer's own error beside its
    // choice, or with a choice that finished on "error" and says no more:
    // what the message holds then is a half answer, and its calls may be
    // cut short.
    if (const auto e = answer.find("error"); e != answer.end() && e->is_object())
      return Unexpected(unfinished(name, *e, key));
    if (answer["choices"][0].value("finish_reason", Json()) == "error")
      return Unexpected(unfinished(name, Json::object(), key));
    const Json message = answer["choices"][0]["message"];
    const Json& written = message.is_object() ? message.value("content", Json()) : Json();
    // A model that declines answers in `refusal`, with no content: its
    // words are the answer, where the turn would end with nothing said.
    const Json& refusal = message.is_object() ? message.value("refusal", Json()) : Json();
    const bool said = written.is_string() && !blank(written.get_ref<const std::string&>());
    const Json& content = said ? written : refusal;
    if (content.is_string() && !blank(content.get_ref<const std::string&>())) {
      turn.write_text(turn.step_item(s), content.get_ref<const std::string&>());
      turn.reply = content.get<std::string>();
    }
    const Json calls = message.is_object() ? message.value("tool_calls", Json()) : Json();
    if (!calls.is_array() || calls.empty()) {
      // The answer ended early: at the length limit, or by the content filter.
      const Json& reason = answer["choices"][0].value("finish_reason", Json());
      const bool spoken = content.is_string() && !blank(content.get_ref<const std::string&>());
      if (reason == "content_filter" && !spoken)
        return Unexpected(errs::Error(fmt::format("{} left the answer out: its content filter flagged it.", name)));
      if (reason == "content_filter") turn.cut_notice = kDeclinedNotice;
      if (reason == "length") turn.cut_notice = kLengthNotice;
      turn.limit_reached = false;
      break;
    }
    list.get().push_back(message);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Json& call = calls[i];
      const Json function = call.is_object() ? call.value("function", Json()) : Json();
      std::string tool;
      Json input = Json::object();
      std::optional<std::string> refused;
      if (function.is_object()) {
        const Json& n = function.value("name", Json());
        if (n.is_string()) tool = n.get<std::string>();
        const Json& args = function.value("arguments", Json());
        // A call of a tool that takes nothing may come with no arguments at
        // all, as "" (OpenRouter's Anthropic models write it so): that is
        // the empty object, not a text cut short.
        const bool none = !args.is_string() || blank(args.get_ref<const std::string&>());
        const std::string text = none ? std::string("{}") : args.get<std::string>();
        Json parsed = decode::nests_deeper_than(text, decode::kOutsideNesting) ? Json(Json::value_t::discarded)
                                                                               : Json::parse(text, nullptr, false);
        // Arguments that are not JSON (cut short at the length limit, say)
        // are not the call the model meant: it is told so, and nothing runs.
        if (!parsed.is_discarded()) {
          input = std::move(parsed);
        } else {
          refused =
              "The arguments were not valid JSON, so the tool did not run. Call it again with the arguments "
              "as one JSON object.";
        }
      }
      auto result =
          turn.call(s, i, call.is_object() ? call.value("id", Json()) : Json(), tool, std::move(input), refused);
      if (!result) return turn.outcome(id, std::string(model), true);
      list.get().push_back(Json{{"role", "tool"}, {"tool_call_id", result->id}, {"content", result->content}});
      if (turn.guard_tripped) break;
    }
    if (turn.guard_tripped) break;
    ++s;
  }
  return turn.finish(id, std::string(model));
}

std::expected<ByokTurnOutcome, errs::Error> run_turn(api::EngineState& state, const ByokTurnRequest& request,
                                                     const ProviderEndpoints& endpoints,
                                                     const std::optional<std::string>& sink, const RetryPolicy& retry,
                                                     StopFlag stop) {
  auto provider = setup::parse_provider(request.provider);
  if (!provider) return Unexpected(errs::Error(fmt::format("Unsupported provider: {}", request.provider)));
  const auto& p = setup::info(*provider);
  auto key = setup::provider_key(*state.secrets(), *provider, state.workspace_info().id);
  if (!key) return Unexpected(std::move(key.error()));
  if (!*key) {
    return Unexpected(
        errs::Error(fmt::format("No API key saved for {}. Connect it in Settings ▸ AI.", p.display_name)));
  }
  std::string model;
  if (request.model) model = std::string(text::trim_unicode(*request.model));
  if (model.empty()) {
    auto saved = control::setting(state.control(), p.model_setting);
    model = saved && *saved ? **saved : std::string(p.default_model);
  }
  const std::string system = fmt::format("{}\n\n{}", system_instructions_with_memories(state), kGuidelines);
  auto tools = build_mcp_server(state, request.chat_id);
  if (!tools) return Unexpected(std::move(tools.error()));
  ByokTurnContext context{.endpoints = endpoints,
                          .sink = sink,
                          .retry = retry,
                          .state = &state,
                          .tools = std::move(*tools),
                          .stop = std::move(stop),
                          .max_steps = 24};
  if (*provider == ByokProvider::Anthropic) return run_anthropic_turn(context, **key, model, system, request.messages);
  return run_chat_completions_turn(context, *provider, **key, model, system, request.messages);
}

namespace {

// Makes sure a turn that ends abnormally never leaves its chat running.
class TurnGuard {
 public:
  TurnGuard(api::EngineState& state, std::string chat, StopFlag flag)
      : state_(state), chat_(std::move(chat)), flag_(std::move(flag)) {}
  ~TurnGuard() {
    if (finished) return;
    // A later turn of the chat owns its status.
    if (Chats::of(state_).unregister_byok(chat_, flag_) == Chats::TurnEntry::Replaced) return;
    auto read = control::chat(state_.control(), chat_);
    if (read && *read && (*read)->status == "running") {
      (void)control::set_chat_status(state_.control(), chat_, "error", std::string("BYOK turn ended unexpectedly."));
    }
  }
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  bool finished = false;

 private:
  api::EngineState& state_;
  std::string chat_;
  StopFlag flag_;
};

std::expected<void, errs::Error> rest_stopped(api::EngineState& state, const std::string& chat) {
  auto read = control::chat(state.control(), chat);
  if (!read) return Unexpected(std::move(read.error()));
  if (*read && (*read)->status == "running") {
    return control::set_chat_status(state.control(), chat, "idle", std::string("Stopped."));
  }
  return {};
}

}  // namespace

std::expected<void, errs::Error> run_chat_turn(api::EngineState& state, const control::Chat& chat,
                                               const std::string& prompt, const std::vector<control::ChatAttachment>&,
                                               std::uint64_t stops_before) {
  auto& chats = Chats::of(state);
  // Stopped before the turn began: the chat is at rest, or a later turn's.
  if (chats.stops(chat.id) != stops_before) {
    continue_after_decision(state, chat.id);
    return {};
  }
  auto stored = control::chat_messages(state.control(), chat.id);
  if (!stored) return Unexpected(std::move(stored.error()));
  std::vector<TurnMessage> messages;
  for (const auto& m : *stored) {
    if ((m.role == "user" || m.role == "assistant") && !blank(m.text)) messages.push_back({m.role, m.text});
  }
  // The user's stored words already went into the prompt.
  if (!messages.empty() && messages.back().role == "user") {
    messages.back().content = prompt;
  } else {
    messages.push_back({"user", prompt});
  }
  const std::string provider = chat.engine == "anthropic" || chat.engine == "claude" ? "anthropic"
                               : chat.engine == "openrouter"                         ? "openrouter"
                                                                                     : "openai";
  ByokTurnRequest request{provider, chat.model, std::move(messages), chat.id};
  auto flag = std::make_shared<std::atomic<bool>>(false);
  chats.register_byok(chat.id, flag);
  // A Stop that looked for the flag before it was there.
  if (chats.stops(chat.id) != stops_before) flag->store(true, std::memory_order_release);
  TurnGuard guard(state, chat.id, flag);
  auto outcome = run_turn(state, request, ProviderEndpoints::of(state), chat.id, RetryPolicy{}, flag);
  const auto entry = chats.unregister_byok(chat.id, flag);
  guard.finished = true;
  // Stopped, and the user has asked again since: the chat, its status and
  // what follows a decision are the later turn's.
  if (entry == Chats::TurnEntry::Replaced) return {};
  const bool stopped = entry == Chats::TurnEntry::Taken || flag->load(std::memory_order_acquire);
  if (stopped) {
    // The Stop that ended the turn puts the chat to rest itself; a message
    // sent since then has claimed the chat for a turn this one must not end,
    // even before that turn has registered its flag.
    continue_after_decision(state, chat.id);
    return {};
  }
  if (!outcome) return Unexpected(std::move(outcome.error()));
  std::expected<void, errs::Error> rested =
      outcome->stopped ? rest_stopped(state, chat.id)
                       : control::set_chat_status(state.control(), chat.id, "idle", std::nullopt);
  if (!rested) return rested;
  continue_after_decision(state, chat.id);
  return {};
}

}  // namespace tarvo_engine::chat::byok
