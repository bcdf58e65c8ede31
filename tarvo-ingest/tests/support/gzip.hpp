// support/gzip.hpp: a text in the gzip format, for answers and files that
// arrive compressed. The engine's tests use it too.
//
//   reply.body = test::gzip(R"({"items":[]})");
#pragma once
#include <string>
#include <string_view>

namespace test {

std::string gzip(std::string_view text);

}  // namespace test
