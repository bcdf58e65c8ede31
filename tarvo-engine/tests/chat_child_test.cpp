// The reader of a child's output lines: what it gives, and whether it can
// give a line without waiting.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/chat/child.hpp"

namespace tarvo_engine::chat {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    close_write();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void write(const std::string& bytes) const {
    for (std::size_t done = 0; done < bytes.size();) {
      const auto n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

std::optional<std::string> line_of(LineReader& r) {
  auto line = r.next();
  EXPECT_TRUE(line.has_value());
  return line ? *line : std::nullopt;
}

TEST(ChildLines, ALineIsAvailableOnlyOnceItsLineFeedHasCome) {
  Pipe p;
  LineReader r(p.fds[0]);
  EXPECT_FALSE(r.available());  // nothing sent: no wait
  p.write("one\ntw");
  EXPECT_TRUE(r.available());
  EXPECT_EQ(line_of(r), "one");
  EXPECT_FALSE(r.available());  // half a line
  EXPECT_FALSE(r.ready());
  p.write("o\r\nthree");
  EXPECT_TRUE(r.available());
  EXPECT_EQ(line_of(r), "two");  // the carriage return dropped
  p.close_write();
  EXPECT_TRUE(r.available());  // the end makes the last part a line
  EXPECT_EQ(line_of(r), "three");
  EXPECT_TRUE(r.available());
  EXPECT_EQ(line_of(r), std::nullopt);
}

TEST(ChildLines, ALongLineIsTakenInOverManyReads) {
  Pipe p;
  LineReader r(p.fds[0]);
  const std::string long_line(150'000, 'x');
  // More than one read's worth, and more than a pipe holds at once: the
  // reader takes what has come without waiting for the rest, and its buffer
  // grows for the line.
  for (std::size_t at = 0; at < 120'000; at += 60'000) {
    p.write(long_line.substr(at, 60'000));
    EXPECT_FALSE(r.available());
  }
  p.write(long_line.substr(120'000) + "\nshort\n");
  EXPECT_TRUE(r.available());
  EXPECT_EQ(line_of(r), long_line);
  EXPECT_TRUE(r.ready());
  EXPECT_EQ(line_of(r), "short");
  p.close_write();
  EXPECT_EQ(line_of(r), std::nullopt);
}

// With a longest line, a longer one is passed over whole, however many
// reads it takes, and the lines around it come as they are; a line of just
// that length is kept.
TEST(ChildLines, ALineLongerThanTheMostIsPassedOverWhole) {
  constexpr std::size_t kMost = 100'000;
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each at most what a pipe holds
    std::vector<std::string> want;
  } cases[] = {
      {"over, then more lines",
       {"a\n" + std::string(60'000, 'x'), std::string(60'000, 'x'), std::string(60'000, 'x'), "x\nb\n", "c"},
       {"a", "b", "c"}},
      {"over, its line feed in the read that passes the most",
       {std::string(60'000, 'x'), std::string(50'000, 'x') + "\nb"},
       {"b"}},
      {"over, with its end in the same read as the next line",
       {std::string(60'000, 'x'), std::string(60'000, 'x'), "xx\r\nb\r\n"},
       {"b"}},
      {"over at the end of the output", {"a\n" + std::string(60'000, 'x'), std::string(60'000, 'x')}, {"a"}},
      {"just the most", {std::string(60'000, 'y'), std::string(40'000, 'y') + "\nb\n"}, {std::string(kMost, 'y'), "b"}},
  };
  for (const auto& c : cases) {
    Pipe p;
    LineReader r(p.fds[0], kMost);
    std::vector<std::string> got;
    for (const auto& w : c.writes) {
      p.write(w);
      while (r.available() && !r.ready()) {}
      while (r.ready()) got.push_back(line_of(r).value_or("<none>"));
    }
    p.close_write();
    while (auto line = line_of(r)) got.push_back(*line);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ChildLines, ALineReadInPlaceIsTheSameLine) {
  Pipe p;
  LineReader r(p.fds[0]);
  const std::string long_line(20'000, 'y');
  p.write("one\r\n\n" + long_line + "\nlast");
  p.close_write();
  for (const std::string& want : {std::string("one"), std::string(), long_line, std::string("last")}) {
    auto line = r.next_view();
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->has_value());
    EXPECT_EQ(**line, want);
  }
  auto end = r.next_view();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace tarvo_engine::chat
