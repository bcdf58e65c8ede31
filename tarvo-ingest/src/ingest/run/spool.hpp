// ingest/run/spool.hpp: spool files: downloaded answer bodies and provider
// job files held on disk while their rows are read.
//
//   auto spool = run::Spool::make(job, "orders");     // …/spool/job-1-orders-4242-7.ndjson
//   auto file = spool.create();                        // fails when anything stands at the path
//   if (!file) co_return std::unexpected(Stop::from(file.error()));
//   ::write(file->get(), data, size);
//   …                                                  // the file is removed with `spool`
//
// A spool file is made only by `create`: exclusively (an existing file or
// link at the path is refused, never opened or followed), readable by the
// user alone, in a folder of mode 0700: the job's spool folder, else a
// folder of the user's own in the system's temporary folder. Its name keeps
// only letters, digits, '-', '_' and '.' of the job id and the stream name,
// so no name can reach outside the folder.
//
// Threads: a Spool moves between tasks and is never shared; making one may
// happen on any thread (the name counter is atomic).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::run {

struct Job;

// An open file descriptor, closed with the object.
class SpoolFile {
 public:
  explicit SpoolFile(int fd = -1) : fd_(fd) {}
  SpoolFile(SpoolFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  ~SpoolFile();
  int get() const { return fd_; }

 private:
  int fd_;
};

class Spool {
 public:
  // The path of a new spool file of the job's stream: the folder, then
  // "{job}-{stream}-{pid}-{n}.ndjson" with a process-wide counter n. Touches
  // no disk and never fails.
  static Spool make(const Job& job, std::string_view stream);

  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&& other) noexcept;
  // Removes the file; a file never made or already gone is no error.
  ~Spool();

  const std::filesystem::path& path() const { return path_; }

  // Creates the folder (0700) when missing and the file (0600) exclusively,
  // for writing. Fails with "writing the spool: {}" of kind internal.
  std::expected<SpoolFile, error::IngestError> create() const;

 private:
  explicit Spool(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A downloaded answer body or provider file on disk, and when its answer
// came: what a download hands to the reader of its lines.
struct Download {
  Spool spool;
  std::chrono::system_clock::time_point fetched_at{};
};

// The folder spool files of the job go to.
std::filesystem::path spool_folder(const Job& job);
// The text with every character but letters, digits, '-', '_' and '.'
// replaced by '_', and a text of dots only made "_"; only its first 100
// bytes count, so that a long name still makes a file name.
std::string spool_name_part(std::string_view text);

}  // namespace tarvo_ingest::run
