// Fuzz target: the output of a command-line agent the chat runs, read line
// by line as the turns read it (`chat::LineReader` over a file): each line
// as a Claude Code stream-JSON line and as a Codex app-server message, with
// the tool item of any notification. No line holds a line feed, a text
// block's item names its index, every preview keeps to its limit, a line
// passed over unread gives nothing (the turn's one-pass look agreeing), and
// the Claude Code reader refuses and takes what the JSON library does.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/chat/child.hpp"
#include "engine/chat/claude.hpp"
#include "engine/chat/codex.hpp"
#include "text/utf8.hpp"

namespace {

namespace chat = tarvo_engine::chat;

int memory_file(std::string_view bytes) {
  int fd = ::memfd_create("fuzz", 0);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void check_preview(std::string_view s, std::size_t limit) {
  if (text::valid_utf8(s) && chars(s) > limit + 1) std::abort();
}

void read_claude(const std::string& line) {
  const auto events = chat::claude::read_line(line);
  // A line passed over unread never held events, and the reader takes
  // what the JSON library takes: a line it refuses gives nothing, and a
  // result line it takes gives the result.
  if (chat::claude::gives_nothing(line) && !events.empty()) std::abort();
  // The turn's one-pass look gives what the UTF-8 check and the passing
  // over give.
  const auto use = !chat::claude::utf8_line(line)      ? chat::claude::LineUse::NotUtf8
                   : chat::claude::gives_nothing(line) ? chat::claude::LineUse::Nothing
                                                       : chat::claude::LineUse::Read;
  if (chat::claude::line_use(line) != use) std::abort();
  if (!nlohmann::json::accept(line)) {
    if (!events.empty()) std::abort();
  } else if (const auto j = nlohmann::json::parse(line); j.is_object()) {
    const auto type = j.find("type");
    if (type != j.end() && *type == "result" && events.size() != 1) std::abort();
  }
  for (const auto& event : events) {
    if (const auto* t = std::get_if<chat::claude::Text>(&event)) {
      if (t->item.find(':') == std::string::npos) std::abort();
    } else if (const auto* u = std::get_if<chat::claude::ToolUse>(&event)) {
      check_preview(u->detail, 160);
    } else if (const auto* r = std::get_if<chat::claude::ToolResult>(&event)) {
      if (!r->failed && !r->detail.empty()) std::abort();
      check_preview(r->detail, 200);
    }
  }
}

void read_codex(const std::string& line) {
  auto message = chat::codex::read_message(line);
  if (!message) return;
  if (const auto* n = std::get_if<chat::codex::Notification>(&*message)) {
    const auto& params = n->params.get();
    if (params.is_object() && params.contains("item")) {
      if (auto item = chat::codex::tool_item(tarvo_contracts::JsonValue(params["item"]))) {
        check_preview(item->detail, 160);
        check_preview(item->error_detail, 200);
      }
    }
  } else if (const auto* r = std::get_if<chat::codex::ServerRequest>(&*message)) {
    (void)chat::codex::decline(r->method);
  }
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  int fd = memory_file(input);
  chat::LineReader lines(fd);
  for (;;) {
    auto line = lines.next();
    if (!line) std::abort();  // a file in memory always reads
    if (!*line) break;
    if ((*line)->find('\n') != std::string::npos) std::abort();
    read_claude(**line);
    read_codex(**line);
  }
  ::close(fd);
}
