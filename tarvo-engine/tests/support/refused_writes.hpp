// support/refused_writes.hpp: whole-file writes that the disk refuses while
// it lives, as a full disk refuses them.
//
//   {
//     test::RefusedWrites full(ENOSPC);   // every write_whole fails: disk full
//     auto refused = call("POST", ...);
//   }
//
// The refusal is the process's, as the hook it sets is.
#pragma once
#include "engine/api/whole_file.hpp"

namespace test {

class RefusedWrites {
 public:
  explicit RefusedWrites(int error_number) { tarvo_engine::api::fail_writes_for_tests(error_number); }
  ~RefusedWrites() { tarvo_engine::api::fail_writes_for_tests(0); }
  RefusedWrites(const RefusedWrites&) = delete;
  RefusedWrites& operator=(const RefusedWrites&) = delete;
};

}  // namespace test
