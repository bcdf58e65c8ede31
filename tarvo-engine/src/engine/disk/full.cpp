#include "engine/disk/full.hpp"

#include <system_error>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::disk {

bool is_full(const errs::Error& error) {
  if (sqlite::kind(error) == sqlite::ErrorKind::Full) return true;
  if (duck::kind(error) == duck::ErrorKind::DiskFull) return true;
  const auto* code = error.find<std::error_code>();
  return code && *code == std::errc::no_space_on_device;
}

bool stopped_warehouse(const errs::Error& error) { return duck::kind(error) == duck::ErrorKind::Invalidated; }

errs::Error start_failure(errs::Error error, std::optional<std::uint64_t> free_bytes) {
  constexpr std::uint64_t kNoRoom = std::uint64_t{1} << 20;
  if (!is_full(error) && !(free_bytes && *free_bytes < kNoRoom)) return error;
  return errs::Error(std::string(kFullSentence)).caused_by(std::move(error));
}

errs::Error os_error(int error_number, std::string_view what) {
  std::error_code code(error_number, std::generic_category());
  std::string text = fmt::format("{}: {}", what, code.message());
  return errs::Error::with(code, std::move(text));
}

}  // namespace tarvo_engine::disk
