#include "ingest/state/state_store.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tarvo_ingest::error::ErrorKind;
using tarvo_ingest::state::FileState;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

FileState open_state(const fs::path& path) {
  auto state = FileState::open(path);
  if (!state) {
    ADD_FAILURE() << state.error().message;
    return FileState::in_memory();
  }
  return std::move(*state);
}

std::optional<std::string> cursor_of(const FileState& state, const char* stream) {
  auto c = state.cursor(stream);
  EXPECT_TRUE(c);
  return c ? *c : std::nullopt;
}

}  // namespace

TEST(FileStateSave, WritesTheMappingInFirstSaveOrder) {
  struct Save {
    const char* stream;
    const char* cursor;
  };
  struct Case {
    const char* name;
    std::vector<Save> saves;
    const char* file;
  } cases[] = {
      {"one stream on three lines", {{"a", "1"}}, "{\n  \"a\": \"1\"\n}"},
      {"a stream saved again keeps its place",
       {{"a", "1"}, {"b", "2"}, {"a", "3"}},
       "{\n  \"a\": \"3\",\n  \"b\": \"2\"\n}"},
      {"not sorted by name", {{"b", "x"}, {"a", "y"}}, "{\n  \"b\": \"x\",\n  \"a\": \"y\"\n}"},
      {"texts escaped as JSON, other letters kept",
       {{"q\"uote", "line\nbreak"}, {"caf\xC3\xA9", "\\"}},
       "{\n  \"q\\\"uote\": \"line\\nbreak\",\n  \"caf\xC3\xA9\": \"\\\\\"\n}"},
      {"empty texts", {{"", ""}}, "{\n  \"\": \"\"\n}"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto path = dir / "state.json";
    auto state = open_state(path);
    for (const auto& s : c.saves) {
      auto saved = state.save(s.stream, s.cursor);
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
    }
    EXPECT_EQ(read_text(path), c.file) << c.name;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"}) << c.name;
    // The latest cursor of each stream is what the state answers.
    std::map<std::string, std::string> latest;
    for (const auto& s : c.saves) latest[s.stream] = s.cursor;
    for (const auto& [stream, cursor] : latest) EXPECT_EQ(cursor_of(state, stream.c_str()), cursor) << c.name;
    EXPECT_EQ(cursor_of(state, "never saved"), std::nullopt) << c.name;
  }
}

TEST(FileStateSave, InMemoryStateTouchesNoFile) {
  test::TempDir dir;
  auto old_cwd = fs::current_path();
  fs::current_path(dir.path());
  auto state = FileState::in_memory();
  EXPECT_TRUE(state.save("b", "1"));
  EXPECT_TRUE(state.save("a", "2"));
  EXPECT_TRUE(state.save("b", "3"));
  // Even a text that no JSON file could hold: it never goes to one.
  EXPECT_TRUE(state.save("c", "\xFF"));
  fs::current_path(old_cwd);
  EXPECT_EQ(cursor_of(state, "a"), "2");
  EXPECT_EQ(cursor_of(state, "b"), "3");
  EXPECT_EQ(cursor_of(state, "c"), "\xFF");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(FileStateSave, WritesThroughATemporaryFileBesideTheStateFile) {
  struct Case {
    const char* file;
    const char* temp_prefix;
  } cases[] = {
      {"state.json", "state."},
      {"state", "state."},
      {".state", ".state."},
      {"run.state.json", "run.state."},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto path = dir / c.file;
    auto state = open_state(path);

    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_MOVED_FROM), 0);
    ASSERT_TRUE(state.save("a", "1")) << c.file;
    ASSERT_TRUE(state.save("a", "2")) << c.file;

    std::vector<std::string> created;
    std::vector<std::string> renamed;
    alignas(inotify_event) char buffer[4096];
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    for (ssize_t at = 0; at < n;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      std::string name = event->len ? event->name : "";
      (event->mask & IN_CREATE ? created : renamed).push_back(name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    // Each save wrote a temporary file of its own and renamed it over the
    // state file, which itself was never written in place.
    ASSERT_EQ(created.size(), 2u) << c.file;
    EXPECT_EQ(renamed, created) << c.file;
    EXPECT_NE(created[0], created[1]) << c.file;
    for (const auto& name : created) {
      EXPECT_TRUE(name.starts_with(c.temp_prefix) && name.ends_with(".tmp")) << c.file << ": " << name;
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{c.file});
    EXPECT_EQ(read_text(path), "{\n  \"a\": \"2\"\n}") << c.file;
  }
}

TEST(FileStateSave, FailureNamesTheStateFileAndKeepsTheCursorInMemory) {
  test::TempDir dir;
  struct Case {
    const char* name;
    fs::path path;
    // Prepares the failure; returns false when it cannot be shown here.
    std::function<bool()> arrange;
    const char* reason;
  } cases[] = {
      {"folder missing", dir / "missing/state.json", [] { return true; }, "No such file or directory"},
      {"state path is a folder", dir / "taken",
       [&] {
         fs::create_directories(dir / "taken/inside");
         return true;
       },
       "Is a directory"},
      {"folder not writable", dir / "locked/state.json",
       [&] {
         fs::create_directory(dir / "locked");
         fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
         // Permissions do not stop the superuser.
         return ::geteuid() != 0;
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    auto state = open_state(c.path);
    if (!c.arrange()) continue;
    auto folder = c.path.parent_path();
    auto before = fs::exists(folder) ? names_in(folder) : std::set<std::string>{};
    auto saved = state.save("orders", "2024-05-01");
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().kind, ErrorKind::Internal) << c.name;
    EXPECT_EQ(saved.error().message, "saving the cursors to " + c.path.string() + ": " + c.reason) << c.name;
    EXPECT_EQ(cursor_of(state, "orders"), "2024-05-01") << c.name;
    if (fs::exists(folder)) {
      EXPECT_EQ(names_in(folder), before) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken/inside"));
}

TEST(FileStateSave, FailedWriteLeavesThePreviousFileAndNoTemporaryFile) {
  test::TempDir dir;
  auto path = dir / "state.json";
  auto state = open_state(path);
  ASSERT_TRUE(state.save("a", "1"));
  const auto previous = read_text(path);

  // The file size limit makes the write itself fail halfway, which no
  // folder permission can do for the superuser.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = original;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = state.save("b", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &original);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "saving the cursors to " + path.string() + ": File too large");
  EXPECT_EQ(read_text(path), previous);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});

  // The next save that succeeds writes the cursor that failed as well.
  ASSERT_TRUE(state.save("c", "3"));
  EXPECT_EQ(read_text(path), "{\n  \"a\": \"1\",\n  \"b\": \"" + std::string(4096, 'x') + "\",\n  \"c\": \"3\"\n}");
}

TEST(FileStateSave, RefusesTextsThatAreNotUtf8BeforeChangingAnything) {
  struct Case {
    const char* stream;
    const char* cursor;
  } cases[] = {{"a", "\xFF"}, {"\xC3", "1"}};
  for (const auto& c : cases) {
    test::TempDir dir;
    auto path = dir / "state.json";
    auto state = open_state(path);
    ASSERT_TRUE(state.save("a", "1"));
    auto saved = state.save(c.stream, c.cursor);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Data);
    EXPECT_EQ(saved.error().message,
              "saving the cursors to " + path.string() + ": the stream name or cursor is not valid UTF-8 text");
    EXPECT_EQ(cursor_of(state, "a"), "1");
    // Later saves are not spoiled by the refused one.
    ASSERT_TRUE(state.save("b", "2"));
    EXPECT_EQ(read_text(path), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
  }
}

TEST(FileStateOpen, StartsFromTheFileItFinds) {
  test::TempDir dir;
  auto path = dir / "state.json";
  write_text(path, R"({"b": "7", "n": 5, "a": "3"})");
  auto state = open_state(path);
  EXPECT_EQ(cursor_of(state, "a"), "3");
  EXPECT_EQ(cursor_of(state, "b"), "7");
  // A value that is not a text is no cursor, but it is kept.
  EXPECT_EQ(cursor_of(state, "n"), std::nullopt);
  ASSERT_TRUE(state.save("c", "1"));
  ASSERT_TRUE(state.save("b", "8"));
  EXPECT_EQ(read_text(path), "{\n  \"b\": \"8\",\n  \"n\": 5,\n  \"a\": \"3\",\n  \"c\": \"1\"\n}");

  // What one run saved, the next reads back.
  auto again = open_state(path);
  EXPECT_EQ(cursor_of(again, "b"), "8");
  EXPECT_EQ(cursor_of(again, "c"), "1");
}

TEST(FileStateOpen, MissingFileStartsEmptyAndCreatesNothing) {
  test::TempDir dir;
  auto state = open_state(dir / "state.json");
  EXPECT_EQ(cursor_of(state, "a"), std::nullopt);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(FileStateOpen, RefusesFilesThatHoldNoCursors) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    const char* reason;
  } cases[] = {
      {"not JSON", [](const fs::path& p) { write_text(p, "{\"a\": "); }, "the file is not valid JSON"},
      {"empty file", [](const fs::path& p) { write_text(p, ""); }, "the file is not valid JSON"},
      {"a list", [](const fs::path& p) { write_text(p, "[\"a\"]"); }, "the file does not hold a JSON object"},
      {"a text", [](const fs::path& p) { write_text(p, "\"a\""); }, "the file does not hold a JSON object"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto path = dir.path() / ("state" + std::to_string(i++) + ".json");
    c.arrange(path);
    auto state = FileState::open(path);
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().kind, ErrorKind::Internal) << c.name;
    EXPECT_EQ(state.error().message, "reading the cursors from " + path.string() + ": " + c.reason) << c.name;
  }
}

TEST(FileStateConcurrency, OverlappingSavesNeverLeaveAnOlderState) {
  test::TempDir dir;
  auto path = dir / "state.json";
  auto state = open_state(path);
  constexpr int kSaves = 300;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};

  // A reader sees only whole files, and no stream's cursor ever goes back.
  std::thread reader([&] {
    std::map<std::string, int> seen;
    while (!done.load()) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;  // before the first save
      std::string text{std::istreambuf_iterator<char>(in), {}};
      auto json = nlohmann::json::parse(text, nullptr, false);
      if (json.is_discarded() || !json.is_object()) {
        ++bad_reads;
        continue;
      }
      for (const auto& [stream, value] : json.items()) {
        int n = std::stoi(value.get<std::string>());
        if (n < seen[stream]) ++bad_reads;
        seen[stream] = n;
      }
    }
  });
  auto writer = [&](std::string stream) {
    for (int n = 1; n <= kSaves; ++n) ASSERT_TRUE(state.save(stream, std::to_string(n)));
  };
  std::thread first(writer, "a");
  std::thread second(writer, "b");
  first.join();
  second.join();
  done = true;
  reader.join();

  EXPECT_EQ(bad_reads.load(), 0);
  auto json = nlohmann::json::parse(read_text(path));
  EXPECT_EQ(json, (nlohmann::json{{"a", std::to_string(kSaves)}, {"b", std::to_string(kSaves)}}));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
}
