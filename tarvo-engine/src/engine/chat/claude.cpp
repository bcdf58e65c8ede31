#include "engine/chat/claude.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>

#include "contracts/ids.hpp"
#include "engine/chat/chat.hpp"
#include "engine/chat/child.hpp"
#include "engine/chat/refusal.hpp"
#include "engine/chat/settings.hpp"
#include "engine/chat/setup.hpp"
#include "engine/chat/tools.hpp"
#include "engine/control/control_db.hpp"
#include "engine/mcp/catalogue.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"
#include "text/base64.hpp"
#include "text/secrets.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::chat::claude {

namespace {

using Json = nlohmann::ordered_json;
using Unexpected = std::unexpected<errs::Error>;

constexpr std::string_view kTarget = "tarvo_engine::chat::claude";
constexpr std::size_t kErrorChars = 400;
// Standard error is kept up to this much; only its first 400 characters,
// trimmed, are ever shown.
constexpr std::size_t kErrorBytes = 64 * 1024;
// The most events written in one transaction.
constexpr std::size_t kBatch = 512;
// The reading thread reads the output this much at a time, and hands the
// whole lines of each read over to the parsing one.
constexpr std::size_t kRead = 64 * 1024;
// The longest output line kept: a longer one is passed over like a line
// that is not JSON, so a child that writes on without a line feed cannot
// take the engine's memory.
constexpr std::size_t kMostLine = 64 * 1024 * 1024;
// How long the batch of a result line waits for the output's end.
constexpr std::chrono::milliseconds kResultWait{50};
// How often a reading that waits for the child looks whether the writer
// has stopped or the parser has found a line that is not UTF-8.
constexpr int kStopCheckMs = 20;

// The grace a stopped child has to end: once it has passed since the stop
// was first seen, the child is killed, and true is answered.
class StopGrace {
 public:
  StopGrace(const ClaudeStop& stop, std::chrono::milliseconds grace) : stop_(stop), grace_(grace) {}
  bool kill_if_over(Child& child, const std::string& chat) {
    if (!stop_.raised.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!stopped_at_) stopped_at_ = now;
    if (now - *stopped_at_ < grace_) return false;
    slog::warn(kTarget, "chat: a stopped Claude Code did not end in time and is killed", {slog::str("chat", chat)});
    child.signal(SIGKILL);
    return true;
  }

 private:
  const ClaudeStop& stop_;
  std::chrono::milliseconds grace_;
  std::optional<std::chrono::steady_clock::time_point> stopped_at_;
};

// Waits for a child whose output has ended to end too. A child may close its
// output and run on: it stays in the chat's registry meanwhile (ended but
// not yet reaped, its id is still its own), so that Stop and the engine's
// close still reach it, and once stopped it is killed when the grace has
// passed, as a stopped child that still writes is.
void await_end(Child& child, const ClaudeStop& stop, std::chrono::milliseconds grace, const std::string& chat) {
  StopGrace stopped(stop, grace);
  bool killed = false;
  while (!child.ended()) {
    if (!killed) killed = stopped.kill_if_over(child, chat);
    (void)::poll(nullptr, 0, kStopCheckMs);
  }
}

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
std::string base64_file(const std::string& path, std::string_view what, std::string_view name,
                        std::expected<void, errs::Error>& failed) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || in.bad()) {
    const int code = errno;
    failed = Unexpected(errs::Error(code ? std::strerror(code) : "the file cannot be read")
                            .context(fmt::format("reading attached {} {}", what, name)));
    return {};
  }
  return text::base64(std::move(bytes).str());
}

}  // namespace

std::expected<std::string, errs::Error> user_message(std::string_view prompt,
                                                     const std::vector<control::ChatAttachment>& attachments) {
  Json content = Json::array();
  for (const auto& a : attachments) {
    const bool image = a.mime_type.starts_with("image/");
    const bool pdf = a.mime_type == "application/pdf";
    if (!image && !pdf) continue;
    std::expected<void, errs::Error> failed;
    std::string data = base64_file(a.storage_path, image ? "image" : "PDF", a.filename, failed);
    if (!failed) return Unexpected(std::move(failed.error()));
    content.push_back(Json{{"type", image ? "image" : "document"},
                           {"source",
                            {{"type", "base64"},
                             {"media_type", image ? a.mime_type : std::string("application/pdf")},
                             {"data", std::move(data)}}}});
  }
  content.push_back(Json{{"type", "text"}, {"text", prompt}});
  Json message{{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

std::expected<std::string, errs::Error> tool_names() {
  auto tools = mcp::tool_list();
  if (!tools) return Unexpected(std::move(tools.error()).context("reading engine/mcp/tools.json"));
  std::string out;
  for (const auto& t : **tools) {
    const auto name = text_of(t.get(), "name");
    if (!name) continue;
    if (!out.empty()) out += ',';
    out += kToolPrefix;
    out += *name;
  }
  return out;
}

}  // namespace

std::expected<std::string, errs::Error> allowed_tools() {
  // The catalogue is built into the engine: its list is made once.
  static const auto made = tool_names();
  return made;
}

std::vector<std::string> arguments(const control::Chat& chat, std::string_view session_id, bool resume,
                                   std::string_view tools, std::string_view mcp_config, std::string_view instructions) {
  // The prompt comes on standard input; "--tools" with nothing leaves Claude
  // Code none of its own tools (no shell, files or web): only the engine's.
  std::vector<std::string> args{"-p",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--bare",
                                "--tools",
                                "",
                                "--allowedTools",
                                std::string(tools),
                                "--mcp-config",
                                std::string(mcp_config),
                                "--strict-mcp-config",
                                "--append-system-prompt",
                                std::string(instructions)};
  if (chat.model) {
    args.emplace_back("--model");
    args.push_back(*chat.model);
  }
  args.emplace_back(resume ? "--resume" : "--session-id");
  args.emplace_back(session_id);
  return args;
}

namespace {

// Applies the output's events to the chat, the lines already read in one
// transaction at a time; an error ends the reading. A batch is written by
// its net effect: the fragments of one block come as one append (or as the
// text of the row they make), a tool's result made in the same batch as
// its row is the row's status, and the chat is touched once.
struct Reading {
  api::EngineState& state;
  const control::Chat& chat;
  Child& child;
  const std::string& key;                 // the Anthropic key the child was given
  ClaudeStop& stop;                       // raised by Stop: nothing more is written, and the child is ended
  const std::chrono::milliseconds grace;  // how long a stopped child may take to end before it is killed
  bool result_seen = false;               // the parser's
  bool rested = false;                    // the last batch set the chat idle
  std::optional<errs::Error> ended;       // the reason the reading ends, once known (the parser's)
  // The chat's rows by item, so that later writes need no lookup: assistant
  // rows take the text of their block, tool rows the results of their call.
  // A row is named by its id once stored before the turn, and by -(n + 1)
  // when it is the turn's n-th insert: the batches are planned ahead of
  // their writing, and the writer learns each insert's id as its batch is
  // kept (a batch that is not kept ends the writing, so a later batch never
  // names a row that was not stored).
  using Rows = std::unordered_map<std::string, std::vector<std::int64_t>>;
  Rows texts, tools;

  // One batch, planned on the parsing thread before it is written.
  struct Plan {
    control::ChatStreamWrites writes;
    std::size_t events = 0;    // the events planned into it
    bool result = false;       // it holds a result line
    bool ends = false;         // the reading ends with it
    bool result_seen = false;  // a result came in it or before
  };
  // Where the open plan's entries are, the parser's alone: `first` counts
  // the turn's inserts before the plan's, `inserts` the plan's own.
  struct Places {
    std::int64_t first = 0;
    std::size_t inserts = 0;
    std::unordered_map<std::string, std::size_t> new_texts;               // item: its insert
    std::unordered_map<std::string, std::vector<std::size_t>> new_tools;  // item: its inserts
    std::unordered_map<std::int64_t, std::size_t> appends, statuses;      // row: its entry
  };

  std::expected<void, errs::Error> load() {
    auto rows = control::chat_item_rows(state.control(), chat.id);
    if (!rows) return Unexpected(std::move(rows.error()));
    for (auto& r : *rows) (r.role == "tool" ? tools : texts)[std::move(r.item)].push_back(r.id);
    return {};
  }

  // The plan before the next one is closed: its rows are found by item from
  // then on.
  void close(Places& p) {
    for (auto& [item, at] : p.new_texts) texts[item].push_back(-(p.first + static_cast<std::int64_t>(at) + 1));
    for (auto& [item, ats] : p.new_tools) {
      auto& known = tools[item];
      for (const auto at : ats) known.push_back(-(p.first + static_cast<std::int64_t>(at) + 1));
    }
    const std::int64_t first = p.first + static_cast<std::int64_t>(p.inserts);
    p = Places{};
    p.first = first;
  }

  void plan(Plan& plan, Places& p, Event& event) {
    ++plan.events;
    plan.result = plan.result || std::holds_alternative<Result>(event);
    plan_event(plan, p, event);
    p.inserts = plan.writes.inserts.size();
    plan.ends = ended.has_value();
    plan.result_seen = result_seen;
  }

  void plan_event(Plan& plan, Places& p, Event& event) {
    auto& w = plan.writes;
    if (auto* init = std::get_if<Init>(&event)) {
      if (init->key_source == "ANTHROPIC_API_KEY") return;
      child.signal(SIGKILL);
      ended = errs::Error(fmt::format(
          "Claude Code did not run on your Anthropic API key (it reported \"{}\"), so qel stopped the turn.",
          init->key_source.value_or("")));
      return;
    }
    if (auto* text = std::get_if<Text>(&event)) {
      if (auto it = texts.find(text->item); it != texts.end()) {
        for (const auto id : it->second) {
          auto [at, added] = p.appends.try_emplace(id, w.appends.size());
          if (added) w.appends.emplace_back(id, std::string());
          w.appends[at->second].second += text->text;
        }
      } else if (auto made = p.new_texts.find(text->item); made != p.new_texts.end()) {
        w.inserts[made->second].text += text->text;
      } else {
        p.new_texts.emplace(text->item, w.inserts.size());
        w.inserts.push_back({.role = "assistant", .text = std::move(text->text), .item = std::move(text->item)});
      }
      return;
    }
    if (auto* tool = std::get_if<ToolUse>(&event)) {
      if (tool->item) p.new_tools[*tool->item].push_back(w.inserts.size());
      w.inserts.push_back({.role = "tool",
                           .item = std::move(tool->item),
                           .tool = std::move(tool->tool),
                           .detail = std::move(tool->detail),
                           .status = "running"});
      return;
    }
    if (auto* r = std::get_if<ToolResult>(&event)) {
      const std::string status = r->failed ? "failed" : "done";
      if (auto it = tools.find(r->item); it != tools.end()) {
        for (const auto id : it->second) {
          auto [at, added] = p.statuses.try_emplace(id, w.statuses.size());
          if (added) w.statuses.push_back({.message_id = id});
          auto& s = w.statuses[at->second];
          s.status = status;
          if (r->failed) s.detail = r->detail;
        }
      }
      if (auto made = p.new_tools.find(r->item); made != p.new_tools.end()) {
        for (const auto at : made->second) {
          w.inserts[at].status = status;
          if (r->failed) w.inserts[at].detail = r->detail;
        }
      }
      return;
    }
    const auto& result = std::get<Result>(event);
    w.costs.push_back(result.cost_usd);
    if (result.error) {
      // The result's text is shown and logged: it may quote the key.
      ended = errs::Error(text::hide_secrets(*result.error, std::vector<std::string>{key}));
    } else {
      result_seen = true;
    }
  }

  // Writes one batch; with `may_rest`, the turn's last batch also sets the
  // chat idle in its transaction when the turn ended well (a result came
  // and nothing ended the reading). `stored` holds the ids of the turn's
  // inserts so far, in order.
  std::expected<void, errs::Error> apply_all(Plan& p, bool may_rest, std::vector<std::int64_t>& stored) {
    const bool rests = may_rest && !p.ends && p.result_seen;
    if (p.writes.empty() && !rests) return {};
    auto row = [&](std::int64_t& id) {
      if (id < 0) id = stored[static_cast<std::size_t>(-id - 1)];
    };
    for (auto& a : p.writes.appends) row(a.first);
    for (auto& s : p.writes.statuses) row(s.message_id);
    auto& db = state.control();
    const std::string now = control::timestamp(db.now());
    auto ids = control::in_transaction<std::vector<std::int64_t>, errs::Error>(
        db, +[](errs::Error e) { return e; },
        [&](sqlite::Connection& c) -> std::expected<std::vector<std::int64_t>, errs::Error> {
          auto written = control::write_chat_stream(c, chat.id, p.writes, now);
          if (!written || !rests) return written;
          if (auto idle = control::set_chat_status(c, chat.id, "idle", std::nullopt, now); !idle)
            return Unexpected(std::move(idle.error()));
          return written;
        });
    if (!ids) return Unexpected(std::move(ids.error()));
    rested = rests;
    stored.insert(stored.end(), ids->begin(), ids->end());
    return {};
  }

  // Whether a result line came; the error that ended the reading otherwise.
  // The output is read on this thread, parsed on a second and the chat is
  // written on a third: the reader checks each line of a read (UTF-8,
  // type) and hands the read's whole lines over as they came, those that
  // may give events marked; the parser turns the marked ones into events
  // and plans them into batches of at most kBatch of them, and the writer
  // takes the batch planned so far, in their order, and writes it in one
  // transaction. Once the output has ended, `end_child` (the child's end,
  // while the others catch up) tells whether the chat is still this
  // turn's; if it is and the reading ended well, the last batch's
  // transaction sets the chat idle (`rested`) and wakes the service's
  // waiters.
  template <typename EndChild>
  std::expected<bool, errs::Error> read_all(EndChild&& end_child) {
    if (child.output() < 0) {
      (void)end_child();
      return Unexpected(errs::Error("Claude Code gave no output"));
    }
    if (auto loaded = load(); !loaded) {
      (void)end_child();
      return Unexpected(std::move(loaded.error()));
    }
    Handover handed;
    std::optional<errs::Error> failed;  // a write that failed
    std::thread writer([&] { write_all(handed, failed); });
    std::thread parser([&] { parse_all(handed); });
    std::optional<errs::Error> unread = read_lines(handed);
    bool abandoned = unread.has_value();
    {
      std::lock_guard lock(handed.m);
      handed.read = true;
      abandoned = abandoned || handed.bad_line.has_value() || handed.write_failed;
    }
    handed.lines_cv.notify_all();
    // A child whose output is left unread may run on without ever ending
    // it, and once it is out of the registry Stop cannot reach it: it is
    // killed before it is waited for (a failed kill is ignored).
    if (abandoned) child.signal(SIGKILL);
    const bool ours = end_child();
    {
      std::lock_guard lock(handed.m);
      handed.may_rest = ours && !unread;
    }
    handed.cv.notify_all();
    parser.join();
    writer.join();
    if (failed) return Unexpected(std::move(*failed));
    if (ended) return Unexpected(std::move(*ended));
    if (handed.bad_line) return Unexpected(std::move(*handed.bad_line));
    if (unread) return Unexpected(std::move(*unread));
    return result_seen;
  }

 private:
  // Whole lines of the output as one read gave them, each with its line
  // feed but perhaps the last (the output's end), and the lines among them
  // that are not passed over: those to read and, last, one that is not
  // UTF-8 (the lines after it are never looked at).
  struct Line {
    std::size_t begin = 0;
    std::size_t size = 0;
    LineUse use = LineUse::Read;
  };
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::vector<Line> kept;
  };
  // Lines on their way from the reading thread to the parsing one, and
  // the batches planned from their events from there to the writing one.
  struct Handover {
    std::mutex m;
    std::condition_variable lines_cv;  // lines came, the reading ended or the writer stopped
    std::condition_variable cv;        // a batch came or grew, or the child ended
    std::vector<Chunk> lines;
    bool read = false;                    // no more lines come
    std::optional<errs::Error> bad_line;  // a line that is not UTF-8 ended the parsing
    bool write_failed = false;            // a batch could not be written
    std::deque<Plan> plans;
    bool open = false;             // the parser still plans into the last of `plans`
    bool done = false;             // no more events come
    bool stopped = false;          // the writer takes no more
    std::optional<bool> may_rest;  // once the child has ended: whether the last batch may set the chat idle
  };

  // Tells the use of each line of a chunk, in their order, keeping those
  // that are not passed over (the stream events, the text deltas, are);
  // stops at a line that is not UTF-8. Done by the reading thread before
  // it hands the chunk over, so that the parsing one only reads.
  static void sort_lines(Chunk& chunk) {
    const char* const start = chunk.bytes.get();
    const char* at = start;
    const char* const end = at + chunk.size;
    while (at < end) {
      const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
      const char* const stop = feed ? static_cast<const char*>(feed) : end;
      std::string_view line(at, static_cast<std::size_t>(stop - at));
      at = feed ? stop + 1 : end;
      if (line.ends_with('\r')) line.remove_suffix(1);
      const LineUse use = line_use(line);
      if (use == LineUse::Nothing) continue;
      chunk.kept.push_back({static_cast<std::size_t>(line.data() - start), line.size(), use});
      if (use == LineUse::NotUtf8) return;
    }
  }

  // Reads the kept lines of a chunk, in their order, adding their events
  // to `events`; false at a line that is not UTF-8, after the lines before
  // it.
  static bool read_chunk(const Chunk& chunk, std::vector<Event>& events) {
    for (const auto& line : chunk.kept) {
      if (line.use == LineUse::NotUtf8) return false;
      for (auto& event : read_line(std::string_view(chunk.bytes.get() + line.begin, line.size)))
        events.push_back(std::move(event));
    }
    return true;
  }

  // Parses the lines handed over, in their order, planning their events
  // into the batch the writer takes next (a new one once that one holds
  // kBatch events or the writer has taken it); tells the writer once the
  // last line's are there, or the reading ends (a line that is not UTF-8
  // ends it after the lines before it, and the reader with it). Stops once
  // the writer has.
  void parse_all(Handover& handed) {
    std::vector<Chunk> chunks;
    std::vector<Event> events;
    Places places;
    for (;;) {
      {
        std::unique_lock lock(handed.m);
        handed.lines_cv.wait(lock, [&] { return !handed.lines.empty() || handed.read || handed.stopped; });
        if (handed.stopped) return;
        if (handed.lines.empty()) {
          handed.done = true;
          break;
        }
        chunks.swap(handed.lines);
      }
      bool utf8 = true;
      for (const auto& chunk : chunks) {
        utf8 = read_chunk(chunk, events);
        if (!utf8) break;
      }
      chunks.clear();
      if (events.empty() && utf8) continue;
      {
        std::lock_guard lock(handed.m);
        if (handed.stopped) return;
        for (auto& event : events) {
          if (!handed.open || handed.plans.back().events >= kBatch) {
            close(places);
            handed.plans.emplace_back();
            handed.open = true;
          }
          plan(handed.plans.back(), places, event);
          if (ended) break;
        }
        if (!ended && !utf8) {
          handed.bad_line = errs::Error("Claude Code wrote a line that is not UTF-8");
          handed.lines.clear();
        }
        if (ended || !utf8) handed.done = true;
      }
      events.clear();
      handed.cv.notify_all();
      if (ended || !utf8) return;
    }
    handed.cv.notify_all();
  }

  void write_all(Handover& handed, std::optional<errs::Error>& failed) {
    // The statements are made while the child starts, before its first
    // line; one that cannot be made fails again, and is told, in the batch
    // that runs it.
    (void)state.control().with([](sqlite::Connection& c) { return control::prepare_chat_stream(c); });
    std::vector<std::int64_t> stored;
    for (;;) {
      bool may_rest = false;
      Plan batch;
      {
        std::unique_lock lock(handed.m);
        handed.cv.wait(lock, [&] { return !handed.plans.empty() || handed.done; });
        if (handed.plans.empty()) return;
        // The result line is the turn's last: its batch waits a moment for
        // the output's end (one the parser still plans into takes what came
        // meanwhile), so that it is the last batch. The rows in it go first,
        // at once, while the child ends; what waits is the rest (its cost).
        auto& front = handed.plans.front();
        const bool rows =
            !front.writes.inserts.empty() || !front.writes.appends.empty() || !front.writes.statuses.empty();
        if (!handed.done && front.result && !front.ends && front.events < kBatch && rows) {
          batch = std::move(front);
          handed.plans.pop_front();
          if (handed.plans.empty()) handed.open = false;
          Plan rest;
          rest.writes.costs = std::move(batch.writes.costs);
          batch.writes.costs.clear();
          rest.events = batch.events;
          rest.result = true;
          rest.result_seen = batch.result_seen;
          handed.plans.push_front(std::move(rest));
        } else {
          if (!handed.done && front.result && front.events < kBatch)
            handed.cv.wait_for(lock, kResultWait, [&] { return handed.done; });
          batch = std::move(handed.plans.front());
          handed.plans.pop_front();
          if (handed.plans.empty()) handed.open = false;
        }
        // The last batch waits for the child's end, to carry the turn's.
        if (handed.done && handed.plans.empty() && !batch.ends) {
          handed.cv.wait(lock, [&] { return handed.may_rest.has_value(); });
          may_rest = *handed.may_rest && !handed.bad_line;
        }
      }
      // Stop raises its flag under this lock: a batch is written whole
      // before Stop sets the chat at rest, or not at all. Once raised, the
      // flag stays so, and no later batch names a row left unwritten.
      std::expected<void, errs::Error> applied;
      {
        std::lock_guard lock(stop.mutex);
        if (!stop.raised.load()) applied = apply_all(batch, may_rest, stored);
      }
      if (!applied || batch.ends) {
        if (!applied) failed = std::move(applied.error());
        {
          std::lock_guard lock(handed.m);
          handed.stopped = true;
          handed.write_failed = !applied;
          handed.plans.clear();
          handed.lines.clear();
        }
        handed.lines_cv.notify_all();
        return;
      }
      // The turn's end is stored (only the last batch rests): whoever waits
      // for it need not wait for the threads to wind up.
      if (rested) Chats::of(state).rested();
    }
  }

  // Reads the output to its end, handing the whole lines of each read over
  // as they came; what ended the reading early otherwise. Ends, even while
  // what the child started holds its output open, once the writer has
  // stopped or the parser has found a line that is not UTF-8.
  std::optional<errs::Error> read_lines(Handover& handed) {
    const int fd = child.output();
    Chunk open{std::make_unique_for_overwrite<char[]>(kRead), 0};
    std::size_t capacity = kRead;
    // Within a line longer than kMostLine, which is passed over as a line
    // that cannot be read, without being kept.
    bool skipping = false;
    // Hands over the first `size` bytes of the open chunk, keeping the rest
    // for the next; false once the reading is to end.
    auto hand = [&](std::size_t size) {
      Chunk next;
      const std::size_t rest = open.size - size;
      capacity = std::max(kRead, rest + kRead / 2);
      next.bytes = std::make_unique_for_overwrite<char[]>(capacity);
      next.size = rest;
      if (rest > 0) std::memcpy(next.bytes.get(), open.bytes.get() + size, rest);
      open.size = size;
      if (size > 0) sort_lines(open);
      bool halted;
      {
        std::lock_guard lock(handed.m);
        halted = handed.stopped || handed.bad_line.has_value();
        if (!halted && size > 0) handed.lines.push_back(std::move(open));
      }
      open = std::move(next);
      if (size > 0) handed.lines_cv.notify_one();
      return !halted;
    };
    auto halted = [&] {
      std::lock_guard lock(handed.m);
      return handed.stopped || handed.bad_line.has_value();
    };
    StopGrace stopped(stop, grace);
    // The reading ends a second after the child's end at most: what holds
    // its output open then is a process it left behind, not the turn's.
    LeftBehind left;
    for (;;) {
      // A stopped child that runs on past the grace (one that ignores the
      // interrupt) is killed; what it still had to say is never written.
      if (stopped.kill_if_over(child, chat.id)) return std::nullopt;
      if (left.over(child)) {
        (void)hand(open.size);
        return std::nullopt;
      }
      pollfd p{fd, POLLIN, 0};
      const int polled = ::poll(&p, 1, kStopCheckMs);
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        if (halted()) return std::nullopt;
        if (left.seen()) {
          (void)hand(open.size);
          return std::nullopt;
        }
        continue;
      }
      // A line longer than what the chunk holds makes it grow.
      if (capacity - open.size < kRead / 2) {
        const std::size_t grown = std::max(capacity * 2, open.size + kRead);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(bigger.get(), open.bytes.get(), open.size);
        open.bytes = std::move(bigger);
        capacity = grown;
      }
      const std::size_t before = open.size;
      const auto n = ::read(fd, open.bytes.get() + before, capacity - before);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int code = errno;
        const void* feed = ::memrchr(open.bytes.get(), '\n', open.size);
        (void)hand(feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - open.bytes.get()) + 1 : 0);
        return errs::Error(std::strerror(code)).context("reading the child's output");
      }
      if (n == 0) {
        // The last line may come without its line feed.
        (void)hand(open.size);
        return std::nullopt;
      }
      open.size += static_cast<std::size_t>(n);
      std::size_t from = before;
      if (skipping) {
        // The rest of a line too long to keep goes, up to its line feed.
        const void* end = std::memchr(open.bytes.get(), '\n', open.size);
        if (!end) {
          open.size = 0;
          continue;
        }
        const auto past = static_cast<std::size_t>(static_cast<const char*>(end) - open.bytes.get()) + 1;
        std::memmove(open.bytes.get(), open.bytes.get() + past, open.size - past);
        open.size -= past;
        skipping = false;
        from = 0;
      }
      const void* feed = ::memrchr(open.bytes.get() + from, '\n', open.size - from);
      if (!feed) {
        if (open.size > kMostLine) {
          open.size = 0;
          skipping = true;
        }
        continue;
      }
      if (!hand(static_cast<std::size_t>(static_cast<const char*>(feed) - open.bytes.get()) + 1)) return std::nullopt;
    }
  }
};

}  // namespace

std::expected<void, errs::Error> run_turn(api::EngineState& state, const control::Chat& chat, const std::string& prompt,
                                          const std::vector<control::ChatAttachment>& attachments,
                                          std::uint64_t stops) {
  auto key = setup::anthropic_key(*state.secrets(), state.workspace_info().id);
  if (!key) return Unexpected(std::move(key.error()));
  if (!*key) return Unexpected(needs_anthropic_key());
  const std::string path = setup::login_path();
  auto program = setup::which("claude", path);
  if (!program) return Unexpected(refusal(409, "Claude Code is not installed on this Mac."));
  const bool resume = chat.native_id.has_value();
  const std::string session = resume ? *chat.native_id : tarvo_contracts::ids::new_uuid();
  const std::string instructions = system_instructions_with_memories(state);
  const std::string mcp_config =
      Json{{"mcpServers", {{std::string(kServerName), engine_mcp_server(state, chat.id).get()}}}}.dump(
          -1, ' ', false, Json::error_handler_t::replace);
  auto message = user_message(prompt, attachments);
  if (!message) return Unexpected(std::move(message.error()));
  auto tools = allowed_tools();
  if (!tools) return Unexpected(std::move(tools.error()));
  ChildSpec spec;
  spec.argv.push_back(*program);
  for (auto& a : arguments(chat, session, resume, *tools, mcp_config, instructions)) spec.argv.push_back(std::move(a));
  spec.env = setup::child_environment(path);
  spec.env.push_back("ANTHROPIC_API_KEY=" + **key);
  spec.input = true;
  // The chat's entry, held until the child is reaped: a child of a stopped
  // turn of the chat still running is waited for, so that no two work on
  // the session.
  auto& chats = Chats::of(state);
  auto claimed = chats.claim_process(chat.id, stops);
  if (!claimed) {
    slog::info(kTarget, "chat: a stopped Claude Code turn was not started", {slog::str("chat", chat.id)});
    continue_after_decision(state, chat.id);
    return {};
  }
  const ClaudeStopFlag stop = std::move(*claimed);
  struct Release {
    Chats& chats;
    const std::string& chat;
    const ClaudeStopFlag& stop;
    ~Release() { chats.release_process(chat, stop); }
  } release{chats, chat.id, stop};
  // The folder is made once the turn is the chat's: a chat deleted before
  // it began (stopped, then gone) is left without one.
  auto dir = chat_dir(state, chat.id);
  if (!dir) return Unexpected(std::move(dir.error()));
  spec.cwd = *dir;
  auto started = Child::start(spec);
  if (!started) return Unexpected(std::move(started.error()).context("starting Claude Code"));
  Child& child = *started;

  // Standard error drains beside the output, so a child that writes much of
  // it never stalls; it is read only when the output ends without a result.
  std::string errors;
  std::atomic<bool> exited{false};
  std::thread drainer([&errors, &exited, fd = child.error()] { errors = drain(fd, kErrorBytes, &exited); });
  struct Join {
    std::thread& t;
    std::atomic<bool>& exited;
    ~Join() {
      exited = true;
      if (t.joinable()) t.join();
    }
  } join{drainer, exited};

  (void)child.write_input(*message);
  child.close_input();
  if (!resume) {
    // A child whose session cannot be kept is killed and reaped as the
    // handle goes.
    if (auto stored = control::set_chat_native_id(state.control(), chat.id, session); !stored) {
      child.signal(SIGKILL);
      child.close_output();
      child.wait();
      exited = true;
      drainer.join();
      return stored;
    }
  }
  chats.register_process(chat.id, child.pid());
  Reading reading{state, chat, child, **key, *stop, chats.claude_stop_grace()};
  bool ours = false;
  auto read = reading.read_all([&] {
    child.close_output();
    await_end(child, *stop, chats.claude_stop_grace(), chat.id);
    // Out of the registry before the reaping, so that Stop never signals a
    // reaped process.
    ours = chats.unregister_process(chat.id, child.pid());
    child.wait();
    exited = true;
    drainer.join();
    child.close_error();
    return ours;
  });
  std::expected<void, errs::Error> outcome;
  if (!read) {
    outcome = Unexpected(std::move(read.error()));
  } else if (!*read) {
    // What the child said is shown and logged, never the key it was given.
    const std::string said =
        text::valid_utf8(errors) ? text::hide_secrets(errors, std::vector<std::string>{**key}) : std::string();
    outcome = Unexpected(errs::Error(fmt::format("Claude Code ended without an answer. {}",
                                                 text::first_chars(text::trim_unicode(said), kErrorChars))));
  }
  if (ours) {
    if (outcome) {
      if (!reading.rested) {
        if (auto rested = control::set_chat_status(state.control(), chat.id, "idle", std::nullopt); !rested)
          return rested;
      }
      chats.rested();
    } else {
      slog::warn(kTarget, "Claude Code turn failed: " + outcome.error().chain(": "), {slog::str("chat", chat.id)});
      record_turn_error(state, chat.id, outcome.error());
    }
  }
  continue_after_decision(state, chat.id);
  return {};
}

}  // namespace tarvo_engine::chat::claude
