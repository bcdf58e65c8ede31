// Fuzz target: a fetched page's bytes through `html_to_text`. The text is no
// longer than the page, keeps valid UTF-8 valid, holds no blank but single
// spaces and line breaks, no run of two empty lines and no blank at its ends.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>

#include "text/html.hpp"
#include "text/utf8.hpp"

void fuzz::run_one(std::string_view input) {
  std::string text = text::html_to_text(input);
  if (text.size() > input.size()) std::abort();
  if (text::valid_utf8(input) && !text::valid_utf8(text)) std::abort();
  if (text.find_first_of("\t\r\v\f") != std::string::npos) std::abort();
  if (text.find("  ") != std::string::npos || text.find("\n\n\n") != std::string::npos) std::abort();
  if (text.find(" \n") != std::string::npos || text.find("\n ") != std::string::npos) std::abort();
  if (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.back() == ' ' || text.back() == '\n')) {
    std::abort();
  }
}
