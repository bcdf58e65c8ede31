// engine/admission/admission.hpp: the memory-budget gate of jobs.
//
//   auto grant = admission.try_admit(reservation, [&](std::uint64_t held) { /* first miss: say so */ });
//   if (!grant) { /* sleep, look at the cancel flag, try again */ }
//   // ... the job's work; dropping `grant` gives the amount back
//
// A job is admitted when nothing else is admitted, or when its amount fits
// in what the budget has left; so a job that asks for more than the whole
// budget still runs, alone. The admitted total is read, compared and raised
// under one hold of the gate's lock, so two jobs never share free memory.
//
// Threads: every operation may be called from any thread. The gate outlives
// its grants (the engine state owns both the gate and the jobs).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tarvo_engine::admission {

class Admission;

// A job's share of the budget; given back when dropped.
class Admitted {
 public:
  Admitted(Admitted&& other) noexcept : gate_(other.gate_), amount_(other.amount_) { other.gate_ = nullptr; }
  Admitted& operator=(Admitted&& other) noexcept;
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  ~Admitted();

  std::uint64_t amount() const { return amount_; }

 private:
  friend class Admission;
  Admitted(Admission* gate, std::uint64_t amount) : gate_(gate), amount_(amount) {}
  Admission* gate_;
  std::uint64_t amount_;
};

class Admission {
 public:
  explicit Admission(std::uint64_t budget) : budget_(budget) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The memory budget in bytes against which jobs are admitted.
  std::uint64_t budget() const { return budget_; }
  // What the grants alive now hold, in bytes.
  std::uint64_t admitted() const;

  // One try: a grant when the amount fits, else nothing, after calling
  // `on_miss` (when given) with the admitted total while the gate's lock is
  // still held, so what it reports is what the try saw. `on_miss` must not
  // call back into the gate.
  std::optional<Admitted> try_admit(std::uint64_t amount,
                                    const std::function<void(std::uint64_t admitted)>& on_miss = {});

 private:
  friend class Admitted;
  void give_back(std::uint64_t amount);

  const std::uint64_t budget_;
  mutable std::mutex mutex_;
  std::uint64_t admitted_ = 0;
};

}  // namespace tarvo_engine::admission
