#include "engine/admission/admission.hpp"

namespace tarvo_engine::admission {

Admitted& Admitted::operator=(Admitted&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->give_back(amount_);
    gate_ = other.gate_;
    amount_ = other.amount_;
    other.gate_ = nullptr;
  }
  return *this;
}

Admitted::~Admitted() {
  if (gate_) gate_->give_back(amount_);
}

std::uint64_t Admission::admitted() const {
  std::lock_guard lock(mutex_);
  return admitted_;
}

std::optional<Admitted> Admission::try_admit(std::uint64_t amount,
                                             const std::function<void(std::uint64_t admitted)>& on_miss) {
  std::lock_guard lock(mutex_);
  if (admitted_ == 0 || (admitted_ + amount >= admitted_ && admitted_ + amount <= budget_)) {
    admitted_ += amount;
    return Admitted(this, amount);
  }
  if (on_miss) on_miss(admitted_);
  return std::nullopt;
}

void Admission::give_back(std::uint64_t amount) {
  std::lock_guard lock(mutex_);
  // A total that would go below zero stops at zero.
  admitted_ = amount > admitted_ ? 0 : admitted_ - amount;
}

}  // namespace tarvo_engine::admission
