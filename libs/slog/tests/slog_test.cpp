#include "slog/slog.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "slog/slog_testing.hpp"

namespace {

using namespace std::chrono;
using slog::Level;

// 2026-12-17T01:23:45.123456Z
system_clock::time_point fixed_time() {
  return sys_days{year{2026} / 12 / 17} + hours{1} + minutes{23} + seconds{45} + microseconds{123456};
}

std::string line_at(Level level, std::string_view target, std::string_view message,
                    const std::vector<slog::Field>& fields = {}) {
  return slog::detail::format_line_at(fixed_time(), level, target, message, fields);
}

std::string strip_colour(const std::string& s) {
  static const std::regex csi("\x1b\\[[0-9;]*m");
  return std::regex_replace(s, csi, "");
}

TEST(LineFormat, WritesEventsExactly) {
  struct Case {
    Level level;
    std::string message;
    std::vector<slog::Field> fields;
    std::string expected;
  } cases[] = {
      {Level::Info,
       "engine starting",
       {slog::str("version", "0.3.16"), slog::disp("root", "/tmp/w s")},
       "2026-12-17T01:23:45.123456Z  INFO t: engine starting version=\"0.3.16\" root=/tmp/w s"},
      {Level::Error, "failed", {}, "2026-12-17T01:23:45.123456Z ERROR t: failed"},
      {Level::Warn, "w", {}, "2026-12-17T01:23:45.123456Z  WARN t: w"},
      {Level::Debug, "d", {}, "2026-12-17T01:23:45.123456Z DEBUG t: d"},
      {Level::Trace, "tr", {}, "2026-12-17T01:23:45.123456Z TRACE t: tr"},
      {Level::Info,
       "numbers",
       {slog::num("a", -5), slog::num("b", 18446744073709551615ull), slog::num("c", 2.0), slog::num("d", 0.25),
        slog::num("e", std::int64_t{-9223372036854775807 - 1}), slog::num("f", 7u)},
       "2026-12-17T01:23:45.123456Z  INFO t: numbers a=-5 b=18446744073709551615 c=2.0 d=0.25 "
       "e=-9223372036854775808 f=7"},
      {Level::Info,
       "flags and lists",
       {slog::flag("on", true), slog::flag("off", false), slog::list("l", {"a", "b c", "d"}), slog::list("e", {})},
       "2026-12-17T01:23:45.123456Z  INFO t: flags and lists on=true off=false l=[a, b c, d] e=[]"},
      {Level::Info,
       "order kept",
       {slog::num("z", 1), slog::num("a", 2), slog::num("m", 3)},
       "2026-12-17T01:23:45.123456Z  INFO t: order kept z=1 a=2 m=3"},
      {Level::Info, "say \"hi\" \\ there", {}, "2026-12-17T01:23:45.123456Z  INFO t: say \"hi\" \\ there"},
      {Level::Info,
       "quoted",
       {slog::str("q", "a\"b\\c")},
       "2026-12-17T01:23:45.123456Z  INFO t: quoted q=\"a\\\"b\\\\c\""},
      {Level::Info, "shown", {slog::disp("p", "a\"b\\c")}, "2026-12-17T01:23:45.123456Z  INFO t: shown p=a\"b\\c"},
      {Level::Info,
       "utf-8 é and \xc2\xa0 stay",
       {slog::str("s", "naïve")},
       "2026-12-17T01:23:45.123456Z  INFO t: utf-8 é and \xc2\xa0 stay s=\"naïve\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_at(c.level, "t", c.message, c.fields), c.expected) << c.message;
  }
}

TEST(LineFormat, EscapesControlCharacters) {
  using namespace std::string_literals;
  struct Case {
    std::string raw;
    std::string written;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"nul\0end"s, "nul\\0end"},
      {"bell\x07", "bell\\u{7}"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u{9b}31m"},
      {"\x1f", "\\u{1f}"},
  };
  for (const auto& c : cases) {
    const std::string prefix = "2026-12-17T01:23:45.123456Z  INFO t: ";
    EXPECT_EQ(line_at(Level::Info, "t", c.raw), prefix + c.written) << "message " << c.written;
    EXPECT_EQ(line_at(Level::Info, "t", "m", {slog::disp("v", c.raw)}), prefix + "m v=" + c.written)
        << "display " << c.written;
    EXPECT_EQ(line_at(Level::Info, "t", "m", {slog::str("v", c.raw)}), prefix + "m v=\"" + c.written + "\"")
        << "quoted " << c.written;
    EXPECT_EQ(line_at(Level::Info, "t", "m", {slog::list("v", {c.raw})}), prefix + "m v=[" + c.written + "]")
        << "list " << c.written;
  }
}

TEST(LineFormat, WritesUtcTimeWithMicroseconds) {
  struct Case {
    system_clock::time_point at;
    std::string prefix;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z "},
      {sys_days{year{2024} / 2 / 29} + microseconds{7}, "2024-02-29T00:00:00.000007Z "},
      // Below a microsecond is cut off, never rounded up into the next second.
      {sys_days{year{2025} / 12 / 31} + hours{23} + minutes{59} + seconds{59} +
           duration_cast<system_clock::duration>(nanoseconds{999999999}),
       "2025-12-31T23:59:59.999999Z "},
  };
  for (const auto& c : cases) {
    auto line = slog::detail::format_line_at(c.at, Level::Info, "t", "m", {});
    EXPECT_EQ(line.substr(0, c.prefix.size()), c.prefix);
  }
  EXPECT_THAT(slog::format_line(Level::Warn, "tarvo_engine", "now", {}),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  WARN "
                                    "tarvo_engine: now"));
}

TEST(LineFormat, SpansOutermostFirst) {
  const std::string time = "2026-12-17T01:23:45.123456Z";
  {
    slog::Span outer("request", {slog::disp("path", "/v1/status"), slog::str("who", "a b")});
    EXPECT_EQ(line_at(Level::Info, "t", "one"), time + "  INFO request{path=/v1/status who=\"a b\"}: t: one");
    {
      slog::Span inner("job");
      slog::Span innermost("step", {slog::num("n", 3)});
      EXPECT_EQ(line_at(Level::Info, "t", "two", {slog::num("x", 1)}),
                time + "  INFO request{path=/v1/status who=\"a b\"}:job:step{n=3}: t: two x=1");
    }
    EXPECT_EQ(line_at(Level::Info, "t", "three"), time + "  INFO request{path=/v1/status who=\"a b\"}: t: three");
  }
  EXPECT_EQ(line_at(Level::Info, "t", "four"), time + "  INFO t: four");
}

TEST(LineFormat, ASpanWithFieldsMadeLaterWritesTheSameLine) {
  // Its fields are made for each line written within it, from what the
  // context holds then, and sit among the other spans in the order opened.
  struct Context {
    std::string path;
    int made = 0;
  } context{"/v1/status"};
  auto fields = [](const void* c) -> std::vector<slog::Field> {
    auto& ctx = *const_cast<Context*>(static_cast<const Context*>(c));
    ++ctx.made;
    return {slog::disp("path", ctx.path), slog::str("who", "a b")};
  };
  const std::string time = "2026-12-17T01:23:45.123456Z";
  {
    slog::Span outer("outer");
    slog::Span made("request", fields, &context);
    EXPECT_EQ(context.made, 0);
    EXPECT_EQ(line_at(Level::Info, "t", "one"), time + "  INFO outer:request{path=/v1/status who=\"a b\"}: t: one");
    {
      slog::Span inner("step", {slog::num("n", 3)});
      context.path = "x\ny";
      EXPECT_EQ(line_at(Level::Info, "t", "two"),
                time + "  INFO outer:request{path=x\\ny who=\"a b\"}:step{n=3}: t: two");
    }
    EXPECT_EQ(context.made, 2);
  }
  EXPECT_EQ(line_at(Level::Info, "t", "three"), time + "  INFO t: three");
  // Without fields it is written as a span without any.
  slog::Span bare(
      "bare", [](const void*) { return std::vector<slog::Field>{}; }, nullptr);
  EXPECT_EQ(line_at(Level::Info, "t", "four"), time + "  INFO bare: t: four");
}

TEST(LineFormat, SpanFieldsAreEscaped) {
  slog::Span s("bad\nname", {slog::disp("v", "x\ny")});
  EXPECT_EQ(line_at(Level::Info, "t", "m"), "2026-12-17T01:23:45.123456Z  INFO bad\\nname{v=x\\ny}: t: m");
}

TEST(LineFormat, SpansBelongToTheirThread) {
  slog::Span mine("mine");
  std::string other;
  std::thread([&] { other = line_at(Level::Info, "t", "m"); }).join();
  EXPECT_EQ(other, "2026-12-17T01:23:45.123456Z  INFO t: m");
  EXPECT_EQ(line_at(Level::Info, "t", "m"), "2026-12-17T01:23:45.123456Z  INFO mine: t: m");
}

TEST(LineFormat, SpanClosedOnAnotherThreadLeavesItsOwnStack) {
  auto span = std::make_unique<slog::Span>("moved");
  slog::Span later("later");
  // A coroutine may close its span after resuming elsewhere: only that span
  // goes, from the stack it was opened on.
  std::thread([&] {
    slog::Span theirs("theirs");
    span.reset();
    EXPECT_EQ(line_at(Level::Info, "t", "m"), "2026-12-17T01:23:45.123456Z  INFO theirs: t: m");
  }).join();
  EXPECT_EQ(line_at(Level::Info, "t", "m"), "2026-12-17T01:23:45.123456Z  INFO later: t: m");
}

TEST(LineFormat, ColourIsOnlyDecoration) {
  slog::Span s("span", {slog::num("n", 1)});
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    const std::vector<slog::Field> fields = {slog::str("a", "x\x1b[0m"), slog::num("b", 2)};
    auto plain = slog::detail::format_line_at(fixed_time(), level, "tarvo_engine::power", "msg", fields, false);
    auto coloured = slog::detail::format_line_at(fixed_time(), level, "tarvo_engine::power", "msg", fields, true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    EXPECT_EQ(strip_colour(coloured), plain);
  }
}

TEST(Filter, ParsesDirectives) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"info", true},
      {"INFO", true},
      {"Trace", true},
      {"off", true},
      {"error,warn", true},
      {"tarvo_engine=debug", true},
      {"tarvo_engine=debug,warn", true},
      {" tarvo_engine = Debug , warn ", true},
      {"tarvo_engine::power=trace,tarvo_engine=off", true},
      {"info,", true},
      {"", false},
      {" , ", false},
      {"verbose", false},
      {"tarvo_engine", false},
      {"tarvo_engine=", false},
      {"=info", false},
      {"tarvo_engine=loud", false},
      {"a=b=info", false},
      {"tarvo engine=info", false},
      {"tarvo_engine[span]=info", false},
      {"info,nonsense", false},
  };
  for (const auto& c : cases) EXPECT_EQ(slog::valid_filter(c.text), c.valid) << '"' << c.text << '"';
}

std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "slog_test_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// Drops the time so lines compare exactly.
std::vector<std::string> bodies_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : lines_of(text)) out.push_back(l.size() > 28 ? l.substr(28) : l);
  return out;
}

class Installed : public testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override {
    slog::detail::reset_for_tests();
    std::filesystem::remove_all(dir_);
  }

  slog::Guard install(slog::Options options = {}) {
    if (options.file.empty()) options.file = log_file();
    std::string error;
    auto guard = slog::install(options, &error);
    EXPECT_EQ(error, "");
    return guard;
  }

  std::filesystem::path log_file() const { return dir_ / "engine.log"; }

  std::filesystem::path dir_;
};

TEST_F(Installed, FilterDecidesWhatIsWritten) {
  struct Probe {
    Level level;
    const char* target;
    bool written;
  };
  struct Case {
    const char* filter;
    std::vector<Probe> probes;
  } cases[] = {
      {"info",
       {{Level::Error, "x", true},
        {Level::Warn, "x", true},
        {Level::Info, "tarvo_engine", true},
        {Level::Debug, "x", false},
        {Level::Trace, "x", false}}},
      {"off", {{Level::Error, "x", false}}},
      {"tarvo_engine=debug,warn",
       {{Level::Debug, "tarvo_engine", true},
        {Level::Debug, "tarvo_engine::power", true},
        {Level::Trace, "tarvo_engine::power", false},
        {Level::Info, "tarvo_engine_other", false},
        {Level::Info, "other", false},
        {Level::Warn, "other", true}}},
      {"tarvo_engine=debug", {{Level::Debug, "tarvo_engine::api", true}, {Level::Error, "tarvo_ingest", false}}},
      {"tarvo_engine=info,tarvo_engine::power=trace,tarvo_engine::power::sleep=off",
       {{Level::Trace, "tarvo_engine::power", true},
        {Level::Trace, "tarvo_engine::power::timer", true},
        {Level::Error, "tarvo_engine::power::sleep", false},
        {Level::Debug, "tarvo_engine", false},
        {Level::Info, "tarvo_engine::api", true}}},
      {"TARVO=Info", {{Level::Info, "TARVO::x", true}, {Level::Info, "tarvo", false}}},
      // A filter that does not parse is taken as "info".
      {"nonsense", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
  };
  for (const auto& c : cases) {
    {
      slog::Options options;
      options.filter = c.filter;
      auto guard = install(options);
      for (const auto& p : c.probes) {
        EXPECT_EQ(slog::enabled(p.level, p.target), p.written) << c.filter << " / " << p.target;
        slog::log(p.level, p.target, "probe");
      }
    }
    std::size_t expected = 0;
    for (const auto& p : c.probes) expected += p.written;
    EXPECT_EQ(lines_of(read_file(log_file())).size(), expected) << c.filter;
    std::filesystem::remove(log_file());
    slog::detail::reset_for_tests();
  }
}

TEST_F(Installed, FileGetsLinesInOrderWithoutColour) {
  slog::Options options;
  options.terminal = true;
  options.colour = true;
  testing::internal::CaptureStderr();
  {
    auto guard = install(options);
    slog::Span span("serve", {slog::disp("root", "/w")});
    slog::info("tarvo_engine", "engine starting", {slog::str("version", "0.3.16")});
    slog::warn("tarvo_engine::disk", "low space", {slog::num("free", 12u)});
    slog::debug("tarvo_engine", "hidden");
    slog::error("tarvo_engine", "engine stopped");
  }
  const std::string terminal = testing::internal::GetCapturedStderr();
  const std::string file = read_file(log_file());
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  const std::vector<std::string> expected = {
      " INFO serve{root=/w}: tarvo_engine: engine starting version=\"0.3.16\"",
      " WARN serve{root=/w}: tarvo_engine::disk: low space free=12",
      "ERROR serve{root=/w}: tarvo_engine: engine stopped",
  };
  EXPECT_EQ(bodies_of(file), expected);
  for (const auto& line : lines_of(file)) {
    EXPECT_THAT(line, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z .*"));
  }
  // The terminal copy is the same lines, coloured.
  EXPECT_NE(terminal.find('\x1b'), std::string::npos);
  EXPECT_EQ(strip_colour(terminal), file);
}

TEST_F(Installed, TerminalCopyWithoutColour) {
  slog::Options options;
  options.terminal = true;
  options.colour = false;
  testing::internal::CaptureStderr();
  {
    auto guard = install(options);
    slog::info("t", "plain", {slog::str("k", "v")});
  }
  const std::string terminal = testing::internal::GetCapturedStderr();
  EXPECT_EQ(terminal, read_file(log_file()));
  EXPECT_EQ(bodies_of(terminal), std::vector<std::string>{" INFO t: plain k=\"v\""});
}

TEST_F(Installed, NoTerminalCopyUnlessAsked) {
  slog::Options options;
  options.colour = true;  // colour alone does not make a terminal copy
  testing::internal::CaptureStderr();
  {
    auto guard = install(options);
    slog::error("t", "only in the file");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(bodies_of(read_file(log_file())), std::vector<std::string>{"ERROR t: only in the file"});
}

TEST_F(Installed, AppendsToAnExistingFile) {
  { std::ofstream(log_file()) << "earlier line\n"; }
  {
    auto guard = install();
    slog::info("t", "later");
  }
  auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_THAT(lines[1], testing::EndsWith(" INFO t: later"));
}

TEST_F(Installed, GuardWritesQueuedLinesBeforeReturning) {
  constexpr int kLines = 5000;
  {
    auto guard = install();
    for (int k = 0; k < kLines; ++k) slog::info("t", "line", {slog::num("k", k)});
  }
  auto bodies = bodies_of(read_file(log_file()));
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kLines));
  for (int k = 0; k < kLines; ++k) EXPECT_EQ(bodies[k], " INFO t: line k=" + std::to_string(k));
}

TEST_F(Installed, LinesFromManyThreadsAreWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  {
    auto guard = install();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int k = 0; k < kEach; ++k) slog::info("t", "line", {slog::num("thread", t), slog::num("k", k)});
      });
    }
    for (auto& th : threads) th.join();
  }
  auto bodies = bodies_of(read_file(log_file()));
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  static const std::regex form(" INFO t: line thread=([0-9]+) k=([0-9]+)");
  for (const auto& b : bodies) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(b, m, form)) << b;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
}

TEST_F(Installed, FullQueueDropsLinesInsteadOfWaiting) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  slog::detail::set_writer_hook([&, released] {
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  });
  slog::Options options;
  options.queue_lines = 4;
  {
    auto guard = install(options);
    slog::info("t", "taken by the writer");
    entered.get_future().wait();  // the writer now holds that line and is stalled
    for (int k = 0; k < 10; ++k) slog::info("t", "queued", {slog::num("k", k)});
    release.set_value();
  }
  const std::vector<std::string> expected = {
      " INFO t: taken by the writer", " INFO t: queued k=0", " INFO t: queued k=1",
      " INFO t: queued k=2",          " INFO t: queued k=3",
  };
  EXPECT_EQ(bodies_of(read_file(log_file())), expected);
}

TEST_F(Installed, GuardGivesUpOnAStuckWriter) {
  // Shared with the writer thread, which outlives the guard here.
  struct Stall {
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> first{true};
  };
  auto stall = std::make_shared<Stall>();
  slog::detail::set_writer_hook([stall, released = stall->release.get_future().share()] {
    if (!stall->first.exchange(false)) return;
    stall->entered.set_value();
    released.wait();
  });
  slog::detail::set_drain_timeout(milliseconds(0));
  {
    auto guard = install();
    slog::info("t", "stuck");
    stall->entered.get_future().wait();
    slog::info("t", "still queued");
  }                                    // returns although the writer has not finished
  slog::info("t", "after the guard");  // the writer no longer takes lines
  stall->release.set_value();
  // The abandoned writer still writes what it took; wait until it has.
  for (int k = 0; k < 5000 && lines_of(read_file(log_file())).size() < 2; ++k) std::this_thread::sleep_for(1ms);
  const std::vector<std::string> expected = {" INFO t: stuck", " INFO t: still queued"};
  EXPECT_EQ(bodies_of(read_file(log_file())), expected);
}

TEST_F(Installed, OpenFailureInstallsNothing) {
  slog::Options options;
  options.file = dir_ / "missing" / "engine.log";
  std::string error;
  auto guard = slog::install(options, &error);
  EXPECT_EQ(error, "No such file or directory (os error 2)");
  EXPECT_FALSE(slog::enabled(Level::Error, "t"));
  // Nothing was installed, so a later install is the first one.
  auto second = install();
  slog::info("t", "written");
  second = slog::Guard();
  EXPECT_EQ(bodies_of(read_file(log_file())), std::vector<std::string>{" INFO t: written"});
}

// A link, a pipe or a file of another kind in the log's place is refused:
// a link put into a shared log folder had the engine append to, and close
// up, whatever file it named, and a pipe held the start for good.
TEST_F(Installed, OnlyAPlainFileIsALog) {
  const auto other = dir_ / "notes.txt";
  std::ofstream(other) << "kept\n";
  std::filesystem::permissions(other, std::filesystem::perms(0644));
  std::filesystem::create_symlink(other, log_file());
  slog::Options options;
  options.file = log_file();
  std::string error;
  {
    auto guard = slog::install(options, &error);
    EXPECT_EQ(error, "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(slog::enabled(Level::Error, "t"));
  }
  EXPECT_EQ(read_file(other), "kept\n");
  EXPECT_EQ(std::filesystem::status(other).permissions(), std::filesystem::perms(0644));
  std::filesystem::remove(log_file());
  ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
  // A reader on the pipe: the open itself would go through.
  std::thread reader([&] { std::ifstream in(log_file()); });
  int fd = -1;
  for (int k = 0; k < 5000 && fd < 0; ++k) {
    fd = ::open(log_file().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(1ms);
  }
  {
    auto guard = slog::install(options, &error);
    EXPECT_EQ(error, "not a regular file owned by this user, and of one name");
  }
  if (fd >= 0) ::close(fd);
  reader.join();
  std::filesystem::remove(log_file());
  // A second name of another file.
  std::filesystem::create_hard_link(other, log_file());
  {
    auto guard = slog::install(options, &error);
    EXPECT_EQ(error, "not a regular file owned by this user, and of one name");
  }
  EXPECT_EQ(read_file(other), "kept\n");
  EXPECT_EQ(std::filesystem::status(other).permissions(), std::filesystem::perms(0644));
  std::filesystem::remove(log_file());
  auto guard = install();
  slog::info("t", "written");
  guard = slog::Guard();
  EXPECT_EQ(bodies_of(read_file(log_file())), std::vector<std::string>{" INFO t: written"});
}

// A write that stopped part way (the disk full) leaves a torn line; once
// there is room again the next lines start on lines of their own.
TEST_F(Installed, LinesAfterATornOneStartOnTheirOwn) {
  std::atomic<int> phase{0};
  std::atomic<long> room{0};
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  slog::detail::set_writer_hook([&] {
    rlimit limit = before;
    if (phase == 1) limit.rlim_cur = static_cast<rlim_t>(room.load());
    (void)::setrlimit(RLIMIT_FSIZE, &limit);
  });
  auto guard = install();
  auto size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(log_file(), ec);
    return ec ? 0L : static_cast<long>(n);
  };
  auto until = [](const std::function<bool()>& done) {
    for (int k = 0; k < 5000 && !done(); ++k) std::this_thread::sleep_for(1ms);
    return done();
  };
  slog::info("t", "one");
  ASSERT_TRUE(until([&] { return size() > 0; }));
  room = size() + 10;
  phase = 1;
  slog::info("t", "two, which the disk has no room for");
  ASSERT_TRUE(until([&] { return size() == room; }));
  phase = 2;
  slog::info("t", "three");
  ASSERT_TRUE(until([&] { return read_file(log_file()).find("three") != std::string::npos; }));
  guard = slog::Guard();
  (void)::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  const auto lines = bodies_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 3u) << read_file(log_file());
  EXPECT_EQ(lines[0], " INFO t: one");
  EXPECT_EQ(lines[2], " INFO t: three");
}

// A log removed while the process runs, alone or with its folder, took every
// later line with it; they go to a new file of its name, private as the first.
TEST_F(Installed, ALogRemovedWhileRunningIsMadeAgain) {
  for (const bool folder : {false, true}) {
    const auto file = dir_ / "logs" / "engine.log";
    std::filesystem::create_directories(file.parent_path());
    slog::Options options;
    options.file = file;
    auto guard = install(options);
    slog::info("t", "before");
    for (int k = 0; k < 5000 && read_file(file).empty(); ++k) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(bodies_of(read_file(file)), std::vector<std::string>{" INFO t: before"});
    if (folder)
      std::filesystem::remove_all(file.parent_path());
    else
      std::filesystem::remove(file);
    slog::info("t", "after");
    guard = slog::Guard();
    EXPECT_EQ(bodies_of(read_file(file)), std::vector<std::string>{" INFO t: after"}) << folder;
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600)) << folder;
    slog::detail::reset_for_tests();
    std::filesystem::remove_all(file.parent_path());
  }
}

// The torn line may come from an earlier run: the first line of this one
// starts on a line of its own.
TEST_F(Installed, AFileEndingInsideALineGetsTheFirstLineOnItsOwn) {
  std::ofstream(log_file()) << "2027-01-02T00:00:00.000000Z  INFO t: an earlier run's la";
  auto guard = install();
  slog::info("t", "this run");
  guard = slog::Guard();
  const auto lines = bodies_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 2u) << read_file(log_file());
  EXPECT_EQ(lines[1], " INFO t: this run");
}

TEST_F(Installed, MovedGuardStillStopsTheWriterOnce) {
  slog::Guard outer;
  {
    auto guard = install();
    slog::info("t", "one");
    outer = std::move(guard);
  }
  slog::info("t", "two");
  outer = slog::Guard();
  slog::info("t", "three");
  const std::vector<std::string> expected = {" INFO t: one", " INFO t: two"};
  EXPECT_EQ(bodies_of(read_file(log_file())), expected);
}

TEST_F(Installed, SecondInstallAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto first = install();
        auto second = install();
      },
      "failed to set global default subscriber");
}

TEST_F(Installed, CaptureSeesEventsTheFilterHides) {
  slog::Options options;
  options.filter = "error";
  auto guard = install(options);
  slog::Capture cap(Level::Debug);
  EXPECT_TRUE(slog::enabled(Level::Debug, "anything"));
  EXPECT_FALSE(slog::enabled(Level::Trace, "anything"));
  slog::debug("t", "debug event", {slog::num("n", 1)});
  slog::trace("t", "trace event");
  slog::error("t", "error event");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"debug event", "error event"}));
  guard = slog::Guard();
  EXPECT_EQ(bodies_of(read_file(log_file())), std::vector<std::string>{"ERROR t: error event"});
}

TEST(Capture, RecordsEventsAtOrAboveItsLevel) {
  slog::Capture cap(Level::Info);
  EXPECT_FALSE(slog::enabled(Level::Debug, "t"));
  slog::Span span("job", {slog::num("id", 7)});
  slog::warn("tarvo_engine::jobs", "job slow", {slog::str("name", "sync"), slog::disp("path", "/a b")});
  slog::debug("tarvo_engine::jobs", "detail");
  slog::info("tarvo_engine::jobs", "job done");
  slog::info("tarvo_engine::jobs", "job done");
  auto records = cap.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "tarvo_engine::jobs");
  EXPECT_EQ(records[0].message, "job slow");
  EXPECT_EQ(records[0].line, " WARN job{id=7}: tarvo_engine::jobs: job slow name=\"sync\" path=/a b");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[1].name, "path");
  EXPECT_EQ(records[0].fields[1].value.text, "/a b");
  EXPECT_EQ(cap.count("job done"), 2u);
  EXPECT_EQ(cap.count("detail"), 0u);
  cap.clear();
  EXPECT_TRUE(cap.messages().empty());
}

TEST(Capture, NestedCapturesBothRecord) {
  slog::Capture outer(Level::Trace);
  slog::info("t", "before");
  {
    slog::Capture inner(Level::Warn);
    slog::info("t", "info inside");
    slog::warn("t", "warn inside");
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"warn inside"});
  }
  slog::trace("t", "after");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"before", "info inside", "warn inside", "after"}));
}

TEST(Capture, RecordsFromEveryThread) {
  slog::Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int k = 0; k < 100; ++k) slog::debug("t", "from a thread");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.count("from a thread"), 400u);
}

TEST(Capture, NothingIsRecordedOnceItIsGone) {
  { slog::Capture cap; }
  EXPECT_FALSE(slog::enabled(Level::Error, "t"));
  slog::error("t", "nobody listens");  // must not crash or write anywhere
}

}  // namespace
