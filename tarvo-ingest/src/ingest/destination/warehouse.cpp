#include "ingest/destination/warehouse.hpp"

namespace tarvo_ingest::destination::deliver {

std::expected<void, errs::Error> maybe_refresh(const std::shared_ptr<RefreshHook>& hook, duck::Connection& conn) {
  if (!hook || !hook->fn) return {};
  std::lock_guard guard(hook->mutex);
  return hook->fn(conn);
}

duck::Connection unwrap_warehouse(DeliveryWarehouse&& warehouse) {
  // Every step has ended, so the run holds the only reference.
  auto guard = warehouse.lock();
  return std::move(warehouse.shared_->conn);
}

}  // namespace tarvo_ingest::destination::deliver
