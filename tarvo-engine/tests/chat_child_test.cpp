// The reader of a child's output lines: what it gives, and whether it can
// give a line without waiting.
#include <optional>
#include <string>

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
