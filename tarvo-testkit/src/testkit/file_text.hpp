// testkit/file_text.hpp: a fixture file read whole as UTF-8 text.
//
//   auto text = file_text(folder / "rules.yaml");   // expected<std::string, errs::Error>
//   // error: "reading …/rules.yaml", caused by the system's reason
//
// A file that is not valid UTF-8 fails like one that cannot be read.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "errs/error.hpp"

namespace tarvo_testkit {

std::expected<std::string, errs::Error> file_text(const std::filesystem::path& path);

}  // namespace tarvo_testkit
