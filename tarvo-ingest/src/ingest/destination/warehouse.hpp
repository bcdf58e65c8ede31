// ingest/destination/warehouse.hpp: the warehouse connection of one delivery
// run, lent to its blocking steps one at a time and given back at its end.
//
//   deliver::DeliveryWarehouse wh(std::move(conn), hook);
//   auto counts = wh.step(true, [&](duck::Connection& c) { return rows::select(c, ...); });
//   duck::Connection back = deliver::unwrap_warehouse(std::move(wh));
//
// A step holds the connection's mutex for its whole operation, so the
// temporary tables of one run are only ever seen by that run's steps; a
// step that reads the input first runs the caller's refresh hook, under the
// hook's own mutex, taken inside the connection's.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "duck/duck.hpp"
#include "errs/error.hpp"

namespace tarvo_ingest::destination::deliver {

// Runs on the connection before a step that reads the input.
struct RefreshHook {
  std::function<std::expected<void, errs::Error>(duck::Connection&)> fn;
  std::mutex mutex;
};

// Runs the hook under its own mutex; nothing without one.
std::expected<void, errs::Error> maybe_refresh(const std::shared_ptr<RefreshHook>& hook, duck::Connection& conn);

class DeliveryWarehouse {
 public:
  DeliveryWarehouse(duck::Connection conn, std::shared_ptr<RefreshHook> hook = nullptr)
      : shared_(std::make_shared<Shared>(std::move(conn))), hook_(std::move(hook)) {}

  // The locked connection.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(shared_->mutex); }

  // One blocking step: lock, refresh when it reads the input, run `op`.
  template <class Op>
  auto step(bool reads_input, Op&& op) const -> decltype(op(std::declval<duck::Connection&>())) {
    auto guard = lock();
    if (reads_input)
      if (auto ok = maybe_refresh(hook_, shared_->conn); !ok) return std::unexpected(std::move(ok.error()));
    return op(shared_->conn);
  }

  friend duck::Connection unwrap_warehouse(DeliveryWarehouse&& warehouse);

 private:
  struct Shared {
    explicit Shared(duck::Connection c) : conn(std::move(c)) {}
    std::mutex mutex;
    duck::Connection conn;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<RefreshHook> hook_;
};

// The connection back, once every step of the run has ended.
duck::Connection unwrap_warehouse(DeliveryWarehouse&& warehouse);

}  // namespace tarvo_ingest::destination::deliver
