// engine/admission/admission.hpp: the memory-budget gate of jobs.
//
// For now it carries the engine-wide budget that start-up reports; jobs are
// admitted against it once source syncs run in this engine.
#pragma once
#include <cstdint>

namespace tarvo_engine::admission {

class Admission {
 public:
  explicit Admission(std::uint64_t budget) : budget_(budget) {}
  // The memory budget in bytes against which sync jobs are admitted.
  std::uint64_t budget() const { return budget_; }

 private:
  std::uint64_t budget_;
};

}  // namespace tarvo_engine::admission
