#include "engine/server/body_budget.hpp"

#include <utility>

#include "ingest/memory/memory.hpp"

namespace tarvo_engine::server {

namespace {

class AccountHold final : public rt::http::BodyBudget::Hold {
 public:
  explicit AccountHold(std::shared_ptr<tarvo_ingest::memory::JobMemory> account) : reservation_(std::move(account)) {}
  bool grow(std::size_t more) override { return reservation_.try_grow(more); }

 private:
  tarvo_ingest::memory::Reservation reservation_;
};

class AccountBudget final : public rt::http::BodyBudget {
 public:
  explicit AccountBudget(std::shared_ptr<tarvo_ingest::memory::JobMemory> account) : account_(std::move(account)) {}
  std::unique_ptr<Hold> hold() override { return std::make_unique<AccountHold>(account_); }

 private:
  std::shared_ptr<tarvo_ingest::memory::JobMemory> account_;
};

}  // namespace

std::shared_ptr<rt::http::BodyBudget> body_budget(std::shared_ptr<tarvo_ingest::memory::JobMemory> account) {
  return std::make_shared<AccountBudget>(std::move(account));
}

}  // namespace tarvo_engine::server
