#include "text/json_string.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using text::Slash;

TEST(TextJsonString, EscapesWhatAJsonStringCannotHoldAsWritten) {
  struct Case {
    std::string value;
    Slash slash;
    std::string escaped;
  } cases[] = {
      {"", Slash::Kept, ""},
      {"plain words", Slash::Kept, "plain words"},
      {R"(say "hi" \ bye)", Slash::Kept, R"(say \"hi\" \\ bye)"},
      {"\b\f\n\r\t", Slash::Kept, R"(\b\f\n\r\t)"},
      // The other control characters by their code, in lower-case hex.
      {std::string("\x00\x01\x1f", 3), Slash::Kept, R"(\u0000\u0001\u001f)"},
      // DEL and every byte from 0x80 up stay as they are.
      {"\x7f", Slash::Kept, "\x7f"},
      {"Grüße \xff", Slash::Kept, "Grüße \xff"},
      {"a/b", Slash::Kept, "a/b"},
      {"a/b/", Slash::Escaped, R"(a\/b\/)"},
      {"\"/\"", Slash::Escaped, R"(\"\/\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::json_escaped(c.value, c.slash), c.escaped) << c.value;
  }
}

TEST(TextJsonString, AppendsAfterWhatIsThere) {
  std::string out = "{\"k\":\"";
  text::append_json_escaped(out, "line\nnext \"q\"");
  text::append_json_escaped(out, "");
  out += "\"}";
  EXPECT_EQ(out, R"({"k":"line\nnext \"q\""})");
}

}  // namespace
