#include "testkit/file_text.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "decode/utf8.hpp"

namespace tarvo_testkit {

std::expected<std::string, errs::Error> file_text(const std::filesystem::path& path) {
  auto fail = [&](std::string why) {
    errs::Error e(fmt::format("reading {}", path.string()));
    e.caused_by(errs::Error(std::move(why)));
    return std::unexpected(std::move(e));
  };
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail("Is a directory (os error 21)");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return fail(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("the file could not be read to its end");
  if (!decode::valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace tarvo_testkit
