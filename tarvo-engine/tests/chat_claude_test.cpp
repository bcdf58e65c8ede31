// Claude Code turns through the chat service, against the stand-in agent:
// the command line, the environment and the user message it gets, the rows
// its stream-JSON output becomes, its failures, and Stop.
#include <array>
#include <atomic>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>

#include "chat_agents.hpp"
#include "engine/chat/chat.hpp"
#include "engine/chat/claude.hpp"
#include "engine/chat/refusal.hpp"
#include "engine/control/task_runs.hpp"
#include "engine/state/start_cleanup.hpp"
#include "sqlite/sqlite.hpp"
#include "text/base64.hpp"

namespace tarvo_engine::control {
// Rows that differ print as their columns.
void PrintTo(const ChatMessage& m, std::ostream* os) {
  *os << m.role << "|" << m.text << "|" << m.tool.value_or("-") << "|" << m.detail.value_or("-") << "|"
      << m.status.value_or("-") << "|" << m.created_at;
}
}  // namespace tarvo_engine::control

namespace tarvo_engine::chat::claude {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string jsonl(std::initializer_list<Json> lines) {
  std::string out;
  for (const auto& l : lines) out += l.dump() + "\n";
  return out;
}
Json init(Json source = "ANTHROPIC_API_KEY") {
  Json j{{"type", "system"}, {"subtype", "init"}, {"session_id", "s"}, {"tools", Json::array()}};
  if (!source.is_null()) j["apiKeySource"] = std::move(source);
  return j;
}
Json assistant(const std::string& id, Json content) {
  return Json{{"type", "assistant"}, {"message", {{"id", id}, {"role", "assistant"}, {"content", std::move(content)}}}};
}
Json result(Json cost = 0.0123, bool error = false, Json text = "done") {
  Json j{{"type", "result"},
         {"subtype", error ? "error_during_execution" : "success"},
         {"is_error", error},
         {"result", std::move(text)}};
  if (!cost.is_null()) j["total_cost_usd"] = std::move(cost);
  return j;
}
Json tool_result(const std::string& id, Json content, Json is_error) {
  Json block{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
  if (!is_error.is_null()) block["is_error"] = std::move(is_error);
  return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({block})}}}};
}

// A tool's input nested past reason gets no detail: the library would copy
// and write it recursively, to the end of the stack. Spaced, so that it is
// not written as it stands.
TEST(ClaudeLines, AToolInputNestedPastReasonGetsNoDetail) {
  std::string deep;
  for (int i = 0; i < 200'000; ++i) deep += "[ ";
  for (int i = 0; i < 200'000; ++i) deep += "] ";
  const std::string head =
      R"({"type":"assistant","message":{"id":"m1","role":"assistant","content":[{"type":"tool_use","id":"tu_1",)"
      R"("name":"mcp__qel-desktop__get_workspace","input":{"x": )";
  auto events = read_line(head + deep + "}}]}}");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ToolUse>(events[0]).tool, "get_workspace");
  EXPECT_EQ(std::get<ToolUse>(events[0]).detail, "");
  events = read_line(head + "[ [ 1 ] ] }}]}}");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ToolUse>(events[0]).detail, R"({"x":[[1]]})");
}

TEST(ClaudeLines, EachLineGivesItsEvents) {
  // text, tool_use, text: the blocks' indexes count over all blocks.
  auto events = read_line(assistant("msg_1", Json::array({
                                                 Json{{"type", "text"}, {"text", "Hi"}},
                                                 Json{{"type", "tool_use"},
                                                      {"id", "tu_1"},
                                                      {"name", "mcp__qel-desktop__get_workspace"},
                                                      {"input", {{"a", 1}}}},
                                                 Json{{"type", "text"}, {"text", "there"}},
                                                 Json{{"type", "thinking"}, {"thinking", "x"}},
                                                 Json{{"type", "tool_use"}, {"id", 7}, {"name", "WebFetch"}},
                                                 Json{{"type", "tool_use"}},
                                             }))
                              .dump());
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::get<Text>(events[0]).item, "msg_1:0");
  EXPECT_EQ(std::get<Text>(events[0]).text, "Hi");
  const auto& tool = std::get<ToolUse>(events[1]);
  EXPECT_EQ(tool.item, "tu_1");
  EXPECT_EQ(tool.tool, "get_workspace");
  EXPECT_EQ(tool.detail, R"({"a":1})");
  EXPECT_EQ(std::get<Text>(events[2]).item, "msg_1:2");
  EXPECT_EQ(std::get<ToolUse>(events[3]).tool, "WebFetch");
  EXPECT_EQ(std::get<ToolUse>(events[3]).item, std::nullopt);  // an id that is not text
  EXPECT_EQ(std::get<ToolUse>(events[4]).tool, "tool");
  EXPECT_EQ(std::get<ToolUse>(events[4]).detail, "");

  struct Case {
    const char* name;
    std::string line;
    std::size_t count;
  } skipped[] = {
      {"not JSON", "{\"type\":", 0},
      {"not an object", "[1,2]", 0},
      {"type not text", R"({"type":3})", 0},
      {"unknown type", R"({"type":"stream_event"})", 0},
      {"system but not init", R"({"type":"system","subtype":"compact_boundary"})", 0},
      {"assistant without message", R"({"type":"assistant"})", 0},
      {"content not a list", R"({"type":"assistant","message":{"content":"hi"}})", 0},
  };
  for (const auto& c : skipped) EXPECT_EQ(read_line(c.line).size(), c.count) << c.name;

  EXPECT_EQ(std::get<Init>(read_line(init().dump())[0]).key_source, "ANTHROPIC_API_KEY");
  EXPECT_EQ(std::get<Init>(read_line(init(nullptr).dump())[0]).key_source, std::nullopt);
  EXPECT_EQ(std::get<Init>(read_line(init(5).dump())[0]).key_source, std::nullopt);

  EXPECT_DOUBLE_EQ(std::get<Result>(read_line(result(nullptr).dump())[0]).cost_usd, 0.0);
  EXPECT_DOUBLE_EQ(std::get<Result>(read_line(result(2).dump())[0]).cost_usd, 2.0);
  EXPECT_EQ(std::get<Result>(read_line(result(0.1, true, "boom").dump())[0]).error, "boom");
  EXPECT_EQ(std::get<Result>(read_line(result(0.1, true, 3).dump())[0]).error,
            "Claude Code reported an error (error_during_execution).");
  // An error result carries `errors` in place of `result`.
  const struct {
    const char* line;
    const char* error;
  } errors[] = {
      {R"j({"type":"result","subtype":"error_max_turns","is_error":true,"num_turns":2,)j"
       R"j("errors":["Reached maximum number of turns (1)"]})j",
       "Reached maximum number of turns (1)"},
      {R"j({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["a","",7,"b"]})j", "a; b"},
      {R"j({"type":"result","subtype":"error_max_turns","is_error":true,"result":""})j",
       "Claude Code reported an error (error_max_turns)."},
      {R"j({"type":"result","is_error":true})j", "Claude Code reported an error."},
      // An error's kind is an error whatever is_error says beside it.
      {R"j({"type":"result","subtype":"error_during_execution","is_error":false,"errors":["No conversation found"]})j",
       "No conversation found"},
      {R"j({"type":"result","subtype":"error_max_turns","is_error":false,"num_turns":3})j",
       "Claude Code reported an error (error_max_turns)."},
  };
  for (const auto& e : errors) EXPECT_EQ(std::get<Result>(read_line(e.line)[0]).error, e.error) << e.line;
  EXPECT_EQ(std::get<Result>(read_line(result().dump())[0]).error, std::nullopt);

  const std::string long_text(300, 'x');
  auto failed = std::get<ToolResult>(read_line(tool_result("tu_1", long_text, true).dump())[0]);
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.detail, std::string(200, 'x') + "…");
  for (Json flag : {Json(false), Json(), Json("true")}) {
    auto done = std::get<ToolResult>(read_line(tool_result("tu_1", "ok", flag).dump())[0]);
    EXPECT_FALSE(done.failed) << flag.dump();
    EXPECT_EQ(done.detail, "");
  }
}

TEST(ClaudeLines, AStreamEventIsPassedOverOnlyWhenTheReaderWouldGiveNothing) {
  const Json delta{{"type", "stream_event"},
                   {"event",
                    {{"type", "content_block_delta"},
                     {"index", 0},
                     {"delta", {{"type", "text_delta"}, {"text", "say \"}{][\\\" type\":\"assistant"}}}}},
                   {"session_id", "s"},
                   {"parent_tool_use_id", nullptr}};
  const std::string text_block = R"([{"type":"text","text":"hi"}])";
  struct Case {
    const char* name;
    std::string line;
    bool nothing;
  } cases[] = {
      {"a text delta", delta.dump(), true},
      {"a text delta, spaced", delta.dump(2), true},
      {"message_start", R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m","content":[]}}})",
       true},
      {"type inside only", R"({"event":{"type":"assistant"},"n":[1,{"type":"user"}],"x":-1.5e3,"t":true})", true},
      {"no members", "{ }", true},
      {"not an object", R"(["type","assistant"])", true},
      {"type not text", R"({"type":["assistant"]})", true},
      {"type null", R"({"type":null})", true},
      {"an assistant line", R"({"type":"assistant","message":{"id":"m","content":)" + text_block + "}}", false},
      {"type last", R"({"message":{"id":"m","content":)" + text_block + R"(},"type" : "assistant"})", false},
      {"the last type counts", R"({"type":"stream_event","type":"assistant","message":{"content":)" + text_block + "}}",
       false},
      {"a later type that is not read",
       R"({"type":"assistant","message":{"content":)" + text_block + R"(},"type":"stream_event"})", true},
      {"a later type that is not text", R"({"type":"assistant","message":{"content":)" + text_block + R"(},"type":1})",
       true},
      {"an escaped key", R"({"typ\u0065":"assistant","message":{"content":)" + text_block + "}}", false},
      {"an escaped type", R"({"type":"assist\u0061nt","message":{"content":)" + text_block + "}}", false},
      {"the init line", init().dump(), false},
      {"the result line", result().dump(), false},
      {"cut short", R"({"type":"stream_event","event":{"type":)", true},
      {"a read type inside the event", R"({"type":"stream_event","event":{"type":"x","message":{"role":"user"}}})",
       true},
      {"an escape inside the event", R"({"type":"stream_event","event":{"delta":{"text":"caf\u00e9 \n"}}})", true},
      {"a later escaped type", R"({"type":"stream_event","type":"\u0075ser","message":{"content":[]}})", false},
      {"cut after an assistant type", R"({"type":"assistant","message":{"id":)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gives_nothing(c.line), c.nothing) << c.name;
    // Passing over never loses an event.
    if (gives_nothing(c.line)) {
      EXPECT_TRUE(read_line(c.line).empty()) << c.name;
    }
  }
  EXPECT_EQ(read_line(R"({"type":"stream_event","type":"assistant","message":{"content":)" + text_block + "}}").size(),
            1u);
  // A later type, or an escape, at every offset past the stream-event
  // opening: whatever the step (sixteen or thirty-two bytes, the last one
  // ending two bytes before the end), it is the walk that decides.
  for (std::size_t pad = 0; pad < 80; ++pad) {
    const std::string filler = R"("p":")" + std::string(pad, 'x') + R"(",)";
    const std::string typed = R"({"type":"stream_event",)" + filler + R"("type":"user","message":{"content":[]}})";
    EXPECT_FALSE(gives_nothing(typed)) << pad;
    const std::string escaped =
        R"({"type":"stream_event",)" + filler + R"("t":"\u0041","event":{"type":"message_stop"}})";
    EXPECT_TRUE(gives_nothing(escaped)) << pad;
    const std::string escaped_type =
        R"({"type":"stream_event",)" + filler + R"("type":"assist\u0061nt","message":{"content":)" + text_block + "}}";
    EXPECT_FALSE(gives_nothing(escaped_type)) << pad;
    EXPECT_EQ(read_line(escaped_type).size(), 1u) << pad;
  }
  EXPECT_EQ(read_line(R"({"typ\u0065":"assistant","message":{"content":)" + text_block + "}}").size(), 1u);
  EXPECT_EQ(read_line(R"({"type":"assist\u0061nt","message":{"content":)" + text_block + "}}").size(), 1u);
}

// What a turn does with a line is the UTF-8 check, then the passing over.
LineUse use_of(std::string_view line) {
  if (!utf8_line(line)) return LineUse::NotUtf8;
  return gives_nothing(line) ? LineUse::Nothing : LineUse::Read;
}

TEST(ClaudeLines, ALineIsRefusedPassedOverOrReadInOnePassAsInTwo) {
  const std::string open = R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":")";
  const std::string close = R"("}},"session_id":"s"})";
  const std::string text_block = R"([{"type":"text","text":"café"}])";
  auto with_id = [&](const std::string& id) {
    return R"({"type":"assistant","message":{"id":")" + id + R"(","content":)" + text_block + "}}";
  };
  struct Case {
    const char* name;
    std::string line;
    LineUse use;
  } cases[] = {
      {"an ASCII delta", open + "hello" + close, LineUse::Nothing},
      {"a delta in UTF-8", open + "caf\xC3\xA9 \xF0\x9F\x98\x80" + close, LineUse::Nothing},
      {"a delta with a stray byte", open + "caf\xC3(" + close, LineUse::NotUtf8},
      {"a delta cut inside a character", open + "caf\xE2\x82", LineUse::NotUtf8},
      {"a stray byte in a short tail", R"({"type":"stream_event",")" + std::string("\xFF\"}"), LineUse::NotUtf8},
      {"an assistant line in UTF-8", with_id("m\xC3\xA9"), LineUse::Read},
      {"an assistant line with a stray byte", with_id("m\x80"), LineUse::NotUtf8},
      {"a delta naming a read type", open + R"(\"type\":\"user)" + close, LineUse::Nothing},
      {"a stray byte after a read type", open + "\"user\xC0" + close, LineUse::NotUtf8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_use(c.line), c.use) << c.name;
    EXPECT_EQ(line_use(c.line), use_of(c.line)) << c.name;
  }
  // A byte of every kind at every offset: whatever the step, the one pass
  // gives what the two do.
  for (const std::string odd : {"\xC3\xA9", "\xC3", "\x80", "\xED\xA0\x80", "\"user", "\\u0041"}) {
    for (std::size_t pad = 0; pad < 80; ++pad) {
      const std::string line = open + std::string(pad, 'x') + odd + std::string(80 - pad, 'y') + close;
      EXPECT_EQ(line_use(line), use_of(line)) << pad;
      const std::string cut = R"({"type":"stream_event",)" + std::string(pad, ' ') + odd;
      EXPECT_EQ(line_use(cut), use_of(cut)) << pad;
    }
  }
}

TEST(ClaudeLines, ALineIsReadAsTheJsonLibraryReadsIt) {
  // Whether the library takes the line, and then what the line gives.
  struct Case {
    const char* name;
    std::string line;
    bool taken;
    std::size_t events;
  } cases[] = {
      {"a byte order mark",
       "\xEF\xBB\xBF"
       R"({"type":"result"})",
       true, 1},
      {"half a byte order mark",
       "\xEF\xBB"
       R"({"type":"result"})",
       false, 0},
      {"spaces around",
       " \t\r\n"
       R"({ "type" : "result" })"
       " \n",
       true, 1},
      {"data after the value", R"({"type":"result"} x)", false, 0},
      {"a second value", R"({"type":"result"}{})", false, 0},
      {"a number that overflows", R"({"type":"result","n":1e999})", false, 0},
      {"an integer that overflows", R"({"type":"result","n":-)" + std::string(400, '9') + "}", false, 0},
      {"a number that underflows", R"({"type":"result","n":1e-999})", true, 1},
      {"a leading zero", R"({"type":"result","n":01})", false, 0},
      {"a bare point", R"({"type":"result","n":1.})", false, 0},
      {"a plus sign", R"({"type":"result","n":+1})", false, 0},
      {"a lone high surrogate", R"({"type":"result","s":"\ud800"})", false, 0},
      {"a lone low surrogate", R"({"type":"result","s":"\udc00 "})", false, 0},
      {"a surrogate pair", R"({"type":"result","s":"\ud83d\ude00"})", true, 1},
      {"a bad escape", R"({"type":"result","s":"\x"})", false, 0},
      {"a raw tab in a string", "{\"type\":\"result\",\"s\":\"a\tb\"}", false, 0},
      {"not UTF-8 in a string", "{\"type\":\"result\",\"s\":\"\xC3\x28\"}", false, 0},
      {"a word cut short", R"({"type":"result","b":tru})", false, 0},
      {"a trailing comma", R"({"type":"result",})", false, 0},
      {"a NUL after the value", std::string(R"({"type":"result"})") + '\0' + "x", true, 1},
      {"a NUL inside the value", std::string(R"({"type":"result")") + '\0' + "}", false, 0},
      {"a NUL inside a string", std::string(R"({"type":"result","s":"a)") + '\0' + "\"}", false, 0},
      {"deep nesting", R"({"type":"result","d":)" + std::string(5000, '[') + std::string(5000, ']') + "}", true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json::accept(c.line), c.taken) << c.name;
    EXPECT_EQ(read_line(c.line).size(), c.events) << c.name;
  }

  // Escapes undone; the last of repeated keys taken, nested ones too.
  auto events = read_line(
      R"({"type":"assistant","message":{"id":"m1","id":"m\u00322","content":[{"type":"text","text":"x","text":)"
      R"("\ud83d\ude00 \u00e9\n\"\\\/\b\f\r\t"}]}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Text>(events[0]).item, "m22:0");
  EXPECT_EQ(std::get<Text>(events[0]).text, "\xF0\x9F\x98\x80 \xC3\xA9\n\"\\/\b\f\r\t");
  // The cost as the library reads the number.
  for (const char* cost : {"18446744073709551616", "-0", "-9223372036854775809", "0.1", "12", "1e-999", "2.5E+3"}) {
    const auto line = fmt::format(R"({{"type":"result","total_cost_usd":{}}})", cost);
    auto r = read_line(line);
    ASSERT_EQ(r.size(), 1u) << cost;
    EXPECT_EQ(std::get<Result>(r[0]).cost_usd, Json::parse(line)["total_cost_usd"].get<double>()) << cost;
  }
  // A tool's input and a failed result's content, previewed as values.
  auto tool = read_line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","input":"a\nb"}]}})");
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_EQ(std::get<ToolUse>(tool[0]).detail, "a b");
  auto failed = read_line(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":[1, {"b":2,"b":3}]}]}})");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(std::get<ToolResult>(failed[0]).detail, R"([1,{"b":3}])");
}

TEST(ClaudeLines, AToolsInputAndAFailedResultArePreviewedAsTheirParsedValues) {
  std::string many = "{";
  for (int k = 0; k < 20; ++k) many += fmt::format("{}\"k{}\":{}", k ? "," : "", k, k);
  many += "}";
  const std::string cases[] = {
      R"({"limit":5})",
      R"({"limit": 5})",
      R"({ "a" :[1 ,2] })",
      R"({"a":-0})",
      R"({"a":-5,"b":0,"c":10})",
      R"({"a":0.50})",
      R"({"a":1.50,"b":1e2,"c":2E-3})",
      R"({"a":"x\/y"})",
      R"({"a":"\u00e9\n"})",
      "{\"a\":\"\xC3\xA9\x7F\"}",
      R"({"a":1,"a":2})",
      R"({"a":1,"b":{"a":2},"a":3})",
      R"({"a":"x","A":"y"," a":[]})",
      R"({"a":{"b":1},"c":[1,2,{"d":null,"e":true,"f":false}]})",
      "[]",
      "{}",
      "[[],{},[[]]]",
      R"("plain")",
      R"("  lots   of  space ")",
      R"({"k":"  lots   of  space "})",
      R"("")",
      "null",
      "true",
      "0",
      "-0",
      "123456789012345678",
      "-123456789012345678",
      "1234567890123456789",
      "12345678901234567890",
      "123456789012345678901",
      "-9223372036854775808",
      "-9223372036854775809",
      "\"" + std::string(300, 'x') + "\"",
      "{\"t\":\"" + std::string(170, 'y') + "\"}",
      "[\"" + std::string(150, 'z') + " " + std::string(20, 'w') + "\"]",
      many,
      many.substr(0, many.size() - 1) + ",\"k3\":\"again\"}",
  };
  for (const auto& input : cases) {
    ASSERT_TRUE(Json::accept(input)) << input;
    const Json parsed = Json::parse(input);
    auto tool =
        read_line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","input":)" + input + "}]}}");
    ASSERT_EQ(tool.size(), 1u) << input;
    EXPECT_EQ(std::get<ToolUse>(tool[0]).detail, preview_text(tarvo_contracts::JsonValue(parsed), 160)) << input;
    auto failed = read_line(
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":)" +
        input + "}]}}");
    ASSERT_EQ(failed.size(), 1u) << input;
    EXPECT_EQ(std::get<ToolResult>(failed[0]).detail, preview_text(tarvo_contracts::JsonValue(parsed), 200)) << input;
  }
}

TEST(ClaudeLines, TheUserMessageCarriesImagesAndPdfsThenThePrompt) {
  ::test::TempDir dir;
  std::ofstream(dir / "a.png", std::ios::binary) << "PNGDATA";
  std::ofstream(dir / "b.pdf", std::ios::binary) << "%PDF-1";
  std::ofstream(dir / "c.txt") << "text";
  auto attachment = [&](std::string name, std::string mime) {
    control::ChatAttachment a;
    a.id = "at_" + name;
    a.filename = name;
    a.mime_type = std::move(mime);
    a.storage_path = (dir / name).string();
    return a;
  };
  auto line = user_message("Look", {attachment("a.png", "image/png"), attachment("c.txt", "text/plain"),
                                    attachment("b.pdf", "application/pdf")});
  ASSERT_TRUE(line) << line.error().chain();
  ASSERT_TRUE(line->ends_with("}\n"));
  EXPECT_EQ(line->find('\n'), line->size() - 1);
  EXPECT_EQ(
      Json::parse(*line),
      (Json{{"type", "user"},
            {"message",
             {{"role", "user"},
              {"content",
               {Json{{"type", "image"},
                     {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", text::base64("PNGDATA")}}}},
                Json{{"type", "document"},
                     {"source",
                      {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", text::base64("%PDF-1")}}}},
                Json{{"type", "text"}, {"text", "Look"}}}}}}}));
  auto missing = user_message("x", {attachment("gone.png", "image/png")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading attached image gone.png");
  EXPECT_FALSE(missing.error().causes().empty());
  missing = user_message("x", {attachment("gone.pdf", "application/pdf")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading attached PDF gone.pdf");
}

class ClaudeTurns : public ::test::chat_agents::AgentChats {
 protected:
  void SetUp() override {
    AgentChats::SetUp();
    install("claude");
  }
  std::vector<std::string> args() {
    auto all = lines("claude.args", '\0');
    return all;
  }
  std::string arg_after(const std::string& flag) {
    auto a = args();
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == flag) return a[i + 1];
    }
    return "<absent>";
  }
  bool has_arg(const std::string& flag) {
    auto a = args();
    return std::find(a.begin(), a.end(), flag) != a.end();
  }
};

TEST_F(ClaudeTurns, ATurnWritesTextToolsAndCostAndTheNextTurnResumes) {
  save_key();
  auto chat = control::create_chat(db(), "claude").value();
  put("claude.out",
      jsonl({init(),
             assistant("msg_1", Json::array({Json{{"type", "text"}, {"text", "Checking"}},
                                             Json{{"type", "tool_use"},
                                                  {"id", "tu_1"},
                                                  {"name", "mcp__qel-desktop__list_sources"},
                                                  {"input", {{"limit", 5}}}},
                                             Json{{"type", "text"}, {"text", " now."}}})),
             tool_result("tu_1", "two sources", false),
             assistant("msg_2",
                       Json::array({Json{{"type", "tool_use"}, {"id", "tu_2"}, {"name", "mcp__qel-desktop__run"}}})),
             tool_result("tu_2", Json::array({Json{{"type", "text"}, {"text", "no   such\n tool"}}}), true),
             "not json at all", assistant("msg_3", Json::array({Json{{"type", "text"}, {"text", "You have two."}}})),
             // The same message again: its text goes on in the same row.
             assistant("msg_3", Json::array({Json{{"type", "text"}, {"text", " Really."}}})),
             tool_result("tu_elsewhere", "x", true), result(0.0123)}));
  auto after = turn(chat.id, "What sources do I have?");
  EXPECT_EQ(after.status, "idle");
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_DOUBLE_EQ(after.cost_usd, 0.0123);
  ASSERT_TRUE(after.native_id);
  EXPECT_EQ(after.native_id->size(), 36u);
  EXPECT_EQ((*after.native_id)[14], '4');  // a version 4 UUID

  auto rows = messages(chat.id);
  std::vector<std::string> seen;
  for (const auto& m : rows) {
    seen.push_back(m.role + "|" + m.text + "|" + m.tool.value_or("-") + "|" + m.detail.value_or("-") + "|" +
                   m.status.value_or("-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "user|What sources do I have?|-|-|-",
                      "assistant|Checking|-|-|-",
                      R"(tool||list_sources|{"limit":5}|done)",
                      "assistant| now.|-|-|-",
                      R"(tool||run|[{"type":"text","text":"no such\n tool"}]|failed)",
                      "assistant|You have two. Really.|-|-|-",
                  }));

  // The command line: the prompt is not on it; the session is new.
  auto a = args();
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[0], "-p");
  EXPECT_EQ(arg_after("--input-format"), "stream-json");
  EXPECT_EQ(arg_after("--output-format"), "stream-json");
  EXPECT_TRUE(has_arg("--verbose"));
  EXPECT_TRUE(has_arg("--bare"));
  EXPECT_TRUE(has_arg("--strict-mcp-config"));
  EXPECT_EQ(arg_after("--tools"), "");  // none of Claude Code's own tools
  const std::string allowed = arg_after("--allowedTools");
  EXPECT_TRUE(allowed.starts_with("mcp__qel-desktop__")) << allowed;
  EXPECT_EQ(allowed.find("WebSearch"), std::string::npos);
  EXPECT_EQ(allowed.find("WebFetch"), std::string::npos);
  EXPECT_EQ(allowed.find(' '), std::string::npos);
  auto mcp = Json::parse(arg_after("--mcp-config"));
  EXPECT_EQ(mcp["mcpServers"].size(), 1u);
  EXPECT_EQ(mcp["mcpServers"]["qel-desktop"]["args"],
            (Json{"mcp", "--workspace", state_->workspace_info().path, "--chat", chat.id}));
  EXPECT_FALSE(arg_after("--append-system-prompt").empty());
  EXPECT_EQ(arg_after("--session-id"), *after.native_id);
  EXPECT_FALSE(has_arg("--resume"));
  EXPECT_FALSE(has_arg("--model"));
  for (const auto& arg : a) EXPECT_EQ(arg.find("What sources"), std::string::npos) << arg;
  // The prompt came as the user message on standard input.
  auto input = Json::parse(read("claude.stdin"));
  EXPECT_EQ(input["message"]["content"], (Json::array({Json{{"type", "text"}, {"text", "What sources do I have?"}}})));

  // The environment: the allow-list, the login PATH and the key alone.
  auto env = lines("claude.env");
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=" + login_path_), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), std::string("ANTHROPIC_API_KEY=") + kKey), env.end());
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("TARVO_")) << e;
    EXPECT_EQ(e.find("canary"), std::string::npos) << e;
    EXPECT_FALSE(e.starts_with("ANTHROPIC_AUTH_TOKEN=")) << e;
    EXPECT_FALSE(e.starts_with("CLAUDE_CODE_OAUTH_TOKEN=")) << e;
  }

  // The next turn resumes the session, on the chat's model.
  ASSERT_TRUE(control::set_chat_model(db(), chat.id, std::string("claude-opus-4-1")));
  put("claude.out", jsonl({init(), result(0.001)}));
  auto again = turn(chat.id, "And now?");
  EXPECT_EQ(again.status, "idle");
  EXPECT_EQ(arg_after("--resume"), *after.native_id);
  EXPECT_FALSE(has_arg("--session-id"));
  EXPECT_EQ(arg_after("--model"), "claude-opus-4-1");
  EXPECT_DOUBLE_EQ(again.cost_usd, 0.0133);
}

TEST_F(ClaudeTurns, LongPromptsAndOptionLikePromptsGoAsText) {
  save_key();
  put("claude.out", jsonl({init(), result()}));
  for (const std::string& prompt : {std::string("--help me"), std::string(200 * 1024, 'p')}) {
    auto chat = control::create_chat(db(), "claude").value();
    auto after = turn(chat.id, prompt);
    EXPECT_EQ(after.status, "idle") << after.error.value_or("");
    EXPECT_EQ(Json::parse(read("claude.stdin"))["message"]["content"][0]["text"], prompt);
    EXPECT_EQ(args()[0], "-p");
    for (const auto& arg : args()) EXPECT_NE(arg, prompt);
  }
}

TEST_F(ClaudeTurns, FailuresLeaveTheirSentence) {
  save_key();
  const std::string kilo(1000, 'e');
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    bool crash;
    std::string want;
  } cases[] = {
      {"another key source", jsonl({init("none"), result()}), "", false,
       "Claude Code did not run on your Anthropic API key (it reported \"none\"), so qel stopped the turn."},
      {"no key source", jsonl({init(nullptr), result()}), "", false,
       "Claude Code did not run on your Anthropic API key (it reported \"\"), so qel stopped the turn."},
      {"an error result", jsonl({init(), result(0.5, true, "Credit balance is too low")}), "", false,
       "Credit balance is too low"},
      {"no result, nothing said", jsonl({init()}), "", false, "Claude Code ended without an answer. "},
      {"no result, much said", jsonl({init()}), "\n  " + kilo, false,
       "Claude Code ended without an answer. " + std::string(400, 'e')},
      {"crash mid-turn", jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "half"}}}))}),
       "fatal: out of memory", true, "Claude Code ended without an answer. fatal: out of memory"},
      {"the key in what it says", jsonl({init()}),
       std::string("Error: Invalid API key (") + kKey + ") \u00b7 Please run /login", false,
       "Claude Code ended without an answer. Error: Invalid API key ([redacted]) \u00b7 Please run /login"},
      {"the key in the error result",
       jsonl({init(), result(0, true, std::string("API Error: 401 invalid x-api-key ") + kKey)}), "", false,
       "API Error: 401 invalid x-api-key [redacted]"},
      {"a line that is not UTF-8", jsonl({init()}) + "{\"type\":\"x\xff\"}\n" + jsonl({result()}), "", false,
       "Claude Code wrote a line that is not UTF-8"},
      {"an error's kind beside is_error false",
       jsonl({init(), Json{{"type", "result"},
                           {"subtype", "error_during_execution"},
                           {"is_error", false},
                           {"errors", {"No conversation found with session ID: 27934753"}}}}),
       "", false, "No conversation found with session ID: 27934753"},
  };
  for (const auto& c : cases) {
    put("claude.out", c.out);
    put("claude.err", c.err);
    if (c.crash) put("claude.crash", "");
    auto chat = control::create_chat(db(), "claude").value();
    auto after = turn(chat.id, "Hi");
    EXPECT_EQ(after.status, "error") << c.name;
    EXPECT_EQ(after.error, c.want) << c.name;
    std::filesystem::remove(bin_ / "claude.crash");
  }
  // The error result's cost still counts; a killed child's rows stay.
  put("claude.out", jsonl({init(), result(0.5, true, "x")}));
  auto chat = control::create_chat(db(), "claude").value();
  EXPECT_DOUBLE_EQ(turn(chat.id, "Hi").cost_usd, 0.5);
}

TEST_F(ClaudeTurns, ALineThatIsNotUtf8KeepsWhatCameBeforeItAndNothingAfter) {
  save_key();
  const std::string delta = R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"x"}}})"
                            "\n";
  std::string many;
  for (int i = 0; i < 700; ++i) many += delta;
  // The line comes first in the output, after a few lines, or after many.
  for (const std::string& before : {std::string(), delta, many}) {
    put("claude.out",
        before +
            jsonl({init(),
                   assistant("m1", Json::array({Json{{"type", "text"}, {"text", "Before"}},
                                                Json{{"type", "tool_use"},
                                                     {"id", "tu_1"},
                                                     {"name", "mcp__qel-desktop__list_sources"}}})),
                   tool_result("tu_1", "ok", false)}) +
            many + "{\"type\":\"assistant\",\"x\":\"\xC3\x28\"}\n" +
            jsonl({assistant("m2", Json::array({Json{{"type", "text"}, {"text", "After"}}})), result(0.5)}));
    auto chat = control::create_chat(db(), "claude").value();
    auto after = turn(chat.id, "Hi");
    EXPECT_EQ(after.status, "error") << before.size();
    EXPECT_EQ(after.error, "Claude Code wrote a line that is not UTF-8") << before.size();
    EXPECT_EQ(after.cost_usd, 0.0) << before.size();
    const auto seen = shown(chat.id);
    EXPECT_EQ(seen, (std::vector<std::string>{"user|Hi|-", "assistant|Before|-", "tool||done"})) << before.size();
  }
}

// Wherever the line that is not UTF-8 falls, among stream events passed
// over unread or lines read whole, far into a long output or at its very
// end without a line feed, the rows before it are kept and nothing after.
TEST_F(ClaudeTurns, ALineThatIsNotUtf8StopsTheTurnWhereverItFalls) {
  save_key();
  auto delta = [](const std::string& text) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":")" + text + "\"}}}\n";
  };
  std::string many;
  for (int i = 0; i < 3000; ++i) many += delta(i % 2 ? "\xC3\xA9t\xC3\xA9" : "x");
  const std::string before = jsonl(
      {init(),
       assistant("m1",
                 Json::array({Json{{"type", "text"}, {"text", "Before"}},
                              Json{{"type", "tool_use"}, {"id", "tu_1"}, {"name", "mcp__qel-desktop__list_sources"}}})),
       tool_result("tu_1", "ok", false)});
  const std::string after =
      jsonl({assistant("m2", Json::array({Json{{"type", "text"}, {"text", "After"}}})), result(0.5)});
  const std::string bad_event = delta("\xC3\x28");
  const std::string bad_line = "{\"type\":\"assistant\",\"x\":\"\xC3\x28\"}\n";
  const std::string bad_crlf = "{\"type\":\"user\",\"x\":\"\xFF\"}\r\n";
  struct Case {
    std::string name;
    std::string out;
  };
  const std::vector<Case> cases{
      {"a stream event after many", before + many + bad_event + after},
      {"a read line after many", before + many + bad_line + many + after},
      {"a stream event among few", before + delta("y") + bad_event + delta("z") + after},
      {"a line with a carriage return", before + many + bad_crlf + after},
      {"the last line without its line feed", before + many + bad_event.substr(0, bad_event.size() - 1)},
  };
  for (const auto& c : cases) {
    put("claude.out", c.out);
    auto chat = control::create_chat(db(), "claude").value();
    auto seen_after = turn(chat.id, "Hi");
    EXPECT_EQ(seen_after.status, "error") << c.name;
    EXPECT_EQ(seen_after.error, "Claude Code wrote a line that is not UTF-8") << c.name;
    EXPECT_EQ(seen_after.cost_usd, 0.0) << c.name;
    EXPECT_EQ(shown(chat.id), (std::vector<std::string>{"user|Hi|-", "assistant|Before|-", "tool||done"})) << c.name;
  }
}

// The turn stops reading at a line that is not UTF-8; a child that runs on
// without ending its output would otherwise hold the turn for good, out of
// Stop's reach.
TEST_F(ClaudeTurns, ALineThatIsNotUtf8EndsAChildThatRunsOn) {
  save_key();
  put("claude.out", jsonl({init()}) + "{\"type\":\"assistant\",\"x\":\"\xC3\x28\"}\n");
  put("claude.hang", "");
  auto chat = control::create_chat(db(), "claude").value();
  auto after = turn(chat.id, "Hi");
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.error, "Claude Code wrote a line that is not UTF-8");
  EXPECT_FALSE(chats().unregister_process(chat.id));
  ASSERT_TRUE(until([&] { return !read("claude.pid").empty(); }));
  const pid_t pid = std::stoi(read("claude.pid"));
  const bool ended = until([&] { return ::kill(pid, 0) != 0; });
  if (!ended) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended);
}

TEST_F(ClaudeTurns, EachShapeOfLineEndIsReadAsItsLines) {
  save_key();
  const std::string delta = R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"x"}}})";
  const std::string tool = jsonl(
      {assistant("m1",
                 Json::array({Json{{"type", "text"}, {"text", "Before"}},
                              Json{{"type", "tool_use"}, {"id", "tu_1"}, {"name", "mcp__qel-desktop__list_sources"}}})),
       tool_result("tu_1", "ok", false)});
  const std::string long_text(300'000, 'w');
  const std::string long_line = jsonl({assistant("m2", Json::array({Json{{"type", "text"}, {"text", long_text}}}))});
  std::string deltas;
  for (int i = 0; i < 3000; ++i) deltas += delta + "\n";
  const std::string last = jsonl({result(0.0123)});
  auto crlf = [](std::string s) {
    std::string out;
    for (const char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  struct Case {
    std::string name;
    std::string out;
  };
  const std::vector<Case> cases{
      {"plain", jsonl({init()}) + tool + deltas + long_line + last},
      {"carriage returns", crlf(jsonl({init()}) + tool + deltas + long_line + last)},
      {"no last line feed", jsonl({init()}) + tool + deltas + long_line + last.substr(0, last.size() - 1)},
      {"blank lines", "\n" + jsonl({init()}) + "\n\r\n" + tool + "\n\n" + deltas + long_line + "\n" + last + "\n"},
      {"long line first", long_line + jsonl({init()}) + deltas + tool + last},
      {"long line last", jsonl({init()}) + tool + deltas + last + long_line.substr(0, long_line.size() - 1)},
  };
  for (const auto& c : cases) {
    put("claude.out", c.out);
    auto chat = control::create_chat(db(), "claude").value();
    auto after = turn(chat.id, "Hi");
    EXPECT_EQ(after.status, "idle") << c.name;
    EXPECT_EQ(after.error, std::nullopt) << c.name;
    EXPECT_EQ(after.cost_usd, 0.0123) << c.name;
    const auto seen = shown(chat.id);
    const std::vector<std::string> in_order =
        c.name == "long line first"
            ? std::vector<std::string>{"user|Hi|-", "assistant|" + long_text + "|-", "assistant|Before|-", "tool||done"}
            : std::vector<std::string>{"user|Hi|-", "assistant|Before|-", "tool||done",
                                       "assistant|" + long_text + "|-"};
    EXPECT_EQ(seen, in_order) << c.name;
  }
}

// A line that goes on and on without a line feed is passed over as one
// that cannot be read, without being kept: the turn reads on and ends as
// its child ends, and the engine's memory stays as it was.
TEST_F(ClaudeTurns, AnEndlessLineIsPassedOverWithoutBeingKept) {
  save_key();
  const std::string before =
      jsonl({init(), assistant("m1", Json::array({Json{{"type", "text"}, {"text", "Before"}}}))});
  const std::string after =
      jsonl({assistant("m2", Json::array({Json{{"type", "text"}, {"text", "After"}}})), result()});
  put("before.jsonl", before);
  put("after.jsonl", after);
  {
    std::ofstream script(bin_ / "claude");
    script << "#!/bin/sh\ncat >/dev/null\ncat " << shell_word((bin_ / "before.jsonl").string())
           << "\nhead -c 1073741824 /dev/zero | tr '\\000' x\nprintf '\\n'\ncat "
           << shell_word((bin_ / "after.jsonl").string()) << "\n";
  }
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const long peak_before_kib = used.ru_maxrss;
  auto chat = control::create_chat(db(), "claude").value();
  auto ended = turn(chat.id, "Hi");
  EXPECT_EQ(ended.status, "idle");
  EXPECT_EQ(ended.error, std::nullopt);
  EXPECT_EQ(ended.cost_usd, 0.0123);
  EXPECT_EQ(shown(chat.id), (std::vector<std::string>{"user|Hi|-", "assistant|Before|-", "assistant|After|-"}));
  ::getrusage(RUSAGE_SELF, &used);
  // The line is a GiB; what is kept of it stays far below that.
  EXPECT_LT(used.ru_maxrss - peak_before_kib, 512L * 1024);
}

TEST_F(ClaudeTurns, WithoutTheToolOrTheKeyTheTurnIsRefused) {
  auto chat = control::create_chat(db(), "claude").value();
  // Without the key the message itself is refused: nothing is stored and
  // the chat stays as it was.
  auto sent = chats().send(*state_, chat.id, "Hi", std::nullopt, {});
  ASSERT_FALSE(sent);
  const auto* refused = tarvo_engine::chat::as_refusal(sent.error());
  ASSERT_NE(refused, nullptr) << sent.error().chain();
  EXPECT_EQ(tarvo_engine::chat::answer_status(*refused), 409);
  EXPECT_EQ(refused->message, "Add an Anthropic API key in Settings ▸ AI to use Claude.");
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  EXPECT_EQ(chat_of(chat.id).title, "New Chat");
  EXPECT_TRUE(messages(chat.id).empty());
  save_key();
  std::filesystem::remove(bin_ / "claude");
  auto after = turn(chat.id, "Hi");
  EXPECT_EQ(after.error, "Claude Code is not installed on this Mac.");
  EXPECT_EQ(after.native_id, std::nullopt);  // nothing started, nothing stored
}

// A chat deleted between its turn's claim and the turn's start, as the chat
// route deletes a running chat (Stop, then the row and the folder), is left
// without a folder: the stopped turn starts no child and makes none.
TEST_F(ClaudeTurns, ATurnOfAChatDeletedBeforeItBeginsMakesNoFolder) {
  save_key();
  put("claude.out", jsonl({init(), result(0.0)}));
  auto chat = control::create_chat(db(), "claude").value();
  ASSERT_TRUE(control::start_chat_turn(db(), chat.id).value());
  const auto stops = chats().stops(chat.id);
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  ASSERT_TRUE(control::delete_chat(db(), chat.id).value());
  const auto holders = state_.use_count();
  chats().run(*state_, chat, "Hi", {}, stops);
  ASSERT_TRUE(until([&] { return state_.use_count() == holders; }));  // the turn's thread has ended
  EXPECT_FALSE(std::filesystem::exists(folder() / "chats" / chat.id));
  EXPECT_EQ(read("claude.args"), "");
}

TEST_F(ClaudeTurns, StopInterruptsTheChildAndItsStatusStands) {
  save_key();
  put("claude.out", jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "working"}}}))}));
  put("claude.hang", "");
  auto chat = control::create_chat(db(), "claude").value();
  ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return !read("claude.pid").empty() && messages(chat.id).size() == 2; }));
  const pid_t pid = std::stoi(read("claude.pid"));
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  // Reaped by the turn once it has seen the end of the output.
  ASSERT_TRUE(until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_FALSE(chats().unregister_process(chat.id));
  // The chat can take the next turn, so the stopped one wrote nothing more.
  std::filesystem::remove(bin_ / "claude.hang");
  put("claude.out", jsonl({init(), result(0.0)}));
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  EXPECT_EQ(chat_of(chat.id).error, "Stopped.");
  EXPECT_EQ(turn(chat.id, "Again").status, "idle");
}

// A child that still speaks as it ends after the interrupt: nothing of the
// stopped turn is written after Stop, neither its words nor its cost, also
// once the next message's turn has answered.
TEST_F(ClaudeTurns, AStoppedTurnWritesNothingOfWhatItsChildSaysAfterTheStop) {
  save_key();
  put("claude.out", jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "working"}}}))}));
  put("claude.last",
      jsonl({assistant("late", Json::array({Json{{"type", "text"}, {"text", "Late words."}}})), result(0.5)}));
  put("claude.hang", "");
  auto chat = control::create_chat(db(), "claude").value();
  ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return !read("claude.pid").empty() && messages(chat.id).size() == 2; }));
  const pid_t pid = std::stoi(read("claude.pid"));
  std::filesystem::remove(bin_ / "claude.hang");
  put("claude.out",
      jsonl({init(), assistant("a2", Json::array({Json{{"type", "text"}, {"text", "Answer."}}})), result(0.25)}));
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  EXPECT_EQ(chat_of(chat.id).error, "Stopped.");
  // The next turn starts once the stopped child has ended and been reaped.
  auto after = turn(chat.id, "Again");
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(after.status, "idle");
  EXPECT_DOUBLE_EQ(after.cost_usd, 0.25);
  EXPECT_EQ(shown(chat.id),
            (std::vector<std::string>{"user|Go|-", "assistant|working|-", "user|Again|-", "assistant|Answer.|-"}));
}

// A stopped child that ignores the interrupt is killed once the grace has
// passed, whether it still writes or has closed its output; the next
// message's child starts only after it is gone, so no two work on the
// session.
TEST_F(ClaudeTurns, AStoppedChildThatRunsOnIsKilledBeforeTheNextTurnStarts) {
  save_key();
  chats().set_claude_stop_grace(100ms);
  // Deaf to the interrupt, still writing; or with its output closed, so
  // that what it said is written only as it ends, which it does not.
  for (const bool shut : {false, true}) {
    SCOPED_TRACE(shut ? "its output closed" : "still writing");
    for (const char* f : {"claude.pid", "claude.watch", "claude.watched"}) std::filesystem::remove(bin_ / f);
    put("claude.out", jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "working"}}}))}));
    put("claude.hang", "");
    put("claude.deaf", "");
    if (shut) put("claude.shut", "");
    auto chat = control::create_chat(db(), "claude").value();
    ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
    ASSERT_TRUE(until([&] { return !read("claude.pid").empty() && (shut || messages(chat.id).size() == 2); }));
    const pid_t pid = std::stoi(read("claude.pid"));
    for (const char* f : {"claude.hang", "claude.deaf", "claude.shut"}) std::filesystem::remove(bin_ / f);
    put("claude.watch", std::to_string(pid));
    put("claude.out", jsonl({init(), result(0.0)}));
    ASSERT_TRUE(chats().stop(*state_, chat.id));
    auto after = turn(chat.id, "Again");
    EXPECT_EQ(after.status, "idle");
    EXPECT_EQ(read("claude.watched"), "gone");
    EXPECT_TRUE(until([&] { return ::kill(pid, 0) != 0; }, 5s));
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
}

// The engine's close reaches a stopped child that has not ended yet.
TEST_F(ClaudeTurns, ClosingEndsAStoppedChildThatRunsOn) {
  save_key();
  chats().set_claude_stop_grace(std::chrono::minutes(10));
  put("claude.out", jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "working"}}}))}));
  put("claude.hang", "");
  put("claude.deaf", "");
  auto chat = control::create_chat(db(), "claude").value();
  ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return !read("claude.pid").empty() && messages(chat.id).size() == 2; }));
  const pid_t pid = std::stoi(read("claude.pid"));
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  chats().close(100ms);
  const bool ended = until([&] { return ::kill(pid, 0) != 0; }, 5s);
  if (!ended) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_EQ(chat_of(chat.id).error, "Stopped.");
}

// As the engine stops, no agent's child outlives it: the interrupt ends one,
// one that ignores it is killed after the grace. Their chats are left to the
// next start, which marks them, and no turn starts any more.
TEST_F(ClaudeTurns, ClosingEndsEveryChildAndLeavesTheChatsToTheNextStart) {
  save_key();
  put("claude.out", jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "working"}}}))}));
  put("claude.hang", "");
  auto pids = [&] {
    std::vector<pid_t> out;
    for (const auto& line : lines("claude.pids")) out.push_back(std::stoi(line));
    return out;
  };
  auto listening = control::create_chat(db(), "claude").value();
  ASSERT_TRUE(chats().send(*state_, listening.id, "Go", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return pids().size() == 1 && messages(listening.id).size() == 2; }));
  put("claude.deaf", "");
  auto deaf = control::create_chat(db(), "claude").value();
  ASSERT_TRUE(chats().send(*state_, deaf.id, "Go", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return pids().size() == 2 && messages(deaf.id).size() == 2; }));

  chats().close(200ms);
  for (const pid_t pid : pids()) {
    const bool ended = until([&] { return ::kill(pid, 0) != 0; });
    if (!ended) ::kill(pid, SIGKILL);
    EXPECT_TRUE(ended) << pid;
  }
  auto late = control::create_chat(db(), "claude").value();
  ASSERT_TRUE(chats().send(*state_, late.id, "Go", std::nullopt, {}));
  EXPECT_FALSE(chats().unregister_process(late.id));
  EXPECT_EQ(pids().size(), 2U);
  for (const auto* id : {&listening.id, &deaf.id, &late.id}) {
    EXPECT_EQ(chat_of(*id).status, "running");
    EXPECT_EQ(chat_of(*id).error, std::nullopt);
  }

  // A tool call the stop cut off fails with its turn; one of a chat at rest
  // is not the start's to judge.
  ASSERT_TRUE(control::add_chat_message(db(), deaf.id,
                                        {.role = "tool", .item = "t-cut", .tool = "cut_tool", .status = "running"}));
  auto resting = control::create_chat(db(), "claude").value();
  ASSERT_TRUE(control::add_chat_message(
      db(), resting.id, {.role = "tool", .item = "t-rest", .tool = "resting_tool", .status = "running"}));
  ASSERT_EQ(api::fail_interrupted_chats(db()).value(), 3U);
  for (const auto* id : {&listening.id, &deaf.id, &late.id}) {
    EXPECT_EQ(chat_of(*id).status, "error");
    EXPECT_EQ(chat_of(*id).error, "qel stopped while the AI was answering.");
  }
  auto tool_status = [&](const std::string& chat, const std::string& tool) {
    for (const auto& m : messages(chat))
      if (m.tool == tool) return m.status.value_or("");
    return std::string("missing");
  };
  EXPECT_EQ(tool_status(deaf.id, "cut_tool"), "failed");
  EXPECT_EQ(tool_status(resting.id, "resting_tool"), "running");
}

// An engine started with SIGINT ignored (a shell's background job is) still
// stops a turn: the child does not inherit the ignoring.
TEST_F(ClaudeTurns, StopInterruptsTheChildOfAnEngineThatIgnoresInterrupts) {
  struct IgnoringInterrupts {
    struct sigaction before {};
    IgnoringInterrupts() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGINT, &ignore, &before);
    }
    ~IgnoringInterrupts() { ::sigaction(SIGINT, &before, nullptr); }
  } ignoring;
  save_key();
  put("claude.out", jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "working"}}}))}));
  put("claude.hang", "");
  auto chat = control::create_chat(db(), "claude").value();
  ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return !read("claude.pid").empty() && messages(chat.id).size() == 2; }));
  const pid_t pid = std::stoi(read("claude.pid"));
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  ASSERT_TRUE(until([&] { return ::kill(pid, 0) != 0; }));
  std::filesystem::remove(bin_ / "claude.hang");
  EXPECT_EQ(chat_of(chat.id).error, "Stopped.");
}

TEST_F(ClaudeTurns, ASessionThatCannotBeKeptEndsTheChild) {
  save_key();
  // The child would run until it is signalled: the turn ends only once it
  // has killed and reaped it.
  put("claude.out", jsonl({init()}));
  put("claude.hang", "");
  db().with([&](sqlite::Connection& c) {
    ASSERT_TRUE(
        c.exec("CREATE TRIGGER keep_no_session BEFORE UPDATE OF native_id ON chats "
               "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
  });
  auto chat = control::create_chat(db(), "claude").value();
  auto after = turn(chat.id, "Hi");
  EXPECT_EQ(after.status, "error");
  EXPECT_NE(after.error.value_or("").find("the disk is full"), std::string::npos) << after.error.value_or("");
  EXPECT_EQ(after.native_id, std::nullopt);
  EXPECT_FALSE(chats().unregister_process(chat.id));  // never registered
  if (auto pid = read("claude.pid"); !pid.empty()) {
    EXPECT_NE(::kill(std::stoi(pid), 0), 0);
  }
}

TEST_F(ClaudeTurns, AChildThatLeavesStandardErrorOpenDoesNotHoldTheTurn) {
  save_key();
  put("claude.out", jsonl({init()}));
  put("claude.err", "gave up");
  put("claude.linger", "");
  // A child left behind that keeps writing there does not hold it either.
  for (const bool chatter : {false, true}) {
    SCOPED_TRACE(chatter ? "writing on" : "quiet");
    if (chatter) put("claude.chatter", "");
    auto chat = control::create_chat(db(), "claude").value();
    const auto start = std::chrono::steady_clock::now();
    auto after = turn(chat.id, "Hi");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(after.status, "error");
    EXPECT_TRUE(after.error.value_or("").starts_with("Claude Code ended without an answer. gave up"))
        << after.error.value_or("");
    if (auto pid = read("claude.linger.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
}

// A child that ends while a process it left behind holds its standard
// output open ends its turn as it ends, with or without an answer, also
// while that process keeps writing there; the turn waited for that process
// and the chat stayed answering.
TEST_F(ClaudeTurns, AChildThatLeavesStandardOutputOpenEndsItsTurnAsItEnds) {
  save_key();
  put("claude.hold", "");
  struct Case {
    std::string out;
    std::string status;
    std::optional<std::string> error;
    std::vector<std::string> shown;
    bool chatter = false;
  } cases[] = {
      {jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "Done"}}})), result(0.25)}),
       "idle",
       std::nullopt,
       {"user|Hi|-", "assistant|Done|-"}},
      {jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "Half"}}}))}) + "{\"type\":\"res",
       "error",
       "Claude Code ended without an answer. ",
       {"user|Hi|-", "assistant|Half|-"}},
      {jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "Done"}}})), result(0.25)}),
       "idle",
       std::nullopt,
       {"user|Hi|-", "assistant|Done|-"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.chatter ? " with chatter" : ""));
    put("claude.out", c.out);
    if (c.chatter) put("claude.chatter", "");
    auto chat = control::create_chat(db(), "claude").value();
    const auto start = std::chrono::steady_clock::now();
    auto after = turn(chat.id, "Hi");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.error, c.error);
    EXPECT_EQ(shown(chat.id), c.shown);
    if (auto pid = read("claude.hold.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
}

// A turn that ends well rests as it stands whatever the child said on
// standard error, and while what it started still holds that open; the
// turn holds the engine only while it runs.
TEST_F(ClaudeTurns, ATurnThatEndsWellRestsWhileStandardErrorIsHeldAndLetsTheEngineGo) {
  save_key();
  const long owners = state_.use_count();
  put("claude.out",
      jsonl({init(), assistant("m", Json::array({Json{{"type", "text"}, {"text", "Done."}}})), result(0.25)}));
  put("claude.err", "a warning");
  put("claude.linger", "");
  auto chat = control::create_chat(db(), "claude").value();
  auto after = turn(chat.id, "Hi");
  EXPECT_EQ(after.status, "idle");
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_DOUBLE_EQ(after.cost_usd, 0.25);
  const auto seen = shown(chat.id);
  EXPECT_EQ(seen, (std::vector<std::string>{"user|Hi|-", "assistant|Done.|-"}));
  EXPECT_FALSE(chats().unregister_process(chat.id));
  EXPECT_TRUE(until([&] { return state_.use_count() == owners; }));
  if (auto pid = read("claude.linger.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

TEST_F(ClaudeTurns, AStoppedReadingDoesNotWaitForWhatHoldsTheOutputOpen) {
  save_key();
  // The wrong key source kills the child; what it started keeps the output
  // open, and the turn still ends.
  put("claude.out", jsonl({init("none")}));
  put("claude.hang", "");
  put("claude.hold", "");
  auto chat = control::create_chat(db(), "claude").value();
  const auto start = std::chrono::steady_clock::now();
  auto after = turn(chat.id, "Hi");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(after.error,
            "Claude Code did not run on your Anthropic API key (it reported \"none\"), so qel stopped the turn.");
  if (auto pid = read("claude.hold.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

// A long turn of many lines, and beside it what each of its writes would
// leave, made one store operation at a time: a text fragment appended to
// its block's row, a tool row added, a tool's status set, a cost added.
class ClaudeStream {
 public:
  using Write = std::function<void(control::ControlDb&, const std::string& chat)>;

  void line(const Json& j) { out_ += j.dump() + "\n"; }
  void raw(const std::string& text) { out_ += text + "\n"; }
  // One text block alone in its line: block 0 of the message.
  void text(const std::string& message, const std::string& fragment) {
    line(assistant(message, Json::array({Json{{"type", "text"}, {"text", fragment}}})));
    append(message + ":0", fragment);
  }
  void append(const std::string& item, const std::string& fragment) {
    writes_.push_back([=](control::ControlDb& db, const std::string& chat) {
      ASSERT_TRUE(control::append_chat_text(db, chat, item, fragment));
    });
  }
  Json tool_use(const Json& id, const Json& name, const Json& input) {
    Json block{{"type", "tool_use"}, {"id", id}};
    if (!name.is_null()) block["name"] = name;
    if (!input.is_null()) block["input"] = input;
    std::string tool = name.is_string() ? name.get<std::string>() : "tool";
    if (tool.starts_with(kToolPrefix)) tool.erase(0, kToolPrefix.size());
    control::NewChatMessage m{.role = "tool",
                              .item = id.is_string() ? std::optional<std::string>(id.get<std::string>()) : std::nullopt,
                              .tool = tool,
                              .detail = input.is_null() ? "" : preview_text(tarvo_contracts::JsonValue(input), 160),
                              .status = "running"};
    writes_.push_back(
        [=](control::ControlDb& db, const std::string& chat) { ASSERT_TRUE(control::add_chat_message(db, chat, m)); });
    return block;
  }
  void result_of(const std::string& id, const Json& content, bool failed) {
    line(tool_result(id, content, failed ? Json(true) : Json()));
    const auto detail =
        failed ? std::optional<std::string>(preview_text(tarvo_contracts::JsonValue(content), 200)) : std::nullopt;
    writes_.push_back([=](control::ControlDb& db, const std::string& chat) {
      ASSERT_TRUE(control::set_chat_tool_status(db, chat, id, failed ? "failed" : "done", detail));
    });
  }
  void cost(double usd) {
    line(result(usd));
    writes_.push_back(
        [=](control::ControlDb& db, const std::string& chat) { ASSERT_TRUE(control::add_chat_cost(db, chat, usd)); });
  }
  // The output so far, to be printed by the stand-in; the writes it stands
  // for are kept for the reference chat.
  std::string take() { return std::exchange(out_, {}); }
  void replay(control::ControlDb& db, const std::string& chat) {
    for (const auto& w : writes_) w(db, chat);
    writes_.clear();
  }

 private:
  std::string out_;
  std::vector<Write> writes_;
};

std::vector<control::ChatMessage> numbered(std::vector<control::ChatMessage> rows) {
  // Ids differ between two chats; their order is the list's.
  for (auto& r : rows) r.id = 0;
  return rows;
}

TEST_F(ClaudeTurns, AStreamOfManyEventsLeavesWhatEachWriteAloneWould) {
  save_key();
  const auto fixed = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(9);
  db().set_clock([fixed] { return fixed; });
  auto chat = control::create_chat(db(), "claude").value();
  auto reference = control::create_chat(db(), "claude").value();
  ClaudeStream s;
  auto user = [&](const std::string& prompt) {
    ASSERT_TRUE(control::add_chat_message(db(), reference.id, {.role = "user", .text = prompt}));
  };
  auto rest = [&] { ASSERT_TRUE(control::set_chat_status(db(), reference.id, "idle", std::nullopt)); };

  // An earlier turn leaves a text row, and tool rows that end failed.
  s.line(init());
  s.text("msg_old", "Before.");
  s.line(assistant("msg_old_t", Json::array({s.tool_use("tu_old", "mcp__qel-desktop__run", Json{{"q", 1}}),
                                             s.tool_use("tu_dup", "WebFetch", Json{{"url", "x"}})})));
  s.cost(0.01);
  put("claude.out", s.take());
  EXPECT_EQ(turn(chat.id, "First").status, "idle");
  user("First");
  s.replay(db(), reference.id);
  rest();

  // The long turn: runs of fragments of one block, blocks of several kinds
  // in one line, tools with and without ids and names, results for this
  // turn's tools, an earlier turn's, a twice-used id and none at all, lines
  // that are skipped, and a result in the middle.
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  std::vector<std::string> open;
  std::string message = "msg_0";
  int made = 0;
  s.line(init());
  for (int k = 0; k < 2500; ++k) {
    const auto pick = next(100);
    const std::string n = std::to_string(k);
    if (k == 1250) {
      s.cost(0.25);
      continue;
    }
    if (pick < 50) {
      if (next(10) == 0) message = "msg_" + std::to_string(++made);
      s.text(message, "f" + n + (next(4) == 0 ? "\n" : " "));
    } else if (pick < 60) {
      // text, tool_use, text: the second text is block 2 of the message.
      Json blocks = Json::array();
      blocks.push_back(Json{{"type", "text"}, {"text", "a" + n}});
      s.append(message + ":0", "a" + n);
      blocks.push_back(s.tool_use("tu_" + n, "mcp__qel-desktop__list_sources", Json{{"k", k}}));
      blocks.push_back(Json{{"type", "thinking"}, {"thinking", "hm"}});
      blocks.push_back(Json{{"type", "text"}, {"text", "b" + n}});
      s.append(message + ":3", "b" + n);
      s.line(assistant(message, blocks));
      open.push_back("tu_" + n);
    } else if (pick < 70) {
      Json id = next(5) == 0 ? Json(k) : Json("tu_" + n);
      Json name = std::array<Json, 3>{Json("mcp__qel-desktop__get_workspace"), Json("WebSearch"), Json()}[next(3)];
      Json input = next(4) == 0 ? Json() : Json{{"text", std::string(next(300), 'i')}};
      s.line(assistant("msg_t" + n, Json::array({s.tool_use(id, name, input)})));
      if (id.is_string()) open.push_back(id.get<std::string>());
    } else if (pick < 85) {
      std::string id;
      switch (next(6)) {
        case 0:
          id = "tu_nowhere";
          break;
        case 1:
          id = "tu_old";
          break;
        case 2:
          id = "tu_dup";
          break;
        default:
          if (open.empty()) continue;
          id = open[next(static_cast<std::uint32_t>(open.size()))];
      }
      const bool failed = next(3) == 0;
      Json content = next(2) ? Json(std::string(next(400), 'r') + n)
                             : Json::array({Json{{"type", "text"}, {"text", "line  one\n two " + n}}});
      s.result_of(id, content, failed);
    } else if (pick < 88) {
      s.line(assistant("msg_dup_t" + n, Json::array({s.tool_use("tu_dup", "WebFetch", Json{{"again", k}})})));
    } else if (pick < 92) {
      s.append("msg_old:0", " more" + n);
      s.line(assistant("msg_old", Json::array({Json{{"type", "text"}, {"text", " more" + n}}})));
    } else if (pick < 96) {
      s.raw(std::array<std::string, 3>{"not json " + n, R"({"type":"stream_event","n":1})",
                                       R"({"type":"system","subtype":"status"})"}[next(3)]);
    } else if (pick < 97) {
      s.cost(0.001 * static_cast<double>(next(50)));
    } else {
      s.text(message, std::string(next(3000), 'L'));
    }
  }
  s.cost(0.0123);
  put("claude.out", s.take());
  auto after = turn(chat.id, "Second");
  user("Second");
  s.replay(db(), reference.id);
  rest();

  const auto want = chat_of(reference.id);
  EXPECT_EQ(after.status, "idle");
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_EQ(after.cost_usd, want.cost_usd);  // the same additions in the same order
  EXPECT_EQ(after.updated_at, want.updated_at);
  const auto got = numbered(messages(chat.id));
  const auto expected = numbered(messages(reference.id));
  EXPECT_GT(expected.size(), 500u);
  EXPECT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
    ASSERT_EQ(got[i], expected[i]) << "row " << i << ": " << got[i].role << " " << got[i].text.substr(0, 40) << " / "
                                   << expected[i].role << " " << expected[i].text.substr(0, 40);
  }
}

TEST_F(ClaudeTurns, ALongAnswerOfStreamedMessagesStoresEachRowAsItIs) {
  // The output as Claude Code prints it with partial messages: per message
  // its stream events (skipped), the whole message with its text and tool
  // use, then the tool's result; a last message without a tool; the result.
  save_key();
  const auto fixed = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(9);
  db().set_clock([fixed] { return fixed; });
  const std::string at = "2026-03-01T09:00:00Z";
  auto chat = control::create_chat(db(), "claude").value();
  auto event = [](Json e) {
    return Json{
        {"type", "stream_event"}, {"event", std::move(e)}, {"session_id", "s"}, {"parent_tool_use_id", nullptr}};
  };
  constexpr int kMessages = 120;
  std::string out = jsonl({init()});
  std::vector<control::ChatMessage> want{{.role = "user", .text = "Go", .created_at = at}};
  std::vector<std::pair<std::string, std::string>> items;  // role, item
  for (int m = 0; m <= kMessages; ++m) {
    const std::string id = fmt::format("msg_{:03}", m);
    const std::string tool_id = fmt::format("toolu_{:03}", m);
    const bool tool = m < kMessages;
    std::string text;
    out += jsonl({event({{"type", "message_start"}, {"message", {{"id", id}, {"content", Json::array()}}}})});
    for (int d = 0; d < 1 + m % 7; ++d) {
      const std::string chunk = fmt::format("Part {}.{} of it.{}", m, d, d % 3 == 2 ? "\n" : " ");
      text += chunk;
      out += jsonl({event(
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", chunk}}}})});
    }
    Json content = Json::array({Json{{"type", "text"}, {"text", text}}});
    if (tool) {
      content.push_back(Json{{"type", "tool_use"},
                             {"id", tool_id},
                             {"name", m % 5 == 4 ? "WebFetch" : "mcp__qel-desktop__list_sources"},
                             {"input", {{"limit", m}, {"q", "a  b"}}}});
    }
    out += jsonl({event({{"type", "message_stop"}}), assistant(id, content)});
    want.push_back({.role = "assistant", .text = text, .created_at = at});
    items.emplace_back("assistant", id + ":0");
    if (!tool) continue;
    const bool failed = m % 9 == 8;
    out += jsonl({tool_result(tool_id, Json::array({Json{{"type", "text"}, {"text", fmt::format("no  {}\n", m)}}}),
                              failed ? Json(true) : Json(false))});
    want.push_back({.role = "tool",
                    .tool = m % 5 == 4 ? "WebFetch" : "list_sources",
                    .detail = fmt::format(R"({{"limit":{},"q":"a b"}})", m),
                    .status = "done",
                    .created_at = at});
    if (failed) {
      want.back().status = "failed";
      // The content's JSON text, its runs of spaces made one.
      want.back().detail = fmt::format(R"([{{"type":"text","text":"no {}\n"}}])", m);
    }
    items.emplace_back("tool", tool_id);
  }
  out += jsonl({result(0.0123)});
  put("claude.out", out);

  const auto after = turn(chat.id, "Go");
  EXPECT_EQ(after.status, "idle");
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_EQ(after.cost_usd, 0.0123);
  EXPECT_EQ(after.updated_at, at);
  const auto rows = messages(chat.id);
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(rows[i].id, rows[i - 1].id);
    }
    ASSERT_EQ(numbered({rows[i]}).front(), want[i]) << "row " << i;
  }
  const auto kept = control::chat_item_rows(db(), chat.id).value();
  ASSERT_EQ(kept.size(), items.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(std::make_pair(kept[i].role, kept[i].item), items[i]) << "row " << i;
    EXPECT_EQ(kept[i].id, rows[i + 1].id);
  }
}

TEST_F(ClaudeTurns, AReaderSeesTheTurnWhileItStreams) {
  save_key();
  auto chat = control::create_chat(db(), "claude").value();
  put("claude.out", jsonl({init(), assistant("msg_1", Json::array({Json{{"type", "text"}, {"text", "Look"}}})),
                           assistant("msg_1", Json::array({Json{{"type", "text"}, {"text", "ing"}}})),
                           assistant("msg_1", Json::array({Json{{"type", "tool_use"},
                                                                {"id", "tu_1"},
                                                                {"name", "mcp__qel-desktop__list_sources"}}}))}));
  put("claude.rest",
      jsonl({tool_result("tu_1", "two", false),
             assistant("msg_1", Json::array({Json{{"type", "text"}, {"text", " done."}}})), result(0.5)}));
  put("claude.gate", "");
  ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
  // What has come so far is there while the agent still works.
  const std::vector<std::string> midway{"user|Go|-", "assistant|Looking|-", "tool||running"};
  EXPECT_TRUE(until([&] { return shown(chat.id) == midway; })) << ::testing::PrintToString(shown(chat.id));
  EXPECT_EQ(chat_of(chat.id).status, "running");
  EXPECT_DOUBLE_EQ(chat_of(chat.id).cost_usd, 0.0);
  put("claude.go", "");
  EXPECT_TRUE(until([&] { return chat_of(chat.id).status != "running"; }));
  EXPECT_EQ(shown(chat.id), (std::vector<std::string>{"user|Go|-", "assistant|Looking done.|-", "tool||done"}));
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  EXPECT_DOUBLE_EQ(chat_of(chat.id).cost_usd, 0.5);
}

// A result line while the child runs on: its rows and its cost are stored
// while the turn still runs, once each; what comes after it is kept too, and
// the turn rests when the output ends.
TEST_F(ClaudeTurns, AResultBeforeTheOutputsEndIsStoredOnceWhileTheChildRunsOn) {
  save_key();
  auto chat = control::create_chat(db(), "claude").value();
  put("claude.out",
      jsonl({init(),
             assistant(
                 "msg_1",
                 Json::array({Json{{"type", "text"}, {"text", "Two"}},
                              Json{{"type", "tool_use"}, {"id", "tu_1"}, {"name", "mcp__qel-desktop__list_sources"}}})),
             tool_result("tu_1", "two", false),
             assistant("msg_2", Json::array({Json{{"type", "text"}, {"text", " sources."}}})), result(0.25)}));
  put("claude.rest", jsonl({assistant("msg_3", Json::array({Json{{"type", "text"}, {"text", "Late"}}})), result(0.5)}));
  put("claude.gate", "");
  ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
  const std::vector<std::string> first{"user|Go|-", "assistant|Two|-", "tool||done", "assistant| sources.|-"};
  EXPECT_TRUE(until([&] { return shown(chat.id) == first && chat_of(chat.id).cost_usd > 0; }))
      << ::testing::PrintToString(shown(chat.id));
  EXPECT_EQ(chat_of(chat.id).status, "running");
  EXPECT_DOUBLE_EQ(chat_of(chat.id).cost_usd, 0.25);
  put("claude.go", "");
  EXPECT_TRUE(until([&] { return chat_of(chat.id).status != "running"; }));
  auto all = first;
  all.push_back("assistant|Late|-");
  EXPECT_EQ(shown(chat.id), all);
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  EXPECT_DOUBLE_EQ(chat_of(chat.id).cost_usd, 0.75);
}

// To-dos asked to run at the same moment run one at a time: one starts and
// the others are refused while it works, where each could pass the check
// for a working run before any of them had claimed its chat, and several
// to-dos ran at once.
TEST_F(ClaudeTurns, ToDosAskedToRunAtOnceRunOneAtATime) {
  save_key();
  put("claude.hang", "");
  constexpr int kRounds = 4;
  constexpr int kAsks = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kAsks; ++i) {
      db().with([&](sqlite::Connection& c) {
        ASSERT_TRUE(
            c.exec(fmt::format("INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, "
                               "assignee_id) VALUES ('t{}_{}', 'To-do {}', '2026-01-01', 'x', 'agent', "
                               "'qel Chat')",
                               round, i, i)));
      });
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::expected<control::TaskRun, errs::Error>> outcomes(kAsks,
                                                                       std::unexpected(errs::Error("not asked")));
    std::vector<std::thread> asks;
    for (int i = 0; i < kAsks; ++i) {
      asks.emplace_back([&, i] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        outcomes[i] = chats().run_task(*state_, fmt::format("t{}_{}", round, i), "claude", std::nullopt, "manual",
                                       control::Actor::user());
      });
    }
    while (ready.load() < kAsks) std::this_thread::yield();
    go = true;
    for (auto& t : asks) t.join();
    int started = 0;
    for (const auto& o : outcomes) {
      if (o) {
        ++started;
        continue;
      }
      const auto* refused = as_refusal(o.error());
      ASSERT_NE(refused, nullptr) << o.error().chain();
      EXPECT_EQ(refused->status, 409);
      EXPECT_TRUE(refused->message.starts_with("qel Chat is working on \"To-do ")) << refused->message;
    }
    EXPECT_EQ(started, 1);
    // Every chat a run works in is stopped before the next round.
    const auto all = control::chats(db()).value();
    for (const auto& c : all) {
      if (c.status == "running") ASSERT_TRUE(chats().stop(*state_, c.id));
    }
  }
}

}  // namespace
}  // namespace tarvo_engine::chat::claude
