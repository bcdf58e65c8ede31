// support/stopped_warehouse.hpp: a warehouse stopped as a write that found
// the disk full stops it.
//
//   ASSERT_TRUE(main->query("CREATE TABLE raw.t AS SELECT ... FROM range(100000) t(i)"));
//   ASSERT_TRUE(test::stop_by_failed_checkpoint(*main));   // every connection now refused
//
// Changes the process's file size limit and SIGXFSZ handling for the length
// of one checkpoint; not for tests that write files on other threads meanwhile.
#pragma once
#include <signal.h>
#include <sys/resource.h>

#include "duck/duck.hpp"

namespace test {

// Checkpoints with files held to 64 KiB, which the rows written since the
// last checkpoint must outgrow: the write fails and DuckDB stops the
// database. Whether the checkpoint failed.
inline bool stop_by_failed_checkpoint(duck::Connection& connection) {
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = before;
  limit.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto checkpoint = connection.query("CHECKPOINT");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  return !checkpoint;
}

}  // namespace test
