// Fuzz target: a downloaded file read as a spool's lines in batches
// (run::LineReader, LineBatch::fill) and each batch's rows made
// (run::LineRows::make). The batches' lines joined again must give the file
// back, and every row must be the one its line gives alone.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include "ingest/manifest/columns/program.hpp"
#include "ingest/run/line_rows.hpp"

namespace {

namespace col = tarvo_ingest::columns;
namespace run = tarvo_ingest::run;

col::Program program() {
  col::ColumnSet set;
  col::ColumnSpec id;
  id.from = col::Paths{std::string("id")};
  id.to = col::Convert::Integer;
  set.emplace_back("id", std::move(id));
  col::ColumnSpec name;
  name.from = col::Paths{std::string("a.b")};
  name.lower = true;
  set.emplace_back("name", std::move(name));
  auto compiled = col::Program::compile(set, [](std::string_view text) {
    return std::expected<std::string, tarvo_ingest::error::IngestError>(std::string(text));
  });
  if (!compiled) std::abort();
  return *compiled;
}

std::string text_of(const std::optional<nlohmann::ordered_json>& row) {
  return row ? row->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : "-";
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  static const col::Program lazy = program();
  static const col::Program kept = lazy.keeping_record(true);
  int fd = ::memfd_create("spool", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (!input.empty() && ::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  // The first byte chooses the batches' bytes and the program.
  const std::size_t max_bytes = input.empty() ? 1 : 1 + static_cast<unsigned char>(input.front()) % 64;
  const col::Program* programs[] = {&lazy, &kept, nullptr};
  const run::LineRows maker{.program = programs[input.size() % 3], .context = {.source_id = "src"}};
  run::LineReader reader(fd);
  run::LineBatch batch;
  std::string joined;
  for (;;) {
    auto read = batch.fill(reader, max_bytes);
    if (!read) std::abort();
    if (*read == 0) break;
    if (batch.count > run::kBatchLines) std::abort();
    maker.make(batch, nullptr);
    for (std::size_t i = 0; i < batch.count; ++i) {
      if (text_of(batch.rows[i]) != text_of(maker.row(batch.lines[i]))) std::abort();
      joined += batch.lines[i];
      joined += '\n';
    }
  }
  // A file that does not end in a line feed still ends its last line.
  std::string expected(input);
  if (!expected.empty() && expected.back() != '\n') expected += '\n';
  if (joined != expected) std::abort();
}
